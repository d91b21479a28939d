// The asset answer over loopback with a real asset store: bundle names, slices, compression, obsolete values,
// what stays on the server, a busy server, a manifest split across frames, pacing under a small send cap, the
// answer interval and status changes held back until an answer has been sent.
#include "server_host/dispatch_fixture.h"

#include "console/assets.h"
#include "engine/intern.h"
#include "net/compress.h"

#include <filesystem>
#include <map>
#include <random>

namespace {

namespace fs = std::filesystem;

// One row of an answer with the bytes its chunks brought.
struct Bundle {
    packet_asset_bundle_t row{};
    std::vector<std::pair<uint32_t, uint32_t>> pieces; // offset, length
    std::vector<uint8_t> bytes;
};

// What an answer held: its rows in manifest order (across every manifest frame), obsolete values, the frames.
struct Answer {
    std::vector<Bundle> bundles;
    std::vector<uint64_t> obsolete;
    uint32_t manifest_frames = 0;
    bool ended = false;

    std::map<std::string, const Bundle *> by_name() const {
        std::map<std::string, const Bundle *> out;
        for (const Bundle &bundle : bundles) {
            out[bundle.row.name] = &bundle;
        }
        return out;
    }
};

Answer _answer(const std::vector<TestFrame> &frames) {
    Answer answer;
    for (const TestFrame &frame : frames) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        if (frame.type == PACKET_ASSETS_MANIFEST) {
            packet_assets_manifest_t manifest{};
            EXPECT_TRUE(packet_assets_manifest_read_alloc(&reader, &manifest));
            ++answer.manifest_frames;
            for (uint32_t i = 0; i < manifest.bundle_count; ++i) {
                Bundle bundle;
                bundle.row = manifest.bundles[i];
                answer.bundles.push_back(bundle);
            }
            answer.obsolete.insert(answer.obsolete.end(), manifest.obsolete,
                                   manifest.obsolete + manifest.obsolete_count);
            packet_assets_manifest_free(&manifest);
        } else if (frame.type == PACKET_ASSETS_CHUNK) {
            packet_asset_chunk_t chunk{};
            EXPECT_TRUE(packet_asset_chunk_read(&reader, &chunk));
            EXPECT_LT(chunk.bundle_index, answer.bundles.size());
            if (chunk.bundle_index < answer.bundles.size()) {
                Bundle &bundle = answer.bundles[chunk.bundle_index];
                EXPECT_EQ(chunk.offset, bundle.bytes.size());
                bundle.pieces.emplace_back(chunk.offset, chunk.length);
                bundle.bytes.insert(bundle.bytes.end(), chunk.bytes, chunk.bytes + chunk.length);
            }
        } else if (frame.type == PACKET_ASSETS_END) {
            answer.ended = true;
        }
    }
    return answer;
}

uint64_t _ready_checksum(const std::vector<TestFrame> &frames) {
    uint64_t checksum = 0;
    for (const TestFrame &frame : frames) {
        if (frame.type != PACKET_SERVER_STATUS) {
            continue;
        }
        packet_server_status_t status{};
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        if (packet_server_status_read(&reader, &status) && status.status == PACKET_STATUS_READY) {
            checksum = status.checksum;
        }
    }
    return checksum;
}

// Frames up to and including ASSETS_END.
bool _read_answer(TestClient &client, std::vector<TestFrame> *out, uint32_t timeout_ms = 20000) {
    for (;;) {
        TestFrame frame;
        if (!client.next(&frame, timeout_ms)) {
            return false;
        }
        out->push_back(frame);
        if (frame.type == PACKET_ASSETS_END) {
            return true;
        }
    }
}

// Frames up to and including the answer's first manifest frame: the server has begun the answer, and a slow
// reader's answer waits for him from here on.
bool _read_answer_start(TestClient &client, std::vector<TestFrame> *out) {
    for (;;) {
        TestFrame frame;
        if (!client.next(&frame, 20000)) {
            return false;
        }
        out->push_back(frame);
        if (frame.type == PACKET_ASSETS_MANIFEST) {
            return true;
        }
    }
}

size_t _index_of(const std::vector<TestFrame> &frames, uint16_t type, size_t from = 0) {
    for (size_t i = from; i < frames.size(); ++i) {
        if (frames[i].type == type) {
            return i;
        }
    }
    return frames.size();
}

class AssetStream : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        ASSERT_TRUE(intern_init());
        log_capture_begin();
        ASSERT_NE(assets_init(), nullptr);
        log_capture_end();
        folder = dir.file("assets");
        world_json = "{\"name\":\"w\",\"rows\":[";
        for (int i = 0; i < 400; ++i) {
            world_json += std::string(i ? "," : "") + "\"row\"";
        }
        world_json += "]}";
        write("base/world/world.json", world_json);
        noise.resize(2500000);
        std::mt19937 random(7);
        for (uint8_t &byte : noise) {
            byte = static_cast<uint8_t>(random());
        }
        write("base/textures/noise.png", std::string(noise.begin(), noise.end()));
        write("base/shaders/sky.frag", "void main() {}\n");
        write("base/scripts/commands.lua", "-- both programs\n");
        write("base/scripts/commands_client.lua", "-- the client's\n");
        write("base/scripts/commands_server.lua", "-- the server's own: never sent\n");
        write("base/bad name.json", "{}");
        log_capture_begin();
        ASSERT_TRUE(assets_folder_load(folder.c_str()));
        log_capture_end();
    }
    void TearDown() override {
        stop();
        assets_shutdown(assets_get());
        intern_shutdown();
        DispatchTest::TearDown();
    }
    void write(const std::string &relative, const std::string &content) {
        std::string path = folder + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(test_write_text(path, content));
    }
    // Handshakes and reads up to the ready status; its checksum.
    uint64_t ready(TestClient &client, const char *name, uint8_t id, packet_handshake_response_t *response) {
        EXPECT_TRUE(client.connect(port));
        EXPECT_TRUE(client.handshake(name, id, response));
        TestFrame frame;
        while (client.next_of(PACKET_SERVER_STATUS, &frame)) {
            uint64_t checksum = _ready_checksum({frame});
            if (checksum) {
                return checksum;
            }
        }
        ADD_FAILURE() << "no ready status";
        return 0;
    }

    std::string folder;
    std::string world_json;
    std::vector<uint8_t> noise;
};

} // namespace

TEST_F(AssetStream, AnEmptyCacheGetsEveryBundleTheClientNeeds) {
    start_ready();
    TestClient ann;
    packet_handshake_response_t response{};
    log_capture_begin();
    uint64_t checksum = ready(ann, "Ann", 1, &response);
    ASSERT_TRUE(ann.send_assets_request(0, {}));
    std::vector<TestFrame> frames;
    ASSERT_TRUE(_read_answer(ann, &frames));
    std::string log = log_capture_end();
    Answer answer = _answer(frames);
    ASSERT_TRUE(answer.ended);
    EXPECT_TRUE(answer.obsolete.empty());

    // Names: key with its first ':' as '/', the source's extension (shaders keep theirs); the server's own
    // command scripts and a key outside the alphabet stay behind.
    std::map<std::string, const Bundle *> bundles = answer.by_name();
    std::vector<std::string> names;
    for (const auto &entry : bundles) {
        names.push_back(entry.first);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"base/scripts/commands.lua", "base/scripts/commands_client.lua",
                                        "base/shaders/sky.frag", "base/textures/noise.png", "base/world/world.json"}));
    EXPECT_NE(log.find("Asset 'base:bad name' has no bundle name, not streamed"), std::string::npos) << log;
    EXPECT_NE(log.find("Streaming 5 asset bundle(s)"), std::string::npos) << log;

    // The ready status announces the checksum of exactly what is streamed.
    uint64_t sum = 0;
    for (const Bundle &bundle : answer.bundles) {
        sum += net_asset_bundle_key(bundle.row.name, bundle.row.key);
    }
    EXPECT_EQ(sum, checksum);

    // 2,500,000 bytes that do not compress go raw in three slices; the JSON goes compressed.
    const Bundle &png = *bundles.at("base/textures/noise.png");
    EXPECT_EQ(png.row.flags, 0);
    EXPECT_EQ(png.row.stored_size, 2500000u);
    EXPECT_EQ(png.pieces,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1048576}, {1048576, 1048576}, {2097152, 402848}}));
    EXPECT_EQ(png.bytes, noise);
    const Bundle &json = *bundles.at("base/world/world.json");
    EXPECT_EQ(json.row.flags, PACKET_ASSET_COMPRESSED);
    EXPECT_LT(json.row.stored_size, json.row.raw_size);
    uint64_t raw_size = 0;
    uint8_t *raw = net_decompress_alloc(json.bytes.data(), json.bytes.size(), json.row.raw_size, &raw_size);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), raw_size), world_json);
    mem_free(raw);

    // Then the join: the player plays, and everyone sees him come.
    std::vector<TestFrame> after;
    ASSERT_TRUE(ann.barrier(&after));
    std::vector<TestFrame> messages = of_type(after, PACKET_MESSAGE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_STREQ(read_message(messages[0]).text, "<c #8f8>Ann</c> joined the game");
    EXPECT_EQ(rec.ready_calls.load(), 1);
}

TEST_F(AssetStream, EveryEmptyCacheGetsTheSameAnswerPacedForASlowReader) {
    server_network_limits_t limits;
    server_network_limits_default(&limits);
    limits.send_cap = 1536 * 1024;
    limits.asset_backlog = 64 * 1024;
    server_network_test_limits_set(&limits);
    start_ready();

    // The first empty cache, read at once; then a slow reader with an empty cache, whose answer must be paced as
    // well though it is sent from the one kept for such clients; then a cache holding a value the server does not
    // have, whose answer is cut piece by piece.
    auto assets_of = [](const std::vector<TestFrame> &frames) {
        std::vector<TestFrame> out;
        for (const TestFrame &frame : frames) {
            if (frame.type == PACKET_ASSETS_MANIFEST || frame.type == PACKET_ASSETS_CHUNK) {
                out.push_back(frame);
            }
        }
        return out;
    };
    TestClient ann;
    packet_handshake_response_t response{};
    ready(ann, "Ann", 1, &response);
    ASSERT_TRUE(ann.send_assets_request(0, {}));
    std::vector<TestFrame> first;
    ASSERT_TRUE(_read_answer(ann, &first));

    TestClient bea;
    ASSERT_TRUE(bea.connect(port, "127.0.0.1", 4096));
    ASSERT_TRUE(bea.handshake("Bea", 2, &response));
    TestFrame frame;
    ASSERT_TRUE(bea.next_of(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(bea.send_assets_request(0, {}));
    std::vector<TestFrame> second;
    ASSERT_TRUE(_read_answer_start(bea, &second));
    EXPECT_LE(server_network_client_backlog(network, response.player_uuid.bytes),
              limits.asset_backlog + PACKET_ASSET_CHUNK_MAX + 64);
    ASSERT_TRUE(_read_answer(bea, &second, 30000));
    const std::vector<TestFrame> expected = assets_of(first);
    const std::vector<TestFrame> paced = assets_of(second);
    ASSERT_EQ(paced.size(), expected.size());
    for (size_t i = 0; i < paced.size(); ++i) {
        EXPECT_EQ(paced[i].type, expected[i].type) << i;
        EXPECT_TRUE(paced[i].body == expected[i].body) << i;
    }
    EXPECT_EQ(_answer(second).by_name().at("base/textures/noise.png")->bytes, noise);

    TestClient cid;
    ready(cid, "Cid", 3, &response);
    ASSERT_TRUE(cid.send_assets_request(0, {7}));
    std::vector<TestFrame> third;
    ASSERT_TRUE(_read_answer(cid, &third));
    Answer sliced = _answer(third);
    Answer kept = _answer(first);
    EXPECT_EQ(sliced.obsolete, (std::vector<uint64_t>{7}));
    ASSERT_EQ(sliced.bundles.size(), kept.bundles.size());
    for (size_t i = 0; i < kept.bundles.size(); ++i) {
        EXPECT_STREQ(sliced.bundles[i].row.name, kept.bundles[i].row.name);
        EXPECT_EQ(sliced.bundles[i].pieces, kept.bundles[i].pieces);
        EXPECT_TRUE(sliced.bundles[i].bytes == kept.bundles[i].bytes) << kept.bundles[i].row.name;
    }
}

TEST_F(AssetStream, WhatTheClientHoldsIsNotSentAndWhatTheServerLacksIsObsolete) {
    start_ready();
    TestClient ann;
    packet_handshake_response_t response{};
    uint64_t checksum = ready(ann, "Ann", 1, &response);
    ASSERT_TRUE(ann.send_assets_request(0, {}));
    std::vector<TestFrame> frames;
    ASSERT_TRUE(_read_answer(ann, &frames));
    Answer full = _answer(frames);
    std::vector<uint64_t> held;
    for (const Bundle &bundle : full.bundles) {
        held.push_back(net_asset_bundle_key(bundle.row.name, bundle.row.key));
    }

    // The checksum alone: an empty manifest, whatever the values say.
    frames.clear();
    ASSERT_TRUE(ann.send_assets_request(checksum, {42}));
    ASSERT_TRUE(_read_answer(ann, &frames));
    Answer synced = _answer(frames);
    EXPECT_EQ(synced.manifest_frames, 1u);
    EXPECT_TRUE(synced.bundles.empty());
    EXPECT_TRUE(synced.obsolete.empty());

    // A value the server does not have is obsolete; a changed asset is sent again and its old value is obsolete.
    write("base/world/world.json", "{\"name\":\"changed\"}");
    log_capture_begin();
    ASSERT_TRUE(assets_reload());
    log_capture_end();
    std::vector<uint64_t> values = held;
    values.push_back(12345);
    frames.clear();
    TestClient bea;
    ready(bea, "Bea", 2, &response);
    ASSERT_TRUE(bea.send_assets_request(1, values));
    ASSERT_TRUE(_read_answer(bea, &frames));
    Answer changed = _answer(frames);
    ASSERT_EQ(changed.bundles.size(), 1u);
    EXPECT_STREQ(changed.bundles[0].row.name, "base/world/world.json");
    uint64_t old_world = 0;
    for (const Bundle &bundle : full.bundles) {
        if (std::string(bundle.row.name) == "base/world/world.json") {
            old_world = net_asset_bundle_key(bundle.row.name, bundle.row.key);
        }
    }
    EXPECT_EQ(changed.obsolete, (std::vector<uint64_t>{old_world, 12345}));
}

TEST_F(AssetStream, ABusyServerAnswersNothingAndTheClientJoinsOnceItIsReady) {
    start(recording_config());
    server_network_loading_set(network, 2, 3, "base:loading.generating_spawn");
    TestClient ann;
    ASSERT_TRUE(ann.connect(port));
    packet_handshake_response_t response{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    log_capture_begin();
    ASSERT_TRUE(ann.send_assets_request(0, {}));
    std::vector<TestFrame> seen;
    ASSERT_TRUE(ann.barrier(&seen));
    std::string log = log_capture_end();
    EXPECT_EQ(_index_of(seen, PACKET_ASSETS_MANIFEST), seen.size());
    EXPECT_NE(log.find("before ready, ignoring"), std::string::npos) << log;

    server_network_ready_set(network, true);
    TestFrame frame;
    ASSERT_TRUE(ann.next_of(PACKET_SERVER_STATUS, &frame));
    ASSERT_NE(_ready_checksum({frame}), 0u);
    ASSERT_TRUE(ann.send_assets_request(0, {}));
    seen.clear();
    ASSERT_TRUE(_read_answer(ann, &seen));
    // The connection had stayed in its asset sync, so this answer completes the join.
    ASSERT_TRUE(ann.barrier(&seen));
    EXPECT_EQ(of_type(seen, PACKET_MESSAGE).size(), 1u);
    EXPECT_EQ(rec.ready_calls.load(), 1);
    EXPECT_EQ(count(), 1);
}

TEST_F(AssetStream, ALargeAnswerIsPacedSplitAndNeverDropsTheJoiningPlayer) {
    freeze_clock();
    server_network_limits_t limits;
    server_network_limits_default(&limits);
    // Less than the 2.5 MB bundle: queued at once, the answer would close the connection.
    limits.send_cap = 1536 * 1024;
    limits.asset_backlog = 64 * 1024;
    limits.asset_manifest_max = 96; // a frame or so per row
    server_network_test_limits_set(&limits);
    start_ready();

    TestClient ann;
    ASSERT_TRUE(ann.connect(port, "127.0.0.1", 4096)); // a slow reader
    packet_handshake_response_t response{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    TestFrame frame;
    ASSERT_TRUE(ann.next_of(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(ann.send_assets_request(0, {7, 8}));
    // Once the answer has begun (a wait of the server's pace, not of the clock), the server turns busy in its
    // middle: the client hears of it only after the answer. A status sent before the answer began would be
    // a whole frame before it, and as right.
    std::vector<TestFrame> frames;
    ASSERT_TRUE(_read_answer_start(ann, &frames));
    EXPECT_LE(server_network_client_backlog(network, response.player_uuid.bytes),
              limits.asset_backlog + PACKET_ASSET_CHUNK_MAX + 64);
    server_network_ready_set(network, false);
    ASSERT_TRUE(_read_answer(ann, &frames, 30000));
    Answer answer = _answer(frames);
    EXPECT_EQ(_index_of(frames, PACKET_SERVER_STATUS), frames.size());
    EXPECT_GT(answer.manifest_frames, 3u);
    ASSERT_EQ(answer.bundles.size(), 5u);
    EXPECT_EQ(answer.obsolete, (std::vector<uint64_t>{7, 8}));
    EXPECT_EQ(answer.by_name().at("base/textures/noise.png")->bytes, noise);
    std::vector<TestFrame> after;
    ASSERT_TRUE(ann.barrier(&after));
    size_t joined = _index_of(after, PACKET_MESSAGE);
    size_t status = _index_of(after, PACKET_SERVER_STATUS);
    ASSERT_LT(joined, after.size());
    ASSERT_LT(status, after.size());
    EXPECT_LT(joined, status);
    EXPECT_EQ(count(), 1);

    // Ready again: a playing client that asks at once is answered when the interval has passed, without a
    // second join.
    server_network_ready_set(network, true);
    ASSERT_TRUE(ann.next_of(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(ann.send_assets_request(_ready_checksum({frame}), {}));
    after.clear();
    ASSERT_TRUE(ann.barrier(&after));
    EXPECT_EQ(_index_of(after, PACKET_ASSETS_MANIFEST), after.size());
    advance(1000);
    frames.clear();
    ASSERT_TRUE(_read_answer(ann, &frames));
    EXPECT_TRUE(_answer(frames).bundles.empty());
    after.clear();
    ASSERT_TRUE(ann.barrier(&after));
    EXPECT_TRUE(of_type(after, PACKET_MESSAGE).empty());
    EXPECT_EQ(rec.ready_calls.load(), 1);
}
