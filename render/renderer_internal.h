// The world renderer's one module state, g_renderer, and the functions its files share (underscore names).
//
// Files by concern: renderer.cpp (init, shutdown, the world update), renderer_session.cpp (session start and end,
// deferred buffer frees), renderer_pipelines.cpp (descriptor sets, frame buffers, shadow targets, block
// pipelines), renderer_textures.cpp (block texture array, render materials), renderer_dimension.cpp (dimension
// settings), renderer_player_box.cpp (remote-player box, ground probe), renderer_draw.cpp (prepass, world draw).
//
// Everything here belongs to the main thread, except the camera requests (under camera_mutex) and what the
// worker pools read of the session products (read-only while a session lives).
#pragma once

#include "client/input.h"
#include "client/vulkan.h"
#include "content/sounds.h"
#include "engine/json_alloc.h"
#include "engine/platform/thread.h"
#include "net/client.h"
#include "render/camera.h"
#include "render/r_play_internal.h"
#include "render/renderer.h"
#include "render/renderer_atmosphere_internal.h"
#include "world/physics_params.h"
#include "world/player_move.h"

#include <cstddef>
#include <cstdint>

struct graphics_t;
struct gpu_allocation_t;
struct model_baked_t;
struct mesher_lit_flame_t;
struct r_sky_t;
struct r_bloom_t;
struct r_weather_t;
struct thread_pool_t;

constexpr uint32_t R_MATERIALS_MAX = 32;
constexpr uint32_t R_TEXTURE_KEYS_MAX = 256;
// Width and height of one texture layer are capped: the first texture that decodes fixes the size of every layer,
// so one large texture from a server would otherwise size all 257.
constexpr uint32_t R_TEXTURE_SIDE_MAX = 1024;
// Bytes the block textures may take while the array is built: decoded textures held at once, and the staging
// buffer of every layer with its mips. Past it, further textures show the missing texture and the layers are made
// smaller, with one warning each.
constexpr uint64_t R_TEXTURE_BYTES_MAX = uint64_t{256} << 20;
constexpr uint32_t R_FRAME_UBO_BYTES = 368;
constexpr uint32_t R_TINT_PALETTE_BYTES = 4096;
constexpr uint32_t R_DEFERRED_FRAMES = 3;
constexpr uint32_t R_DEFERRED_PER_FRAME_MAX = 128;
// Records waiting to be freed past which a frame frees every due record, not only R_DEFERRED_PER_FRAME_MAX.
constexpr uint32_t R_DEFERRED_BACKLOG_MAX = 4 * R_DEFERRED_PER_FRAME_MAX;
constexpr uint32_t R_SCREEN_MAIN = 3;
constexpr float R_EYE_HEIGHT = 1.62f;
constexpr uint64_t R_READY_TIMEOUT_MS = 8000;

// One render material: a block pipeline for a (shader, phase, translucent, whole) key.
struct r_material_t {
    VkPipeline pipeline;
    const char *shader; // interned base key ("base:shaders/solid")
    uint8_t phase;      // 0 solid, 1 liquid, 2 gas
    uint8_t displaces;  // the vertex stage carries the marker "HOLMGAR_DISPLACES"
    uint8_t substitute; // far terrain draws this material with the phase default instead
    uint8_t substitute_variant;
    uint32_t translucent;
    // An opaque material for blocks whose textures have no see-through texel: its fragment stage is specialised
    // without the alpha test (constant 0 false), so that a rasteriser can test depth before shading.
    uint8_t whole;
    uint8_t reserved[3];
};
static_assert(sizeof(r_material_t) == 32);

// A buffer pair whose destruction waits until no frame in flight can read it.
struct r_deferred_free_t {
    VkBuffer buffer_a;
    gpu_allocation_t *allocation_a;
    VkBuffer buffer_b;
    gpu_allocation_t *allocation_b;
    uint64_t frame; // destroyed from this frame counter on
};

struct r_remote_player_t {
    uint8_t uuid[16];
    double x, y, z;
    uint16_t dimension;
    uint8_t seen;
};

// The camera's projection of one frame (renderer_draw.cpp). The prepass takes it once, before it draws anything:
// the scene (off-screen or straight into the swapchain pass), far terrain's culling, the clouds and the sun shafts
// all project with it, so the passes that read the scene's depth reconstruct positions with the matrix that wrote
// that depth.
struct r_frame_view_t {
    float aspect;
    float fov;               // radians
    float far_plane;         // r_view_far_plane
    float view_proj_rel[16]; // eye at the origin: the scene's push block, the clouds and the sun shafts
    float view_proj[16];     // absolute: far terrain's frustum
};

struct r_shadow_target_t {
    VkImage image;
    gpu_allocation_t *allocation;
    VkImageView array_view;
    VkImageView layer_views[2];
};

// The dimension's render settings, reset at every load.
struct r_dimension_t {
    float sun_color[3];
    float atmosphere_color[3];
    float moon_color[3];
    float moon_intensity;
    float ambient_light[3];
    uint64_t day_length;
    float gravity;
    float pollution_color[3];
    float pollution_threshold;
    float greenhouse_base;
    const char *name;
    const char *asset_key; // the dimension asset that was read (interned)
    uint8_t pollution;
    uint8_t atmosphere;
    uint16_t empty_block;
    physics_params_t physics;
    float cloud_color[3];
    float cloud_coverage;
    float cloud_height;
    const char *cloud_shader;
    float season_clouds[R_SEASONS_MAX];
    float season_wind[R_SEASONS_MAX];
    const char *season_name_keys[R_SEASONS_MAX];
    const char *season_ids[R_SEASONS_MAX];
    uint8_t season_count;
    ambience_sounds_t sounds;
    const char *thunder_sound;
    ambience_sounds_t season_sounds[R_SEASONS_MAX];
    float altitude_high;
    float altitude_deep;
    r_volumetric_record_t volumetric;
    r_volumetric_record_t season_volumetric[R_SEASONS_MAX];
    uint8_t has_celestials; // a "celestials" array with at least one element was given (drawn by a later pass)
};

// What the queries keep (renderer_queries.cpp): the statistics snapshot.
struct r_queries_t {
    uint8_t gpu_stats_present;
    renderer_gpu_stats_t gpu_stats;
};

// The use state as the interaction code keeps it (r_play_internal.h): the entries offered for the current target,
// the hold in progress and the cooldowns of recently used actions (r_use_cooldown_t).
struct r_use_source_t {
    renderer_use_entry_t entries[RENDERER_USE_ENTRIES_MAX];
    uint8_t count;
    uint8_t primary;
    uint8_t selected;
    uint8_t holding;
    float held_seconds;
    r_use_cooldown_t cooldowns[R_USE_COOLDOWNS];
};

struct renderer_state_t {
    // ---- module
    uint8_t initialised;
    graphics_t *graphics;
    vk_context_t *vk; // taken at the first session start, kept afterwards
    uint8_t session_active;
    uint8_t ready;
    uint8_t start_failed;
    uint32_t ready_event;
    uint64_t last_update_ms;
    uint64_t session_start_ms;
    uint64_t ready_timeout_ms; // R_READY_TIMEOUT_MS from renderer_init on
    uint64_t frame;
    // The frame's moment on the monotonic clock, taken once by the world update: the frame's weather, sky bodies,
    // shader clocks and the end of cell motions all read it, so the passes of one frame agree on one moment.
    uint64_t frame_ms;
    // Nonzero: the frame clock stands at this moment instead of following the monotonic clock (a frame drawn at a
    // chosen moment, e.g. a falling cell at a known point of its slide, whatever the frame rate).
    uint64_t clock_hold_ms;
    // The lighting bytes of the scene push block, built by the world update for the frame (r_scene_push_light).
    r_scene_light_t frame_light;
    // The frame's projection, taken by the prepass (r_frame_view_take).
    r_frame_view_t view;
    uint32_t msaa_wanted; // the count "graphics.msaa" asked for (within the device limit) when the session started
    uint32_t game_events[6];

    // ---- input edges
    uint8_t mouse_captured;
    uint8_t hand;
    // Per built-in action, its count of presses the frame has seen (input_action_presses).
    uint32_t presses_seen[INPUT_BUILTIN_COUNT];
    uint8_t shape_left;
    uint8_t shape_right;

    // ---- camera
    r_camera_t camera;
    thread_mutex_t camera_mutex;
    uint8_t request_lock;
    uint8_t request_position;
    uint8_t request_direction;
    float requested_position[3];
    float requested_yaw;
    float requested_pitch;
    uint8_t locked;
    uint8_t detached;
    double detached_from[3];

    // ---- saved session state
    uint8_t saved_valid;
    uint32_t saved_epoch;
    double saved_position[3];
    uint16_t saved_dimension;
    float saved_yaw, saved_pitch;
    float saved_camera[3];

    // ---- player
    player_move_state_t move;
    uint16_t dimension;
    uint8_t godmode;
    float move_accumulator;
    uint16_t mesher_empty_block;
    int32_t spawn_chunk[3];
    int32_t camera_chunk[3];
    r_remote_player_t *remote;
    uint32_t remote_count;
    uint32_t remote_capacity;
    packet_item_spawn_t *items;
    uint32_t item_count;
    uint32_t item_capacity;
    uint32_t item_stamp;

    // ---- session products
    thread_pool_t *mesh_pool;
    thread_pool_t *lod_pool;
    thread_pool_t *edit_lane;
    thread_mutex_t done_mutex;
    uint8_t done_mutex_ready;
    model_baked_t *block_models;
    uint32_t block_model_count;
    model_baked_t *formed_models;
    model_baked_t *lit_models;
    mesher_lit_flame_t *lit_flames;
    uint32_t formed_count;
    model_baked_t *shape_models;
    uint32_t shape_model_count;
    model_baked_t *item_models;
    uint32_t item_model_count;
    uint16_t *tint_climates; // slot -> climate id (slot 0 empty)
    float (*tint_rows)[4];   // slot -> colour
    uint32_t tint_count;     // slots in use including slot 0
    uint32_t tint_count_plus_one;
    uint32_t tint_colors[R_TINT_PALETTE_SIZE]; // fixed model tint colours 0xRRGGBB, from slot tint_count on
    uint32_t tint_size;                        // palette entries in use: the climate slots, then the fixed tints
    r_tint_palette_t tint_palette;             // what the GPU tint buffer holds, and for which season
    int32_t default_material;
    uint32_t material_count;
    r_material_t materials[R_MATERIALS_MAX];
    // Per material: the depth-only twin of a see-through material of solid phase (_scene_see_through_depth),
    // made in sessions with a scene target; null for the others.
    VkPipeline material_depth[R_MATERIALS_MAX];
    uint16_t *material_map;     // 3 per block id
    uint16_t *lod_material_map; // 3 per block id
    uint32_t material_map_blocks;
    int16_t *item_materials;
    uint8_t *item_no_block_model;
    uint32_t item_material_count;
    int8_t *fire_materials;
    uint32_t fire_material_count;

    // ---- block texture array
    VkImage texture_image;
    gpu_allocation_t *texture_allocation;
    VkImageView texture_view;
    VkSampler texture_sampler;
    uint32_t texture_layers, texture_width, texture_height, texture_mips;
    // Per layer: 1 when a texel of the layer is see-through (alpha below one half), which the alpha test discards.
    uint8_t *texture_cutout;

    // ---- pipelines and descriptors
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool descriptor_pool;
    VkDescriptorSet frame_sets[VK_FRAMES_IN_FLIGHT];
    VkDescriptorSet preview_set;
    VkBuffer frame_ubo[VK_FRAMES_IN_FLIGHT];
    gpu_allocation_t *frame_ubo_allocation[VK_FRAMES_IN_FLIGHT];
    VkBuffer preview_ubo;
    gpu_allocation_t *preview_ubo_allocation;
    VkBuffer tint_buffer;
    gpu_allocation_t *tint_allocation;
    VkSampler shadow_sampler;
    r_shadow_target_t shadow_targets[VK_FRAMES_IN_FLIGHT];
    uint32_t shadow_size;
    uint32_t shadow_size_near;
    VkSampler cloud_shadow_sampler;
    VkImage cloud_shadow[VK_FRAMES_IN_FLIGHT];
    gpu_allocation_t *cloud_shadow_allocation[VK_FRAMES_IN_FLIGHT];
    VkImageView cloud_shadow_view[VK_FRAMES_IN_FLIGHT];
    uint32_t applied_shadow_size;
    VkPipelineLayout block_layout;
    VkPipeline wireframe_pipeline;
    VkPipelineLayout selection_layout;
    VkPipeline selection_pipeline;
    VkPipeline selection_top_pipeline;
    VkPipelineLayout shadow_layout;
    VkPipeline shadow_pipeline;
    VkPipelineLayout submerged_layout;

    // ---- pass objects
    r_sky_t *sky;
    r_weather_t *weather;
    r_bloom_t *bloom;

    // ---- player box
    VkBuffer box_vertices;
    gpu_allocation_t *box_vertices_allocation;
    VkBuffer box_indices;
    gpu_allocation_t *box_indices_allocation;
    VkBuffer box_positions;
    gpu_allocation_t *box_positions_allocation;
    uint32_t box_index_count;

    // ---- dimension settings
    r_dimension_t dim;

    // ---- the memory pools of the sessions' buffers (device-local, host-visible), kept from the first session on
    gpu_pool_t *buffer_pools[2];

    // ---- deferred frees
    r_deferred_free_t *deferred;
    uint32_t deferred_count;
    uint32_t deferred_capacity;

    // ---- start timings
    renderer_start_timings_t timings;
    uint8_t timings_valid;

    // ---- pieces that later parts plug in
    // ---- the player's hands in the world: placement, use, items (r_play*.cpp, r_place.cpp, r_use.cpp, r_items.cpp)
    r_play_t play;

    // ---- atmosphere (renderer_atmos.cpp, renderer_atmos_passes.cpp)
    r_atmos_session_t atmos;

    // ---- queries (renderer_queries.cpp)
    r_queries_t queries;
};

extern renderer_state_t g_renderer;

// What the previews and the scene read of the session's GPU objects (r_session_gpu_get).
struct r_session_gpu_t {
    vk_context_t *vk;
    VkPipeline default_pipeline;
    VkPipelineLayout layout;
    VkDescriptorSet frame_set;
    const model_baked_t *block_models;
    uint32_t block_model_count;
    const model_baked_t *item_models;
    uint32_t item_model_count;
    const model_baked_t *shape_models;
    uint32_t shape_model_count;
};

// The lighting bytes 0x50..0x7F of the scene push block for this frame (sun, moon, sun colour and strength,
// ambient light with pollution, packed moon colour), as terrain, items and far terrain push them
// (renderer_atmos.cpp): _frame_light_update builds them in the world update, r_scene_push_light copies them for
// the passes. Without an atmosphere session: a sun at noon, white.
constexpr uint32_t R_SCENE_LIGHT_OFFSET = 80, R_SCENE_LIGHT_BYTES = 48;
void _frame_light_update(void);
void r_scene_push_light(uint8_t out[R_SCENE_LIGHT_BYTES]);

// ---- the scene's terrain (renderer_scene.cpp); the frame draws it in order in renderer_draw.cpp

// The scene push block as the block shaders read it: camera-relative view-projection, the mesh origin relative to
// the camera with the render flags in its fourth float, then the frame's light (r_scene_push_light).
constexpr uint32_t R_SCENE_PUSH_BYTES = 128;
struct r_scene_push_t {
    float view_proj[16];
    float origin[3];
    float flags;
    uint8_t light[R_SCENE_LIGHT_BYTES];
};
static_assert(sizeof(r_scene_push_t) == R_SCENE_PUSH_BYTES);

// What the scene's terrain passes share within one frame.
struct r_scene_frame_t {
    r_scene_push_t push;
    VkViewport viewport; // the full swapchain extent
    VkRect2D scissor;
    bool far_terrain; // far terrain was prepared for this frame
    uint64_t draws;
    uint64_t triangles;
};
// Push block with the frame's projection, frustum, distance sort, brick visibility and far terrain's preparation;
// sets the viewport and binds the frame's descriptor set.
void _scene_begin(VkCommandBuffer cb, const r_frame_view_t *view, r_scene_frame_t *frame);
// The viewport, scissor and frame descriptor set again, after a pass that set its own (the sky).
void _scene_state_bind(VkCommandBuffer cb, const r_scene_frame_t *frame);
// The opaque materials in table order: each its slots nearest first, then its far terrain.
void _scene_opaque_draw(VkCommandBuffer cb, r_scene_frame_t *frame);
// The see-through materials, those of a phase other than 0 first: each its far terrain, then its slots farthest
// first.
void _scene_translucent_draw(VkCommandBuffer cb, r_scene_frame_t *frame);
// The see-through layers of solid phase again, near slots and far terrain, depth only: their surfaces
// enter the scene's depth (with their alpha test: the holes between leaves and the clear panes of glass stay open)
// for the passes after the scene that read it. A material without a depth pipeline is left out.
void _scene_see_through_depth(VkCommandBuffer cb, r_scene_frame_t *frame);
// Keeps the frame's draw and triangle counts for the statistics.
void _scene_end(const r_scene_frame_t *frame);

// Rebuilds the tint palette when the season index differs from the one it was built for (or it was never
// built): the climate slots' foliage colours for the season, then the fixed model tints. A rebuild is uploaded to
// the GPU tint buffer and drops cached previews (renderer_session.cpp). season_id is null without a season.
void r_tint_palette_refresh(int32_t season, const char *season_id);
// Copies the 256 palette rows into the GPU tint buffer (renderer_pipelines.cpp).
void r_tint_buffer_write(const float rows[][4]);

// The shadow quality the prepass draws with this frame (0: no shadow maps): "graphics.shadow_quality" clamped to
// 0..3, 0 without a shadow pipeline, with "graphics.fullbright" or after the targets of that quality could not be
// made (renderer_draw.cpp).
int32_t r_shadow_quality_planned(void);
// The sky slot of the scene alone into the swapchain pass: the sky, the celestials and the weather's sky layer
// (renderer_draw.cpp; the frame benchmark's frame with the world hidden).
void r_scene_sky_record(VkCommandBuffer cb);
// The view of the frame: "graphics.fov" in radians (1.5708 below 0.35) and the swapchain's width / height (1.0
// without a height) (renderer_draw.cpp).
float r_view_fov(void);
float r_view_aspect(void);
// The far plane every pass of a frame projects with: the far-terrain far plane (r_lod_far_plane), at least
// R_CAMERA_FAR_MIN (renderer_draw.cpp).
float r_view_far_plane(void);
// Takes the frame's projection from the camera and the settings.
void r_frame_view_take(r_frame_view_t *out);
// The sun casts shadows only above this height.
constexpr float R_SUN_SHADOW_MIN = 0.012f;

// ---- accessors of the session's products (renderer_session.cpp); null, 0 or false without a session
uint32_t r_tint_slot_icon(void);
uint32_t r_tint_slot_column(double x, double z);
VkDescriptorSet r_preview_desc_set_get(void);
thread_pool_t *r_mesh_pool_get(void);
thread_pool_t *r_lod_pool_get(void);
// The material slot of each block in each phase (block id * 3 + phase: 0 solid, 1 liquid, 2 gas); unchanged for the
// session's life, so meshing workers read it without a lock.
const uint16_t *r_material_map_get(void);
const uint16_t *r_lod_material_map_get(void);
VkPipeline r_item_pipeline_get(uint16_t item_id);
bool r_session_gpu_get(r_session_gpu_t *out);

// ---- session (renderer_session.cpp)
// Steps of the session start at which a test can make an optional pass object fail, as though it could not be made.
enum r_test_step_t : uint32_t {
    R_TEST_STEP_WEATHER_VISUALS = 1, // the weather visuals (r_weather_create)
};
typedef bool (*r_test_fault_fn)(uint32_t step, void *user);
// For tests only: installs the fault function; null removes it.
void r_test_fault_set(r_test_fault_fn fn, void *user);
bool _session_start(client_network_t *network);
void _session_end(void);
// Called by each frame outside a world session: a few frames after a session ended, once the frames in flight and
// the threads that still held the session's memory have let go of it, the free heap goes back to the system again.
void _session_heap_trim_frame(void);
// Sets the C library's heap thresholds for play in a world or for the menu (see the definition for why).
void _session_heap_policy_set(bool in_world);
// Queues both buffers (either may be null) for destruction R_DEFERRED_FRAMES frames later, when no frame in flight
// reads them any more; two null buffers queue nothing.
void r_buffers_defer_free(VkBuffer a, gpu_allocation_t *allocation_a, VkBuffer b, gpu_allocation_t *allocation_b);
// Destroys the records whose frame has come (at most R_DEFERRED_PER_FRAME_MAX, or all of them while more than
// R_DEFERRED_BACKLOG_MAX records wait); returns how many.
uint32_t _deferred_release_due(void);
void _pending_flush(void);
// The render material variant of a phase: 1 when the phase is see-through (transparency t >= 0 and
// round((1 - min(t, 1)) * 255) != 255), else 0.
uint32_t _material_variant(float transparency);

// ---- pipelines (renderer_pipelines.cpp)
bool _pipeline_build(void);
void _pipeline_destroy(void);
// cutout 0 specialises the fragment stage's constant 0 (the alpha test) to false.
bool _block_pipeline_variant(const char *vertex_key, const char *fragment_key, uint8_t depth_write, uint8_t blend,
                             uint8_t depth_bias, uint8_t cull_back, uint8_t polygon_mode, uint8_t alpha_to_coverage,
                             uint8_t cutout, VkPipeline *out);
// The depth-only twin of a see-through material's pipeline: the same shaders, depth bias and culling, with the alpha
// test; depth tested and written, the colour attachment (still there, as in the scene pass) not written.
bool _block_depth_pipeline(const char *vertex_key, const char *fragment_key, uint8_t depth_bias, uint8_t cull_back,
                           VkPipeline *out);
bool _shadow_target_create(uint32_t size);
void _shadow_target_destroy(void);
// The vertex attributes of the block vertex a shader with this input mask reads, in location order; returns how
// many were written (all nine for a mask of 0).
uint32_t _block_vertex_attributes(uint32_t mask, VkVertexInputAttributeDescription out[9]);

// ---- textures and materials (renderer_textures.cpp)
bool _textures_build(void);
void _textures_destroy(void);
int32_t _material_get(const char *shader, uint32_t phase, uint32_t translucent);
// The opaque material of the shader and phase for geometry without see-through texels (whole set), made on first
// use like _material_get.
int32_t _material_whole_get(const char *shader, uint32_t phase);
// Whether every face of the model, its wall and ceiling alternates and its solid texture use layers without
// see-through texels; false without the layer flags.
bool _model_whole(const model_baked_t *model);
void _materials_destroy(void);
// The missing-texture pattern's pixel (RGBA).
void _missing_texel(uint32_t x, uint32_t y, uint8_t out[4]);
void _model_faces_resolve(model_baked_t *model, const char *const *keys, uint32_t key_count);

// ---- dimension (renderer_dimension.cpp)
void _dimension_load(void);
void _dimension_free(void);
// Loads the settings from a dimension document (the JSON value may be null: defaults); the key qualifies the season
// names. The load above reads the player's dimension asset and calls this.
void _dimension_apply(const json_value_t *dimension, const char *asset_key);

// ---- player box and ground probe (renderer_player_box.cpp)
bool _player_box_create(void);
void _player_box_destroy(void);
struct block_vertex_t;
struct chunk_store_t;
void _player_box_geometry(block_vertex_t vertices[24], uint32_t indices[36], float positions[24][3]);
// The probe over a given store (the caller holds its edit lock); _audio_ground_resolve_at takes the client's.
void _audio_ground_resolve_in(chunk_store_t *store, double x, double y, double z, uint16_t *ground_block,
                              uint8_t *ground_phase, uint16_t *liquid_block);
void _audio_ground_resolve_at(double x, double y, double z, uint16_t *ground_block, uint8_t *ground_phase,
                              uint16_t *liquid_block);

// ---- frame (renderer_draw.cpp)
void _world_prepass(graphics_t *g, VkCommandBuffer cb, void *user);
void _world_draw(graphics_t *g, VkCommandBuffer cb, void *user);
// MSAA without its scene target: the world update asks, before anything is drawn, whether the session must be
// rebuilt single-sample (the scene target of a multisampled session could not be made); the session start drops
// the latched count to one after the latch when the target cannot be made or a rebuild asked for it.
bool _msaa_fallback_check(void);
void _msaa_fallback_apply(void);

// ---- the world update (renderer.cpp)
void _world_update(graphics_t *g, void *user);
// One indexed draw of a terrain mesh (chunk runs, their shadows, far terrain): whole, or in pieces of whole quads
// where the build and the device make large draws costly (see renderer_scene.cpp). Same triangles, same order.
void _terrain_draw_indexed(VkCommandBuffer cb, uint32_t index_count, uint32_t first_index);
// The UI view (never null).
const renderer_ui_view_t *_ui_view(void);

// ---- queries (renderer_queries.cpp)
// Refills the statistics snapshot (world update, once a Vulkan context was taken).
void _queries_statistics_fill(float cpu_frame_ms);
// The use view from a use state: cooldowns and hold progress outside god mode, neither in god mode.
void _use_view_build(const r_use_source_t *use, bool god_mode, uint64_t now_ms, renderer_use_view_t *out);
// The item box for an item's placed model box (box_min, box_max) in the cell (x, y, z) with in-cell offsets f: the
// box is shifted to the offsets across the axes the item's up does not point along and kept inside the cell.
void _item_box_place(const float box_min[3], const float box_max[3], uint8_t orientation, const int32_t cell[3],
                     const float f[3], float out_min[3], float out_max[3]);
// The stage of an item stack's placed model: 0, or round((min(n, u) - 1) / (u - 1) x 15) when both the units per
// layer u and the count n exceed 1.
uint8_t _item_stage(uint16_t units_per_layer, uint32_t count);

// The interaction code's use state in the queries' form (false: nothing in hand).
bool r_use_source_fill(r_use_source_t *out);
