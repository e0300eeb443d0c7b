#pragma once
// UTF-8 text and character sets: replacement of malformed bytes, code-point counting, Unicode white
// space, and conversions to and from other charsets through the C library's iconv.
#include <string>
#include <string_view>

namespace nimbex::text {

// Bytes to UTF-8 text, each malformed sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_replace(std::string_view bytes);
// The bytes from `i` on that utf8_replace() keeps as one character (`valid`) or replaces by one
// U+FFFD: how many they are (at least one; `i` < the size).
size_t utf8_sequence_at(std::string_view bytes, size_t i, bool& valid);

// Number of code points of UTF-8 text (a stray continuation byte counts with its lead).
size_t utf8_length(std::string_view text);
// The first `n` code points.
std::string_view utf8_prefix(std::string_view text, size_t n);
// The code point at byte `i` of valid UTF-8 text; `i` moves past it.
char32_t utf8_next(std::string_view text, size_t& i);
void utf8_append(std::string& out, char32_t code_point);

// Length in bytes of a white-space character at `s[i]` (what Python's str.isspace accepts: ASCII
// blanks, U+001C..U+001F, U+0085, U+00A0 and the Unicode spaces), else 0.
size_t space_at(std::string_view s, size_t i);

// True when iconv knows the charset (any case; "latin-1" is ISO-8859-1).
bool charset_known(std::string_view charset);

// UTF-8 text encoded in `charset`, one character at a time: a character the charset cannot hold is
// written as its numeric reference "&#N;" (N decimal). Malformed input bytes count as U+FFFD.
// Throws std::invalid_argument("unknown encoding: <name>") for a charset iconv does not know.
std::string encode_charset(std::string_view utf8, std::string_view charset);

// Bytes in `charset` to UTF-8; invalid or truncated sequences become U+FFFD.
// Throws std::invalid_argument("unknown encoding: <name>") for a charset iconv does not know.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace nimbex::text
