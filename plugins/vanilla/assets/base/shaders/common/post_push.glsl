// The bloom passes' push block: 16 bytes (render/bloom.cpp). bright: threshold, knee, 1 / width, 1 / height;
// blur: the step in uv (x or y); blit: the scale of the colour.
layout(push_constant) uniform PostPush {
    vec4 values;
} post;
