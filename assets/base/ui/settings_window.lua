-- The settings: one tab per group of the configuration, sections by subgroup, one control per key as the model
-- names it, and the key bindings. A change goes through the setter the control names: Config.set for a key,
-- Locale.set for the language. Sliders and drags write once, when they are let go, and show the value being
-- dragged meanwhile; a text field writes when it is left.
-- The shown value of a slider: whole numbers for an "int" key, otherwise as many decimals as the step has.
local function format(entry)
    if entry.kind == "int" then
        return "%.0f"
    end
    local step = entry.step or 0
    if step <= 0 then
        return "%.3f"
    end
    -- 0 decimals from a step of 1, one more for each tenth below it, at most 6
    local decimals, bound = 0, 1
    while step < bound and decimals < 6 do
        decimals, bound = decimals + 1, bound / 10
    end
    return "%." .. decimals .. "f"
end

local function rounded(entry, value)
    local step = entry.step or 0
    if step > 0 and entry.ranged then
        value = math.floor((value - entry.min) / step + 0.5) * step + entry.min
    elseif step > 0 then
        value = math.floor(value / step + 0.5) * step
    end
    if entry.ranged then
        value = math.max(entry.min, math.min(entry.max, value))
    end
    if entry.kind == "int" then
        value = math.floor(value + 0.5)
    end
    return value
end

local function apply(entry, value)
    if entry.setter == "locale" then
        Locale.set(value)
    else
        Config.set(entry.key, value)
    end
end

local function numeric(win, draw, entry)
    local staged = win._stage_key == entry.key
    local value = staged and win._stage_value or (entry.number or 0)
    local changed, released
    if entry.control == "percent" then
        local shown
        shown, changed, released = draw.slider(entry.label, value * 100, 0, 100, "%.0f%%")
        if changed then value = math.floor(shown + 0.5) / 100 end
    else
        local low = entry.ranged and entry.min or math.min(0, value)
        local high = entry.ranged and entry.max or math.max(1, value * 2)
        local moved
        moved, changed, released = draw.slider(entry.label, value, low, high, format(entry))
        if changed then value = rounded(entry, moved) end
    end
    if changed then
        win._stage_key, win._stage_value = entry.key, value
    end
    if released and win._stage_key == entry.key then
        win._stage_key = nil
        apply(entry, value)
    end
end

local function select(win, draw, entry)
    local names, current = {}, 0
    for i, option in ipairs(entry.options or {}) do
        names[i] = option.label ~= "" and option.label or option.value
        if option.value == entry.value then current = i end
    end
    draw.label(entry.label)
    draw.width(0)
    local chosen, changed = draw.combo("##" .. entry.key, names, current)
    if changed and entry.options[chosen] then
        local value = entry.options[chosen].value
        if entry.kind == "int" then value = tonumber(value) or value end
        apply(entry, value)
    end
end

local function control(win, draw, entry)
    local c = entry.control
    if c == "checkbox" then
        local value, changed = draw.checkbox(entry.label, entry.value == "true")
        if changed then apply(entry, value) end
    elseif c == "select" then
        select(win, draw, entry)
    elseif c == "percent" or c == "slider" or c == "drag" then
        numeric(win, draw, entry)
    elseif c == "text" then
        local editing = win._edit_key == entry.key
        draw.label(entry.label)
        draw.width(0)
        local text, done, edited = draw.input("##" .. entry.key, editing and win._edit_text or entry.value)
        if edited then
            win._edit_key, win._edit_text = entry.key, text
        end
        if done then
            win._edit_key = nil
            if entry.kind == "int" then
                if tonumber(text) then apply(entry, math.floor(tonumber(text))) end
            else
                apply(entry, text)
            end
        end
    else
        draw.label_disabled(entry.label .. ": " .. (entry.value or ""))
    end
    if entry.description and entry.description ~= "" then
        draw.tooltip(entry.description)
    end
end

local function keybinds(win, draw, section)
    for _, bind in ipairs(section.keybinds or {}) do
        draw.id(bind.action, function()
            draw.row(function()
                draw.label(bind.label)
                draw.align_right(200)
                local caption = Input.getBinding(bind.action)
                if win._rebinding == bind.action and section.capturing then
                    caption = draw.locale("base:ui.input.press_key")
                elseif caption == nil or caption == "" then
                    caption = draw.locale("base:ui.input.unbound")
                end
                if draw.button(caption, 200) then
                    win._rebinding = bind.action
                    Input.rebind(bind.action)
                end
            end)
        end)
    end
end

return {
    on_draw = function(win, draw)
        local tabs = win.model.tabs or {}
        draw.tabs("settings", function()
            for t, tab in ipairs(tabs) do
                draw.tab(tab.label .. "###tab" .. t, function()
                    draw.scroll("body", 0, 0, function()
                        for s, section in ipairs(tab.sections or {}) do
                            draw.id(s, function()
                                if section.label ~= "" then
                                    draw.separator_text(section.label)
                                end
                                if section.keybinds then
                                    keybinds(win, draw, section)
                                end
                                for _, entry in ipairs(section.entries or {}) do
                                    draw.id(entry.key, function()
                                        control(win, draw, entry)
                                    end)
                                end
                            end)
                        end
                    end, 8)
                end)
            end
        end)
    end,
}
