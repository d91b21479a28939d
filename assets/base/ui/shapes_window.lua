-- The shape picker: a radial menu of the shapes the selected hand can build in, open while the shape key is held.
-- The hovered entry is written to the model; when the key is let go the source runs "pick" with it.
return {
    on_draw = function(win, draw)
        local entries = win.model.entries or {}
        local chosen = draw.radial("shapes", entries, 120, 40)
        win.model.hover = chosen
    end,
    pick = function(win, ctx)
        local entry = (win.model.entries or {})[ctx.index]
        if entry and Client.buildShapeSet then
            Client.buildShapeSet(entry.shape)
        end
    end,
}
