-- The updater's offer: which build is available, its notes, and the choice to download it now (it is put in
-- place at the next start), to be asked again later, or never to be offered this build again. While the download
-- runs the window shows its progress and can cancel it.
return {
    on_draw = function(win, draw)
        local s = Updater.status() or {}
        local current = s.current or "?"
        local offered = s.version or "?"
        local offer = draw.locale("base:updater.offer"):gsub("%%s", offered, 1)
        offer = offer:gsub("%%s", current, 1)
        draw.label_wrapped(offer)
        if s.notes and s.notes ~= "" then
            draw.separator()
            draw.label_wrapped(s.notes)
        end
        if s.error and s.error ~= "" then
            draw.label_colored(s.error, 0xFF6666FF)
        end
        draw.separator()
        if s.busy then
            draw.progress(s.progress or 0, nil, 0, 0)
            if draw.button(draw.locale("base:updater.cancel"), 120) then
                Updater.cancel()
            end
            return
        end
        if s.state == "staged" then
            draw.label(draw.locale("base:updater.staged"))
            if draw.button(draw.locale("base:menu.ok"), 120) then
                win:close()
            end
            return
        end
        draw.row(function()
            if draw.button(draw.locale("base:updater.update"), 120) then
                Updater.update()
            end
            if draw.button(draw.locale("base:updater.later"), 120) then
                win:close()
            end
            if draw.button(draw.locale("base:updater.decline"), 150) then
                Updater.decline()
                win:close()
            end
        end)
    end,
}
