// Shared by the far-terrain tests: content with baked models installed as the render session's tables, a LOD
// cache, and chunks built column by column.
#pragma once

#include "render_fixture.h"

#include "render/lod_cache.h"
#include "render/render_tables.h"
#include "support/chunk_uniform.h"

#include <functional>

class LodFixture : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        std::vector<std::pair<std::string, std::string>> extra = {
            {"t/blocks/snow.json", R"({"texture": "t:snow"})"},
            {"t/blocks/sand.json", R"({"texture": "t:sand"})"},
            {"t/blocks/leaves.json", R"({"texture": "t:leaves", "solid": false})"},
            {"t/blocks/invisible.json", R"({"solid": true})"},
        };
        for (int i = 0; i < 20; ++i) {
            char name[64];
            snprintf(name, sizeof name, "t/blocks/m%02d.json", i);
            extra.push_back({name, std::string(R"({"texture": "t:m)") + std::to_string(i) + "\"}"});
        }
        start_content(extra);
        install_tables();
        cache_ = lod_cache_create(64ull << 20);
        ASSERT_NE(cache_, nullptr);
    }
    void TearDown() override {
        lod_cache_destroy(cache_);
        r_render_tables_set(nullptr, 0, nullptr, 0);
        RenderFixture::TearDown();
    }
    void install_tables() { r_render_tables_set(blocks_.data(), static_cast<uint32_t>(blocks_.size()), nullptr, 0); }

    static cell_word_t liquid(const char *name, uint8_t fill = 0) {
        return cell_word_make(block(name), 0, 0, 0, fill, CELL_PHASE_LIQUID);
    }
    // A chunk at pos filled with fill, then cells set by fn(x, y, z) -> word (0 keeps the fill).
    static chunk_t *make_chunk(chunk_pos_t pos, cell_word_t fill,
                               const std::function<cell_word_t(int, int, int)> &fn = nullptr) {
        chunk_t *c = chunk_create(pos);
        EXPECT_TRUE(test_chunk_uniform(c, fill));
        if (fn) {
            for (int y = 0; y < 64; ++y) {
                for (int z = 0; z < 64; ++z) {
                    for (int x = 0; x < 64; ++x) {
                        const cell_word_t w = fn(x, y, z);
                        if (w != 0) {
                            chunk_block_set(c, x, y, z, w);
                        }
                    }
                }
            }
        }
        return c;
    }
    // Puts the chunk into the cache and destroys it.
    bool put(chunk_t *c, uint16_t dimension = 0) {
        const bool ok = lod_cache_chunk_put(cache_, dimension, c);
        chunk_destroy(c);
        return ok;
    }
    // Ground of stone up to (not including) height h(x, z) in a chunk at pos, air above.
    static chunk_t *ground(chunk_pos_t pos, const std::function<int(int, int)> &h) {
        return make_chunk(pos, air(), [&](int x, int y, int z) { return y < h(x, z) ? solid("t:stone") : 0; });
    }

    lod_cache_t *cache_ = nullptr;
};

// Holds a cached chunk for a scope.
class Held {
public:
    Held(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos)
        : cache_(cache), chunk_(lod_cache_chunk_acquire(cache, dimension, pos)) {}
    ~Held() { lod_cache_chunk_release(cache_, chunk_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    const lod_chunk_t *get() const { return chunk_; }
    const lod_chunk_t *operator->() const { return chunk_; }
    explicit operator bool() const { return chunk_ != nullptr; }

private:
    lod_cache_t *cache_;
    lod_chunk_t *chunk_;
};
