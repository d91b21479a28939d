/*
 * Keeps widget types in a fixed array of slots inside one global, which tests read directly and
 * reset between cases. Registering fills a slot, and find, render and unregister then look it up
 * by name among the slots in use. Nothing here locks, so calls must not overlap.
 */
#include "fakes/fake_widget_registry.h"

fake_widget_registry_t g_fake_widget_registry;

void fake_widget_registry_reset(void) {
    g_fake_widget_registry = fake_widget_registry_t();
}

bool fake_widget_register(plugin_context_t *context, const ui_plugin_widget_t *type) {
    ++g_fake_widget_registry.register_calls;
    if (!context || !type || !type->name || !type->name[0] || !type->render) {
        return false;
    }
    // Two names that agree in their first 63 characters share one slot.
    std::string name = std::string(type->name).substr(0, 63);
    fake_widget_registry_t::slot_t *free_slot = nullptr;
    // The first free slot is only remembered while the search goes on. With slot 0 free and the
    // name in slot 3, slot 3 is reused, so a name never occupies two.
    for (auto &slot : g_fake_widget_registry.slots) {
        if (slot.in_use && slot.name == name) {
            free_slot = &slot;
            break;
        }
        if (!slot.in_use && !free_slot) {
            free_slot = &slot;
        }
    }
    if (!free_slot) {
        return false;
    }
    free_slot->owner = context;
    free_slot->type = *type;
    free_slot->name = name;
    free_slot->in_use = true;
    return true;
}

bool fake_widget_unregister(plugin_context_t *context, const char *name) {
    ++g_fake_widget_registry.unregister_calls;
    for (auto &slot : g_fake_widget_registry.slots) {
        if (slot.in_use && name && slot.name == name) {
            if (slot.owner != context) {
                return false;
            }
            // Assigning a fresh slot also drops the owner and the type's callbacks.
            slot = fake_widget_registry_t::slot_t();
            return true;
        }
    }
    return false;
}

const fake_widget_registry_t::slot_t *fake_widget_find(const char *name) {
    for (const auto &slot : g_fake_widget_registry.slots) {
        if (slot.in_use && slot.name == name) {
            return &slot;
        }
    }
    return nullptr;
}

bool fake_widget_render(const char *name, void *state, const ui_plugin_widget_info_t *info, uint64_t window) {
    const fake_widget_registry_t::slot_t *slot = fake_widget_find(name);
    if (!slot) {
        return false;
    }
    slot->type.render(slot->owner, state, info, window);
    return true;
}
