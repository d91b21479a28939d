-- The chat: the lines of the server, of other players and of the client itself (they fade while the box is
-- closed), and the input box opened by the chat key. What is typed goes to UI.chatSubmit: a /command runs
-- through the command registry, anything else is said to the server. Up and Down walk the lines sent before.
local HISTORY_MAX = 50

return {
    on_open = function(win)
        win.model.typed = ""
    end,
    submit = function(win, ctx)
        local history = win.model.history or {}
        if history[#history] ~= ctx.text then
            history[#history + 1] = ctx.text
            if #history > HISTORY_MAX then
                table.remove(history, 1)
            end
        end
        win.model.history = history
        UI.chatSubmit(ctx.text)
    end,
    cancel = function()
        UI.chatClose()
    end,
}
