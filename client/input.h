// Input actions: game input as named actions ("forward", "jump", "screenshot"...), each bound to one key,
// mouse button or wheel direction.
//
// A table of INPUT_ACTION_MAX slots holds the 21 built-in actions (slots 0 to 20, INPUT_ACTION_* below;
// other modules rely on these numbers) and the actions that the UI, scripts and plug-ins register. The
// frame loop feeds every window event to input_event_process, which turns it into presses and releases;
// each is announced by the event "input:action" (payload input_action_event_t) and to the direct listeners
// of that action. Bindings persist in the JSON configuration key "input.binds": an object mapping action
// ids to binding tokens, rewritten whole after every binding change and registration. Members for ids
// that are not in the table (a plug-in's actions from an earlier run, before the plug-in has registered
// them again) are kept when the object is rewritten, after the table's own members.
//
// Binding tokens: "" (unbound), a key's name as the platform names it ("W", "Left Ctrl", "F2"), "Mouse "
// followed by "Left", "Middle", "Right", "X1" or "X2", and "Wheel Up" or "Wheel Down".
//
// Threads: every function may be called from any thread (plug-ins register from the client's start-up
// thread while the main thread runs frames). One mutex guards the slot and listener tables; it is held
// while "input.binds" is written (lock order: input, then configuration) and released while listeners
// run, so a listener may call back into this module. Events arrive on the main thread; direct listeners
// run there, synchronously inside input_event_process, from a copy of the listener table taken for each
// press or release. Log tag "Input".
#pragma once

#include <cstddef>
#include <cstdint>

struct window_event_t;

constexpr uint32_t INPUT_ACTION_MAX = 64;
constexpr uint32_t INPUT_ACTION_ID_MAX = 63;
constexpr uint32_t INPUT_LISTENER_MAX = 32;
constexpr uint32_t INPUT_BUILTIN_COUNT = 21;

enum input_builtin_action_t : uint32_t {
    INPUT_ACTION_FORWARD = 0,
    INPUT_ACTION_BACK = 1,
    INPUT_ACTION_LEFT = 2,
    INPUT_ACTION_RIGHT = 3,
    INPUT_ACTION_PRIMARY = 4,
    INPUT_ACTION_SECONDARY = 5,
    INPUT_ACTION_USE = 6,
    INPUT_ACTION_JUMP = 7,
    INPUT_ACTION_CROUCH = 8,
    INPUT_ACTION_MENU = 9,
    INPUT_ACTION_CONSOLE = 10,
    INPUT_ACTION_CHAT = 11,
    INPUT_ACTION_SHAPE_SELECT = 12,
    INPUT_ACTION_SELECT_LEFTHAND = 13,
    INPUT_ACTION_SELECT_RIGHTHAND = 14,
    INPUT_ACTION_PLACE_ITEM = 15,
    INPUT_ACTION_SELECT_NEXT = 16,
    INPUT_ACTION_SELECT_PREVIOUS = 17,
    INPUT_ACTION_ITEM_BROWSER = 18,
    INPUT_ACTION_SCREENSHOT = 19,
    INPUT_ACTION_MOD1 = 20,
};

enum input_binding_kind_t : uint32_t {
    INPUT_BINDING_NONE = 0,
    INPUT_BINDING_KEY = 1,   // code: scancode
    INPUT_BINDING_MOUSE = 2, // code: 1 left, 2 middle, 3 right, 4 X1, 5 X2
    INPUT_BINDING_WHEEL = 3, // code: 0 up, 1 down
};

// Payload of "input:action".
struct input_action_event_t {
    uint8_t action; // slot index
    uint8_t down;   // 1 press, 0 release
};
static_assert(sizeof(input_action_event_t) == 2);

struct input_action_t {
    char id[INPUT_ACTION_ID_MAX + 1];
    uint32_t binding_kind;
    uint32_t binding_code;
    uint8_t registered;
    uint8_t down;
    uint32_t pulses;  // wheel steps counted since the last input_action_pulses_take
    uint32_t presses; // presses since the slot was made, a count that wraps (see input_action_presses)
};

// A direct listener: called on the main thread for every press (down true) and release of its action.
typedef void (*input_listener_fn)(void *ctx, bool down, void *user);

// Sets the module up once (a second call does nothing); always true.
bool input_init(void);
// Clears the whole state: slots, count, listeners; listener ids start from 1 again.
void input_shutdown(void);

// Feeds one window event; nothing before input_init.
void input_event_process(const window_event_t *event);

// Registers an action (see input.cpp); returns its slot, or INPUT_ACTION_MAX on failure.
uint32_t input_action_register(const char *id, const char *default_token);
// Unregisters the registered action with this id (its slot keeps id and binding); false when none.
bool input_action_unregister(const char *id);

// Slots ever used (unregistered slots stay counted).
uint32_t input_action_count(void);
bool input_action_registered(uint32_t index);
// The slot's id ("" at or beyond the action count). A used slot's id never changes until input_shutdown,
// so the text stays valid until then; input_shutdown and input_init clear it, so a thread that may outlive
// the module's start or end copies the ids with input_action_ids_copy instead.
const char *input_action_id(uint32_t index);
// Copies the ids of the registered actions, in slot order, into out (at most capacity of them) under one
// lock, so the list is one consistent state of the table; returns how many it copied.
uint32_t input_action_ids_copy(char (*out)[INPUT_ACTION_ID_MAX + 1], uint32_t capacity);
// Slot of the registered action with this id, INPUT_ACTION_MAX when none.
uint32_t input_action_by_id(const char *id);
// Registered and held down.
bool input_action_active(uint32_t index);
// Presses of the action so far, a count that wraps (0 for out-of-range slots). A reader that keeps the count it
// saw last learns of every press since, also of one released again before it looked: at a low frame rate a tap
// falls between two frames, and a frame that asks only whether the action is down would miss it.
uint32_t input_action_presses(uint32_t index);
// Wheel steps since the last call, reset to 0 (0 for unregistered or out-of-range slots).
uint32_t input_action_pulses_take(uint32_t index);
// Locale key of the action's label: "base:input.<id>" for an id without colon, else
// "<namespace>:input.<rest>"; empty for an out-of-range index.
void input_action_lang_key(uint32_t index, char *out, size_t capacity);
// The binding's token in a buffer of 32 bytes per thread, overwritten by the next call ("" out of range).
const char *input_action_binding_name(uint32_t index);
// Binds a registered action to a token that parses (not empty) and rewrites "input.binds"; false otherwise.
bool input_binding_set(uint32_t index, const char *token);

// Adds a direct listener to a registered action; its id (from 1, never reused until input_shutdown), or 0
// for an out-of-range or unregistered slot, a null function or a full table.
uint64_t input_action_listen(uint32_t index, input_listener_fn fn, void *ctx, void *user);
bool input_action_unlisten(uint64_t listener_id);

// Rebinding: the next key, mouse button or wheel turn becomes the binding of a registered action (Escape
// ends the capture without change).
void input_rebind_begin(uint32_t index);
bool input_rebind_active(uint32_t index);
void input_rebind_cancel(void);

// Keyboard hand-over. A key that opens a window taking text (the console) is pressed outside menu mode, and
// the window opens and its text field takes the focus a frame or two later; what the player types meanwhile
// is meant for that field. While the keyboard is claimed, key presses and typed text press no action and the
// frame loop hands them to ImGui, which keeps them, in order, until a text field is active. The UI claims it
// from the key's direct listener (in the same event batch, before the next key is processed) and releases it
// once its field has the keyboard or when no field took it. Main thread; input_shutdown releases it.
void input_keyboard_claim_set(bool claimed);
bool input_keyboard_claimed(void);

// Menu mode: whether the UI owns cursor and keyboard. The UI sits above this module, so it installs its
// query here when it starts (and null when it stops); without one the client is never in menu mode. While
// in menu mode, keys are withheld from the actions when ImGui wants text input, and mouse buttons and the
// wheel when ImGui wants the mouse. The frame loop reads it too.
typedef bool (*input_menu_mode_fn)(void);
void input_menu_mode_source_set(input_menu_mode_fn fn);
bool input_menu_mode_active(void);

// Parses a binding token; false for anything that names no key, button or wheel direction.
bool input_binding_parse(const char *token, uint32_t *kind, uint32_t *code);
