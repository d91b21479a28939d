// A stand-in for the widget-type registry's plug-in entry points, until the window layer's registry lands: slots
// of {owner, type} with the registry's owner rules (a name registered again is taken over; only the owner removes
// it), counting every call, and a render that calls the plug-in only while its slot is in use, as the registry's
// adapter does.
#pragma once

#include "app/client_abi.h"

#include <string>

struct fake_widget_registry_t {
    static constexpr int SLOTS = 32;
    struct slot_t {
        plugin_context_t *owner = nullptr;
        ui_plugin_widget_t type{};
        std::string name;
        bool in_use = false;
    } slots[SLOTS];
    int register_calls = 0;
    int unregister_calls = 0;
};

extern fake_widget_registry_t g_fake_widget_registry;

void fake_widget_registry_reset(void);
bool fake_widget_register(plugin_context_t *context, const ui_plugin_widget_t *type);
bool fake_widget_unregister(plugin_context_t *context, const char *name);
// The in-use slot of that name, or null.
const fake_widget_registry_t::slot_t *fake_widget_find(const char *name);
// Renders one element of that type as the registry's adapter does: nothing once the type is gone.
bool fake_widget_render(const char *name, void *state, const ui_plugin_widget_info_t *info, uint64_t window);
