/*
 * Computes the MD5 digests of many messages of one length by running the 64 MD5 steps on vector
 * registers, one message per 32-bit lane. A batch function turns its message pointers into byte
 * offsets from the lowest one, feeds the whole 64-byte blocks to a rounds function, then feeds
 * padded tails built in a local buffer the same way. Since all lanes share one length, they end on
 * the same block and need no masking. The two entry points at the end test the processor and the
 * spread of the pointers before each batch, and pass what does not fit to the one-message hash.
 */
#include "src/par2/md5_lanes.h"

#include <array>
#include <cmath>
#include <cstring>

#include <immintrin.h>

namespace nimbex::par2 {

namespace {

using detail::Hash;

// The sine table of MD5: K[i] = floor(|sin(i + 1)| * 2^32).
const std::array<uint32_t, 64>& sines() {
    // Built on the first call and kept; C++ makes concurrent first callers wait until the table is
    // complete. For i = 0, sin(1) = 0.84147... gives 0xd76aa478.
    static const std::array<uint32_t, 64> k = [] {
        std::array<uint32_t, 64> t{};
        for (int i = 0; i < 64; ++i) t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
        return t;
    }();
    return k;
}

// Left rotation of each step, one row per round of 16 steps. The switch in rounds16 needs a case
// for each distinct value here.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Which of the block's 16 words step i adds. Each round visits all 16 in another order: step 16
// takes word 1 (81 % 16), step 17 word 6, step 32 word 5, step 48 word 0.
constexpr int word_of(int i) {
    return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The end of every message: its last partial block, 0x80, zeros and the length in bits, in one or
// two blocks (same count for all, the length being the same).
size_t tail_blocks(size_t len) { return (len % 64) + 9 <= 64 ? 1 : 2; }

// Writes 64 or 128 bytes to `tail`. The 0x80 byte and the 8 length bytes must fit after the rest:
// 55 left-over bytes make exactly one block (55 + 9 = 64), 56 need a second.
void make_tail(const uint8_t* msg, size_t len, uint8_t* tail) {
    const size_t rest = len % 64, blocks = tail_blocks(len);
    std::memset(tail, 0, 64 * blocks);
    std::memcpy(tail, msg + (len - rest), rest);
    tail[rest] = 0x80;
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    // The bit count goes into the last 8 bytes of the last block, lowest byte first.
    for (int i = 0; i < 8; ++i) tail[64 * blocks - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// MD5 puts out each state word lowest byte first: 0x67452301 becomes 01 23 45 67.
Hash digest_of(const uint32_t (&s)[4]) {
    Hash h{};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) h[4 * w + i] = static_cast<uint8_t>(s[w] >> (8 * i));
    return h;
}

// ------------------------------------------------------------------------------------------------
// 16 lanes (AVX-512): the message words of a block are gathered across the lanes' messages, which
// must lie within 2 GiB of the first one.
// ------------------------------------------------------------------------------------------------
#define NIMBEX_MD5_512 __attribute__((target("avx512f")))

// Advances the 16 states by one block; lane l reads its 64 bytes at base + offsets[l]. The offsets
// count bytes (scale 1) and are signed 32-bit values.
NIMBEX_MD5_512 void rounds16(__m512i (&st)[4], const uint8_t* base, __m512i offsets) {
    const auto& k = sines();
    __m512i m[16];
    for (int j = 0; j < 16; ++j)
        m[j] = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF,
                                           _mm512_add_epi32(offsets, _mm512_set1_epi32(4 * j)), base, 1);
    __m512i a = st[0], b = st[1], c = st[2], d = st[3];
#pragma GCC unroll 64
    // With the loop unrolled, i is a constant in each copy, so the tests on it and the switch can
    // be settled at compile time.
    for (int i = 0; i < 64; ++i) {
        __m512i f;
        if (i < 16) {
            f = _mm512_ternarylogic_epi32(b, c, d, 0xCA);  // b ? c : d
        } else if (i < 32) {
            f = _mm512_ternarylogic_epi32(b, c, d, 0xE4);  // d ? b : c
        } else if (i < 48) {
            f = _mm512_ternarylogic_epi32(b, c, d, 0x96);  // b ^ c ^ d
        } else {
            f = _mm512_ternarylogic_epi32(b, c, d, 0x39);  // c ^ (b | ~d)
        }
        // Must be taken before the registers shift below, as it needs the old a, and f the old b,
        // c and d.
        const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(a, f),
                                             _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(k[i])), m[word_of(i)]));
        a = d;
        d = c;
        c = b;
        // The rotate intrinsic takes its count as an immediate, hence one case per count.
        switch (kShift[i]) {
#define NIMBEX_ROT(n) case n: b = _mm512_add_epi32(b, _mm512_maskz_rol_epi32(0xFFFF, sum, n)); break;
            NIMBEX_ROT(4) NIMBEX_ROT(5) NIMBEX_ROT(6) NIMBEX_ROT(7) NIMBEX_ROT(9) NIMBEX_ROT(10) NIMBEX_ROT(11)
            NIMBEX_ROT(12) NIMBEX_ROT(14) NIMBEX_ROT(15) NIMBEX_ROT(16) NIMBEX_ROT(17) NIMBEX_ROT(20) NIMBEX_ROT(21)
            NIMBEX_ROT(22) NIMBEX_ROT(23)
#undef NIMBEX_ROT
            default: break;
        }
    }
    // MD5 adds the state from before the block to the result of the steps.
    st[0] = _mm512_add_epi32(st[0], a);
    st[1] = _mm512_add_epi32(st[1], b);
    st[2] = _mm512_add_epi32(st[2], c);
    st[3] = _mm512_add_epi32(st[3], d);
}

// Needs 16 readable messages that pass close_together(), and a processor with AVX-512F. Pointers
// may repeat.
NIMBEX_MD5_512 void md5_16(const uint8_t* const* data, size_t len, Hash* out) {
    const uint8_t* base = data[0];
    // Measured from the lowest address, no offset is negative, whatever order the pointers come
    // in.
    for (int l = 1; l < 16; ++l) base = std::min(base, data[l]);
    alignas(64) int32_t off[16];
    for (int l = 0; l < 16; ++l) off[l] = static_cast<int32_t>(data[l] - base);
    __m512i offsets = _mm512_load_si512(off);
    __m512i st[4];
    for (int w = 0; w < 4; ++w) st[w] = _mm512_set1_epi32(static_cast<int>(kInit[w]));
    // Whole blocks are read in place; the remainder is left to the tail. With len = 130 this takes
    // blocks 0 and 64, and the tail gets 2 bytes.
    for (size_t b = 0; b + 64 <= len; b += 64) {
        rounds16(st, base, offsets);
        offsets = _mm512_add_epi32(offsets, _mm512_set1_epi32(64));
    }
    alignas(64) uint8_t tails[16][128];
    for (int l = 0; l < 16; ++l) {
        make_tail(data[l], len, tails[l]);
        // The tails lie 128 bytes apart, room for two blocks, so the same step of 64 reaches the
        // second one.
        off[l] = 128 * l;
    }
    offsets = _mm512_load_si512(off);
    for (size_t t = 0; t < tail_blocks(len); ++t) {
        rounds16(st, &tails[0][0], offsets);
        offsets = _mm512_add_epi32(offsets, _mm512_set1_epi32(64));
    }
    // Each register holds one state word of all lanes; storing them lets a lane's four words be
    // picked out as a column.
    alignas(64) uint32_t words[4][16];
    for (int w = 0; w < 4; ++w) _mm512_store_si512(words[w], st[w]);
    for (int l = 0; l < 16; ++l) {
        const uint32_t s[4] = {words[0][l], words[1][l], words[2][l], words[3][l]};
        out[l] = digest_of(s);
    }
}

// ------------------------------------------------------------------------------------------------
// 8 lanes (AVX2), the same way.
// ------------------------------------------------------------------------------------------------
#define NIMBEX_MD5_256 __attribute__((target("avx2")))

// AVX2 has no 32-bit rotate, so two shifts are joined; n must lie between 1 and 31.
NIMBEX_MD5_256 inline __m256i rotl8(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

NIMBEX_MD5_256 void rounds8(__m256i (&st)[4], const uint8_t* base, __m256i offsets) {
    const auto& k = sines();
    __m256i m[16];
    for (int j = 0; j < 16; ++j)
        m[j] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), _mm256_add_epi32(offsets, _mm256_set1_epi32(4 * j)), 1);
    const __m256i ones = _mm256_set1_epi32(-1);
    __m256i a = st[0], b = st[1], c = st[2], d = st[3];
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        __m256i f;
        if (i < 16) {
            f = _mm256_or_si256(_mm256_and_si256(b, c), _mm256_andnot_si256(b, d));
        } else if (i < 32) {
            f = _mm256_or_si256(_mm256_and_si256(d, b), _mm256_andnot_si256(d, c));
        } else if (i < 48) {
            f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
        } else {
            f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)));
        }
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, f),
                                             _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(k[i])), m[word_of(i)]));
        a = d;
        d = c;
        c = b;
        b = _mm256_add_epi32(b, rotl8(sum, kShift[i]));
    }
    st[0] = _mm256_add_epi32(st[0], a);
    st[1] = _mm256_add_epi32(st[1], b);
    st[2] = _mm256_add_epi32(st[2], c);
    st[3] = _mm256_add_epi32(st[3], d);
}

// Needs 8 messages under the same conditions as md5_16, with AVX2 as the processor feature.
NIMBEX_MD5_256 void md5_8(const uint8_t* const* data, size_t len, Hash* out) {
    const uint8_t* base = data[0];
    for (int l = 1; l < 8; ++l) base = std::min(base, data[l]);
    alignas(32) int32_t off[8];
    for (int l = 0; l < 8; ++l) off[l] = static_cast<int32_t>(data[l] - base);
    __m256i offsets = _mm256_load_si256(reinterpret_cast<const __m256i*>(off));
    __m256i st[4];
    for (int w = 0; w < 4; ++w) st[w] = _mm256_set1_epi32(static_cast<int>(kInit[w]));
    for (size_t b = 0; b + 64 <= len; b += 64) {
        rounds8(st, base, offsets);
        offsets = _mm256_add_epi32(offsets, _mm256_set1_epi32(64));
    }
    alignas(32) uint8_t tails[8][128];
    for (int l = 0; l < 8; ++l) {
        make_tail(data[l], len, tails[l]);
        off[l] = 128 * l;
    }
    offsets = _mm256_load_si256(reinterpret_cast<const __m256i*>(off));
    for (size_t t = 0; t < tail_blocks(len); ++t) {
        rounds8(st, &tails[0][0], offsets);
        offsets = _mm256_add_epi32(offsets, _mm256_set1_epi32(64));
    }
    alignas(32) uint32_t words[4][8];
    for (int w = 0; w < 4; ++w) _mm256_store_si256(reinterpret_cast<__m256i*>(words[w]), st[w]);
    for (int l = 0; l < 8; ++l) {
        const uint32_t s[4] = {words[0][l], words[1][l], words[2][l], words[3][l]};
        out[l] = digest_of(s);
    }
}

// Guards the calls to md5_16: its instructions would fault on a processor without them.
bool cpu_avx512() {
    static const bool v = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return v;
}

bool cpu_avx2() {
    static const bool v = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return v;
}

// Fewest left-over messages for which a partly filled 16-lane pass is run.
constexpr size_t kFullFrom = 4;

// The lanes gather with 32-bit offsets from the lowest message: all must lie within 2 GiB of it.
bool close_together(const uint8_t* const* data, size_t n, size_t len) {
    const uint8_t *lo = data[0], *hi = data[0];
    for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, data[i]);
        hi = std::max(hi, data[i]);
    }
    // Adding len keeps the offsets below 2^31 even after the last step of 64, so they cannot turn
    // negative.
    return static_cast<uint64_t>(hi - lo) + len < (1ULL << 31);
}

}  // namespace

// An unsupported width returns before `out` is touched. At the first group spread too far, the
// vector loop ends and all remaining messages are hashed singly.
bool md5_same_length_on(unsigned lanes, const uint8_t* const* data, size_t count, size_t len, Hash* out) {
    if ((lanes == 16 && !cpu_avx512()) || (lanes == 8 && !cpu_avx2()) || (lanes != 1 && lanes != 8 && lanes != 16)) {
        return false;
    }
    size_t i = 0;
    if (lanes == 16) {
        for (; i + 16 <= count && close_together(data + i, 16, len); i += 16) md5_16(data + i, len, out + i);
    } else if (lanes == 8) {
        for (; i + 8 <= count && close_together(data + i, 8, len); i += 8) md5_8(data + i, len, out + i);
    }
    for (; i < count; ++i) out[i] = detail::md5_of(data[i], len);
    return true;
}

void md5_same_length(const uint8_t* const* data, size_t count, size_t len, Hash* out) {
    size_t i = 0;
    if (cpu_avx512()) {
        for (; i + 16 <= count && close_together(data + i, 16, len); i += 16) md5_16(data + i, len, out + i);
        // A pass of 16 lanes takes as long as a pass of 8 and about 3.5 messages one at a time:
        // from 4 messages left on, the free lanes hash the first one again.
        if (count - i >= kFullFrom && count - i < 16 && close_together(data + i, count - i, len)) {
            const uint8_t* lanes[16];
            Hash sums[16];
            // With 37 messages, two full passes leave 5: lanes 0 to 4 take them, lanes 5 to 15
            // repeat message 32, and five sums are kept.
            for (size_t l = 0; l < 16; ++l) lanes[l] = data[i + (l < count - i ? l : 0)];
            md5_16(lanes, len, sums);
            for (size_t l = 0; l < count - i; ++l) out[i + l] = sums[l];
            i = count;
        }
    }
    // Without AVX-512 this does the bulk; with it, it gets what was left above, such as 16
    // messages too far apart together whose halves may still be close enough.
    if (cpu_avx2()) {
        for (; i + 8 <= count && close_together(data + i, 8, len); i += 8) md5_8(data + i, len, out + i);
    }
    for (; i < count; ++i) out[i] = detail::md5_of(data[i], len);
}

}  // namespace nimbex::par2
