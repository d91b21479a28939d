// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/worldgen_expr_fuzz; run with e.g.
//   build-fuzz/worldgen_expr_fuzz -max_total_time=60
// By hand, from the repository root, against the instrumented core library that `make fuzz` builds:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. tools/fuzz/worldgen_expr_fuzz.cpp
//     build-fuzz/libholmgar_core.a $(pkg-config --libs luajit libzstd) -lpthread -ldl -o worldgen_expr_fuzz
//
// Feeds arbitrary text to the worldgen expression compiler, as a definition file would, against a table with
// the custom names of the game's worldgen definition and of the test data (the seed corpus holds their
// expressions, written by tools/fuzz/seeds.sh). A refused text must leave nothing behind (the leak checker watches); an
// accepted one is evaluated on values drawn from the input's bytes (NaN, infinities and zeros among them) and must stay
// inside its stack and give the same answer twice; evaluated as a column of lanes it must give each lane's own answer
// bit for bit, and its bounds over a box must hold the box's corners.
#include "engine/logger.h"
#include "world/worldgen_expr.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

char g_log_folder[] = "/tmp/worldgen-expr-fuzz-XXXXXX";

} // namespace

// The refusals' warnings are filtered by the level rather than collected in the logger's start-up buffer.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz")) {
        abort();
    }
    atexit([] {
        logger_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static worldgen_vars_t *vars = [] {
        worldgen_vars_t *table = worldgen_vars_create();
        for (const char *name : {"rock_kind", "soil", "ore", "ridge"}) {
            worldgen_vars_add(table, name);
        }
        return table;
    }();
    const std::string text(reinterpret_cast<const char *>(data), size); // stops at the first NUL, as a file would
    worldgen_expr_t *expr = worldgen_expr_compile_at(text.c_str(), vars, "fuzz:expr", nullptr);
    if (!expr) {
        return 0;
    }
    static const double odd[] = {0.0, -0.0, 1.0, -1.0, 1e308, -1e308, INFINITY, -INFINITY, NAN, 0.5, 64.0, 1e-310};
    double values[WORLDGEN_VAR_MAX];
    for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
        values[i] = odd[(size > 0 ? data[(i * 7) % size] : i) % (sizeof(odd) / sizeof(odd[0]))];
    }
    const double first = worldgen_expr_eval(expr, values);
    const double second = worldgen_expr_eval(expr, values);
    if (!(first == second || (std::isnan(first) && std::isnan(second)))) {
        fprintf(stderr, "one program gave two answers\n");
        abort();
    }
    (void)worldgen_expr_eval_bool(expr, values);
    // A column of lanes gives each lane's own answer, and bounds over a box hold the values at its corners.
    double column[WORLDGEN_VAR_MAX][4];
    const double *lanes[WORLDGEN_VAR_MAX];
    for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
        for (uint32_t k = 0; k < 4; ++k) {
            column[i][k] = k == 0 ? values[i] : odd[(size > 0 ? data[(i * 5 + k * 3) % size] : k) % 12];
        }
        lanes[i] = column[i];
    }
    double out[4];
    worldgen_expr_eval_lanes(expr, lanes, 0xFFFFFFFFu, 4, out);
    double lo[WORLDGEN_VAR_MAX], hi[WORLDGEN_VAR_MAX];
    for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
        lo[i] = column[i][0] < column[i][1] ? column[i][0] : column[i][1];
        hi[i] = column[i][0] < column[i][1] ? column[i][1] : column[i][0];
    }
    double bound_lo = 0.0, bound_hi = 0.0;
    const bool bounded = worldgen_expr_bounds(expr, lo, hi, &bound_lo, &bound_hi);
    for (uint32_t k = 0; k < 4; ++k) {
        double cell[WORLDGEN_VAR_MAX];
        for (uint32_t i = 0; i < WORLDGEN_VAR_MAX; ++i) {
            cell[i] = column[i][k];
        }
        const double want = worldgen_expr_eval(expr, cell);
        if (std::memcmp(&want, &out[k], sizeof(double)) != 0 && !(std::isnan(want) && std::isnan(out[k]))) {
            fprintf(stderr, "a lane differs from the single evaluation\n");
            abort();
        }
        if (bounded && k < 2 && !(want >= bound_lo && want <= bound_hi)) {
            fprintf(stderr, "a corner of the box lies outside its bounds\n");
            abort();
        }
    }
    worldgen_expr_destroy(expr);
    return 0;
}
