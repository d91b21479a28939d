// The cloud density field shared by the march and the shadow map: the weather map's coverage, thickness and
// density around a point shape the large noise texture (set 1 binding 0), the small one (set 1 binding 1) erodes
// the edges, and the deck drifts with the wind and evolves with the weather clock.
layout(set = 1, binding = 0) uniform sampler3D clouds_noise_large;
layout(set = 1, binding = 1) uniform sampler3D clouds_noise_small;

// The deck's bottom and top in blocks: the map's deck when it has one, else the camera's cloud height and thickness.
vec2 clouds_deck() {
    if (wx.deck.y > wx.deck.x + 1.0 + wx_input_zero) {
        return wx.deck;
    }
    return vec2(wx.cloud_height, wx.cloud_height + max(wx.thickness, 8.0));
}

float clouds_density(vec3 p, vec2 deck, bool detail) {
    float h = (p.y - deck.x) / max(deck.y - deck.x, 1.0);
    if (h <= 0.0 || h >= 1.0) {
        return 0.0;
    }
    vec4 weather = wx_map_at(p.xz);
    float coverage = clamp(weather.x, 0.0, 1.0);
    if (coverage <= 0.003) {
        return 0.0;
    }
    // Rounded bottoms, anvil-ish tops for thick decks.
    float shape = smoothstep(0.0, 0.12, h) * smoothstep(1.0, 0.55 + 0.3 * weather.z, h);
    vec3 q = vec3(p.x + wx.drift.x, p.y, p.z + wx.drift.y);
    vec4 large = texture(clouds_noise_large, q * vec3(1.0 / 2400.0, 1.0 / 1200.0, 1.0 / 2400.0) +
                                                 vec3(0.0, wx.evolution * 0.0004, 0.0));
    float base = large.r * 0.75 + large.g * 0.25;
    float d = clamp((base * shape - (1.0 - coverage)) / max(coverage, 0.05), 0.0, 1.0);
    if (detail && d > 0.0) {
        vec4 small = texture(clouds_noise_small, q / 260.0 + vec3(wx.evolution * 0.002));
        d = clamp(d - small.a * 0.35 * (1.0 - d), 0.0, 1.0);
    }
    return d * max(weather.w, 0.2);
}
