#version 450

// One lightning bolt: a jagged vertical channel from the cloud base to the ground at the flash's position, a
// bright core and a glow, plus a flash over the whole view that fades with the flash's age.
layout(push_constant) uniform LightningPush {
    vec3 right;        // 0
    float half_width;  // 12
    vec3 up;           // 16
    float half_height; // 28
    vec3 forward;      // 32
    float zero0;       // 44
    vec3 offset;       // 48: bolt position minus the camera
    float age;         // 60
    vec3 color;        // 64: the flash colour
    float strength;    // 76
    float day_factor;  // 80
    float aspect;      // 84
    float seed;        // 88
    float zero1;       // 92
} bolt;

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

float hash(float x) {
    return fract(sin(x * 12.9898 + bolt.seed * 78.233) * 43758.5453);
}

void main() {
    vec3 ray = normalize(bolt.forward + v_ndc.x * bolt.half_width * bolt.right - v_ndc.y * bolt.half_height * bolt.up);
    float fade = (1.0 - bolt.age) * clamp(bolt.strength, 0.0, 1.0);
    // The channel: the point of the ray nearest the bolt's vertical line, with the line bent at every 24 blocks.
    // The bends are the corners of one polyline (the offset blends from one corner to the next along each
    // segment): a bend that jumped at the segment ends would cut the core into dashes and the glow into steps.
    vec2 h = bolt.offset.xz;
    float along = dot(h, ray.xz) / max(dot(ray.xz, ray.xz), 1e-5);
    vec3 p = ray * max(along, 0.0);
    float u = (p.y - bolt.offset.y) / 24.0;
    float segment = floor(u);
    vec2 bend0 = vec2(hash(segment), hash(segment + 91.0)) - 0.5;
    vec2 bend1 = vec2(hash(segment + 1.0), hash(segment + 92.0)) - 0.5;
    vec2 bend = mix(bend0, bend1, u - segment) * 10.0;
    float distance_to_line = length(p.xz - (h + bend));
    float height_ok = step(bolt.offset.y - 400.0, p.y) * step(p.y, bolt.offset.y + 320.0) * step(0.0, along);
    float scale = max(length(p), 1.0) * 0.004;
    float core = smoothstep(scale * 2.0, 0.0, distance_to_line) * height_ok;
    float glow = exp(-distance_to_line / (scale * 20.0)) * height_ok * 0.5;
    // The flash over the whole view shows more against a night sky.
    float flash = mix(0.5, 0.3, clamp(bolt.day_factor, 0.0, 1.0));
    float a = clamp((core + glow + flash) * fade, 0.0, 1.0);
    out_color = vec4(mix(bolt.color, vec3(1.0), core), a);
}
