// Asset and registry sync: the cache of a server world across connections, dropped and missing bundles, names
// and sizes from a hostile server, the exchange's errors, single bundles that fail, reloads and REGISTRY_SYNC.
#include "content/registries.h"
#include "net/compress.h"
#include "tests/net_client/session_fixture.h"

#include "rapidjson/document.h"

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

// A relative path: the tests open it from the working directory and also compare it with paths
// taken relative to folder(), so both must be the same place.
const char *const kCache = "cache/servers/6b1d3455-0e2a-4f10-8b44-123456789abc";

// Builds one valid JSON object with a single long string. The loop stops at 1600000 characters and
// the closing quote and brace make 1600002, which is more than one piece of 1048576 bytes and less
// than two. Stepping by 7 modulo 26 gives a, h, o, v, c and so on through the whole alphabet, so a
// piece put at a wrong offset would show up when the contents are compared.
std::string big_text() {
    std::string text = "{\"base:big\":\"";
    for (size_t i = 0; text.size() < 1600000; ++i) {
        text += static_cast<char>('a' + (i * 7) % 26);
    }
    return text + "\"}";
}

// The order is part of the contract: tests take the block as element 0 and erase the script as
// element 1. The last field marks a bundle that is sent compressed, so the script covers unpacking
// and the others plain storage.
std::vector<FakeBundle> three_bundles() {
    return {
        {"base/blocks/stone.json", R"({"kind":"modeled","properties":{"density":2.5}})", false},
        {"base/scripts/commands/hello.lua", "return 'hello from the server'", true},
        {"base/lang/en.json", big_text(), false}, // two pieces of at most 1 MiB
    };
}

// Every regular file below the folder, relative to it.
std::set<std::string> files_below(const std::string &folder) {
    std::set<std::string> out;
    // The iterator throws when the folder does not exist, so callers pass one that is already
    // there. Folders are walked but not returned, which means an empty leftover directory does not
    // show in the result.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            out.insert(fs::relative(entry.path(), folder).generic_string());
        }
    }
    return out;
}

// The cache manifest as name -> key.
std::map<std::string, uint64_t> manifest_members() {
    std::map<std::string, uint64_t> out;
    rapidjson::Document document;
    const std::string text = test_read_text(std::string(kCache) + "/manifest.json");
    document.Parse(text.c_str());
    // Text that does not parse leaves the document null, so a broken manifest gives the same empty
    // map as one without members.
    if (!document.IsObject()) {
        return out;
    }
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        // Every value must be an unsigned integer, because GetUint64 asserts on anything else.
        out[it->name.GetString()] = it->value.GetUint64();
    }
    return out;
}

// Decodes the index-th ASSETS_REQUEST the fake has received, counted from 0 over all connections
// of the test, so index 1 is the second connection or a reload. With too few requests it records a
// failure, returns zeros and leaves the caller's vector untouched; the test goes on, so a count of
// 0 alone proves nothing there.
packet_assets_request_t request_at(FakeServer &fake, size_t index, std::vector<uint64_t> *values) {
    const std::vector<FakePacket> requests = fake.received(PACKET_ASSETS_REQUEST);
    packet_assets_request_t request{};
    if (index >= requests.size()) {
        ADD_FAILURE() << "no request " << index;
        return request;
    }
    net_buffer_t reader;
    net_buffer_read_init(&reader, requests[index].body.data(), requests[index].body.size());
    EXPECT_TRUE(packet_assets_request_read_alloc(&reader, &request));
    // The values are copied out before the packet is freed below.
    values->assign(request.values, request.values + request.count);
    // The returned struct carries a null pointer in place of the freed array; callers read the
    // keys through the vector and use only sum and count from here.
    const packet_assets_request_t out{request.sum, request.count, nullptr};
    packet_assets_request_free(&request);
    return out;
}

// Fixture whose fake server offers three_bundles() by default. A test either changes that list and
// lets the fake run the exchange, or scripts the exchange frame by frame with answer_assets_with.
class AssetSync : public SessionTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, and the bundles are then in the configuration before a
        // test connects.
        SessionTest::SetUp();
        fake.with_config([](FakeConfig &config) { config.bundles = three_bundles(); });
    }
    // Answers the next ASSETS_REQUEST with these frames instead of the usual exchange.
    void answer_assets_with(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> frames) {
        // The frames are captured by value in both lambdas because the interceptor stays in the
        // configuration after this call returns and is run again for later requests. A further
        // call replaces it, which is how the table-driven tests switch from case to case.
        fake.with_config([frames](FakeConfig &config) {
            config.intercept = [frames](FakeServer &server, int conn, uint16_t type, const std::vector<uint8_t> &,
                                        bool) {
                // False hands the packet back to the fake's normal handling, so login and the rest
                // of the session still work; only the asset answer is scripted.
                if (type != PACKET_ASSETS_REQUEST) {
                    return false;
                }
                // Sent in list order without waiting for the client, so a case can place a chunk
                // before its manifest simply by listing it first.
                for (const auto &frame : frames) {
                    server.send(conn, frame.first, frame.second);
                }
                return true;
            };
        });
    }
};

// Two connections to the same server: the first starts without a cache and must store and load
// everything, the second must prove its cache with a checksum and write nothing. What is compared
// in the second half is recorded between the two.
TEST_F(AssetSync, TheFirstConnectionFetchesEverythingAndTheNextOneOnlyTheChecksum) {
    play();
    ASSERT_TRUE(barrier());
    std::vector<uint64_t> values;
    packet_assets_request_t first = request_at(fake, 0, &values);
    // An empty cache has neither a checksum nor keys to report, so both fields are zero.
    EXPECT_EQ(first.sum, 0u);
    EXPECT_EQ(first.count, 0u);

    // Every bundle is on disk as sent (the compressed one unpacked) and in the manifest with its key.
    const std::vector<FakeBundle> bundles = three_bundles();
    std::map<std::string, uint64_t> expected;
    for (const FakeBundle &bundle : bundles) {
        EXPECT_EQ(test_read_text(std::string(kCache) + "/" + bundle.name), bundle.content) << bundle.name;
        expected[bundle.name] = FakeServer::bundle_key(bundle);
    }
    EXPECT_EQ(manifest_members(), expected);
    // The whole folder is compared, not just the expected files, so a leftover temporary file or a
    // stray write would fail here.
    EXPECT_EQ(files_below(folder()), (std::set<std::string>{std::string(kCache) + "/manifest.json",
                                                            std::string(kCache) + "/base/blocks/stone.json",
                                                            std::string(kCache) + "/base/scripts/commands/hello.lua",
                                                            std::string(kCache) + "/base/lang/en.json"}));
    // Loaded into the asset store as an outside folder: its Lua only ever runs sandboxed.
    bool outside = false;
    EXPECT_STREQ(assets_text_get_origin("base:scripts/commands/hello", &outside), "return 'hello from the server'");
    EXPECT_TRUE(outside);
    EXPECT_NE(assets_json_get("base:blocks/stone"), nullptr);

    // Download progress rose from 0 to 1 in proportion to the bytes.
    std::vector<float> progress;
    for (const net_connection_event_t &event : connection_events()) {
        // Other syncing stages carry other texts, and a negative progress is no fraction, so both
        // are left out of the sequence.
        if (event.state == CLIENT_NET_SYNCING && strcmp(event.text, "base:loading.downloading_assets") == 0 &&
            event.progress >= 0.0f) {
            progress.push_back(event.progress);
        }
    }
    // This has to be an ASSERT: front, back and element 1 below are undefined on a vector that is
    // too short.
    ASSERT_GE(progress.size(), 4u);
    EXPECT_FLOAT_EQ(progress.front(), 0.0f);
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The second value must lie strictly between the ends, which rules out progress that jumps
    // from 0 straight to 1.
    EXPECT_GT(progress[1], 0.0f);
    EXPECT_LT(progress[1], 1.0f);

    // Leaving the game unloads the server's assets; the cache stays.
    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    // The store is looked at only after the queued events have been delivered.
    events_flush();
    EXPECT_EQ(assets_json_get("base:blocks/stone"), nullptr);

    // Both are taken while disconnected. The text would be equal even if the same bytes were
    // written again; the write time of the large file also catches a needless rewrite.
    const std::string manifest_before = test_read_text(std::string(kCache) + "/manifest.json");
    const auto written_before = fs::last_write_time(std::string(kCache) + "/base/lang/en.json");
    log_capture_begin();
    play();
    ASSERT_TRUE(barrier());
    const std::string log = log_capture_end();
    packet_assets_request_t second = request_at(fake, 1, &values);
    // With a complete cache the request lists no keys and sends only the sum. The server finds its
    // own checksum in it and answers with 0 bundles.
    EXPECT_EQ(second.count, 0u);
    EXPECT_EQ(second.sum, fake.checksum());
    EXPECT_NE(log.find("Receiving 0 asset bundle(s) (0 stored bytes)"), std::string::npos) << log;
    EXPECT_NE(log.find("Asset sync complete (0 bundle(s) stored, 0 dropped)"), std::string::npos) << log;
    EXPECT_EQ(test_read_text(std::string(kCache) + "/manifest.json"), manifest_before);
    EXPECT_EQ(fs::last_write_time(std::string(kCache) + "/base/lang/en.json"), written_before);
    EXPECT_NE(assets_json_get("base:blocks/stone"), nullptr);
}

// The manifest still names three bundles after one file is deleted by hand. The client has to
// check the disk, report the two keys it can back with files, and receive just the third.
TEST_F(AssetSync, AMissingBundleIsNotClaimedAndComesBack) {
    play();
    ASSERT_TRUE(barrier());
    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    ASSERT_TRUE(fs::remove(std::string(kCache) + "/base/blocks/stone.json"));

    log_capture_begin();
    play();
    ASSERT_TRUE(barrier());
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("Asset cache is missing 1 of 3 cached bundle(s); re-fetching them from the server"),
              std::string::npos)
        << log;
    std::vector<uint64_t> values;
    const packet_assets_request_t request = request_at(fake, 1, &values);
    // Three cached less one missing leaves two keys. An individual list replaces the bare
    // checksum, since a sum over the remaining two could not match the server's.
    EXPECT_EQ(request.count, 2u);
    EXPECT_NE(log.find("Receiving 1 asset bundle(s)"), std::string::npos) << log;
    EXPECT_EQ(test_read_text(std::string(kCache) + "/base/blocks/stone.json"), three_bundles()[0].content);
}

// Covers an entry that goes away entirely and one whose name stays while its content changes. The
// second must survive the cleanup of old entries, because the new file lies at the same path.
TEST_F(AssetSync, BundlesTheServerDroppedAreDeletedUnlessStoredAgain) {
    play();
    ASSERT_TRUE(barrier());
    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    // The server loses the script and changes the block.
    std::vector<FakeBundle> changed = three_bundles();
    // After the erase the block is element 0 and the language file element 1, which the expected
    // manifest below relies on.
    changed.erase(changed.begin() + 1);
    changed[0].content = R"({"kind":"modeled","properties":{"density":3.0}})";
    fake.with_config([&](FakeConfig &config) { config.bundles = changed; });

    play();
    ASSERT_TRUE(barrier());
    EXPECT_FALSE(fs::exists(std::string(kCache) + "/base/scripts/commands/hello.lua"));
    // The old version of this name is out of date, yet the path must hold the new text with
    // density 3.0 and not be deleted.
    EXPECT_EQ(test_read_text(std::string(kCache) + "/base/blocks/stone.json"), changed[0].content);
    EXPECT_EQ(manifest_members(),
              (std::map<std::string, uint64_t>{{changed[0].name, FakeServer::bundle_key(changed[0])},
                                               {changed[1].name, FakeServer::bundle_key(changed[1])}}));
    // The script must be gone from the asset store as well as from the disk.
    EXPECT_EQ(assets_text_get("base:scripts/commands/hello"), nullptr);
}

// One good bundle travels with twelve whose names must be refused. Each refusal is a single
// warning, the good bundle is still stored, and the sync still ends in a playable session.
TEST_F(AssetSync, HostileBundleNamesAreNeitherStoredNorDeleted) {
    // The names cover climbing out with "..", an absolute path, a backslash, empty and dot
    // segments, the cache's own manifest, a missing folder or file name, and characters such as
    // ESC and a space.
    const char *const hostile[] = {
        "../escape.json",        "base/../../escape.json",
        "/tmp/absolute.json",    "base\\windows.json",
        "base//double.json",     "base/./dot.json",
        "base/..json",           "manifest.json",
        "nofolder.json",         "base/",
        "base/\x1b[31mred.json", "base/sp ace.json",
    };
    std::vector<FakeBundle> bundles = {{"base/blocks/good.json", "{}", false}};
    for (const char *name : hostile) {
        bundles.push_back({name, "{\"evil\":true}", false});
    }
    fake.with_config([&](FakeConfig &config) { config.bundles = bundles; });
    // A file next to the cache that must stay as it is.
    ASSERT_TRUE(fs::create_directories(folder() + "/cache"));
    ASSERT_TRUE(test_write_text(folder() + "/cache/victim.txt", "keep me"));

    log_capture_begin();
    play();
    ASSERT_TRUE(barrier());
    const std::string log = log_capture_end();
    size_t warnings = 0;
    // Resuming one character past each hit counts every occurrence, and the total is compared with
    // the array size, so a name added above is counted without further changes.
    for (size_t at = log.find("Unsafe bundle name '"); at != std::string::npos;
         at = log.find("Unsafe bundle name '", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, std::size(hostile)) << log;
    EXPECT_EQ(log.find("\x1b[31m"), std::string::npos) << "the escape reached the log";
    // The ESC byte is logged as a question mark while the printable rest of the sequence stays
    // readable, so the log cannot change a terminal's colours.
    EXPECT_NE(log.find("base/?[31mred.json"), std::string::npos) << log;
    EXPECT_EQ(files_below(folder()), (std::set<std::string>{"cache/victim.txt", std::string(kCache) + "/manifest.json",
                                                            std::string(kCache) + "/base/blocks/good.json"}));
    EXPECT_EQ(test_read_text(folder() + "/cache/victim.txt"), "keep me");
    // An absolute path lies outside folder(), where files_below cannot see it, so it is checked
    // separately.
    EXPECT_FALSE(fs::exists("/tmp/absolute.json"));
}

// Here the unsafe name is already in the local manifest and the server calls it obsolete. Seen
// from the cache folder, "../../victim.txt" is cache/victim.txt, so deleting by plain path joining
// would remove the file written below.
TEST_F(AssetSync, AnObsoleteValueWithAnUnsafeNameDeletesNothing) {
    ASSERT_TRUE(fs::create_directories(std::string(kCache) + "/base"));
    ASSERT_TRUE(test_write_text(folder() + "/cache/victim.txt", "keep me"));
    ASSERT_TRUE(test_write_text(std::string(kCache) + "/manifest.json", R"({"../../victim.txt":5,"base/a.json":6})"));
    ASSERT_TRUE(test_write_text(std::string(kCache) + "/base/a.json", "{}"));
    // The server names obsolete bundles by a value derived from name and key, so these are
    // computed from the same pairs, 5 and 6, that the manifest above holds.
    const uint64_t obsolete[2] = {net_asset_bundle_key("../../victim.txt", 5), net_asset_bundle_key("base/a.json", 6)};
    // No new rows and two obsolete values. The const_cast is needed because the packet struct
    // holds a non-const pointer.
    packet_assets_manifest_t manifest{0, nullptr, 2, const_cast<uint64_t *>(obsolete)};
    answer_assets_with({{PACKET_ASSETS_MANIFEST,
                         fake_body([&](net_buffer_t *w) { return packet_assets_manifest_write(w, &manifest); })},
                        {PACKET_REGISTRY_SYNC, {0, 0}},
                        {PACKET_ASSETS_END, {}}});
    play();
    EXPECT_EQ(test_read_text(folder() + "/cache/victim.txt"), "keep me");
    // The harmless neighbour is deleted, which shows that the obsolete list was really processed
    // and the victim was not spared by accident.
    EXPECT_FALSE(fs::exists(std::string(kCache) + "/base/a.json"));
    // The unsafe entry leaves the manifest too, although its file is not touched.
    EXPECT_TRUE(manifest_members().empty());
}

// One scripted answer and the close text it must produce.
struct ExchangeCase {
    const char *name;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> frames;
    const char *reason;
    const char *warning; // a line logged before closing, or null
};

// The rows are taken by value because the packet needs a non-const pointer to them; the body is
// written before they go out of scope.
std::vector<uint8_t> manifest_body(std::vector<packet_asset_bundle_t> rows) {
    packet_assets_manifest_t manifest{static_cast<uint32_t>(rows.size()), rows.data(), 0, nullptr};
    return fake_body([&](net_buffer_t *w) { return packet_assets_manifest_write(w, &manifest); }, 4 << 20);
}

// The payload is a run of 'x', which is neither JSON nor valid compressed data. The index counts
// rows of the manifest from 0, and nothing here checks it or the offset, so impossible pieces can
// be built on purpose.
std::vector<uint8_t> chunk_body(uint32_t index, uint32_t offset, uint32_t length) {
    const std::vector<uint8_t> bytes(length, 'x');
    packet_asset_chunk_t piece{index, offset, length, bytes.data()};
    return fake_body([&](net_buffer_t *w) { return packet_asset_chunk_write(w, &piece); });
}

// Makes an uncompressed row with key 1. A raw size of 0 means the same as stored, so row(name, 10)
// unpacks to 10 bytes; tests that give a different raw size set the compressed flag themselves
// when the bundle is meant to be unpacked.
packet_asset_bundle_t row(const char *name, uint32_t stored, uint32_t raw = 0) {
    packet_asset_bundle_t out{};
    string_copy(out.name, name, sizeof out.name);
    out.key = 1;
    out.stored_size = stored;
    out.raw_size = raw ? raw : stored;
    return out;
}

TEST_F(AssetSync, ExchangeErrorsCloseTheConnection) {
    std::vector<packet_asset_bundle_t> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(row(("base/b" + std::to_string(i) + ".json").c_str(), 10));
    }
    // One row over the limit, each of size 0, so that the count is refused and not the total size.
    std::vector<packet_asset_bundle_t> crowd(CLIENT_ASSET_BUNDLES_MAX + 1, row("a/b", 0));
    // Stored bytes past their total, although what they unpack to is small.
    packet_asset_bundle_t heavy_row = row("base/heavy.bin", 250u << 20, 1u << 20);
    heavy_row.flags = PACKET_ASSET_COMPRESSED;
    std::vector<packet_asset_bundle_t> heavy(5, heavy_row);
    std::vector<uint8_t> cut = manifest_body(five);
    // Losing 30 bytes cuts into the rows while the counts at the front still promise five.
    cut.resize(cut.size() - 30);
    std::vector<uint8_t> cut_chunk = chunk_body(0, 0, 10);
    // Twelve bytes cannot hold the index, offset and length together with the ten payload bytes
    // they announce.
    cut_chunk.resize(12);
    // Five rows allow indices 0 to 4, so 5 is out of range; after two frames of five the range is
    // 0 to 9 and 10 is out. In the overrun case offset 8 plus 3 bytes reaches 11 in a bundle of
    // 10. Split over two frames, the heavy rows come to 786432000 bytes first and pass 1.2 GiB
    // only with the second, so totals must carry over between frames.
    const ExchangeCase cases[] = {
        {"index past the manifest",
         {{PACKET_ASSETS_MANIFEST, manifest_body(five)}, {PACKET_ASSETS_CHUNK, chunk_body(5, 0, 1)}},
         "Asset chunk out of range",
         nullptr},
        {"chunk before any manifest",
         {{PACKET_ASSETS_CHUNK, chunk_body(0, 0, 1)}},
         "Asset chunk out of range",
         nullptr},
        {"piece beyond its bundle",
         {{PACKET_ASSETS_MANIFEST, manifest_body(five)}, {PACKET_ASSETS_CHUNK, chunk_body(2, 8, 3)}},
         "Asset chunk overruns bundle",
         nullptr},
        {"cut manifest", {{PACKET_ASSETS_MANIFEST, cut}}, "Malformed asset manifest", nullptr},
        {"cut chunk",
         {{PACKET_ASSETS_MANIFEST, manifest_body(five)}, {PACKET_ASSETS_CHUNK, cut_chunk}},
         "Malformed asset chunk",
         nullptr},
        {"bundle of 3 GiB",
         {{PACKET_ASSETS_MANIFEST, manifest_body({row("base/huge.bin", 3u << 30)})}},
         "Asset manifest too large",
         "announces 3221225472 stored"},
        {"raw size of 1 GiB",
         {{PACKET_ASSETS_MANIFEST, manifest_body({row("base/bomb.bin", 100, 1u << 30)})}},
         "Asset manifest too large",
         "1073741824 raw bytes"},
        {"too many bundles",
         {{PACKET_ASSETS_MANIFEST, manifest_body(crowd)}},
         "Asset manifest too large",
         "Asset manifest lists 65537 bundles"},
        {"1.2 GiB in all",
         {{PACKET_ASSETS_MANIFEST, manifest_body(heavy)}},
         "Asset manifest too large",
         "Asset manifest announces 1310720000 stored bytes"},
        {"1.2 GiB across two manifest frames",
         {{PACKET_ASSETS_MANIFEST, manifest_body({heavy[0], heavy[1], heavy[2]})},
          {PACKET_ASSETS_MANIFEST, manifest_body({heavy[3], heavy[4]})}},
         "Asset manifest too large",
         "Asset manifest announces 1310720000 stored bytes"},
        {"index past the second manifest frame",
         {{PACKET_ASSETS_MANIFEST, manifest_body(five)},
          {PACKET_ASSETS_MANIFEST, manifest_body(five)},
          {PACKET_ASSETS_CHUNK, chunk_body(10, 0, 1)}},
         "Asset chunk out of range",
         nullptr},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        answer_assets_with(c.frames);
        // Without this, closed_event could return the close of the previous case.
        clear_events();
        log_capture_begin();
        ASSERT_TRUE(connect());
        const net_connection_event_t closed = closed_event();
        const std::string log = log_capture_end();
        EXPECT_STREQ(closed.text, c.reason);
        if (c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        }
        // The session has to be fully down before the next case connects with it.
        ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    }
    // Checked once after all cases: none of the refused answers may have created a bundle folder.
    EXPECT_FALSE(fs::exists(std::string(kCache) + "/base"));
}

// A server whose bundles unpack to more than the client's total (512 MB by default) is not joined: eight files of
// 128 MiB of zeros streamed as a few hundred bytes each, or fewer bytes announced beside bundles already cached. The
// manifest is refused before any piece is taken, so nothing of it reaches the cache folder or the asset store; cached
// bundles that the answer replaces or names obsolete do not count.
TEST_F(AssetSync, AServerWhoseAssetsUnpackPastTheTotalIsNotJoined) {
    const std::vector<uint8_t> zeros(128u << 20, 0);
    uint64_t packed_size = 0;
    // Compressed once and used for all eight files, since only the names differ. The result is
    // copied into a vector so that the allocated buffer can be freed at once.
    uint8_t *packed = net_compress_alloc(zeros.data(), zeros.size(), &packed_size);
    ASSERT_NE(packed, nullptr);
    const std::vector<uint8_t> stored(packed, packed + packed_size);
    mem_free(packed);
    std::vector<packet_asset_bundle_t> zero_files;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> zero_frames;
    for (uint32_t i = 0; i < 8; ++i) {
        packet_asset_bundle_t bundle = row(("base/sounds/zeros" + std::to_string(i) + ".ogg").c_str(),
                                           static_cast<uint32_t>(stored.size()), 128u << 20);
        bundle.flags = PACKET_ASSET_COMPRESSED;
        zero_files.push_back(bundle);
    }
    zero_frames.push_back({PACKET_ASSETS_MANIFEST, manifest_body(zero_files)});
    for (uint32_t i = 0; i < 8; ++i) {
        packet_asset_chunk_t piece{i, 0, static_cast<uint32_t>(stored.size()), stored.data()};
        zero_frames.push_back(
            {PACKET_ASSETS_CHUNK, fake_body([&](net_buffer_t *w) { return packet_asset_chunk_write(w, &piece); })});
    }
    // The answer is complete down to its end frame, so a client that accepted it could go on to
    // play; the refusal must come from the size alone.
    zero_frames.push_back({PACKET_REGISTRY_SYNC, {0, 0}});
    zero_frames.push_back({PACKET_ASSETS_END, {}});

    // 400 MB announced (their pieces never come: an accepted answer only underruns), beside a cached bundle of
    // 200 MB (a sparse file: it takes no room on the disk).
    const std::string cached_file = std::string(kCache) + "/base/sounds/cached.ogg";
    // Run anew for each case that wants a cache. The ASSERTs inside return from the lambda only,
    // which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE.
    const auto cache_200_mb = [&] {
        fs::create_directories(std::string(kCache) + "/base/sounds");
        ASSERT_TRUE(test_write_text(std::string(kCache) + "/manifest.json", R"({"base/sounds/cached.ogg":7})"));
        ASSERT_TRUE(test_write_text(cached_file, ""));
        ASSERT_EQ(truncate(cached_file.c_str(), 200ll << 20), 0);
    };
    // Each announces 10 stored and 209715200 raw bytes, together 419430400. That is under the 512
    // MB limit alone and over it with the cached 200 MB added.
    packet_asset_bundle_t announced[2] = {row("base/sounds/new1.ogg", 10, 200u << 20),
                                          row("base/sounds/new2.ogg", 10, 200u << 20)};
    announced[0].flags = announced[1].flags = PACKET_ASSET_COMPRESSED;
    // Same name as the cached file with 10 raw bytes: counting both would refuse the answer,
    // counting just the new one keeps it near 400 MB.
    const packet_asset_bundle_t replacing = row("base/sounds/cached.ogg", 10, 10);
    // Key 7 matches the manifest written by cache_200_mb; any other number would not name the
    // cached bundle.
    const uint64_t obsolete[1] = {net_asset_bundle_key("base/sounds/cached.ogg", 7)};
    packet_assets_manifest_t with_obsolete{2, announced, 1, const_cast<uint64_t *>(obsolete)};
    const std::vector<uint8_t> obsolete_body =
        fake_body([&](net_buffer_t *w) { return packet_assets_manifest_write(w, &with_obsolete); });

    struct Case {
        const char *name;
        bool cached;
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> frames;
        const char *reason; // null: joined
        const char *warning;
    };
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> rest = {{PACKET_REGISTRY_SYNC, {0, 0}},
                                                                         {PACKET_ASSETS_END, {}}};
    // Takes its argument by value so that the end of the exchange can be appended to a private
    // copy.
    const auto with_rest = [&](std::vector<std::pair<uint16_t, std::vector<uint8_t>>> frames) {
        frames.insert(frames.end(), rest.begin(), rest.end());
        return frames;
    };
    // Eight files of 128 MB make 1024 MB. Split in two, the first frame holds 4 * 128 = 512 MB,
    // which is exactly the limit and not over it, so the refusal has to come from the running
    // total when the second frame arrives. The last two cases differ from the 600 MB one only in
    // that the cached bundle is replaced or obsolete, and they must join.
    const Case cases[] = {
        {"eight 128 MiB files of zeros", false, zero_frames,
         "Server assets too large: 1024 MB unpacked, 512 MB allowed",
         "The server's assets unpack to 1073741824 bytes (1073741824 announced, 0 cached), more than the 512 MB of "
         "\"net.assets_raw_mb\": not joining"},
        {"the same across two manifest frames",
         false,
         {{PACKET_ASSETS_MANIFEST, manifest_body({zero_files.begin(), zero_files.begin() + 4})},
          {PACKET_ASSETS_MANIFEST, manifest_body({zero_files.begin() + 4, zero_files.end()})}},
         "Server assets too large: 1024 MB unpacked, 512 MB allowed",
         nullptr},
        {"400 MB beside 200 MB cached", true,
         with_rest({{PACKET_ASSETS_MANIFEST, manifest_body({announced[0], announced[1]})}}),
         "Server assets too large: 600 MB unpacked, 512 MB allowed", "(419430400 announced, 209715200 cached)"},
        {"400 MB, the cached bundle replaced", true,
         with_rest({{PACKET_ASSETS_MANIFEST, manifest_body({announced[0], announced[1], replacing})}}), nullptr,
         nullptr},
        {"400 MB, the cached bundle obsolete", true, with_rest({{PACKET_ASSETS_MANIFEST, obsolete_body}}), nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by an earlier case would count as cached and change the totals.
        fs::remove_all("cache");
        if (c.cached) {
            ASSERT_NO_FATAL_FAILURE(cache_200_mb());
        }
        answer_assets_with(c.frames);
        clear_events();
        log_capture_begin();
        ASSERT_TRUE(connect());
        if (c.reason) {
            const net_connection_event_t closed = closed_event();
            const std::string log = log_capture_end();
            EXPECT_STREQ(closed.text, c.reason);
            if (c.warning) {
                EXPECT_NE(log.find(c.warning), std::string::npos) << log;
            }
            ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
            // Nothing of the answer was written; what was cached stays as it was.
            std::set<std::string> expected;
            if (c.cached) {
                expected = {std::string(kCache) + "/manifest.json", cached_file};
            }
            EXPECT_EQ(files_below(folder()), expected);
            // The first zero file was announced and, in the first case, sent in full; it must not
            // be in the asset store either.
            EXPECT_EQ(assets_binary_get("base:sounds/zeros0", ASSET_KIND_AUDIO, nullptr), nullptr);
        } else {
            // 400 MB are received, checked and written before the session plays: far more than the default wait
            // covers on a loaded machine in the sanitizer build.
            ASSERT_TRUE(wait_state(CLIENT_NET_PLAYING, 180000));
            const std::string log = log_capture_end();
            EXPECT_EQ(log.find("Server assets too large"), std::string::npos) << log;
            client_network_disconnect(session);
            ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
        }
    }
}

// The local cache starts with one old bundle. The two manifest frames together add two bundles and
// retire that one.
TEST_F(AssetSync, AManifestSplitAcrossFramesIsOneAnswer) {
    // Rows, then more rows with the obsolete values; chunk indices count on across the frames.
    ASSERT_TRUE(fs::create_directories(std::string(kCache) + "/base"));
    ASSERT_TRUE(test_write_text(std::string(kCache) + "/manifest.json", R"({"base/old.json":5})"));
    ASSERT_TRUE(test_write_text(std::string(kCache) + "/base/old.json", "{}"));
    packet_asset_bundle_t first = row("base/first.json", 2);
    first.key = 21;
    packet_asset_bundle_t second = row("base/second.json", 2);
    second.key = 22;
    const uint64_t obsolete[1] = {net_asset_bundle_key("base/old.json", 5)};
    // The second frame carries a row and the obsolete value, so both lists have to be read from
    // later frames as well.
    packet_assets_manifest_t rest{1, &second, 1, const_cast<uint64_t *>(obsolete)};
    const std::vector<uint8_t> bytes = {'{', '}'};
    packet_asset_chunk_t piece0{0, 0, 2, bytes.data()};
    // Index 1 is the row of the second frame: numbering does not start again at 0.
    packet_asset_chunk_t piece1{1, 0, 2, bytes.data()};
    // The piece for row 1 goes out before the piece for row 0, so bundles must also be accepted in
    // another order than the manifest's.
    answer_assets_with(
        {{PACKET_ASSETS_MANIFEST, manifest_body({first})},
         {PACKET_ASSETS_MANIFEST, fake_body([&](net_buffer_t *w) { return packet_assets_manifest_write(w, &rest); })},
         {PACKET_ASSETS_CHUNK, fake_body([&](net_buffer_t *w) { return packet_asset_chunk_write(w, &piece1); })},
         {PACKET_ASSETS_CHUNK, fake_body([&](net_buffer_t *w) { return packet_asset_chunk_write(w, &piece0); })},
         {PACKET_REGISTRY_SYNC, {0, 0}},
         {PACKET_ASSETS_END, {}}});
    play();
    EXPECT_EQ(manifest_members(), (std::map<std::string, uint64_t>{{"base/first.json", 21}, {"base/second.json", 22}}));
    EXPECT_EQ(test_read_text(std::string(kCache) + "/base/second.json"), "{}");
    EXPECT_FALSE(fs::exists(std::string(kCache) + "/base/old.json"));
}

// A sound bundle is sent with one that stops after 6 of 10 bytes and one whose 10 bytes do not
// decompress. These are failures of single bundles, unlike the exchange errors above, so the
// connection stays and the session plays.
TEST_F(AssetSync, ABundleThatFailsIsSkippedAndTheSyncFinishes) {
    packet_asset_bundle_t good = row("base/good.json", 2);
    good.key = 11;
    packet_asset_bundle_t short_one = row("base/short.json", 10);
    packet_asset_bundle_t garbled = row("base/garbled.json", 10, 50);
    garbled.flags = PACKET_ASSET_COMPRESSED;
    const std::vector<uint8_t> good_bytes = {'{', '}'};
    packet_asset_chunk_t good_piece{0, 0, 2, good_bytes.data()};
    answer_assets_with(
        {{PACKET_ASSETS_MANIFEST, manifest_body({good, short_one, garbled})},
         {PACKET_ASSETS_CHUNK, fake_body([&](net_buffer_t *w) { return packet_asset_chunk_write(w, &good_piece); })},
         {PACKET_ASSETS_CHUNK, chunk_body(1, 0, 6)},
         {PACKET_ASSETS_CHUNK, chunk_body(2, 0, 10)},
         {PACKET_REGISTRY_SYNC, {0, 0}},
         {PACKET_ASSETS_END, {}}});
    log_capture_begin();
    play();
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("Bundle 'base/short.json' underran (6/10), skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("Bundle 'base/garbled.json' failed to decompress, skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("2 asset bundle(s) could not be cached"), std::string::npos) << log;
    // Failed bundles must stay out of the manifest, as an entry would claim content that is not on
    // disk.
    EXPECT_EQ(manifest_members(), (std::map<std::string, uint64_t>{{"base/good.json", 11}}));
    EXPECT_FALSE(fs::exists(std::string(kCache) + "/base/short.json"));
}

// Asks for a reload in three situations: before any connection, while the server is not ready, and
// in a running game. Only the last may send a request.
TEST_F(AssetSync, ReloadIsOnlyForAGameInProgress) {
    log_capture_begin();
    EXPECT_FALSE(client_network_reload(session));
    // A server that is not ready keeps the client in AWAITING_SERVER, a connected state that is
    // not yet a game.
    fake.with_config([](FakeConfig &config) { config.ready = false; });
    ASSERT_TRUE(connect());
    ASSERT_TRUE(wait_state(CLIENT_NET_AWAITING_SERVER));
    EXPECT_FALSE(client_network_reload(session));
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("Reload ignored: not in a game"), std::string::npos);

    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    fake.with_config([](FakeConfig &config) { config.ready = true; });
    play();
    // Drops the events of joining, so that the states collected below belong to the reload alone.
    clear_events();
    ASSERT_TRUE(client_network_reload(session));
    // The first request came from play(). The waiting connection sent none, otherwise the count
    // would already be higher.
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_ASSETS_REQUEST) == 2; }));
    ASSERT_TRUE(barrier());
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
    std::vector<uint8_t> states;
    for (const net_connection_event_t &event : connection_events()) {
        states.push_back(event.state);
    }
    ASSERT_FALSE(states.empty());
    // The reload passes through SYNCING and returns to PLAYING on the same connection.
    EXPECT_EQ(states.front(), CLIENT_NET_SYNCING);
    EXPECT_EQ(states.back(), CLIENT_NET_PLAYING);
    std::vector<uint64_t> values;
    // A reconnect with a full cache sends a checksum and no keys, whereas the reload lists all
    // three.
    EXPECT_EQ(request_at(fake, 1, &values).count, 3u); // the reload reports what it holds
}

// First a well-formed sync whose numbers must be taken over, then a broken one that must leave the
// session playing.
TEST_F(AssetSync, RegistrySyncRenumbersAndAMalformedOneIsOnlyWarnedAbout) {
    ASSERT_NE(registries_init(), nullptr);
    // The layout is a u16 count of registries, then for each its name, a u32 count of entries, and
    // per entry a u32 index and a name. This body holds one registry with two entries, numbered 7
    // and 9.
    const std::vector<uint8_t> body = fake_body([](net_buffer_t *w) {
        net_buffer_write_u16(w, 1);
        net_buffer_write_string(w, "peer_kind");
        net_buffer_write_u32(w, 2);
        net_buffer_write_u32(w, 7);
        net_buffer_write_string(w, "base:thing");
        net_buffer_write_u32(w, 9);
        net_buffer_write_string(w, "base:other");
        return true;
    });
    fake.with_config([&](FakeConfig &config) { config.registry_sync = body; });
    log_capture_begin();
    play();
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Registry sync complete"), std::string::npos) << log;
    registry_t *registry = registries_instance_get()->get("peer_kind");
    ASSERT_NE(registry, nullptr);
    // The entry is second in the list but must have index 9, so the server's number is used and
    // not the position.
    EXPECT_EQ(registry_index_get(registry, "base:other"), 9u);

    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    // The first two bytes announce several registries and just one byte follows, so reading runs
    // out of data at the first name.
    fake.with_config([](FakeConfig &config) { config.registry_sync = {5, 0, 1}; });
    log_capture_begin();
    play();
    log = log_capture_end();
    EXPECT_NE(log.find("Malformed REGISTRY_SYNC, ignoring"), std::string::npos) << log;
    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    // Pending events are delivered while the registries still exist; shutting them down comes
    // last.
    events_flush();
    registries_shutdown(nullptr);
}

} // namespace
