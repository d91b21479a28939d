// The clouds' noise textures kept on disk: read back only whole and for the running shaders and device.
#include "render/clouds_noise_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string _file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void _file_put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Key {
    uint8_t bytes[32];
};

Key _key(const std::vector<uint32_t> &vertex, const std::vector<uint32_t> &fragment, uint32_t driver = 7,
         uint8_t uuid0 = 1) {
    r_clouds_noise_source_t source{};
    source.vertex_words = vertex.data();
    source.vertex_word_count = vertex.size();
    source.fragment_words = fragment.data();
    source.fragment_word_count = fragment.size();
    source.format = 37;
    source.vendor_id = 0x10005;
    source.device_id = 0;
    source.driver_version = driver;
    source.uuid[0] = uuid0;
    Key key{};
    r_clouds_noise_key(&source, key.bytes);
    return key;
}

// Every texel distinct enough that a shifted or mixed-up copy shows.
std::vector<uint8_t> _texels(uint8_t seed) {
    std::vector<uint8_t> texels(r_clouds_noise_texel_bytes());
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 31u + (i >> 8) + seed);
    }
    return texels;
}

// The key changes with each thing the texels are rendered from, and only with those.
TEST(CloudsNoiseStore, KeyFollowsTheShadersAndTheDevice) {
    const std::vector<uint32_t> vertex = {0x07230203, 1, 2, 3}, fragment = {0x07230203, 4, 5};
    const Key base = _key(vertex, fragment);
    EXPECT_EQ(memcmp(base.bytes, _key(vertex, fragment).bytes, 32), 0);
    const Key changed[] = {
        _key({0x07230203, 1, 2, 4}, fragment),           // another vertex shader
        _key(vertex, {0x07230203, 4, 6}),                // another noise shader
        _key({0x07230203, 1, 2}, {3, 0x07230203, 4, 5}), // the same words split differently between the two
        _key(vertex, fragment, 8),                       // another driver version
        _key(vertex, fragment, 7, 2),                    // another pipeline-cache UUID
    };
    for (const Key &k : changed) {
        EXPECT_NE(memcmp(base.bytes, k.bytes, 32), 0);
    }
}

// A written file gives back exactly its texels for its key; anything else is not used, and only damage is warned
// about (a file of other shaders is simply replaced by the next write).
TEST(CloudsNoiseStore, OnlyAWholeFileForTheRunningKeyIsRead) {
    TempDir dir;
    const std::string path = dir.file("cache/clouds_noise.bin");
    const Key key = _key({1, 2}, {3, 4});
    const Key other = _key({1, 2}, {3, 5});
    const std::vector<uint8_t> texels = _texels(3);
    std::vector<uint8_t> out(texels.size());

    // Closed: nothing is read or written.
    r_clouds_noise_store_close();
    EXPECT_FALSE(r_clouds_noise_store_write(key.bytes, texels.data(), texels.size()));
    EXPECT_FALSE(r_clouds_noise_store_read(key.bytes, out.data(), out.size()));

    r_clouds_noise_store_open(path.c_str());
    EXPECT_FALSE(r_clouds_noise_store_write(key.bytes, texels.data(), texels.size() - 1)); // not the textures' size
    log_capture_begin();
    EXPECT_FALSE(r_clouds_noise_store_read(key.bytes, out.data(), out.size())); // not written yet
    ASSERT_TRUE(r_clouds_noise_store_write(key.bytes, texels.data(), texels.size()));
    EXPECT_TRUE(r_clouds_noise_store_read(key.bytes, out.data(), out.size()));
    EXPECT_EQ(out, texels);
    EXPECT_FALSE(r_clouds_noise_store_read(other.bytes, out.data(), out.size()));
    const std::string quiet = log_capture_end();
    EXPECT_EQ(quiet.find("Cloud noise file"), std::string::npos) << quiet;
    // Written through a temporary file that does not stay behind.
    uint32_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir.file("cache"))) {
        files += 1;
        EXPECT_EQ(entry.path().filename(), "clouds_noise.bin");
    }
    EXPECT_EQ(files, 1u);

    const std::string good = _file_bytes(path);
    ASSERT_EQ(good.size(), sizeof(r_clouds_noise_header_t) + texels.size());
    std::string flipped = good;
    flipped[sizeof(r_clouds_noise_header_t) + 12345] ^= 1;
    std::string other_magic = good;
    other_magic[0] ^= 1;
    std::string other_size = good;
    other_size[8] ^= 1; // the large texture's edge
    struct Case {
        const char *what;
        std::string bytes;
        const char *warning;
    } cases[] = {
        {"empty", "", "shorter than its header"},
        {"cut inside the header", good.substr(0, 40), "shorter than its header"},
        {"cut inside the texels", good.substr(0, good.size() - 1), "its size does not match its header"},
        {"bytes beyond the texels", good + "x", "its size does not match its header"},
        {"textures of another size", other_size, "its size does not match its header"},
        {"another program's file", other_magic, "not a cloud noise file of this program"},
        {"a texel changed", flipped, "its checksum does not match"},
    };
    for (const Case &c : cases) {
        _file_put(path, c.bytes);
        log_capture_begin();
        EXPECT_FALSE(r_clouds_noise_store_read(key.bytes, out.data(), out.size())) << c.what;
        const std::string log = log_capture_end();
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.what << ": " << log;
    }
    // The next write replaces a damaged file.
    ASSERT_TRUE(r_clouds_noise_store_write(key.bytes, texels.data(), texels.size()));
    EXPECT_TRUE(r_clouds_noise_store_read(key.bytes, out.data(), out.size()));
    EXPECT_EQ(out, texels);
    r_clouds_noise_store_close();
}

} // namespace
