/*
 * Supplies test tables of unwanted characters and malformed bytes, together with a checker that
 * decodes UTF-8 by hand. The tables are built once on first use and handed out by reference.
 * has_name_control() walks a text sequence by sequence and passes each decoded code point to
 * is_name_control(), which holds the ranges. Each code in name_controls() lies in one of those
 * ranges, so a change to either has to keep them in step.
 */
#include "tests/support/name_controls.h"

#include <QString>

#include <fmt/format.h>

namespace nimbex::testing {

std::string utf8_of(char32_t code) {
    const auto units = QChar::fromUcs4(code);  // one character: a U+FEFF is kept, not read as a byte order mark
    return QStringView(units).toUtf8().toStdString();
}

const std::vector<NameControl>& name_controls() {
    static const std::vector<NameControl> all = [] {
        const std::pair<const char*, char32_t> codes[] = {
            {"LF", 0x0A},          {"ESC", 0x1B},         {"DEL", 0x7F},       {"U+0080", 0x80},    {"NEL", 0x85},
            {"CSI", 0x9B},         {"U+009F", 0x9F},      {"ALM", 0x061C},     {"ZWSP", 0x200B},    {"ZWNJ", 0x200C},
            {"ZWJ", 0x200D},       {"LRM", 0x200E},       {"RLM", 0x200F},     {"LS", 0x2028},      {"PS", 0x2029},
            {"LRE", 0x202A},       {"RLO", 0x202E},       {"LRI", 0x2066},     {"PDI", 0x2069},     {"BOM", 0xFEFF},
            {"SHY", 0x00AD},       {"CGJ", 0x034F},       {"KIVAQ", 0x17B4},   {"FVS1", 0x180B},    {"MVS", 0x180E},
            {"FVS4", 0x180F},      {"WJ", 0x2060},        {"U+2064", 0x2064},  {"U+2065", 0x2065},  {"ISS", 0x206A},
            {"NODS", 0x206F},      {"VS1", 0xFE00},       {"VS16", 0xFE0F},    {"U+FFF0", 0xFFF0},  {"IAA", 0xFFF9},
            {"IAT", 0xFFFB},       {"U+1BCA0", 0x1BCA0},  {"U+1D17A", 0x1D17A}, {"U+E0000", 0xE0000}, {"LANG", 0xE0001},
            {"TAG-A", 0xE0041},    {"CANCEL", 0xE007F},   {"VS17", 0xE0100},   {"VS256", 0xE01EF},  {"U+E0FFF", 0xE0FFF},
            {"HCF", 0x115F},       {"HJF", 0x1160},       {"HF", 0x3164},      {"HWHF", 0xFFA0},
        };
        std::vector<NameControl> v;
        for (const auto& [label, code] : codes) {
            const std::string escaped = code == '\n'                  ? "\\n"
                                        : code < 0x20 || code == 0x7F ? fmt::format("\\x{:02x}", uint32_t(code))
                                        : code > 0xFFFF               ? fmt::format("\\U{:08x}", uint32_t(code))
                                                                      : fmt::format("\\u{:04x}", uint32_t(code));
            v.push_back({label, code, utf8_of(code), escaped});
        }
        return v;
    }();
    return all;
}

const std::vector<NotUtf8>& not_utf8() {
    // U+FFFD in UTF-8. A cut sequence that began well counts as one piece, while each byte of the
    // overlong and surrogate cases is a piece of its own.
    static const std::string R = "\xEF\xBF\xBD";
    static const std::vector<NotUtf8> all = {
        {"x80", "\x80", R},          {"x9B", "\x9B", R},          {"x9F", "\x9F", R},
        {"cut", "\xE2\x80", R},      {"over", "\xC0\xAF", R + R}, {"surr", "\xED\xA0\x80", R + R + R},
        {"xFF", "\xFF", R},
    };
    return all;
}

// Tab, CR and LF count as well, since the first test takes everything below 0x20.
bool is_name_control(char32_t c) {
    // C0, DEL, C1, the separators, the bidi controls, the annotation controls and Unicode's
    // Default_Ignorable_Code_Point (which holds the Hangul fillers).
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F ||
           c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) ||
           (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Malformed bytes end the walk with true at once; an empty text gives false.
bool has_name_control(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length. 0 marks a byte that can't start a sequence: a stray
        // continuation byte, C0 and C1 (which could only begin overlong forms), and F5 upwards.
        const size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return true;
        // The mask keeps the payload bits of the lead byte: for n = 3 it is 0x0F. E2 80 AE starts
        // as 0x2, becomes 0x80 after the second byte and 0x202E after the third.
        char32_t code = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return true;
            code = (code << 6) | (d & 0x3F);
        }
        // The smallest code that needs this length; anything lower is overlong. Two-byte forms
        // need no limit here because their lead starts at C2.
        const char32_t least = n == 3 ? 0x800 : n == 4 ? 0x10000 : 0;
        if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return true;
        if (is_name_control(code)) return true;
        i += n;
    }
    return false;
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("%{:02X}", c);
    return out;
}

}  // namespace nimbex::testing
