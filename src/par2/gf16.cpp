/*
 * Arithmetic on 16-bit words in GF(2^16), built around one bulk operation: XOR into a destination
 * the sum of several source buffers, each multiplied by its own constant. The namespace gf16 works
 * on single words through log and antilog tables and supplies constants. For bulk work, to_split
 * first rearranges words into blocks with low bytes in one half and high bytes in the other, a
 * kernel's prepare function turns each constant into a table, its muladd function applies those
 * tables, and from_split restores the word order. Kernels differ in table format and required CPU
 * features, which are tested at run time.
 */
#include "src/par2/gf16.h"

#include <array>
#include <cstring>

#include <immintrin.h>

namespace nimbex::par2 {

namespace gf16 {

namespace {

// Bit 16 is part of the polynomial, so XORing it into an overflowing 17-bit value both clears that
// bit and folds it back into the low 16.
constexpr uint32_t kPoly = 0x1100B;
// The number of nonzero field elements. Powers of 2 repeat with this period, so exponents are
// reduced modulo it.
constexpr uint32_t kOrder = 65535;

// exp and log are inverse maps between an exponent and a nonzero element. Zero is no power of 2,
// so log[0] merely keeps its default 0 and must not be used as a logarithm.
struct Tables {
    std::array<uint16_t, kOrder> exp{};
    std::array<uint16_t, 65536> log{};
    Tables() {
        uint32_t v = 1;
        for (uint32_t i = 0; i < kOrder; ++i) {
            exp[i] = static_cast<uint16_t>(v);
            log[v] = static_cast<uint16_t>(i);
            v <<= 1;
            // Reduction after doubling: exp[15] is 0x8000, which doubles to 0x10000 and becomes
            // 0x100B, stored as exp[16].
            if (v & 0x10000) v ^= kPoly;
        }
    }
};

const Tables& tables() {
    // Built on the first call, with initialisation that is thread-safe under the language rules;
    // later calls share the same tables.
    static const Tables t;
    return t;
}

}  // namespace

uint16_t mul(uint16_t a, uint16_t b) {
    // Zero has no logarithm, so it has to be handled before the lookup.
    if (a == 0 || b == 0) return 0;
    const Tables& t = tables();
    // Multiplying adds logarithms. The sum can reach 131068, so it needs more than 16 bits before
    // being reduced. For 2 times 0x8000 the logs are 1 and 15, and exp[16] gives 0x100B.
    return t.exp[(static_cast<uint32_t>(t.log[a]) + t.log[b]) % kOrder];
}

// Negates the logarithm modulo the group order. The argument must be nonzero, as zero has no
// inverse.
uint16_t inverse(uint16_t a) {
    const Tables& t = tables();
    // The modulo matters for a = 1: its log is 0, so the index would be 65535, one past the end,
    // and instead wraps to exp[0] = 1.
    return t.exp[(kOrder - t.log[a]) % kOrder];
}

uint16_t exp2(uint64_t n) { return tables().exp[n % kOrder]; }

// Returns the first count exponents that share no factor with 65535 = 3 * 5 * 17 * 257, in rising
// order: 1, 2, 4, 7, 8, 11, 13 and so on. Raising 2 to such an exponent gives an element of full
// order 65535. There are 32768 of them below 65535, so up to that count the resulting constants
// are distinct.
std::vector<uint32_t> input_logs(size_t count) {
    std::vector<uint32_t> out;
    out.reserve(count);
    for (uint32_t n = 1; out.size() < count; ++n) {
        if (n % 3 != 0 && n % 5 != 0 && n % 17 != 0 && n % 257 != 0) out.push_back(n);
    }
    return out;
}

}  // namespace gf16

namespace {

// c * 2^j for j < 16: the images of the 16 bits of a word, from which every kernel's form is built.
std::array<uint16_t, 16> bit_images(uint16_t c) {
    // Multiplication by c is linear over XOR, so these 16 products determine it for every word.
    // With c = 0x8000 the list starts 0x8000, 0x100B, 0x2016.
    std::array<uint16_t, 16> p{};
    uint32_t v = c;
    for (int j = 0; j < 16; ++j) {
        p[j] = static_cast<uint16_t>(v);
        v <<= 1;
        // Same reduction as in Tables; the polynomial here must stay equal to kPoly, or kernels
        // and gf16::mul would disagree.
        if (v & 0x10000) v ^= 0x1100B;
    }
    return p;
}

// Products of c with every value of each nibble: t[k][v] = c * (v << 4k).
std::array<std::array<uint16_t, 16>, 4> nibble_tables(uint16_t c) {
    const auto p = bit_images(c);
    std::array<std::array<uint16_t, 16>, 4> t{};
    for (int k = 0; k < 4; ++k)
        for (int v = 0; v < 16; ++v) {
            uint16_t r = 0;
            // XORs the images of the bits set in v. For k = 1 and v = 5, bits 0 and 2 select p[4]
            // ^ p[6], which is c * 0x50.
            for (int b = 0; b < 4; ++b)
                if (v & (1 << b)) r ^= p[4 * k + b];
            t[k][v] = r;
        }
    return t;
}

// ------------------------------------------------------------------------------------------------
// Portable kernel: four nibble lookups per word.
// ------------------------------------------------------------------------------------------------
void prepare_scalar(uint16_t c, uint8_t* table) {
    const auto t = nibble_tables(c);
    // Copies 64 words, 128 bytes, in the machine's own byte order; muladd_scalar copies them back
    // the same way.
    std::memcpy(table, t.data(), sizeof t);
}

// Computes dst ^= c0*src[0] ^ c1*src[1] and so on for n sources, with the table for source k at
// tables + k * kTableSize. Buffers must be in split layout and len a multiple of kBlock, since
// whole blocks are processed. The other muladd functions keep the same contract.
void muladd_scalar(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables, unsigned n, size_t len) {
    for (unsigned k = 0; k < n; ++k) {
        uint16_t t[64];
        // The table arrives as bytes, so copying it to a local array avoids any alignment or
        // aliasing demand on the caller.
        std::memcpy(t, tables + k * kTableSize, sizeof t);
        const uint8_t* s = src[k];
        for (size_t o = 0; o < len; o += kBlock) {
            for (size_t j = 0; j < kHalf; ++j) {
                // Rebuilds the word from its two halves: the low byte comes from the first kHalf
                // bytes of the block, the high byte from the same position in the second.
                const unsigned x = s[o + j] | (static_cast<unsigned>(s[o + kHalf + j]) << 8);
                // One lookup per nibble, each in its own 16-entry section. For x = 0x1234 the
                // indices are 4, 16 + 3, 32 + 2 and 48 + 1. The top nibble needs no mask because x
                // has only 16 bits.
                const unsigned y = t[x & 15] ^ t[16 + ((x >> 4) & 15)] ^ t[32 + ((x >> 8) & 15)] ^ t[48 + (x >> 12)];
                dst[o + j] ^= static_cast<uint8_t>(y);
                dst[o + kHalf + j] ^= static_cast<uint8_t>(y >> 8);
            }
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Byte shuffles: the low and the high byte of each nibble's products are 16-entry tables that one
// PSHUFB looks up for 16 (SSSE3) or 32 (AVX2) words at once.
// ------------------------------------------------------------------------------------------------
void prepare_shuffle(uint16_t c, uint8_t* table) {
    const auto t = nibble_tables(c);
    for (int k = 0; k < 4; ++k)
        for (int v = 0; v < 16; ++v) {
            table[k * 16 + v] = static_cast<uint8_t>(t[k][v]);
            table[64 + k * 16 + v] = static_cast<uint8_t>(t[k][v] >> 8);
        }
}

__attribute__((target("ssse3"))) void muladd_ssse3(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables,
                                                   unsigned n, size_t len) {
    const __m128i m = _mm_set1_epi8(0x0f);
    for (unsigned k = 0; k < n; ++k) {
        // The tables are read with aligned loads, so each must start on a 16-byte boundary, which
        // also requires kTableSize to be a multiple of 16. Data buffers use unaligned loads and
        // have no such rule.
        const __m128i* t = reinterpret_cast<const __m128i*>(tables + k * kTableSize);
        const __m128i l0 = _mm_load_si128(t), l1 = _mm_load_si128(t + 1), l2 = _mm_load_si128(t + 2),
                      l3 = _mm_load_si128(t + 3), h0 = _mm_load_si128(t + 4), h1 = _mm_load_si128(t + 5),
                      h2 = _mm_load_si128(t + 6), h3 = _mm_load_si128(t + 7);
        const uint8_t* s = src[k];
        for (size_t o = 0; o < len; o += kBlock) {
            for (size_t q = 0; q < kHalf; q += 16) {
                const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + o + q));
                const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + o + kHalf + q));
                // There is no per-byte shift, so 16-bit lanes are shifted and bits arriving from
                // the neighbouring byte are masked off. The mask also keeps bit 7 of each index
                // clear; PSHUFB would return zero for an index with it set.
                const __m128i n0 = _mm_and_si128(lo, m), n1 = _mm_and_si128(_mm_srli_epi16(lo, 4), m);
                const __m128i n2 = _mm_and_si128(hi, m), n3 = _mm_and_si128(_mm_srli_epi16(hi, 4), m);
                // Each nibble of the word, from either input byte, affects the low product byte,
                // hence four lookups here and four more for the high byte.
                const __m128i rl = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(l0, n0), _mm_shuffle_epi8(l1, n1)),
                                                 _mm_xor_si128(_mm_shuffle_epi8(l2, n2), _mm_shuffle_epi8(l3, n3)));
                const __m128i rh = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(h0, n0), _mm_shuffle_epi8(h1, n1)),
                                                 _mm_xor_si128(_mm_shuffle_epi8(h2, n2), _mm_shuffle_epi8(h3, n3)));
                __m128i* dl = reinterpret_cast<__m128i*>(dst + o + q);
                __m128i* dh = reinterpret_cast<__m128i*>(dst + o + kHalf + q);
                _mm_storeu_si128(dl, _mm_xor_si128(_mm_loadu_si128(dl), rl));
                _mm_storeu_si128(dh, _mm_xor_si128(_mm_loadu_si128(dh), rh));
            }
        }
    }
}

__attribute__((target("avx2"))) void muladd_avx2(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables,
                                                 unsigned n, size_t len) {
    const __m256i m = _mm256_set1_epi8(0x0f);
    for (unsigned k = 0; k < n; ++k) {
        const __m128i* t = reinterpret_cast<const __m128i*>(tables + k * kTableSize);
        // The AVX2 byte shuffle looks up within each 128-bit lane separately, so both lanes need
        // their own copy of the 16-entry table.
        const __m256i l0 = _mm256_broadcastsi128_si256(_mm_load_si128(t)),
                      l1 = _mm256_broadcastsi128_si256(_mm_load_si128(t + 1)),
                      l2 = _mm256_broadcastsi128_si256(_mm_load_si128(t + 2)),
                      l3 = _mm256_broadcastsi128_si256(_mm_load_si128(t + 3)),
                      h0 = _mm256_broadcastsi128_si256(_mm_load_si128(t + 4)),
                      h1 = _mm256_broadcastsi128_si256(_mm_load_si128(t + 5)),
                      h2 = _mm256_broadcastsi128_si256(_mm_load_si128(t + 6)),
                      h3 = _mm256_broadcastsi128_si256(_mm_load_si128(t + 7));
        const uint8_t* s = src[k];
        for (size_t o = 0; o < len; o += kBlock) {
            for (size_t h = 0; h < kHalf; h += 32) {
                const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + o + h));
                const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + o + kHalf + h));
                const __m256i n0 = _mm256_and_si256(lo, m), n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), m);
                const __m256i n2 = _mm256_and_si256(hi, m), n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), m);
                const __m256i rl =
                    _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(l0, n0), _mm256_shuffle_epi8(l1, n1)),
                                     _mm256_xor_si256(_mm256_shuffle_epi8(l2, n2), _mm256_shuffle_epi8(l3, n3)));
                const __m256i rh =
                    _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(h0, n0), _mm256_shuffle_epi8(h1, n1)),
                                     _mm256_xor_si256(_mm256_shuffle_epi8(h2, n2), _mm256_shuffle_epi8(h3, n3)));
                __m256i* dl = reinterpret_cast<__m256i*>(dst + o + h);
                __m256i* dh = reinterpret_cast<__m256i*>(dst + o + kHalf + h);
                _mm256_storeu_si256(dl, _mm256_xor_si256(_mm256_loadu_si256(dl), rl));
                _mm256_storeu_si256(dh, _mm256_xor_si256(_mm256_loadu_si256(dh), rh));
            }
        }
    }
}

// ------------------------------------------------------------------------------------------------
// GFNI: multiplying a word by c is a 16x16 bit matrix over GF(2), four 8x8 blocks that
// GF2P8AFFINEQB applies to every byte. out_lo = LL*lo ^ LH*hi, out_hi = HL*lo ^ HH*hi.
// ------------------------------------------------------------------------------------------------
struct Blocks {
    // The first letter names the output byte and the second the input byte: lh carries the high
    // input byte's contribution to the low output byte.
    uint64_t ll, lh, hl, hh;
};

// Row i of an 8x8 block (the input bits that reach output bit i) sits in byte 7 - i.
Blocks affine_blocks(uint16_t c) {
    const auto p = bit_images(c);
    Blocks b{0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        uint64_t ll = 0, lh = 0, hl = 0, hh = 0;
        for (int j = 0; j < 8; ++j) {
            // Bit j of row i is set when input bit j contributes to output bit i, which is bit i
            // of p[j]. The high input byte uses p[j + 8], and the high output byte looks at bit i
            // + 8.
            ll |= static_cast<uint64_t>((p[j] >> i) & 1) << j;
            lh |= static_cast<uint64_t>((p[j + 8] >> i) & 1) << j;
            hl |= static_cast<uint64_t>((p[j] >> (i + 8)) & 1) << j;
            hh |= static_cast<uint64_t>((p[j + 8] >> (i + 8)) & 1) << j;
        }
        // Puts row 0 in the top byte, the order the instruction expects. For c = 1, ll and hh
        // become the identity matrix 0x0102040810204080, while lh and hl are zero.
        const int shift = 8 * (7 - i);
        b.ll |= ll << shift;
        b.lh |= lh << shift;
        b.hl |= hl << shift;
        b.hh |= hh << shift;
    }
    return b;
}

void put_repeated(uint8_t* at, uint64_t v, int count) {
    for (int i = 0; i < count; ++i) std::memcpy(at + 8 * i, &v, 8);
}

// The four 8x8 blocks LL, LH, HL, HH, each repeated over 32 bytes (256-bit registers).
void prepare_gfni256(uint16_t c, uint8_t* table) {
    const Blocks b = affine_blocks(c);
    // The affine instruction takes one matrix per 64-bit lane, so four copies fill a 256-bit
    // register and the kernel can load it directly without broadcasting.
    put_repeated(table, b.ll, 4);
    put_repeated(table + 32, b.lh, 4);
    put_repeated(table + 64, b.hl, 4);
    put_repeated(table + 96, b.hh, 4);
}

// The four blocks once each; the 512-bit kernel broadcasts them.
void prepare_gfni512(uint16_t c, uint8_t* table) {
    const Blocks b = affine_blocks(c);
    // Only the first 32 bytes of the table are written, at the offsets muladd_gfni512_group reads.
    put_repeated(table, b.ll, 1);
    put_repeated(table + 8, b.lh, 1);
    put_repeated(table + 16, b.hl, 1);
    put_repeated(table + 24, b.hh, 1);
}

// Functions carrying these attributes may use instructions the CPU lacks, so they must be reached
// only after the matching test in available_kernels. Helpers carry the same attribute so that they
// can be inlined into the kernels.
#define NIMBEX_GFNI256 __attribute__((target("gfni,avx2")))
#define NIMBEX_GFNI512 __attribute__((target("gfni,avx512f,avx512bw")))

NIMBEX_GFNI256 inline __m256i ld256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Handles G sources in a single pass over dst, so each destination register is loaded and stored
// once per group instead of once per source. With G = 3 the twelve matrices and two accumulators
// take 14 of the 16 AVX2 registers.
template <unsigned G>
NIMBEX_GFNI256 void muladd_gfni256_group(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables, size_t len) {
    __m256i ll[G], lh[G], hl[G], hh[G];
    const uint8_t* in[G];
#pragma GCC unroll 8
    for (unsigned k = 0; k < G; ++k) {
        const uint8_t* t = tables + k * kTableSize;
        in[k] = src[k];
        ll[k] = ld256(t);
        lh[k] = ld256(t + 32);
        hl[k] = ld256(t + 64);
        hh[k] = ld256(t + 96);
    }
    for (size_t o = 0; o < len; o += kBlock) {
        for (size_t h = 0; h < kHalf; h += 32) {
            __m256i al = ld256(dst + o + h), ah = ld256(dst + o + kHalf + h);
#pragma GCC unroll 8
            for (unsigned k = 0; k < G; ++k) {
                const __m256i lo = ld256(in[k] + o + h), hi = ld256(in[k] + o + kHalf + h);
                // Applies out_lo = LL*lo ^ LH*hi and XORs it into the running sum. The final 0 is
                // the constant the instruction would add to each byte.
                al = _mm256_xor_si256(al, _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, ll[k], 0),
                                                           _mm256_gf2p8affine_epi64_epi8(hi, lh[k], 0)));
                ah = _mm256_xor_si256(ah, _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, hl[k], 0),
                                                           _mm256_gf2p8affine_epi64_epi8(hi, hh[k], 0)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + h), al);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + kHalf + h), ah);
        }
    }
}

NIMBEX_GFNI256 void muladd_gfni256(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables, unsigned n,
                                   size_t len) {
    unsigned k = 0;
    // Advances src and tables together, so each source stays paired with its own table.
    for (; k + 3 <= n; k += 3) muladd_gfni256_group<3>(dst, src + k, tables + k * kTableSize, len);
    // The loop leaves 0, 1 or 2 sources. Since k is not advanced here, at most one of these two
    // calls runs, and with n = 0 dst is left untouched.
    if (n - k == 2) muladd_gfni256_group<2>(dst, src + k, tables + k * kTableSize, len);
    if (n - k == 1) muladd_gfni256_group<1>(dst, src + k, tables + k * kTableSize, len);
}

NIMBEX_GFNI512 inline __m512i ld512(const uint8_t* p) { return _mm512_loadu_si512(p); }

NIMBEX_GFNI512 inline __m512i bcast(const uint8_t* p) {
    // Goes through memcpy because the table is a byte array with no promised 8-byte alignment.
    uint64_t v;
    std::memcpy(&v, p, 8);
    return _mm512_set1_epi64(static_cast<long long>(v));
}

// A block is one register of low bytes and one of high bytes: four affine products per input,
// folded into the two accumulators three operands at a time.
template <unsigned G>
NIMBEX_GFNI512 void muladd_gfni512_group(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables, size_t len) {
    // With the largest group, six sources, the 24 matrices and two accumulators take 26 of the 32
    // AVX-512 registers.
    __m512i ll[G], lh[G], hl[G], hh[G];
    const uint8_t* in[G];
#pragma GCC unroll 8
    for (unsigned k = 0; k < G; ++k) {
        const uint8_t* t = tables + k * kTableSize;
        in[k] = src[k];
        ll[k] = bcast(t);
        lh[k] = bcast(t + 8);
        hl[k] = bcast(t + 16);
        hh[k] = bcast(t + 24);
    }
    for (size_t o = 0; o < len; o += kBlock) {
        __m512i al = ld512(dst + o), ah = ld512(dst + o + kHalf);
        // Unrolled, so the factors stay in registers: loads are the scarce resource here.
#pragma GCC unroll 8
        for (unsigned k = 0; k < G; ++k) {
            const __m512i lo = ld512(in[k] + o), hi = ld512(in[k] + o + kHalf);
            // 0x96 is the truth table of a three-way XOR: a result bit is 1 when an odd number of
            // the three input bits are 1.
            al = _mm512_ternarylogic_epi64(al, _mm512_gf2p8affine_epi64_epi8(lo, ll[k], 0),
                                           _mm512_gf2p8affine_epi64_epi8(hi, lh[k], 0), 0x96);
            ah = _mm512_ternarylogic_epi64(ah, _mm512_gf2p8affine_epi64_epi8(lo, hl[k], 0),
                                           _mm512_gf2p8affine_epi64_epi8(hi, hh[k], 0), 0x96);
        }
        _mm512_storeu_si512(dst + o, al);
        _mm512_storeu_si512(dst + o + kHalf, ah);
    }
}

NIMBEX_GFNI512 void muladd_gfni512(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables, unsigned n,
                                   size_t len) {
    unsigned k = 0;
    for (; k + 6 <= n; k += 6) muladd_gfni512_group<6>(dst, src + k, tables + k * kTableSize, len);
    // Up to five sources remain. The group size is a template argument, so each remainder needs
    // its own instantiation; 13 sources run as 6, 6 and 1.
    switch (n - k) {
        case 5: muladd_gfni512_group<5>(dst, src + k, tables + k * kTableSize, len); break;
        case 4: muladd_gfni512_group<4>(dst, src + k, tables + k * kTableSize, len); break;
        case 3: muladd_gfni512_group<3>(dst, src + k, tables + k * kTableSize, len); break;
        case 2: muladd_gfni512_group<2>(dst, src + k, tables + k * kTableSize, len); break;
        case 1: muladd_gfni512_group<1>(dst, src + k, tables + k * kTableSize, len); break;
        default: break;
    }
}

// Each entry pairs a prepare function with the muladd that reads its format. Tables must therefore
// be prepared by the kernel that will consume them, and be prepared again if the kernel changes.
const Kernel kScalar{"scalar", prepare_scalar, muladd_scalar};
const Kernel kSsse3{"ssse3", prepare_shuffle, muladd_ssse3};
const Kernel kAvx2{"avx2", prepare_shuffle, muladd_avx2};
const Kernel kGfni256{"gfni-avx2", prepare_gfni256, muladd_gfni256};
const Kernel kGfni512{"gfni-avx512", prepare_gfni512, muladd_gfni512};

#define NIMBEX_HAS(feature) __builtin_cpu_supports(feature)

// ------------------------------------------------------------------------------------------------
// Layout changes, a block at a time (both read the whole block before writing it).
// ------------------------------------------------------------------------------------------------
void to_split_scalar(uint8_t* dst, const uint8_t* src, size_t len) {
    // The block is assembled here first, so dst may equal src; writing straight to dst would
    // overwrite words not yet read.
    uint8_t tmp[kBlock];
    for (size_t o = 0; o < len; o += kBlock) {
        for (size_t j = 0; j < kHalf; ++j) {
            tmp[j] = src[o + 2 * j];
            tmp[kHalf + j] = src[o + 2 * j + 1];
        }
        std::memcpy(dst + o, tmp, kBlock);
    }
}

void from_split_scalar(uint8_t* dst, const uint8_t* src, size_t len) {
    uint8_t tmp[kBlock];
    for (size_t o = 0; o < len; o += kBlock) {
        for (size_t j = 0; j < kHalf; ++j) {
            tmp[2 * j] = src[o + j];
            tmp[2 * j + 1] = src[o + kHalf + j];
        }
        std::memcpy(dst + o, tmp, kBlock);
    }
}

// Per 128-bit lane: even bytes to the low 8, odd bytes to the high 8; then the 64-bit pieces are
// gathered across lanes and registers. Each 64 input bytes give 32 low and 32 high bytes.
__attribute__((target("avx2"))) void to_split_avx2(uint8_t* dst, const uint8_t* src, size_t len) {
    // Works inside each 128-bit lane, so one register comes out as L0 H0 L1 H1 in 64-bit pieces.
    const __m256i sep = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                         14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (size_t o = 0; o < len; o += kBlock) {
        __m256i lo[2], hi[2];
        for (int h = 0; h < 2; ++h) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + o + 64 * h));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + o + 64 * h + 32));
            // 0xD8 picks the 64-bit pieces in the order 0, 2, 1, 3, which swaps the middle two and
            // brings the low bytes together.
            a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, sep), 0xD8);  // L0 L1 H0 H1
            b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, sep), 0xD8);  // L2 L3 H2 H3
            // 0x20 joins the lower lanes of a and b, giving L0 to L3 in word order; 0x31 below
            // joins the upper lanes, giving H0 to H3.
            lo[h] = _mm256_permute2x128_si256(a, b, 0x20);
            hi[h] = _mm256_permute2x128_si256(a, b, 0x31);
        }
        // Storing has to wait until both halves are loaded: the high bytes of h = 0 go to the
        // second half of the block, which in an in-place call still holds source words.
        for (int h = 0; h < 2; ++h) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + 32 * h), lo[h]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + kHalf + 32 * h), hi[h]);
        }
    }
}

__attribute__((target("avx2"))) void from_split_avx2(uint8_t* dst, const uint8_t* src, size_t len) {
    // Inverse of the sep pattern: takes bytes alternately from the low and the high 8 of each
    // lane, turning L0 H0 back into whole words.
    const __m256i join = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                          11, 4, 12, 5, 13, 6, 14, 7, 15);
    for (size_t o = 0; o < len; o += kBlock) {
        __m256i out[4];
        for (int h = 0; h < 2; ++h) {
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + o + 32 * h));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + o + kHalf + 32 * h));
            const __m256i a = _mm256_permute2x128_si256(lo, hi, 0x20);  // L0 L1 H0 H1
            const __m256i b = _mm256_permute2x128_si256(lo, hi, 0x31);  // L2 L3 H2 H3
            // The permutation changes L0 L1 H0 H1 into L0 H0 L1 H1, so each lane holds matching
            // low and high bytes for the shuffle to interleave.
            out[2 * h] = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(a, 0xD8), join);
            out[2 * h + 1] = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(b, 0xD8), join);
        }
        for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + 32 * i), out[i]);
    }
}

bool cpu_avx2() {
    // Tested once and cached, since to_split and from_split ask on every call.
    static const bool v = [] {
        __builtin_cpu_init();
        return NIMBEX_HAS("avx2") != 0;
    }();
    return v;
}

}  // namespace

// Lists the kernels this CPU can run, in order of preference; best_kernel relies on that order.
// The list is built once, and its pointers refer to the constants above, which live as long as the
// program.
const std::vector<const Kernel*>& available_kernels() {
    static const std::vector<const Kernel*> list = [] {
        __builtin_cpu_init();
        std::vector<const Kernel*> v;
        const bool gfni = NIMBEX_HAS("gfni");
        // The features tested must cover those in the kernel's target attribute, otherwise the
        // kernel could hit an illegal instruction.
        if (gfni && NIMBEX_HAS("avx512f") && NIMBEX_HAS("avx512bw")) v.push_back(&kGfni512);
        if (gfni && NIMBEX_HAS("avx2")) v.push_back(&kGfni256);
        if (NIMBEX_HAS("avx2")) v.push_back(&kAvx2);
        if (NIMBEX_HAS("ssse3")) v.push_back(&kSsse3);
        // Added without a test, so the list is never empty and best_kernel can take the front
        // element.
        v.push_back(&kScalar);
        return v;
    }();
    return list;
}

const Kernel& best_kernel() { return *available_kernels().front(); }

// Searches only the kernels usable on this CPU, so a null result means either an unknown name or
// one whose instructions are not supported here. Callers must check for it.
const Kernel* find_kernel(std::string_view name) {
    for (const Kernel* k : available_kernels())
        if (name == k->name) return k;
    return nullptr;
}

// Both versions produce the same layout, so the choice made here is independent of the kernel that
// later reads the data. As with muladd, len must be a multiple of kBlock.
void to_split(uint8_t* dst, const uint8_t* src, size_t len) {
    if (cpu_avx2()) {
        to_split_avx2(dst, src, len);
    } else {
        to_split_scalar(dst, src, len);
    }
}

void from_split(uint8_t* dst, const uint8_t* src, size_t len) {
    if (cpu_avx2()) {
        from_split_avx2(dst, src, len);
    } else {
        from_split_scalar(dst, src, len);
    }
}

}  // namespace nimbex::par2
