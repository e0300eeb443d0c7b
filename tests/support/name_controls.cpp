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
            {"LF", 0x0A},      {"ESC", 0x1B},     {"DEL", 0x7F},     {"U+0080", 0x80},  {"NEL", 0x85},
            {"CSI", 0x9B},     {"U+009F", 0x9F},  {"ALM", 0x061C},   {"ZWSP", 0x200B},  {"ZWNJ", 0x200C},
            {"ZWJ", 0x200D},   {"LRM", 0x200E},   {"RLM", 0x200F},   {"LS", 0x2028},    {"PS", 0x2029},
            {"LRE", 0x202A},   {"RLO", 0x202E},   {"LRI", 0x2066},   {"PDI", 0x2069},   {"BOM", 0xFEFF},
        };
        std::vector<NameControl> v;
        for (const auto& [label, code] : codes) {
            const std::string escaped = code == '\n'                 ? "\\n"
                                        : code < 0x20 || code == 0x7F ? fmt::format("\\x{:02x}", uint32_t(code))
                                                                      : fmt::format("\\u{:04x}", uint32_t(code));
            v.push_back({label, code, utf8_of(code), escaped});
        }
        return v;
    }();
    return all;
}

bool is_name_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool has_name_control(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            ++i;
            continue;
        }
        char32_t code = n == 1 ? c : c & (0x7F >> n);
        bool valid = true;
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            valid = valid && (d & 0xC0) == 0x80;
            code = (code << 6) | (d & 0x3F);
        }
        if (!valid) {
            ++i;
            continue;
        }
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
