// The seed files of the worlds folder's fuzz driver (world.json, dimension.json and disabled_plugins.json
// of one world, split at NUL bytes), whole and with a few hundred deterministic mutations: each world is
// listed, opened, reloaded and closed without harm, and an opened world's dimensions are objects.
#include "worlds/worlds_fixture.h"

#include <filesystem>
#include <random>

TEST_F(WorldsTest, CorpusWorldsAndTheirMutationsOpenSafely) {
    std::vector<std::string> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(test_source_path("tools/fuzz/corpus/worlds"))) {
        seeds.push_back(test_read_text(entry.path().string()));
    }
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(0x3041D);
    uint32_t opened = 0;
    log_capture_begin();
    for (int round = 0; round < 200; ++round) {
        std::string bytes = seeds[rng() % seeds.size()];
        for (int edits = round < 2 ? 0 : 1 + static_cast<int>(rng() % 3); edits > 0 && !bytes.empty(); --edits) {
            size_t at = rng() % bytes.size();
            switch (rng() % 4) {
            case 0:
                bytes[at] = "{}[]\",:0-.\\"[rng() % 11];
                break;
            case 1:
                bytes.erase(at, 1 + rng() % 8);
                break;
            case 2:
                bytes.insert(at, bytes.substr(rng() % bytes.size(), 1 + rng() % 16));
                break;
            default:
                bytes.resize(at);
                break;
            }
        }
        std::filesystem::remove_all(base());
        std::filesystem::create_directories(world_dir("w") + "/dimensions/overworld");
        const char *files[] = {"/world.json", "/dimensions/overworld/dimension.json", "/disabled_plugins.json"};
        size_t start = 0;
        for (const char *file : files) {
            size_t end = bytes.find('\0', start);
            ASSERT_TRUE(test_write_text(world_dir("w") + file, bytes.substr(start, end - start)));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        restart(0);
        char disabled[8][WORLDS_PLUGIN_NAME_SIZE];
        worlds_disabled_plugins_get("w", disabled, 8);
        world_entry_t *entry = worlds_test_find("w");
        if (entry && worlds_open(entry)) {
            ++opened;
            for (uint64_t i = 0; i < entry->dim_count; ++i) {
                ASSERT_NE(entry->dims[i].name, nullptr);
                ASSERT_TRUE(entry->dims[i].root && entry->dims[i].root->IsObject());
            }
            worlds_reload();
        }
        worlds_shutdown();
    }
    log_capture_end();
    EXPECT_GE(opened, 2u); // the seeds themselves open
}
