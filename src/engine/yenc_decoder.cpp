#include "src/engine/yenc_decoder.h"

#include "src/utils/crc32.h"
#include "src/utils/crc32_fold.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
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

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
               __builtin_cpu_supports("bmi");
    }();
    return has;
}

bool cpu_has_avx512() {
    static const bool has = [] {
        __builtin_cpu_init();
        return cpu_has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2") &&
               __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul") &&
               __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

YencDecodePath best_path() {
    return cpu_has_avx512() ? YencDecodePath::Avx512 : cpu_has_avx2() ? YencDecodePath::Avx2 : YencDecodePath::Builtin;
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

// ---------------------------------------------------------------------------------------------
// AVX2 decoder: 64 input bytes per step, without a branch on the data. The byte classes become
// 64-bit masks. Escapes (and, when unstuffing, line starts) travel through runs of skipped bytes
// by one addition: a run that holds an "=" carries into the kept byte after it, so "==", "=" before
// CR LF and escapes across calls need no byte-wise path. Kept bytes are compacted 16 at a time by
// one byte shuffle from a small table.
// ---------------------------------------------------------------------------------------------
struct CompactTable {
    // [half][8-bit mask]: positions of the set bits, packed at the front (+8 for the upper half).
    uint64_t idx[2][256];
};

constexpr CompactTable make_compact_table() {
    CompactTable t{};
    for (int half = 0; half < 2; ++half)
        for (int m = 0; m < 256; ++m) {
            uint64_t v = 0;
            int k = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) v |= static_cast<uint64_t>(b + 8 * half) << (8 * k++);
            for (; k < 8; ++k) v |= uint64_t{0x80} << (8 * k);
            t.idx[half][m] = v;
        }
    return t;
}
constexpr CompactTable kCompact = make_compact_table();

__attribute__((target("avx2,bmi,popcnt"))) inline uint64_t mask64(__m256i a, __m256i b) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32);
}

// 0xFF in every byte whose bit is set in `m`.
__attribute__((target("avx2,bmi,popcnt"))) inline __m256i bytes_of_mask(uint32_t m) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                            3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
    __m256i x = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(m)), spread);
    return _mm256_cmpeq_epi8(_mm256_and_si256(x, bit), bit);
}

// a + b + carry; `carry` (0 or 1) becomes the carry out. One add-with-carry instruction.
inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t& carry) {
    unsigned long long t;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &t);
    return t;
}

// Writes the bytes of `x` whose bit is set in the 16-bit `keep` to `o` (16 bytes stored); returns
// the end of what counts.
__attribute__((target("avx2,bmi,popcnt"))) inline uint8_t* compact16(__m128i x, uint64_t keep, uint8_t* o) {
    const unsigned m0 = static_cast<unsigned>(keep & 0xFF), m1 = static_cast<unsigned>((keep >> 8) & 0xFF);
    __m128i idx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompact.idx[0][m0]));
    idx = _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(idx), reinterpret_cast<const double*>(&kCompact.idx[1][m1])));
    const __m128i y = _mm_shuffle_epi8(x, idx);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), y);
    o += _mm_popcnt_u32(m0);
    _mm_storeh_pi(reinterpret_cast<__m64*>(o), _mm_castsi128_ps(y));
    return o + _mm_popcnt_u32(m1);
}

// Decodes [p, p + n); `end` bounds the look-ahead of a stuffed dot. With kStopAtY it stops in
// front of a "=y" line (see starts_y_line; `begin` bounds the look-back). Sets `used`.
// Without unstuffing, line starts change no output, so the loop leaves them to settle_line_state.
template <bool kStopAtY, bool kUnstuff>
__attribute__((target("avx2,bmi,popcnt"))) size_t decode_avx2(const uint8_t* p, size_t n, const uint8_t* begin,
                                                               const uint8_t* end, uint8_t* out,
                                                               YencDecodeState& st, size_t& used) {
    uint8_t* o = out;
    const uint8_t* b = p;
    const uint8_t* const blocks_end = p + (n & ~static_cast<size_t>(63));
    const __m256i v_eq = _mm256_set1_epi8('=');
    const __m256i v_cr = _mm256_set1_epi8('\r');
    const __m256i v_lf = _mm256_set1_epi8('\n');
    const __m256i v_dot = _mm256_set1_epi8('.');
    const __m256i v_42 = _mm256_set1_epi8(42);
    const __m256i v_64 = _mm256_set1_epi8(64);
    uint64_t esc = st.escape, lstart = st.line_start, pcr = st.pending_cr;
    // Whether the byte before the block is CR or LF, for spotting "\r\n=y" across the block edge.
    uint64_t prev_brk = 0;
    if constexpr (kStopAtY) prev_brk = p > begin && (p[-1] == '\r' || p[-1] == '\n');
    for (; b != blocks_end; b += 64) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
        const __m256i eq0 = _mm256_cmpeq_epi8(v0, v_eq), eq1 = _mm256_cmpeq_epi8(v1, v_eq);
        const __m256i cr0 = _mm256_cmpeq_epi8(v0, v_cr), cr1 = _mm256_cmpeq_epi8(v1, v_cr);
        const __m256i brk0 = _mm256_or_si256(cr0, _mm256_cmpeq_epi8(v0, v_lf));
        const __m256i brk1 = _mm256_or_si256(cr1, _mm256_cmpeq_epi8(v1, v_lf));
        const uint64_t E = mask64(eq0, eq1);
        uint64_t skip = mask64(_mm256_or_si256(eq0, brk0), _mm256_or_si256(eq1, brk1));
        if constexpr (kStopAtY) {
            // "=" right after CR or LF: rare in data, so each is checked byte-wise.
            const uint64_t brk = skip ^ E;
            uint64_t cand = E & ((brk << 1) | prev_brk);
            prev_brk = brk >> 63;
            for (; cand; cand &= cand - 1) {
                const size_t j = static_cast<size_t>(__builtin_ctzll(cand));
                if (!starts_y_line(b + j, begin, end)) continue;
                st.escape = esc;
                if constexpr (kUnstuff) {
                    st.line_start = lstart;
                    st.pending_cr = pcr;
                } else {
                    settle_line_state(p, static_cast<size_t>(b - p), st);
                }
                o += decode_scalar(b, j, end, o, st);
                used = static_cast<size_t>(b - p) + j;
                return static_cast<size_t>(o - out);
            }
        }
        if constexpr (kUnstuff) {
            const uint64_t CR = mask64(cr0, cr1);
            const uint64_t brk = skip ^ E;
            // A line starts at the first byte after CR LF that is neither CR nor LF.
            const uint64_t crlf = brk & ~CR & ((CR << 1) | pcr);
            const uint64_t line_start = add_carry(brk, crlf, lstart) & ~brk;
            pcr = CR >> 63;
            const uint64_t dot = mask64(_mm256_cmpeq_epi8(v0, v_dot), _mm256_cmpeq_epi8(v1, v_dot));
            const uint64_t next_dot = (b + 64 < end && b[64] == '.') ? uint64_t{1} << 63 : 0;
            skip |= line_start & dot & ((dot >> 1) | next_dot);
        }
        // An "=" escapes the next kept byte; skipped bytes in between pass it on.
        const uint64_t keep = ~skip;
        const uint64_t escaped = add_carry(skip, E, esc) & keep;
        __m256i sh0, sh1;
        if (escaped == ((E << 1) & keep)) [[likely]] {
            // Every escaped byte follows its "=": shift the "=" bytes up by one.
            sh0 = _mm256_alignr_epi8(eq0, _mm256_permute2x128_si256(eq0, eq0, 0x08), 15);
            sh1 = _mm256_alignr_epi8(eq1, _mm256_permute2x128_si256(eq0, eq1, 0x21), 15);
        } else {
            sh0 = bytes_of_mask(static_cast<uint32_t>(escaped));
            sh1 = bytes_of_mask(static_cast<uint32_t>(escaped >> 32));
        }
        const __m256i d0 = _mm256_sub_epi8(_mm256_sub_epi8(v0, v_42), _mm256_and_si256(sh0, v_64));
        const __m256i d1 = _mm256_sub_epi8(_mm256_sub_epi8(v1, v_42), _mm256_and_si256(sh1, v_64));
        o = compact16(_mm256_castsi256_si128(d0), keep, o);
        o = compact16(_mm256_extracti128_si256(d0, 1), keep >> 16, o);
        o = compact16(_mm256_castsi256_si128(d1), keep >> 32, o);
        o = compact16(_mm256_extracti128_si256(d1, 1), keep >> 48, o);
    }
    st.escape = esc;
    if constexpr (kUnstuff) {
        st.line_start = lstart;
        st.pending_cr = pcr;
    } else {
        settle_line_state(p, static_cast<size_t>(b - p), st);
    }
    const size_t done = static_cast<size_t>(b - p);
    size_t tail = n - done;
    if constexpr (kStopAtY) tail = find_y_line_scalar(b, tail, begin, end);
    o += decode_scalar(b, tail, end, o, st);
    used = done + tail;
    return static_cast<size_t>(o - out);
}

// ---------------------------------------------------------------------------------------------
// AVX-512 decoder: the AVX2 decoder's mask logic on 64-bit mask registers, the kept bytes written
// by one compress per 64 input bytes. The CRC of the output is folded in the same loop: 64 decoded
// bytes at a time, read back a little behind the writer (far enough that the stores have left for
// the cache), while they are still in L1.
// ---------------------------------------------------------------------------------------------
#define NIMBEX_DEC512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi2,vpclmulqdq,pclmul,sse4.1,popcnt,bmi"

// The CRC of an article's output so far, as the decoder leaves it between calls.
struct CrcTrail {
    alignas(64) uint8_t acc[64] = {};  // the fold's register; meaningful once `started`
    size_t done = 0;                   // output bytes folded in
    bool started = false;

    // The CRC of out[0, written).
    uint32_t finish(const uint8_t* out, size_t written) const;
};

// How far the fold stays behind the writer.
constexpr size_t kTrailLag = 256;

__attribute__((target(NIMBEX_DEC512_TARGET))) uint32_t CrcTrail::finish(const uint8_t* out, size_t written) const {
    if (!started) return crc32_update(0, out, written);
    return crc32fold::finish512(_mm512_load_si512(acc), out + done, written - done);
}

// One call of the AVX-512 decoder. Passed by reference: what only the call's start and end need
// stays in memory, so that the loop's carried values keep the general registers (GCC otherwise
// parks them on the stack or in mask registers, on the carry chain).
struct Avx512Call {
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

// Leaves the state for the next call: the decoder's, and the CRC fold's (`folded`: how far it got).
template <bool kCrc>
__attribute__((target(NIMBEX_DEC512_TARGET), always_inline)) inline void leave_avx512(const Avx512Call& c,
                                                                                     uint64_t esc, const uint8_t* b,
                                                                                     const uint8_t* folded,
                                                                                     __m512i acc) {
    YencDecodeState& st = *c.st;
    st.escape = esc;
    settle_line_state(c.p, static_cast<size_t>(b - c.p), st);
    if constexpr (kCrc) {
        c.trail->started = c.trail->started || folded != c.out + c.trail->done;
        c.trail->done = static_cast<size_t>(folded - c.out);
        _mm512_store_si512(c.trail->acc, acc);
    }
}

// The stuffed dots of the block at `b` (masks of its CR, CR or LF, and "." bytes): a line that
// begins with ".." loses its first dot. Worked out from the bytes before the block only when the
// block has a dot right after CR or LF (or as its first byte); yEnc data holds few dots, so the loop
// carries no line state.
__attribute__((noinline)) uint64_t stuffed_dots(const Avx512Call& c, const uint8_t* b, uint64_t CR, uint64_t brk,
                                                 uint64_t dot) {
    YencDecodeState at = *c.st;
    settle_line_state(c.p, static_cast<size_t>(b - c.p), at);
    // A line starts at the first byte after CR LF that is neither CR nor LF.
    const uint64_t crlf = brk & ~CR & ((CR << 1) | at.pending_cr);
    const uint64_t line_start = (brk + crlf + at.line_start) & ~brk;
    const uint64_t next_dot = b + 64 < c.end && b[64] == '.' ? uint64_t{1} << 63 : 0;
    return line_start & dot & ((dot >> 1) | next_dot);
}

// Decodes like decode_avx2; with kCrc the output's CRC goes on in `trail`. Returns the bytes
// written.
template <bool kStopAtY, bool kUnstuff, bool kCrc>
__attribute__((target(NIMBEX_DEC512_TARGET))) size_t decode_avx512(Avx512Call& c) {
    uint8_t* o = c.out + c.written;
    const uint8_t* b = c.p;
    const uint8_t* const blocks_end = c.p + (c.n & ~static_cast<size_t>(63));
    const __m512i v_eq = _mm512_set1_epi8('='), v_cr = _mm512_set1_epi8('\r'), v_lf = _mm512_set1_epi8('\n');
    const __m512i v_dot = _mm512_set1_epi8('.'), v_42 = _mm512_set1_epi8(42), v_64 = _mm512_set1_epi8(64);
    uint64_t esc = c.st->escape;
    // The CRC fold; `folded` stays at least kTrailLag + 64 bytes behind `o` in the loop.
    const __m512i k512 = crc32fold::k512();
    __m512i acc = _mm512_setzero_si512(), init = _mm512_setzero_si512();
    const uint8_t* folded = c.out;
    if constexpr (kCrc) {
        folded = c.out + c.trail->done;
        if (c.trail->started)
            acc = _mm512_load_si512(c.trail->acc);
        else
            init = crc32fold::start512(0);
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
                acc = crc32fold::fold512(acc, k512, _mm512_xor_si512(_mm512_loadu_si512(folded), init));
                init = _mm512_setzero_si512();
                folded += 64;
            }
        }
        // In a general register, not a mask register (see Avx512Call).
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
size_t decode_avx512_any(Avx512Call& c) {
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
    if (cpu_has_avx2()) return find_crlf_eq_y_avx2(p, n);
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

// Decodes [p, p + n) (look-ahead bounded by `end`) into out + written; returns the bytes
// written. `trail`: the output's CRC, followed by the AVX-512 path (the others leave it alone).
size_t decode_range(YencDecodePath path, const uint8_t* p, size_t n, const uint8_t* end, uint8_t* out,
                    size_t written, YencDecodeState& st, CrcTrail* trail) {
    size_t used = 0;
    switch (path) {
        case YencDecodePath::Avx512: {
            Avx512Call c{p, n, p, end, out, written, &st, trail};
            return decode_avx512_any<false>(c);
        }
        case YencDecodePath::Avx2:
            return st.unstuff ? decode_avx2<false, true>(p, n, p, end, out + written, st, used)
                              : decode_avx2<false, false>(p, n, p, end, out + written, st, used);
        case YencDecodePath::Builtin:
            break;
    }
    return decode_scalar(p, n, end, out + written, st);
}

// Same, stopping in front of a "=y" line; `used` is the input consumed (< n when stopped).
size_t decode_until_y_line(YencDecodePath path, const uint8_t* p, size_t n, const uint8_t* begin, const uint8_t* end,
                           uint8_t* out, size_t written, YencDecodeState& st, size_t& used, CrcTrail* trail) {
    switch (path) {
        case YencDecodePath::Avx512: {
            Avx512Call c{p, n, begin, end, out, written, &st, trail};
            const size_t w = decode_avx512_any<true>(c);
            used = c.used;
            return w;
        }
        case YencDecodePath::Avx2:
            return st.unstuff ? decode_avx2<true, true>(p, n, begin, end, out + written, st, used)
                              : decode_avx2<true, false>(p, n, begin, end, out + written, st, used);
        case YencDecodePath::Builtin:
            break;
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

bool yenc_decode_path_available(YencDecodePath path) {
    switch (path) {
        case YencDecodePath::Avx512:
            return cpu_has_avx512();
        case YencDecodePath::Avx2:
            return cpu_has_avx2();
        case YencDecodePath::Builtin:
            break;
    }
    return true;
}

YencDecodePath yenc_decoder_path() { return g_path.load(std::memory_order_relaxed); }

YencDecodePath yenc_decoder_use(YencDecodePath path) {
    if (!yenc_decode_path_available(path)) return yenc_decoder_path();
    return g_path.exchange(path);
}

bool yenc_decoder_accelerated() { return yenc_decoder_path() != YencDecodePath::Builtin; }

const char* yenc_decoder_label() {
    switch (yenc_decoder_path()) {
        case YencDecodePath::Avx512:
            return "AVX-512";
        case YencDecodePath::Avx2:
            return "AVX2";
        case YencDecodePath::Builtin:
            break;
    }
    return "built-in";
}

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
    // AVX-512 folds the CRC into the decoding loop; the other paths take it a chunk at a time
    // behind the decoder, while the output is still in the cache.
    CrcTrail trail;
    CrcTrail* const fused = path == YencDecodePath::Avx512 ? &trail : nullptr;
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
