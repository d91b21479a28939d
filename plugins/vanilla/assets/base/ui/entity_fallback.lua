-- The window of a block entity that has none of its own: its slots, when it has any, and otherwise the kind of
-- thing it is.
return {
    on_draw = function(win, draw)
        local m = win.model
        draw.label_disabled(m.type or "")
        local slots = m.slots or {}
        draw.grid(math.max(1, math.min(9, #slots)), function()
            for i, s in ipairs(slots) do
                draw.id(i, function()
                    local result = draw.slot({id = i, item = s.item or "", count = s.count or 0, size = 40})
                    if result.left then
                        win.entity:take(i - 1)
                    elseif result.right then
                        win.entity:put(i - 1)
                    end
                end)
            end
        end)
    end,
}
