// Chunks through the client session: a loopback peer writes CHUNK_DATA frames to a session that plays, and the
// session's worker reads, decompresses, deserialises and stores them (arrival hook counted) — against decoding the
// same CHUNK_DATA bodies in memory (header, decompression, deserialisation) on one thread. Both handle the same 64
// chunks per iteration; the figure is the session's time over the in-memory decode's, so what it shows is the cost
// of the socket, the worker, the store and its snapshots on top of the decoding itself. No goal: a figure.
#include "bench/bench_ratio.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/socket.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "net/compress.h"
#include "net/packet.h"
#include "net/stream.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

// This one constant sets the frames in a batch, the x positions 0 to 63 of the chunks, the step of
// the arrival count and the items reported per iteration, so these stay in agreement when it
// changes.
constexpr uint32_t kChunks = 64;
constexpr int32_t kRowY = 100; // far above the spawn box the session asks for

// A chunk at the surface: stone, dirt and grass with a few ores, a pond, snow strata, air above.
chunk_t *surface_chunk(chunk_pos_t position, uint32_t seed) {
    chunk_t *chunk = chunk_create(position);
    // The generator depends on the seed alone, so a seed gives the same chunk in every run. Seed 0
    // starts at state 1.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const auto next = [&state](uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of a power-of-two congruential generator repeat after short periods, so the
        // remainder is taken from the top 31 bits.
        return static_cast<uint32_t>(state >> 33) % n;
    };
    const cell_word_t stone = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t dirt = cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t grass = cell_word_make(3, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t water = cell_word_make(4, 0, 0, 0, 0, CELL_PHASE_LIQUID);
    const cell_word_t air = cell_word_make(5, 0, 0, 0, 0, CELL_PHASE_GAS);
    const cell_word_t ore = cell_word_make(6, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_stratum_t snow[] = {{8, 60, CELL_PHASE_SOLID}};
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            // The remainder is 0 to 8, so the surface lies between 34 and 42 and shifts with the
            // seed. For x 1, z 1 and seed 0 it is 38 + 8 - 4 = 42.
            const int32_t surface = 38 + (x * 5 + z * 3 + static_cast<int32_t>(seed)) % 9 - 4;
            for (int32_t y = 0; y < 64; ++y) {
                cell_word_t w = air;
                // The tests run from the bottom up, and each relies on the ones before it having
                // failed. With surface 40, stone or ore fills y 0 to 35, dirt 36 to 38, y 39 is
                // grass and the air starts at 40.
                if (y < surface - 4) {
                    // A number is drawn for these deep cells only, about 8 in 1000 becoming ore.
                    // Changing the loop order or the number of draws moves the ores and so changes
                    // the compressed size.
                    w = next(1000) < 8 ? ore : stone;
                } else if (y < surface - 1) {
                    w = dirt;
                } else if (y == surface - 1) {
                    w = grass;
                } else if (y < 34) {
                    w = water;
                }
                chunk_block_set(chunk, x, y, z, w);
                // Snow goes on the grass cell of the columns that pass this test, such as x 1, z
                // 3, where 7 + 3 = 10 divides by 5.
                if (y == surface - 1 && (x * 7 + z) % 5 == 0) {
                    chunk_strata_set(chunk, cell_index_from_local(x, y, z), snow, 1);
                }
            }
        }
    }
    return chunk;
}

// The CHUNK_DATA bodies of kChunks different chunks, compressed as a server sends them.
const std::vector<std::vector<uint8_t>> &bodies() {
    // The list is built once, on the first call, and shared by both benchmarks. They call this
    // before their timed loops, which keeps building, serialising and compressing the chunks out
    // of the measured time.
    static const std::vector<std::vector<uint8_t>> out = [] {
        std::vector<std::vector<uint8_t>> list;
        for (uint32_t i = 0; i < kChunks; ++i) {
            chunk_t *chunk = surface_chunk({static_cast<int32_t>(i), kRowY, 0}, i);
            std::vector<uint8_t> raw(chunk_serialized_bound(chunk));
            net_buffer_t w;
            net_buffer_write_init(&w, raw.data(), raw.size());
            if (!chunk_serialize(chunk, &w)) {
                abort();
            }
            // The buffer was sized to an upper bound. It must be cut to the bytes written before
            // it is compressed, because its size also becomes the raw size in the header, which
            // the decoder uses for its output.
            raw.resize(w.position);
            chunk_destroy(chunk);
            uint64_t packed_size = 0;
            uint8_t *packed = net_compress_alloc(raw.data(), raw.size(), &packed_size);
            std::vector<uint8_t> body(PACKET_CHUNK_DATA_HEADER_SIZE + packed_size);
            net_buffer_write_init(&w, body.data(), body.size());
            // The x differs for each chunk, so the positions within a batch are distinct. The z of
            // 0 is a placeholder in the session benchmark, which overwrites it in its own copies.
            const packet_chunk_data_header_t header{0, static_cast<int32_t>(i), kRowY, 0,
                                                    static_cast<uint32_t>(raw.size())};
            packet_chunk_data_header_write(&w, &header);
            net_buffer_write_bytes(&w, packed, packed_size);
            mem_free(packed);
            list.push_back(body);
        }
        return list;
    }();
    return out;
}

// Rewrites the z of a CHUNK_DATA frame (bytes 10..13 of its body), so each iteration stores new positions.
void frame_z_set(std::vector<uint8_t> &frame, int32_t z) {
    // The low byte goes first: z 300 is 0x012C and is stored as 2C 01 00 00. The frame keeps its
    // length and its compressed bytes, so the frame header stays valid.
    const uint32_t v = static_cast<uint32_t>(z);
    for (int i = 0; i < 4; ++i) {
        frame[PACKET_FRAME_HEADER_SIZE + 10 + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// This count is not reset between batches or runs of the benchmark; each batch waits for the
// current value plus its own chunks.
std::atomic<uint32_t> g_arrived{0};

void on_arrival(uint16_t, chunk_pos_t, void *) {
    // The release pairs with the acquire load in the waiting loop, so what the worker did before
    // counting a chunk is visible to the benchmark thread once it sees the count.
    g_arrived.fetch_add(1, std::memory_order_release);
}

// The server's side of the loopback connection, run on the benchmark thread.
struct Peer {
    socket_t *listener = nullptr;
    socket_t *conn = nullptr;
    net_stream_t stream{};
    uint16_t port = 0;

    // Answers the session's requests during its start. Replies are only queued on the stream here;
    // the flush in pump sends them.
    static bool on_frame(uint16_t type, const uint8_t *, uint32_t, void *user) {
        Peer *peer = static_cast<Peer *>(user);
        uint8_t body[128];
        net_buffer_t w;
        net_buffer_write_init(&w, body, sizeof body);
        if (type == PACKET_HANDSHAKE_REQUEST) {
            packet_handshake_response_t response{};
            response.world_uuid.bytes[0] = 0xbe;
            response.spawn_y = 40;
            response.tick_rate = 20;
            response.session_token = 1;
            packet_handshake_response_write(&w, &response);
            net_stream_out_append(&peer->stream, PACKET_HANDSHAKE_RESPONSE, body, w.position);
            packet_server_status_t status{};
            status.status = PACKET_STATUS_READY;
            // The writer is set back to the start of the scratch buffer, so its position counts
            // the status packet alone and not the handshake response before it.
            net_buffer_write_init(&w, body, sizeof body);
            packet_server_status_write(&w, &status);
            net_stream_out_append(&peer->stream, PACKET_SERVER_STATUS, body, w.position);
        } else if (type == PACKET_ASSETS_REQUEST) {
            // The manifest lists nothing, so there are no assets to serve. The registry and
            // channel packets follow it, and ASSETS_END comes last, without a body.
            const packet_assets_manifest_t manifest{0, nullptr, 0, nullptr};
            packet_assets_manifest_write(&w, &manifest);
            net_stream_out_append(&peer->stream, PACKET_ASSETS_MANIFEST, body, w.position);
            const uint8_t empty_table[2] = {0, 0};
            net_stream_out_append(&peer->stream, PACKET_REGISTRY_SYNC, empty_table, 2);
            net_stream_out_append(&peer->stream, PACKET_PLUGIN_CHANNELS, empty_table, 2);
            net_stream_out_append(&peer->stream, PACKET_ASSETS_END, nullptr, 0);
        }
        return true; // chunk requests and pings are read and left unanswered
    }

    // Receiving comes before flushing, so replies queued by on_frame leave in the same call.
    // Before the connection is accepted this does nothing.
    void pump() {
        if (conn) {
            net_stream_recv(&stream, on_frame, this);
            net_stream_flush(&stream, nullptr);
        }
    }

    // Connects the session to a listener on the loopback address and answers it until it plays. On
    // failure, what was already opened stays in the members, and the caller has to call stop.
    bool start(client_network_t *session) {
        listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        if (!listener || !socket_bind(listener, "127.0.0.1", 0) || !socket_listen(listener, 4)) {
            return false;
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Binding to port 0 lets the system choose a free port, so the number has to be read back
        // before the session can connect. It arrives in network byte order.
        getsockname(listener->fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        uuid_t player{};
        player.bytes[0] = 1;
        if (!client_network_connect(session, "127.0.0.1", port, &player, "bench", nullptr)) {
            return false;
        }
        conn = socket_accept(listener, nullptr, 0, nullptr);
        if (!conn || !socket_nonblocking_set(conn, true)) {
            return false;
        }
        stream.socket = conn;
        // No other thread serves the peer's side, so the handshake advances only while this loop
        // pumps. After 10 seconds it gives up, and the state read below tells success from a
        // timeout.
        const uint64_t end = time_monotonic_ms_get() + 10000;
        while (client_network_state_get(session) != CLIENT_NET_PLAYING && time_monotonic_ms_get() < end) {
            pump();
            thread_sleep_ms(1);
        }
        return client_network_state_get(session) == CLIENT_NET_PLAYING;
    }

    // Writes the bytes, reading what the session sends meanwhile.
    bool write_all(const std::vector<uint8_t> &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The socket is non-blocking and may take only part of the bytes, so each send resumes
            // at done. These bytes bypass the stream's send buffer: no reply may be queued
            // meanwhile, or the flush in pump could place it in the middle of a frame.
            const int64_t n = socket_send(conn, bytes.data() + done, bytes.size() - done);
            if (n == SOCKET_WOULD_BLOCK) {
                // A full socket is waited on for at most 10 ms at a time. Pumping in between
                // drains what the session sends, so that the two sides do not block each other
                // with full buffers.
                socket_poll_entry_t entry{conn, SOCKET_POLL_WRITE, 0};
                socket_poll(&entry, 1, 10);
                pump();
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void stop() {
        socket_destroy(conn);
        socket_destroy(listener);
        net_stream_buffers_free(&stream);
    }
};

void BM_SessionReceivesAndStores(benchmark::State &state) {
    client_network_t *session = client_network_create();
    Peer peer;
    if (!session || !peer.start(session)) {
        state.SkipWithError("the session did not reach the playing state");
        peer.stop();
        client_network_destroy(session);
        return;
    }
    // The hook must be in place before the first batch is written. The waiting loop ends only when
    // all 64 chunks are counted, so an arrival that went uncounted would keep it waiting.
    client_network_chunk_hooks_set(session, on_arrival, nullptr, nullptr);
    chunk_store_t *store = client_network_chunk_store_get(session);
    // The frames are copies of the bodies because their z is rewritten in each iteration, while
    // the shared list must stay unchanged for the in-memory benchmark.
    std::vector<std::vector<uint8_t>> frames;
    for (const std::vector<uint8_t> &body : bodies()) {
        std::vector<uint8_t> frame(PACKET_FRAME_HEADER_SIZE + body.size());
        packet_frame_header_write(frame.data(), static_cast<uint32_t>(body.size()), PACKET_CHUNK_DATA);
        memcpy(frame.data() + PACKET_FRAME_HEADER_SIZE, body.data(), body.size());
        frames.push_back(frame);
    }
    int32_t z = 1;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> batch;
        for (std::vector<uint8_t> &frame : frames) {
            frame_z_set(frame, z);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        // The target is taken before anything is written, since the worker may count chunks while
        // the batch is still being sent. After two batches the count is 128 and the target 192.
        const uint32_t target = g_arrived.load() + kChunks;
        state.ResumeTiming();
        if (!peer.write_all(batch)) {
            state.SkipWithError("the connection broke");
            break;
        }
        // Pumping goes on during the wait so that the session's own packets are read. The 20 µs
        // sleep leaves the processor to the worker and is part of the measured time.
        while (g_arrived.load(std::memory_order_acquire) < target) {
            peer.pump();
            thread_sleep_us(20);
        }
        state.PauseTiming();
        // With the clock stopped, the batch is taken out again so that the store does not grow
        // with the iterations. This has to use the current z, so the increment comes after it.
        for (uint32_t i = 0; i < kChunks; ++i) {
            chunk_store_remove(store, {static_cast<int32_t>(i), kRowY, z});
        }
        ++z;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunks));
    client_network_chunk_hooks_set(session, nullptr, nullptr, nullptr);
    peer.stop();
    client_network_destroy(session);
}

void BM_DecodeInMemory(benchmark::State &state) {
    const std::vector<std::vector<uint8_t>> &list = bodies();
    for (auto _ : state) {
        for (const std::vector<uint8_t> &body : list) {
            net_buffer_t r;
            net_buffer_read_init(&r, body.data(), body.size());
            packet_chunk_data_header_t header;
            packet_chunk_data_header_read(&r, &header);
            // After the header is read, the reader's position is where the compressed bytes begin.
            // The chunk's position comes from the header too and is passed separately to the
            // deserialiser.
            uint8_t *raw =
                net_decompress_alloc(body.data() + r.position, body.size() - r.position, header.raw_size, nullptr);
            net_buffer_t chunk_reader;
            net_buffer_read_init(&chunk_reader, raw, header.raw_size);
            chunk_t *chunk = chunk_deserialize_alloc(&chunk_reader, {header.x, header.y, header.z});
            if (!chunk) {
                state.SkipWithError("a chunk did not decode");
            }
            benchmark::DoNotOptimize(chunk);
            chunk_destroy(chunk);
            mem_free(raw);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunks));
}

// The work is done on the session's worker while this thread mostly sleeps, so its processor time
// would miss the cost; wall-clock time is used instead.
BENCHMARK(BM_SessionReceivesAndStores)->UseRealTime();
BENCHMARK(BM_DecodeInMemory);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    // The sockets are opened inside the benchmarks, so this has to come before bench_run.
    socket_subsystem_init();
    RatioReporter reporter;
    bench_run(reporter);

    size_t total = 0;
    for (const std::vector<uint8_t> &body : bodies()) {
        total += body.size();
    }
    printf("%u chunks of %zu CHUNK_DATA bytes on average per iteration\n", kChunks, total / kChunks);
    const double session = reporter.time("BM_SessionReceivesAndStores");
    const double decode = reporter.time("BM_DecodeInMemory");
    // Both times are divisors below, so without two positive times no figure is given. A time is
    // in seconds per iteration of 64 chunks: 0.002 gives 32000 chunks/s, and 0.003 against 0.002
    // gives a ratio of 1.5.
    if (session > 0 && decode > 0) {
        printf("session: %.0f chunks/s, in-memory decode: %.0f chunks/s\n", kChunks / session, kChunks / decode);
        bench_figure("net_client_session_over_decode", session / decode,
                     "the session's worker waits on the socket and the scheduler, which change with the load");
    }
    return bench_goals_exit_code();
}
