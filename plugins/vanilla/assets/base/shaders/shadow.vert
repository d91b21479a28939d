#version 450

// Sun shadow depth: positions only (stride 12), with the cascade's light matrix and the mesh origin (80 bytes).
layout(location = 0) in vec3 in_position;
layout(push_constant) uniform ShadowPush {
    mat4 light;  // 0
    vec4 origin; // 64
} shadow;

void main() {
    gl_Position = shadow.light * vec4(in_position + shadow.origin.xyz, 1.0);
}
