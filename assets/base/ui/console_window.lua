-- The in-game Lua console: the output of the shared "GUI Console" session (errors in their own colour) and a
-- command line whose lines run in that session (a line that begins with "/" runs as a slash command). Each line is echoed first and remembered in the history that
-- every console window shares; Tab completes slash commands and lists the candidates when there are several. Esc in
-- the command line closes the console, as the console key opened it.
local HISTORY_MAX = 64

return {
    on_open = function(win)
        win.model.typed = ""
    end,
    run = function(win, ctx)
        local line = ctx.text
        local history = win.model.history or {}
        if history[#history] ~= line then
            history[#history + 1] = line
            if #history > HISTORY_MAX then
                table.remove(history, 1)
            end
        end
        win.model.history = history
        UI.consoleHistoryPush(line)
        UI.consoleEcho("> " .. line, "console_echo")
        if line:sub(1, 1) == "/" then
            -- A slash command runs through the command registry, as it would from the chat.
            -- (a statement, so the session does not also print the call's true or false: the command writes its own
            -- replies and errors)
            UI.consoleExecute(win.model.session, string.format("local _ = Commands.execute(%q)", line))
        else
            UI.consoleExecute(win.model.session, line)
        end
    end,
    close = function(win)
        win:close()
    end,
    candidates = function(win, ctx)
        UI.consoleEcho(ctx.text, "console_echo")
    end,
}
