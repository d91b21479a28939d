#version 450

// Outlined boxes (the selection outline and the debug borders): the twelve edges of a box, each drawn as a
// screen-space quad of two triangles a fixed number of pixels wide, made from the vertex index (6 vertices per
// edge, 72 in all). Everything comes from the push block (128 bytes).
layout(push_constant) uniform OutlinePush {
    mat4 view_proj;   // 0x00: camera-relative
    vec4 box_min;     // 0x40: minimum corner relative to the camera; w: outward offset in blocks
    vec4 color;       // 0x50
    vec4 line;        // 0x60: width in pixels, target width and height in pixels, 0
    vec4 box_size;    // 0x70: xyz size, w 0
} outline;

const vec3 CUBE[8] = vec3[](vec3(0, 0, 0), vec3(1, 0, 0), vec3(1, 1, 0), vec3(0, 1, 0), vec3(0, 0, 1),
                            vec3(1, 0, 1), vec3(1, 1, 1), vec3(0, 1, 1));
const ivec2 EDGES[12] = ivec2[](ivec2(0, 1), ivec2(1, 2), ivec2(2, 3), ivec2(3, 0), ivec2(4, 5), ivec2(5, 6),
                                ivec2(6, 7), ivec2(7, 4), ivec2(0, 4), ivec2(1, 5), ivec2(2, 6), ivec2(3, 7));
// Corner of the edge quad per vertex: x 0 at the first end, 1 at the second; y the side of the line.
const vec2 QUAD[6] = vec2[](vec2(0, -1), vec2(1, -1), vec2(0, 1), vec2(0, 1), vec2(1, -1), vec2(1, 1));
// Clip-space w below which a point counts as behind the eye: edges are cut there.
const float NEAR_W = 1e-3;

void main() {
    int edge = gl_VertexIndex / 6;
    vec2 corner = QUAD[gl_VertexIndex % 6];
    float grow = outline.box_min.w;
    vec3 lo = outline.box_min.xyz - vec3(grow);
    vec3 size = outline.box_size.xyz + vec3(2.0 * grow);
    vec4 a = outline.view_proj * vec4(lo + CUBE[EDGES[edge].x] * size, 1.0);
    vec4 b = outline.view_proj * vec4(lo + CUBE[EDGES[edge].y] * size, 1.0);
    if (a.w < NEAR_W && b.w < NEAR_W) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0); // wholly behind the eye: a degenerate quad outside the view
        return;
    }
    // Cut the part behind the eye so the projection of the visible part stays on its side of the screen.
    if (a.w < NEAR_W) {
        a = mix(a, b, (NEAR_W - a.w) / (b.w - a.w));
    } else if (b.w < NEAR_W) {
        b = mix(b, a, (NEAR_W - b.w) / (a.w - b.w));
    }
    vec2 half_screen = 0.5 * max(outline.line.yz, vec2(1.0));
    vec2 sa = a.xy / a.w * half_screen;
    vec2 sb = b.xy / b.w * half_screen;
    vec2 along = sb - sa;
    float length_px = length(along);
    vec2 dir = length_px > 1e-4 ? along / length_px : vec2(1.0, 0.0);
    vec2 side = vec2(-dir.y, dir.x);
    float half_width = 0.5 * max(outline.line.x, 0.5);
    // The quad reaches half a width past each end, so that the edges meet at the corners.
    vec4 end = corner.x < 0.5 ? a : b;
    vec2 s = (corner.x < 0.5 ? sa - dir * half_width : sb + dir * half_width) + side * corner.y * half_width;
    gl_Position = vec4(s / half_screen * end.w, end.z, end.w);
}
