// One triangle that covers the screen, made from the vertex index: uv runs 0..1 over the screen (y down) and
// ndc -1..1. Depth 1.0 puts it on the far plane, where only pixels the scene left empty pass a less-or-equal test.
void fullscreen_vertex(out vec2 uv, out vec2 ndc) {
    uv = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    ndc = uv * 2.0 - 1.0;
    gl_Position = vec4(ndc, 1.0, 1.0);
}
