// What every block shader shares: the world descriptor set (render/renderer_pipelines.cpp) and the 128-byte push
// block of the block pipeline layout.
#include "base:shaders/common/fog.glsl"
layout(set = 0, binding = 0) uniform sampler2DArray block_textures;
layout(set = 0, binding = 1) uniform sampler2DArrayShadow shadow_map;
// The frame uniform block (368 bytes, render/renderer_draw.cpp): the sun shadow cascades, the camera, the sun, fog
// and the weather of the frame.
layout(std140, set = 0, binding = 2) uniform Frame {
    mat4 light_far;         // 0x000: far cascade light matrix (world position to light clip space)
    float inv_shadow;       // 0x040: 1 / shadow map size
    float shadow_quality;   // 0x044
    float shadow_bias;      // 0x048
    float shadow_on;        // 0x04C: 1 when the cascades were drawn this frame
    float frame_f80;        // 0x050
    float atmosphere_r;     // 0x054: the dimension's atmosphere colour
    float atmosphere_g;     // 0x058
    float atmosphere_b;     // 0x05C
    vec3 camera;            // 0x060: camera position in the world
    float fog_start;        // 0x06C: distance fog start (blocks)
    vec3 fog_color;         // 0x070: fog colour, darkened underground (x (1 - underground factor))
    float fog_inv_range;    // 0x07C: distance fog inverse range; 0 while the distance fog is off
    vec4 cloud_wind;        // 0x080: x, z, phase
    vec4 clouds;            // 0x090: coverage, height, density, cloud shadows on (map drawn and the setting on)
    vec4 cloud_drift;       // 0x0A0
    vec4 clock;             // 0x0B0: seconds modulo the clock period, seconds modulo 64 (the motion clock)
    vec4 cloud_shadow_map;  // 0x0C0: origin x, z, 1 / width, 1 when the map was drawn this frame
    vec3 sun;               // 0x0D0: unit vector towards the sun
    float day_factor;       // 0x0DC
    vec3 sun_color;         // 0x0E0
    float above_ground;     // 0x0EC: 1 - underground factor
    vec4 weather;           // 0x0F0: precipitation, atmosphere flag, cloud darkening, weather fog
    vec3 atmosphere_now;    // 0x100
    float in_cloud;         // 0x10C: the weather fog a look straight up crosses (fog_part_below)
    vec4 weather_fog;       // 0x110: weather fog start, inverse range (0 while off), cloud deck top
    mat4 light_near;        // 0x120: near cascade light matrix
    float near_on;          // 0x160: 1 when the near cascade was drawn this frame
    float near_f164;        // 0x164
    float near_ratio;       // 0x168: near cascade size / shadow map size (its corner of layer 0)
    float frame_pad;        // 0x16C
} frame;
layout(std140, set = 0, binding = 3) uniform Tints {
    vec4 rows[256];
} tints;
layout(set = 0, binding = 4) uniform sampler2D cloud_shadow;

layout(push_constant) uniform BlockPush {
    mat4 view_proj; // 0: camera-relative projection * view
    vec4 origin;    // 64: the mesh origin relative to the camera, w the render flags (1 fullbright, 32 MSAA)
    vec4 sun;       // 80: unit vector towards the sun, w the moon light (0 while the sun is up)
    vec4 sun_color; // 96: the dimension's sun colour, w the sun strength
    vec4 ambient;   // 112: ambient light (pollution included), w the moon colour's bits 0x00BBGGRR
} block;

// Block vertex flag word: sky light in bits 24..27 (bit 31 marks the upper corners of a liquid surface), tint slot
// in bits 12..19.
float block_sky_light(uint flags) {
    return float((flags >> 24) & 0x0Fu) / 15.0;
}
uint block_tint_slot(uint flags) {
    return (flags >> 12) & 0xFFu;
}

// Cells that moved a moment ago carry their motion in the cell colour field (bits 13..26), stamped with the time the
// client first saw it in the frame clock's units: seconds modulo 64 at 32 steps a second for a falling cell, seconds
// modulo 32 at 16 steps a second for a changed liquid level. A vertex is drawn where its cell came from and slides to
// where it is over one step of the world's falling and flowing (every second tick at 20 ticks a second).
const float BLOCK_MOTION_SECONDS = 0.1;

// The part of the motion still ahead at this frame: 1 when it was just seen, 0 once it is over.
float block_motion_left(uint stamp, float steps_per_second, float period_steps) {
    float age = mod(frame.clock.y * steps_per_second - float(stamp), period_steps) / steps_per_second;
    return 1.0 - clamp(age / BLOCK_MOTION_SECONDS, 0.0, 1.0);
}

// The offset of a vertex of a falling cell: the cells fallen in the last step (bits 13..15) above its place,
// shrinking to nothing.
vec3 block_fall_offset(uint cell_color) {
    float cells = float((cell_color >> 13) & 0x7u);
    if (cells == 0.0) {
        return vec3(0.0);
    }
    return vec3(0.0, cells * block_motion_left((cell_color >> 16) & 0x7FFu, 32.0, 2048.0), 0.0);
}

// The offset of an upper corner of a liquid surface whose level changed: the old height minus the new one in
// sixteenths of a cell (bits 13..17, biased by 16; 0 when the level did not move), shrinking to nothing.
vec3 block_level_offset(uint cell_color, uint flags) {
    uint biased = (cell_color >> 13) & 0x1Fu;
    if ((flags & 0x80000000u) == 0u || biased == 0u) {
        return vec3(0.0);
    }
    float rise = (float(biased) - 16.0) / 16.0;
    return vec3(0.0, rise * block_motion_left((cell_color >> 18) & 0x1FFu, 16.0, 512.0), 0.0);
}

// Whether a cascade covers a position in its light clip space c: inside its square (less a two-texel margin, the near
// cascade filling the corner of its layer that scale gives) and its depth range.
bool block_shadow_covers(vec3 c, float scale) {
    vec2 uv = c.xy * 0.5 + 0.5;
    float edge = 2.0 * frame.inv_shadow / scale;
    return !(any(lessThan(uv, vec2(edge))) || any(greaterThan(uv, vec2(1.0 - edge))) || c.z < 0.0 || c.z > 1.0);
}

// One cascade's shadow at a position in its light clip space c: the fraction lit of four taps around it.
float block_shadow_taps(vec3 c, float layer, float scale) {
    vec2 uv = (c.xy * 0.5 + 0.5) * scale;
    float ref = c.z - frame.shadow_bias;
    float t = 0.5 * frame.inv_shadow;
    float lit = texture(shadow_map, vec4(uv + vec2(-t, -t), layer, ref));
    lit += texture(shadow_map, vec4(uv + vec2(t, -t), layer, ref));
    lit += texture(shadow_map, vec4(uv + vec2(-t, t), layer, ref));
    lit += texture(shadow_map, vec4(uv + vec2(t, t), layer, ref));
    return lit * 0.25;
}

// The sun shadow at a world position on a face with the given normal: 1 lit, 0 in shadow; 1 while no shadow is
// drawn and beyond the cascades. The near cascade is read where it covers the position, the far one elsewhere. The
// position moves off the face by about a texel of the cascade used, so that a face does not shadow itself. The
// cascade is chosen before any tap is taken, so a pixel pays for the four taps of one cascade only (a software
// rasteriser runs both sides of a branch that its pixels take differently).
float block_shadow(vec3 world, vec3 normal) {
    if (frame.shadow_on < 0.5) {
        return 1.0;
    }
    float far_texel = 2.0 / length(vec3(frame.light_far[0][0], frame.light_far[1][0], frame.light_far[2][0])) *
                      frame.inv_shadow;
    vec3 c = (frame.light_far * vec4(world + normal * 1.5 * far_texel, 1.0)).xyz;
    float layer = 1.0;
    float scale = 1.0;
    if (frame.near_on > 0.5) {
        float near_texel = 2.0 /
                           length(vec3(frame.light_near[0][0], frame.light_near[1][0], frame.light_near[2][0])) *
                           frame.inv_shadow / frame.near_ratio;
        vec3 near = (frame.light_near * vec4(world + normal * 1.5 * near_texel, 1.0)).xyz;
        if (block_shadow_covers(near, frame.near_ratio)) {
            c = near;
            layer = 0.0;
            scale = frame.near_ratio;
        }
    }
    if (!block_shadow_covers(c, scale)) {
        return 1.0;
    }
    return block_shadow_taps(c, layer, scale);
}

// The sunlight the cloud deck lets through at a world position, from the cloud shadow map: the map's texel where
// the sun ray through the position crosses the cloud base. 1 while no map was drawn this frame or cloud shadows are
// off, and outside the map.
float block_cloud_light(vec3 world) {
    if (frame.clouds.w < 0.5 || frame.cloud_shadow_map.w < 0.5) {
        return 1.0;
    }
    vec2 sun_xz = frame.sun.xz / max(frame.sun.y, 0.08);
    vec2 xz = world.xz + sun_xz * max(frame.clouds.y - world.y, 0.0);
    vec2 uv = (xz - frame.cloud_shadow_map.xy) * frame.cloud_shadow_map.z;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
        return 1.0;
    }
    return clamp(texture(cloud_shadow, uv).r, 0.0, 1.0);
}

// How much of a face's sky light the sun gives: faces turned away from the sun and faces in shadow keep the sky's
// share alone. 1 while no shadow is drawn (night, shadows off), so the light is then the sky light as it is.
float block_sun_share(vec3 world, vec3 normal) {
    if (frame.shadow_on < 0.5) {
        return 1.0;
    }
    float facing = smoothstep(0.0, 0.2, dot(normal, frame.sun));
    float lit = facing > 0.0 ? block_shadow(world, normal) * block_cloud_light(world) * facing : 0.0;
    return mix(1.0, 0.6 + 0.4 * lit, frame.day_factor);
}

// The moon's colour from the packed bits of the push block.
vec3 block_moon_color() {
    uint bits = floatBitsToUint(block.ambient.w);
    return vec3(float(bits & 0xFFu), float((bits >> 8) & 0xFFu), float((bits >> 16) & 0xFFu)) / 255.0;
}

// The colour that full sky light gives a face: the sun by its strength, with its shadow and facing, the low sky
// of dawn and dusk, the moon at night, and never less than the dimension's ambient light; sun_share is the part
// of the sun that reaches the face (block_sun_share). White with the fullbright flag.
vec3 block_sky_color_shared(float sun_share) {
    if (mod(block.origin.w, 2.0) >= 1.0) {
        return vec3(1.0);
    }
    float sun = block.sun_color.w * sun_share;
    float twilight = 0.4 * frame.day_factor;
    vec3 day = block.sun_color.rgb * max(sun, twilight);
    vec3 moon = block_moon_color() * block.sun.w * 0.22;
    return max(day + moon, block.ambient.rgb);
}
// The same for a face at a world position with the given normal, its sun share from the shadow maps.
vec3 block_sky_color(vec3 world, vec3 normal) {
    return block_sky_color_shared(block_sun_share(world, normal));
}

// A colour of the world seen at rel from the eye (rel: the point minus the camera position), blended into the fog:
// the distance and the weather fog of the frame towards the fog colour with the sun's glow along the ray, as the sky
// shows it. Underground the fog colour and the glow darken by the underground factor, so a cave's far end fades to
// dark; the weather fog is already gone there (the renderer's fog record). Unchanged while fog is off.
vec3 block_fog(vec3 color, vec3 rel) {
    float amount = fog_amount(rel, frame.camera.y, vec2(frame.fog_start, frame.fog_inv_range), frame.weather_fog.xyz);
    vec3 ray = rel / max(length(rel), 1e-4);
    vec3 fog = frame.fog_color + fog_sun_glow(ray, frame.sun) * frame.above_ground;
    return mix(color, fog, amount);
}
