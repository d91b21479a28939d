// Hook points: named places in a program's main loop at which prioritised callbacks run
// synchronously, on the thread that fires the point, with the elapsed time in seconds.
//
// The client fires "tick.client.frame" after every frame, the server "tick.server.tick" once per
// simulation tick. Up to HOOKS_POINT_MAX points exist, each with up to HOOKS_ATTACHMENT_MAX
// attachments kept in ascending priority (equal priorities in attachment order). Points are never
// removed while the hooks run. Any thread may register, attach and detach; one mutex guards the
// table and callbacks run without it, so a callback may attach or detach (the change shows at the
// next firing) and a callback detached meanwhile by another thread may still be called once.
#pragma once

#include <cstdint>

struct plugin_context_t;

// Called as fn(owner, seconds, user); owner is the plug-in that attached it, or null.
typedef void (*hooks_fn)(plugin_context_t *owner, float seconds, void *user);

constexpr uint32_t HOOKS_POINT_MAX = 32;
constexpr uint32_t HOOKS_ATTACHMENT_MAX = 32;
// Longest point name in characters.
constexpr uint32_t HOOKS_NAME_MAX = 47;

// True when the hooks run (also when they already did); false after logging
// "Failed to initialize the hooks mutex". Attachment ids start again at 1.
bool hooks_init(void);
// Stops the hooks and forgets every point and attachment; nothing when they do not run.
void hooks_shutdown(void);

// The index of the point with this exact name, made when it does not exist yet; -1 when the hooks do
// not run, for a null, empty or over-long name (silently), or when the table is full (logged).
int32_t hooks_point_register(const char *name);
// The index of the point with this name; -1 when there is none or the hooks do not run.
int32_t hooks_point_find(const char *name);

// Attaches fn to the point; returns the attachment id (non-zero, never reused during a run), or 0:
// silently when the hooks do not run or fn is null, with a warning for an unknown point or a full one.
uint64_t hooks_attach(int32_t point, hooks_fn fn, void *user, plugin_context_t *owner, int32_t priority);
// Removes the attachment; false when the hooks do not run or no attachment has this id.
bool hooks_detach(uint64_t id);

// Calls every attachment of the point in order with the seconds; an index that is not a registered
// point (including -1) calls nothing. Takes the lock once and allocates nothing.
void hooks_fire_tick(int32_t point, float seconds);
