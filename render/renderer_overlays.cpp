// World overlays, CPU side: the weather overlay's shader and strength, which medium the eye is in and its
// tint, and the small pipeline caches by shader name that the overlay, cloud and volumetric passes share.
#include "render/renderer_atmosphere_internal.h"

#include "content/blocks.h"
#include "engine/logger.h"
#include "render/mesher.h"
#include "world/cell.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Works out on the CPU which shader, tint and strength the overlays across the view use, and
// caches their pipelines by name. For submersion, r_submerge_cell_read copies one cell of the
// store into plain layer and gas lists, r_submerge_resolve finds from them the medium at the eye's
// height, and r_submerge_look turns that result into a colour and an optional shader name. Gas
// properties arrive through a callback; r_gas_info_registry is the one backed by the block
// definitions. A pipeline cache has to go through r_pipeline_cache_init before use, because a
// zeroed capacity refuses new names.
constexpr const char *_LOG_TAG = "Renderer";

} // namespace

// ---- pipeline caches -----------------------------------------------------------------------------------

void r_pipeline_cache_init(r_pipeline_cache_t *cache, uint32_t capacity) {
    *cache = {};
    cache->capacity = std::clamp<uint32_t>(capacity, 1, R_PIPELINE_CACHE_MAX);
}

// A linear scan by name; a miss calls build and stores whatever comes back, null included. A
// shader that fails to build is therefore warned about once and not tried again until
// r_pipeline_cache_clear.
VkPipeline r_pipeline_cache_get(r_pipeline_cache_t *cache, const char *name, r_pipeline_build_fn build, void *user,
                                const char *warning_format) {
    if (!name) {
        return VK_NULL_HANDLE;
    }
    for (uint32_t i = 0; i < cache->count; ++i) {
        if (strcmp(cache->entries[i].name, name) == 0) {
            return cache->entries[i].pipeline;
        }
    }
    const size_t length = strlen(name);
    // Checked before building, so no pipeline is created without a slot to own it. The length must
    // leave room for the terminator: a 64-byte name field would take 63 characters.
    if (cache->count >= cache->capacity || length >= sizeof(cache->entries[0].name)) {
        return VK_NULL_HANDLE;
    }
    const VkPipeline pipeline = build ? build(user, name) : VK_NULL_HANDLE;
    if (!pipeline && warning_format) {
        logger_log(LOG_WARN, _LOG_TAG, warning_format, name);
    }
    r_pipeline_cache_entry_t &entry = cache->entries[cache->count++];
    memcpy(entry.name, name, length + 1);
    entry.pipeline = pipeline;
    return pipeline;
}

// Null entries left by failed builds are skipped. The capacity is kept, so the cache can be filled
// again without another init.
void r_pipeline_cache_clear(r_pipeline_cache_t *cache, void (*destroy)(void *user, VkPipeline pipeline), void *user) {
    for (uint32_t i = 0; i < cache->count; ++i) {
        if (destroy && cache->entries[i].pipeline) {
            destroy(user, cache->entries[i].pipeline);
        }
        cache->entries[i] = {};
    }
    cache->count = 0;
}

// ---- weather overlay -----------------------------------------------------------------------------------

r_weather_overlay_t r_weather_overlay_pick(const char *overlay_shader, float overlay_current,
                                           float precipitation_current, float sky_exposure) {
    r_weather_overlay_t out = {};
    if (overlay_shader) {
        // the overlay draw itself skips strengths of 0.005 or less
        out.shader = overlay_shader;
        out.strength = sky_exposure * overlay_current;
        return out;
    }
    out.strength = sky_exposure * precipitation_current;
    // Exposure 0.01 times precipitation 0.4 gives 0.004, under the threshold, so no shader is
    // named at all.
    out.shader = out.strength > 0.005f ? R_RAIN_SHADER : nullptr;
    return out;
}

bool r_weather_seen_from(const r_submerge_result_t *medium) {
    return !medium || medium->medium != R_MEDIUM_LIQUID;
}

// ---- submersion ----------------------------------------------------------------------------------------

bool r_gas_visible(uint16_t gas, uint16_t empty_block, bool atmosphere_tag, uint8_t gas_opacity) {
    return gas != 0 && gas != empty_block && !atmosphere_tag && gas_opacity > 0;
}

// The 0.01 margin makes a gas of nearly the empty block's density count as heavy: against 1.20, a
// gas of 1.195 is heavy and one of 1.10 rises. An empty density of 0 makes no gas heavy.
bool r_gas_heavy(float empty_density, float gas_density) {
    return empty_density > 0.0f && gas_density >= empty_density - 0.01f;
}

namespace {

r_gas_info_t _gas(r_gas_info_fn gas_info, void *user, uint16_t block) {
    return gas_info ? gas_info(user, block) : r_gas_info_t{};
}

bool _holds(const r_submerge_cell_t *cell, int32_t dy, uint16_t block) {
    return cell->neighbour_holds && cell->neighbour_holds(cell->user, dy, block);
}

r_submerge_result_t _none() {
    return r_submerge_result_t{R_MEDIUM_NONE, 0, 0.0f};
}

} // namespace

// f is the eye's height within the cell, on the same 0 to 1 scale as the layer tops. A lone rising
// gas is tried first, then the stacked layers, then the loose gas entries, and the first case that
// settles the matter returns.
r_submerge_result_t r_submerge_resolve(const r_submerge_cell_t *cell, float f, r_gas_info_fn gas_info, void *gas_user) {
    const uint32_t layers = std::min(cell->layer_count, R_SUBMERGE_LAYERS_MAX);

    // a rising gas alone in its cell sits at the top of the cell, or fills it over the same gas below
    if (layers == 1 && cell->layers[0].phase == 2) {
        const r_submerge_layer_t &layer = cell->layers[0];
        r_gas_info_t info = _gas(gas_info, gas_user, layer.block);
        if (info.visible && !info.heavy) {
            // The layer's thickness is hung from the ceiling: a top of 0.25 puts the gas between
            // 0.75 and 1.0, so an eye at 0.8 is in it and one at 0.5 is not.
            float bottom = _holds(cell, -1, layer.block) ? 0.0f : 1.0f - layer.top;
            if (f < bottom) {
                return _none();
            }
            return r_submerge_result_t{R_MEDIUM_GAS, layer.block, 1.0f};
        }
    }

    // otherwise the layers stack from the floor: the eye is in the first whose top is above it
    for (uint32_t i = 0; i < layers; ++i) {
        const r_submerge_layer_t &layer = cell->layers[i];
        float top = layer.top;
        // The last layer is stretched to the ceiling when the cell above holds the same block.
        // Without this, an eye at 0.95 over a fill of 0.9 would come out of the liquid in the
        // middle of a deep pool.
        if (i + 1 == layers && _holds(cell, 1, layer.block)) {
            top = 1.0f;
        }
        if (!(top > f)) {
            continue;
        }
        if (layer.phase == 1) {
            return r_submerge_result_t{R_MEDIUM_LIQUID, layer.block, 1.0f};
        }
        if (layer.phase == 2 && _gas(gas_info, gas_user, layer.block).visible) {
            return r_submerge_result_t{R_MEDIUM_GAS, layer.block, 1.0f};
        }
        return _none();
    }

    // above every layer: an eye still below the highest non-gas layer is inside it; otherwise the gas
    // entries of the cell decide
    for (uint32_t i = 0; i < layers; ++i) {
        if (cell->layers[i].phase != 2 && f < cell->layers[i].top) {
            return _none();
        }
    }
    const uint32_t gases = std::min(cell->gas_count, R_SUBMERGE_GASES_MAX);
    uint16_t best = 0;
    uint32_t best_total = 0;
    for (uint32_t i = 0; i < gases; ++i) {
        const uint16_t block = cell->gases[i].block;
        // One gas may be spread over several entries, so it is summed at its first entry and
        // skipped at the later ones.
        bool seen = false;
        for (uint32_t j = 0; j < i; ++j) {
            seen |= cell->gases[j].block == block;
        }
        if (seen || !_gas(gas_info, gas_user, block).visible) {
            continue;
        }
        uint32_t total = 0;
        for (uint32_t j = 0; j < gases; ++j) {
            if (cell->gases[j].block == block) {
                total += cell->gases[j].amount;
            }
        }
        // The strict comparison keeps the earlier gas on a tie, and a total of 0 cannot win.
        if (total > best_total) {
            best = block;
            best_total = total;
        }
    }
    if (best == 0) {
        return _none();
    }
    // A total of 64 gives (64 / 255)^0.66, about 0.40, so thin gas shows more than on a linear
    // scale, which would give 0.25. Sums above 255 are held at 1.
    float strength = std::min(std::pow(static_cast<float>(best_total) / 255.0f, 0.66f), 1.0f);
    return r_submerge_result_t{R_MEDIUM_GAS, best, strength};
}

void r_submerge_tint(const r_submerge_result_t *medium, uint16_t visual_color, uint8_t gas_opacity, float out_rgba[4]) {
    const bool liquid = medium->medium == R_MEDIUM_LIQUID;
    // Bit 12 marks the colour as set, which tells black from no colour. The channels take four
    // bits each, red lowest: 0x1F80 gives red 0, green 8/15 and blue 1.
    if (visual_color & 0x1000u) {
        out_rgba[0] = static_cast<float>(visual_color & 0xFu) / 15.0f;
        out_rgba[1] = static_cast<float>((visual_color >> 4) & 0xFu) / 15.0f;
        out_rgba[2] = static_cast<float>((visual_color >> 8) & 0xFu) / 15.0f;
    } else if (liquid) {
        out_rgba[0] = 0.45f;
        out_rgba[1] = 0.45f;
        out_rgba[2] = 0.47f;
    } else {
        out_rgba[0] = 0.72f;
        out_rgba[1] = 0.76f;
        out_rgba[2] = 0.74f;
    }
    out_rgba[3] = liquid ? 0.55f : static_cast<float>(gas_opacity) / 255.0f * 0.42f * medium->strength;
}

const char *r_submerge_look(const r_submerge_result_t *medium, const block_def_t *def, uint8_t gas_opacity,
                            float out_rgba[4]) {
    const bool any = medium && medium->medium != R_MEDIUM_NONE;
    const block_state_visual_t *visual =
        any && def ? blocks_def_state_visual(def, medium->medium == R_MEDIUM_LIQUID ? 1u : 2u) : nullptr;
    // A null or empty medium is replaced by a zeroed result, because r_submerge_tint reads through
    // its pointer without a check.
    const r_submerge_result_t none = {};
    r_submerge_tint(any ? medium : &none, visual ? visual->color : 0, gas_opacity, out_rgba);
    return visual ? visual->submerged_shader : nullptr;
}

void r_overlay_state_init(r_overlay_state_t *state) {
    *state = {};
    r_pipeline_cache_init(&state->tint_pipelines[0], R_PIPELINE_CACHE_MAX);
    r_pipeline_cache_init(&state->tint_pipelines[1], R_PIPELINE_CACHE_MAX);
}

// Gas and a null medium both count as not submerged, and the block is cleared so that no earlier
// liquid lingers.
void r_overlay_state_record(r_overlay_state_t *state, const r_submerge_result_t *medium) {
    if (medium && medium->medium == R_MEDIUM_LIQUID) {
        state->submerged = 1;
        state->submerged_block = medium->block;
    } else {
        state->submerged = 0;
        state->submerged_block = 0;
    }
}

namespace {

// Whether the cell holds the block as its main block or as one of its strata.
bool _store_cell_holds(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block) {
    if (cell_word_block(chunk_store_block_get(store, x, y, z)) == block) {
        return true;
    }
    chunk_strata_t strata = {};
    if (!chunk_store_strata_get(store, x, y, z, &strata)) {
        return false;
    }
    for (uint32_t i = 0; i < std::min<uint32_t>(strata.count, CELL_STRATA_MAX); ++i) {
        if (strata.strata[i].block == block) {
            return true;
        }
    }
    return false;
}

bool _store_neighbour_holds(void *user, int32_t dy, uint16_t block) {
    const r_submerge_store_cell_t *cell = static_cast<const r_submerge_store_cell_t *>(user);
    return _store_cell_holds(cell->store, cell->x, cell->y + (dy > 0 ? 1 : -1), cell->z, block);
}

} // namespace

void r_submerge_cell_read(chunk_store_t *store, int32_t x, int32_t y, int32_t z, r_submerge_store_cell_t *out) {
    *out = {};
    out->store = store;
    out->x = x;
    out->y = y;
    out->z = z;
    // The cell points back at its own wrapper for the neighbour callback, so out has to stay at
    // the same address while the cell is in use; a copy would still ask through the original.
    out->cell.user = out;
    out->cell.neighbour_holds = _store_neighbour_holds;
    // With no store the cell has no layers, and r_submerge_resolve asks about neighbours just for
    // a layer, so the callback is not reached with a null store.
    if (!store) {
        return;
    }
    r_submerge_cell_t &cell = out->cell;
    const cell_word_t word = chunk_store_block_get(store, x, y, z);
    // The main block goes in before the strata, since r_submerge_resolve reads the list from the
    // floor up.
    if (cell_word_block(word) != 0) {
        cell.layers[cell.layer_count++] = {cell_word_block(word), cell_word_phase(word),
                                           static_cast<float>(cell_word_fill(word)) / 255.0f};
    }
    chunk_strata_t strata = {};
    if (chunk_store_strata_get(store, x, y, z, &strata)) {
        for (uint32_t i = 0; i < std::min<uint32_t>(strata.count, CELL_STRATA_MAX); ++i) {
            if (cell.layer_count == R_SUBMERGE_LAYERS_MAX) {
                break;
            }
            const cell_stratum_t &stratum = strata.strata[i];
            cell.layers[cell.layer_count++] = {stratum.block, stratum.phase, static_cast<float>(stratum.top) / 255.0f};
        }
    }
    cell_gas_t gas = {};
    if (chunk_store_gas_get(store, x, y, z, &gas)) {
        for (uint32_t i = 0; i < std::min<uint32_t>(gas.count, R_SUBMERGE_GASES_MAX); ++i) {
            cell.gases[cell.gas_count++] = {gas.entries[i].block, gas.entries[i].amount};
        }
    }
}

r_gas_info_t r_gas_info_registry(void *user, uint16_t block) {
    const uint16_t empty = user ? *static_cast<const uint16_t *>(user) : 0;
    r_gas_info_t info = {};
    const int32_t opacity = r_cell_opacity(block, 2);
    // Clamped before narrowing: an opacity of 256 cast straight to uint8_t would become 0 and hide
    // the gas.
    info.visible = r_gas_visible(block, empty, blocks_def_has_tag(block, "base:atmosphere"),
                                 static_cast<uint8_t>(std::clamp(opacity, 0, 255)));
    const block_def_t *gas = blocks_def_by_id(block);
    const block_def_t *air = empty ? blocks_def_by_id(empty) : nullptr;
    info.heavy = r_gas_heavy(air ? air->density : 0.0f, gas ? gas->density : 0.0f);
    return info;
}
