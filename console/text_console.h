// Text console: the interactive command line on standard input and output of a program that runs
// without a window (the headless client, the dedicated server).
//
// It runs its own line editor over the raw terminal. A typed line that starts like a slash command
// runs through the slash-command registry; any other line is Lua for the console session "stdin".
// Output lines of that session, command replies and completion lists are printed above the line being
// edited, which is then drawn again with the cursor where it was.
//
// Threads: keys are handled on the thread that calls text_console_loop (the program's main thread);
// output arrives on the event-bus thread and from any caller of text_console_print. One mutex guards
// the edited line, the cursor and the history and is held for every line-preserving print, so output
// never tears the edited line. Commands and Lua lines run after that mutex is released.
//
// Order at shutdown: text_console_shutdown runs while the event bus and the console are still up,
// since it drains the bus and destroys its session through the console.
#pragma once

struct console_iface_t;
struct console_session_t;

// Creates the mutex (false when it cannot), registers the event type "console:output", creates the
// session "stdin" through the console interface (the application record's; may be null) and listens to
// "console:output" when both exist. With the session, standard input counts as open and the console
// becomes active. Switches standard input to raw mode (no line buffering, no echo), prints the program
// header when asked to (a program that printed it at its start does not) and "Type commands or Ctrl+C to
// exit.". Returns whether the session exists.
bool text_console_init(console_iface_t *console, bool header);
// One step of the program's main loop: with standard input closed, sleeps 50 ms; otherwise waits up to
// 50 ms for one key and handles it.
void text_console_loop(void);
// Prints one line: above the edited line while the console is active, else plainly. Null is ignored.
void text_console_print(const char *text);
// The "stdin" session, or null.
console_session_t *text_console_session(void);
// Stops the console: stops listening, drains the event bus, destroys the "stdin" session, gives
// standard input its normal mode back and destroys the mutex.
void text_console_shutdown(void);
