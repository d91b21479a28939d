#include "client/imgui_layer.h"

#include "client/gpu_memory.h"
#include "client/input.h"
#include "client/shader_compile.h"
#include "client/texture.h"
#include "client/vulkan.h"
#include "client/window.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cstring>
#include <initializer_list>
#include <vector>

// Vulkan records are written as {VK_STRUCTURE_TYPE_...}: the type set, every other member zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

static const char *const TAG = "Graphics";
// Fonts are drawn 1.25 times their requested size; the factor is applied when a font is added, so glyphs
// are rasterised at the size they are shown.
static const float FONT_SCALE_MAIN = 1.25f;
static const float DEFAULT_FONT_PIXELS = 13.0f;

static const char *const VERTEX_SOURCE = R"(#version 450
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
layout(push_constant) uniform Push { vec2 scale; vec2 translate; } pc;
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;
void main() {
    v_color = a_color;
    v_uv = a_uv;
    gl_Position = vec4(a_pos * pc.scale + pc.translate, 0.0, 1.0);
}
)";

static const char *const FRAGMENT_SOURCE = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D u_texture;
layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 o_color;
void main() {
    o_color = v_color * texture(u_texture, v_uv);
}
)";

namespace {

struct _frame_buffers_t {
    VkBuffer vertex = VK_NULL_HANDLE;
    gpu_allocation_t *vertex_memory = nullptr;
    VkDeviceSize vertex_size = 0;
    VkBuffer index = VK_NULL_HANDLE;
    gpu_allocation_t *index_memory = nullptr;
    VkDeviceSize index_size = 0;
};

struct _layer_t {
    ImGuiContext *context = nullptr;
    game_window_t *window = nullptr; // null while the layer is down
    vk_context_t *vk = nullptr;
    VkFormat color_format = VK_FORMAT_UNDEFINED;
    ImFont *bold = nullptr;
    ImFont *mono = nullptr;
    ImFont *mono_bold = nullptr;

    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    _frame_buffers_t buffers[VK_FRAMES_IN_FLIGHT];
    graphics_texture_t *font_texture = nullptr;
    bool font_dirty = true;
    bool frame_open = false;
    uint32_t min_image_count = 2;

    // Input gathered from events between frames.
    float mouse_x = -FLT_MAX;
    float mouse_y = -FLT_MAX;
    bool mouse_down[5] = {};
    bool mouse_pressed[5] = {}; // a press seen since the last frame, so a click within one frame counts
    float wheel = 0.0f;
    float wheel_h = 0.0f;
    uint64_t last_us = 0;
    char *clipboard = nullptr;
    // Key and text events in their order of arrival, handed to ImGui at the next frame. ImGui reads a key's
    // state once per frame, so a press and its release within one frame (a short tap at a low frame rate)
    // would never be seen: a key ImGui acts on (Return, BackSpace, the arrows, a Ctrl shortcut...) changes at
    // most once per frame, and what follows such a second change waits for the next frame. A text field reads
    // a frame's characters before its keys, so after the press of such a key the next character or such press
    // waits for the next frame too: "a", Return, "b" never submits "ab". Letters type through their text
    // events, so a line of them reaches the field in one frame.
    std::vector<window_event_t> key_queue;
};

_layer_t g_layer;
// Key and text events the layer holds for ImGui. The frame loop stops taking events from the window while the queue
// is full (imgui_layer_key_queue_full), so a typed line longer than the queue waits in the window's queue instead of
// losing its first keys; the cap only bounds what a caller that ignores that check can make the layer hold.
constexpr size_t _KEY_QUEUE_MAX = 256;

} // namespace

// ---- renderer

static VkShaderModule _shader_module(VkDevice device, uint32_t stage, const char *source, const char *name) {
    char error[512] = "";
    size_t words = 0;
    uint32_t *code = shader_compile_glsl(stage, source, name, &words, error, sizeof(error));
    if (!code) {
        logger_log(LOG_ERROR, TAG, "imgui shader failed: %s", error);
        return VK_NULL_HANDLE;
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words * sizeof(uint32_t);
    info.pCode = code;
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = vkCreateShaderModule(device, &info, nullptr, &module);
    mem_free(code);
    if (r != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)", r);
        return VK_NULL_HANDLE;
    }
    return module;
}

static bool _pipeline_create(VkFormat color_format) {
    VkDevice device = g_layer.vk->device;
    // Both stages compile with one build of the compiler's tables, freed once they are done.
    shader_compile_hold();
    VkShaderModule vs = _shader_module(device, SHADER_STAGE_VERTEX, VERTEX_SOURCE, "imgui.vert");
    VkShaderModule fs = _shader_module(device, SHADER_STAGE_FRAGMENT, FRAGMENT_SOURCE, "imgui.frag");
    shader_compile_release();
    if (!vs || !fs) {
        if (vs) {
            vkDestroyShaderModule(device, vs, nullptr);
        }
        if (fs) {
            vkDestroyShaderModule(device, fs, nullptr);
        }
        return false;
    }
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";

    VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(offsetof(ImDrawVert, col))},
    };
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 3;
    vertex_input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend_state{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend_state.attachmentCount = 1;
    blend_state.pAttachments = &blend;
    VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color_format;
    rendering.depthAttachmentFormat = g_layer.vk->depth_format;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend_state;
    info.pDynamicState = &dynamic;
    info.layout = g_layer.pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    vkDestroyShaderModule(device, vs, nullptr);
    vkDestroyShaderModule(device, fs, nullptr);
    if (r != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)", r);
        return false;
    }
    if (g_layer.pipeline) {
        vkDestroyPipeline(device, g_layer.pipeline, nullptr);
    }
    g_layer.pipeline = pipeline;
    g_layer.color_format = color_format;
    return true;
}

static bool _renderer_create(void) {
    VkDevice device = g_layer.vk->device;
    VkResult r;
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.minLod = -1000.0f;
    si.maxLod = 1000.0f;
    si.maxAnisotropy = 1.0f;
    if ((r = vkCreateSampler(device, &si, nullptr, &g_layer.sampler)) != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)", r);
        return false;
    }
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &binding;
    if ((r = vkCreateDescriptorSetLayout(device, &li, nullptr, &g_layer.set_layout)) != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)", r);
        return false;
    }
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, IMGUI_TEXTURE_CAPACITY};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = IMGUI_TEXTURE_CAPACITY;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if ((r = vkCreateDescriptorPool(device, &pi, nullptr, &g_layer.pool)) != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)", r);
        return false;
    }
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &g_layer.set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    if ((r = vkCreatePipelineLayout(device, &pli, nullptr, &g_layer.pipeline_layout)) != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)", r);
        return false;
    }
    return _pipeline_create(g_layer.vk->swapchain_format);
}

static void _renderer_destroy(void) {
    vk_context_t *vk = g_layer.vk;
    if (!vk || !vk->device) {
        return;
    }
    graphics_texture_destroy(vk, g_layer.font_texture);
    g_layer.font_texture = nullptr;
    for (_frame_buffers_t &b : g_layer.buffers) {
        gpu_buffer_destroy(vk->allocator, b.vertex, b.vertex_memory);
        gpu_buffer_destroy(vk->allocator, b.index, b.index_memory);
        b = _frame_buffers_t();
    }
    if (g_layer.pipeline) {
        vkDestroyPipeline(vk->device, g_layer.pipeline, nullptr);
    }
    if (g_layer.pipeline_layout) {
        vkDestroyPipelineLayout(vk->device, g_layer.pipeline_layout, nullptr);
    }
    if (g_layer.pool) {
        vkDestroyDescriptorPool(vk->device, g_layer.pool, nullptr);
    }
    if (g_layer.set_layout) {
        vkDestroyDescriptorSetLayout(vk->device, g_layer.set_layout, nullptr);
    }
    if (g_layer.sampler) {
        vkDestroySampler(vk->device, g_layer.sampler, nullptr);
    }
    g_layer.pipeline = VK_NULL_HANDLE;
    g_layer.pipeline_layout = VK_NULL_HANDLE;
    g_layer.pool = VK_NULL_HANDLE;
    g_layer.set_layout = VK_NULL_HANDLE;
    g_layer.sampler = VK_NULL_HANDLE;
}

// Grows a per-frame buffer to hold at least `needed` bytes (the frame's previous use has finished).
static bool _buffer_ensure(VkBuffer *buffer, gpu_allocation_t **memory, VkDeviceSize *size, VkDeviceSize needed,
                           VkBufferUsageFlags usage) {
    if (*buffer && *size >= needed) {
        return true;
    }
    vk_context_t *vk = g_layer.vk;
    gpu_buffer_destroy(vk->allocator, *buffer, *memory);
    *buffer = VK_NULL_HANDLE;
    *memory = nullptr;
    *size = 0;
    VkDeviceSize grown = 64 * 1024;
    while (grown < needed) {
        grown *= 2;
    }
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = grown;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = gpu_buffer_create(vk->allocator, &bi, GPU_MEMORY_DEVICE_UPLOAD, 0, nullptr, buffer, memory);
    if (r != VK_SUCCESS || !gpu_allocation_mapped(*memory)) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)",
                   r != VK_SUCCESS ? r : VK_ERROR_MEMORY_MAP_FAILED);
        gpu_buffer_destroy(vk->allocator, *buffer, *memory);
        *buffer = VK_NULL_HANDLE;
        *memory = nullptr;
        return false;
    }
    *size = grown;
    return true;
}

static void _render_state_set(VkCommandBuffer cb, const ImDrawData *dd, _frame_buffers_t &b, float fb_w, float fb_h) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_layer.pipeline);
    if (dd->TotalVtxCount > 0) {
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &b.vertex, &offset);
        vkCmdBindIndexBuffer(cb, b.index, 0, sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    }
    VkViewport viewport{0.0f, 0.0f, fb_w, fb_h, 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    float push[4];
    push[0] = 2.0f / dd->DisplaySize.x;
    push[1] = 2.0f / dd->DisplaySize.y;
    push[2] = -1.0f - dd->DisplayPos.x * push[0];
    push[3] = -1.0f - dd->DisplayPos.y * push[1];
    vkCmdPushConstants(cb, g_layer.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(push), push);
}

static void _draw_data_record(VkCommandBuffer cb, ImDrawData *dd) {
    vk_context_t *vk = g_layer.vk;
    float fb_w = dd->DisplaySize.x * dd->FramebufferScale.x;
    float fb_h = dd->DisplaySize.y * dd->FramebufferScale.y;
    if (fb_w <= 0.0f || fb_h <= 0.0f || dd->CmdListsCount == 0) {
        return;
    }
    if (vk->swapchain_format != g_layer.color_format && !_pipeline_create(vk->swapchain_format)) {
        return;
    }
    _frame_buffers_t &b = g_layer.buffers[vk->frame_index];
    if (dd->TotalVtxCount > 0) {
        VkDeviceSize vsize = static_cast<VkDeviceSize>(dd->TotalVtxCount) * sizeof(ImDrawVert);
        VkDeviceSize isize = static_cast<VkDeviceSize>(dd->TotalIdxCount) * sizeof(ImDrawIdx);
        if (!_buffer_ensure(&b.vertex, &b.vertex_memory, &b.vertex_size, vsize, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
            !_buffer_ensure(&b.index, &b.index_memory, &b.index_size, isize, VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
            return;
        }
        auto *vdst = static_cast<ImDrawVert *>(gpu_allocation_mapped(b.vertex_memory));
        auto *idst = static_cast<ImDrawIdx *>(gpu_allocation_mapped(b.index_memory));
        for (int n = 0; n < dd->CmdListsCount; ++n) {
            const ImDrawList *list = dd->CmdLists[n];
            memcpy(vdst, list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
            memcpy(idst, list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
            vdst += list->VtxBuffer.Size;
            idst += list->IdxBuffer.Size;
        }
        gpu_allocation_flush(vk->allocator, b.vertex_memory, 0, vsize);
        gpu_allocation_flush(vk->allocator, b.index_memory, 0, isize);
    }
    _render_state_set(cb, dd, b, fb_w, fb_h);

    ImVec2 clip_off = dd->DisplayPos;
    ImVec2 clip_scale = dd->FramebufferScale;
    uint32_t global_vtx = 0, global_idx = 0;
    VkDescriptorSet bound = VK_NULL_HANDLE;
    for (int n = 0; n < dd->CmdListsCount; ++n) {
        const ImDrawList *list = dd->CmdLists[n];
        for (int i = 0; i < list->CmdBuffer.Size; ++i) {
            const ImDrawCmd &cmd = list->CmdBuffer[i];
            if (cmd.UserCallback) {
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
                    _render_state_set(cb, dd, b, fb_w, fb_h);
                    bound = VK_NULL_HANDLE;
                } else {
                    cmd.UserCallback(list, &cmd);
                }
                continue;
            }
            float x0 = (cmd.ClipRect.x - clip_off.x) * clip_scale.x;
            float y0 = (cmd.ClipRect.y - clip_off.y) * clip_scale.y;
            float x1 = (cmd.ClipRect.z - clip_off.x) * clip_scale.x;
            float y1 = (cmd.ClipRect.w - clip_off.y) * clip_scale.y;
            x0 = x0 < 0.0f ? 0.0f : x0;
            y0 = y0 < 0.0f ? 0.0f : y0;
            x1 = x1 > fb_w ? fb_w : x1;
            y1 = y1 > fb_h ? fb_h : y1;
            if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0) {
                continue;
            }
            VkRect2D scissor{{static_cast<int32_t>(x0), static_cast<int32_t>(y0)},
                             {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}};
            vkCmdSetScissor(cb, 0, 1, &scissor);
            auto set = reinterpret_cast<VkDescriptorSet>(cmd.TextureId);
            if (!set) {
                continue;
            }
            if (set != bound) {
                vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_layer.pipeline_layout, 0, 1, &set, 0,
                                        nullptr);
                bound = set;
            }
            vkCmdDrawIndexed(cb, cmd.ElemCount, 1, cmd.IdxOffset + global_idx,
                             static_cast<int32_t>(cmd.VtxOffset + global_vtx), 0);
        }
        global_vtx += static_cast<uint32_t>(list->VtxBuffer.Size);
        global_idx += static_cast<uint32_t>(list->IdxBuffer.Size);
    }
}

// Rebuilds the font atlas texture after a font change (or at the first frame).
static void _font_texture_update(void) {
    if (!g_layer.font_dirty && g_layer.font_texture) {
        return;
    }
    ImGuiIO &io = ImGui::GetIO();
    if (io.Fonts->Fonts.Size == 0) {
        ImFontConfig cfg;
        cfg.SizePixels = DEFAULT_FONT_PIXELS * FONT_SCALE_MAIN;
        io.Fonts->AddFontDefault(&cfg);
    }
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    if (!pixels || !io.Fonts->IsBuilt()) {
        // A font whose tables cannot be read fails only here; fall back to the built-in font.
        logger_log(LOG_WARN, TAG, "Failed to build the font atlas; using the built-in font");
        io.Fonts->Clear();
        g_layer.bold = g_layer.mono = g_layer.mono_bold = nullptr;
        ImFontConfig cfg;
        cfg.SizePixels = DEFAULT_FONT_PIXELS * FONT_SCALE_MAIN;
        io.Fonts->AddFontDefault(&cfg);
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    if (g_layer.font_texture) {
        // Frames in flight may still sample the old atlas.
        vk_device_wait_idle(g_layer.vk);
        graphics_texture_destroy(g_layer.vk, g_layer.font_texture);
        g_layer.font_texture = nullptr;
    }
    if (pixels && w > 0 && h > 0) {
        g_layer.font_texture =
            graphics_texture_create(g_layer.vk, pixels, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }
    io.Fonts->SetTexID(g_layer.font_texture ? reinterpret_cast<ImTextureID>(g_layer.font_texture->descriptor)
                                            : nullptr);
    g_layer.font_dirty = false;
}

// ---- style

static void _style_apply(void) {
    ImGuiStyle &s = ImGui::GetStyle();
    s.WindowPadding = ImVec2(12, 12);
    s.WindowRounding = 3;
    s.WindowBorderSize = 2;
    s.WindowTitleAlign = ImVec2(0.5f, 0.5f);
    s.ChildRounding = 2;
    s.ChildBorderSize = 1;
    s.PopupRounding = 2;
    s.PopupBorderSize = 1;
    s.FramePadding = ImVec2(8, 6);
    s.FrameRounding = 2;
    s.FrameBorderSize = 1;
    s.ItemSpacing = ImVec2(10, 8);
    s.ItemInnerSpacing = ImVec2(8, 6);
    s.CellPadding = ImVec2(6, 6);
    s.ScrollbarSize = 16;
    s.ScrollbarRounding = 2;
    s.GrabMinSize = 12;
    s.GrabRounding = 2;
    s.TabRounding = 2;
    s.TabBorderSize = 1;

    const ImVec4 copper(0.55f, 0.35f, 0.2f, 1.0f);
    const ImVec4 cyan(0.0f, 0.75f, 1.0f, 1.0f);
    ImVec4 *c = s.Colors;
    c[ImGuiCol_Text] = ImVec4(0.92f, 0.93f, 0.95f, 1.0f);
    c[ImGuiCol_TextDisabled] = ImVec4(0.5f, 0.52f, 0.55f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.12f, 0.14f, 0.16f, 0.95f);
    c[ImGuiCol_ChildBg] = ImVec4(0.09f, 0.1f, 0.12f, 1.0f);
    c[ImGuiCol_PopupBg] = ImVec4(0.14f, 0.16f, 0.18f, 0.98f);
    c[ImGuiCol_Border] = ImVec4(0.55f, 0.35f, 0.2f, 0.85f);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_FrameBg] = ImVec4(0.18f, 0.2f, 0.23f, 1.0f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.24f, 0.27f, 0.31f, 1.0f);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.3f, 0.34f, 0.38f, 1.0f);
    c[ImGuiCol_TitleBg] = ImVec4(0.14f, 0.16f, 0.18f, 1.0f);
    c[ImGuiCol_TitleBgActive] = ImVec4(0.28f, 0.22f, 0.18f, 1.0f);
    c[ImGuiCol_TitleBgCollapsed] = ImVec4(0.1f, 0.12f, 0.14f, 0.7f);
    c[ImGuiCol_MenuBarBg] = ImVec4(0.16f, 0.18f, 0.21f, 1.0f);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0.1f, 0.11f, 0.13f, 0.9f);
    c[ImGuiCol_ScrollbarGrab] = ImVec4(0.35f, 0.38f, 0.42f, 1.0f);
    c[ImGuiCol_ScrollbarGrabHovered] = copper;
    for (ImGuiCol col :
         {ImGuiCol_ScrollbarGrabActive, ImGuiCol_CheckMark, ImGuiCol_SliderGrabActive, ImGuiCol_ButtonActive,
          ImGuiCol_HeaderActive, ImGuiCol_SeparatorActive, ImGuiCol_PlotLines, ImGuiCol_PlotHistogram}) {
        c[col] = cyan;
    }
    for (ImGuiCol col : {ImGuiCol_SliderGrab, ImGuiCol_ButtonHovered, ImGuiCol_HeaderHovered, ImGuiCol_TabHovered,
                         ImGuiCol_PlotLinesHovered, ImGuiCol_PlotHistogramHovered}) {
        c[col] = copper;
    }
    c[ImGuiCol_Button] = ImVec4(0.2f, 0.23f, 0.27f, 1.0f);
    c[ImGuiCol_Header] = ImVec4(0.22f, 0.25f, 0.29f, 1.0f);
    c[ImGuiCol_Separator] = ImVec4(0.35f, 0.38f, 0.42f, 0.7f);
    c[ImGuiCol_SeparatorHovered] = ImVec4(0.55f, 0.35f, 0.2f, 0.9f);
    c[ImGuiCol_ResizeGrip] = ImVec4(0.35f, 0.38f, 0.42f, 0.4f);
    c[ImGuiCol_ResizeGripHovered] = ImVec4(0.55f, 0.35f, 0.2f, 0.8f);
    c[ImGuiCol_ResizeGripActive] = ImVec4(0.0f, 0.75f, 1.0f, 0.9f);
    c[ImGuiCol_Tab] = ImVec4(0.18f, 0.2f, 0.23f, 0.86f);
    c[ImGuiCol_TabActive] = ImVec4(0.28f, 0.22f, 0.18f, 1.0f);         // "selected" tab
    c[ImGuiCol_TabUnfocused] = ImVec4(0.12f, 0.14f, 0.16f, 0.8f);      // "dimmed" tab
    c[ImGuiCol_TabUnfocusedActive] = ImVec4(0.18f, 0.2f, 0.23f, 0.9f); // "dimmed selected" tab
    c[ImGuiCol_TableHeaderBg] = ImVec4(0.18f, 0.2f, 0.23f, 1.0f);
    c[ImGuiCol_TableBorderStrong] = ImVec4(0.35f, 0.38f, 0.42f, 1.0f);
    c[ImGuiCol_TableBorderLight] = ImVec4(0.24f, 0.26f, 0.29f, 1.0f);
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, 0.03f);
    c[ImGuiCol_TextSelectedBg] = ImVec4(0.0f, 0.75f, 1.0f, 0.35f);
    c[ImGuiCol_NavHighlight] = ImVec4(0.0f, 0.75f, 1.0f, 0.8f); // the keyboard navigation cursor
    c[ImGuiCol_NavWindowingHighlight] = ImVec4(1, 1, 1, 0.7f);
    c[ImGuiCol_NavWindowingDimBg] = ImVec4(0.8f, 0.8f, 0.8f, 0.2f);
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0.1f, 0.11f, 0.13f, 0.6f);
}

// ---- clipboard

static const char *_clipboard_get(void *user) {
    (void)user;
    mem_free(g_layer.clipboard);
    g_layer.clipboard = window_clipboard_get();
    return g_layer.clipboard ? g_layer.clipboard : "";
}

static void _clipboard_set(void *user, const char *text) {
    (void)user;
    window_clipboard_set(text);
}

// ---- lifecycle

bool imgui_layer_init(game_window_t *window, vk_context_t *vk) {
    if (g_layer.context) {
        return true;
    }
    if (!window || !vk || !vk->device) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize the imgui platform layer");
        return false;
    }
    IMGUI_CHECKVERSION();
    g_layer.context = ImGui::CreateContext();
    if (!g_layer.context) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize the imgui platform layer");
        return false;
    }
    ImGuiIO &io = ImGui::GetIO();
    // No "imgui.ini" in the working folder of whoever runs the program: window places are the UI's own.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendPlatformName = "holmgar_window";
    io.BackendRendererName = "holmgar_vulkan";
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.GetClipboardTextFn = _clipboard_get;
    io.SetClipboardTextFn = _clipboard_set;
    const struct {
        ImGuiKey key;
        uint32_t scancode;
    } keys[] = {
        {ImGuiKey_Tab, WINDOW_SCANCODE_TAB},
        {ImGuiKey_LeftArrow, WINDOW_SCANCODE_LEFT},
        {ImGuiKey_RightArrow, WINDOW_SCANCODE_RIGHT},
        {ImGuiKey_UpArrow, WINDOW_SCANCODE_UP},
        {ImGuiKey_DownArrow, WINDOW_SCANCODE_DOWN},
        {ImGuiKey_PageUp, WINDOW_SCANCODE_PAGEUP},
        {ImGuiKey_PageDown, WINDOW_SCANCODE_PAGEDOWN},
        {ImGuiKey_Home, WINDOW_SCANCODE_HOME},
        {ImGuiKey_End, WINDOW_SCANCODE_END},
        {ImGuiKey_Insert, WINDOW_SCANCODE_INSERT},
        {ImGuiKey_Delete, WINDOW_SCANCODE_DELETE},
        {ImGuiKey_Backspace, WINDOW_SCANCODE_BACKSPACE},
        {ImGuiKey_Space, WINDOW_SCANCODE_SPACE},
        {ImGuiKey_Enter, WINDOW_SCANCODE_RETURN},
        {ImGuiKey_Escape, WINDOW_SCANCODE_ESCAPE},
        {ImGuiKey_KeyPadEnter, WINDOW_SCANCODE_KP_ENTER},
        {ImGuiKey_A, WINDOW_SCANCODE_A},
        {ImGuiKey_C, WINDOW_SCANCODE_C},
        {ImGuiKey_V, WINDOW_SCANCODE_V},
        {ImGuiKey_X, WINDOW_SCANCODE_X},
        {ImGuiKey_Y, WINDOW_SCANCODE_Y},
        {ImGuiKey_Z, WINDOW_SCANCODE_Z},
    };
    for (const auto &k : keys) {
        io.KeyMap[k.key] = static_cast<int>(k.scancode);
    }
    g_layer.window = window;
    g_layer.vk = vk;
    g_layer.color_format = vk->swapchain_format;
    if (!_renderer_create()) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize the imgui Vulkan backend");
        _renderer_destroy();
        ImGui::DestroyContext(g_layer.context);
        g_layer = _layer_t();
        return false;
    }
    _style_apply();
    g_layer.font_dirty = true;
    g_layer.last_us = time_monotonic_us_get();
    return true;
}

void imgui_layer_shutdown(void) {
    if (!g_layer.context) {
        return;
    }
    if (g_layer.frame_open) {
        ImGui::EndFrame();
    }
    _renderer_destroy();
    ImGui::DestroyContext(g_layer.context);
    mem_free(g_layer.clipboard);
    g_layer = _layer_t();
}

// ---- input

static int _mouse_index(uint8_t button) {
    switch (button) {
    case 1:
        return 0; // left
    case 3:
        return 1; // right
    case 2:
        return 2; // middle
    case 4:
        return 3;
    case 5:
        return 4;
    default:
        return -1;
    }
}

// Whether an ImGui text field holds the keyboard focus right now (between frames: as the last frame left it).
static bool _text_field_active() {
    ImGuiContext *g = ImGui::GetCurrentContext();
    return g && g->ActiveId != 0 && g->ActiveId == g->InputTextState.ID;
}

// Whether ImGui acts on this key event by itself: a mapped key other than a letter (Return, BackSpace, Tab, the
// arrows...), or any mapped key with Ctrl or Super held (the shortcuts: Ctrl+A, Ctrl+V...). Letters, and Space in
// a text field, type through their text events; their key state is read by no one.
static bool _key_acts(const window_event_t &e) {
    const ImGuiIO &io = ImGui::GetIO();
    bool mapped = false;
    for (int k = 0; k < ImGuiKey_COUNT && !mapped; ++k) {
        mapped = io.KeyMap[k] == static_cast<int>(e.scancode);
    }
    if (!mapped) {
        return false;
    }
    if (e.keymod & (WINDOW_MOD_CTRL | WINDOW_MOD_SUPER)) {
        return true;
    }
    if (e.scancode == WINDOW_SCANCODE_SPACE) {
        return !_text_field_active();
    }
    return !(e.scancode >= WINDOW_SCANCODE_A && e.scancode <= WINDOW_SCANCODE_Z);
}

// Hands the queued key and text events to ImGui for the frame about to begin (see key_queue). While the
// keyboard is claimed for a text field that is about to take the focus, they wait until it is active, so that
// nothing typed in between is read by no one.
static void _key_queue_deliver(ImGuiIO &io) {
    if (input_keyboard_claimed() && !_text_field_active()) {
        return;
    }
    bool changed[WINDOW_SCANCODE_COUNT] = {}; // keys ImGui acts on that changed in this frame
    bool pressed = false;                     // one of them was pressed in this frame
    size_t taken = 0;
    for (; taken < g_layer.key_queue.size(); ++taken) {
        const window_event_t &e = g_layer.key_queue[taken];
        if (e.kind == WINDOW_EVENT_TEXT_INPUT) {
            if (pressed) {
                break;
            }
            io.AddInputCharactersUTF8(e.text);
            continue;
        }
        bool down = e.kind == WINDOW_EVENT_KEY_DOWN;
        if (e.scancode < WINDOW_SCANCODE_COUNT && io.KeysDown[e.scancode] != down) {
            if (changed[e.scancode]) {
                break;
            }
            if (_key_acts(e)) {
                if (down && pressed) {
                    break;
                }
                pressed = pressed || down;
                changed[e.scancode] = true;
            }
            io.KeysDown[e.scancode] = down;
        }
        io.KeyShift = (e.keymod & WINDOW_MOD_SHIFT) != 0;
        io.KeyCtrl = (e.keymod & WINDOW_MOD_CTRL) != 0;
        io.KeyAlt = (e.keymod & WINDOW_MOD_ALT) != 0;
        io.KeySuper = (e.keymod & WINDOW_MOD_SUPER) != 0;
    }
    g_layer.key_queue.erase(g_layer.key_queue.begin(), g_layer.key_queue.begin() + static_cast<ptrdiff_t>(taken));
}

// Queues the release of every key that is down once the queued events have been handed over, then one event
// without modifiers, so that ImGui ends up holding nothing; with nothing queued that is done at once.
static void _key_queue_release_all(ImGuiIO &io) {
    if (g_layer.key_queue.empty()) {
        memset(io.KeysDown, 0, sizeof(io.KeysDown));
        io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
        return;
    }
    bool down[WINDOW_SCANCODE_COUNT];
    for (uint32_t i = 0; i < WINDOW_SCANCODE_COUNT; ++i) {
        down[i] = io.KeysDown[i];
    }
    for (const window_event_t &e : g_layer.key_queue) {
        if (e.kind != WINDOW_EVENT_TEXT_INPUT && e.scancode < WINDOW_SCANCODE_COUNT) {
            down[e.scancode] = e.kind == WINDOW_EVENT_KEY_DOWN;
        }
    }
    window_event_t release{};
    release.kind = WINDOW_EVENT_KEY_UP;
    for (uint32_t i = 0; i < WINDOW_SCANCODE_COUNT; ++i) {
        if (down[i]) {
            release.scancode = i;
            g_layer.key_queue.push_back(release);
        }
    }
    release.scancode = 0; // no key: only the modifiers, all up
    g_layer.key_queue.push_back(release);
}

void imgui_layer_event_process(const window_event_t *e) {
    if (!g_layer.context || !e) {
        return;
    }
    ImGuiIO &io = ImGui::GetIO();
    switch (e->kind) {
    case WINDOW_EVENT_MOUSE_MOTION:
        g_layer.mouse_x = e->x;
        g_layer.mouse_y = e->y;
        break;
    case WINDOW_EVENT_MOUSE_LEAVE:
        g_layer.mouse_x = -FLT_MAX;
        g_layer.mouse_y = -FLT_MAX;
        break;
    case WINDOW_EVENT_MOUSE_BUTTON_DOWN:
    case WINDOW_EVENT_MOUSE_BUTTON_UP: {
        int i = _mouse_index(e->button);
        if (i >= 0) {
            bool down = e->kind == WINDOW_EVENT_MOUSE_BUTTON_DOWN;
            g_layer.mouse_down[i] = down;
            g_layer.mouse_pressed[i] = g_layer.mouse_pressed[i] || down;
        }
        g_layer.mouse_x = e->x;
        g_layer.mouse_y = e->y;
        break;
    }
    case WINDOW_EVENT_MOUSE_WHEEL:
        g_layer.wheel += e->wheel_y;
        g_layer.wheel_h -= e->wheel_x;
        break;
    case WINDOW_EVENT_TEXT_INPUT:
    case WINDOW_EVENT_KEY_DOWN:
    case WINDOW_EVENT_KEY_UP:
        if (g_layer.key_queue.size() >= _KEY_QUEUE_MAX) {
            // a caller that feeds events without asking whether there is room: the oldest go first
            g_layer.key_queue.erase(g_layer.key_queue.begin());
        }
        g_layer.key_queue.push_back(*e);
        break;
    case WINDOW_EVENT_FOCUS_LOST:
        // Releases happening elsewhere never arrive: what is held is let go, after what was typed before the
        // window lost the keyboard (at a low frame rate that may still wait in the queue, and stays typed).
        _key_queue_release_all(io);
        memset(g_layer.mouse_down, 0, sizeof(g_layer.mouse_down));
        break;
    default:
        break;
    }
}

bool imgui_layer_key_queue_full(void) {
    return g_layer.context && g_layer.key_queue.size() >= _KEY_QUEUE_MAX;
}

bool imgui_layer_text_field_active(void) {
    return g_layer.context && _text_field_active();
}

bool imgui_layer_want_text_input(void) {
    // ImGui states its wish for text at the start of the frame after a field took the focus; the field itself
    // says so at once, so the keys typed between those two frames are the field's too.
    return g_layer.context && (ImGui::GetIO().WantTextInput || _text_field_active());
}

// The window ImGui would find under (x, y) in the windows of the last frame, as its next frame will when it reads
// the pointer there: the front-most shown window that takes mouse input, its rectangle widened as ImGui widens it
// for hovering (the resize grips of a resizable window lie just outside it). Null over no window.
static ImGuiWindow *_window_at(float x, float y) {
    ImGuiContext &g = *GImGui;
    const ImVec2 point(x, y);
    const ImVec2 regular = g.Style.TouchExtraPadding;
    const ImVec2 resize = g.IO.ConfigWindowsResizeFromEdges ? g.WindowsHoverPadding : regular;
    for (int i = g.Windows.Size - 1; i >= 0; --i) {
        ImGuiWindow *window = g.Windows[i];
        if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_NoMouseInputs)) {
            continue;
        }
        ImRect bounds(window->OuterRectClipped);
        const bool fixed = (window->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_NoResize |
                                             ImGuiWindowFlags_AlwaysAutoResize)) != 0;
        bounds.Expand(fixed ? regular : resize);
        if (bounds.Contains(point)) {
            return window;
        }
    }
    return nullptr;
}

bool imgui_layer_want_mouse(void) {
    if (!g_layer.context) {
        return false;
    }
    // ImGui answers for the pointer where its last frame saw it. Events of the pointer that came since (it moved
    // onto a button and pressed it between two frames: at a low frame rate, one quick move and click) are read by
    // the next frame, which hovers what lies under the pointer then. The press belongs to ImGui when it lands on
    // one of its windows, whatever the last frame hovered, or the game takes a click meant for a window (in menu
    // mode a click in the world gives the world the cursor back, and the window's button goes unclicked).
    ImGuiContext &g = *GImGui;
    const ImGuiIO &io = g.IO;
    const ImVec2 pointer(g_layer.mouse_x, g_layer.mouse_y);
    const bool valid = pointer.x > -FLT_MAX && pointer.y > -FLT_MAX;
    const bool moved = valid ? ImFloor(pointer).x != io.MousePos.x || ImFloor(pointer).y != io.MousePos.y
                             : io.MousePos.x > -FLT_MAX || io.MousePos.y > -FLT_MAX;
    bool held = false; // a button ImGui saw down, whose drag goes on wherever the pointer goes
    for (int i = 0; i < 5; ++i) {
        held = held || io.MouseDown[i];
    }
    if (g.WantCaptureMouseNextFrame != -1) {
        return g.WantCaptureMouseNextFrame != 0; // what the last frame asked for the next one
    }
    if (!moved || held || g.OpenPopupStack.Size > 0 || (io.ConfigFlags & ImGuiConfigFlags_NoMouse)) {
        return io.WantCaptureMouse;
    }
    return valid && _window_at(ImFloor(pointer).x, ImFloor(pointer).y) != nullptr;
}

// ---- frames

void imgui_layer_frame_begin(void) {
    if (!g_layer.context || g_layer.frame_open) {
        return;
    }
    _font_texture_update();
    ImGuiIO &io = ImGui::GetIO();
    if (window_relative_mouse_get()) {
        io.ConfigFlags |= ImGuiConfigFlags_NoMouse;
    } else {
        io.ConfigFlags &= ~ImGuiConfigFlags_NoMouse;
    }
    int32_t w = 0, h = 0;
    window_points_get(g_layer.window, &w, &h);
    if (w <= 0 || h <= 0) {
        w = static_cast<int32_t>(g_layer.vk->width);
        h = static_cast<int32_t>(g_layer.vk->height);
    }
    io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
    io.DisplayFramebufferScale = ImVec2(w > 0 ? static_cast<float>(g_layer.vk->width) / static_cast<float>(w) : 1.0f,
                                        h > 0 ? static_cast<float>(g_layer.vk->height) / static_cast<float>(h) : 1.0f);
    uint64_t now = time_monotonic_us_get();
    double dt = static_cast<double>(now - g_layer.last_us) / 1e6;
    io.DeltaTime = dt > 1e-6 ? static_cast<float>(dt) : 1e-6f;
    g_layer.last_us = now;
    io.MousePos = ImVec2(g_layer.mouse_x, g_layer.mouse_y);
    for (int i = 0; i < 5; ++i) {
        io.MouseDown[i] = g_layer.mouse_pressed[i] || g_layer.mouse_down[i];
        g_layer.mouse_pressed[i] = false;
    }
    io.MouseWheel += g_layer.wheel;
    io.MouseWheelH += g_layer.wheel_h;
    g_layer.wheel = 0.0f;
    g_layer.wheel_h = 0.0f;
    _key_queue_deliver(io);
    ImGui::NewFrame();
    g_layer.frame_open = true;
}

void imgui_layer_frame_discard(void) {
    if (!g_layer.context || !g_layer.frame_open) {
        return;
    }
    ImGui::EndFrame();
    g_layer.frame_open = false;
}

void imgui_layer_frame_render(VkCommandBuffer command_buffer) {
    if (!g_layer.context || !g_layer.frame_open) {
        return;
    }
    ImGui::Render();
    g_layer.frame_open = false;
    ImDrawData *dd = ImGui::GetDrawData();
    if (dd && command_buffer) {
        _draw_data_record(command_buffer, dd);
    }
}

// ---- fonts

// Adds a copy of the TTF bytes to the atlas; the atlas owns the copy from then on.
static ImFont *_font_add(const void *bytes, size_t length, float size) {
    // A font larger than this makes an atlas the GPU refuses and the text vanishes.
    constexpr float FONT_SIZE_MAX = 256.0f;
    if (!g_layer.context || !bytes || length == 0 || length > 0x7FFFFFFF || !(size > 0.0f) ||
        !(size <= FONT_SIZE_MAX)) {
        return nullptr;
    }
    if (g_layer.frame_open) {
        logger_log(LOG_WARN, TAG, "Fonts cannot change while an imgui frame is open");
        return nullptr;
    }
    void *copy = IM_ALLOC(length);
    if (!copy) {
        return nullptr;
    }
    memcpy(copy, bytes, length);
    // Latin-1 and the general punctuation (the ellipsis of shortened captions, dashes, quotation marks).
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};
    ImFont *font = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(length), size * FONT_SCALE_MAIN,
                                                              nullptr, ranges);
    if (!font) {
        IM_FREE(copy);
        return nullptr;
    }
    g_layer.font_dirty = true;
    return font;
}

// The TrueType parser reads tables at the offsets a font file states; refuse data that is not a font
// before handing it over.
static bool _font_header_ok(const void *bytes, size_t length) {
    if (!bytes || length < 12) {
        return false;
    }
    const auto *b = static_cast<const unsigned char *>(bytes);
    return (b[0] == 0 && b[1] == 1 && b[2] == 0 && b[3] == 0) || memcmp(b, "OTTO", 4) == 0 || memcmp(b, "true", 4) == 0;
}

bool imgui_layer_font_load(const void *bytes, size_t length, float size) {
    if (!g_layer.context || !_font_header_ok(bytes, length) || g_layer.frame_open) {
        return false;
    }
    ImGui::GetIO().Fonts->Clear();
    g_layer.bold = g_layer.mono = g_layer.mono_bold = nullptr;
    g_layer.font_dirty = true;
    return _font_add(bytes, length, size) != nullptr;
}

bool imgui_layer_font_load_bold(const void *bytes, size_t length, float size) {
    ImFont *f = _font_header_ok(bytes, length) ? _font_add(bytes, length, size) : nullptr;
    if (f) {
        g_layer.bold = f;
    }
    return f != nullptr;
}

bool imgui_layer_font_load_mono(const void *bytes, size_t length, float size) {
    ImFont *f = _font_header_ok(bytes, length) ? _font_add(bytes, length, size) : nullptr;
    if (f) {
        g_layer.mono = f;
    }
    return f != nullptr;
}

bool imgui_layer_font_load_mono_bold(const void *bytes, size_t length, float size) {
    ImFont *f = _font_header_ok(bytes, length) ? _font_add(bytes, length, size) : nullptr;
    if (f) {
        g_layer.mono_bold = f;
    }
    return f != nullptr;
}

ImFont *imgui_layer_font_bold(void) {
    return g_layer.bold;
}
ImFont *imgui_layer_font_mono(void) {
    return g_layer.mono;
}
ImFont *imgui_layer_font_mono_bold(void) {
    return g_layer.mono_bold;
}

void imgui_layer_min_image_count_set(uint32_t count) {
    g_layer.min_image_count = count;
}

// ---- textures

VkDescriptorSet imgui_layer_texture_register(VkImageView view) {
    if (!g_layer.context || !g_layer.pool || !view) {
        return VK_NULL_HANDLE;
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = g_layer.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &g_layer.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult r = vkAllocateDescriptorSets(g_layer.vk->device, &ai, &set);
    if (r != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "imgui vulkan call failed (VkResult %d)", r);
        return VK_NULL_HANDLE;
    }
    VkDescriptorImageInfo image{g_layer.sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(g_layer.vk->device, 1, &write, 0, nullptr);
    return set;
}

void imgui_layer_texture_unregister(VkDescriptorSet set) {
    if (!g_layer.context || !g_layer.pool || !set) {
        return;
    }
    vkFreeDescriptorSets(g_layer.vk->device, g_layer.pool, 1, &set);
}
