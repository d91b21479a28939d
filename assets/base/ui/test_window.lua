-- The test window: counts its opens, draws and clicks into its model so that tests and people can see the
-- script run.
return {
    on_open = function(win)
        win.model.status = "script running"
        win.model.opens = (win.model.opens or 0) + 1
        win.model.clicks = 0
    end,
    on_draw = function(win, draw)
        win.model.draws = (win.model.draws or 0) + 1
        draw.separator_text("Drawn by the script")
        draw.row(function()
            draw.label("clicks: " .. tostring(win.model.clicks))
            draw.progress(0.6, "60%", 120, 0)
        end)
    end,
    count = function(win)
        win.model.clicks = win.model.clicks + 1
    end,
}
