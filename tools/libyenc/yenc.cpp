// Fast yEnc encoder: the upload engine's built-in encoder, byte for byte, with an AVX-512 (VBMI2),
// an AVX2 (its CRC with VPCLMULQDQ where present) and an SSSE3 path chosen at run time and a
// scalar path everywhere else.
//
//   size_t      yenc_encode(const unsigned char* src, size_t len, unsigned char* dst, size_t cap);
//   uint32_t    yenc_crc32(const unsigned char* src, size_t len);
//   size_t      yenc_encode_crc(const unsigned char* src, size_t len, unsigned char* dst, size_t cap,
//                               uint32_t* crc);   // both in one pass over the input
//   const char* yenc_path();                       // the path in use, for log lines
//
// Output: each byte shifted by 42; the shifted values 0, 10, 13, 46 and 61 written as "=" and
// the value plus 64; CR LF once a line holds 128 characters or more; no CR LF after the last
// line. Never writes more than `cap` bytes. No state: callable from many threads at once.
#include <immintrin.h>
#include <zlib.h>

#include "src/utils/crc32_fold.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define YENC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kLine = 128;

struct Tables {
    uint8_t value[256];
    uint8_t escape[256];
    // [half][m]: the byte shuffle that writes 8 bytes of a 16-byte lane (its lower or upper half)
    // with "=" before each one flagged in m. The shuffle's source has "=" in the other half: it
    // takes "=" from byte 8 for the lower half, from byte 0 for the upper one.
    alignas(16) uint8_t expand[2][256][16];
    // AVX-512: slots 2j and 2j + 1 take byte j of the lower (dup[0]) or upper (dup[1]) half;
    // cls is nonzero at the shifted values below 64 that are escaped.
    alignas(64) uint8_t dup[2][64];
    alignas(64) uint8_t cls[64];
    Tables() {
        for (int b = 0; b < 256; ++b) {
            uint8_t v = static_cast<uint8_t>(b + 42);
            bool e = v == 0 || v == 10 || v == 13 || v == 46 || v == 61;
            escape[b] = e;
            value[b] = e ? static_cast<uint8_t>(v + 64) : v;
        }
        for (int half = 0; half < 2; ++half)
            for (int m = 0; m < 256; ++m) {
                int pos = 0;
                std::memset(expand[half][m], 0x80, 16);
                for (int j = 0; j < 8; ++j) {
                    if (m & (1 << j)) expand[half][m][pos++] = static_cast<uint8_t>(half ? 0 : 8);
                    expand[half][m][pos++] = static_cast<uint8_t>(8 * half + j);
                }
            }
        for (int j = 0; j < 64; ++j) {
            dup[0][j] = static_cast<uint8_t>(j / 2);
            dup[1][j] = static_cast<uint8_t>(32 + j / 2);
            cls[j] = escape[static_cast<uint8_t>(j - 42)];
        }
    }
};
const Tables T;

// Encodes `count` bytes the reference way; stops early rather than pass `end`.
inline bool scalar_run(const uint8_t* in, size_t count, uint8_t*& o, uint8_t* end, int& col) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = in[i];
        if (T.escape[b]) {
            if (end - o < 2) return false;
            o[0] = '=';
            o[1] = T.value[b];
            o += 2;
            col += 2;
        } else {
            if (end - o < 1) return false;
            *o++ = T.value[b];
            ++col;
        }
        if (col >= kLine) {
            if (end - o < 2) return false;
            o[0] = '\r';
            o[1] = '\n';
            o += 2;
            col = 0;
        }
    }
    return true;
}

inline size_t finish(uint8_t* out, uint8_t* o, int col) {
    size_t len = static_cast<size_t>(o - out);
    if (col == 0 && len >= 2 && out[len - 2] == '\r' && out[len - 1] == '\n') len -= 2;
    return len;
}

// Best standalone CRC of [p, p + n) (defined below).
uint32_t crc_any(const unsigned char* p, size_t n);

size_t encode_scalar(const uint8_t* in, size_t n, uint8_t* out, size_t cap, uint32_t* crc) {
    uint8_t* o = out;
    int col = 0;
    scalar_run(in, n, o, out + cap, col);
    if (crc) *crc = crc_any(in, n);
    return finish(out, o, col);
}

namespace fold = nimbex::crc32fold;

// ---- vector paths --------------------------------------------------------------------------------
// In chunks of up to 2 KiB of input, two steps. First the escapes, 64 input bytes at a time: the
// characters go to a staging buffer in L1, "=" in front of each escaped byte; the CRC of the input
// is folded in from the loaded bytes. Then the lines: whole 128-character runs are copied from the
// staging buffer to the output with CR LF after each, one more character when the 128th starts an
// escape pair. Placing the breaks in the first step instead would chain every step to the one
// before it through the column (and a break inside a step costs a branch that fails often).
//
// Each instruction set gives the first step for 64 input bytes (struct Sse, Avx2, Avx512) with its
// CRC lanes; one loop (encode_vec) is compiled for each by an entry that inlines everything into
// itself (flatten).
constexpr size_t kStageIn = 2048;                  // input bytes per chunk
constexpr size_t kStageSize = 2 * kStageIn + 256;  // its characters at most, plus the copy's over-read

#define YENC_SSE_TARGET "ssse3,sse4.1,popcnt,pclmul"
#define YENC_AVX2_TARGET "avx2,bmi,popcnt,pclmul,sse4.1"
#define YENC_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,vpclmulqdq,pclmul,sse4.1,popcnt,bmi,bmi2"

// The CRC lanes of the 128-bit paths: two, each moved on by 32 bytes per step.
struct Lanes32 {
    __m128i lo, hi;
    __m128i start;  // added to the message's first bytes, then zero

    __attribute__((target("pclmul,sse4.1"))) Lanes32()
        : lo(_mm_setzero_si128()), hi(_mm_setzero_si128()), start(fold::start32(0)) {}
    __attribute__((target("pclmul,sse4.1"))) void step(const uint8_t* p) {
        fold::fold32(lo, hi, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), start),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        start = _mm_setzero_si128();
    }
    __attribute__((target("pclmul,sse4.1"))) uint32_t finish(const uint8_t* p, size_t n) const {
        return fold::finish32(lo, hi, p, n);
    }
};

// The same two lanes in one 256-bit register, with VPCLMULQDQ: half the multiplies.
struct LanesWide {
    __m256i x;
    __m256i start;

    __attribute__((target(NIMBEX_CRC256_TARGET))) LanesWide()
        : x(_mm256_setzero_si256()), start(_mm256_zextsi128_si256(fold::start32(0))) {}
    __attribute__((target(NIMBEX_CRC256_TARGET))) void step(const uint8_t* p) {
        x = fold::fold32x2(x, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), start));
        start = _mm256_setzero_si256();
    }
    __attribute__((target(NIMBEX_CRC256_TARGET))) uint32_t finish(const uint8_t* p, size_t n) const {
        return fold::finish32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1), p, n);
    }
};

// Offsets of the four 8-byte groups of a 32-byte step in the staging buffer: each group writes its
// 8 bytes and an "=" per escape. Straight from population counts, so the stores do not wait on
// each other.
struct GroupEnds {
    unsigned o1, o2, o3, end;
};
__attribute__((target("popcnt"))) inline GroupEnds group_ends(uint32_t m) {
    return {8 + static_cast<unsigned>(_mm_popcnt_u32(m & 0xffu)), 16 + static_cast<unsigned>(_mm_popcnt_u32(m & 0xffffu)),
            24 + static_cast<unsigned>(_mm_popcnt_u32(m & 0xffffffu)), 32 + static_cast<unsigned>(_mm_popcnt_u32(m))};
}

__attribute__((target(YENC_SSE_TARGET))) inline __m128i expand_row(int half, unsigned offset) {
    return _mm_load_si128(
        reinterpret_cast<const __m128i*>(reinterpret_cast<const uint8_t*>(T.expand[half]) + offset));
}

// The table offset (16 bytes a row) of the 8-bit group g of the escape mask `m`.
inline unsigned row_of(uint32_t m, int g) { return (g == 0 ? m << 4 : m >> (8 * g - 4)) & 0xFF0u; }

// SSSE3 (with SSE4.1 and PCLMUL): 16-byte lanes.
struct Sse {
    using Crc = Lanes32;

    // The lane's bytes shifted (escaped ones +64) and the mask of the escaped ones.
    __attribute__((target(YENC_SSE_TARGET))) static unsigned shift(const uint8_t* p, __m128i& w) {
        const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(42));
        const __m128i esc = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_cmpeq_epi8(v, _mm_set1_epi8(10))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(13)), _mm_cmpeq_epi8(v, _mm_set1_epi8(46))),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8(61))));
        w = _mm_add_epi8(v, _mm_and_si128(esc, _mm_set1_epi8(64)));
        return static_cast<unsigned>(_mm_movemask_epi8(esc));
    }
    // The lower or upper 8 bytes of `w` with "=" before the escaped ones (the table row at `row`).
    template <int kHalf>
    __attribute__((target(YENC_SSE_TARGET))) static __m128i group(__m128i w, __m128i eq, unsigned row) {
        return _mm_shuffle_epi8(_mm_blend_epi16(w, eq, kHalf ? 0x0F : 0xF0), expand_row(kHalf, row));
    }
    // 64 input bytes into the staging buffer at `s`; returns its new end.
    template <bool kCrc>
    __attribute__((target(YENC_SSE_TARGET))) static uint8_t* step(const uint8_t* p, uint8_t* s, Crc& crc) {
        const __m128i eq = _mm_set1_epi8('=');
        for (int h = 0; h < 2; ++h, p += 32) {
            if constexpr (kCrc) crc.step(p);
            __m128i w0, w1;
            const uint32_t m = shift(p, w0) | (shift(p + 16, w1) << 16);
            const GroupEnds e = group_ends(m);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s), group<0>(w0, eq, row_of(m, 0)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + e.o1), group<1>(w0, eq, row_of(m, 1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + e.o2), group<0>(w1, eq, row_of(m, 2)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + e.o3), group<1>(w1, eq, row_of(m, 3)));
            s += e.end;
        }
        return s;
    }
    __attribute__((target(YENC_SSE_TARGET))) static void copy_line(uint8_t* o, const uint8_t* p) {
        for (int k = 0; k < kLine; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
    }
};

// AVX2: 32-byte registers, the lower groups of both 16-byte lanes by one shuffle, then the upper.
// `Lanes`: the CRC fold, Lanes32 or LanesWide.
template <class Lanes>
struct Avx2 {
    using Crc = Lanes;

    template <bool kCrc>
    __attribute__((target(YENC_AVX2_TARGET))) static uint8_t* step(const uint8_t* p, uint8_t* s, Crc& crc) {
        const __m256i eq = _mm256_set1_epi8('=');
        for (int h = 0; h < 2; ++h, p += 32) {
            if constexpr (kCrc) crc.step(p);
            const __m256i v =
                _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi8(42));
            const __m256i esc = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_setzero_si256()), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(10))),
                _mm256_or_si256(
                    _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(13)), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(46))),
                    _mm256_cmpeq_epi8(v, eq)));
            const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(esc));
            const __m256i w = _mm256_add_epi8(v, _mm256_and_si256(esc, _mm256_set1_epi8(64)));
            const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(expand_row(0, row_of(m, 0))),
                                                       expand_row(0, row_of(m, 2)), 1);
            const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(expand_row(1, row_of(m, 1))),
                                                       expand_row(1, row_of(m, 3)), 1);
            const __m256i a = _mm256_shuffle_epi8(_mm256_blend_epi32(w, eq, 0xCC), lo);
            const __m256i b = _mm256_shuffle_epi8(_mm256_blend_epi32(w, eq, 0x33), hi);
            const GroupEnds e = group_ends(m);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm256_castsi256_si128(a));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + e.o1), _mm256_castsi256_si128(b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + e.o2), _mm256_extracti128_si256(a, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + e.o3), _mm256_extracti128_si256(b, 1));
            s += e.end;
        }
        return s;
    }
    __attribute__((target(YENC_AVX2_TARGET))) static void copy_line(uint8_t* o, const uint8_t* p) {
        auto in = [p](int k) { return reinterpret_cast<const __m256i*>(p + 32 * k); };
        auto out = [o](int k) { return reinterpret_cast<__m256i*>(o + 32 * k); };
        __m256i a = _mm256_loadu_si256(in(0)), b = _mm256_loadu_si256(in(1)), c = _mm256_loadu_si256(in(2)),
                d = _mm256_loadu_si256(in(3));
        // Not seen as a block copy, which GCC would move 16 bytes at a time.
        asm("" : "+x"(a), "+x"(b), "+x"(c), "+x"(d));
        _mm256_storeu_si256(out(0), a);
        _mm256_storeu_si256(out(1), b);
        _mm256_storeu_si256(out(2), c);
        _mm256_storeu_si256(out(3), d);
    }
};

// AVX-512 VBMI2: 64 input bytes as two halves of 32; a half's bytes are doubled into 64 slots
// ("=", byte, "=", byte, ...) and one compress keeps each byte and the "=" in front of the
// escaped ones. The CRC: four 16-byte lanes in one register, moved on by 64 bytes per step.
constexpr uint64_t kEven = 0x5555555555555555ULL;

// Byte permutation (table[idx[j] & 63]); the masked form keeps GCC 12 from warning about the
// unmasked one's undefined pass-through value.
__attribute__((target(YENC_AVX512_TARGET), always_inline)) inline __m512i permb(__m512i idx, __m512i table) {
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, idx, table);
}

// One half: `src` holds its 32 shifted bytes (escaped ones +64) doubled, `m` their escapes.
__attribute__((target(YENC_AVX512_TARGET), always_inline)) inline uint8_t* escape_half(__m512i src, uint32_t m,
                                                                                      __m512i eq, uint8_t* s) {
    const __mmask64 keep = _pdep_u64(m, kEven) | ~kEven;
    _mm512_storeu_si512(s, _mm512_maskz_compress_epi8(keep, _mm512_mask_mov_epi8(src, kEven, eq)));
    return s + 32 + _mm_popcnt_u32(m);
}

struct Avx512 {
    struct Crc {
        __m512i acc, start;

        __attribute__((target(YENC_AVX512_TARGET))) Crc() : acc(_mm512_setzero_si512()), start(fold::start512(0)) {}
        __attribute__((target(YENC_AVX512_TARGET))) uint32_t finish(const uint8_t* p, size_t n) const {
            return fold::finish512(acc, p, n);
        }
    };

    template <bool kCrc>
    __attribute__((target(YENC_AVX512_TARGET))) static uint8_t* step(const uint8_t* p, uint8_t* s, Crc& crc) {
        const __m512i x = _mm512_loadu_si512(p);
        if constexpr (kCrc) {
            crc.acc = fold::fold512(crc.acc, fold::k512(), _mm512_xor_si512(x, crc.start));
            crc.start = _mm512_setzero_si512();
        }
        const __m512i v = _mm512_add_epi8(x, _mm512_set1_epi8(42));
        const __m512i esc_class = _mm512_load_si512(T.cls);
        const __m512i cls = permb(v, esc_class);
        const __mmask64 esc = _mm512_mask_test_epi8_mask(_mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(64)), cls, cls);
        const __m512i w = _mm512_mask_add_epi8(v, esc, v, _mm512_set1_epi8(64));
        const __m512i eq = _mm512_set1_epi8('=');
        s = escape_half(permb(_mm512_load_si512(T.dup[0]), w), static_cast<uint32_t>(esc), eq, s);
        return escape_half(permb(_mm512_load_si512(T.dup[1]), w), static_cast<uint32_t>(esc >> 32), eq, s);
    }
    __attribute__((target(YENC_AVX512_TARGET))) static void copy_line(uint8_t* o, const uint8_t* p) {
        _mm512_storeu_si512(o, _mm512_loadu_si512(p));
        _mm512_storeu_si512(o + 64, _mm512_loadu_si512(p + 64));
    }
};

// The whole encoder on one instruction set: the staged chunks, then the scalar tail.
template <class Isa, bool kCrc>
size_t encode_vec(const uint8_t* in, size_t n, uint8_t* out, size_t cap, uint32_t* crc) {
    typename Isa::Crc lanes;
    alignas(64) uint8_t stage[kStageSize];
    uint8_t* o = out;
    uint8_t* const end = out + cap;
    int col = 0;
    size_t i = 0;
    for (;;) {
        // A chunk of c input bytes writes at most 2c characters, a line break per 128 of them and
        // one more, and the copy's stores run up to 192 bytes on.
        const size_t room = static_cast<size_t>(end - o);
        size_t c = std::min({kStageIn, n - i, room > 512 ? (room - 512) / 3 : 0}) & ~size_t{63};
        if (c == 0) break;
        uint8_t* s = stage;
        for (const uint8_t* const stop = in + i + c; in + i != stop; i += 64)
            s = Isa::template step<kCrc>(in + i, s, lanes);
        // The lines. The staging buffer holds whole escape pairs, so an "=" never ends it.
        const uint8_t* p = stage;
        for (;;) {
            const ptrdiff_t need = kLine - col;
            if (s - p < need) break;
            const ptrdiff_t len = need + (p[need - 1] == '=');
            Isa::copy_line(o, p);
            o[kLine] = p[kLine];
            o[len] = '\r';
            o[len + 1] = '\n';
            o += len + 2;
            p += len;
            col = 0;
        }
        const ptrdiff_t rest = s - p;
        Isa::copy_line(o, p);
        o += rest;
        col += static_cast<int>(rest);
    }
    if constexpr (kCrc) *crc = i ? lanes.finish(in + i, n - i) : crc_any(in, n);
    scalar_run(in + i, n - i, o, end, col);
    return finish(out, o, col);
}

template <bool kCrc>
__attribute__((target(YENC_SSE_TARGET), flatten)) size_t encode_sse(const uint8_t* in, size_t n, uint8_t* out,
                                                                     size_t cap, uint32_t* crc) {
    return encode_vec<Sse, kCrc>(in, n, out, cap, crc);
}

template <bool kCrc>
__attribute__((target(YENC_AVX2_TARGET), flatten)) size_t encode_avx2(const uint8_t* in, size_t n, uint8_t* out,
                                                                       size_t cap, uint32_t* crc) {
    return encode_vec<Avx2<Lanes32>, kCrc>(in, n, out, cap, crc);
}

// AVX2 with the wide CRC fold (without the CRC it is encode_avx2).
__attribute__((target(YENC_AVX2_TARGET "," NIMBEX_CRC256_TARGET), flatten)) size_t encode_avx2_wide(
    const uint8_t* in, size_t n, uint8_t* out, size_t cap, uint32_t* crc) {
    return encode_vec<Avx2<LanesWide>, true>(in, n, out, cap, crc);
}

template <bool kCrc>
__attribute__((target(YENC_AVX512_TARGET), flatten)) size_t encode_avx512(const uint8_t* in, size_t n, uint8_t* out,
                                                                           size_t cap, uint32_t* crc) {
    return encode_vec<Avx512, kCrc>(in, n, out, cap, crc);
}

// The numbers are those of yenc_encode_with.
enum class Path { Scalar = 0, Avx2 = 1, Avx512 = 2, Ssse3 = 3, Avx2Vpclmul = 4 };
constexpr int kPaths = 5;

bool cpu_has(Path p) {
    __builtin_cpu_init();
    switch (p) {
        case Path::Scalar:
            return true;
        case Path::Ssse3:
            return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") &&
                   __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
        case Path::Avx2:
            return cpu_has(Path::Ssse3) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
        case Path::Avx2Vpclmul:
            return cpu_has(Path::Avx2) && __builtin_cpu_supports("vpclmulqdq");
        case Path::Avx512:
            return cpu_has(Path::Avx2Vpclmul) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                   __builtin_cpu_supports("bmi2");
    }
    return false;
}

using EncodeFn = size_t (*)(const uint8_t*, size_t, uint8_t*, size_t, uint32_t*);

EncodeFn encoder_for(Path p, bool with_crc) {
    switch (p) {
        case Path::Avx512:
            return with_crc ? encode_avx512<true> : encode_avx512<false>;
        case Path::Avx2Vpclmul:
            return with_crc ? encode_avx2_wide : encode_avx2<false>;
        case Path::Avx2:
            return with_crc ? encode_avx2<true> : encode_avx2<false>;
        case Path::Ssse3:
            return with_crc ? encode_sse<true> : encode_sse<false>;
        case Path::Scalar:
            break;
    }
    return encode_scalar;
}

Path best_path() {
    static const Path p = cpu_has(Path::Avx512)        ? Path::Avx512
                          : cpu_has(Path::Avx2Vpclmul) ? Path::Avx2Vpclmul
                          : cpu_has(Path::Avx2)        ? Path::Avx2
                          : cpu_has(Path::Ssse3) ? Path::Ssse3
                                                 : Path::Scalar;
    return p;
}

}  // namespace

YENC_EXPORT size_t yenc_encode(const unsigned char* src, size_t len, unsigned char* dst, size_t cap) {
    static const EncodeFn fn = encoder_for(best_path(), false);
    if (!dst || (!src && len)) return 0;
    return fn(src, len, dst, cap, nullptr);
}

YENC_EXPORT size_t yenc_encode_crc(const unsigned char* src, size_t len, unsigned char* dst, size_t cap,
                                   uint32_t* crc) {
    static const EncodeFn fn = encoder_for(best_path(), true);
    uint32_t c = 0;
    if (!crc) crc = &c;
    *crc = 0;
    if (!dst || (!src && len)) return 0;
    return fn(src, len, dst, cap, crc);
}

YENC_EXPORT const char* yenc_path() {
    switch (best_path()) {
        case Path::Avx512:
            return "AVX-512 VBMI2";
        case Path::Avx2Vpclmul:
            return "AVX2 + VPCLMULQDQ";
        case Path::Avx2:
            return "AVX2";
        case Path::Ssse3:
            return "SSSE3";
        case Path::Scalar:
            break;
    }
    return "scalar";
}

// For tests and benchmarks: one path by number (0 scalar, 1 AVX2, 2 AVX-512, 3 SSSE3, 4 AVX2 with
// VPCLMULQDQ), whatever the processor would choose; (size_t)-1 when this processor lacks it.
// `crc` null: no CRC.
YENC_EXPORT size_t yenc_encode_with(int path, const unsigned char* src, size_t len, unsigned char* dst, size_t cap,
                                    uint32_t* crc) {
    if (path < 0 || path >= kPaths || !cpu_has(static_cast<Path>(path))) return static_cast<size_t>(-1);
    if (!dst || (!src && len)) return 0;
    return encoder_for(static_cast<Path>(path), crc != nullptr)(src, len, dst, cap, crc);
}

namespace {

uint32_t crc32_zlib(uint32_t crc, const unsigned char* src, size_t len) {
    uLong c = crc;
    while (len > 0) {
        uInt chunk = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
        c = crc32(c, src, chunk);
        src += chunk;
        len -= chunk;
    }
    return static_cast<uint32_t>(c);
}

// Carry-less multiplication folding (reflected CRC-32): the data is folded 64 bytes at a time
// into four 128-bit lanes, then into one; the tail is finished with zlib's table code.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(const unsigned char* p, size_t len) {
    if (len < 128) return crc32_zlib(0, p, len);
    const __m128i k_by4 = _mm_set_epi64x(fold::kFold512Hi, fold::kFold512Lo);
    auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(-1));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold::fold128(x1, k_by4, load(p));
        x2 = fold::fold128(x2, k_by4, load(p + 16));
        x3 = fold::fold128(x3, k_by4, load(p + 32));
        x4 = fold::fold128(x4, k_by4, load(p + 48));
        p += 64;
        len -= 64;
    }
    return fold::finish4(x1, x2, x3, x4, p, len);
}

using CrcFn = uint32_t (*)(const unsigned char*, size_t);

uint32_t crc32_plain(const unsigned char* p, size_t len) { return crc32_zlib(0, p, len); }

CrcFn pick_crc() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") ? crc32_clmul : crc32_plain;
}

uint32_t crc_any(const unsigned char* p, size_t n) {
    static const CrcFn fn = pick_crc();
    return fn(p, n);
}

}  // namespace

YENC_EXPORT uint32_t yenc_crc32(const unsigned char* src, size_t len) {
    if (!src && len) return 0;
    return crc_any(src, len);
}

// For tests and benchmarks: the portable paths alone, whatever the processor offers.
YENC_EXPORT uint32_t yenc_crc32_portable(const unsigned char* src, size_t len) {
    if (!src && len) return 0;
    return crc32_zlib(0, src, len);
}

YENC_EXPORT size_t yenc_encode_scalar(const unsigned char* src, size_t len, unsigned char* dst, size_t cap) {
    if (!dst || (!src && len)) return 0;
    return encode_scalar(src, len, dst, cap, nullptr);
}
