// Render session start and end, the deferred buffer frees, and the accessors of the session's products.
#include "client/gpu_memory.h"
#include "client/graphics.h"
#include "client/window.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "render/bloom.h"
#include "render/clouds_noise_store.h"
#include "render/mesher.h"
#include "render/model_bake.h"
#include "render/msaa.h"
#include "render/r_lod.h"
#include "render/r_pipeline_store.h"
#include "render/r_play_internal.h"
#include "render/r_preview.h"
#include "render/r_shader.h"
#include "render/render_tables.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "render/sky.h"
#include "render/weather_draw.h"
#include "world/chunk_internal.h"

#include <cmath>
#include <cstring>
#include <malloc.h>

namespace {

constexpr const char *_TAG = "Renderer";

double _ms_since(uint64_t start_us) {
    return static_cast<double>(time_monotonic_us_get() - start_us) / 1000.0;
}

void _stage_done(uint32_t stage, uint64_t *start_us) {
    const double ms = _ms_since(*start_us);
    g_renderer.timings.stage_ms[stage] = ms;
    if (stage < RENDERER_START_STAGES - 1) {
        logger_log(LOG_INFO, _TAG, "Session begin: %s took %.1f ms", renderer_start_stage_name(stage), ms);
    }
    *start_us = time_monotonic_us_get();
}

void _models_free(model_baked_t **models, uint32_t *count) {
    if (*models) {
        for (uint32_t i = 0; i < *count; ++i) {
            model_baked_free(&(*models)[i]);
        }
        mem_free(*models);
    }
    *models = nullptr;
    *count = 0;
}

// ---- baking

bool _bake_blocks(void) {
    registry_t *registry = blocks_registry_get();
    const uint32_t slots = registry ? registry_slot_count(registry) : 0;
    if (slots == 0) {
        return true;
    }
    g_renderer.block_models = static_cast<model_baked_t *>(mem_calloc(slots, sizeof(model_baked_t)));
    if (!g_renderer.block_models) {
        return false;
    }
    g_renderer.block_model_count = slots;
    uint32_t renderable = 0;
    for (uint32_t id = 0; id < slots; ++id) {
        const block_def_t *def = blocks_def_by_id(id);
        model_baked_t *model = &g_renderer.block_models[id];
        if (!def || !model_bake(def, model)) {
            continue;
        }
        model_bake_alternates(def, model);
        if (def->kind == BLOCK_KIND_MODELED) {
            model->floodable = blocks_def_has_tag(id, "base:floodable") ? 1 : 0;
        }
        renderable += model->renderable ? 1 : 0;
    }
    logger_log(LOG_INFO, _TAG, "Baked %u renderable block model(s) of %u", renderable, slots);
    return true;
}

struct _formed_collect_t {
    uint32_t count;
    uint32_t baked;
};

void _formed_collect(const registry_entry_t *entry, void *user) {
    _formed_collect_t *collect = static_cast<_formed_collect_t *>(user);
    const multiblock_def_t *def = static_cast<const multiblock_def_t *>(entry->definition);
    if (!def || entry->index >= g_renderer.formed_count) {
        return;
    }
    const uint32_t index = entry->index;
    const block_def_t *master = def->master ? blocks_def_get(def->master) : nullptr;
    if (def->formed_model && !model_bake_id(master, def->formed_model, &g_renderer.formed_models[index])) {
        logger_log(LOG_WARN, _TAG, "Multiblock pattern #%u: formed_model '%s' did not bake", index, def->formed_model);
    }
    if (def->lit_model && !model_bake_id(master, def->lit_model, &g_renderer.lit_models[index])) {
        logger_log(LOG_WARN, _TAG, "Multiblock pattern #%u: lit_model '%s' did not bake", index, def->lit_model);
    }
    memcpy(&g_renderer.lit_flames[index], def->lit_flame, sizeof(mesher_lit_flame_t));
    collect->baked += g_renderer.formed_models[index].renderable ? 1 : 0;
}

bool _bake_multiblocks(void) {
    registry_t *registry = multiblocks_registry_get();
    if (!registry) {
        return true;
    }
    multiblocks_lock();
    const uint32_t slots = registry_slot_count(registry);
    bool ok = true;
    _formed_collect_t collect{};
    if (slots > 0) {
        g_renderer.formed_models = static_cast<model_baked_t *>(mem_calloc(slots, sizeof(model_baked_t)));
        g_renderer.lit_models = static_cast<model_baked_t *>(mem_calloc(slots, sizeof(model_baked_t)));
        g_renderer.lit_flames = static_cast<mesher_lit_flame_t *>(mem_calloc(slots, sizeof(mesher_lit_flame_t)));
        ok = g_renderer.formed_models && g_renderer.lit_models && g_renderer.lit_flames;
        if (ok) {
            g_renderer.formed_count = slots;
            registry_iterate(registry, _formed_collect, &collect);
        }
    }
    multiblocks_unlock();
    if (!ok) {
        return false;
    }
    r_mesher_formed_set(g_renderer.formed_models, g_renderer.lit_models, g_renderer.lit_flames,
                        g_renderer.formed_count);
    if (collect.baked > 0) {
        logger_log(LOG_INFO, _TAG, "Baked %u multiblock formed model(s)", collect.baked);
    }
    return true;
}

bool _bake_shapes(void) {
    registry_t *registry = shapes_registry_get();
    const uint32_t slots = registry ? registry_slot_count(registry) : 0;
    if (slots == 0) {
        return true;
    }
    g_renderer.shape_models = static_cast<model_baked_t *>(mem_calloc(slots, sizeof(model_baked_t)));
    if (!g_renderer.shape_models) {
        return false;
    }
    g_renderer.shape_model_count = slots;
    uint32_t baked = 0;
    for (uint32_t id = 1; id < slots; ++id) {
        const shape_def_t *def = shapes_def_by_id(id);
        if (!def || !def->model) {
            continue;
        }
        model_baked_t *model = &g_renderer.shape_models[id];
        if (model_bake_shape(def->model, def->volume, model)) {
            ++baked;
        }
        model->partial = (def->volume > 0.0f && def->volume < 1.0f) ? 1 : 0;
    }
    logger_log(LOG_INFO, _TAG, "Baked %u shape model(s) of %u", baked, slots);
    return true;
}

bool _bake_items(void) {
    registry_t *registry = items_registry_get();
    const uint32_t slots = registry ? registry_slot_count(registry) : 0;
    if (slots == 0) {
        return true;
    }
    g_renderer.item_models = static_cast<model_baked_t *>(mem_calloc(slots, sizeof(model_baked_t)));
    if (!g_renderer.item_models) {
        return false;
    }
    g_renderer.item_model_count = slots;
    uint32_t baked = 0;
    for (uint32_t id = 1; id < slots; ++id) {
        const item_def_t *def = items_def_by_id(id);
        if (!def) {
            continue;
        }
        model_baked_t *model = &g_renderer.item_models[id];
        const uint32_t block_id = def->block ? blocks_id_get(def->block) : 0;
        const block_def_t *block = block_id ? blocks_def_by_id(block_id) : nullptr;
        const model_baked_t *block_model =
            block_id < g_renderer.block_model_count ? &g_renderer.block_models[block_id] : nullptr;
        if (def->kind == ITEM_KIND_BLOCK && block && block->kind == BLOCK_KIND_MODELED && block_model &&
            block_model->renderable && block_model->face_count > 0) {
            // Its own copy of the block's faces: the layers and tints the session writes stay the item's.
            baked_face_t *faces =
                static_cast<baked_face_t *>(mem_alloc(block_model->face_count * sizeof(baked_face_t)));
            if (!faces) {
                continue;
            }
            memcpy(faces, block_model->faces, block_model->face_count * sizeof(baked_face_t));
            *model = *block_model;
            model->faces = faces;
            model->wall = nullptr;
            model->ceiling = nullptr;
            model->floodable = 0;
            model->non_solid = 0;
            model->displaces = 0;
            ++baked;
        } else if (def->model && model_bake_item(def->model, def->texture, model)) {
            model->non_solid = ((block && !block->solid) || !def->solid) ? 1 : 0;
            ++baked;
        }
    }
    logger_log(LOG_INFO, _TAG, "Baked %u loose-item model(s) of %u", baked, slots);
    return true;
}

void _tint_climate_collect(const registry_entry_t *entry, void *) {
    const climate_def_t *def = static_cast<const climate_def_t *>(entry->definition);
    if (!def || g_renderer.tint_count >= R_TINT_PALETTE_BYTES / 16) {
        return;
    }
    const uint32_t slot = g_renderer.tint_count++;
    g_renderer.tint_climates[slot] = static_cast<uint16_t>(entry->index);
    const uint32_t rgb = def->has_default_foliage_color ? def->default_foliage_color : 0xFFFFFF;
    g_renderer.tint_rows[slot][0] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    g_renderer.tint_rows[slot][1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    g_renderer.tint_rows[slot][2] = static_cast<float>(rgb & 0xFF) / 255.0f;
    g_renderer.tint_rows[slot][3] = 1.0f;
}

// Gives every quad of a baked model whose tint index t is 1..count the palette slot of colour tints[t - 1]: the
// fixed entries after the climate slots are searched for it, a new colour is appended while the palette has room,
// and with a full palette the slot stays 0 (no tint).
void _model_tints_resolve(model_baked_t *model, const uint32_t *tints, uint32_t count) {
    for (uint32_t f = 0; f < model->face_count; ++f) {
        baked_face_t &face = model->faces[f];
        face.tint_slot = 0;
        if (face.tint_index == 0 || face.tint_index == MODEL_TINT_NONE || face.tint_index > count) {
            continue;
        }
        const uint32_t color = tints[face.tint_index - 1] & 0xFFFFFFu;
        uint32_t slot = g_renderer.tint_count;
        while (slot < g_renderer.tint_size && g_renderer.tint_colors[slot] != color) {
            ++slot;
        }
        if (slot == g_renderer.tint_size) {
            if (g_renderer.tint_size >= R_TINT_PALETTE_SIZE) {
                continue;
            }
            g_renderer.tint_colors[g_renderer.tint_size++] = color;
        }
        face.tint_slot = static_cast<uint8_t>(slot);
    }
}

bool _tint_palette(void) {
    const uint32_t capacity = R_TINT_PALETTE_BYTES / 16;
    g_renderer.tint_climates = static_cast<uint16_t *>(mem_calloc(capacity, sizeof(uint16_t)));
    g_renderer.tint_rows = static_cast<float(*)[4]>(mem_calloc(capacity, sizeof(float[4])));
    if (!g_renderer.tint_climates || !g_renderer.tint_rows) {
        return false;
    }
    g_renderer.tint_count = 1;
    if (registry_t *climates = climates_registry_get()) {
        registry_iterate(climates, _tint_climate_collect, nullptr);
    }
    g_renderer.tint_count_plus_one = g_renderer.tint_count + 1;
    g_renderer.tint_size = g_renderer.tint_count;
    memset(g_renderer.tint_colors, 0, sizeof(g_renderer.tint_colors));
    g_renderer.tint_palette = r_tint_palette_t{};
    // Faces without a tint of their own take the definition's tint index.
    uint32_t def_tints = 0;
    for (uint32_t id = 0; id < g_renderer.block_model_count; ++id) {
        const block_def_t *def = blocks_def_by_id(id);
        if (!def || def->kind != BLOCK_KIND_STRATA || def->tint_index == BLOCK_TINT_INDEX_NONE) {
            continue;
        }
        model_baked_t *model = &g_renderer.block_models[id];
        for (uint32_t f = 0; f < model->face_count; ++f) {
            if (model->faces[f].tint_index == MODEL_TINT_NONE) {
                model->faces[f].tint_index = def->tint_index;
            }
        }
        ++def_tints;
    }
    // A model's own tint colours ("tints") take palette slots after the climates.
    for (uint32_t id = 0; id < g_renderer.block_model_count; ++id) {
        const block_def_t *def = blocks_def_by_id(id);
        if (def && def->tint_count > 0) {
            _model_tints_resolve(&g_renderer.block_models[id], def->tints, def->tint_count);
        }
    }
    for (uint32_t id = 1; id < g_renderer.item_model_count; ++id) {
        const item_def_t *def = items_def_by_id(id);
        if (!def || def->tint_index == ITEM_TINT_INDEX_NONE) {
            continue;
        }
        model_baked_t *model = &g_renderer.item_models[id];
        for (uint32_t f = 0; f < model->face_count; ++f) {
            if (model->faces[f].tint_index == MODEL_TINT_NONE) {
                model->faces[f].tint_index = def->tint_index;
            }
        }
        ++def_tints;
    }
    for (uint32_t id = 1; id < g_renderer.item_model_count; ++id) {
        const item_def_t *def = items_def_by_id(id);
        if (!def) {
            continue;
        }
        // A block item drawn with its block's faces keeps the block's colours unless it names its own.
        const uint32_t block_id = def->block ? blocks_id_get(def->block) : 0;
        const block_def_t *block = block_id ? blocks_def_by_id(block_id) : nullptr;
        if (def->tint_count > 0) {
            _model_tints_resolve(&g_renderer.item_models[id], def->tints, def->tint_count);
        } else if (block && block->tint_count > 0) {
            _model_tints_resolve(&g_renderer.item_models[id], block->tints, block->tint_count);
        }
    }
    logger_log(LOG_INFO, _TAG, "Tint palette: %u climate slot(s), %u def tint(s)", g_renderer.tint_count - 1,
               def_tints);
    return true;
}

// ---- materials

bool _materials_build(void) {
    const char *solid = intern_get(blocks_phase_shader_default(0));
    const char *liquid = intern_get(blocks_phase_shader_default(1));
    const char *gas = intern_get(blocks_phase_shader_default(2));
    const char *defaults[3] = {solid, liquid, gas};
    g_renderer.default_material = _material_get(solid, 0, 0);
    if (g_renderer.default_material < 0) {
        return false;
    }
    _material_get(solid, 0, 1);
    _material_get(liquid, 1, 1);
    _material_get(gas, 2, 1);
    const uint16_t fallback = static_cast<uint16_t>(g_renderer.default_material);

    const uint32_t blocks = g_renderer.block_model_count;
    if (blocks > 0) {
        g_renderer.material_map = static_cast<uint16_t *>(mem_calloc(blocks * 3, sizeof(uint16_t)));
        g_renderer.lod_material_map = static_cast<uint16_t *>(mem_calloc(blocks * 3, sizeof(uint16_t)));
        g_renderer.fire_materials = static_cast<int8_t *>(mem_calloc(blocks, sizeof(int8_t)));
        if (!g_renderer.material_map || !g_renderer.lod_material_map || !g_renderer.fire_materials) {
            return false;
        }
        g_renderer.material_map_blocks = blocks;
        g_renderer.fire_material_count = blocks;
    }
    // Solid blocks whose faces have no see-through texel go to an opaque material without the alpha test. A formed
    // multiblock member draws its pattern's model in its block's material, so a pattern model with see-through
    // texels keeps every block on the alpha-tested material.
    bool whole_ok = true;
    for (uint32_t i = 0; i < g_renderer.formed_count && whole_ok; ++i) {
        whole_ok = _model_whole(&g_renderer.formed_models[i]) && _model_whole(&g_renderer.lit_models[i]);
    }
    uint32_t whole_blocks = 0;
    for (uint32_t id = 0; id < blocks; ++id) {
        const block_def_t *def = blocks_def_by_id(id);
        for (uint32_t phase = 0; phase < 3; ++phase) {
            int32_t material;
            if (!def) {
                material = _material_get(defaults[phase], phase, 0);
            } else {
                const block_state_visual_t *visual = blocks_def_state_visual(def, phase);
                const char *shader = visual && visual->shader ? intern_get(visual->shader) : defaults[phase];
                const uint32_t variant = _material_variant(def->transparency[phase]);
                if (phase == 0 && variant == 0 && whole_ok && _model_whole(&g_renderer.block_models[id])) {
                    material = _material_whole_get(shader, phase);
                    whole_blocks += material >= 0 ? 1 : 0;
                } else {
                    material = _material_get(shader, phase, variant);
                }
            }
            if (material < 0) {
                material = fallback;
            }
            g_renderer.material_map[id * 3 + phase] = static_cast<uint16_t>(material);
            const r_material_t &m = g_renderer.materials[material];
            int32_t lod = material;
            if (m.substitute) {
                g_renderer.block_models[id].displaces = 1;
                lod = _material_get(defaults[phase], phase, m.substitute_variant);
                if (lod < 0) {
                    lod = fallback;
                }
            }
            g_renderer.lod_material_map[id * 3 + phase] = static_cast<uint16_t>(lod);
        }
        int32_t fire = -1;
        if (def && def->fire_shader) {
            fire = _material_get(intern_get(def->fire_shader), 2, 1);
        }
        g_renderer.fire_materials[id] = static_cast<int8_t>(fire);
    }
    const uint32_t items = g_renderer.item_model_count;
    if (items > 0) {
        g_renderer.item_materials = static_cast<int16_t *>(mem_calloc(items, sizeof(int16_t)));
        g_renderer.item_no_block_model = static_cast<uint8_t *>(mem_calloc(items, 1));
        if (!g_renderer.item_materials || !g_renderer.item_no_block_model) {
            return false;
        }
        g_renderer.item_material_count = items;
    }
    for (uint32_t id = 0; id < items; ++id) {
        const item_def_t *def = id ? items_def_by_id(id) : nullptr;
        int32_t material = (def && def->shader) ? _material_get(intern_get(def->shader), 0, 0) : -1;
        g_renderer.item_materials[id] = static_cast<int16_t>(material < 0 ? fallback : material);
        if (def && def->block) {
            const uint32_t block = blocks_id_get(def->block);
            g_renderer.item_no_block_model[id] =
                (block >= blocks || !g_renderer.block_models[block].renderable) ? 1 : 0;
        }
    }
    logger_log(LOG_INFO, _TAG, "Built %u render material(s)", g_renderer.material_count);
    logger_log(LOG_DEBUG, _TAG, "%u block(s) drawn without the alpha test", whole_blocks);
    return true;
}

// ---- teardown shared by the end and a failed start

void _session_teardown(void) {
    if (g_renderer.vk) {
        vk_device_wait_idle(g_renderer.vk);
    }
    _terrain_session_end();
    r_play_session_end();
    r_block_preview_reset();
    if (g_renderer.edit_lane) {
        thread_pool_destroy(g_renderer.edit_lane);
    }
    if (g_renderer.mesh_pool) {
        thread_pool_destroy(g_renderer.mesh_pool);
    }
    g_renderer.edit_lane = nullptr;
    g_renderer.mesh_pool = nullptr;
    if (g_renderer.done_mutex_ready) {
        thread_mutex_destroy(&g_renderer.done_mutex);
        g_renderer.done_mutex_ready = 0;
    }
    // The tables the mesher's workers read go once the pools are gone.
    r_render_tables_set(nullptr, 0, nullptr, 0);
    if (g_renderer.vk) {
        vk_device_wait_idle(g_renderer.vk);
    }
    _pending_flush();
    mem_free(g_renderer.deferred);
    g_renderer.deferred = nullptr;
    g_renderer.deferred_count = g_renderer.deferred_capacity = 0;
    if (g_renderer.lod_pool) {
        thread_pool_destroy(g_renderer.lod_pool);
        g_renderer.lod_pool = nullptr;
    }
    r_lod_session_end();
    if (g_renderer.vk) {
        _player_box_destroy();
        _pending_flush();
        _atmos_session_end();
        _materials_destroy();
        _pipeline_destroy();
        _textures_destroy();
        r_sky_destroy(g_renderer.vk, g_renderer.sky);
        r_weather_destroy(g_renderer.vk, g_renderer.weather);
        r_bloom_destroy(g_renderer.vk, g_renderer.bloom);
        // Every pipeline the session made is in the driver's cache now: written back for the next start.
        r_pipeline_store_close(g_renderer.vk);
    }
    r_clouds_noise_store_close();
    g_renderer.sky = nullptr;
    g_renderer.weather = nullptr;
    g_renderer.bloom = nullptr;

    r_mesher_formed_set(nullptr, nullptr, nullptr, 0);
    _models_free(&g_renderer.block_models, &g_renderer.block_model_count);
    _models_free(&g_renderer.shape_models, &g_renderer.shape_model_count);
    _models_free(&g_renderer.item_models, &g_renderer.item_model_count);
    uint32_t formed = g_renderer.formed_count;
    _models_free(&g_renderer.formed_models, &formed);
    _models_free(&g_renderer.lit_models, &g_renderer.formed_count);
    mem_free(g_renderer.lit_flames);
    g_renderer.lit_flames = nullptr;
    mem_free(g_renderer.tint_climates);
    mem_free(g_renderer.tint_rows);
    g_renderer.tint_climates = nullptr;
    g_renderer.tint_rows = nullptr;
    g_renderer.tint_count = g_renderer.tint_count_plus_one = 0;
    mem_free(g_renderer.material_map);
    mem_free(g_renderer.lod_material_map);
    mem_free(g_renderer.fire_materials);
    mem_free(g_renderer.item_materials);
    mem_free(g_renderer.item_no_block_model);
    g_renderer.material_map = g_renderer.lod_material_map = nullptr;
    g_renderer.fire_materials = nullptr;
    g_renderer.item_materials = nullptr;
    g_renderer.item_no_block_model = nullptr;
    g_renderer.material_map_blocks = g_renderer.fire_material_count = g_renderer.item_material_count = 0;
    g_renderer.default_material = -1;

    if (g_renderer.mouse_captured) {
        window_relative_mouse_set(false);
        g_renderer.mouse_captured = 0;
    }
    r_msaa_reset();
    // The shader compiler's tables go with the session that compiled with them.
    r_shader_system_shutdown();
    g_renderer.session_active = 0;
    g_renderer.ready = 0;
}

void _destroy_pair(VkBuffer a, gpu_allocation_t *allocation_a, VkBuffer b, gpu_allocation_t *allocation_b) {
    gpu_buffer_destroy(g_renderer.vk->allocator, a, allocation_a);
    gpu_buffer_destroy(g_renderer.vk->allocator, b, allocation_b);
}

bool _start_fail(client_network_t *network) {
    _session_teardown();
    logger_log(LOG_ERROR, _TAG, "World session failed to start (assets missing or unusable) — leaving the world");
    if (network) {
        client_network_disconnect_reason(network, "Renderer failed: server assets missing or broken");
    }
    return false;
}

} // namespace

void r_tint_palette_refresh(int32_t season, const char *season_id) {
    if (!g_renderer.tint_rows) {
        return;
    }
    r_tint_palette_input_t input{};
    input.slot_climates = g_renderer.tint_climates;
    input.climate_slot_count = g_renderer.tint_count ? g_renderer.tint_count - 1 : 0;
    input.palette_size = g_renderer.tint_size;
    input.fixed_colors = g_renderer.tint_colors;
    input.fixed_color_count = R_TINT_PALETTE_SIZE;
    input.season_id = season_id;
    if (!r_tint_palette_update(&g_renderer.tint_palette, &input, season)) {
        return;
    }
    memcpy(g_renderer.tint_rows, g_renderer.tint_palette.entries, sizeof(g_renderer.tint_palette.entries));
    r_tint_buffer_write(g_renderer.tint_palette.entries);
    r_block_preview_invalidate();
}

uint32_t _material_variant(float transparency) {
    if (!(transparency >= 0.0f)) {
        return 0;
    }
    const float t = transparency < 1.0f ? transparency : 1.0f;
    return std::lround((1.0f - t) * 255.0f) != 255 ? 1 : 0;
}

static r_test_fault_fn s_test_fault = nullptr;
static void *s_test_fault_user = nullptr;

void r_test_fault_set(r_test_fault_fn fn, void *user) {
    s_test_fault = fn;
    s_test_fault_user = user;
}

static bool _test_fault(uint32_t step) {
    return s_test_fault && s_test_fault(step, s_test_fault_user);
}

// Frames between the end of a session and the second heap trim (more than the frames in flight).
static constexpr uint32_t _HEAP_TRIM_FRAMES = 4;
static uint32_t s_heap_trim_frames = 0;

bool _session_start(client_network_t *network) {
    const uint64_t start_us = time_monotonic_us_get();
    _session_heap_policy_set(true);
    s_heap_trim_frames = 0;
    // The session's shaders compile with one set of the compiler's tables, built by the first and kept until the
    // teardown (which every failed start runs too).
    r_shader_system_init();
    uint64_t stage_us = start_us;
    g_renderer.timings = renderer_start_timings_t{};
    g_renderer.timings_valid = 0;
    vk_context_t *vk = graphics_vk_get(g_renderer.graphics);
    if (!vk) {
        return _start_fail(network);
    }
    g_renderer.vk = vk;
    r_play_presses_forget();
    r_buffer_pools_make();
    // Compiled shaders are kept in the client's cache folder, so a later start compiles only what changed.
    r_shader_cache_open(R_SHADER_CACHE_DIR);
    r_pipeline_store_open(vk, R_PIPELINE_STORE_PATH);
    // The clouds' noise textures likewise: rendered once, then read from their file.
    r_clouds_noise_store_open(R_CLOUDS_NOISE_STORE_PATH);

    const uint32_t hardware = thread_hardware_concurrency();
    const uint32_t v = (hardware > 3 ? hardware : 3) - 1;
    g_renderer.mesh_pool = thread_pool_create_background(v - v / 2);
    g_renderer.lod_pool = thread_pool_create_background(v / 2);
    g_renderer.edit_lane = thread_pool_create(1);
    g_renderer.done_mutex_ready = thread_mutex_init(&g_renderer.done_mutex) ? 1 : 0;
    if (!g_renderer.mesh_pool || !g_renderer.lod_pool || !g_renderer.edit_lane || !g_renderer.done_mutex_ready) {
        return _start_fail(network);
    }

    if (!_bake_blocks() || !_bake_multiblocks()) {
        return _start_fail(network);
    }
    _stage_done(0, &stage_us);
    if (!_bake_shapes()) {
        return _start_fail(network);
    }
    _stage_done(1, &stage_us);
    if (!_bake_items()) {
        return _start_fail(network);
    }
    _stage_done(2, &stage_us);
    if (!_tint_palette()) {
        return _start_fail(network);
    }
    _stage_done(3, &stage_us);
    if (!_textures_build()) {
        return _start_fail(network);
    }
    _stage_done(4, &stage_us);
    r_msaa_reset();

    g_renderer.msaa_wanted = r_msaa_wanted(vk);
    g_renderer.bloom = r_bloom_create(vk);
    if (g_renderer.bloom) {
        r_msaa_latch(vk);
        _msaa_fallback_apply(); // a multisampled session needs its scene target, or it draws single-sample
    } else {
        logger_log(LOG_WARN, _TAG,
                   "Bloom unavailable (post shaders missing?) — MSAA is off with it, it needs the same target");
    }
    if (!_pipeline_build()) {
        return _start_fail(network);
    }
    _stage_done(5, &stage_us);
    g_renderer.material_count = 0;
    if (!_materials_build()) {
        return _start_fail(network);
    }
    _stage_done(6, &stage_us);
    r_render_tables_set(g_renderer.block_models, g_renderer.block_model_count, g_renderer.fire_materials,
                        g_renderer.fire_material_count);

    // Pass objects: the sky is the one the session cannot do without.
    g_renderer.sky = r_sky_create(vk);
    if (!g_renderer.sky) {
        return _start_fail(network);
    }
    g_renderer.weather = _test_fault(R_TEST_STEP_WEATHER_VISUALS) ? nullptr : r_weather_create(vk);
    if (!g_renderer.weather) {
        logger_log(LOG_WARN, _TAG, "Weather visuals unavailable — clouds/overlays disabled");
    }
    if (!r_lod_session_begin()) {
        logger_log(LOG_WARN, _TAG, "LOD cache unavailable — far terrain disabled");
    }
    if (!_player_box_create()) {
        logger_log(LOG_WARN, _TAG, "Failed to build the remote-player box mesh");
    }
    _dimension_load();
    _atmos_session_start(network);
    _stage_done(7, &stage_us);

    // Player and camera.
    double spawn[3] = {0.0, 0.0, 0.0};
    uint16_t dimension = 0;
    client_network_spawn_get(network, spawn, &dimension);
    r_camera_init(&g_renderer.camera, spawn[0], spawn[1], spawn[2]);
    const bool saved = g_renderer.saved_valid && g_renderer.saved_epoch == client_network_join_epoch_get(network);
    if (saved) {
        memcpy(spawn, g_renderer.saved_position, sizeof(spawn));
        dimension = g_renderer.saved_dimension;
        r_camera_look_set(&g_renderer.camera, g_renderer.saved_yaw, g_renderer.saved_pitch);
    }
    g_renderer.move = player_move_state_t{};
    g_renderer.move.x = spawn[0];
    g_renderer.move.y = spawn[1];
    g_renderer.move.z = spawn[2];
    g_renderer.dimension = dimension;
    g_renderer.move_accumulator = 0.0f;
    g_renderer.remote_count = 0;

    thread_mutex_lock(&g_renderer.camera_mutex);
    if (!saved) {
        g_renderer.request_lock = 0;
        g_renderer.request_position = 0;
        g_renderer.request_direction = 0;
    }
    g_renderer.locked = g_renderer.request_lock;
    g_renderer.detached = 0;
    if (g_renderer.locked && saved) {
        memcpy(g_renderer.camera.position, g_renderer.saved_camera, sizeof(g_renderer.saved_camera));
    } else {
        g_renderer.camera.position[0] = static_cast<float>(spawn[0]);
        g_renderer.camera.position[1] = static_cast<float>(spawn[1] + R_EYE_HEIGHT);
        g_renderer.camera.position[2] = static_cast<float>(spawn[2]);
    }
    thread_mutex_unlock(&g_renderer.camera_mutex);

    for (int i = 0; i < 3; ++i) {
        g_renderer.spawn_chunk[i] = static_cast<int32_t>(std::floor(spawn[i] / 64.0));
        g_renderer.camera_chunk[i] = g_renderer.spawn_chunk[i];
    }
    g_renderer.frame = 0;
    g_renderer.last_update_ms = time_monotonic_ms_get();
    g_renderer.session_start_ms = g_renderer.last_update_ms;
    g_renderer.ready = 0;
    g_renderer.session_active = 1;
    g_renderer.timings.total_ms = _ms_since(start_us);
    g_renderer.timings_valid = 1;
    logger_log(LOG_INFO, _TAG, "World session started (spawn %.1f,%.1f,%.1f dim %u)", spawn[0], spawn[1], spawn[2],
               dimension);
    return true;
}

void _session_end(void) {
    client_network_t *network = client_network_get();
    g_renderer.saved_valid = network ? 1 : 0;
    g_renderer.saved_epoch = network ? client_network_join_epoch_get(network) : 0;
    g_renderer.saved_position[0] = g_renderer.move.x;
    g_renderer.saved_position[1] = g_renderer.move.y;
    g_renderer.saved_position[2] = g_renderer.move.z;
    g_renderer.saved_dimension = g_renderer.dimension;
    g_renderer.saved_yaw = g_renderer.camera.yaw;
    g_renderer.saved_pitch = g_renderer.camera.pitch;
    memcpy(g_renderer.saved_camera, g_renderer.camera.position, sizeof(g_renderer.saved_camera));
    // The menu's heap thresholds apply before the teardown: the session's worker threads free their scratch and
    // end during it, and a worker's arena gives back the free memory at its top only while frees come in, so with
    // the world's thresholds each arena kept tens of MB that no later trim can reach.
    _session_heap_policy_set(false);
    _session_teardown();
    // The empty memory blocks the allocator kept against churn go back to the system with the session.
    if (g_renderer.vk) {
        const uint64_t trimmed = gpu_allocator_trim(g_renderer.vk->allocator);
        logger_log(LOG_DEBUG, _TAG, "%llu MB of empty GPU memory blocks freed",
                   static_cast<unsigned long long>(trimmed >> 20));
    }
    // What the session freed on the heap stays with the C library, in the arena of each thread that allocated it
    // (the mesh and far-terrain workers', the driver's), until it is handed back: the menu after leaving holds
    // about what it held before joining rather than the world's peak.
    // The blocks the chunk pools keep for the next chunk go first: no chunk is made until the next world.
    mem_process_stats_t before{};
    mem_process_stats_get(&before);
    chunk_pool_drain();
    malloc_trim(0);
    mem_process_stats_t after{};
    mem_process_stats_get(&after);
    logger_log(LOG_DEBUG, _TAG, "Free heap memory handed back: %llu MB resident, %llu MB before",
               static_cast<unsigned long long>(after.rss >> 20), static_cast<unsigned long long>(before.rss >> 20));
    // What is freed after this point (the frames still in flight, the network's and the workers' last records)
    // is handed back by a second trim a few frames later.
    s_heap_trim_frames = _HEAP_TRIM_FRAMES;
    logger_log(LOG_INFO, _TAG, "World session ended");
}

void _session_heap_trim_frame(void) {
    if (s_heap_trim_frames == 0 || --s_heap_trim_frames > 0) {
        return;
    }
    malloc_trim(0);
    mem_process_stats_t stats{};
    mem_process_stats_get(&stats);
    logger_log(LOG_DEBUG, _TAG, "Free heap memory handed back after leaving: %llu MB resident",
               static_cast<unsigned long long>(stats.rss >> 20));
}

void _session_heap_policy_set(bool in_world) {
    // By default the C library raises its thresholds as large blocks are freed: a block up to 32 MB is then kept
    // in the heap instead of being mapped on its own, and a thread's arena keeps up to 64 MB of free memory at its
    // top, which malloc_trim never hands back (it trims the free blocks inside the arenas and the main heap's top
    // only). A world session's mesh and far-terrain workers and the driver's threads each leave such a top behind,
    // and after leaving the menu held twice its memory. So the thresholds are set, not learnt: in a world they
    // stand where the C library's own would end up (the large blocks a frame and a mesh job use are reused, not
    // mapped and faulted in again every time); outside one an arena keeps under 2 MB of free top and a block of
    // 4 MB or more gets its own mapping, which goes back to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, in_world ? 32 << 20 : 4 << 20);
    mallopt(M_TRIM_THRESHOLD, in_world ? 64 << 20 : 2 << 20);
}

void r_buffers_defer_free(VkBuffer a, gpu_allocation_t *allocation_a, VkBuffer b, gpu_allocation_t *allocation_b) {
    if (!a && !b) {
        return;
    }
    if (g_renderer.deferred_count == g_renderer.deferred_capacity) {
        const uint32_t capacity = g_renderer.deferred_capacity ? g_renderer.deferred_capacity * 2 : 32;
        void *grown = mem_realloc(g_renderer.deferred, capacity * sizeof(r_deferred_free_t));
        if (!grown) {
            // No room to wait: make sure no frame reads them any more and free them now.
            if (g_renderer.vk) {
                vk_device_wait_idle(g_renderer.vk);
                _destroy_pair(a, allocation_a, b, allocation_b);
            }
            return;
        }
        g_renderer.deferred = static_cast<r_deferred_free_t *>(grown);
        g_renderer.deferred_capacity = capacity;
    }
    g_renderer.deferred[g_renderer.deferred_count++] = {a, allocation_a, b, allocation_b,
                                                        g_renderer.frame + R_DEFERRED_FRAMES};
}

uint32_t _deferred_release_due(void) {
    uint32_t released = 0;
    // The cap spreads the cost of many frees over frames. When frames come slowly (a starved machine) and each
    // retires more buffers than the cap frees, the backlog and the memory it holds would grow without end: past
    // R_DEFERRED_BACKLOG_MAX records every due record is freed in this frame.
    const uint32_t cap = g_renderer.deferred_count > R_DEFERRED_BACKLOG_MAX ? UINT32_MAX : R_DEFERRED_PER_FRAME_MAX;
    for (uint32_t i = 0; i < g_renderer.deferred_count && released < cap;) {
        r_deferred_free_t &record = g_renderer.deferred[i];
        if (record.frame <= g_renderer.frame) {
            if (g_renderer.vk) {
                _destroy_pair(record.buffer_a, record.allocation_a, record.buffer_b, record.allocation_b);
            }
            record = g_renderer.deferred[--g_renderer.deferred_count];
            ++released;
        } else {
            ++i;
        }
    }
    return released;
}

void _pending_flush(void) {
    if (!g_renderer.vk || g_renderer.deferred_count == 0) {
        return;
    }
    for (uint32_t i = 0; i < g_renderer.deferred_count; ++i) {
        const r_deferred_free_t &record = g_renderer.deferred[i];
        _destroy_pair(record.buffer_a, record.allocation_a, record.buffer_b, record.allocation_b);
    }
    g_renderer.deferred_count = 0;
}

// ---- accessors of the session's products

uint32_t r_tint_slot_icon(void) {
    if (g_renderer.tint_count <= 1) {
        return 0;
    }
    for (uint32_t slot = 1; slot < g_renderer.tint_count; ++slot) {
        if (g_renderer.tint_climates[slot] == 0) {
            return slot;
        }
    }
    return 1;
}

uint32_t r_tint_slot_column(double x, double z) {
    if (g_renderer.tint_count <= 1) {
        return 0;
    }
    client_network_t *network = client_network_get();
    const uint16_t climate =
        network ? client_network_climate_at(network, g_renderer.dimension, static_cast<int32_t>(std::floor(x)),
                                            static_cast<int32_t>(std::floor(z)))
                : 0;
    for (uint32_t slot = 1; slot < g_renderer.tint_count; ++slot) {
        if (g_renderer.tint_climates[slot] == climate) {
            return slot;
        }
    }
    return 1;
}

VkDescriptorSet r_preview_desc_set_get(void) {
    return g_renderer.preview_set;
}

thread_pool_t *r_mesh_pool_get(void) {
    return g_renderer.mesh_pool;
}

thread_pool_t *r_lod_pool_get(void) {
    return g_renderer.lod_pool;
}

const uint16_t *r_material_map_get(void) {
    return g_renderer.material_map;
}

const uint16_t *r_lod_material_map_get(void) {
    return g_renderer.lod_material_map;
}

VkPipeline r_item_pipeline_get(uint16_t item_id) {
    if (g_renderer.material_count == 0 || g_renderer.default_material < 0) {
        return VK_NULL_HANDLE;
    }
    int32_t material = g_renderer.default_material;
    if (item_id < g_renderer.item_material_count && g_renderer.item_materials[item_id] >= 0) {
        material = g_renderer.item_materials[item_id];
    }
    return g_renderer.materials[material].pipeline;
}

bool r_session_gpu_get(r_session_gpu_t *out) {
    if (!out || !g_renderer.session_active || g_renderer.material_count == 0 || g_renderer.default_material < 0 ||
        !g_renderer.materials[g_renderer.default_material].pipeline || !g_renderer.block_models) {
        return false;
    }
    out->vk = g_renderer.vk;
    out->default_pipeline = g_renderer.materials[g_renderer.default_material].pipeline;
    out->layout = g_renderer.block_layout;
    out->frame_set = g_renderer.frame_sets[g_renderer.vk->frame_index];
    out->block_models = g_renderer.block_models;
    out->block_model_count = g_renderer.block_model_count;
    out->item_models = g_renderer.item_models;
    out->item_model_count = g_renderer.item_model_count;
    out->shape_models = g_renderer.shape_models;
    out->shape_model_count = g_renderer.shape_model_count;
    return true;
}
