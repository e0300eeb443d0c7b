// Fast yEnc encoder: the upload engine's built-in encoder, byte for byte, with an AVX-512 (VBMI2)
// and an AVX2 path chosen at run time and a scalar path everywhere else.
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
    // Expands 8 shifted bytes (indexes 0-7) with "=" (index 8) before each escaped one.
    alignas(16) uint8_t expand[256][16];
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
        for (int m = 0; m < 256; ++m) {
            int pos = 0;
            std::memset(expand[m], 0x80, 16);
            for (int j = 0; j < 8; ++j) {
                if (m & (1 << j)) expand[m][pos++] = 8;
                expand[m][pos++] = static_cast<uint8_t>(j);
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

__attribute__((target("avx2"))) inline __m128i group(__m128i src, unsigned m8) {
    return _mm_shuffle_epi8(src, _mm_load_si128(reinterpret_cast<const __m128i*>(T.expand[m8])));
}

// Writes the 32 shifted bytes of `v` (escaped ones already +64) to `dst` with "=" before each
// byte flagged in `m`; returns the number of characters (32 + escapes). Writes up to dst + 64.
__attribute__((target("avx2,popcnt"))) inline unsigned expand32(__m256i v, uint32_t m, uint8_t* dst) {
    const __m128i eq = _mm_set1_epi8('=');
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    // Group offsets come straight from population counts, so the four stores do not wait on each other.
    const unsigned o1 = 8 + static_cast<unsigned>(_mm_popcnt_u32(m & 0xffu));
    const unsigned o2 = 16 + static_cast<unsigned>(_mm_popcnt_u32(m & 0xffffu));
    const unsigned o3 = 24 + static_cast<unsigned>(_mm_popcnt_u32(m & 0xffffffu));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), group(_mm_unpacklo_epi64(lo, eq), m & 0xffu));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + o1), group(_mm_unpackhi_epi64(lo, eq), (m >> 8) & 0xffu));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + o2), group(_mm_unpacklo_epi64(hi, eq), (m >> 16) & 0xffu));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + o3), group(_mm_unpackhi_epi64(hi, eq), m >> 24));
    return 32 + static_cast<unsigned>(_mm_popcnt_u32(m));
}

// AVX2: 32 input bytes per step. With kCrc the CRC of the input is folded in as the bytes are
// loaded: two 16-byte lanes, each moved on by 32 bytes per step.
template <bool kCrc>
__attribute__((target("avx2,popcnt,pclmul,sse4.1"))) size_t encode_avx2(const uint8_t* in, size_t n, uint8_t* out,
                                                                          size_t cap, uint32_t* crc) {
    uint8_t* o = out;
    uint8_t* const end = out + cap;
    int col = 0;
    size_t i = 0;
    const __m256i k42 = _mm256_set1_epi8(42);
    const __m256i k64 = _mm256_set1_epi8(64);
    const __m256i c0 = _mm256_setzero_si256();
    const __m256i c10 = _mm256_set1_epi8(10);
    const __m256i c13 = _mm256_set1_epi8(13);
    const __m256i c46 = _mm256_set1_epi8(46);
    const __m256i c61 = _mm256_set1_epi8(61);
    const __m128i k256 = _mm_set_epi64x(fold::kFold256Hi, fold::kFold256Lo);
    // The CRC register's start value, added to the first block only.
    __m128i init = _mm_cvtsi32_si128(-1);
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
    alignas(32) uint8_t tmp[128] = {};
    // A block writes at most 64 characters and one line break; stores may run up to 130 bytes on.
    while (i + 32 <= n && end - o >= 160) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        if constexpr (kCrc) {
            a0 = fold::fold128(a0, k256, _mm_xor_si128(_mm256_castsi256_si128(x), init));
            a1 = fold::fold128(a1, k256, _mm256_extracti128_si256(x, 1));
            init = _mm_setzero_si128();
        }
        const __m256i v = _mm256_add_epi8(x, k42);
        const __m256i esc = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, c0), _mm256_cmpeq_epi8(v, c10)),
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, c13), _mm256_cmpeq_epi8(v, c46)),
                            _mm256_cmpeq_epi8(v, c61)));
        const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(esc));
        const __m256i w = _mm256_add_epi8(v, _mm256_and_si256(esc, k64));
        i += 32;
        const int total = 32 + _mm_popcnt_u32(m);
        if (col + total < kLine) {
            expand32(w, m, o);
            o += total;
            col += total;
            continue;
        }
        // The line fills inside this block: after character p, or p + 1 when character p starts
        // an escape pair ("=" is never a plain character, so it always starts one).
        expand32(w, m, tmp);
        int p = kLine - col;
        p += tmp[p - 1] == '=';
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp + 32)));
        o[p] = '\r';
        o[p + 1] = '\n';
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + p + 2),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tmp + p)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + p + 34),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tmp + p + 32)));
        o += total + 2;
        col = total - p;
    }
    if constexpr (kCrc) {
        const __m128i k128 = _mm_set_epi64x(fold::kFold128Hi, fold::kFold128Lo);
        *crc = i ? fold::finish1(fold::fold128(a0, k128, a1), in + i, n - i) : crc_any(in, n);
    }
    scalar_run(in + i, n - i, o, end, col);
    return finish(out, o, col);
}

// ---- AVX-512 VBMI2 ------------------------------------------------------------------------------
// In chunks of up to 2 KiB of input, two steps. First the escapes, 64 input bytes at a time as two
// halves of 32: a half's bytes are doubled into 64 slots ("=", byte, "=", byte, ...) and one
// compress keeps each byte and the "=" in front of the escaped ones; the characters go to a
// staging buffer in L1. The CRC of the input is folded in from the loaded register (four 16-byte
// lanes moved on by 64 bytes per step). Then the lines: whole 128-character runs are copied from
// the staging buffer to the output with CR LF after each, one more character when the 128th starts
// an escape pair. Placing the breaks in the first step instead would chain every half to the one
// before it through the column, which costs more than the copy.
#define YENC_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,vpclmulqdq,pclmul,sse4.1,popcnt,bmi,bmi2"

constexpr uint64_t kEven = 0x5555555555555555ULL;
constexpr size_t kStageIn = 2048;                     // input bytes per chunk
constexpr size_t kStageSize = 2 * kStageIn + 256;     // its characters at most, plus the copy's over-read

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

__attribute__((target(YENC_AVX512_TARGET), always_inline)) inline void copy64(uint8_t* dst, const uint8_t* src) {
    _mm512_storeu_si512(dst, _mm512_loadu_si512(src));
}

template <bool kCrc>
__attribute__((target(YENC_AVX512_TARGET))) size_t encode_avx512(const uint8_t* in, size_t n, uint8_t* out,
                                                                  size_t cap, uint32_t* crc) {
    const __m512i dup0 = _mm512_load_si512(T.dup[0]), dup1 = _mm512_load_si512(T.dup[1]);
    const __m512i esc_class = _mm512_load_si512(T.cls);
    const __m512i k42 = _mm512_set1_epi8(42), k64 = _mm512_set1_epi8(64), eq = _mm512_set1_epi8('=');
    const __m512i k512 = fold::k512();
    __m512i init = fold::start512(0);
    __m512i acc = _mm512_setzero_si512();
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
        for (const uint8_t* const stop = in + i + c; in + i != stop; i += 64) {
            const __m512i x = _mm512_loadu_si512(in + i);
            if constexpr (kCrc) {
                acc = fold::fold512(acc, k512, _mm512_xor_si512(x, init));
                init = _mm512_setzero_si512();
            }
            const __m512i v = _mm512_add_epi8(x, k42);
            const __m512i cls = permb(v, esc_class);
            const __mmask64 esc = _mm512_mask_test_epi8_mask(_mm512_cmplt_epu8_mask(v, k64), cls, cls);
            const __m512i w = _mm512_mask_add_epi8(v, esc, v, k64);
            s = escape_half(permb(dup0, w), static_cast<uint32_t>(esc), eq, s);
            s = escape_half(permb(dup1, w), static_cast<uint32_t>(esc >> 32), eq, s);
        }
        // The lines. The staging buffer holds whole escape pairs, so an "=" never ends it.
        const uint8_t* p = stage;
        for (;;) {
            const ptrdiff_t need = kLine - col;
            if (s - p < need) break;
            const ptrdiff_t len = need + (p[need - 1] == '=');
            copy64(o, p);
            copy64(o + 64, p + 64);
            o[128] = p[128];
            o[len] = '\r';
            o[len + 1] = '\n';
            o += len + 2;
            p += len;
            col = 0;
        }
        const ptrdiff_t rest = s - p;
        copy64(o, p);
        copy64(o + 64, p + 64);
        o += rest;
        col += static_cast<int>(rest);
    }
    if constexpr (kCrc) *crc = i ? fold::finish512(acc, in + i, n - i) : crc_any(in, n);
    scalar_run(in + i, n - i, o, end, col);
    return finish(out, o, col);
}

enum class Path { Scalar = 0, Avx2 = 1, Avx512 = 2 };

bool cpu_has(Path p) {
    __builtin_cpu_init();
    switch (p) {
        case Path::Scalar:
            return true;
        case Path::Avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                   __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
        case Path::Avx512:
            return cpu_has(Path::Avx2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                   __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("vpclmulqdq") &&
                   __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }
    return false;
}

using EncodeFn = size_t (*)(const uint8_t*, size_t, uint8_t*, size_t, uint32_t*);

EncodeFn encoder_for(Path p, bool with_crc) {
    switch (p) {
        case Path::Avx512:
            return with_crc ? encode_avx512<true> : encode_avx512<false>;
        case Path::Avx2:
            return with_crc ? encode_avx2<true> : encode_avx2<false>;
        case Path::Scalar:
            break;
    }
    return encode_scalar;
}

Path best_path() {
    static const Path p = cpu_has(Path::Avx512) ? Path::Avx512 : cpu_has(Path::Avx2) ? Path::Avx2 : Path::Scalar;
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
        case Path::Avx2:
            return "AVX2";
        case Path::Scalar:
            break;
    }
    return "scalar";
}

// For tests and benchmarks: one path by number (0 scalar, 1 AVX2, 2 AVX-512), whatever the
// processor would choose; (size_t)-1 when this processor lacks it. `crc` null: no CRC.
YENC_EXPORT size_t yenc_encode_with(int path, const unsigned char* src, size_t len, unsigned char* dst, size_t cap,
                                    uint32_t* crc) {
    if (path < 0 || path > 2 || !cpu_has(static_cast<Path>(path))) return static_cast<size_t>(-1);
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
    const __m128i k = _mm_set_epi64x(fold::kFold128Hi, fold::kFold128Lo);
    return fold::finish1(fold::fold128(fold::fold128(fold::fold128(x1, k, x2), k, x3), k, x4), p, len);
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
