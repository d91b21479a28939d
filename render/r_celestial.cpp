// Celestial bodies: reading the dimension's "celestials" array, the draw order and the push block.
#include "render/r_celestial.h"

#include "engine/logger.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *_LOG_TAG = "Renderer";
constexpr const char *_KEY_PREFIX = "base:shaders/celestials/";

bool _type_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// A missing key and a value of the wrong type both give the fallback, so a malformed number never
// rejects the body.
float _number(const json_value_t &object, const char *key, float fallback) {
    auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsNumber()) {
        return fallback;
    }
    return static_cast<float>(member->value.GetDouble());
}

// Leaves out untouched when it returns false, which lets the caller store a default first and
// ignore the result. In an accepted array a non-number becomes 0 and elements past the third are
// ignored.
bool _color(const json_value_t &object, const char *key, float out[3]) {
    auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsArray() || member->value.Size() < 3) {
        return false;
    }
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        const json_value_t &element = member->value[i];
        out[i] = element.IsNumber() ? static_cast<float>(element.GetDouble()) : 0.0f;
    }
    return true;
}

// A server's text as it may appear in the log: printable ASCII only, cut to the buffer.
void _printable_copy(const char *text, size_t length, char *out, size_t capacity) {
    size_t n = 0;
    // The n + 1 keeps one byte for the terminator, so capacity must be at least 1. Bytes from 0x80
    // up fail the range test whether char is signed or not, and become '?'.
    for (size_t i = 0; i < length && n + 1 < capacity; ++i) {
        out[n++] = (text[i] >= 0x20 && text[i] < 0x7F) ? text[i] : '?';
    }
    out[n] = '\0';
}

// Matches exactly and by case: "Sun" or "moon" gives R_CELESTIAL_OTHER.
int32_t _kind(const char *type) {
    if (strcmp(type, "stars") == 0) {
        return R_CELESTIAL_STARS;
    }
    if (strcmp(type, "sun") == 0) {
        return R_CELESTIAL_SUN;
    }
    return R_CELESTIAL_OTHER;
}

} // namespace

// Runs every check before the first write, so out is unchanged on false.
bool r_celestial_shader_key(const char *type, size_t type_length, char *out, size_t capacity) {
    if (!type || type_length == 0 || type[0] == '.') {
        return false;
    }
    for (size_t i = 0; i < type_length; ++i) {
        if (!_type_char(type[i])) {
            return false;
        }
    }
    const size_t prefix = strlen(_KEY_PREFIX);
    // The prefix has 24 characters, so "sun" gives 24 + 3 + 5 = 32 and needs 33 bytes; the longest
    // type that fits in 127 has 98 characters.
    const size_t length = prefix + type_length + 5; // ".frag"
    if (length > R_CELESTIAL_KEY_MAX || length + 1 > capacity) {
        return false;
    }
    memcpy(out, _KEY_PREFIX, prefix);
    memcpy(out + prefix, type, type_length);
    // Six bytes: the five of ".frag" and the terminator.
    memcpy(out + prefix + type_length, ".frag", 6);
    return true;
}

uint32_t r_celestials_parse(const json_value_t *value, r_celestial_build_fn build, void *user,
                            r_celestial_body_t out[R_CELESTIALS_MAX]) {
    if (!value || !value->IsArray() || value->Empty()) {
        return 0;
    }
    uint32_t count = 0;
    for (const json_value_t &element : value->GetArray()) {
        // Counts bodies kept, not elements read, so skipped elements use up no slot. The test
        // comes before the element is examined, so exactly eight good elements give no warning.
        if (count == R_CELESTIALS_MAX) {
            logger_log(LOG_WARN, _LOG_TAG, "More than %d celestials, ignoring the rest",
                       static_cast<int>(R_CELESTIALS_MAX));
            break;
        }
        if (!element.IsObject()) {
            continue;
        }
        auto type_member = element.FindMember("type");
        if (type_member == element.MemberEnd() || !type_member->value.IsString()) {
            continue;
        }
        const char *type = type_member->value.GetString();
        const size_t type_length = type_member->value.GetStringLength();
        r_celestial_body_t body = {};
        // A JSON string can contain an escaped NUL, which makes strlen shorter than the parsed
        // length. Such a type is refused, since _kind and the log calls read it as a C string.
        if (strlen(type) != type_length ||
            !r_celestial_shader_key(type, type_length, body.shader_key, sizeof(body.shader_key))) {
            // the type comes from the server: only a plain name may become an asset key
            char shown[65];
            _printable_copy(type, type_length, shown, sizeof(shown));
            logger_log(LOG_WARN, _LOG_TAG, "Celestial type '%s' is not a valid asset name, skipping", shown);
            continue;
        }
        body.kind = _kind(type);
        body.color[0] = body.color[1] = body.color[2] = 1.0f;
        _color(element, "color", body.color);
        // Must follow the reading of "color": an element with only that key then uses it for both
        // colours.
        memcpy(body.color2, body.color, sizeof(body.color2));
        _color(element, "color2", body.color2);
        body.intensity = _number(element, "intensity", 1.0f);
        body.scale = _number(element, "scale", 1.0f);
        body.pixel_grid = _number(element, "pixel_grid", 32.0f);
        body.offset = _number(element, "offset", 0.0f);
        if (build) {
            body.pipeline = build(user, &body);
            if (!body.pipeline) {
                // The count has not moved yet, so the next element takes this slot and out stays
                // without gaps.
                continue;
            }
        }
        out[count++] = body;
    }
    // Until here the bodies stand in array order; sorting last means the callback sees them in
    // that order too.
    r_celestials_sort(out, count);
    if (count > 0) {
        logger_log(LOG_DEBUG, _LOG_TAG, "Loaded %d celestial(s)", static_cast<int>(count));
    }
    return count;
}

void r_celestials_sort(r_celestial_body_t *bodies, uint32_t count) {
    for (uint32_t i = 1; i < count; ++i) {
        r_celestial_body_t moving = bodies[i];
        uint32_t j = i;
        // The strict comparison keeps equal kinds in their array order: sun, moon, stars, comet
        // becomes stars, moon, comet, sun.
        while (j > 0 && bodies[j - 1].kind > moving.kind) {
            bodies[j] = bodies[j - 1];
            --j;
        }
        bodies[j] = moving;
    }
}

// Clears the block first, so the zero fields reach the shader as 0, then copies the camera, body
// and clock values into place.
void r_celestial_push_build(const r_celestial_body_t *body, const float right[3], const float up[3],
                            const float forward[3], float aspect, float fov, float seconds, float day_phase,
                            float day_factor, bool lens_flare, r_celestial_push_t *out) {
    *out = {};
    // Half the view's height at distance 1. A field of view of pi / 2 gives 1, and an aspect of 2
    // then gives a half width of 2.
    const float t = std::tan(fov / 2.0f);
    memcpy(out->right, right, sizeof(out->right));
    out->half_width = t * (aspect > 0.0f ? aspect : 1.0f);
    memcpy(out->up, up, sizeof(out->up));
    out->half_height = t;
    memcpy(out->forward, forward, sizeof(out->forward));
    memcpy(out->color, body->color, sizeof(out->color));
    out->intensity = body->intensity;
    memcpy(out->color2, body->color2, sizeof(out->color2));
    out->time = seconds;
    out->day_phase = day_phase;
    out->scale = body->scale;
    out->pixel_grid = body->pixel_grid;
    out->offset = body->offset;
    out->day_factor = day_factor;
    out->lens_flare = lens_flare ? 1.0f : 0.0f;
}
