#include "src/utils/crc32.h"

#include <algorithm>

#include <immintrin.h>
#include <zlib.h>

namespace nimbex {

namespace {

bool cpu_has_vpclmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq") &&
               __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

bool cpu_has_pclmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

// ---------------------------------------------------------------------------------------------
// CRC32 by carry-less multiplication: folds 64 bytes per step, then a Barrett reduction.
// Works on the bit-reflected (zlib) CRC without the final inversion.
// ---------------------------------------------------------------------------------------------
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The four 16-byte lanes of the fold, then the rest of [buf, buf + len) (a multiple of 16), down
// to the CRC.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_finish(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                               const uint8_t* buf, size_t len) {
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (len >= 16) {
        x1 = fold(x1, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
        buf += 16;
        len -= 16;
    }
    // 128 -> 64 bits
    __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 -> 32 bits
    __m128i x2b = _mm_and_si128(x1, mask32);
    x2b = _mm_clmulepi64_si128(x2b, k5, 0x00);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), x2b);
    // Barrett reduction
    x2b = _mm_and_si128(x1, mask32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x10);
    x2b = _mm_and_si128(x2b, mask32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const uint8_t* buf, size_t len) {
    // len is a multiple of 16 and at least 64.
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
    buf += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold(x1, k1k2, load(buf));
        x2 = fold(x2, k1k2, load(buf + 16));
        x3 = fold(x3, k1k2, load(buf + 32));
        x4 = fold(x4, k1k2, load(buf + 48));
        buf += 64;
        len -= 64;
    }
    return crc32_finish(x1, x2, x3, x4, buf, len);
}

__attribute__((target("avx2"))) inline __m256i load256(const uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// The same with 256-bit carry-less multiplies, 128 bytes per step in four independent chains.
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
    __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) uint32_t crc32_fold_vpclmul(uint32_t crc, const uint8_t* buf,
                                                                                     size_t len) {
    // len is a multiple of 16 and at least 128.
    const __m256i k512 = _mm256_set_epi64x(0x1c6e41596LL, 0x154442bd4LL, 0x1c6e41596LL, 0x154442bd4LL);
    const __m256i k1024 = _mm256_set_epi64x(0x14a7fe880LL, 0x1e88ef372LL, 0x14a7fe880LL, 0x1e88ef372LL);
    __m256i a = _mm256_xor_si256(load256(buf), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m256i b = load256(buf + 32), c = load256(buf + 64), d = load256(buf + 96);
    buf += 128;
    len -= 128;
    while (len >= 128) {
        a = fold256(a, k1024, load256(buf));
        b = fold256(b, k1024, load256(buf + 32));
        c = fold256(c, k1024, load256(buf + 64));
        d = fold256(d, k1024, load256(buf + 96));
        buf += 128;
        len -= 128;
    }
    a = fold256(a, k512, c);
    b = fold256(b, k512, d);
    if (len >= 64) {
        a = fold256(a, k512, load256(buf));
        b = fold256(b, k512, load256(buf + 32));
        buf += 64;
        len -= 64;
    }
    return crc32_finish(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1), _mm256_castsi256_si128(b),
                        _mm256_extracti128_si256(b, 1), buf, len);
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    if (n >= 128 && cpu_has_vpclmul()) {
        size_t bulk = n & ~static_cast<size_t>(15);
        crc = ~crc32_fold_vpclmul(~crc, p, bulk);
        p += bulk;
        n -= bulk;
    } else if (n >= 64 && cpu_has_pclmul()) {
        size_t bulk = n & ~static_cast<size_t>(15);
        crc = ~crc32_fold(~crc, p, bulk);
        p += bulk;
        n -= bulk;
    }
    while (n > 0) {
        uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = static_cast<uint32_t>(::crc32(crc, p, chunk));
        p += chunk;
        n -= chunk;
    }
    return crc;
}

}  // namespace nimbex
