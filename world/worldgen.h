// World generation as the climate map sees it: an opaque generator and its four climate noise channels.
//
// The generator itself (terrain, features, the noise stack) is built by world generation; only the part
// that the climate map samples is declared here.
#pragma once

// A dimension's world generator; opaque outside world generation.
struct worldgen_t;

// Samples the generator's four climate noise channels at the column (x, 0, z), in blocks, and writes
// temperature, humidity, continentalness and erosion into out; a null generator writes zeros. The values
// depend only on the world seed and the column; any number of threads may sample at once.
void worldgen_column_noise(const worldgen_t *worldgen, double x, double z, double out[4]);
