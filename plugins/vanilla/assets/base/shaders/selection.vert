#version 450

// The selection outline: twelve thin boxes along the edges of the selected cell box, made from the vertex index
// (36 vertices per edge box, 432 in all); everything comes from the push block (128 bytes).
layout(push_constant) uniform SelectionPush {
    mat4 view_proj; // 0: camera-relative
    vec4 box_min;   // 64: relative to the camera; w: the line half-width
    vec4 box_max;   // 80
    vec4 color;     // 96
    vec4 extra;     // 112
} selection;

const vec3 CUBE[8] = vec3[](vec3(0, 0, 0), vec3(1, 0, 0), vec3(1, 1, 0), vec3(0, 1, 0), vec3(0, 0, 1),
                            vec3(1, 0, 1), vec3(1, 1, 1), vec3(0, 1, 1));
const int FACES[36] = int[](0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 3, 7, 6, 3, 6, 2, 0, 4, 7, 0,
                            7, 3, 1, 2, 6, 1, 6, 5);
const ivec2 EDGES[12] = ivec2[](ivec2(0, 1), ivec2(1, 2), ivec2(2, 3), ivec2(3, 0), ivec2(4, 5), ivec2(5, 6),
                                ivec2(6, 7), ivec2(7, 4), ivec2(0, 4), ivec2(1, 5), ivec2(2, 6), ivec2(3, 7));

void main() {
    int edge = gl_VertexIndex / 36;
    vec3 lo = selection.box_min.xyz;
    vec3 size = selection.box_max.xyz - lo;
    vec3 a = lo + CUBE[EDGES[edge].x] * size;
    vec3 b = lo + CUBE[EDGES[edge].y] * size;
    float w = max(selection.box_min.w, 0.002);
    vec3 edge_min = min(a, b) - vec3(w);
    vec3 edge_max = max(a, b) + vec3(w);
    vec3 corner = CUBE[FACES[gl_VertexIndex % 36]];
    gl_Position = selection.view_proj * vec4(mix(edge_min, edge_max, corner), 1.0);
}
