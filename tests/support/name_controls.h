#pragma once
// The characters no name from outside may carry, for tables of cases, and a check that finds any
// of them in a text by decoding it on its own (not through the code under test).
#include <string>
#include <string_view>
#include <vector>

namespace nimbex::testing {

struct NameControl {
    const char* label;
    char32_t code;
    std::string utf8;
    std::string escaped;  // as the log shows it: "\\n", "\\x1b", "\\u202e", "\\U000e0001"
};

// One of each kind and the ends of each range: LF, ESC, DEL, C1 (NEL and CSI among them), the
// line and paragraph separators, the bidirectional controls, the invisible and format characters
// of the default-ignorable class (soft hyphen, joiners, variation selectors, tag characters, ...),
// the Hangul fillers and the annotation controls.
const std::vector<NameControl>& name_controls();

// Bytes that are not UTF-8 (a lone C1 byte an 8-bit terminal reads as CSI, a cut or overlong
// sequence, a surrogate), and what a name or a log line shows in their place.
struct NotUtf8 {
    const char* label;
    std::string bytes;
    std::string shown;  // U+FFFD for each malformed piece
};
const std::vector<NotUtf8>& not_utf8();

// True for every code point a name must not carry.
bool is_name_control(char32_t code);
// True when the text holds any such character or bytes that are not UTF-8.
bool has_name_control(std::string_view text);

std::string utf8_of(char32_t code);
// Every byte as "%XX", as an address or a query writes a character.
std::string percent_encoded(std::string_view text);

}  // namespace nimbex::testing
