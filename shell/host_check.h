// The start-up check of the host tables: the windowed client wires its layers together through tables of function
// pointers (the UI core's services, the window runtime's hooks, the view models' hosts, the client view, the
// renderer's view of the UI, the shell's module table). A slot left null there is a service the program silently
// lacks, so once every table is installed the client walks each of them and logs, under the tag "Hosts", one error
// per empty slot that names it ("Host slot ui_models_host_t.msaa_max_samples is empty"). A slot that may
// legitimately stay null says so in its table's list, with the reason, and is not reported. When nothing is empty
// the check says so in one line ("Every host slot is filled").
//
// Every list names each slot of its table: a table that gains a slot fails to compile until the slot is listed.
#pragma once

#include <cstddef>

// One slot of a table: its name, its byte offset, and why it may stay null (null: it must be filled).
struct host_slot_t {
    const char *name;
    size_t offset;
    const char *optional;
};

// Logs an error for each empty slot of the table that is not optional; returns how many were empty. The table is
// read as function pointers at the listed offsets; a null table counts every required slot as empty.
size_t host_check_table(const char *table, const void *data, const host_slot_t *slots, size_t count);

// Checks every table the windowed client installs (after the UI and the renderer have started); returns the number
// of empty required slots, 0 when everything is wired.
size_t shell_hosts_check(void);
