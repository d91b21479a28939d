-- The item browser: every item a player can obtain, in tabs by category and groups within them, or, while the
-- search box holds text, every item whose name or id contains it. Clicking an item opens its information; an
-- item can be dragged onto a hand or a container slot.
local SLOT = 44

local function slots(win, draw, entries)
    local width = draw.avail()
    local columns = math.max(1, math.floor((width + 6) / (SLOT + 6)))
    draw.grid(columns, function()
        for i, entry in ipairs(entries) do
            draw.id(i, function()
                local result = draw.slot({id = entry.id, item = entry.id, count = 1, size = SLOT, drag = "item"})
                if result.hovered then
                    draw.tooltip(entry.name .. "\n" .. entry.id)
                end
                if result.left then
                    UI.openWindow("base:ui/item_info_window", {item = entry.id})
                end
            end)
        end
    end)
end

local function matches(entry, needle)
    return UI.lower(entry.name):find(needle, 1, true) or entry.id:find(needle, 1, true)
end

return {
    on_open = function(win)
        win.model.search = ""
    end,

    on_draw = function(win, draw)
        local m = win.model
        draw.width(0)
        m.search = draw.input("##search", m.search or "")
        draw.tooltip(draw.locale("base:items.search"))
        if m.search ~= "" then
            local needle = UI.lower(m.search)
            local found = {}
            for _, entry in ipairs(m.all or {}) do
                if matches(entry, needle) then
                    found[#found + 1] = entry
                end
            end
            draw.scroll("found", 0, 0, function()
                if #found == 0 then
                    draw.label_disabled(draw.locale("base:items.none_found"))
                end
                slots(win, draw, found)
            end, 6)
            return
        end
        local tabs = m.tabs or {}
        if #tabs == 0 then
            draw.label_disabled(draw.locale("base:items.empty"))
            return
        end
        draw.tabs("categories", function()
            for t, tab in ipairs(tabs) do
                draw.tab(tab.label .. "###cat" .. t, function()
                    draw.scroll("body", 0, 0, function()
                        for g, group in ipairs(tab.groups or {}) do
                            draw.id(g, function()
                                draw.separator_text(group.label)
                                slots(win, draw, group.items or {})
                            end)
                        end
                    end, 6)
                end)
            end
        end)
    end,
}
