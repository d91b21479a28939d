#version 450

// Sun shafts: the view ray marched through the medium up to the scene's depth (or the march distance), each step
// lit by the sun where the sun's shadow map sees it, scattered towards the eye by the medium's phase function,
// with the aureole around the sun and a lobe along the horizon. The result is light to add onto the scene.
//
// Set 0 is the world shaders' frame set: its far cascade (layer 0 of the shadow map array) and light matrix give
// the shadow. While no shadow map is drawn (it is 1 × 1 then) the march runs unshadowed.
layout(set = 0, binding = 1) uniform sampler2DArrayShadow shadow_map;
layout(std140, set = 0, binding = 2) uniform Frame {
    mat4 light_far;  // 0: camera-relative position to the far cascade's clip space
    float inv_shadow; // 64: 1 / shadow map size
} frame;
layout(set = 1, binding = 0) uniform sampler2D scene_depth;

layout(push_constant) uniform VolumetricPush {
    mat4 inv_view_proj; // 0: camera-relative
    vec3 sun;           // 64
    float sun_strength; // 76
    vec3 color;         // 80
    float density;      // 92
    float anisotropy;   // 96
    float distance;     // 100: march distance
    float steps;        // 104
    float intensity;    // 108
    float fade;         // 112: distance at which the shafts start to fade
    float aureole;      // 116
    float horizon;      // 120
    float horizon_lobe; // 124
} vol;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

// Always 0, but read from the fragment's own input: a software driver rebuilds a program whose branches and loop
// bounds depend on uniform values alone each time new values are pushed, so those read this as well.
float input_zero = 0.0;

float phase(float c, float g) {
    float gg = g * g;
    return (1.0 - gg) / (12.566370614 * pow(max(1.0 + gg - 2.0 * g * c, 1e-4), 1.5));
}

float sunlit(vec3 p) {
    if (frame.inv_shadow + input_zero >= 0.5) {
        return 1.0;
    }
    vec4 clip = frame.light_far * vec4(p, 1.0);
    vec3 c = clip.xyz / clip.w;
    vec2 uv = c.xy * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || c.z <= 0.0 || c.z >= 1.0) {
        return 1.0;
    }
    return texture(shadow_map, vec4(uv, 0.0, c.z));
}

void main() {
    input_zero = step(2.0, v_uv.x);
    vec2 ndc = v_uv * 2.0 - 1.0;
    vec4 near = vol.inv_view_proj * vec4(ndc, 0.0, 1.0);
    vec4 far = vol.inv_view_proj * vec4(ndc, 1.0, 1.0);
    vec3 ray = normalize(far.xyz / far.w - near.xyz / near.w);
    float depth = texture(scene_depth, v_uv).r;
    float length_max = vol.distance;
    if (depth < 1.0) {
        vec4 scene = vol.inv_view_proj * vec4(ndc, depth, 1.0);
        length_max = min(length_max, length(scene.xyz / scene.w));
    }
    vec3 sun = normalize(vol.sun);
    float c = dot(ray, sun);
    float scatter = phase(c, clamp(vol.anisotropy, -0.95, 0.95)) + vol.aureole * phase(c, 0.95) * 0.05;
    float horizon = vol.horizon * pow(1.0 - abs(ray.y), 8.0) * pow(max(c, 0.0), 1.0 / max(vol.horizon_lobe, 0.05));
    int steps = int(clamp(vol.steps + input_zero, 1.0, 64.0));
    float step_length = length_max / float(steps);
    float jitter = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453);
    float light = 0.0;
    float transmittance = 1.0;
    for (int i = 0; i < steps; ++i) {
        float t = (float(i) + jitter) * step_length;
        float fade = 1.0 - smoothstep(vol.fade, vol.distance, t);
        float absorb = 1.0 - exp(-vol.density * step_length);
        light += transmittance * absorb * sunlit(ray * t) * fade;
        transmittance *= 1.0 - absorb;
    }
    float amount = light * (scatter + horizon * 0.1) * vol.intensity * vol.sun_strength * 4.0;
    out_color = vec4(vol.color * clamp(amount, 0.0, 0.6), 1.0);
}
