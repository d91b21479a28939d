-- The information of one item (the model's `item`, given when the window opens): its description, then tabs for
-- what it is, its properties, where the world makes it, what uses it, how it is made and its tags. A row may
-- carry item slots (ingredients, results, tag members); clicking one shows that item instead.
local SLOT = 36

local function slot_row(win, draw, slots)
    draw.row(function()
        for i, s in ipairs(slots) do
            draw.id(i, function()
                local result = draw.slot({id = s.id ~= "" and s.id or s.tag, item = s.id, count = s.count, size = SLOT})
                if result.hovered then
                    local tip = s.id ~= "" and draw.item_name(s.id) or ""
                    if s.tag then
                        tip = tip .. "\n#" .. s.tag
                    end
                    draw.tooltip(tip)
                end
                if result.left and s.id ~= "" then
                    win.model.item = s.id
                end
            end)
        end
    end)
end

local function rows(win, draw, tab)
    if tab.text then
        draw.label_wrapped(tab.text)
    end
    local list = tab.rows or {}
    if tab.table then
        draw.table("props", {170, 0}, function()
            for _, row in ipairs(list) do
                draw.table_next()
                draw.label_disabled(row.key or row.text)
                draw.table_next()
                draw.label(row.value or "")
            end
        end)
        return
    end
    if #list == 0 then
        draw.label_disabled(draw.locale("base:ui.info.nothing"))
    end
    for r, row in ipairs(list) do
        draw.id(r, function()
            if row.separator and r > 1 then
                draw.separator()
            end
            draw.label_wrapped(row.text)
            if row.name then
                draw.label(row.name)
            end
            if row.description then
                draw.label_disabled(row.description)
            end
            if row.slots then
                slot_row(win, draw, row.slots)
            end
        end)
    end
end

return {
    on_draw = function(win, draw)
        local m = win.model
        if m.description then
            draw.label_wrapped(m.description)
        end
        draw.label_disabled(m.id or m.item or "")
        local tabs = m.tabs or {}
        if #tabs == 0 then
            draw.label_disabled(draw.locale("base:ui.info.unknown"))
            return
        end
        draw.tabs("info", function()
            for t, tab in ipairs(tabs) do
                draw.tab(tab.label .. "###info" .. t, function()
                    draw.scroll("body", 0, 0, function()
                        rows(win, draw, tab)
                    end, 6)
                end)
            end
        end)
    end,
}
