#include "plugins/vanilla/flame.h"

#include "app/plugin_abi.h"

#include <math.h>

namespace {

// width and height come first: flame_size reads them as two floats.
struct _flame_state_t {
    float width;
    float height;
    _flame_state_t *prev;
    _flame_state_t *next;
};

// Every state handed to the host, so that a stop can free the ones the host still holds: once the type is
// unregistered the host never calls back into this library, and the states would be lost with it. Parse, free
// and stop all run on the client's main thread.
_flame_state_t *_live = nullptr;

struct _tongue_t {
    float x;      // offset from the centre, fraction of the width
    float width;  // width factor
    float height; // height factor
    float phase;
    uint8_t r, g, b, a;
};

// Back to front.
const _tongue_t _tongues[5] = {
    {-0.18f, 0.42f, 0.78f, 0.0f, 200, 40, 10, 210},  {0.16f, 0.40f, 0.70f, 1.9f, 220, 70, 15, 210},
    {0.0f, 0.46f, 0.92f, 0.8f, 240, 120, 20, 230},   {-0.06f, 0.30f, 0.62f, 2.6f, 250, 190, 40, 235},
    {0.04f, 0.16f, 0.40f, 4.1f, 255, 240, 180, 240},
};

float _attr_f32(const ui_plugin_attrs_t *attrs, const char *key) {
    double value = 0.0;
    if (!attrs || !attrs->number || !attrs->number(attrs, key, &value)) {
        return 0.0f;
    }
    return static_cast<float>(value);
}

bool _parse(plugin_context_t *context, const ui_plugin_attrs_t *attrs, void **state) {
    _flame_state_t *flame = static_cast<_flame_state_t *>(context->mem_calloc(1, sizeof(_flame_state_t)));
    if (!flame) {
        return false;
    }
    flame->width = _attr_f32(attrs, "width");
    flame->height = _attr_f32(attrs, "height");
    flame->next = _live;
    if (_live) {
        _live->prev = flame;
    }
    _live = flame;
    *state = flame;
    return true;
}

void _render(plugin_context_t *context, void *state, const ui_plugin_widget_info_t *info, uint64_t window) {
    client_context_t *client = context->client_context;
    if (!client || !client->ui || !client->ui->draw || !info) {
        return;
    }
    const ui_plugin_t *ui = client->ui;
    const ui_draw_table_t *draw = ui->draw;
    float W = 0.0f;
    float H = 0.0f;
    flame_size(info, static_cast<const float *>(state), &W, &H);

    bool lit = false;
    if (info->bind && info->bind[0]) {
        ui->model_bool(window, info->bind, &lit);
    }
    float x0 = 0.0f;
    float y0 = 0.0f;
    draw->reserve(W, H, &x0, &y0);
    draw->draw_rect(x0, y0, x0 + W, y0 + H, 0x120E0CC8u, 4.0f, 0.0f);

    float t = static_cast<float>(ui->time());
    float cx = x0 + 0.5f * W;
    float base = y0 + H - 0.12f * H;
    if (!lit) {
        for (int i = 0; i < 5; ++i) {
            float glow = (sinf(1.7f * static_cast<float>(i) + 1.3f * t) * 0.5f + 0.5f) * 80.0f + 90.0f;
            uint32_t colour = 0x78280A00u | static_cast<uint32_t>(glow);
            draw->draw_circle(cx + static_cast<float>(i - 2) * W * 0.16f, base - 2.0f, 0.045f * W, colour, 0.0f);
        }
        return;
    }
    for (const _tongue_t &tongue : _tongues) {
        uint32_t colour = static_cast<uint32_t>(tongue.r) << 24 | static_cast<uint32_t>(tongue.g) << 16 |
                          static_cast<uint32_t>(tongue.b) << 8 | tongue.a;
        float h = sinf(7.0f * t + tongue.phase);
        float l = sinf(0.5f * tongue.phase + 3.1f * t);
        float m = sinf(2.3f * t + tongue.phase);
        float x = cx + tongue.x * W;
        float half = 0.5f * tongue.width * W;
        float yc = base - 0.25f * tongue.width * W;
        float tip_x = x + 0.06f * m * W;
        float tip_y = base - (0.85f + 0.15f * h * l) * tongue.height * H;
        draw->draw_circle(x, yc, half, colour, 0.0f);
        draw->draw_triangle(x - half, yc, x + half, yc, tip_x, tip_y, colour);
    }
}

void _unlink(_flame_state_t *flame) {
    if (flame->prev) {
        flame->prev->next = flame->next;
    } else {
        _live = flame->next;
    }
    if (flame->next) {
        flame->next->prev = flame->prev;
    }
}

void _free(plugin_context_t *context, void *state) {
    if (state) {
        _unlink(static_cast<_flame_state_t *>(state));
    }
    context->mem_free(state);
}

} // namespace

const ui_plugin_widget_t g_flame = {
    .name = "flame",
    .parse = _parse,
    .render = _render,
    .free = _free,
};

void flame_size(const ui_plugin_widget_info_t *info, const float state[2], float *w, float *h) {
    float sw = state ? state[0] : 0.0f;
    float sh = state ? state[1] : 0.0f;
    *w = info && info->width > 0.0f ? info->width : sw > 0.0f ? sw : 64.0f;
    *h = info && info->height > 0.0f ? info->height : sh > 0.0f ? sh : 80.0f;
}

void flame_stop(plugin_context_t *context) {
    // Unregister first: from then on the host frees the windows' flame elements without calling this library,
    // so the states can go now.
    client_context_t *client = context->client_context;
    if (client && client->ui && client->ui->widget_unregister) {
        client->ui->widget_unregister(context, g_flame.name);
    }
    while (_live) {
        _flame_state_t *flame = _live;
        _unlink(flame);
        context->mem_free(flame);
    }
}
