#version 450
#include "base:shaders/common/weather_params.glsl"
#include "base:shaders/common/clouds_field.glsl"

// The cloud shadow map: 512 × 512 texels of 6 blocks from the corner in the push block. A texel holds, for the sun
// ray that crosses the cloud base at its position, the sunlight that passes the deck (r) and the deck's coverage
// there (g). A world point p reads the texel at p.xz + sun_xz * (cloud base − p.y), sun_xz being the push block's
// sun x and z over height.
layout(push_constant) uniform ShadowPush {
    vec2 origin;    // 0: corner in blocks
    float texel;    // 8: 6 blocks
    float zero0;    // 12
    vec2 sun_xz;    // 16: sun x and z over its height
    float base;     // 24: cloud base height
    float zero1;    // 28
} shadow;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec2 out_value;

void main() {
    wx_input_zero_set(v_uv);
    vec2 xz = shadow.origin + v_uv * shadow.texel * 512.0;
    vec2 deck = clouds_deck();
    float optical = 0.0;
    const int STEPS = 6;
    float span = deck.y - deck.x;
    for (int i = 0; i < STEPS; ++i) {
        float rise = (float(i) + 0.5) / float(STEPS) * span;
        vec3 p = vec3(xz + shadow.sun_xz * rise, deck.x + rise).xzy;
        optical += clouds_density(p, deck, false) * span / float(STEPS);
    }
    float light = exp(-optical * 0.03);
    out_value = vec2(light, clamp(wx_map_at(xz).x, 0.0, 1.0));
}
