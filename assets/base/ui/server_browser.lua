-- The server browser: the stored servers and those that answered on the local network, each with its icon,
-- name, description, players and round trip; Join connects (a stored server with its stored password, which
-- never reaches this script), and the form below stores a new one.
local function join(server)
    if server.stored then
        local stored = Servers.get(server.name)
        if stored then
            stored:join()
            return
        end
    end
    Client.connect(server.address)
end

local function server_row(win, draw, server)
    -- The middle column takes what the icon and the buttons leave: the table's cell spacing counts too.
    draw.table("server", {56, 0, 196}, function()
        draw.table_next()
        draw.icon_box(server.icon, "?", 44, 44)
        draw.table_next()
        draw.label(server.name ~= "" and server.name or server.address)
        if server.description ~= "" then
            -- A long description wraps within its column rather than running under the buttons.
            draw.disabled(true, function()
                draw.label_wrapped(server.description)
            end)
        end
        local state
        if server.online and (server.max_players or 0) > 0 then
            state = string.format("%d/%d  %d ms", server.players or 0, server.max_players, server.rtt_ms or 0)
        elseif server.online then
            -- A server that answers only the status ping (it does not announce itself) tells no player counts.
            state = string.format("%d ms", server.rtt_ms or 0)
        else
            state = draw.locale("base:servers.offline")
        end
        draw.label_disabled(server.address)
        draw.table_next()
        draw.disabled(not server.online and not server.stored, function()
            -- The buttons take the width of their text: a fixed one cut "Remove".
            if draw.button(draw.locale("base:servers.join")) then
                join(server)
            end
        end)
        draw.same_line()
        draw.disabled(not server.stored, function()
            if draw.button(draw.locale("base:servers.remove")) then
                local stored = Servers.get(server.name)
                if stored then
                    stored:destroy()
                end
            end
        end)
        draw.label_right(state, not server.online)
    end)
end

return {
    on_open = function(win)
        win.model.add_name = ""
        win.model.add_address = ""
        win._password = ""
    end,

    on_draw = function(win, draw)
        local m = win.model
        local servers = m.servers or {}
        local width, height = draw.avail()
        draw.scroll("servers", 0, math.max(height - 104, 60), function()
            if #servers == 0 then
                draw.style({text = "text_disabled"}, function()
                    draw.label_wrapped(draw.locale("base:servers.none"))
                end)
            end
            for i, server in ipairs(servers) do
                draw.id(i, function()
                    server_row(win, draw, server)
                    draw.separator()
                end)
            end
        end, 6)
        draw.separator_text(draw.locale("base:servers.add"))
        local field = (width - 100 - 4 * 12) / 3
        draw.table("add", {field, field, field, 100}, function()
            draw.table_next()
            draw.label_disabled(draw.locale("base:servers.name"))
            draw.table_next()
            draw.label_disabled(draw.locale("base:servers.address"))
            draw.table_next()
            draw.label_disabled(draw.locale("base:servers.password"))
            draw.table_next()
            draw.table_next()
            draw.width(field)
            m.add_name = draw.input("##name", m.add_name)
            draw.table_next()
            draw.width(field)
            m.add_address = draw.input("##address", m.add_address)
            draw.table_next()
            draw.width(field)
            win._password = draw.input_secret("##password", win._password)
            draw.table_next()
            draw.disabled(m.add_name == "" or m.add_address == "", function()
                if draw.button(draw.locale("base:servers.store"), 96) then
                    local password = win._password ~= "" and win._password or nil
                    if Servers.create(m.add_name, m.add_address, password) then
                        m.add_name, m.add_address, win._password = "", "", ""
                    else
                        UI.alert(draw.locale("base:servers.store_failed"))
                    end
                end
            end)
        end)
    end,
}
