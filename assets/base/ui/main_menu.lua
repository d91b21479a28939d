-- The main menu: the local worlds to play, a new world (made and started at once), and the ways out to the server browser, the settings
-- and the desktop. The list is read when the menu opens and again after a world was made or removed.
-- The menu sizes itself to its content: this is its inner width.
local WIDTH = 336

local function reload(win)
    win._worlds = LocalWorlds and LocalWorlds.list() or {}
    table.sort(win._worlds, function(a, b)
        return (a.name or a.key) < (b.name or b.key)
    end)
end

-- Starts the world; a launch that cannot start says why in the dialog (one that starts and fails later is told by
-- the launcher itself).
local function launch(key)
    if not (Client and Client.launch) then
        return
    end
    local ok, why = Client.launch(key)
    if not ok then
        UI.alert(why or ("Cannot launch singleplayer world '" .. tostring(key) .. "'"))
    end
end

return {
    on_open = function(win)
        reload(win)
        win.model.new_name = ""
        win.model.selected = 0
    end,

    on_draw = function(win, draw)
        local m = win.model
        local worlds = win._worlds or {}
        local w = WIDTH
        if #worlds == 0 then
            draw.label_disabled(draw.locale("base:menu.no_worlds"))
        else
            local rows = math.min(#worlds, 4)
            draw.scroll("worlds", w, rows * (draw.line_height() + 20) + 8, function()
                for i, world in ipairs(worlds) do
                    draw.id(i, function()
                        local name = world.name or world.key
                        if draw.selectable(name, m.selected == i, w - 110, 0) then
                            m.selected = i
                        end
                        draw.same_line()
                        if draw.button(draw.locale("base:menu.play"), 80) then
                            launch(world.key)
                        end
                    end)
                end
            end, 4)
        end
        draw.label_disabled(draw.locale("base:menu.new_world"))
        draw.width(w - 110)
        local text = draw.input("##new_world", m.new_name)
        m.new_name = text
        draw.same_line()
        draw.disabled(text == "", function()
            if draw.button(draw.locale("base:menu.create"), 100) then
                local key = LocalWorlds and LocalWorlds.create(text)
                if key then
                    -- a new world is made to be played: it starts at once, as its Play button would
                    m.new_name = ""
                    reload(win)
                    launch(key)
                else
                    UI.alert(draw.locale("base:menu.create_failed"))
                end
            end
        end)
        draw.spacer(4)
        draw.separator()
        draw.spacer(2)
        local third = (w - 16) / 3
        draw.row(function()
            if draw.button(draw.locale("base:menu.join"), third) then
                UI.openWindow("base:ui/server_browser")
            end
            if draw.button(draw.locale("base:menu.settings"), third) then
                UI.openWindow("base:ui/settings_window")
            end
            if draw.button(draw.locale("base:menu.quit"), third) then
                UI.quit()
            end
        end)
    end,
}
