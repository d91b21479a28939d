// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_level_fuzz.
//
// Feeds arbitrary bytes to the decoder of a world's "level.json" as the whole file. A text it takes must give
// a tick from 0 to SIMULATION_TICK_MAX that the server's own writing of the file gives back; a text it
// refuses must come with a reason for the warning.
#include "fuzz_support.h"
#include "server/save_file.h"
#include "server/simulation.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The file as the simulation writes it.
std::string _level_text(uint64_t tick) {
    char text[64];
    snprintf(text, sizeof(text), "{\n  \"tick\": %llu\n}\n", static_cast<unsigned long long>(tick));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = fuzz_seed_folder()) {
        fuzz_seed_write(folder, "new_world", _level_text(0));
        fuzz_seed_write(folder, "tick_300", _level_text(300));
        fuzz_seed_write(folder, "tick_max", _level_text(SIMULATION_TICK_MAX));
        fuzz_seed_write(folder, "other_members", std::string(R"({"seed": 1, "tick": 20, "extra": [1, {"a": null}]})"));
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > SAVE_FILE_LEVEL_MAX) {
        return -1; // the reader refuses larger files unread
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    uint64_t tick = 0;
    char what[160] = "";
    if (!simulation_level_parse(text.c_str(), text.size(), &tick, what, sizeof(what))) {
        if (!what[0]) {
            fprintf(stderr, "a refused level file has no reason\n");
            abort();
        }
        return 0;
    }
    if (tick > SIMULATION_TICK_MAX) {
        fprintf(stderr, "a tick past the largest\n");
        abort();
    }
    std::string again = _level_text(tick);
    uint64_t reread = 0;
    if (!simulation_level_parse(again.c_str(), again.size(), &reread, what, sizeof(what)) || reread != tick) {
        fprintf(stderr, "the written level file does not give its tick back\n");
        abort();
    }
    return 0;
}
