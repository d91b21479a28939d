-- The test window: one of every widget type over a model the script fills, with two slots between which the
-- stone can be dragged; it counts its opens, draws and clicks into its model so that tests and people can see
-- the script run.
return {
    on_open = function(win)
        local m = win.model
        m.status = "script running"
        m.opens = (m.opens or 0) + 1
        m.clicks = 0
        m.slot_a, m.count_a = "base:stone", 12
        m.slot_b, m.count_b = "", 0
        m.hp, m.hp_max = 42.7, 100
        m.amount = m.amount or 0.5
        m.cooldown = 0.4
        m.key_action = "jump"
        m.lines = {
            {text = "Welcome to the test window"},
            {text = "a coloured line", color = "#FF8800"},
            {text = "a line in the accent colour", color = "accent"},
            {text = "the newest line"},
        }
        m.lines_rev = 1
        m.rows = {{name = "Stone", value = "12"}, {name = "Dirt", value = "3"}}
        m.items = {{name = "first"}, {name = "second"}, {name = "third"}}
        m.shapes = {
            {label = "Full", current = true}, {label = "Slab"}, {label = "Stairs"}, {label = "Pillar"},
        }
        m.pages = {{label = "Settings", kind = "settings"}, {label = "Model", kind = "model"}}
        m.settings = {
            {key = "graphics.bloom", kind = "bool", control = "checkbox", label = "Bloom", value = "true"},
            {key = "graphics.bloom_intensity", kind = "float", control = "slider", label = "Intensity",
             number = 0.5, value = "0.5", min = 0, max = 1, step = 0.05, ranged = true},
        }
        m.binds = {{action = "jump", label = "Jump"}}
    end,
    on_draw = function(win, draw)
        win.model.draws = (win.model.draws or 0) + 1
        draw.row(function()
            draw.label("seed a: " .. tostring(win.model.a) .. ", clicks: " .. tostring(win.model.clicks))
            draw.progress(0.6, "60%", 120, 0)
        end)
    end,
    count = function(win)
        win.model.clicks = win.model.clicks + 1
    end,
    take = function(win, ctx)
        win.model.took = ctx.item
    end,
    -- An item dropped on a slot moves there from the other slot.
    drop = function(win, ctx)
        local m = win.model
        if ctx.drop ~= "item" then
            return
        end
        local into, from = ctx.slot == 2 and "b" or "a", ctx.slot == 2 and "a" or "b"
        if m["slot_" .. into] ~= "" then
            return
        end
        m["slot_" .. into], m["count_" .. into] = ctx.drop_item, m["count_" .. from]
        m["slot_" .. from], m["count_" .. from] = "", 0
        m.drops = (m.drops or 0) + 1
    end,
}
