// Small value noise for the sky effects: a hash lattice with smooth interpolation, and a few octaves of it.
float noise_hash(vec3 p) {
    p = fract(p * 0.3183099 + vec3(0.71, 0.113, 0.419));
    p *= 17.0;
    return fract(p.x * p.y * p.z * (p.x + p.y + p.z));
}

float noise_value(vec3 p) {
    vec3 i = floor(p);
    vec3 f = fract(p);
    f = f * f * (3.0 - 2.0 * f);
    return mix(mix(mix(noise_hash(i), noise_hash(i + vec3(1, 0, 0)), f.x),
                   mix(noise_hash(i + vec3(0, 1, 0)), noise_hash(i + vec3(1, 1, 0)), f.x), f.y),
               mix(mix(noise_hash(i + vec3(0, 0, 1)), noise_hash(i + vec3(1, 0, 1)), f.x),
                   mix(noise_hash(i + vec3(0, 1, 1)), noise_hash(i + vec3(1, 1, 1)), f.x), f.y),
               f.z);
}

float noise_fbm(vec3 p) {
    return noise_value(p) * 0.55 + noise_value(p * 2.03) * 0.3 + noise_value(p * 4.1) * 0.15;
}
