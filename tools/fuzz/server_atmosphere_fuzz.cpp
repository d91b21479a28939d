// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_atmosphere_fuzz.
//
// Feeds arbitrary bytes to the decoder of a dimension's "atmosphere.json" as the whole file, over a set of
// defaults. Whatever it makes of the text, the values must stay in range (pollution and greenhouse from 0 to
// the largest f32, last year up to ATMOSPHERE_YEAR_MAX), a refused text must come with a reason, and the
// values written back as the server writes the file must read back whole and the same.
#include "fuzz_support.h"
#include "server/save_file.h"
#include "server/world_service.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The file as the world service writes it.
std::string _atmosphere_text(float pollution, float greenhouse, uint64_t last_year) {
    char text[192];
    snprintf(text, sizeof(text), "{\n  \"pollution\": %.4f,\n  \"greenhouse\": %.4f,\n  \"last_year\": %llu\n}\n",
             static_cast<double>(pollution), static_cast<double>(greenhouse),
             static_cast<unsigned long long>(last_year));
    return text;
}

bool _in_range(float value) {
    return value >= 0.0f && value <= FLT_MAX;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = fuzz_seed_folder()) {
        fuzz_seed_write(folder, "written", _atmosphere_text(1.5f, 3.25f, 12));
        fuzz_seed_write(folder, "largest", _atmosphere_text(FLT_MAX, 0.0f, ATMOSPHERE_YEAR_MAX));
        fuzz_seed_write(folder, "partial", std::string(R"({"greenhouse": 2e3, "other": {"x": [true]}})"));
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > SAVE_FILE_ATMOSPHERE_MAX) {
        return -1; // the reader refuses larger files unread
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    float pollution = 0.0f;
    float greenhouse = 4.0f;
    uint64_t last_year = 7;
    char what[256] = "";
    bool whole = world_service_atmosphere_parse(text.c_str(), text.size(), &pollution, &greenhouse, &last_year, what,
                                                sizeof(what));
    if (!whole && !what[0]) {
        fprintf(stderr, "a refused atmosphere file has no reason\n");
        abort();
    }
    if (!_in_range(pollution) || !_in_range(greenhouse) || last_year > ATMOSPHERE_YEAR_MAX) {
        fprintf(stderr, "a value out of range was taken\n");
        abort();
    }
    std::string again = _atmosphere_text(pollution, greenhouse, last_year);
    float pollution_again = -1.0f;
    float greenhouse_again = -1.0f;
    uint64_t year_again = 0;
    if (again.size() >= 191 || !world_service_atmosphere_parse(again.c_str(), again.size(), &pollution_again,
                                                               &greenhouse_again, &year_again, what, sizeof(what))) {
        fprintf(stderr, "the written atmosphere file does not read back\n");
        abort();
    }
    // Written with four decimals: a value reads back to within that rounding.
    auto near = [](float a, float b) { return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= 0.0001; };
    if (!near(pollution, pollution_again) || !near(greenhouse, greenhouse_again) || year_again != last_year) {
        fprintf(stderr, "the written atmosphere file reads back other values\n");
        abort();
    }
    return 0;
}
