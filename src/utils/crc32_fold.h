#pragma once
// Building blocks of the CRC-32 (gzip/zlib polynomial) by carry-less multiplication, for loops
// that fold the CRC into another pass over the same bytes (the yEnc coders) and for crc32.cpp.
// Header only, so the yEnc library links nothing of ours. Every function carries its own target:
// callers check the processor first.
//
// The fold works on the bit-reflected CRC register without its final inversion ("raw" below):
// raw = ~crc. A 128-bit lane stands for 16 message bytes; folding it forward by D bits is two
// carry-less products with the constants (x^(D+32), x^(D-32)) mod P, reflected and shifted by one.
#include <immintrin.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace nimbex::crc32fold {

inline constexpr long long kFold128Lo = 0x1751997d0LL, kFold128Hi = 0x0ccaa009eLL;
inline constexpr long long kFold256Lo = 0x0f1da05aaLL, kFold256Hi = 0x15a546366LL;
inline constexpr long long kFold512Lo = 0x154442bd4LL, kFold512Hi = 0x1c6e41596LL;
inline constexpr long long kFold1024Lo = 0x1e88ef372LL, kFold1024Hi = 0x14a7fe880LL;

// zlib's table code for the last few bytes; `raw` in and out.
inline uint32_t raw_tail(uint32_t raw, const uint8_t* p, size_t n) {
    uLong c = ~raw & 0xffffffffu;
    while (n > 0) {
        const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        c = ::crc32(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return ~static_cast<uint32_t>(c);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold128(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// One lane, then [buf, buf + len) with len a multiple of 16, down to the raw register.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t reduce1(__m128i x1, const uint8_t* buf, size_t len) {
    const __m128i k3k4 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    for (; len >= 16; buf += 16, len -= 16)
        x1 = fold128(x1, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
    // 128 -> 64 bits
    const __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 -> 32 bits
    __m128i y = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), y);
    // Barrett reduction
    y = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10), mask32);
    y = _mm_clmulepi64_si128(y, poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, y), 1));
}

// Four consecutive lanes (x1 first), then [buf, buf + len) as above.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t reduce4(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                                 const uint8_t* buf, size_t len) {
    const __m128i k3k4 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
    return reduce1(fold128(fold128(fold128(x1, k3k4, x2), k3k4, x3), k3k4, x4), buf, len);
}

// One lane (standing for the message up to `p`), then the rest [p, p + n) of any length: the
// zlib-style CRC.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t finish1(__m128i x, const uint8_t* p, size_t n) {
    const size_t bulk = n & ~static_cast<size_t>(15);
    return ~raw_tail(reduce1(x, p, bulk), p + bulk, n - bulk);
}

// Four lanes that fold 64 bytes per step (x1 standing for the lowest 16 bytes of each step), then
// the rest [p, p + n) of any length: the zlib-style CRC.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t finish4(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                                 const uint8_t* p, size_t n) {
    const __m128i k = _mm_set_epi64x(kFold128Hi, kFold128Lo);
    return finish1(fold128(fold128(fold128(x1, k, x2), k, x3), k, x4), p, n);
}

// ---- lanes that need no start value -----------------------------------------------------------
// Folding is linear and starts from raw 0: lanes that begin as a 64-byte block of 60 zeros and
// four bytes that take the raw register from 0 to ~crc, and then fold the message, stand for that
// block followed by the message, whose CRC continues `crc`. A loop that starts its lanes so adds
// no start value to its first step.

// zlib's table entry for the byte i (reflected polynomial 0xEDB88320).
constexpr uint32_t table_entry(uint32_t i) {
    for (int k = 0; k < 8; ++k) i = (i & 1) ? (i >> 1) ^ 0xEDB88320u : i >> 1;
    return i;
}

// The raw register after the four bytes of `w` (lowest first), from raw 0.
constexpr uint32_t raw_after(uint32_t w) {
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) r = table_entry((r ^ (w >> (8 * k))) & 0xFF) ^ (r >> 8);
    return r;
}

// The four bytes (lowest first) that take the raw register from 0 to `raw`. Backwards, each step's
// table index follows from the register's top byte (the entries' top bytes are all different);
// forwards, each byte is chosen to meet its index.
constexpr uint32_t raw_preimage(uint32_t raw) {
    uint32_t idx[4] = {};
    uint32_t r = raw;
    for (int k = 3; k >= 0; --k) {
        uint32_t i = 0;
        while ((table_entry(i) >> 24) != (r >> 24)) ++i;
        idx[k] = i;
        r = (r ^ table_entry(i)) << 8;
    }
    uint32_t s = 0, w = 0;
    for (int k = 0; k < 4; ++k) {
        w |= ((s ^ idx[k]) & 0xFF) << (8 * k);
        s = table_entry(idx[k]) ^ (s >> 8);
    }
    return w;
}
static_assert(raw_after(raw_preimage(~0u)) == ~0u && raw_after(raw_preimage(0x12345678u)) == 0x12345678u);

// The last four bytes of the start block, for a CRC from its start; the 60 before are zero.
inline constexpr uint32_t kStartWord = raw_preimage(~0u);

// ---- two lanes moved on by 32 bytes per step (the 128-bit loops of the yEnc coders) -----------

// `lo` and `hi` moved on by 32 bytes, with the step's two 16-byte halves `a` and `b` added.
__attribute__((target("pclmul,sse4.1"))) inline void fold32(__m128i& lo, __m128i& hi, __m128i a, __m128i b) {
    const __m128i k = _mm_set_epi64x(kFold256Hi, kFold256Lo);
    lo = fold128(lo, k, a);
    hi = fold128(hi, k, b);
}

// The value to add to the first step's first half: lanes that start at zero and take it once
// continue the CRC `crc`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i start32(uint32_t crc) {
    return _mm_cvtsi32_si128(static_cast<int>(~crc));
}

// The lanes (standing for the message up to `p`), then [p, p + n): the zlib-style CRC.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t finish32(__m128i lo, __m128i hi, const uint8_t* p, size_t n) {
    return finish1(fold128(lo, _mm_set_epi64x(kFold128Hi, kFold128Lo), hi), p, n);
}

// ---- 256-bit folding (VPCLMULQDQ): two lanes in one register ---------------------------------

#define NIMBEX_CRC256_TARGET "avx2,vpclmulqdq,pclmul,sse4.1"

// fold128 on both 128-bit halves at once.
__attribute__((target(NIMBEX_CRC256_TARGET))) inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)),
                            next);
}

// The two lanes of fold32 in one 256-bit register (`lo` in its lower half): one pair of carry-less
// multiplies per 32 bytes.
__attribute__((target(NIMBEX_CRC256_TARGET))) inline __m256i fold32x2(__m256i x, __m256i next) {
    return fold256(x, _mm256_broadcastsi128_si256(_mm_set_epi64x(kFold256Hi, kFold256Lo)), next);
}

// ---- 512-bit folding: one register of four lanes takes 64 bytes per step ----------------------

#define NIMBEX_CRC512_TARGET "avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1"

__attribute__((target(NIMBEX_CRC512_TARGET))) inline __m512i k512() {
    return _mm512_set_epi64(kFold512Hi, kFold512Lo, kFold512Hi, kFold512Lo, kFold512Hi, kFold512Lo, kFold512Hi,
                            kFold512Lo);
}

// `acc` moved on by 64 bytes with `next` (the following 64 message bytes) added.
__attribute__((target(NIMBEX_CRC512_TARGET))) inline __m512i fold512(__m512i acc, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11),
                                     next, 0x96);
}

// The raw register as the value to add to the message's first 64 bytes. An accumulator that
// starts at zero and takes this once, with its first block, continues the CRC `crc`.
__attribute__((target(NIMBEX_CRC512_TARGET))) inline __m512i start512(uint32_t crc) {
    return _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc)));
}

// The accumulator (standing for the message up to `p`), then [p, p + n): the zlib-style CRC.
__attribute__((target(NIMBEX_CRC512_TARGET))) inline uint32_t finish512(__m512i acc, const uint8_t* p, size_t n) {
    // (The masked extracts: GCC 12 warns about the unmasked ones' undefined pass-through value.)
    return finish4(_mm512_maskz_extracti32x4_epi32(0xf, acc, 0), _mm512_maskz_extracti32x4_epi32(0xf, acc, 1),
                   _mm512_maskz_extracti32x4_epi32(0xf, acc, 2), _mm512_maskz_extracti32x4_epi32(0xf, acc, 3), p, n);
}

}  // namespace nimbex::crc32fold
