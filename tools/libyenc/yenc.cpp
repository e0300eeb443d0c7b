// Fast yEnc encoder: the upload engine's built-in encoder, byte for byte, with an AVX2 path
// chosen at run time and a scalar path everywhere else.
//
//   size_t   yenc_encode(const unsigned char* src, size_t len, unsigned char* dst, size_t cap);
//   uint32_t yenc_crc32(const unsigned char* src, size_t len);
//
// Output: each byte shifted by 42; the shifted values 0, 10, 13, 46 and 61 written as "=" and
// the value plus 64; CR LF once a line holds 128 characters or more; no CR LF after the last
// line. Never writes more than `cap` bytes. No state: callable from many threads at once.
#include <immintrin.h>
#include <zlib.h>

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

size_t encode_scalar(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
    uint8_t* o = out;
    int col = 0;
    scalar_run(in, n, o, out + cap, col);
    return finish(out, o, col);
}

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

__attribute__((target("avx2,popcnt"))) size_t encode_avx2(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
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
    alignas(32) uint8_t tmp[128] = {};
    // A block writes at most 64 characters and one line break; stores may run up to 130 bytes on.
    while (i + 32 <= n && end - o >= 160) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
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
    scalar_run(in + i, n - i, o, end, col);
    return finish(out, o, col);
}

using EncodeFn = size_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

EncodeFn pick_encoder() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? encode_avx2 : encode_scalar;
}

}  // namespace

YENC_EXPORT size_t yenc_encode(const unsigned char* src, size_t len, unsigned char* dst, size_t cap) {
    static const EncodeFn fn = pick_encoder();
    if (!dst || (!src && len)) return 0;
    return fn(src, len, dst, cap);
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
// into four 128-bit lanes, then into one; the last 16 bytes of the fold and the tail are finished
// with zlib, which gives the same value as the table method.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(const unsigned char* p, size_t len) {
    if (len < 128) return crc32_zlib(0, p, len);
    const __m128i k_by4 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k_by1 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(0xffffffffu)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x1 = _mm_xor_si128(fold(x1, k_by4), load(p));
        x2 = _mm_xor_si128(fold(x2, k_by4), load(p + 16));
        x3 = _mm_xor_si128(fold(x3, k_by4), load(p + 32));
        x4 = _mm_xor_si128(fold(x4, k_by4), load(p + 48));
        p += 64;
        len -= 64;
    }
    __m128i x = _mm_xor_si128(fold(x1, k_by1), x2);
    x = _mm_xor_si128(fold(x, k_by1), x3);
    x = _mm_xor_si128(fold(x, k_by1), x4);
    while (len >= 16) {
        x = _mm_xor_si128(fold(x, k_by1), load(p));
        p += 16;
        len -= 16;
    }
    alignas(16) unsigned char rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    // The folded block stands for the data so far with a register of 0.
    return crc32_zlib(crc32_zlib(0xffffffffu, rest, 16), p, len);
}

using CrcFn = uint32_t (*)(const unsigned char*, size_t);

uint32_t crc32_plain(const unsigned char* p, size_t len) { return crc32_zlib(0, p, len); }

CrcFn pick_crc() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") ? crc32_clmul : crc32_plain;
}

}  // namespace

YENC_EXPORT uint32_t yenc_crc32(const unsigned char* src, size_t len) {
    static const CrcFn fn = pick_crc();
    if (!src && len) return 0;
    return fn(src, len);
}

// For tests and benchmarks: the portable paths alone, whatever the processor offers.
YENC_EXPORT uint32_t yenc_crc32_portable(const unsigned char* src, size_t len) {
    if (!src && len) return 0;
    return crc32_zlib(0, src, len);
}

YENC_EXPORT size_t yenc_encode_scalar(const unsigned char* src, size_t len, unsigned char* dst, size_t cap) {
    if (!dst || (!src && len)) return 0;
    return encode_scalar(src, len, dst, cap);
}
