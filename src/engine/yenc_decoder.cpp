#include "src/engine/yenc_decoder.h"

#include "src/utils/crc32.h"
#include "src/utils/crc32_fold.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string_view>

#include <immintrin.h>

namespace nimbex {

namespace {

// ---------------------------------------------------------------------------------------------
// Scalar reference decoder.
//
// Semantics (the vector path must give the same bytes): CR and LF are line structure and never
// data; a line that begins with ".." after CR LF loses one dot (NNTP dot-stuffing); "=" marks the
// next data byte as escaped (byte - 106); "==" is one marker, not an escaped "="; any other byte
// is data (byte - 42).
// ---------------------------------------------------------------------------------------------
inline size_t decode_scalar(const uint8_t* p, size_t n, const uint8_t* end, uint8_t* out, YencDecodeState& st) {
    uint8_t* o = out;
    bool escape = st.escape, pending_cr = st.pending_cr, line_start = st.line_start;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c == '\r') {
            pending_cr = true;
            continue;
        }
        if (c == '\n') {
            if (pending_cr) line_start = true;
            pending_cr = false;
            continue;
        }
        pending_cr = false;
        if (line_start) {
            line_start = false;
            if (st.unstuff && c == '.' && p + i + 1 < end && p[i + 1] == '.') continue;
        }
        if (c == '=') {
            escape = true;
            continue;
        }
        *o++ = static_cast<uint8_t>(c - (escape ? 106 : 42));
        escape = false;
    }
    st.escape = escape;
    st.pending_cr = pending_cr;
    st.line_start = line_start;
    return static_cast<size_t>(o - out);
}

// What the vector paths need of the processor, looked up once.
struct CpuPaths {
    bool ssse3 = false, avx2 = false, avx2_vpclmul = false, avx512 = false;
};

const CpuPaths& cpu_paths() {
    static const CpuPaths c = [] {
        __builtin_cpu_init();
        CpuPaths r;
        r.ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") &&
                  __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
        r.avx2 = r.ssse3 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                 __builtin_cpu_supports("bmi2");
        r.avx2_vpclmul = r.avx2 && __builtin_cpu_supports("vpclmulqdq");
        r.avx512 = r.avx2_vpclmul && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
        return r;
    }();
    return c;
}

// Each path with its label, what it needs and whether this processor has it; the best first.
struct PathInfo {
    YencDecodePath path;
    const char* label;
    const char* needs;
    bool (*runs)();
};
constexpr PathInfo kPathInfo[] = {
    {YencDecodePath::Avx512, "AVX-512", "AVX-512 F, BW, VL and VBMI2 with VPCLMULQDQ", [] { return cpu_paths().avx512; }},
    {YencDecodePath::Avx2Vpclmul, "AVX2 + VPCLMULQDQ", "AVX2 with BMI1, BMI2, POPCNT, VPCLMULQDQ and SSE4.1",
     [] { return cpu_paths().avx2_vpclmul; }},
    {YencDecodePath::Avx2, "AVX2", "AVX2 with BMI1, BMI2, POPCNT, PCLMULQDQ and SSE4.1", [] { return cpu_paths().avx2; }},
    {YencDecodePath::Ssse3, "SSSE3", "SSSE3 with SSE4.1, POPCNT and PCLMULQDQ", [] { return cpu_paths().ssse3; }},
    {YencDecodePath::Builtin, "built-in", "nothing", [] { return true; }},
};

const PathInfo& info_of(YencDecodePath path) {
    for (const auto& i : kPathInfo)
        if (i.path == path) return i;
    return kPathInfo[std::size(kPathInfo) - 1];
}

YencDecodePath best_path() {
    for (const auto& i : kPathInfo)
        if (i.runs()) return i.path;
    return YencDecodePath::Builtin;
}

std::atomic<YencDecodePath> g_path{best_path()};

// Whether the "=" at `c` starts a "=y" line: CR LF right before it (looking back no further than
// `begin`) and "y" right after it (before `end`).
inline bool starts_y_line(const uint8_t* c, const uint8_t* begin, const uint8_t* end) {
    return c + 1 < end && c[1] == 'y' && c - begin >= 2 && c[-1] == '\n' && c[-2] == '\r';
}

// Offset of the first "=" in [p, p + n) that starts a "=y" line; n when there is none.
size_t find_y_line_scalar(const uint8_t* p, size_t n, const uint8_t* begin, const uint8_t* end) {
    for (size_t q = 0; q < n; ++q)
        if (p[q] == '=' && starts_y_line(p + q, begin, end)) return q;
    return n;
}

// Line state after [p, p + n) from the state before it, for a loop that does not follow it: only
// the trailing run of CR and LF matters, as any other byte ends a line start.
void settle_line_state(const uint8_t* p, size_t n, YencDecodeState& st) {
    if (n == 0) return;
    size_t j = n;
    while (j > 0 && (p[j - 1] == '\r' || p[j - 1] == '\n')) --j;
    bool ls = j == 0 && (st.line_start || (st.pending_cr && p[0] == '\n'));
    for (size_t k = j + 1; k < n && !ls; ++k) ls = p[k] == '\n' && p[k - 1] == '\r';
    st.line_start = ls;
    st.pending_cr = p[n - 1] == '\r';
}

// The top bit of `x` (0 or 1). A shift by a count in a register: BMI2 writes it to another register,
// so that `x` needs no copy.
inline uint64_t top_bit(uint64_t x) {
    uint64_t n = 63;
    asm("" : "+r"(n));
    return x >> n;
}

// `x` moved up by one bit, `in` (0 or 1) coming in: one address computation, `x` kept.
inline uint64_t shift_in(uint64_t x, uint64_t in) { return in + 2 * x; }

// a + b + carry; `carry` (0 or 1) becomes the carry out. One add-with-carry instruction.
inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t& carry) {
    unsigned long long t;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &t);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Vector decoders, 64 input bytes per step, without a branch on the data. The byte classes become
// 64-bit masks. Escapes travel through runs of skipped bytes by one addition: a run that holds an
// "=" carries into the kept byte after it, so "==", "=" before CR LF and escapes across calls need
// no byte-wise path. What is rare in yEnc data goes apart: an "=" or a "." right after CR or LF
// (a "=y" line, a stuffed dot) is looked at byte-wise, so the loop carries no line state.
//
// The CRC of the output is folded in the same loop: 64 decoded bytes at a time, read back a little
// behind the writer (far enough that the stores have left for the cache), while they are still in
// L1. Four 16-byte lanes, each moved on by 64 bytes per step; the AVX-512 path holds the same four
// lanes in one register.
//
// The AVX2 and the SSSE3 decoders are one loop (decode_vec) over the instruction set's block
// operations (struct Avx2, struct Sse); each is compiled for its own instruction set by an entry
// that inlines everything into itself (flatten).
// ---------------------------------------------------------------------------------------------

// The CRC of an article's output so far, as the decoder leaves it between calls: four 16-byte lanes,
// each moved on by 64 bytes per step, over the fold's start block (see crc32_fold.h) and the output
// up to `done`.
struct CrcTrail {
    alignas(64) uint8_t acc[64] = {};
    size_t done = 0;  // output bytes folded in

    CrcTrail() {
        const uint32_t w = crc32fold::kStartWord;
        std::memcpy(acc + 60, &w, sizeof w);
    }
    // The CRC of out[0, written).
    uint32_t finish(const uint8_t* out, size_t written) const;
};

// How far the fold stays behind the writer.
constexpr size_t kTrailLag = 256;

__attribute__((target("pclmul,sse4.1"))) uint32_t CrcTrail::finish(const uint8_t* out, size_t written) const {
    auto lane = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(acc + 16 * k)); };
    return crc32fold::finish4(lane(0), lane(1), lane(2), lane(3), out + done, written - done);
}

// One call of a vector decoder. Passed by reference: what only the call's start and end need
// stays in memory, so that the loop's carried values keep the general registers (GCC otherwise
// parks them on the stack or in mask registers, on the carry chain).
struct DecodeCall {
    const uint8_t* p;      // decode [p, p + n)
    size_t n;
    const uint8_t* begin;  // look-back bound of a "=y" line
    const uint8_t* end;    // look-ahead bound of a stuffed dot and a "=y" line
    uint8_t* out;          // write at out + written
    size_t written;
    YencDecodeState* st;
    CrcTrail* trail;       // with kCrc: the output's CRC so far
    size_t used = 0;       // out: input consumed
};

// The stuffed dots of the block at `b` (masks of its CR, CR or LF, and "." bytes): a line that
// begins with ".." loses its first dot. Worked out from the bytes before the block only when the
// block has a dot right after CR or LF (or as its first byte); yEnc data holds few dots.
__attribute__((noinline)) uint64_t stuffed_dots(const DecodeCall& c, const uint8_t* b, uint64_t CR, uint64_t brk,
                                                 uint64_t dot) {
    YencDecodeState at = *c.st;
    settle_line_state(c.p, static_cast<size_t>(b - c.p), at);
    // A line starts at the first byte after CR LF that is neither CR nor LF.
    const uint64_t crlf = brk & ~CR & ((CR << 1) | at.pending_cr);
    const uint64_t line_start = (brk + crlf + at.line_start) & ~brk;
    const uint64_t next_dot = b + 64 < c.end && b[64] == '.' ? uint64_t{1} << 63 : 0;
    return line_start & dot & ((dot >> 1) | next_dot);
}

// Row m: the positions of the set bits of m, packed at the front of the low 8 bytes and, plus 8,
// of the next 8 (0x80 after them): the byte shuffle that compacts the lower half of a 16-byte lane
// by the low 8 bytes of row m, and its upper half by the next 8. Then the number of set bits, as
// a word that the output pointer takes in one addition.
struct CompactRow {
    alignas(32) uint8_t idx[16];
    uint64_t count;
    uint64_t pad;
};
static_assert(sizeof(CompactRow) == 32);

struct CompactTable {
    CompactRow row[256];
};

constexpr CompactTable make_compact_table() {
    CompactTable t{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int b = 0; b < 8; ++b)
            if (m & (1 << b)) {
                t.row[m].idx[k] = static_cast<uint8_t>(b);
                t.row[m].idx[8 + k] = static_cast<uint8_t>(b + 8);
                ++k;
            }
        t.row[m].count = static_cast<uint64_t>(k);
        for (; k < 8; ++k) t.row[m].idx[k] = t.row[m].idx[8 + k] = 0x80;
    }
    return t;
}
constexpr CompactTable kCompact = make_compact_table();

// The AVX2 compaction's tables, by the 8-bit group s of the skip mask (a set bit: the byte goes):
// the positions of the kept bytes packed at the front (`lo`, for the lower half of a 16-byte lane;
// `hi`, plus 8, for its upper half) and their number. Rows of 8 bytes, so that a group's byte is
// its index as it stands.
struct GroupTables {
    uint64_t lo[256], hi[256], kept[256];
};

constexpr GroupTables make_group_tables() {
    GroupTables t{};
    for (unsigned s = 0; s < 256; ++s) {
        unsigned k = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (!(s & (1u << b))) {
                t.lo[s] |= uint64_t{b} << (8 * k);
                t.hi[s] |= uint64_t{b + 8} << (8 * k);
                ++k;
            }
        for (unsigned j = k; j < 8; ++j) {
            t.lo[s] |= uint64_t{0x80} << (8 * j);
            t.hi[s] |= uint64_t{0x80} << (8 * j);
        }
        t.kept[s] = k;
    }
    return t;
}

// The AVX2 loop's constants that it reads as memory operands (a load each, no instruction more):
// held in registers, they would push the CRC lanes out to the stack.
struct alignas(32) Avx2Consts {
    uint8_t dot[32], minus42[32], sixty_four[32];
};
constexpr Avx2Consts make_avx2_consts() {
    Avx2Consts k{};
    for (int i = 0; i < 32; ++i) {
        k.dot[i] = '.';
        k.minus42[i] = static_cast<uint8_t>(-42);
        k.sixty_four[i] = 64;
    }
    return k;
}

// Everything the AVX2 loop reads from tables, behind one base register. The pointer goes through an
// empty asm, so that the compiler cannot tell the stores through the output leave the constants
// alone, and loads them where they are used.
struct Avx2Tables {
    GroupTables g;
    Avx2Consts k;
};
alignas(64) constexpr Avx2Tables kAvx2Tables = {make_group_tables(), make_avx2_consts()};

inline const Avx2Tables* avx2_tables() {
    const Avx2Tables* q = &kAvx2Tables;
    asm("" : "+r"(q));
    return q;
}

#define NIMBEX_DEC_SSE_TARGET "ssse3,sse4.1,popcnt,pclmul"
#define NIMBEX_DEC_AVX2_TARGET "avx2,bmi,bmi2,popcnt,pclmul,sse4.1"

__attribute__((target(NIMBEX_DEC_SSE_TARGET))) inline __m128i load16(const void* q) {
    return _mm_loadu_si128(static_cast<const __m128i*>(q));
}

// The table row of the 8-bit group k of `keep`, by one rotation and one mask (a rotation that
// leaves `keep` in its register, with BMI2).
inline const CompactRow& group_row(uint64_t keep, int k) {
    const unsigned offset = static_cast<unsigned>(std::rotr(keep, (8 * k - 5) & 63)) & 0x1FE0u;
    return *reinterpret_cast<const CompactRow*>(reinterpret_cast<const uint8_t*>(kCompact.row) + offset);
}

__attribute__((target(NIMBEX_DEC_SSE_TARGET))) inline __m128i idx_of(const CompactRow& r) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(r.idx));
}

// Writes the low and then the high 8 bytes of `y` (two halves, each compacted to its front by rows
// r0 and r1); returns the end of what counts.
__attribute__((target(NIMBEX_DEC_SSE_TARGET))) inline uint8_t* store_halves(__m128i y, const CompactRow& r0,
                                                                         const CompactRow& r1, uint8_t* o) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), y);
    o += r0.count;
    // (storeh_pi: GCC writes storeh_pd as a plain double store, which must be aligned.)
    _mm_storeh_pi(reinterpret_cast<__m64*>(o), _mm_castsi128_ps(y));
    return o + r1.count;
}

// The constants of the rare escape path (the bits of a mask spread over its bytes). The path loads
// them through a pointer the compiler cannot see through, so that they are not held in registers
// for the whole loop, where the common path needs every one.
alignas(32) constexpr uint8_t kSpread[32] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                             2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
alignas(32) constexpr uint64_t kBits[4] = {0x8040201008040201ULL, 0x8040201008040201ULL, 0x8040201008040201ULL,
                                           0x8040201008040201ULL};
template <class T>
inline const void* unseen(const T* p) {
    const void* q = p;
    asm volatile("" : "+r"(q));
    return q;
}

// CR and LF by one shuffle: each byte's entry (by its low four bits; 0 for bytes from 0x80) equals
// the byte only for CR and LF.
alignas(32) constexpr uint8_t kBreakTable[32] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, '\n',
                                                 0x80, 0x80, '\r', 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                 0x80, 0x80, 0x80, 0x80, '\n', 0x80, 0x80, '\r', 0x80, 0x80};

// SSSE3 (with SSE4.1 and PCLMUL): the block as four 16-byte lanes. Their loops are unrolled by
// request: GCC otherwise keeps some, with the block copied to the stack.
#define NIMBEX_UNROLL4 _Pragma("GCC unroll 4")
struct Sse {
    struct Block {
        __m128i v[4];
    };

    __attribute__((target(NIMBEX_DEC_SSE_TARGET))) static void load(const uint8_t* b, Block& x) {
        NIMBEX_UNROLL4
        for (int k = 0; k < 4; ++k) x.v[k] = load16(b + 16 * k);
    }
    // The bytes to skip ("=", CR, LF), and the "=" bytes with (kDot) the "." bytes.
    template <bool kDot>
    __attribute__((target(NIMBEX_DEC_SSE_TARGET))) static void classify(const Block& x, uint64_t& S, uint64_t& ED) {
        const __m128i eq = _mm_set1_epi8('='), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
        S = ED = 0;
        NIMBEX_UNROLL4
        for (int k = 0; k < 4; ++k) {
            __m128i e = _mm_cmpeq_epi8(x.v[k], eq);
            const __m128i s = _mm_or_si128(e, _mm_or_si128(_mm_cmpeq_epi8(x.v[k], cr), _mm_cmpeq_epi8(x.v[k], lf)));
            if constexpr (kDot) e = _mm_or_si128(e, _mm_cmpeq_epi8(x.v[k], _mm_set1_epi8('.')));
            ED |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(e))) << (16 * k);
            S |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(s))) << (16 * k);
        }
    }
    __attribute__((target(NIMBEX_DEC_SSE_TARGET))) static uint64_t mask_of(const Block& x, char c) {
        const __m128i v = _mm_set1_epi8(c);
        uint64_t m = 0;
        NIMBEX_UNROLL4
        for (int k = 0; k < 4; ++k)
            m |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x.v[k], v)))) << (16 * k);
        return m;
    }
    // 0xFF at the bytes right after an "=" (read again from b - 1).
    __attribute__((target(NIMBEX_DEC_SSE_TARGET))) static void after_eq(const uint8_t* b, Block& e) {
        NIMBEX_UNROLL4
        for (int k = 0; k < 4; ++k) e.v[k] = _mm_cmpeq_epi8(load16(b - 1 + 16 * k), _mm_set1_epi8('='));
    }
    // 0xFF at the bytes whose bit of `escaped` is set.
    __attribute__((target(NIMBEX_DEC_SSE_TARGET))) static void flags_of(uint64_t escaped, Block& e) {
        const __m128i spread = load16(unseen(kSpread)), bit = load16(unseen(kBits));
        NIMBEX_UNROLL4
        for (int k = 0; k < 4; ++k) {
            const __m128i m = _mm_cvtsi32_si128(static_cast<int>((escaped >> (16 * k)) & 0xFFFF));
            e.v[k] = _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(m, spread), bit), bit);
        }
    }
    // The data bytes: each byte less 42, and less 64 more where `e` is set (the escaped ones).
    __attribute__((target(NIMBEX_DEC_SSE_TARGET))) static void values(const Block& x, const Block& e, Block& d) {
        NIMBEX_UNROLL4
        for (int k = 0; k < 4; ++k)
            d.v[k] = _mm_sub_epi8(_mm_sub_epi8(x.v[k], _mm_set1_epi8(42)), _mm_and_si128(e.v[k], _mm_set1_epi8(64)));
    }
    // Writes the bytes of `d` whose bit is clear in `skip` to `o`; returns the end of what counts.
    template <bool>
    __attribute__((target(NIMBEX_DEC_SSE_TARGET))) static uint8_t* compact(const Block& d, uint64_t skip, uint8_t* o) {
        const uint64_t keep = ~skip;
        NIMBEX_UNROLL4
        for (int k = 0; k < 4; ++k) {
            const CompactRow &r0 = group_row(keep, 2 * k), &r1 = group_row(keep, 2 * k + 1);
            const __m128i idx = _mm_blend_epi16(idx_of(r0), idx_of(r1), 0xF0);
            o = store_halves(_mm_shuffle_epi8(d.v[k], idx), r0, r1, o);
        }
        return o;
    }
};

// AVX2: the block as two 32-byte registers.
struct Avx2 {
    struct Block {
        __m256i v[2];
    };

    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static __m256i load32(const void* q) {
        return _mm256_loadu_si256(static_cast<const __m256i*>(q));
    }
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static uint64_t mask64(__m256i a, __m256i b) {
        return static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
               (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32);
    }
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static void load(const uint8_t* b, Block& x) {
        x.v[0] = load32(b);
        x.v[1] = load32(b + 32);
    }
    // As Sse::classify.
    template <bool kDot>
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static void classify(const Block& x, uint64_t& S, uint64_t& ED) {
        const __m256i eq = _mm256_set1_epi8('='), brk = load32(kBreakTable);
        const Avx2Consts* k = &avx2_tables()->k;
        __m256i s[2], e[2];
        for (int h = 0; h < 2; ++h) {
            e[h] = _mm256_cmpeq_epi8(x.v[h], eq);
            s[h] = _mm256_or_si256(e[h], _mm256_cmpeq_epi8(_mm256_shuffle_epi8(brk, x.v[h]), x.v[h]));
            if constexpr (kDot) e[h] = _mm256_or_si256(e[h], _mm256_cmpeq_epi8(x.v[h], load32(k->dot)));
        }
        S = mask64(s[0], s[1]);
        ED = mask64(e[0], e[1]);
    }
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static uint64_t mask_of(const Block& x, char c) {
        const __m256i v = _mm256_set1_epi8(c);
        return mask64(_mm256_cmpeq_epi8(x.v[0], v), _mm256_cmpeq_epi8(x.v[1], v));
    }
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static void after_eq(const uint8_t* b, Block& e) {
        for (int k = 0; k < 2; ++k) e.v[k] = _mm256_cmpeq_epi8(load32(b - 1 + 32 * k), _mm256_set1_epi8('='));
    }
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static void flags_of(uint64_t escaped, Block& e) {
        const __m256i spread = load32(unseen(kSpread)), bit = load32(unseen(kBits));
        for (int k = 0; k < 2; ++k) {
            const __m256i m = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(escaped >> (32 * k))));
            e.v[k] = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(m, spread), bit), bit);
        }
    }
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static void values(const Block& x, const Block& e, Block& d) {
        const Avx2Consts* k = &avx2_tables()->k;
        for (int h = 0; h < 2; ++h)
            d.v[h] = _mm256_sub_epi8(_mm256_add_epi8(x.v[h], load32(k->minus42)),
                                     _mm256_and_si256(e.v[h], load32(k->sixty_four)));
    }
    // A group table row in every 8-byte lane (one load).
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static __m256i row(const uint64_t& r) {
        return _mm256_castpd_si256(_mm256_broadcast_sd(reinterpret_cast<const double*>(&r)));
    }
    // Two 16-byte lanes by one shuffle, its index put together from the group tables (rows g0 to g3:
    // the groups of the lanes' skip bits) by broadcast loads and blends; four stores, each address
    // one addition on.
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static uint8_t* compact32(__m256i d, size_t g0, size_t g1,
                                                                          size_t g2, size_t g3, uint8_t* o) {
        const GroupTables& t = avx2_tables()->g;
        const __m256i lo = _mm256_blend_epi32(row(t.lo[g0]), row(t.hi[g1]), 0x0C);
        const __m256i hi = _mm256_blend_epi32(row(t.lo[g2]), row(t.hi[g3]), 0xC0);
        const __m256i y = _mm256_shuffle_epi8(d, _mm256_blend_epi32(lo, hi, 0xF0));
        const __m128i y0 = _mm256_castsi256_si128(y);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), y0);
        o += t.kept[g0];
        // (storeh_pi: GCC writes storeh_pd as a plain double store, which must be aligned.)
        _mm_storeh_pi(reinterpret_cast<__m64*>(o), _mm_castsi128_ps(y0));
        o += t.kept[g1];
        const __m128i y1 = _mm256_extracti128_si256(y, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), y1);
        o += t.kept[g2];
        _mm_storeh_pi(reinterpret_cast<__m64*>(o), _mm_castsi128_ps(y1));
        return o + t.kept[g3];
    }
    // The group indexes are sized as the addresses take them (as unsigned, GCC adds the table
    // offsets to the index instead of the address). kStackCopy: the groups' bytes come from a copy
    // of `skip` on the stack, one store and a load each, where taking them from the register costs
    // about 1.5 instructions each. The loop with the CRC fold takes the copy: it has no slot to
    // spare (on Skylake its ALU ports are full); the shorter loop without the fold runs ahead of the
    // store forwarding the copy waits on, and takes them from the register.
    template <bool kStackCopy>
    __attribute__((target(NIMBEX_DEC_AVX2_TARGET))) static uint8_t* compact(const Block& d, uint64_t skip, uint8_t* o) {
        if constexpr (kStackCopy) {
            uint8_t g[8];
            std::memcpy(g, &skip, sizeof g);
            asm("" : "+m"(g));
            o = compact32(d.v[0], g[0], g[1], g[2], g[3], o);
            return compact32(d.v[1], g[4], g[5], g[6], g[7], o);
        } else {
            const uint32_t a = static_cast<uint32_t>(skip), a2 = a >> 16;
            const uint32_t b = static_cast<uint32_t>(skip >> 32), b2 = b >> 16;
            o = compact32(d.v[0], static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a2),
                          static_cast<uint8_t>(a2 >> 8), o);
            return compact32(d.v[1], static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b2),
                             static_cast<uint8_t>(b2 >> 8), o);
        }
    }
};

// The CRC fold of the vector decoders: the trail's four lanes, each moved on by 64 bytes per step,
// so that no step waits on the one before it in the same lane. Fold4 multiplies 128 bits at a time
// (PCLMULQDQ); Fold4Wide holds two lanes in each of two 256-bit registers (VPCLMULQDQ), half the
// multiplies.
struct Fold4 {
    __m128i x0, x1, x2, x3;

    // Goes on from `trail`.
    __attribute__((target("pclmul,sse4.1"))) explicit Fold4(const CrcTrail& trail)
        : x0(lane(trail, 0)), x1(lane(trail, 1)), x2(lane(trail, 2)), x3(lane(trail, 3)) {}
    Fold4() = default;
    __attribute__((target("pclmul,sse4.1"))) void store(uint8_t* acc) const {
        _mm_store_si128(reinterpret_cast<__m128i*>(acc), x0);
        _mm_store_si128(reinterpret_cast<__m128i*>(acc + 16), x1);
        _mm_store_si128(reinterpret_cast<__m128i*>(acc + 32), x2);
        _mm_store_si128(reinterpret_cast<__m128i*>(acc + 48), x3);
    }
    // Moves the lanes on by the 64 bytes at `p`.
    __attribute__((target("pclmul,sse4.1"))) void step(const uint8_t* p) {
        const __m128i k = _mm_set_epi64x(crc32fold::kFold512Hi, crc32fold::kFold512Lo);
        x0 = crc32fold::fold128(x0, k, load16(p));
        x1 = crc32fold::fold128(x1, k, load16(p + 16));
        x2 = crc32fold::fold128(x2, k, load16(p + 32));
        x3 = crc32fold::fold128(x3, k, load16(p + 48));
    }

private:
    __attribute__((target("pclmul,sse4.1"))) static __m128i lane(const CrcTrail& trail, int j) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(trail.acc + 16 * j));
    }
};

struct Fold4Wide {
    __m256i x0, x1;

    __attribute__((target(NIMBEX_CRC256_TARGET))) explicit Fold4Wide(const CrcTrail& trail)
        : x0(_mm256_load_si256(reinterpret_cast<const __m256i*>(trail.acc))),
          x1(_mm256_load_si256(reinterpret_cast<const __m256i*>(trail.acc + 32))) {}
    Fold4Wide() = default;
    __attribute__((target(NIMBEX_CRC256_TARGET))) void store(uint8_t* acc) const {
        _mm256_store_si256(reinterpret_cast<__m256i*>(acc), x0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(acc + 32), x1);
    }
    __attribute__((target(NIMBEX_CRC256_TARGET))) void step(const uint8_t* p) {
        const __m256i k = _mm256_broadcastsi128_si256(_mm_set_epi64x(crc32fold::kFold512Hi, crc32fold::kFold512Lo));
        x0 = crc32fold::fold256(x0, k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        x1 = crc32fold::fold256(x1, k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    }
};

// Leaves the state for the next call: the decoder's (`esc`: an "=" waits for its byte), and how
// far the CRC fold got (`folded`; the caller keeps the fold's lanes in the trail).
template <bool kCrc>
inline void leave(const DecodeCall& c, bool esc, const uint8_t* b, const uint8_t* folded) {
    YencDecodeState& st = *c.st;
    st.escape = esc;
    settle_line_state(c.p, static_cast<size_t>(b - c.p), st);
    if constexpr (kCrc) c.trail->done = static_cast<size_t>(folded - c.out);
}

template <bool kCrc, class Fold>
inline void leave_vec(const DecodeCall& c, bool esc, const uint8_t* b, const uint8_t* folded, const Fold& f) {
    leave<kCrc>(c, esc, b, folded);
    if constexpr (kCrc) f.store(c.trail->acc);
}

// Decodes [c.p, c.p + c.n) at c.out + c.written; with kStopAtY it stops in front of a "=y" line
// (see starts_y_line), and with kCrc the output's CRC goes on in c.trail (folded by `Fold`).
// Returns the bytes written; sets c.used.
//
// A block takes one of two ways, chosen by one branch. Commonly every "=" is followed by the byte
// it escapes (yEnc writes no other form) and no "=" or "." follows CR or LF: then the escaped bytes
// are those after an "=", read again from b - 1, and the loop needs no escape state. Otherwise
// (and for the call's first block, whose byte before may not be read) the block goes the general
// way: "=y" lines and stuffed dots looked at byte-wise, escapes carried through runs of skipped
// bytes by one addition, so "==", "=" before CR LF and escapes across calls come out right; when
// the escape that block leaves pending is not what an "=" at its end says, the next block goes
// that way too.
template <class Isa, class Fold, bool kStopAtY, bool kUnstuff, bool kCrc>
size_t decode_vec(DecodeCall& c) {
    uint8_t* o = c.out + c.written;
    const uint8_t* b = c.p;
    // In locals: the stores through `o` could otherwise change them for all the compiler knows.
    const uint8_t* const begin = c.begin;
    const uint8_t* const end = c.end;
    const uint8_t* const blocks_end = c.p + (c.n & ~static_cast<size_t>(63));
    // The escape state, kept up to date by the general way only; `general` sends the next block
    // that way.
    uint64_t esc = c.st->escape;
    uint64_t general = 1;
    // Whether the previous block's last byte is CR or LF, and whether it is of either class below
    // (of `ed` when looking for neither "=y" lines nor stuffed dots). The first block goes the
    // general way, whatever they say.
    uint64_t prev_brk = 1, prev_special = 1;
    // The CRC fold of the 64 bytes at fold_at - kFoldBehind once the output reaches fold_at, so
    // at least kTrailLag bytes behind it.
    constexpr size_t kFoldBehind = kTrailLag + 64;
    Fold fold;
    const uint8_t* fold_at = c.out + kFoldBehind;
    if constexpr (kCrc) {
        fold = Fold(*c.trail);
        fold_at += c.trail->done;
    }
    typename Isa::Block v, e, d;
    for (; b != blocks_end; b += 64) {
        Isa::load(b, v);
        // skip: "=", CR, LF; ed: "=", and "." when unstuffing. A block goes the general way when an
        // "=" comes before a skipped byte, or (looking for "=y" lines or stuffed dots) a byte of `ed`
        // after CR or LF: as a byte of either class after one, CR or LF after CR or LF aside. Both
        // are rare in yEnc data.
        uint64_t skip, ed;
        Isa::template classify<kUnstuff>(v, skip, ed);
        const uint64_t brk = skip & ~ed, special = skip | ed;
        uint64_t pairs;
        if constexpr (kStopAtY || kUnstuff) {
            pairs = (shift_in(special, prev_special) & special) & ~(shift_in(brk, prev_brk) & brk);
            prev_brk = top_bit(brk);
            prev_special = top_bit(special);
        } else {
            pairs = shift_in(ed, prev_special) & skip;
            prev_special = top_bit(ed);
        }
        if (pairs != 0 || general != 0) [[unlikely]] {
            // CR or LF before each byte; the byte before the call counts as one.
            const uint64_t after_brk =
                shift_in(brk, b == c.p || b[-1] == '\r' || b[-1] == '\n');
            const uint64_t E = Isa::mask_of(v, '=');
            if (!general) esc = b[-1] == '=';
            if constexpr (kStopAtY) {
                for (uint64_t cand = E & after_brk; cand; cand &= cand - 1) {
                    const size_t j = static_cast<size_t>(__builtin_ctzll(cand));
                    if (!starts_y_line(b + j, begin, end)) continue;
                    leave_vec<kCrc>(c, esc, b, fold_at - kFoldBehind, fold);
                    o += decode_scalar(b, j, end, o, *c.st);
                    c.used = static_cast<size_t>(b - c.p) + j;
                    return static_cast<size_t>(o - c.out) - c.written;
                }
            }
            if constexpr (kUnstuff) {
                const uint64_t dot = special & ~skip;
                if (dot & after_brk) skip |= stuffed_dots(c, b, Isa::mask_of(v, '\r'), brk, dot);
            }
            const uint64_t escaped = add_carry(skip, E, esc) & ~skip;
            general = esc ^ (E >> 63);
            Isa::flags_of(escaped, e);
        } else {
            Isa::after_eq(b, e);
        }
        Isa::values(v, e, d);
        o = Isa::template compact<kCrc>(d, skip, o);
        if constexpr (kCrc) {
            if (o >= fold_at) {
                fold.step(fold_at - kFoldBehind);
                fold_at += 64;
            }
        }
    }
    if (!general) esc = b[-1] == '=';
    leave_vec<kCrc>(c, esc, b, fold_at - kFoldBehind, fold);
    const size_t done = static_cast<size_t>(b - c.p);
    size_t tail = c.n - done;
    if constexpr (kStopAtY) tail = find_y_line_scalar(b, tail, begin, end);
    o += decode_scalar(b, tail, end, o, *c.st);
    c.used = done + tail;
    return static_cast<size_t>(o - c.out) - c.written;
}

template <bool kStopAtY, bool kUnstuff, bool kCrc>
__attribute__((target(NIMBEX_DEC_AVX2_TARGET), flatten)) size_t decode_avx2(DecodeCall& c) {
    return decode_vec<Avx2, Fold4, kStopAtY, kUnstuff, kCrc>(c);
}

// The AVX2 decoder with the wide CRC fold (without the CRC it is decode_avx2).
template <bool kStopAtY, bool kUnstuff>
__attribute__((target(NIMBEX_DEC_AVX2_TARGET "," NIMBEX_CRC256_TARGET), flatten)) size_t decode_avx2_wide(
    DecodeCall& c) {
    return decode_vec<Avx2, Fold4Wide, kStopAtY, kUnstuff, true>(c);
}

template <bool kStopAtY, bool kUnstuff, bool kCrc>
__attribute__((target(NIMBEX_DEC_SSE_TARGET), flatten)) size_t decode_sse(DecodeCall& c) {
    return decode_vec<Sse, Fold4, kStopAtY, kUnstuff, kCrc>(c);
}

// ---------------------------------------------------------------------------------------------
// AVX-512 decoder: the vector decoders' mask logic on 64-bit mask registers, the kept bytes
// written by one compress per 64 input bytes, the CRC's four lanes in one register.
// ---------------------------------------------------------------------------------------------
#define NIMBEX_DEC512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi2,vpclmulqdq,pclmul,sse4.1,popcnt,bmi"

template <bool kCrc>
__attribute__((target(NIMBEX_DEC512_TARGET), always_inline)) inline void leave_avx512(const DecodeCall& c,
                                                                                     bool esc, const uint8_t* b,
                                                                                     const uint8_t* folded,
                                                                                     __m512i acc) {
    leave<kCrc>(c, esc, b, folded);
    if constexpr (kCrc) _mm512_store_si512(c.trail->acc, acc);
}

// Decodes like decode_vec; with kCrc the output's CRC goes on in `trail`. Returns the bytes
// written.
template <bool kStopAtY, bool kUnstuff, bool kCrc>
__attribute__((target(NIMBEX_DEC512_TARGET))) size_t decode_avx512(DecodeCall& c) {
    uint8_t* o = c.out + c.written;
    const uint8_t* b = c.p;
    const uint8_t* const blocks_end = c.p + (c.n & ~static_cast<size_t>(63));
    const __m512i v_eq = _mm512_set1_epi8('='), v_cr = _mm512_set1_epi8('\r'), v_lf = _mm512_set1_epi8('\n');
    const __m512i v_dot = _mm512_set1_epi8('.'), v_42 = _mm512_set1_epi8(42), v_64 = _mm512_set1_epi8(64);
    uint64_t esc = c.st->escape;
    // The CRC fold; `folded` stays at least kTrailLag + 64 bytes behind `o` in the loop.
    const __m512i k512 = crc32fold::k512();
    __m512i acc = _mm512_setzero_si512();
    const uint8_t* folded = c.out;
    if constexpr (kCrc) {
        folded = c.out + c.trail->done;
        acc = _mm512_load_si512(c.trail->acc);
    }
    for (; b != blocks_end; b += 64) {
        const __m512i v = _mm512_loadu_si512(b);
        const uint64_t E = _mm512_cmpeq_epi8_mask(v, v_eq);
        const uint64_t CR = _mm512_cmpeq_epi8_mask(v, v_cr);
        const uint64_t brk = CR | _mm512_cmpeq_epi8_mask(v, v_lf);
        uint64_t skip = E | brk;
        if constexpr (kStopAtY) {
            // "=" after CR or LF: rare in data, so each is checked byte-wise (an "=" that opens the
            // block always is, which spares carrying the previous block's last byte).
            for (uint64_t cand = E & ((brk << 1) | 1); cand; cand &= cand - 1) {
                const size_t j = static_cast<size_t>(__builtin_ctzll(cand));
                if (!starts_y_line(b + j, c.begin, c.end)) continue;
                leave_avx512<kCrc>(c, esc, b, folded, acc);
                o += decode_scalar(b, j, c.end, o, *c.st);
                c.used = static_cast<size_t>(b - c.p) + j;
                return static_cast<size_t>(o - c.out) - c.written;
            }
        }
        if constexpr (kUnstuff) {
            const uint64_t dot = _mm512_cmpeq_epi8_mask(v, v_dot);
            if (dot & ((brk << 1) | 1)) [[unlikely]]
                skip |= stuffed_dots(c, b, CR, brk, dot);
        }
        const uint64_t keep = ~skip;
        const uint64_t escaped = add_carry(skip, E, esc) & keep;
        const __m512i d = _mm512_sub_epi8(v, v_42);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, _mm512_mask_sub_epi8(d, escaped, d, v_64)));
        o += _mm_popcnt_u64(keep);
        if constexpr (kCrc) {
            if (o - folded >= static_cast<ptrdiff_t>(kTrailLag + 64)) {
                acc = crc32fold::fold512(acc, k512, _mm512_loadu_si512(folded));
                folded += 64;
            }
        }
        // In a general register, not a mask register (see DecodeCall).
        asm("" : "+r"(esc));
    }
    leave_avx512<kCrc>(c, esc, b, folded, acc);
    const size_t done = static_cast<size_t>(b - c.p);
    size_t tail = c.n - done;
    if constexpr (kStopAtY) tail = find_y_line_scalar(b, tail, c.begin, c.end);
    o += decode_scalar(b, tail, c.end, o, *c.st);
    c.used = done + tail;
    return static_cast<size_t>(o - c.out) - c.written;
}

template <bool kStopAtY>
size_t decode_avx512_any(DecodeCall& c) {
    if (c.trail)
        return c.st->unstuff ? decode_avx512<kStopAtY, true, true>(c) : decode_avx512<kStopAtY, false, true>(c);
    return c.st->unstuff ? decode_avx512<kStopAtY, true, false>(c) : decode_avx512<kStopAtY, false, false>(c);
}

// ---------------------------------------------------------------------------------------------
// Header lines.
// ---------------------------------------------------------------------------------------------
bool is_word(unsigned char c) { return std::isalnum(c) || c == '_' || (c >= 0xC0 && c != 0xD7 && c != 0xF7); }
bool is_blank(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

std::optional<long long> parse_dec(std::string_view v) {
    if (v.empty() || v.size() > 18) return std::nullopt;
    long long r = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        r = r * 10 + (c - '0');
    }
    return r;
}

std::optional<uint32_t> parse_hex32(std::string_view v) {
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
    if (v.empty() || v.size() > 8) return std::nullopt;
    uint32_t r = 0;
    for (char c : v) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        r = (r << 4) | static_cast<uint32_t>(d);
    }
    return r;
}

// First "\r\n=y" in [p, p + n); glibc's memmem is far slower than the decoder for this.
__attribute__((target("avx2,bmi"))) const char* find_crlf_eq_y_avx2(const char* p, size_t n) {
    const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'), eq = _mm256_set1_epi8('='),
                  y = _mm256_set1_epi8('y');
    size_t i = 0;
    for (; i + 35 <= n; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 3));
        __m256i m = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(b, lf)),
                                     _mm256_and_si256(_mm256_cmpeq_epi8(c, eq), _mm256_cmpeq_epi8(d, y)));
        uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(m));
        if (bits) return p + i + __builtin_ctz(bits);
    }
    const void* hit = memmem(p + i, n - i, "\r\n=y", 4);
    return static_cast<const char*>(hit);
}

const void* find_crlf_eq_y(const char* p, size_t n) {
    if (cpu_paths().avx2) return find_crlf_eq_y_avx2(p, n);
    return memmem(p, n, "\r\n=y", 4);
}

// Position of the next line start at or after `from` that begins with "=y" (a line start is the
// body's first byte or a byte right after CR LF); npos when none.
size_t next_y_line(std::string_view body, size_t from) {
    if (from == 0 && body.size() >= 2 && body[0] == '=' && body[1] == 'y') return 0;
    size_t search = from >= 2 ? from - 2 : 0;
    for (;;) {
        const void* hit = find_crlf_eq_y(body.data() + search, body.size() - search);
        if (!hit) return std::string_view::npos;
        size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - body.data()) + 2;
        if (pos >= from) return pos;
        search = pos - 1;
    }
}

enum class YLine { Begin, Part, End, Other };

YLine classify(std::string_view line) {
    if (line.rfind("=ybegin ", 0) == 0) return YLine::Begin;
    if (line.rfind("=ypart ", 0) == 0) return YLine::Part;
    if (line.rfind("=yend ", 0) == 0) return YLine::End;
    return YLine::Other;
}

// The line at `pos` without its CR LF (trailing CR and LF stripped) and the offset after it.
std::string_view line_at(std::string_view body, size_t pos, size_t& next) {
    size_t e = body.find("\r\n", pos);
    if (e == std::string_view::npos) {
        next = body.size();
        e = body.size();
    } else {
        next = e + 2;
    }
    std::string_view line = body.substr(pos, e - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// One vector decoder for `path` (not Builtin), the call's kind chosen at run time.
template <bool kStopAtY>
size_t decode_vector(YencDecodePath path, DecodeCall& c) {
    const bool unstuff = c.st->unstuff, crc = c.trail != nullptr;
    switch (path) {
        case YencDecodePath::Avx512:
            return decode_avx512_any<kStopAtY>(c);
        case YencDecodePath::Avx2Vpclmul:
            if (crc) return unstuff ? decode_avx2_wide<kStopAtY, true>(c) : decode_avx2_wide<kStopAtY, false>(c);
            [[fallthrough]];
        case YencDecodePath::Avx2:
            if (crc) return unstuff ? decode_avx2<kStopAtY, true, true>(c) : decode_avx2<kStopAtY, false, true>(c);
            return unstuff ? decode_avx2<kStopAtY, true, false>(c) : decode_avx2<kStopAtY, false, false>(c);
        case YencDecodePath::Ssse3:
        case YencDecodePath::Builtin:
            break;
    }
    if (crc) return unstuff ? decode_sse<kStopAtY, true, true>(c) : decode_sse<kStopAtY, false, true>(c);
    return unstuff ? decode_sse<kStopAtY, true, false>(c) : decode_sse<kStopAtY, false, false>(c);
}

// Decodes [p, p + n) (look-ahead bounded by `end`) into out + written; returns the bytes
// written. `trail`: the output's CRC, followed by the vector paths (the built-in one leaves it alone).
size_t decode_range(YencDecodePath path, const uint8_t* p, size_t n, const uint8_t* end, uint8_t* out,
                    size_t written, YencDecodeState& st, CrcTrail* trail) {
    if (path == YencDecodePath::Builtin) return decode_scalar(p, n, end, out + written, st);
    DecodeCall c{p, n, p, end, out, written, &st, trail};
    return decode_vector<false>(path, c);
}

// Same, stopping in front of a "=y" line; `used` is the input consumed (< n when stopped).
size_t decode_until_y_line(YencDecodePath path, const uint8_t* p, size_t n, const uint8_t* begin, const uint8_t* end,
                           uint8_t* out, size_t written, YencDecodeState& st, size_t& used, CrcTrail* trail) {
    if (path != YencDecodePath::Builtin) {
        DecodeCall c{p, n, begin, end, out, written, &st, trail};
        const size_t w = decode_vector<true>(path, c);
        used = c.used;
        return w;
    }
    // The search window covers every "\r\n=y" whose "=" lies in [p, p + n).
    const uint8_t* from = p - std::min<size_t>(2, static_cast<size_t>(p - begin));
    const uint8_t* to = p + std::min<size_t>(n + 1, static_cast<size_t>(end - p));
    const void* hit = memmem(from, static_cast<size_t>(to - from), "\r\n=y", 4);
    used = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) + 2 - p) : n;
    return decode_scalar(p, used, end, out + written, st);
}

}  // namespace

size_t yenc_decode_data_scalar(const char* in, size_t n, char* out, YencDecodeState& state) {
    auto p = reinterpret_cast<const uint8_t*>(in);
    return decode_scalar(p, n, p + n, reinterpret_cast<uint8_t*>(out), state);
}

size_t yenc_decode_data(const char* in, size_t n, char* out, YencDecodeState& state) {
    auto p = reinterpret_cast<const uint8_t*>(in);
    return decode_range(yenc_decoder_path(), p, n, p + n, reinterpret_cast<uint8_t*>(out), 0, state, nullptr);
}

bool yenc_decode_path_available(YencDecodePath path) { return info_of(path).runs(); }

YencDecodePath yenc_decoder_path() { return g_path.load(std::memory_order_relaxed); }

YencDecodePath yenc_decoder_use(YencDecodePath path) {
    if (!yenc_decode_path_available(path)) return yenc_decoder_path();
    return g_path.exchange(path);
}

bool yenc_decoder_accelerated() { return yenc_decoder_path() != YencDecodePath::Builtin; }

const char* yenc_decode_path_label(YencDecodePath path) { return info_of(path).label; }

const char* yenc_decoder_label() { return yenc_decode_path_label(yenc_decoder_path()); }

const char* yenc_decode_path_needs(YencDecodePath path) { return info_of(path).needs; }

uint32_t yenc_crc32(uint32_t crc, const void* data, size_t n) { return crc32_update(crc, data, n); }

void yenc_parse_header_line(std::string_view line, YencMeta& meta) {
    YLine kind = classify(line);
    auto assign = [&](std::string_view key, std::string_view val) {
        if (kind == YLine::Begin) {
            if (key == "part") meta.part = parse_dec(val);
            else if (key == "total") meta.total = parse_dec(val);
            else if (key == "size") meta.size = parse_dec(val);
        } else if (kind == YLine::Part) {
            if (key == "begin") meta.begin = parse_dec(val);
            else if (key == "end") meta.end = parse_dec(val);
        } else if (kind == YLine::End) {
            if (key == "size") meta.end_size = parse_dec(val);
            else if (key == "part") meta.part = parse_dec(val);
            else if (key == "crc32") meta.crc32 = parse_hex32(val);
            else if (key == "pcrc32") meta.pcrc32 = parse_hex32(val);
        }
    };
    size_t i = 0, n = line.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(line[i]);
        if (!is_word(c)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && is_word(static_cast<unsigned char>(line[j]))) ++j;
        if (j + 1 < n && line[j] == '=' && !is_blank(static_cast<unsigned char>(line[j + 1]))) {
            size_t k = j + 1;
            while (k < n && !is_blank(static_cast<unsigned char>(line[k]))) ++k;
            assign(line.substr(i, j - i), line.substr(j + 1, k - j - 1));
            i = k;
        } else {
            i = j;
        }
    }
    if (kind == YLine::Begin) {
        size_t pos = line.find("name=");
        if (pos != std::string_view::npos) meta.name = std::string(line.substr(pos + 5));
        meta.has_begin = true;
    } else if (kind == YLine::End) {
        meta.has_end = true;
    }
}

bool decode_article_into(std::string_view body, std::string& out, YencMeta& meta, bool dot_stuffed) {
    meta = YencMeta();
    // `out` keeps its size between calls: growing it zero-fills, which costs as much as decoding.
    const size_t kept = out.size();
    // Header lines before the data: everything up to "=ybegin " is skipped.
    size_t pos = 0;
    for (;;) {
        size_t y = next_y_line(body, pos);
        if (y == std::string_view::npos) return out.clear(), false;
        size_t next = 0;
        std::string_view line = line_at(body, y, next);
        YLine kind = classify(line);
        if (kind != YLine::Other) yenc_parse_header_line(line, meta);
        pos = next;
        if (kind == YLine::End) return out.clear(), false;
        if (kind == YLine::Begin) break;
        if (next >= body.size()) return out.clear(), false;
    }
    // Room for the largest possible result plus the vector slack.
    const size_t need = body.size() - pos + 64;
    out.resize(std::max(need, kept));
    const auto* const b = reinterpret_cast<const uint8_t*>(body.data());
    const uint8_t* const b_end = b + body.size();
    auto* const o = reinterpret_cast<uint8_t*>(out.data());
    size_t written = 0;
    YencDecodeState st;
    st.unstuff = dot_stuffed;
    const YencDecodePath path = yenc_decoder_path();
    // The vector paths fold the CRC into the decoding loop; the built-in one takes it a chunk at a
    // time behind the decoder, while the output is still in the cache.
    CrcTrail trail;
    CrcTrail* const fused = path != YencDecodePath::Builtin ? &trail : nullptr;
    const size_t chunk = fused ? body.size() : size_t{16384};
    uint32_t crc = 0;
    size_t crc_done = 0;
    while (pos < body.size()) {
        const size_t n = std::min(chunk, body.size() - pos);
        size_t used = 0;
        written += decode_until_y_line(path, b + pos, n, b, b_end, o, written, st, used, fused);
        pos += used;
        const size_t whole = written & ~static_cast<size_t>(63);
        if (!fused && whole > crc_done) {
            crc = yenc_crc32(crc, o + crc_done, whole - crc_done);
            crc_done = whole;
        }
        if (used == n) continue;
        // A "=y" line starts at pos.
        size_t next = 0;
        std::string_view line = line_at(body, pos, next);
        YLine kind = classify(line);
        if (kind == YLine::Other) {
            // A data line that happens to begin with "=y".
            written += decode_range(path, b + pos, next - pos, b_end, o, written, st, fused);
        } else {
            yenc_parse_header_line(line, meta);
            st.line_start = true;
            st.pending_cr = false;
            if (kind == YLine::End) break;
        }
        pos = next;
    }
    out.resize(written);

    bool ok = meta.has_begin && meta.has_end;
    auto len = static_cast<long long>(written);
    if (meta.end_size && *meta.end_size != len) ok = false;
    if (meta.begin && meta.end && (*meta.end < *meta.begin || *meta.end - *meta.begin + 1 != len)) ok = false;
    if (ok) {
        std::optional<uint32_t> want = meta.pcrc32;
        // "crc32" is the whole file's CRC: it checks this article only when it is the whole file.
        if (!want && meta.crc32 && !meta.begin) want = meta.crc32;
        if (want) {
            const uint32_t got = fused ? trail.finish(o, written) : yenc_crc32(crc, o + crc_done, written - crc_done);
            if (got != *want) ok = false;
        }
    }
    return ok;
}

bool yenc_size_agrees(long long announced, long long nzb_bytes, size_t segments) {
    if (announced < 0) return false;
    if (nzb_bytes <= 0) return true;
    // Slack per article for NZBs that list rounded or decoded sizes, and for article headers.
    constexpr long long kDataSlack = 4096, kHeaderSlack = 65536;
    const auto n = static_cast<long long>(std::min<size_t>(segments, 1u << 30));
    const auto a = static_cast<__int128>(announced), b = static_cast<__int128>(nzb_bytes);
    const bool not_larger = a <= b + b / 16 + n * kDataSlack;
    const bool not_smaller = b <= 2 * a + a / 16 + n * kHeaderSlack;
    return not_larger && not_smaller;
}

DecodedArticle decode_article(std::string_view body_raw) {
    DecodedArticle a;
    a.crc_ok = decode_article_into(body_raw, a.data, a.meta);
    a.filename = a.meta.name;
    return a;
}

}  // namespace nimbex
