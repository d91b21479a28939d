-- The pause menu shown over the world when the menu key is pressed: back to the game, the settings and the item
-- browser, god mode for operators (the button takes the style the HUD model names while it is on), leaving the
-- world and quitting.
return {
    resume = function()
        UI.setMenuOverlay(false)
        UI.setMenuMode(false)
    end,
    godmode = function(win)
        Client.godMode(not win.model.godmode)
    end,
}
