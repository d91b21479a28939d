-- The controls as they are bound now: every action of the key-binding table, its key or button and what it does.
-- The list is read from the table on every draw, so a key changed in the settings shows here at once.

-- The label of an action: "base:input.<id>", or "<namespace>:input.<rest>" for a plug-in's "<namespace>:<rest>".
local function label(draw, id)
    local ns, rest = id:match("^([^:]+):(.+)$")
    if ns then
        return draw.locale(ns .. ":input." .. rest)
    end
    return draw.locale("base:input." .. id)
end

local function rows(draw)
    local list = {}
    for _, id in ipairs(Input.listActions()) do
        list[#list + 1] = {id = id, binding = Input.getBinding(id), label = label(draw, id)}
    end
    return list
end

return {
    on_draw = function(win, draw)
        local list = rows(draw)
        win.model.rows = list
        draw.table("controls", {124, 0}, function()
            for i, row in ipairs(list) do
                draw.id(i, function()
                    draw.table_next()
                    draw.key(row.id, 22)
                    draw.table_next()
                    draw.label(row.label)
                end)
            end
        end)
        draw.spacer(4)
        draw.style({text = "text_disabled"}, function()
            draw.label_wrapped(draw.locale("base:controls.hint"))
        end)
    end,
}
