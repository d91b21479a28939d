// The start-up check of the host tables: an empty slot is one error line that names the table and the slot; a slot
// listed as optional is never reported; a table that was never installed reports every required slot.
#include "shell/host_check.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

struct probe_host_t {
    void (*first)(void);
    bool (*second)(int value);
    void (*third)(void);
};

void _first(void) {}
bool _second(int value) {
    return value != 0;
}

const host_slot_t k_slots[] = {
    {"first", offsetof(probe_host_t, first), nullptr},
    {"second", offsetof(probe_host_t, second), nullptr},
    {"third", offsetof(probe_host_t, third), "null has a default"},
};

TEST(HostCheck, EachEmptyRequiredSlotIsOneErrorNamingIt) {
    struct Case {
        const char *name;
        probe_host_t table;
        bool installed;
        size_t empty;
        bool first_reported, second_reported;
    };
    const Case cases[] = {
        {"all filled", {_first, _second, nullptr}, true, 0, false, false},
        {"second empty", {_first, nullptr, nullptr}, true, 1, false, true},
        {"both required empty", {nullptr, nullptr, nullptr}, true, 2, true, true},
        {"never installed", {}, false, 2, true, true},
    };
    for (const Case &c : cases) {
        log_capture_begin();
        const size_t empty =
            host_check_table("probe_host_t", c.installed ? &c.table : nullptr, k_slots, std::size(k_slots));
        const std::string log = log_capture_end();
        EXPECT_EQ(empty, c.empty) << c.name;
        EXPECT_EQ(test_count_of(log, "[E][Hosts] "), c.empty) << c.name << "\n" << log;
        EXPECT_EQ(log.find("probe_host_t.third"), std::string::npos) << c.name << ": the optional slot\n" << log;
        EXPECT_EQ(log.find("Host slot probe_host_t.first is empty") != std::string::npos, c.first_reported)
            << c.name << "\n"
            << log;
        EXPECT_EQ(log.find("Host slot probe_host_t.second is empty") != std::string::npos, c.second_reported)
            << c.name << "\n"
            << log;
    }
}

} // namespace
