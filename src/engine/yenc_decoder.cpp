#include "src/engine/yenc_decoder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include <immintrin.h>
#include <zlib.h>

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

// ---------------------------------------------------------------------------------------------
// AVX2 decoder: 32 input bytes per step. A block with no structure to worry about is translated
// and compacted with byte shuffles; the rare hard block (a dot after CR LF, "==", "=" before a line
// break) goes through the scalar code with the same state.
// ---------------------------------------------------------------------------------------------
struct ShuffleTable {
    alignas(16) uint8_t idx[256][16];
    ShuffleTable() {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) idx[m][k++] = static_cast<uint8_t>(b);
            while (k < 16) idx[m][k++] = 0x80;
        }
    }
};
const ShuffleTable& shuffle_table() {
    static const ShuffleTable t;
    return t;
}

__attribute__((target("avx2,bmi,popcnt"))) size_t decode_avx2(const uint8_t* p, size_t n, uint8_t* out,
                                                               YencDecodeState& st) {
    const uint8_t* const end = p + n;
    const auto& tab = shuffle_table().idx;
    uint8_t* o = out;
    size_t i = 0;
    const __m256i v_eq = _mm256_set1_epi8('=');
    const __m256i v_cr = _mm256_set1_epi8('\r');
    const __m256i v_lf = _mm256_set1_epi8('\n');
    const __m256i v_dot = _mm256_set1_epi8('.');
    const __m256i v_42 = _mm256_set1_epi8(42);
    const __m256i v_64 = _mm256_set1_epi8(64);
    alignas(32) uint8_t tmp[32];
    while (i + 32 <= n) {
        const uint8_t* b = p + i;
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        __m256i eq = _mm256_cmpeq_epi8(v, v_eq);
        uint32_t m_eq = static_cast<uint32_t>(_mm256_movemask_epi8(eq));
        uint32_t m_cr = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, v_cr)));
        uint32_t m_lf = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, v_lf)));
        uint32_t m_brk = m_cr | m_lf;
        uint32_t m_drop = m_eq | m_brk;
        if (m_drop == 0 && !st.escape && !st.line_start && !st.pending_cr) {
            __m256i d = _mm256_sub_epi8(v, v_42);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), d);
            o += 32;
            i += 32;
            continue;
        }
        uint32_t m_dot = st.unstuff ? static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, v_dot))) : 0u;
        uint32_t carry = st.escape ? 1u : 0u;
        uint32_t m_esc = (m_eq << 1) | carry;  // bytes that are escaped (or "=" runs, checked below)
        uint32_t m_line = m_dot | m_brk;  // what needs care right after a line break
        bool hard = (m_esc & m_drop) != 0                  // "==", "=" before CR/LF, escape into CR/LF/=
                    || ((m_lf << 1) & m_line) != 0         // a possible stuffed dot, or empty lines
                    || (st.line_start && (m_line & 1u))    // line began in the block before
                    || (st.pending_cr && (m_lf & 1u) && (m_line & 2u));
        if (hard) {
            // Finish this block byte by byte; the lookahead may read into the next block.
            size_t w = decode_scalar(b, 32, end, o, st);
            o += w;
            i += 32;
            continue;
        }
        // Escaped bytes lose 64 more: the "=" mask shifted by one byte, plus a carried escape.
        __m256i escv = _mm256_alignr_epi8(eq, _mm256_permute2x128_si256(eq, eq, 0x08), 15);
        if (carry) escv = _mm256_or_si256(escv, _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
        __m256i d = _mm256_sub_epi8(_mm256_sub_epi8(v, v_42), _mm256_and_si256(escv, v_64));
        _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), d);
        uint32_t keep = ~m_drop;
        for (int g = 0; g < 4; ++g) {
            uint32_t m = (keep >> (8 * g)) & 0xFFu;
            __m128i src = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tmp + 8 * g));
            __m128i sh = _mm_load_si128(reinterpret_cast<const __m128i*>(tab[m]));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(src, sh));
            o += _mm_popcnt_u32(m);
        }
        // State after the block.
        st.escape = (m_eq >> 31) & 1u;
        st.pending_cr = (m_cr >> 31) & 1u;
        st.line_start = ((m_lf >> 31) & 1u) && ((m_cr >> 30) & 1u);
        i += 32;
    }
    o += decode_scalar(p + i, n - i, end, o, st);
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

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const uint8_t* buf, size_t len) {
    // len is a multiple of 16 and at least 64.
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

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
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (len >= 16) {
        x1 = fold(x1, k3k4, load(buf));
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

}  // namespace

size_t yenc_decode_data_scalar(const char* in, size_t n, char* out, YencDecodeState& state) {
    auto p = reinterpret_cast<const uint8_t*>(in);
    return decode_scalar(p, n, p + n, reinterpret_cast<uint8_t*>(out), state);
}

size_t yenc_decode_data(const char* in, size_t n, char* out, YencDecodeState& state) {
    if (cpu_has_avx2())
        return decode_avx2(reinterpret_cast<const uint8_t*>(in), n, reinterpret_cast<uint8_t*>(out), state);
    return yenc_decode_data_scalar(in, n, out, state);
}

bool yenc_decoder_accelerated() { return cpu_has_avx2(); }

const char* yenc_decoder_label() { return cpu_has_avx2() ? "AVX2" : "built-in"; }

uint32_t yenc_crc32(uint32_t crc, const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    if (n >= 64 && cpu_has_pclmul()) {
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
    size_t written = 0;
    YencDecodeState st;
    st.unstuff = dot_stuffed;
    while (pos < body.size()) {
        size_t y = next_y_line(body, pos);
        size_t stop = y == std::string_view::npos ? body.size() : y;
        YLine kind = YLine::Other;
        size_t next = body.size();
        std::string_view line;
        if (y != std::string_view::npos) {
            line = line_at(body, y, next);
            kind = classify(line);
            if (kind == YLine::Other) {
                // A data line that happens to begin with "=y": decode up to and through it.
                stop = next;
            }
        }
        written += yenc_decode_data(body.data() + pos, stop - pos, out.data() + written, st);
        if (kind != YLine::Other) {
            yenc_parse_header_line(line, meta);
            st.line_start = true;
            st.pending_cr = false;
            if (kind == YLine::End) break;
        }
        pos = std::max(next, stop);
        if (y == std::string_view::npos) break;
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
        if (want && yenc_crc32(0, out.data(), out.size()) != *want) ok = false;
    }
    return ok;
}

DecodedArticle decode_article(std::string_view body_raw) {
    DecodedArticle a;
    a.crc_ok = decode_article_into(body_raw, a.data, a.meta);
    a.filename = a.meta.name;
    return a;
}

}  // namespace nimbex
