/*
 * Computes a running CRC-32 by handing the longest prefix that is a multiple of 16 bytes to a
 * folding kernel and the remaining bytes to zlib. The kernel is chosen per call from the buffer's
 * length and the processor's features, which are looked up once and kept. Both kernels shrink the
 * data to four 128-bit values and let reduce4 finish them with what is left of the prefix.
 */
#include "src/utils/crc32.h"

#include "src/utils/crc32_fold.h"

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

// CRC32 by carry-less multiplication (see crc32_fold.h): folds 64 bytes per step, then a Barrett
// reduction. Works on the bit-reflected (zlib) CRC without the final inversion.
using crc32fold::fold128;
using crc32fold::reduce4;

// Built for these instructions whatever the rest of the program targets, so call it only after
// cpu_has_pclmul() has said yes.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const uint8_t* buf, size_t len) {
    // len is a multiple of 16 and at least 64.
    const __m128i k1k2 = _mm_set_epi64x(crc32fold::kFold512Hi, crc32fold::kFold512Lo);
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    // Continuing a CRC equals XORing its state into the first four bytes of the new data.
    __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
    buf += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold128(x1, k1k2, load(buf));
        x2 = fold128(x2, k1k2, load(buf + 16));
        x3 = fold128(x3, k1k2, load(buf + 32));
        x4 = fold128(x4, k1k2, load(buf + 48));
        buf += 64;
        len -= 64;
    }
    return reduce4(x1, x2, x3, x4, buf, len);
}

__attribute__((target("avx2"))) inline __m256i load256(const uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// The same with 256-bit carry-less multiplies, 128 bytes per step in four independent chains.
using crc32fold::fold256;

__attribute__((target(NIMBEX_CRC256_TARGET))) uint32_t crc32_fold_vpclmul(uint32_t crc, const uint8_t* buf,
                                                                                     size_t len) {
    // len is a multiple of 16 and at least 128.
    const __m256i k512 = _mm256_broadcastsi128_si256(_mm_set_epi64x(crc32fold::kFold512Hi, crc32fold::kFold512Lo));
    const __m256i k1024 = _mm256_broadcastsi128_si256(_mm_set_epi64x(crc32fold::kFold1024Hi, crc32fold::kFold1024Lo));
    // The zero-extending cast matters: a plain widening cast leaves the upper half undefined,
    // which would corrupt bytes 16 to 31.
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
    // c lies 64 bytes after a, and d after b, hence the 512-bit constant here instead of the
    // 1024-bit one.
    a = fold256(a, k512, c);
    b = fold256(b, k512, d);
    // Fewer than 128 bytes remain, so one such step is enough; reduce4 gets 0 to 48.
    if (len >= 64) {
        a = fold256(a, k512, load256(buf));
        b = fold256(b, k512, load256(buf + 32));
        buf += 64;
        len -= 64;
    }
    return reduce4(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1), _mm256_castsi256_si128(b),
                   _mm256_extracti128_si256(b, 1), buf, len);
}

}  // namespace

// Names the widest path only: with VPCLMULQDQ, 100 bytes still take the 128-bit kernel, and fewer
// than 64 go to zlib.
const char* crc32_path() { return cpu_has_vpclmul() ? "VPCLMULQDQ" : cpu_has_pclmul() ? "PCLMULQDQ" : "table"; }

uint32_t crc32_update(uint32_t crc, const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    if (n >= 128 && cpu_has_vpclmul()) {
        // With n = 200, bulk is 192 and zlib takes the last 8 bytes.
        size_t bulk = n & ~static_cast<size_t>(15);
        // zlib's CRC is stored inverted while the kernels use the raw state, so it is inverted on
        // the way in and out.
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
        // zlib's length is a uInt, so larger sizes are split to avoid truncation.
        uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = static_cast<uint32_t>(::crc32(crc, p, chunk));
        p += chunk;
        n -= chunk;
    }
    return crc;
}

}  // namespace nimbex
