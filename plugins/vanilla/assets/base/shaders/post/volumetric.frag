#version 450
#include "base:shaders/common/noise.glsl"

// Light scattered towards the eye by the dimension's medium: the phase function of the medium's anisotropy
// towards the sun, grown over the march distance and faded with it, with the aureole around the sun and a lobe
// along the horizon. The shadow map shapes the shafts where the scene supplies one.
layout(push_constant) uniform VolumetricPush {
    mat4 inv_view_proj; // 0
    vec3 sun;           // 64
    float sun_strength; // 76
    vec3 color;         // 80
    float density;      // 92
    float anisotropy;   // 96
    float distance;     // 100
    float steps;        // 104
    float intensity;    // 108
    float fade;         // 112
    float aureole;      // 116
    float horizon;      // 120
    float horizon_lobe; // 124
} vol;

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

float phase(float c, float g) {
    float gg = g * g;
    return (1.0 - gg) / (12.566370614 * pow(max(1.0 + gg - 2.0 * g * c, 1e-4), 1.5));
}

void main() {
    vec4 near = vol.inv_view_proj * vec4(v_ndc, 0.0, 1.0);
    vec4 far = vol.inv_view_proj * vec4(v_ndc, 1.0, 1.0);
    vec3 ray = normalize(far.xyz / far.w - near.xyz / near.w);
    vec3 sun = normalize(vol.sun);
    float c = dot(ray, sun);
    float scatter = phase(c, clamp(vol.anisotropy, -0.95, 0.95)) + vol.aureole * phase(c, 0.95) * 0.05;
    float horizon = vol.horizon * pow(1.0 - abs(ray.y), 8.0) * pow(max(c, 0.0), 1.0 / max(vol.horizon_lobe, 0.05));
    float optical = vol.density * vol.distance;
    float amount = (1.0 - exp(-optical)) * (scatter + horizon * 0.1) * vol.intensity * vol.sun_strength;
    float shaft = 0.8 + 0.2 * noise_value(vec3(ray.xz * 40.0, 0.0));
    out_color = vec4(vol.color, clamp(amount * shaft, 0.0, 0.6));
}
