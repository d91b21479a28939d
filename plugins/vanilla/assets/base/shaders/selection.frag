#version 450

// Outlined boxes: the push block's colour (blended over the scene).
layout(push_constant) uniform OutlinePush {
    mat4 view_proj;
    vec4 box_min;
    vec4 color;
    vec4 line;
    vec4 box_size;
} outline;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = outline.color;
}
