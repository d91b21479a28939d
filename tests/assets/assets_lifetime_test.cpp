#include "assets_test_support.h"

#include "engine/platform/file.h"
#include "engine/reclaim.h"

#include <atomic>
#include <map>
#include <thread>

namespace {

void _lifetime_write(const TempDir &dir, const std::string &relative, const std::string &content) {
    std::string path = dir.file(relative);
    ASSERT_TRUE(file_dir_recursive_create(path.substr(0, path.rfind('/')).c_str()));
    ASSERT_TRUE(test_write_text(path, content));
}

std::string _doc_json(int round) {
    return R"({"round": )" + std::to_string(round) + R"(, "nested": {"list": [1, 2, 3], "name": "r)" +
           std::to_string(round) + R"("}})";
}

// What a reader saw in a document when it first got it; it must read the same as long as it holds it.
std::string _describe(const assets_json_doc_t *doc) {
    const json_value_t &nested = (*doc)["nested"];
    return std::to_string((*doc)["round"].GetInt()) + "/" + nested["name"].GetString() + "/" +
           std::to_string(nested["list"].Size());
}

// A reader holds what it looked up inside one read section and checks, again and again, that it reads as
// it did, while reloads on the test thread replace (and free) it. Sections are short but many of them
// span a reload, so held content outlives reloads; ASan reports any read of freed memory.
TEST_F(AssetsTest, ReadersKeepWhatTheyHoldAcrossReloadsInsideAReadSection) {
    TempDir own;
    TempDir overlay;
    _lifetime_write(own, "ns/doc.json", _doc_json(0));
    _lifetime_write(own, "ns/note.txt", "round 0");
    ASSERT_TRUE(assets_folder_load(own.path().c_str()));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> checks{0};
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> spanning_sections{0};
    std::thread reader([&] {
        while (!done.load()) {
            reclaim_read_scope_t read;
            std::map<const assets_json_doc_t *, std::string> held_docs;
            std::map<const char *, std::string> held_texts;
            auto verify = [&] {
                for (const auto &[doc, seen] : held_docs) {
                    mismatches += _describe(doc) != seen;
                }
                for (const auto &[text, seen] : held_texts) {
                    mismatches += seen != text;
                }
                checks++;
            };
            // A section ends once it has seen a second generation of the document, or after a bounded number
            // of looks: a section that waited for the next reload would hold that reload's grace period (and
            // its wait for what it replaced) until then, as no real reader does.
            for (int look = 0; look < 2000 && !done.load() && held_docs.size() < 2; ++look) {
                if (const assets_json_doc_t *doc = assets_json_get("ns:doc")) {
                    held_docs.emplace(doc, _describe(doc));
                }
                if (const char *text = assets_text_get("ns:note")) {
                    held_texts.emplace(text, text);
                }
                verify();
            }
            verify();
            spanning_sections += held_docs.size() > 1;
        }
    });

    for (int round = 1; round <= 100; round++) {
        _lifetime_write(own, "ns/doc.json", _doc_json(round));
        _lifetime_write(own, "ns/note.txt", "round " + std::to_string(round));
        ASSERT_TRUE(assets_reload());
        if (round % 10 == 0) {
            // A later folder merges into a document readers may hold: that happens in a copy.
            _lifetime_write(overlay, "ns/doc.json", R"({"nested": {"name": "merged", "list": [9]}})");
            ASSERT_TRUE(assets_folder_load(overlay.path().c_str()));
            ASSERT_TRUE(assets_folder_unload(overlay.path().c_str()));
        }
    }
    done = true;
    reader.join();

    EXPECT_GT(checks.load(), 0u);
    EXPECT_GT(spanning_sections.load(), 0u) << "no section held content across a reload";
    EXPECT_EQ(mismatches.load(), 0u);
    ASSERT_NE(assets_json_get("ns:doc"), nullptr);
    EXPECT_EQ(_describe(assets_json_get("ns:doc")), "100/r100/3");
    EXPECT_STREQ(assets_text_get("ns:note"), "round 100");
}

TEST_F(AssetsTest, MergingOverAHeldDocumentLeavesItUnchanged) {
    TempDir own;
    TempDir overlay;
    _lifetime_write(own, "ns/doc.json", _doc_json(1));
    _lifetime_write(overlay, "ns/doc.json", R"({"nested": {"name": "merged"}})");
    ASSERT_TRUE(assets_folder_load(own.path().c_str()));
    reclaim_read_scope_t read;
    const assets_json_doc_t *held = assets_json_get("ns:doc");
    ASSERT_NE(held, nullptr);

    ASSERT_TRUE(assets_folder_load(overlay.path().c_str()));
    const assets_json_doc_t *merged = assets_json_get("ns:doc");
    EXPECT_NE(merged, held);
    EXPECT_EQ(_describe(held), "1/r1/3");
    EXPECT_EQ(_describe(merged), "1/merged/3");
}

} // namespace
