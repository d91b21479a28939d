// Resident memory of the asset store across many reloads, with readers on other threads throughout: what
// a reload or an unload replaces is freed once the readers are done with it, so the process does not grow
// by one copy of the content per reload (a client that loads and unloads a server's streamed folder on
// every connect and disconnect must not carry a copy per server it visited).
//
// Both tests build a 14 MB folder (mostly the bytes of textures and sounds, some JSON and text) in a
// temporary folder and measure VmRSS from /proc/self/status after every one of 40 cycles. A store that
// kept what each cycle replaces would grow by the folder's size per cycle and pass twice the first cycle's
// figure within about ten cycles, so 40 cycles show the bound with room to spare, and every cycle is
// checked. The address sanitizer keeps freed blocks in a quarantine before it reuses them; this program
// caps that quarantine (below) so that the figure measures the store, not the sanitizer.
#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16";
}

namespace {

constexpr int kCycles = 40;
constexpr size_t kBinaryFiles = 12;
constexpr size_t kBinaryBytes = 1u << 20; // 12 MiB of textures and sounds
constexpr size_t kJsonFiles = 100;        // about 1 MiB of JSON
constexpr size_t kTextFiles = 20;         // about 1 MiB of text

void _write(const std::string &path, const std::string &content) {
    ASSERT_TRUE(file_dir_recursive_create(path.substr(0, path.rfind('/')).c_str()));
    ASSERT_TRUE(test_write_text(path, content));
}

// A folder of about 14 MB under the namespace ns. Every file's content depends on seed, so two folders
// made with different seeds differ everywhere.
void _folder_build(const TempDir &dir, const char *ns, uint32_t seed) {
    std::string bytes(kBinaryBytes, '\0');
    for (size_t f = 0; f < kBinaryFiles; ++f) {
        uint32_t x = seed * 2654435761u + static_cast<uint32_t>(f) + 1;
        for (char &c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        const char *kind = f % 2 ? "sounds/s" : "textures/t";
        _write(dir.file(std::string(ns) + "/" + kind + std::to_string(f) + (f % 2 ? ".ogg" : ".png")), bytes);
    }
    for (size_t f = 0; f < kJsonFiles; ++f) {
        std::string json = R"({"seed": )" + std::to_string(seed) + R"(, "list": [)";
        for (int i = 0; i < 600; ++i) {
            json += (i ? "," : "") + std::to_string(i * 7 + f);
        }
        json += R"(], "name": "doc)" + std::to_string(f) + R"("})";
        _write(dir.file(std::string(ns) + "/data/d" + std::to_string(f) + ".json"), json);
    }
    for (size_t f = 0; f < kTextFiles; ++f) {
        _write(dir.file(std::string(ns) + "/scripts/t" + std::to_string(f) + ".lua"),
               std::string(50000, static_cast<char>('a' + (seed + f) % 26)));
    }
}

uint64_t _rss() {
    mem_process_stats_t stats{};
    return mem_process_stats_get(&stats) ? stats.rss : 0;
}

// Readers that look up documents, texts and bytes of the namespace and read them, one short read section
// at a time, until stopped; each counts what it found.
class Readers {
public:
    Readers(const char *ns, int count) : ns_(ns) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, t] { run(t); });
        }
    }
    ~Readers() { stop(); }
    void stop() {
        stop_ = true;
        for (std::thread &t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    uint64_t found() const { return found_.load(); }
    uint64_t wrong() const { return wrong_.load(); }

private:
    void run(int t) {
        uint64_t found = 0;
        uint64_t wrong = 0;
        for (uint32_t i = static_cast<uint32_t>(t); !stop_.load(std::memory_order_relaxed); ++i) {
            const std::string doc_key = ns_ + ":data/d" + std::to_string(i % kJsonFiles);
            const std::string text_key = ns_ + ":scripts/t" + std::to_string(i % kTextFiles);
            const std::string blob_key = ns_ + ":textures/t" + std::to_string(2 * (i % (kBinaryFiles / 2)));
            reclaim_read_scope_t read;
            if (const assets_json_doc_t *doc = assets_json_get(doc_key.c_str())) {
                found++;
                wrong += !doc->IsObject() || !(*doc)["list"].IsArray() || (*doc)["list"].Size() != 600;
            }
            if (const char *text = assets_text_get(text_key.c_str())) {
                found++;
                wrong += text[0] == '\0' || text[49999] != text[0] || text[50000] != '\0';
            }
            uint64_t size = 0;
            if (const auto *bytes = static_cast<const unsigned char *>(
                    assets_binary_get(blob_key.c_str(), ASSET_KIND_TEXTURE, &size))) {
                found++;
                unsigned sum = 0;
                for (uint64_t at = 0; at < size; at += 4096) {
                    sum += bytes[at];
                }
                wrong += size != kBinaryBytes || bytes[size] != 0 || sum == 0xFFFFFFFFu;
            }
        }
        found_ += found;
        wrong_ += wrong;
    }

    std::string ns_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> found_{0};
    std::atomic<uint64_t> wrong_{0};
};

class AssetsMemory : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer's shadow memory swamps the figure and its pace makes 80 loads of 14 MB take
        // many minutes; the ordering of reads and frees is checked by the reader tests of each module.
        GTEST_SKIP() << "resident memory is not measured under the thread sanitizer";
#endif
        ASSERT_TRUE(intern_init());
        ASSERT_NE(logger_init(log_dir_.path().c_str(), LOG_WARN, false, "test"), nullptr);
        ASSERT_NE(events_init(), nullptr);
        iface_ = assets_init();
        ASSERT_NE(iface_, nullptr);
    }
    void TearDown() override {
        if (IsSkipped()) {
            return;
        }
        assets_shutdown(iface_);
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
    }

    // Runs the cycles, checking after each that the resident set stays within twice what it was after
    // the first, and stopping at the first cycle that breaks that (a store that keeps what it replaces
    // would otherwise grow by the folder's 14 MB per cycle).
    template <typename Cycle> void cycles(Cycle cycle) {
        uint64_t first = 0;
        for (int i = 1; i <= kCycles; ++i) {
            ASSERT_TRUE(cycle()) << "cycle " << i;
            events_flush();
            const uint64_t rss = _rss();
            ASSERT_GT(rss, 0u);
            if (i == 1) {
                first = rss;
            }
            ASSERT_LE(rss, 2 * first) << "cycle " << i << ": " << (rss >> 20) << " MiB resident, " << (first >> 20)
                                      << " MiB after the first";
        }
        printf("resident after the first cycle %llu MiB, after the last %llu MiB\n",
               static_cast<unsigned long long>(first >> 20), static_cast<unsigned long long>(_rss() >> 20));
    }

    TempDir log_dir_;
    assets_iface_t *iface_ = nullptr;
};

TEST_F(AssetsMemory, ReloadsOfAFourteenMegabyteFolderStayWithinTwiceTheFirst) {
    TempDir folder;
    _folder_build(folder, "big", 1);
    ASSERT_TRUE(assets_folder_load(folder.path().c_str()));

    Readers readers("big", 2);
    cycles([] { return assets_reload(); });
    readers.stop();
    EXPECT_GT(readers.found(), 0u);
    EXPECT_EQ(readers.wrong(), 0u);
}

TEST_F(AssetsMemory, LoadsAndUnloadsOfAnOutsideFolderStayWithinTwiceTheFirst) {
    TempDir own;
    _write(own.file("base/data/d0.json"), R"({"seed": 0, "list": []})");
    _write(own.file("base/scripts/main.lua"), "print('base')");
    TempDir outside;
    _folder_build(outside, "server", 2);
    // The server's folder also extends one of the program's documents, which then merges into a copy.
    _write(outside.file("base/data/d0.json"), R"({"list": [1, 2, 3]})");
    ASSERT_TRUE(assets_folder_load(own.path().c_str()));

    Readers readers("server", 2);
    cycles([&] {
        return assets_folder_load_outside(outside.path().c_str()) && assets_folder_unload(outside.path().c_str());
    });
    readers.stop();
    EXPECT_GT(readers.found(), 0u);
    EXPECT_EQ(readers.wrong(), 0u);
}

} // namespace
