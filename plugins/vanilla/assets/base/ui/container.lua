-- The window of a container block. A chest shows its slots in rows of nine; a formed furnace shows what it
-- smelts, its fuel with the fire (lit while the furnace burns) and what it made. A click takes a slot's stack
-- into the selected hand (right click: puts the hand's stack in); a hand or an item dragged onto a slot is put
-- in, a slot dragged onto the hotbar is taken.
local SLOT = 44
local COLUMNS = 9

local function slot(win, draw, index, size)
    local s = (win.model.slots or {})[index] or {}
    local result = draw.slot({
        id = index,
        item = s.item or "",
        count = s.count or 0,
        size = size,
        drag = "container",
        drag_index = index - 1,
        accept = {"hand", "item"},
    })
    if result.hovered and s.item and s.item ~= "" then
        draw.tooltip(draw.item_name(s.item))
    end
    if result.left then
        win.entity:take(index - 1)
    elseif result.right then
        win.entity:put(index - 1)
    elseif result.dropped == "hand" then
        win.entity:put(index - 1, result.dropped_hand)
    end
end

local function is_furnace(m)
    local mb = m.multiblock
    return mb and type(mb.pattern) == "string" and mb.pattern:find("furnace", 1, true) ~= nil and #(m.slots or {}) >= 3
end

local function furnace(win, draw)
    local lit = win.model.multiblock.state ~= 0
    win.model.lit = lit
    draw.row(function()
        draw.column(function()
            draw.label_disabled(draw.locale("base:container.input"))
            slot(win, draw, 1, SLOT)
            draw.spacer(4)
            if not draw.widget("flame", {width = SLOT, height = 48, bind = "$.lit"}) then
                draw.label(lit and draw.locale("base:container.lit") or draw.locale("base:container.cold"))
            end
            draw.label_disabled(draw.locale("base:container.fuel"))
            slot(win, draw, 2, SLOT)
        end)
        draw.spacer(0)
        draw.column(function()
            draw.label_disabled(draw.locale("base:container.output"))
            slot(win, draw, 3, SLOT + 12)
        end)
    end)
end

return {
    on_draw = function(win, draw)
        local m = win.model
        if is_furnace(m) then
            furnace(win, draw)
            return
        end
        local slots = m.slots or {}
        if #slots == 0 then
            draw.label_disabled(draw.locale("base:container.empty"))
            return
        end
        draw.grid(math.min(COLUMNS, #slots), function()
            for i = 1, #slots do
                draw.id(i, function()
                    slot(win, draw, i, SLOT)
                end)
            end
        end)
    end,
}
