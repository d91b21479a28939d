#version 450

layout(push_constant) uniform SelectionPush {
    mat4 view_proj;
    vec4 box_min;
    vec4 box_max;
    vec4 color;
    vec4 extra;
} selection;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = selection.color;
}
