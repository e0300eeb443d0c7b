#pragma once
// yEnc article decoding with a CRC32 check. Vectorised paths (AVX-512, AVX2, SSSE3, each with the
// CRC folded into the decoding loop; the best one the processor runs is chosen at run time) and a
// scalar reference give the same bytes for every input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbex {

// Values of the "=ybegin", "=ypart" and "=yend" lines of one article.
struct YencMeta {
    std::string name;  // rest of the "=ybegin" line after "name=", blanks included
    bool has_begin = false;
    bool has_end = false;
    std::optional<long long> part, total, size, begin, end, end_size;  // end_size: "size" of "=yend"
    std::optional<uint32_t> crc32, pcrc32;
};

struct DecodedArticle {
    std::string data;
    std::string filename;  // from "=ybegin", "" when there is none
    bool crc_ok = true;
    YencMeta meta;
};

// Streaming state of the data decoder between calls.
struct YencDecodeState {
    bool escape = false;      // an "=" is waiting for its byte
    bool pending_cr = false;  // the last byte was CR
    bool line_start = true;   // just after CR LF: a leading ".." loses one dot
    bool unstuff = true;      // false: the dot-stuffing is already undone
};

// Decodes a raw article body (after the "222" line, dot-stuffed, without the final ".").
DecodedArticle decode_article(std::string_view body_raw);
// Same, decoding into `out` (cleared first); returns whether the article checks out:
// a "=ybegin" and a "=yend" line are present, the decoded length agrees with "=yend size=" and
// with "=ypart begin/end", and the CRC32 ("pcrc32", or "crc32" of a single-part article) matches.
// `dot_stuffed` false: the transport has already removed the NNTP dot-stuffing.
bool decode_article_into(std::string_view body_raw, std::string& out, YencMeta& meta, bool dot_stuffed = true);

// Decodes yEnc data bytes (no header lines) into `out`, which must hold at least `n` bytes + 32.
// Returns the number of bytes written.
size_t yenc_decode_data(const char* in, size_t n, char* out, YencDecodeState& state);
size_t yenc_decode_data_scalar(const char* in, size_t n, char* out, YencDecodeState& state);
// Avx2Vpclmul: the AVX2 decoder with its CRC folded by 256-bit carry-less multiplies.
enum class YencDecodePath { Builtin, Ssse3, Avx2, Avx2Vpclmul, Avx512 };
// Whether this processor runs `path`.
bool yenc_decode_path_available(YencDecodePath path);
// The path in use.
YencDecodePath yenc_decoder_path();
// For tests and benchmarks: use `path` from now on, when this processor runs it. Returns the path
// that was in use before.
YencDecodePath yenc_decoder_use(YencDecodePath path);
// True when a vectorised path is in use.
bool yenc_decoder_accelerated();
// Label of the decoder in use, for log lines.
const char* yenc_decoder_label();
// Label of `path` ("AVX-512", "AVX2 + VPCLMULQDQ", "AVX2", "SSSE3", "built-in").
const char* yenc_decode_path_label(YencDecodePath path);
// The instruction sets `path` needs, for the words of a skipped test or benchmark.
const char* yenc_decode_path_needs(YencDecodePath path);

// CRC32 (gzip polynomial), continuing from `crc` (0 to start), as zlib's crc32.
uint32_t yenc_crc32(uint32_t crc, const void* data, size_t n);

// Whether a file size announced by "=ybegin size=" fits the NZB's sizes of the file's `segments`
// articles (`nzb_bytes`, their sum; 0 when not known): articles carry the data yEnc-encoded, which
// takes between about one and two bytes per data byte, plus their headers.
bool yenc_size_agrees(long long announced, long long nzb_bytes, size_t segments);

// Header pairs of one "=y..." line (without CR LF) into `meta`.
void yenc_parse_header_line(std::string_view line, YencMeta& meta);

}  // namespace nimbex
