-- The look-at tooltip at the top of the world view: what the crosshair rests on. A block shows its name and,
-- when the cell holds several things, what it is made of in percent, then where it is, its shape and what the
-- server measured in it (temperature, pressure, mass, fire and wetness). A player shows the name and distance, a
-- dropped item its stack and temperature.
local function header(draw, icon, name, tag)
    draw.row(function()
        if icon and icon ~= "" then
            -- no caption: the name stands beside the icon
            draw.slot({id = "icon", item = icon, count = 0, size = 36, caption = ""})
        end
        draw.column(function()
            draw.font("bold", 0, function()
                draw.label(name or "?")
            end)
            if tag and tag ~= "" then
                draw.label_disabled(tag)
            end
        end)
    end)
end

-- The texts the model gives until the server has measured the cell ("- C", "- kPa", "-"): nothing is drawn for a
-- value that does not exist yet, so the card never shows placeholders while the answer is on its way.
local UNMEASURED = {["- C"] = true, ["- kPa"] = true, ["-"] = true, [""] = true}

local function measured(...)
    local shown = {}
    for _, text in ipairs({...}) do
        if text and not UNMEASURED[text] then
            shown[#shown + 1] = text
        end
    end
    return table.concat(shown, "   ")
end

local function block(draw, m)
    header(draw, m.icon_item, m.name, m.multiblock)
    if not m.uniform and #(m.comps or {}) > 0 then
        for i, comp in ipairs(m.comps) do
            draw.id(i, function()
                draw.row(function()
                    draw.label_colored(string.format("%4s", comp.percent), 0x5AD2FFFF)
                    draw.label(comp.name)
                end)
            end)
        end
    end
    if m.vacuum ~= "" then
        draw.label_disabled(m.vacuum)
    end
    draw.separator()
    local measures = measured(m.temperature, m.pressure, m.mass)
    if measures ~= "" then
        draw.label(measures)
    end
    if m.burning then
        draw.label_colored(draw.locale("base:tooltip.burning") .. " " .. m.burning_name, 0xFF8030FF)
    end
    if m.wet then
        draw.label_colored(draw.locale("base:tooltip.wet") .. " " .. m.wet_name, 0x60A0FFFF)
    end
    local shape = m.shape
    if m.spin ~= "" then
        shape = shape .. " " .. m.spin
    end
    draw.label_disabled(string.format("%d %d %d   %s   %s   %s", m.x, m.y, m.z, m.face, shape, m.distance))
end

return {
    on_draw = function(win, draw)
        local m = win.model
        if m.kind == "block" then
            block(draw, m)
        elseif m.kind == "player" then
            header(draw, nil, m.name, m.tag)
            draw.label_disabled(m.distance)
        elseif m.kind == "item" then
            header(draw, m.icon_item, string.format("%s x%d", m.name, m.count or 1), m.tag)
            local measures = measured(m.temperature)
            if measures ~= "" then
                draw.label(measures)
            end
            draw.label_disabled(m.distance)
        end
    end,
}
