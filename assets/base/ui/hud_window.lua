-- The HUD at the bottom of the world view: the hotbar notice, what the crosshair offers to do (the primary
-- action, the use actions with their key and cooldown, the hold progress) and the two hand slots with their
-- counts, the selected one framed, a hand that cannot pay for one placement marked. While the cursor is free, an
-- item dragged from the item browser onto a hand fills that hand with a stack of it (the server grants this only
-- in god mode; without it the player is told so); with a container open, a hand dragged onto one of its slots puts
-- the hand's stack in (the container window takes that drop), and a container slot dragged onto a hand takes its
-- stack into that hand, unless that hand holds another item or a full stack (then the player is told which).
-- Above it all, the frame rate when the player asked for it.

local function notice(draw, m)
    local n = m.notice
    if n and n.text ~= "" and n.alpha > 0 then
        local alpha = math.floor(n.alpha * 255 + 0.5)
        draw.style({text = string.format("#FFFFFF%02X", alpha)}, function()
            draw.label_center(n.text)
        end)
    else
        draw.label_center(" ")
    end
end

-- The offers take the same height whether there are any or not, and the hold bar its own whether it runs or not:
-- the HUD sizes itself to what it drew the frame before and stands on the bottom edge, so a part that came and
-- went would move the hands up and down (a drag aimed at a hand would miss it) and push them past the edge.
local BAR = 6

local function actions(draw, a)
    local row = math.max(22, draw.line_height())
    if not a or not a.visible then
        draw.spacer(row)
        draw.spacer(BAR)
        return
    end
    draw.row(function()
        draw.spacer(row)
        if a.primary then
            draw.key("primary", 22)
            draw.label(a.primary.name or "")
        end
        for _, use in ipairs(a.uses or {}) do
            draw.key("use", 22)
            if use.cooldown and use.cooldown > 0 then
                draw.label_disabled(use.name or "")
            elseif use.selected then
                draw.label_colored(use.name or "", 0xFFC800FF)
            else
                draw.label(use.name or "")
            end
        end
    end)
    if a.progress and a.progress > 0 then
        draw.progress(a.progress, a.name or "", 0, BAR)
    else
        draw.spacer(BAR)
    end
end

-- The frame rate and the frame's time on the CPU, while the player asked for them (Client.showFps(true)).
local function frame_rate(draw)
    if not (Client and Client.showFps and Client.showFps()) then
        return
    end
    local stats = Client.gpuStats()
    if stats then
        -- A slow device (a software driver under load) may draw less than one frame a second.
        local format = stats.fps < 1 and "%.2f fps  %.0f ms" or (stats.fps < 10 and "%.1f fps  %.0f ms")
            or "%.0f fps  %.1f ms"
        draw.label_center(string.format(format, stats.fps, stats.cpu_frame))
    end
end

-- Why a hand takes nothing of a stack of item dragged onto it from a container slot (the server would refuse it): the
-- text that tells the player, or nil when the hand can take some.
local function refusal(draw, h, item)
    if not item or item == "" or h.item == "" or (h.count or 0) == 0 then
        return nil
    end
    if h.item ~= item then
        return string.format(draw.locale("base:items.hand_holds_other"), draw.item_name(h.item), draw.item_name(item))
    end
    local def = Items.get(item)
    if h.count >= math.max(1, def and def.stackSize or 1) then
        return string.format(draw.locale("base:items.hand_full"), draw.item_name(item))
    end
    return nil
end

local function hand(win, draw, h)
    local result = draw.slot({
        id = h.slot,
        item = h.item,
        count = h.count,
        size = 52,
        selected = h.selected,
        shape = h.shape,
        unaffordable = h.unaffordable,
        drag = "hand",
        drag_hand = h.index,
        accept = {"item", "container"},
    })
    if result.dropped == "container" and result.dropped_index then
        -- A slot of the open container: its stack into this hand (the server answers with both new counts).
        local why = refusal(draw, h, result.dropped_item)
        if why then
            UI.hotbarNotice(why)
        else
            win.entity:take(result.dropped_index, h.index)
        end
    elseif result.dropped == "item" and result.dropped_item and result.dropped_item ~= "" then
        if Client.godModeActive() then
            local def = Items.get(result.dropped_item)
            local stack = def and def.stackSize or 1
            Client.inventorySet(h.slot, result.dropped_item, math.max(1, stack))
        else
            UI.hotbarNotice(draw.locale("base:items.drop_needs_godmode"))
        end
    end
    return result
end

return {
    on_draw = function(win, draw)
        local m = win.model
        frame_rate(draw)
        if not m.connected then
            return
        end
        notice(draw, m)
        actions(draw, m.actions)
        local hands = m.hands or {}
        local size = 2 * 52 + 12
        draw.align_center(size)
        draw.row(function()
            for i = 1, 2 do
                if hands[i] then
                    hand(win, draw, hands[i])
                end
            end
        end)
    end,
}
