// gen_bench: generates a cube of chunks from a worldgen definition on a worker pool and prints a hash of their
// chunk-format bytes, so that generation can be checked to come out the same on any number of threads and in
// any order, and timed.
//
//   gen_bench --assets <folder> [--assets <folder> ...] --worldgen <asset id> [--empty <block id>]
//             [--seed <u64>] [--threads <n>] [--cube <side>] [--origin <cx>,<cy>,<cz>]
//             [--order forward|reverse|shuffle]
//
// The cube holds side³ chunks starting at the origin chunk (default side 4 at -2,-1,-2). Each chunk is filled,
// serialised and hashed (FNV-1a over its bytes); the printed hash folds the positions and chunk hashes in
// position order, so it does not depend on the order or the threads that made them. Exit code 0 on success,
// 1 for bad arguments, 2 when the content or the definition cannot be loaded.
#include "console/assets.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/reclog.h"
#include "world/chunk.h"
#include "world/worldgen.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One chunk's work order and its result slot. The caller sets pos and starts hash and ok at 0 and
// false. A single run of _generate fills them in, so workers share no writable job data and need
// no lock between them.
struct _job_t {
    const worldgen_t *worldgen;
    chunk_pos_t pos;
    uint64_t hash;
    bool ok;
};

void _generate(void *user) {
    _job_t *job = static_cast<_job_t *>(user);
    // Returning early leaves ok false, which is how main learns that this chunk was not made.
    chunk_t *chunk = chunk_create(job->pos);
    if (!chunk) {
        return;
    }
    // The filler also hands back item spawns, which are freed at once and take no part in the
    // hash.
    worldgen_item_spawns_t spawns{};
    worldgen_chunk_fill(job->worldgen, chunk, &spawns);
    worldgen_item_spawns_free(&spawns);
    // The buffer is sized to the upper bound, while the hash covers only the bytes up to
    // writer.position, so the unused tail cannot affect the result.
    std::vector<uint8_t> bytes(chunk_serialized_bound(chunk));
    net_buffer_t writer;
    net_buffer_write_init(&writer, bytes.data(), bytes.size());
    job->ok = chunk_serialize(chunk, &writer);
    job->hash = reclog_hash(bytes.data(), writer.position);
    chunk_destroy(chunk);
}

// All three numbers are required: "-2,-1,-2" converts three and passes, "1,2" converts two and is
// refused. A refused text may already have changed part of *out, so the caller must not go on with
// it.
bool _parse_origin(const char *text, chunk_pos_t *out) {
    return text && std::sscanf(text, "%d,%d,%d", &out->x, &out->y, &out->z) == 3;
}

// Returns the exit code for bad arguments, so that main can print the usage and leave in one
// statement.
int _usage() {
    std::fprintf(stderr, "usage: gen_bench --assets <folder> ... --worldgen <id> [--empty <block>] [--seed <n>] "
                         "[--threads <n>] [--cube <side>] [--origin <cx>,<cy>,<cz>] "
                         "[--order forward|reverse|shuffle]\n");
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> folders;
    const char *worldgen_id = nullptr, *empty_id = nullptr, *order = "forward";
    uint64_t seed = 1;
    uint32_t threads = 1, side = 4;
    chunk_pos_t origin{-2, -1, -2};
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Every option takes a value, so a last argument standing alone is an error whatever it
        // says.
        if (!value) {
            return _usage();
        }
        ++i;
        if (std::strcmp(arg, "--assets") == 0) {
            folders.emplace_back(value);
        } else if (std::strcmp(arg, "--worldgen") == 0) {
            worldgen_id = value;
        } else if (std::strcmp(arg, "--empty") == 0) {
            empty_id = value;
        } else if (std::strcmp(arg, "--seed") == 0) {
            // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. The other
            // numbers are read as plain decimal.
            seed = std::strtoull(value, nullptr, 0);
        } else if (std::strcmp(arg, "--threads") == 0) {
            threads = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (std::strcmp(arg, "--cube") == 0) {
            side = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (std::strcmp(arg, "--origin") == 0) {
            if (!_parse_origin(value, &origin)) {
                return _usage();
            }
        } else if (std::strcmp(arg, "--order") == 0) {
            order = value;
        } else {
            return _usage();
        }
    }
    // Text that is no number reads as 0, so the zero tests catch it too. The largest side, 64,
    // already means 262,144 chunks.
    if (folders.empty() || !worldgen_id || threads == 0 || threads > 256 || side == 0 || side > 64 ||
        (std::strcmp(order, "forward") != 0 && std::strcmp(order, "reverse") != 0 &&
         std::strcmp(order, "shuffle") != 0)) {
        return _usage();
    }

    int status = 0;
    intern_init();
    events_init();
    assets_iface_t *assets = assets_init();
    for (const std::string &folder : folders) {
        // The loop carries on after a failure, so that one run reports each folder that cannot be
        // loaded. The status then keeps the registries and the generator from being made.
        if (!assets_folder_load(folder.c_str())) {
            std::fprintf(stderr, "gen_bench: cannot load the asset folder '%s'\n", folder.c_str());
            status = 2;
        }
    }
    events_flush();
    registries_t *registries = status == 0 ? registries_init() : nullptr;
    events_flush();
    const uint16_t empty = empty_id ? blocks_id_get(empty_id) : 0;
    worldgen_t *worldgen = registries ? worldgen_create(worldgen_id, seed, empty) : nullptr;
    // Block id 0 stands both for "no --empty given" and for a name that was not found, so it
    // counts as an error only when a name was given.
    if (!worldgen || (empty_id && empty == 0)) {
        std::fprintf(stderr, "gen_bench: cannot make the generator '%s' (empty block '%s')\n", worldgen_id,
                     empty_id ? empty_id : "none");
        status = 2;
    }

    if (status == 0) {
        std::vector<_job_t> jobs;
        // x runs fastest, then z, then y. With side 4 the chunk at offset x 1, y 0, z 2 is job
        // 0*16 + 2*4 + 1 = 9. The final hash depends on this order, so changing the nesting
        // changes the printed value.
        for (uint32_t y = 0; y < side; ++y) {
            for (uint32_t z = 0; z < side; ++z) {
                for (uint32_t x = 0; x < side; ++x) {
                    const chunk_pos_t pos{origin.x + static_cast<int32_t>(x), origin.y + static_cast<int32_t>(y),
                                          origin.z + static_cast<int32_t>(z)};
                    jobs.push_back({worldgen, pos, 0, false});
                }
            }
        }
        // Only these indices are reordered. The jobs stay in position order, and their addresses
        // stay valid because the vector no longer grows once work is submitted.
        std::vector<size_t> schedule(jobs.size());
        for (size_t i = 0; i < schedule.size(); ++i) {
            schedule[i] = i;
        }
        if (std::strcmp(order, "reverse") == 0) {
            std::reverse(schedule.begin(), schedule.end());
        } else if (std::strcmp(order, "shuffle") == 0) {
            // A Fisher-Yates shuffle driven by a linear congruential generator started from the
            // seed, so the same seed and side give the same order again. The state is shifted down
            // by 33 because the low bits of such a generator repeat after short periods.
            uint64_t state = seed ^ 0x5bd1e995u;
            for (size_t i = schedule.size(); i > 1; --i) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                std::swap(schedule[i - 1], schedule[(state >> 33) % i]);
            }
        }
        // The measured time includes starting and stopping the pool as well as filling,
        // serialising and hashing the chunks.
        const uint64_t start = time_monotonic_us_get();
        thread_pool_t *pool = thread_pool_create(threads);
        for (size_t i : schedule) {
            // Without a pool, or when it refuses a job, the chunk is made on this thread, so the
            // hash still covers the whole cube.
            if (!pool || !thread_pool_submit(pool, _generate, &jobs[i])) {
                _generate(&jobs[i]);
            }
        }
        // The workers write into jobs, so nothing may read a hash or an ok flag before this wait
        // has returned.
        thread_pool_wait(pool);
        thread_pool_destroy(pool);
        const double seconds = static_cast<double>(time_monotonic_us_get() - start) * 1e-6;

        // Folds one record hash per chunk in the manner of FNV-1a, with a whole 64-bit value in
        // place of a byte. The multiplication after each XOR makes the result depend on the order
        // of the records.
        uint64_t hash = 0xcbf29ce484222325ull;
        bool ok = true;
        for (const _job_t &job : jobs) { // position order
            // Twelve bytes of position, then eight of chunk hash. With the position included, the
            // same chunk contents at other places give another hash.
            uint8_t record[20];
            std::memcpy(record, &job.pos, sizeof(job.pos));
            std::memcpy(record + 12, &job.hash, 8);
            hash ^= reclog_hash(record, sizeof(record));
            hash *= 0x100000001b3ull;
            ok = ok && job.ok;
        }
        const double cells = static_cast<double>(jobs.size()) * CHUNK_CELL_COUNT;
        std::printf("gen_bench: %zu chunks, seed %" PRIu64 ", %u thread(s), order %s: hash %016" PRIx64
                    "%s, %.3f s, %.2f M cells/s\n",
                    jobs.size(), seed, threads, order, hash, ok ? "" : " (a chunk failed to serialise)", seconds,
                    cells / seconds * 1e-6);
        // A failed chunk still lets the hash and timing be printed, but the exit code marks the
        // run as failed.
        status = ok ? 0 : 2;
    }

    // Both the good and the failed path come through here, so the generator and the registries may
    // be null. The generator goes first and the intern table last, the reverse of how they were
    // set up.
    worldgen_destroy(worldgen);
    registries_shutdown(registries);
    assets_shutdown(assets);
    events_shutdown();
    logger_emergency_flush();
    intern_shutdown();
    return status;
}
