// The packed cell index of the chunk format: 262,144 palette indices of B bits each (1..16), least significant bit
// first, in cell-index order. Writing and reading it is most of the cost of the format, so each width has vector
// kernels chosen at run time (AVX2, else SSSE3) beside the portable scalar loops, which also finish the last
// cells, where a 16-byte load or store would reach past the packed bytes.
//
// Layout facts the kernels build on: 8 cells of B bits fill exactly B bytes (a "block"), so every block starts on
// a byte and has the same bit pattern; 32 cells fill exactly B 32-bit words (the scalar group). Each 128-bit lane
// of a vector holds the 8 cells of one block as u16 values.
//
// Damaged values (not below the palette count) are found with one vector operation per step folded into one
// register (a running maximum with AVX2, saturating differences with SSSE3), tested once at the end; only when it
// shows damage does the per-cell repair run (reading) or the scalar writer take over (writing). When the palette
// fills the width, no value read can be damaged and the test is left out.
#include "world/chunk_internal.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CHUNK_INDEX_X86 1
#else
#define CHUNK_INDEX_X86 0
#endif

namespace {

constexpr uint32_t CELLS = CHUNK_CELL_COUNT;
// Cells left to the scalar loops at the end: the vector loops load and store 16 bytes per block of B bytes, so
// they stop where that could reach past the packed range (at most 16 blocks before its end).
constexpr uint32_t TAIL_CELLS = 128;
constexpr uint32_t VECTOR_CELLS = CELLS - TAIL_CELLS;

static_assert(CELLS % 32 == 0 && TAIL_CELLS % 32 == 0, "the scalar loops work in groups of 32 cells");
static_assert(VECTOR_CELLS % 32 == 0, "the vector loops take 16 or 32 cells a step");

} // namespace

uint32_t chunk_index_bits(uint32_t palette_count) {
    if (palette_count <= 2) {
        return 1;
    }
    uint32_t bits = 2;
    while (bits < 16 && (1u << bits) < palette_count) {
        bits++;
    }
    return bits;
}

// ---- scalar ------------------------------------------------------------------------------------------------------

static inline void _store32(uint8_t *out, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, 4);
    } else {
        out[0] = static_cast<uint8_t>(value);
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value >> 16);
        out[3] = static_cast<uint8_t>(value >> 24);
    }
}

static inline uint32_t _load32(const uint8_t *in) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t value;
        std::memcpy(&value, in, 4);
        return value;
    } else {
        return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
    }
}

// Packs cells [first, CELLS) (first a multiple of 32) into their place in out. Every group of 32 cells is packed on
// its own with every shift known at compile time. Damaged values are written as entry 0.
template <uint32_t B>
static void _pack_scalar(const uint16_t *index, uint32_t palette_count, uint8_t *out, uint32_t first) {
    out += first / 8 * B;
    for (uint32_t base = first; base < CELLS; base += 32) {
        uint64_t acc = 0;
        uint32_t filled = 0;
#pragma GCC unroll 32
        for (uint32_t k = 0; k < 32; ++k) {
            uint32_t value = index[base + k];
            value = value < palette_count ? value : 0;
            acc |= uint64_t{value} << filled;
            filled += B;
            if (filled >= 32) {
                _store32(out, static_cast<uint32_t>(acc));
                out += 4;
                acc >>= 32;
                filled -= 32;
            }
        }
    }
}

// The reverse for cells [first, CELLS): values past the palette become 0; returns how many there were.
template <uint32_t B>
static uint32_t _unpack_scalar(const uint8_t *in, uint32_t palette_count, uint16_t *index, uint32_t first) {
    constexpr uint32_t mask = (1u << B) - 1u;
    in += first / 8 * B;
    uint32_t repaired = 0;
    for (uint32_t base = first; base < CELLS; base += 32) {
        uint64_t acc = 0;
        uint32_t filled = 0;
#pragma GCC unroll 32
        for (uint32_t k = 0; k < 32; ++k) {
            if (filled < B) {
                acc |= uint64_t{_load32(in)} << filled;
                in += 4;
                filled += 32;
            }
            uint32_t value = static_cast<uint32_t>(acc) & mask;
            acc >>= B;
            filled -= B;
            bool damaged = value >= palette_count;
            repaired += damaged ? 1u : 0u;
            index[base + k] = static_cast<uint16_t>(damaged ? 0u : value);
        }
    }
    return repaired;
}

template <uint32_t B> static void _pack_scalar_all(const uint16_t *index, uint32_t palette_count, uint8_t *out) {
    _pack_scalar<B>(index, palette_count, out, 0);
}

template <uint32_t B> static uint32_t _unpack_scalar_all(const uint8_t *in, uint32_t palette_count, uint16_t *index) {
    return _unpack_scalar<B>(in, palette_count, index, 0);
}

// Repairs the cells [0, count) of an index unpacked by a vector loop whose damage mask was set.
static uint32_t _repair(uint16_t *index, uint32_t count, uint32_t palette_count) {
    uint32_t repaired = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (index[i] >= palette_count) {
            index[i] = 0;
            repaired++;
        }
    }
    return repaired;
}

// ---- constants of the vector kernels -----------------------------------------------------------------------------

namespace {

// Reading one block: the u16 value of cell j lies at bit s = (j B) mod 8 of byte o = (j B) / 8 and reaches at most
// two bytes further. With w0 the word at byte o and w1 the word at byte o + 1, the low 16 bits of the stream shifted
// down by s are (w0 >> s) | (w1 << (8 - s)); the shifts are multiplications (mulhi by 2^(16 - s), mullo by
// 2^(8 - s)). For s = 0, where 2^16 has no 16-bit factor, w0 is taken one byte lower and s counted as 8: the high
// byte of that word is byte o. With B <= 8 the value fits in w0 >> s and the w1 term is left out.
struct UnpackConsts {
    alignas(32) uint8_t w0_pair[32]; // B <= 7: w0 for two blocks read from one 16-byte load
    alignas(16) uint8_t w0[16];
    alignas(16) uint8_t w1[16];
    alignas(16) uint16_t m0[8];
    alignas(16) uint16_t m1[8];
    alignas(16) uint16_t mask[8];
};

constexpr uint8_t ZERO_LANE = 0x80; // a shuffle index that yields a zero byte

constexpr uint8_t _byte_or_zero(int32_t at) {
    return at < 0 || at > 15 ? ZERO_LANE : static_cast<uint8_t>(at);
}

constexpr UnpackConsts _unpack_consts(uint32_t b) {
    UnpackConsts c{};
    for (uint32_t j = 0; j < 8; ++j) {
        int32_t o = static_cast<int32_t>(j * b / 8);
        uint32_t s = j * b % 8;
        int32_t w0 = s == 0 ? o - 1 : o;
        c.w0[2 * j] = _byte_or_zero(w0);
        c.w0[2 * j + 1] = _byte_or_zero(w0 + 1);
        c.w1[2 * j] = _byte_or_zero(o + 1 - (s == 0 ? 1 : 0));
        c.w1[2 * j + 1] = _byte_or_zero(o + 2 - (s == 0 ? 1 : 0));
        c.m0[j] = static_cast<uint16_t>(1u << (s == 0 ? 8 : 16 - s));
        c.m1[j] = static_cast<uint16_t>(1u << (s == 0 ? 0 : 8 - s));
        c.mask[j] = static_cast<uint16_t>(b >= 16 ? 0xFFFFu : (1u << b) - 1u);
    }
    for (uint32_t t = 0; t < 16; ++t) {
        c.w0_pair[t] = c.w0[t];
        // In the second block, byte -1 (the low byte that s = 0 discards) is the first block's last byte.
        int32_t at = c.w0[t] == ZERO_LANE ? -1 : c.w0[t];
        c.w0_pair[16 + t] = b <= 7 ? _byte_or_zero(at + static_cast<int32_t>(b)) : ZERO_LANE;
    }
    return c;
}

// Writing one block: pairs of cells become u32 lanes c0 | c1 << B (pmaddwd by (1, 2^B), or shifts for B = 15,
// whose factor does not fit a signed 16-bit word); pairs of those become u64 lanes of 4 cells, q0 (cells 0..3) and
// q1 (cells 4..7) of 4B bits each. q1 belongs at bit 4B of the block: for odd B that is the middle of byte
// (B - 1) / 2, so q1 is first moved up by 4 bits and that byte is the OR of two shuffles.
struct PackConsts {
    alignas(16) uint8_t take[16];  // q0's bytes, then q1's
    alignas(16) uint8_t share[16]; // odd B: q1's first byte into the shared byte
    alignas(16) uint16_t pair[8];  // (1, 2^B) for pmaddwd
};

constexpr PackConsts _pack_consts(uint32_t b) {
    PackConsts c{};
    uint32_t q0_bytes = (4 * b + 7) / 8; // bytes holding q0's bits
    uint32_t q1_start = 4 * b / 8;       // where q1's first byte lands
    for (uint32_t t = 0; t < 16; ++t) {
        c.take[t] = ZERO_LANE;
        c.share[t] = ZERO_LANE;
        if (t < b) {
            c.take[t] = static_cast<uint8_t>(t < q0_bytes ? t : 8 + (t - q1_start));
        }
    }
    if (b % 2 == 1) {
        c.share[q1_start] = 8;
    }
    for (uint32_t j = 0; j < 8; ++j) {
        c.pair[j] = static_cast<uint16_t>(j % 2 == 0 ? 1u : (b <= 14 ? 1u << b : 0u));
    }
    return c;
}

template <uint32_t B> constexpr UnpackConsts UNPACK_CONSTS = _unpack_consts(B);
template <uint32_t B> constexpr PackConsts PACK_CONSTS = _pack_consts(B);

} // namespace

#if CHUNK_INDEX_X86

// ---- SSSE3 -------------------------------------------------------------------------------------------------------
//
// One block (8 cells, B bytes) per 128-bit vector, two blocks per loop step.

#define CHUNK_SSSE3 __attribute__((target("ssse3")))
#define CHUNK_AVX2 __attribute__((target("avx2")))

static inline CHUNK_SSSE3 __m128i _load128(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

static inline CHUNK_SSSE3 void _store128(void *p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

static inline CHUNK_SSSE3 __m128i _const128(const void *p) {
    return _mm_load_si128(static_cast<const __m128i *>(p));
}

static inline CHUNK_SSSE3 bool _any128(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
}

struct Unpack128 {
    __m128i w0, w1, m0, m1, mask;
};

// The 8 values of the block at p as u16 lanes.
template <uint32_t B> static inline CHUNK_SSSE3 __m128i _unpack_block_ssse3(const uint8_t *p, const Unpack128 &k) {
    if constexpr (B == 16) {
        return _load128(p);
    } else if constexpr (B == 8) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
    } else {
        __m128i bytes = _load128(p);
        __m128i v = _mm_mulhi_epu16(_mm_shuffle_epi8(bytes, k.w0), k.m0);
        if constexpr (B > 8) {
            v = _mm_or_si128(v, _mm_mullo_epi16(_mm_shuffle_epi8(bytes, k.w1), k.m1));
        }
        return _mm_and_si128(v, k.mask);
    }
}

// Unpacks the vector part; true when a value may lie past the palette.
template <uint32_t B, bool Check>
static CHUNK_SSSE3 bool _unpack_ssse3_loop(const uint8_t *in, uint32_t palette_count, uint16_t *index) {
    constexpr const UnpackConsts &C = UNPACK_CONSTS<B>;
    const Unpack128 k{_const128(C.w0), _const128(C.w1), _const128(C.m0), _const128(C.m1), _const128(C.mask)};
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(palette_count - 1));
    __m128i damage = _mm_setzero_si128();
    const uint16_t *end = index + VECTOR_CELLS;
    for (; index < end; index += 16, in += 2 * B) {
        __m128i a = _unpack_block_ssse3<B>(in, k);
        __m128i b = _unpack_block_ssse3<B>(in + B, k);
        if constexpr (Check) {
            damage = _mm_or_si128(damage, _mm_or_si128(_mm_subs_epu16(a, limit), _mm_subs_epu16(b, limit)));
        }
        _store128(index, a);
        _store128(index + 8, b);
    }
    return _any128(damage);
}

template <uint32_t B>
static CHUNK_SSSE3 uint32_t _unpack_ssse3(const uint8_t *in, uint32_t palette_count, uint16_t *index) {
    bool damaged = B < 16 && palette_count >= (1u << B) ? _unpack_ssse3_loop<B, false>(in, palette_count, index)
                                                        : _unpack_ssse3_loop<B, true>(in, palette_count, index);
    uint32_t repaired = damaged ? _repair(index, VECTOR_CELLS, palette_count) : 0;
    return repaired + _unpack_scalar<B>(in, palette_count, index, VECTOR_CELLS);
}

struct Pack128 {
    __m128i pair, pair_mask, pair_high, quad_mask, quad_high, high_half, take, share;
};

// The B bytes of one block, in the low bytes of the result, from its 8 values.
template <uint32_t B> static inline CHUNK_SSSE3 __m128i _pack_block_ssse3(__m128i v, const Pack128 &k) {
    __m128i y;
    if constexpr (B <= 14) {
        y = _mm_madd_epi16(v, k.pair);
    } else {
        y = _mm_or_si128(_mm_and_si128(v, k.pair_mask), _mm_and_si128(_mm_srli_epi32(v, 16 - B), k.pair_high));
    }
    __m128i z = _mm_or_si128(_mm_and_si128(y, k.quad_mask), _mm_and_si128(_mm_srli_epi64(y, 32 - 2 * B), k.quad_high));
    if constexpr (B % 2 == 1) {
        z = _mm_or_si128(_mm_andnot_si128(k.high_half, z), _mm_and_si128(k.high_half, _mm_slli_epi64(z, 4)));
        return _mm_or_si128(_mm_shuffle_epi8(z, k.take), _mm_shuffle_epi8(z, k.share));
    } else {
        return _mm_shuffle_epi8(z, k.take);
    }
}

template <uint32_t B> static CHUNK_SSSE3 void _pack_ssse3(const uint16_t *index, uint32_t palette_count, uint8_t *out) {
    constexpr const PackConsts &C = PACK_CONSTS<B>;
    constexpr uint64_t m1 = (1ull << (B % 16)) - 1, m2 = (1ull << (2 * B % 64)) - 1;
    const Pack128 k{_const128(C.pair),
                    _mm_set1_epi32(static_cast<int32_t>(m1)),
                    _mm_set1_epi32(static_cast<int32_t>(m1 << (B % 16))),
                    _mm_set1_epi64x(static_cast<int64_t>(m2)),
                    _mm_set1_epi64x(static_cast<int64_t>(m2 << (2 * B % 64))),
                    _mm_set_epi64x(-1, 0),
                    _const128(C.take),
                    _const128(C.share)};
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(palette_count - 1));
    __m128i damage = _mm_setzero_si128();
    const uint16_t *in = index, *end = index + VECTOR_CELLS;
    uint8_t *o = out;
    for (; in < end; in += 16, o += 2 * B) {
        __m128i a = _load128(in), b = _load128(in + 8);
        damage = _mm_or_si128(damage, _mm_or_si128(_mm_subs_epu16(a, limit), _mm_subs_epu16(b, limit)));
        if constexpr (B == 16) {
            _store128(o, a);
            _store128(o + 16, b);
        } else {
            // The second store overwrites the bytes past the first block's B.
            _store128(o, _pack_block_ssse3<B>(a, k));
            _store128(o + B, _pack_block_ssse3<B>(b, k));
        }
    }
    if (_any128(damage)) {
        _pack_scalar<B>(index, palette_count, out, 0); // damaged: the careful way, from the start
        return;
    }
    _pack_scalar<B>(index, palette_count, out, VECTOR_CELLS);
}

// ---- AVX2 --------------------------------------------------------------------------------------------------------
//
// The same steps over two blocks at once, one per 128-bit lane (16 cells, 2 B packed bytes), two such pairs per
// loop step. The largest value seen is kept per lane and compared with the palette once at the end.

static inline CHUNK_AVX2 __m256i _lanes(const void *p) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i *>(p)));
}

static inline CHUNK_AVX2 __m256i _load256(const void *p) {
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

static inline CHUNK_AVX2 void _store256(void *p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i *>(p), v);
}

// True when some u16 lane of high is not below the palette count.
static inline CHUNK_AVX2 bool _past_palette(__m256i high, uint32_t palette_count) {
    __m256i over = _mm256_subs_epu16(high, _mm256_set1_epi16(static_cast<int16_t>(palette_count - 1)));
    return !_mm256_testz_si256(over, over);
}

struct Unpack256 {
    __m256i w0_pair, w0, w1, m0, m1, mask;
};

// The 16 values of the two blocks at p as u16 lanes.
template <uint32_t B> static inline CHUNK_AVX2 __m256i _unpack_pair_avx2(const uint8_t *p, const Unpack256 &k) {
    if constexpr (B <= 7) {
        // Both blocks lie in one 16-byte load; the second lane's shuffle indices are moved up by B.
        __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        return _mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(bytes, k.w0_pair), k.m0), k.mask);
    } else if constexpr (B == 16) {
        return _load256(p);
    } else if constexpr (B == 8) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else {
        __m256i bytes =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + B)), 1);
        __m256i v = _mm256_mulhi_epu16(_mm256_shuffle_epi8(bytes, k.w0), k.m0);
        v = _mm256_or_si256(v, _mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, k.w1), k.m1));
        return _mm256_and_si256(v, k.mask);
    }
}

template <uint32_t B, bool Check>
static CHUNK_AVX2 bool _unpack_avx2_loop(const uint8_t *in, uint32_t palette_count, uint16_t *index) {
    constexpr const UnpackConsts &C = UNPACK_CONSTS<B>;
    const Unpack256 k{_mm256_load_si256(reinterpret_cast<const __m256i *>(C.w0_pair)),
                      _lanes(C.w0),
                      _lanes(C.w1),
                      _lanes(C.m0),
                      _lanes(C.m1),
                      _lanes(C.mask)};
    __m256i high = _mm256_setzero_si256();
    const uint16_t *end = index + VECTOR_CELLS;
    for (; index < end; index += 32, in += 4 * B) {
        __m256i a = _unpack_pair_avx2<B>(in, k);
        __m256i b = _unpack_pair_avx2<B>(in + 2 * B, k);
        if constexpr (Check) {
            high = _mm256_max_epu16(high, _mm256_max_epu16(a, b));
        }
        _store256(index, a);
        _store256(index + 16, b);
    }
    return Check && _past_palette(high, palette_count);
}

template <uint32_t B>
static CHUNK_AVX2 uint32_t _unpack_avx2(const uint8_t *in, uint32_t palette_count, uint16_t *index) {
    bool damaged = B < 16 && palette_count >= (1u << B) ? _unpack_avx2_loop<B, false>(in, palette_count, index)
                                                        : _unpack_avx2_loop<B, true>(in, palette_count, index);
    uint32_t repaired = damaged ? _repair(index, VECTOR_CELLS, palette_count) : 0;
    return repaired + _unpack_scalar<B>(in, palette_count, index, VECTOR_CELLS);
}

struct Pack256 {
    __m256i pair, pair_mask, pair_high, quad_mask, quad_high, odd_shift, take, share;
};

// The packed bytes of two blocks from their 16 values: each lane's B bytes in its low bytes.
template <uint32_t B> static inline CHUNK_AVX2 __m256i _pack_pair_avx2(__m256i v, const Pack256 &k) {
    __m256i y;
    if constexpr (B <= 14) {
        y = _mm256_madd_epi16(v, k.pair);
    } else {
        y = _mm256_or_si256(_mm256_and_si256(v, k.pair_mask),
                            _mm256_and_si256(_mm256_srli_epi32(v, 16 - B), k.pair_high));
    }
    __m256i z = _mm256_or_si256(_mm256_and_si256(y, k.quad_mask),
                                _mm256_and_si256(_mm256_srli_epi64(y, 32 - 2 * B), k.quad_high));
    if constexpr (B % 2 == 1) {
        z = _mm256_sllv_epi64(z, k.odd_shift);
        return _mm256_or_si256(_mm256_shuffle_epi8(z, k.take), _mm256_shuffle_epi8(z, k.share));
    } else {
        return _mm256_shuffle_epi8(z, k.take);
    }
}

// Stores the two blocks of a packed pair at o and o + B; the second store overwrites the bytes past the first.
template <uint32_t B> static inline CHUNK_AVX2 void _store_pair(uint8_t *o, __m256i r) {
    _store128(o, _mm256_castsi256_si128(r));
    _store128(o + B, _mm256_extracti128_si256(r, 1));
}

template <uint32_t B> static CHUNK_AVX2 void _pack_avx2(const uint16_t *index, uint32_t palette_count, uint8_t *out) {
    constexpr const PackConsts &C = PACK_CONSTS<B>;
    constexpr uint64_t m1 = (1ull << (B % 16)) - 1, m2 = (1ull << (2 * B % 64)) - 1;
    const Pack256 k{_lanes(C.pair),
                    _mm256_set1_epi32(static_cast<int32_t>(m1)),
                    _mm256_set1_epi32(static_cast<int32_t>(m1 << (B % 16))),
                    _mm256_set1_epi64x(static_cast<int64_t>(m2)),
                    _mm256_set1_epi64x(static_cast<int64_t>(m2 << (2 * B % 64))),
                    _mm256_set_epi64x(4, 0, 4, 0),
                    _lanes(C.take),
                    _lanes(C.share)};
    __m256i high = _mm256_setzero_si256();
    const uint16_t *in = index, *end = index + VECTOR_CELLS;
    uint8_t *o = out;
    for (; in < end; in += 32, o += 4 * B) {
        __m256i a = _load256(in), b = _load256(in + 16);
        high = _mm256_max_epu16(high, _mm256_max_epu16(a, b));
        if constexpr (B == 16) {
            _store256(o, a);
            _store256(o + 32, b);
        } else {
            _store_pair<B>(o, _pack_pair_avx2<B>(a, k));
            _store_pair<B>(o + 2 * B, _pack_pair_avx2<B>(b, k));
        }
    }
    if (_past_palette(high, palette_count)) {
        _pack_scalar<B>(index, palette_count, out, 0); // damaged: the careful way, from the start
        return;
    }
    _pack_scalar<B>(index, palette_count, out, VECTOR_CELLS);
}

#endif // CHUNK_INDEX_X86

// ---- dispatch ----------------------------------------------------------------------------------------------------

namespace {

using PackFn = void (*)(const uint16_t *, uint32_t, uint8_t *);
using UnpackFn = uint32_t (*)(const uint8_t *, uint32_t, uint16_t *);

struct Kernels {
    std::array<PackFn, 17> pack;
    std::array<UnpackFn, 17> unpack;
};

// Indexed by bits per cell, 1..16.
template <uint32_t... I> constexpr Kernels _scalar_kernels(std::integer_sequence<uint32_t, I...>) {
    return {{nullptr, &_pack_scalar_all<I + 1>...}, {nullptr, &_unpack_scalar_all<I + 1>...}};
}
#if CHUNK_INDEX_X86
template <uint32_t... I> constexpr Kernels _ssse3_kernels(std::integer_sequence<uint32_t, I...>) {
    return {{nullptr, &_pack_ssse3<I + 1>...}, {nullptr, &_unpack_ssse3<I + 1>...}};
}
template <uint32_t... I> constexpr Kernels _avx2_kernels(std::integer_sequence<uint32_t, I...>) {
    return {{nullptr, &_pack_avx2<I + 1>...}, {nullptr, &_unpack_avx2<I + 1>...}};
}
#endif

constexpr std::make_integer_sequence<uint32_t, 16> WIDTHS{};
#if CHUNK_INDEX_X86
const Kernels KERNELS[3] = {_scalar_kernels(WIDTHS), _ssse3_kernels(WIDTHS), _avx2_kernels(WIDTHS)};
#else
const Kernels KERNELS[1] = {_scalar_kernels(WIDTHS)};
#endif

chunk_index_isa_t _detect() {
#if CHUNK_INDEX_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return CHUNK_INDEX_AVX2;
    }
    if (__builtin_cpu_supports("ssse3")) {
        return CHUNK_INDEX_SSSE3;
    }
#endif
    return CHUNK_INDEX_SCALAR;
}

constexpr uint32_t ISA_UNSET = 0xFFFFFFFFu;
std::atomic<uint32_t> g_isa{ISA_UNSET};

const Kernels &_kernels() {
    uint32_t isa = g_isa.load(std::memory_order_relaxed);
    if (isa == ISA_UNSET) {
        isa = chunk_index_isa_best();
        g_isa.store(isa, std::memory_order_relaxed);
    }
    return KERNELS[isa];
}

} // namespace

chunk_index_isa_t chunk_index_isa_best() {
    static const chunk_index_isa_t best = _detect();
    return best;
}

chunk_index_isa_t chunk_index_isa_set(chunk_index_isa_t isa) {
    chunk_index_isa_t best = chunk_index_isa_best();
    chunk_index_isa_t use = isa < best ? isa : best;
    g_isa.store(use, std::memory_order_relaxed);
    return use;
}

void chunk_index_pack(const uint16_t *index, uint32_t palette_count, uint32_t bits, uint8_t *out) {
    if (index == nullptr || out == nullptr || bits < 1 || bits > 16 || palette_count == 0) {
        return;
    }
    // A value that does not fit the width would spill into its neighbours: it counts as damaged too.
    uint32_t limit = bits < 16 && palette_count > (1u << bits) ? 1u << bits : palette_count;
    _kernels().pack[bits](index, limit, out);
}

uint32_t chunk_index_unpack(const uint8_t *in, uint32_t palette_count, uint32_t bits, uint16_t *index) {
    if (in == nullptr || index == nullptr || bits < 1 || bits > 16 || palette_count == 0) {
        return 0;
    }
    return _kernels().unpack[bits](in, palette_count, index);
}
