// Payload compression: one-shot zstd at level 3 for chunk bodies, asset bundles and chunk-log records.
//
// Both functions produce or take plain zstd frames, so the other side needs no header of this program's own.
// A caller keeps the compressed form only when it is strictly smaller than the raw bytes, and otherwise sends
// or stores the raw bytes with a marker that says so (CHUNK_DATA with raw size 0, an asset bundle without
// PACKET_ASSET_COMPRESSED); a receiver therefore always knows the exact raw size before it decompresses.
//
// Decompression reads untrusted bytes. It is bounded by the raw size the caller expects (the output buffer is
// exactly that large, and a frame that declares another size is refused before anything is allocated) and by a
// hard maximum, NET_DECOMPRESS_MAX, whatever the caller expects; a frame that decodes to any other size than
// the expected one is refused. Failures are logged as warnings under the tag "NetCompress".
//
// Stateless for callers and safe from any thread: each thread keeps its own zstd contexts for reuse, freed when
// the thread ends.
#pragma once

#include <cstdint>

// Compression level of every payload.
constexpr int NET_COMPRESS_LEVEL = 3;
// Largest raw size that net_decompress_alloc produces: 256 MiB.
constexpr uint64_t NET_DECOMPRESS_MAX = 256ull << 20;

// Compresses size bytes into a new buffer (mem_free releases it) of zstd's bound for that size, at least 1 byte,
// and stores the compressed size. Null for a null source with a non-zero size or on a zstd error
// ("Compression failed: %s" with zstd's error name).
uint8_t *net_compress_alloc(const void *source, uint64_t size, uint64_t *out_size);

// Decompresses one or more zstd frames into a new buffer of exactly expected_size bytes (at least 1 byte
// allocated; mem_free releases it). Null, with "Decompression failed: %s" logged, for a null or empty source,
// an expected size above NET_DECOMPRESS_MAX, a zstd error (its name), or a result of another size
// ("size mismatch"). *out_size (when given) is the decompressed size on success, else 0.
uint8_t *net_decompress_alloc(const void *source, uint64_t size, uint64_t expected_size, uint64_t *out_size);
