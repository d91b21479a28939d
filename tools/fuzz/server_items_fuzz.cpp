// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_items_fuzz; run with e.g.
//   build-fuzz/server_items_fuzz -max_total_time=60 tools/fuzz/corpus/server_items
// Feeds arbitrary bytes to the reader of the dropped-items file "items.dat" (see server_items_fuzz.h for what
// is checked). The seed corpus in tools/fuzz/corpus/server_items is written by the writer itself (the
// server-world tests check that it still reads).
#include "server_items_fuzz.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (server_items_fuzz_one(data, size) == SERVER_ITEMS_FUZZ_BROKEN) {
        fprintf(stderr, "an items file broke an invariant of the reader\n");
        abort();
    }
    return 0;
}
