// The client context for plug-ins: the client's services (UI, input, view, world, network) that a plug-in receives
// in the windowed client, as the constant record of app/client_abi.h.
//
// main gets the record once from ui_plugin_context_get (after ui_init, before the plug-ins start) and hands it to
// the plug-in host, which passes it to every plug-in between start and stop. The record and its five tables are
// built on the first call and live for the process.
//
// Undo on stop: every registration a plug-in makes through the context (a widget type, an input action, an action
// listener) is recorded in the plug-in's ledger in the host (plugins_ledger_push), so the host undoes it when the
// plug-in stops; an explicit unregister through the context forgets the matching record first. A widget type that
// windows still use is removed like any other: the widget registry then draws those elements as nothing and never
// calls into the plug-in again.
//
// Widget types: the registry of named widget types sits in the window layer; it installs its plug-in entry points
// here (ui_plugin_widget_registry_set). Until it has, registering a plug-in widget type fails ("not available").
// The registry hands a plug-in's parse the element's attributes through a reader made by ui_plugin_attrs_init, so
// plug-ins never see the JSON library.
//
// Threads: the context's slots are for the main thread, except window open, close, toggle and is-open (any
// thread: they post to the UI mailbox or read the window-handle registry under its lock), the world and net
// queries (the network session locks), and the registrations, which plug-ins make on the thread that starts and
// stops them. The listener table has its own mutex; no callback runs under it.
#pragma once

#include "app/client_abi.h"
#include "engine/json_alloc.h"

#include <cstdint>

// Listeners over all plug-ins at once.
constexpr uint32_t UI_PLUGIN_LISTENERS_MAX = 32;

// Builds the record on the first call; the same pointer on every call. Not thread-safe: main thread, once, before
// any plug-in starts.
client_context_t *ui_plugin_context_get(void);

// The widget registry's plug-in entry points (the registering context owns a type; only it may remove it).
struct ui_plugin_widget_registry_t {
    bool (*register_type)(plugin_context_t *context, const ui_plugin_widget_t *type);
    bool (*unregister_type)(plugin_context_t *context, const char *name);
};
// Installs the registry's entry points (copied); null removes them. Before the plug-ins start.
void ui_plugin_widget_registry_set(const ui_plugin_widget_registry_t *registry);
// The entry points installed last (all null when none were).
const ui_plugin_widget_registry_t *ui_plugin_widget_registry_get(void);

// A reader of the element's attributes for a plug-in widget's parse, valid while element lives. A null element or
// one that is not an object reads as having no members.
void ui_plugin_attrs_init(ui_plugin_attrs_t *attrs, const json_value_t *element);

// Listener records currently held (for diagnostics and tests).
uint32_t ui_plugin_listener_count(void);
