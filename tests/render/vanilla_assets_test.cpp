// The content plug-in's own assets, loaded from the source tree: every block, item, shape and multiblock
// model bakes, every texture a definition or a baked face names exists and decodes with the client's image
// decoder, and every sound the definitions and the client name exists, decodes with the client's sound
// decoder, and (for the loops) runs on from its last sample into its first without a click.
#include "client/audio.h"
#include "client/image.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/multiblocks.h"

#include "render_fixture.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

class VanillaAssets : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        start({test_source_path("plugins/vanilla/assets")});
    }

    // Records where a texture key came from; a null key is a fault of its own (a face without texture).
    void texture(const char *key, const std::string &from) {
        if (key == nullptr) {
            ADD_FAILURE() << from << ": a face names no texture (it would draw the missing-texture layer)";
            return;
        }
        textures_[key].insert(from);
    }
    void faces(const model_baked_t &model, const std::string &from) {
        EXPECT_TRUE(model.renderable) << from;
        for (uint32_t i = 0; i < model.face_count; ++i) {
            texture(model.faces[i].texture, from);
        }
        if (model.wall) {
            faces(*model.wall, from + " (wall)");
        }
        if (model.ceiling) {
            faces(*model.ceiling, from + " (ceiling)");
        }
    }
    void sound(const char *key, const std::string &from, bool loop = false) {
        if (key != nullptr) {
            sounds_[key] = sounds_[key] || loop;
            sound_from_[key] = from;
        }
    }
    void sounds(const sound_ref_t &ref, const std::string &from, bool loop = false) {
        for (uint8_t i = 0; i < ref.count; ++i) {
            sound(ref.ids[i], from, loop);
        }
    }

    std::map<std::string, std::set<std::string>> textures_;
    std::map<std::string, bool> sounds_; // key -> played as a loop
    std::map<std::string, std::string> sound_from_;
};

template <typename Fn> void each_entry(registry_t *registry, Fn fn) {
    ASSERT_NE(registry, nullptr);
    registry_iterate(
        registry, [](const registry_entry_t *entry, void *user) { (*static_cast<Fn *>(user))(entry); }, &fn);
}

TEST_F(VanillaAssets, EveryModelBakesAndEveryTextureDecodes) {
    uint32_t blocks = 0;
    for (uint32_t i = 0; i < registry_slot_count(blocks_registry_get()); ++i) {
        const block_def_t *def = blocks_def_by_id(i);
        if (def == nullptr || def->kind == BLOCK_KIND_VOID || std::string(def->id) == "base:air") {
            continue;
        }
        const std::string from = std::string("block ") + def->id;
        model_baked_t model{};
        ASSERT_TRUE(model_bake(def, &model)) << from;
        model_bake_alternates(def, &model);
        if (def->placement_mode == BLOCK_PLACEMENT_FACE && def->wall_variant) {
            EXPECT_NE(model.wall, nullptr) << from << ": the wall model does not bake";
        }
        faces(model, from);
        texture(def->texture, from + " block texture");
        for (uint32_t phase = BLOCK_PHASE_SOLID; phase <= BLOCK_PHASE_GAS; ++phase) {
            if (def->visuals[phase].texture) {
                texture(def->visuals[phase].texture, from + " phase texture");
            }
        }
        model_baked_free(&model);
        ++blocks;
    }
    EXPECT_GE(blocks, 25u);

    uint32_t items = 0;
    for (uint32_t i = 1; i < registry_slot_count(items_registry_get()); ++i) {
        const item_def_t *def = items_def_by_id(i);
        if (def == nullptr) {
            continue;
        }
        const std::string from = std::string("item ") + def->id;
        ASSERT_NE(def->model, nullptr) << from;
        model_baked_t model{};
        ASSERT_TRUE(model_bake_item(def->model, def->texture, &model)) << from << " (" << def->model << ")";
        faces(model, from);
        model_baked_free(&model);
        ++items;
    }
    EXPECT_GE(items, 30u);

    uint32_t shapes = 0;
    for (uint32_t i = 1; i < registry_slot_count(shapes_registry_get()); ++i) {
        const shape_def_t *def = shapes_def_by_id(i);
        if (def == nullptr) {
            continue;
        }
        model_baked_t model{};
        ASSERT_NE(def->model, nullptr) << def->id;
        EXPECT_TRUE(model_bake_shape(def->model, def->volume, &model)) << def->id;
        EXPECT_EQ(model.full_cube, 0) << def->id << ": a partial shape must not hide its neighbours";
        EXPECT_NEAR(model.vertical_extent[1], std::string(def->id) == "base:shapes/slab" ? 0.5f : 1.0f, 1e-4f);
        model_baked_free(&model);
        ++shapes;
    }
    EXPECT_EQ(shapes, 4u);

    uint32_t multiblocks = 0;
    multiblocks_lock();
    each_entry(multiblocks_registry_get(), [&](const registry_entry_t *entry) {
        const auto *def = static_cast<const multiblock_def_t *>(entry->definition);
        if (def == nullptr) {
            return;
        }
        const block_def_t *master = blocks_def_get(def->master);
        ASSERT_NE(master, nullptr) << def->id;
        for (const char *key : {def->formed_model, def->lit_model}) {
            model_baked_t model{};
            ASSERT_NE(key, nullptr) << def->id;
            EXPECT_TRUE(model_bake_id(master, key, &model)) << def->id << " " << key;
            faces(model, std::string("multiblock ") + def->id + " " + key);
            model_baked_free(&model);
        }
        ++multiblocks;
    });
    multiblocks_unlock();
    EXPECT_EQ(multiblocks, 1u);

    ASSERT_FALSE(textures_.empty());
    for (const auto &[key, users] : textures_) {
        uint64_t size = 0;
        const void *bytes = assets_binary_get(key.c_str(), ASSET_KIND_TEXTURE, &size);
        ASSERT_NE(bytes, nullptr) << key << " is missing (named by " << *users.begin() << ")";
        uint32_t w = 0;
        uint32_t h = 0;
        char reason[128] = "";
        uint8_t *pixels = image_decode_rgba(bytes, size, &w, &h, reason, sizeof reason);
        ASSERT_NE(pixels, nullptr) << key << ": " << reason;
        // One size for all, so the texture array never rescales a layer.
        EXPECT_EQ(w, 16u) << key;
        EXPECT_EQ(h, 16u) << key;
        image_free(pixels);
    }
}

// Decodes a sound within the client's default bound on a sound's length and checks its level; for a loop, that the
// step from its last frame to its first is of the size of the steps inside it. Adds its decoded bytes to *decoded.
void sound_check(const std::string &key, bool loop, const std::string &from, uint64_t *decoded) {
    SCOPED_TRACE(key + " (named by " + from + ")");
    uint64_t size = 0;
    const void *bytes = assets_binary_get(key.c_str(), ASSET_KIND_AUDIO, &size);
    ASSERT_NE(bytes, nullptr) << "missing";
    float *samples = nullptr;
    uint32_t frames = 0;
    ASSERT_TRUE(audio_decode(bytes, size, AUDIO_SOUND_SECONDS_DEFAULT * AUDIO_RATE, &samples, &frames, nullptr));
    *decoded += static_cast<uint64_t>(frames) * 8;
    ASSERT_GT(frames, AUDIO_RATE / 50) << "shorter than 20 ms";
    EXPECT_LT(frames, AUDIO_RATE * 12u) << "longer than 12 s";
    double sum = 0;
    double peak = 0;
    double step_max = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = samples[i * 2];
        sum += v * v;
        peak = std::max(peak, std::fabs(v));
        if (i > 0) {
            step_max = std::max(step_max, std::fabs(v - samples[(i - 1) * 2]));
        }
    }
    const double rms_db = 10.0 * std::log10(sum / frames + 1e-20);
    const double peak_db = 20.0 * std::log10(peak + 1e-20);
    // The generator matches one-shots to -20 dBFS RMS and loops to -26; allow the encoder's drift.
    EXPECT_NEAR(rms_db, loop ? -26.0 : -20.0, 3.0);
    EXPECT_LT(peak_db, -1.0);
    if (loop) {
        // The generated loop joins exactly; Vorbis' edge frames and the resampling to the output rate bend
        // the first and last few samples a little, so the join may step up to three times the largest step
        // inside the sound (a click from an unfaded loop is a jump of the order of the peak).
        const double seam = std::fabs(samples[0] - samples[(frames - 1) * 2]);
        EXPECT_LE(seam, 3.0 * step_max) << "the loop clicks at its join";
    }
    mem_free(samples);
}

TEST_F(VanillaAssets, EverySoundExistsAndDecodes) {
    // What the client plays by fixed key.
    for (const char *key : {"base:sounds/place", "base:sounds/use", "base:sounds/pickup", "base:sounds/walk",
                            "base:sounds/jump", "base:sounds/land"}) {
        sound(key, "the client");
    }
    sound("base:sounds/falling", "the client", true);
    for (uint32_t i = 0; i < registry_slot_count(blocks_registry_get()); ++i) {
        const block_def_t *def = blocks_def_by_id(i);
        if (def == nullptr) {
            continue;
        }
        for (uint32_t s = 0; s < BLOCK_SOUND_COUNT; ++s) {
            sounds(def->sounds[s], def->id, s == BLOCK_SOUND_SUBMERGED);
        }
        for (const block_state_visual_t &visual : def->visuals) {
            sounds(visual.sound, def->id);
        }
    }
    for (uint32_t i = 0; i < registry_slot_count(weather_registry_get()); ++i) {
        const weather_def_t *def = weather_def_by_id(i);
        for (uint32_t e = 0; def != nullptr && e < def->effect_count; ++e) {
            const weather_effect_t &effect = def->effects[e];
            if (effect.type == WEATHER_EFFECT_SOUND) {
                sound(effect.sound.sound, def->id, effect.sound.loop != 0);
            } else if (effect.type == WEATHER_EFFECT_LIGHTNING) {
                sound(effect.lightning.sound, def->id);
            }
        }
    }
    uint32_t climate_loops = 0;
    for (uint32_t i = 0; i < registry_slot_count(climates_registry_get()); ++i) {
        const climate_def_t *def = climates_def_by_id(i);
        if (def == nullptr) {
            continue;
        }
        const ambience_sounds_t &amb = def->ambience_sounds;
        sound(amb.fire, def->id, true);
        sound(amb.submerged, def->id, true);
        for (const auto &band : amb.entries) {
            for (const ambience_entry_t &entry : band) {
                climate_loops += entry.loop != nullptr;
                sound(entry.loop, def->id, true);
                sounds(entry.effects, def->id);
                sounds(entry.music, def->id);
            }
        }
    }
    EXPECT_GE(climate_loops, 6u);
    EXPECT_GE(sounds_.size(), 25u);
    uint64_t decoded = 0;
    for (const auto &[key, loop] : sounds_) {
        sound_check(key, loop, sound_from_[key], &decoded);
        // Numbered variants are played in turn with the first: they must decode as well.
        for (int n = 2; n <= 8; ++n) {
            const std::string variant = key + std::to_string(n);
            if (assets_binary_get(variant.c_str(), ASSET_KIND_AUDIO, nullptr) == nullptr) {
                break;
            }
            sound_check(variant, loop, sound_from_[key], &decoded);
        }
    }
    // The client keeps every one of them decoded at once within its default sound cache, with room to spare.
    EXPECT_LT(decoded, (uint64_t{AUDIO_SOUND_CACHE_MB_DEFAULT} << 20) / 2);
}

} // namespace
