// The cloud march's push block: 128 bytes, the layout r_cloud_march_push_build writes (render/
// renderer_atmosphere_internal.h).
layout(push_constant) uniform CloudPush {
    mat4 inv_view_proj; // 0: camera-relative
    vec3 camera;        // 64
    float time;         // 76
    vec3 sun;           // 80
    float day_factor;   // 92
    vec3 sun_color;     // 96
    float zero0;        // 108
    vec3 cloud_color;   // 112
    float zero1;        // 124
} cloud;
