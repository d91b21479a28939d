// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/channels_fuzz.
//
// Feeds arbitrary bytes to the two readers of plug-in channel bodies from the network, on a client with a
// few channels and a transport that records what it sends. The first byte picks the reader: even bytes
// read the rest as a PLUGIN_CHANNELS table, odd bytes hand it to the receive path as a PLUGIN envelope.
// After a table, each channel either has no wire id or one in 1..64 that maps back to the same channel;
// a received envelope reaches at most one registered channel, with exactly the bytes after its id.
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

char g_log_folder[] = "/tmp/channels-fuzz-XXXXXX";

const char *const g_names[] = {"demo:chat", "demo:pos", "other:sync", "demo:x"};
uint16_t g_locals[4];

// What the last send and the last handler call saw.
uint16_t g_sent_wire;
int g_sent_count;
uint16_t g_received_channel;
int g_received_count;
const uint8_t *g_received_payload;
uint64_t g_received_size;

bool _send(void *, const net_peer_t *, uint8_t, const uint8_t *envelope, uint64_t size) {
    if (size < 2) {
        abort();
    }
    g_sent_wire = static_cast<uint16_t>(envelope[0] | (envelope[1] << 8));
    g_sent_count++;
    return true;
}

void _handler(plugin_context_t *, uint16_t channel, const net_peer_t *peer, const uint8_t *payload, uint64_t size,
              void *) {
    if (!peer) {
        abort();
    }
    g_received_channel = channel;
    g_received_payload = payload;
    g_received_size = size;
    g_received_count++;
}

void _receive(const uint8_t *data, size_t size) {
    g_received_count = 0;
    net_buffer_t reader;
    net_buffer_read_init(&reader, data, size);
    net_channels_receive(nullptr, &reader);
}

bool _is_local(uint16_t channel) {
    for (uint16_t local : g_locals) {
        if (local == channel) {
            return true;
        }
    }
    return false;
}

// Seeds: the table this side writes (its channels without wire ids yet), a server's table that gives
// them ids 1..4 (in the same format), and the envelopes the send path then makes for each channel.
void _seeds_write(const char *folder) {
    uint8_t table[4096];
    table[0] = 0;
    net_buffer_t writer;
    net_buffer_write_init(&writer, table + 1, sizeof(table) - 1);
    if (!net_channels_table_write(&writer)) {
        abort();
    }
    fuzz_seed_write(folder, "table_local", table, 1 + writer.position);

    net_buffer_write_init(&writer, table + 1, sizeof(table) - 1);
    net_buffer_write_u16(&writer, 4);
    for (uint16_t i = 0; i < 4; ++i) {
        net_buffer_write_u16(&writer, static_cast<uint16_t>(i + 1));
        net_buffer_write_string(&writer, g_names[i]);
    }
    fuzz_seed_write(folder, "table_server", table, 1 + writer.position);
    net_buffer_t reader;
    net_buffer_read_init(&reader, table + 1, writer.position);
    net_channels_table_read(&reader);
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t payload[3] = {static_cast<uint8_t>(i), 0x7F, 0x80};
        g_sent_count = 0;
        if (!net_channels_send(g_locals[i], nullptr, payload, sizeof payload) || g_sent_count != 1) {
            abort();
        }
        const uint8_t envelope[6] = {1,
                                     static_cast<uint8_t>(g_sent_wire),
                                     static_cast<uint8_t>(g_sent_wire >> 8),
                                     payload[0],
                                     payload[1],
                                     payload[2]};
        fuzz_seed_write(folder, "envelope_" + std::to_string(i), envelope, sizeof envelope);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz") || !net_channels_init()) {
        abort();
    }
    net_channels_transport_t transport{};
    transport.send = _send;
    net_channels_transport_set(&transport);
    for (size_t i = 0; i < 4; ++i) {
        g_locals[i] = net_channels_register(nullptr, g_names[i], i == 1 ? 2 : 1, _handler, nullptr);
        if (g_locals[i] == 0) {
            abort();
        }
    }
    // Everything is released at exit, so the leak check sees only real leaks.
    atexit([] {
        net_channels_shutdown();
        logger_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t *body = data + 1;
    const size_t body_size = size - 1;
    if ((data[0] & 1) == 0) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, body, body_size);
        net_channels_table_read(&reader);
        for (uint16_t local : g_locals) {
            g_sent_count = 0;
            const uint8_t byte = 1;
            if (!net_channels_send(local, nullptr, &byte, 1)) {
                continue;
            }
            if (g_sent_count != 1 || g_sent_wire < 1 || g_sent_wire > 64) {
                fprintf(stderr, "channel %u sent with wire id %u\n", local, g_sent_wire);
                abort();
            }
            const uint8_t envelope[2] = {static_cast<uint8_t>(g_sent_wire), static_cast<uint8_t>(g_sent_wire >> 8)};
            _receive(envelope, sizeof envelope);
            if (g_received_count != 1 || g_received_channel != local) {
                fprintf(stderr, "wire id %u does not map back to channel %u\n", g_sent_wire, local);
                abort();
            }
        }
    } else {
        _receive(body, body_size);
        if (g_received_count > 1 ||
            (g_received_count == 1 && (body_size < 2 || !_is_local(g_received_channel) ||
                                       g_received_payload != body + 2 || g_received_size != body_size - 2))) {
            fprintf(stderr, "an envelope was delivered wrongly\n");
            abort();
        }
    }
    return 0;
}
