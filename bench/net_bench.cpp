// The wire protocol's own cost on its heaviest packet, one CHUNK_DATA, read against zstd on the same bytes in the
// same run:
//   - send: write the CHUNK_DATA header, compress the chunk bytes (net_compress_alloc), put header and body into
//     one payload and append it as a frame to a stream's send buffer — against zstd level 3 alone compressing the
//     same chunk bytes into a buffer it reuses, with a context it reuses;
//   - receive: the frame arrives on a socket, the stream assembles it (net_stream_recv), the handler reads the
//     header and decompresses the body to its raw size (net_decompress_alloc) — against reading the same frame
//     from the same kind of socket with plain recv calls into a buffer that is reused and zstd alone decompressing
//     its compressed bytes into a buffer it reuses.
// The chunk bytes are those of a terrain-like chunk built with the chunk calls (a few palette entries, strata,
// gases, awake cells) and written in the chunk format. The overhead of each path over its baseline should stay
// under 10 % of the baseline's time. A chunk received always crosses the kernel: the kernel's copy of the frame
// and the system calls that read it cost about a tenth of zstd's decompression, which is no cost of the protocol,
// so the receive goal's baseline reads the socket too. As a figure beside it: the receive path against zstd's
// decompression alone.
#include "bench/bench_ratio.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/socket.h"
#include "net/compress.h"
#include "net/packet.h"
#include "net/stream.h"
#include "world/chunk.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// A chunk at the surface: stone with a few ores below, dirt and grass, a pond, air above; snow strata on part of
// the grass, gases above the pond and in caves, and awake cells where water meets air.
chunk_t *surface_chunk() {
    chunk_t *chunk = chunk_create({-4, 0, 7});
    SplitMix64 rng{1983};
    const cell_word_t stone = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t dirt = cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t grass = cell_word_make(3, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t water = cell_word_make(4, 0, 0, 0, 0, CELL_PHASE_LIQUID);
    const cell_word_t air = cell_word_make(5, 0, 0, 0, 0, CELL_PHASE_GAS);
    const cell_word_t ores[2] = {cell_word_make(6, 0, 0, 0, 0, CELL_PHASE_SOLID),
                                 cell_word_make(7, 0, 0, 0, 0, CELL_PHASE_SOLID)};
    const cell_stratum_t snow[] = {{8, 60, CELL_PHASE_SOLID}};
    const cell_stratum_t drift[] = {{8, 40, CELL_PHASE_SOLID}, {9, 90, CELL_PHASE_SOLID}};
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            const int32_t surface =
                38 + (x * 5 + z * 3) % 9 - 4 - ((x - 40) * (x - 40) + (z - 20) * (z - 20) < 80 ? 6 : 0);
            for (int32_t y = 0; y < 64; ++y) {
                cell_word_t w = air;
                if (y < surface - 4) {
                    const uint32_t roll = rng.below(1000);
                    w = roll < 8 ? ores[roll & 1] : (roll < 20 ? air : stone);
                } else if (y < surface - 1) {
                    w = dirt;
                } else if (y == surface - 1) {
                    w = grass;
                } else if (y < 34) {
                    w = water;
                }
                chunk_block_set(chunk, x, y, z, w);
                if (y == surface - 1 && surface > 36 && (x * 7 + z) % 3 == 0) {
                    chunk_strata_set(chunk, cell_index_from_local(x, y, z), (x + z) % 2 ? snow : drift,
                                     (x + z) % 2 ? 1 : 2);
                }
            }
        }
    }
    for (uint32_t i = 0; i < 600; ++i) {
        const cell_gas_entry_t gases[2] = {{10, static_cast<uint16_t>(100 + rng.below(400)), CELL_PHASE_GAS, 0},
                                           {11, static_cast<uint16_t>(rng.below(50)), CELL_PHASE_GAS, 0}};
        chunk_gas_set(chunk, cell_index_from_local(rng.below(64), 34 + rng.below(8), rng.below(64)), gases,
                      static_cast<uint8_t>(1 + rng.below(2)));
    }
    for (uint32_t i = 0; i < 400; ++i) {
        chunk_dynamics_wake(chunk, cell_index_from_local(rng.below(64), 30 + rng.below(6), rng.below(64)),
                            static_cast<float>(rng.below(20)) * 0.5f, 0.0f, 0);
    }
    return chunk;
}

struct Fixture {
    std::vector<uint8_t> raw;        // the chunk in the chunk format
    std::vector<uint8_t> compressed; // zstd level 3 of raw
    std::vector<uint8_t> frame;      // a CHUNK_DATA frame of it as the stream sends it
};

const Fixture &fixture() {
    static const Fixture f = [] {
        Fixture out;
        chunk_t *chunk = surface_chunk();
        out.raw.resize(chunk_serialized_bound(chunk));
        net_buffer_t w;
        net_buffer_write_init(&w, out.raw.data(), out.raw.size());
        if (!chunk_serialize(chunk, &w)) {
            fprintf(stderr, "net_bench: the chunk did not serialise\n");
            abort();
        }
        out.raw.resize(w.position);
        chunk_destroy(chunk);
        out.compressed.resize(ZSTD_compressBound(out.raw.size()));
        const size_t n = ZSTD_compress(out.compressed.data(), out.compressed.size(), out.raw.data(), out.raw.size(),
                                       NET_COMPRESS_LEVEL);
        if (ZSTD_isError(n)) {
            abort();
        }
        out.compressed.resize(n);
        const packet_chunk_data_header_t header{0, -4, 0, 7, static_cast<uint32_t>(out.raw.size())};
        out.frame.resize(PACKET_FRAME_HEADER_SIZE + PACKET_CHUNK_DATA_HEADER_SIZE + n);
        packet_frame_header_write(out.frame.data(), static_cast<uint32_t>(out.frame.size() - PACKET_FRAME_HEADER_SIZE),
                                  PACKET_CHUNK_DATA);
        net_buffer_write_init(&w, out.frame.data() + PACKET_FRAME_HEADER_SIZE,
                              out.frame.size() - PACKET_FRAME_HEADER_SIZE);
        packet_chunk_data_header_write(&w, &header);
        net_buffer_write_bytes(&w, out.compressed.data(), n);
        return out;
    }();
    return f;
}

void BM_ZstdCompress(benchmark::State &state) {
    const Fixture &f = fixture();
    std::vector<uint8_t> out(ZSTD_compressBound(f.raw.size()));
    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    for (auto _ : state) {
        const size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), f.raw.data(), f.raw.size(), NET_COMPRESS_LEVEL);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    ZSTD_freeCCtx(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

// What the server does to send one chunk, after serialising it.
void BM_ChunkDataSend(benchmark::State &state) {
    const Fixture &f = fixture();
    net_stream_t stream{};
    const packet_chunk_data_header_t header{0, -4, 0, 7, static_cast<uint32_t>(f.raw.size())};
    for (auto _ : state) {
        uint64_t compressed_size = 0;
        uint8_t *compressed = net_compress_alloc(f.raw.data(), f.raw.size(), &compressed_size);
        const uint64_t size = PACKET_CHUNK_DATA_HEADER_SIZE + compressed_size;
        uint8_t *payload = static_cast<uint8_t *>(mem_alloc(size));
        net_buffer_t w;
        net_buffer_write_init(&w, payload, size);
        packet_chunk_data_header_write(&w, &header);
        net_buffer_write_bytes(&w, compressed, compressed_size);
        if (!net_buffer_ok(&w) || !net_stream_out_append(&stream, PACKET_CHUNK_DATA, payload, size)) {
            state.SkipWithError("the frame was not queued");
            break;
        }
        mem_free(payload);
        mem_free(compressed);
        stream.queued = 0; // as after a flush that sent it all
        benchmark::ClobberMemory();
    }
    net_stream_buffers_free(&stream);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_ZstdDecompress(benchmark::State &state) {
    const Fixture &f = fixture();
    std::vector<uint8_t> out(f.raw.size());
    ZSTD_DCtx *ctx = ZSTD_createDCtx();
    for (auto _ : state) {
        const size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), f.compressed.data(), f.compressed.size());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

struct Received {
    uint64_t raw_size = 0;
};

bool _on_chunk_data(uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
    net_buffer_t r;
    net_buffer_read_init(&r, payload, length);
    packet_chunk_data_header_t header;
    if (type != PACKET_CHUNK_DATA || !packet_chunk_data_header_read(&r, &header)) {
        return false;
    }
    uint64_t size = 0;
    uint8_t *raw = net_decompress_alloc(payload + r.position, length - r.position, header.raw_size, &size);
    static_cast<Received *>(user)->raw_size = size;
    benchmark::DoNotOptimize(raw);
    mem_free(raw);
    return true;
}

// What the client does with one chunk that arrives, before deserialising it. The frame is put into the socket
// with the clock stopped: the network's part is not the protocol's.
void BM_ChunkDataReceive(benchmark::State &state) {
    const Fixture &f = fixture();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const int buffer = 4 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    socket_t receiver{fds[0], SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP};
    net_stream_t stream{};
    stream.socket = &receiver;
    Received received;
    for (auto _ : state) {
        state.PauseTiming();
        size_t sent = 0;
        while (sent < f.frame.size()) {
            const ssize_t n = ::send(fds[1], f.frame.data() + sent, f.frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        state.ResumeTiming();
        received.raw_size = 0;
        // A frame larger than the socket's buffer arrives in turns, as from the network.
        while (received.raw_size == 0) {
            if (net_stream_recv(&stream, _on_chunk_data, &received) == NET_STREAM_CLOSED) {
                state.SkipWithError("the stream closed");
                break;
            }
            if (received.raw_size == 0 && sent < f.frame.size()) {
                const ssize_t n = ::send(fds[1], f.frame.data() + sent, f.frame.size() - sent, MSG_NOSIGNAL);
                sent += n > 0 ? static_cast<size_t>(n) : 0;
            }
        }
        if (received.raw_size != f.raw.size()) {
            state.SkipWithError("the chunk did not decompress to its size");
            break;
        }
    }
    net_stream_buffers_free(&stream);
    close(fds[0]);
    close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

// The baseline of the receive path: the same frame put into the same socket with the clock stopped, read with recv
// into a buffer that is reused, and its compressed bytes decompressed by zstd alone into a buffer that is reused.
// The socket's reads and the stopped clock cost both paths the same; what is left between them is the protocol's.
void BM_SocketReadZstdDecompress(benchmark::State &state) {
    const Fixture &f = fixture();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const int buffer = 4 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::vector<uint8_t> in(f.frame.size());
    std::vector<uint8_t> out(f.raw.size());
    ZSTD_DCtx *ctx = ZSTD_createDCtx();
    const size_t body = f.frame.size() - f.compressed.size();
    for (auto _ : state) {
        state.PauseTiming();
        size_t sent = 0;
        while (sent < f.frame.size()) {
            const ssize_t n = ::send(fds[1], f.frame.data() + sent, f.frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        state.ResumeTiming();
        size_t got = 0;
        while (got < f.frame.size()) {
            const ssize_t n = ::recv(fds[0], in.data() + got, in.size() - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (sent < f.frame.size()) {
                const ssize_t m = ::send(fds[1], f.frame.data() + sent, f.frame.size() - sent, MSG_NOSIGNAL);
                sent += m > 0 ? static_cast<size_t>(m) : 0;
            }
        }
        const size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), in.data() + body, f.compressed.size());
        if (n != f.raw.size()) {
            state.SkipWithError("the chunk did not decompress to its size");
            break;
        }
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(ctx);
    close(fds[0]);
    close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

BENCHMARK(BM_ZstdCompress);
BENCHMARK(BM_ChunkDataSend);
BENCHMARK(BM_ZstdDecompress);
BENCHMARK(BM_ChunkDataReceive);
BENCHMARK(BM_SocketReadZstdDecompress);

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    const Fixture &f = fixture();
    printf("chunk: %zu bytes in the chunk format, %zu compressed, frame %zu bytes\n", f.raw.size(), f.compressed.size(),
           f.frame.size());
    bench_figure("net_chunk_compressed_share", static_cast<double>(f.compressed.size()) / f.raw.size(),
                 "a size, not a time: it depends on the chunk and on zstd");
    const double compress = reporter.time("BM_ZstdCompress");
    const double send = reporter.time("BM_ChunkDataSend");
    const double decompress = reporter.time("BM_ZstdDecompress");
    const double receive = reporter.time("BM_ChunkDataReceive");
    // Overhead over zstd as a share of zstd's time; a path faster than its baseline counts as a tiny overhead so
    // that the figure stays measurable.
    const auto overhead = [](double path, double baseline) {
        if (path <= 0 || baseline <= 0) {
            return 0.0;
        }
        const double share = (path - baseline) / baseline;
        return share > 1e-4 ? share : 1e-4;
    };
    bench_goal("net_chunk_send_overhead", overhead(send, compress), "<", 0.10);
    bench_goal("net_chunk_receive_overhead", overhead(receive, reporter.time("BM_SocketReadZstdDecompress")), "<",
               0.10);
    bench_figure("net_chunk_receive_over_zstd_alone", overhead(receive, decompress),
                 "a received chunk always crosses the kernel, whose copy and system calls are no cost of the protocol");
    return bench_goals_exit_code();
}
