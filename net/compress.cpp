// One-shot zstd wrappers with per-thread contexts (see compress.h).
#include "net/compress.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <zstd.h>

namespace {

const char *const _TAG = "NetCompress";

// The calling thread's contexts, made on first use and freed when the thread ends. A context keeps its tables
// between calls, so a compression costs no allocation or table set-up of zstd's own.
struct _contexts_t {
    ZSTD_CCtx *compress = nullptr;
    ZSTD_DCtx *decompress = nullptr;
    ~_contexts_t() {
        ZSTD_freeCCtx(compress);
        ZSTD_freeDCtx(decompress);
    }
};

thread_local _contexts_t _contexts;

} // namespace

uint8_t *net_compress_alloc(const void *source, uint64_t size, uint64_t *out_size) {
    if (out_size) {
        *out_size = 0;
    }
    if (!source && size > 0) {
        return nullptr;
    }
    if (!_contexts.compress) {
        _contexts.compress = ZSTD_createCCtx();
        if (!_contexts.compress) {
            logger_log(LOG_WARN, _TAG, "Compression failed: %s", "no memory for a compression context");
            return nullptr;
        }
    }
    const size_t bound = ZSTD_compressBound(static_cast<size_t>(size));
    if (ZSTD_isError(bound)) {
        logger_log(LOG_WARN, _TAG, "Compression failed: %s", ZSTD_getErrorName(bound));
        return nullptr;
    }
    uint8_t *out = static_cast<uint8_t *>(mem_alloc(bound > 0 ? bound : 1));
    if (!out) {
        return nullptr;
    }
    static const uint8_t empty = 0;
    const size_t n = ZSTD_compressCCtx(_contexts.compress, out, bound, source ? source : &empty,
                                       static_cast<size_t>(size), NET_COMPRESS_LEVEL);
    if (ZSTD_isError(n)) {
        logger_log(LOG_WARN, _TAG, "Compression failed: %s", ZSTD_getErrorName(n));
        mem_free(out);
        return nullptr;
    }
    if (out_size) {
        *out_size = n;
    }
    return out;
}

uint8_t *net_decompress_alloc(const void *source, uint64_t size, uint64_t expected_size, uint64_t *out_size) {
    if (out_size) {
        *out_size = 0;
    }
    if (!source || size == 0) {
        logger_log(LOG_WARN, _TAG, "Decompression failed: %s", "empty input");
        return nullptr;
    }
    if (expected_size > NET_DECOMPRESS_MAX) {
        logger_log(LOG_WARN, _TAG, "Decompression failed: %llu bytes expected, above the limit of %llu",
                   static_cast<unsigned long long>(expected_size), static_cast<unsigned long long>(NET_DECOMPRESS_MAX));
        return nullptr;
    }
    // A frame normally declares its size: when the input is that one frame, a size other than the expected one
    // is refused before the buffer is made. (Several frames, or none declared, are left to the decoder, which
    // never writes beyond the expected size.)
    const unsigned long long declared = ZSTD_getFrameContentSize(source, static_cast<size_t>(size));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared != expected_size &&
        ZSTD_findFrameCompressedSize(source, static_cast<size_t>(size)) == size) {
        logger_log(LOG_WARN, _TAG, "Decompression failed: %s", "size mismatch");
        return nullptr;
    }
    if (!_contexts.decompress) {
        _contexts.decompress = ZSTD_createDCtx();
        if (!_contexts.decompress) {
            logger_log(LOG_WARN, _TAG, "Decompression failed: %s", "no memory for a decompression context");
            return nullptr;
        }
    }
    uint8_t *out = static_cast<uint8_t *>(mem_alloc(expected_size > 0 ? static_cast<size_t>(expected_size) : 1));
    if (!out) {
        return nullptr;
    }
    const size_t n = ZSTD_decompressDCtx(_contexts.decompress, out, static_cast<size_t>(expected_size), source,
                                         static_cast<size_t>(size));
    if (ZSTD_isError(n)) {
        logger_log(LOG_WARN, _TAG, "Decompression failed: %s", ZSTD_getErrorName(n));
        mem_free(out);
        return nullptr;
    }
    if (n != expected_size) {
        logger_log(LOG_WARN, _TAG, "Decompression failed: %s", "size mismatch");
        mem_free(out);
        return nullptr;
    }
    if (out_size) {
        *out_size = n;
    }
    return out;
}
