#include "src/utils/nzblnk_parser.h"

#include <cctype>

#include "src/core/logging_manager.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger logger("src.utils.nzblnk_parser");
    return logger;
}

// Length in bytes of a white-space character at `s[i]` (ASCII and the Unicode spaces), else 0.
size_t space_at(std::string_view s, size_t i) {
    auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
        unsigned char b = u(i + 1), d = u(i + 2);
        if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;                                   // U+1680
        if (c == 0xE2 && b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;                                   // U+205F
        if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;                                   // U+3000
    }
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = space_at(s, b);
        if (!n) break;
        b += n;
    }
    s.remove_prefix(b);
    // From the end: try the widths a space can have.
    for (bool cut = true; cut && !s.empty();) {
        cut = false;
        for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
            if (space_at(s, s.size() - w) == w) {
                s.remove_suffix(w);
                cut = true;
                break;
            }
        }
    }
    return s;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes to UTF-8 text, each malformed sequence replaced by U+FFFD.
std::string utf8_replace(std::string_view in) {
    static const std::string kRep = "\xEF\xBF\xBD";
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
        if (len == 0) {
            out += kRep;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            auto b = static_cast<unsigned char>(in[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        }
        if (k == len) out.append(in.substr(i, len));
        else out += kRep;
        i += k;
    }
    return out;
}

// Percent-decoding; with `plus` a "+" becomes a blank first.
std::string unquote(std::string_view s, bool plus) {
    std::string bytes;
    bytes.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (plus && c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_replace(bytes);
}

// First `n` code points.
std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

std::string _first(const std::vector<std::string>& values) { return values.empty() ? std::string() : values.front(); }

std::optional<NzbLink> parse_nzblnk(std::string_view uri) {
    if (uri.empty()) return std::nullopt;
    std::string_view link = trim_unicode(uri);
    if (link.size() < 7) return std::nullopt;
    for (size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(link[i])) != "nzblnk:"[i]) return std::nullopt;
    std::string_view rest = link.substr(7);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    while (!rest.empty() && rest.front() == '?') rest.remove_prefix(1);

    std::vector<std::string> t, h, p, g;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t amp = rest.find('&', pos);
        std::string_view field = rest.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!field.empty()) {
            size_t eq = field.find('=');
            std::string key = unquote(field.substr(0, eq), true);
            std::string value = eq == std::string_view::npos ? std::string() : unquote(field.substr(eq + 1), true);
            if (key == "t") t.push_back(std::move(value));
            else if (key == "h") h.push_back(std::move(value));
            else if (key == "p") p.push_back(std::move(value));
            else if (key == "g") g.push_back(std::move(value));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    NzbLink r{_first(t), _first(h), _first(p), _first(g)};
    if (r.title.empty() && r.header.empty()) {
        // The quoted link may carry a password in any of its forms: it never reaches the log.
        log().warning("NZBLNK: Missing both title and header in: {}", first_chars(secrets::mask_nzblnk(link), 80));
        return std::nullopt;
    }
    for (std::string* f : {&r.title, &r.header, &r.password, &r.group})
        if (!f->empty()) *f = unquote(*f, false);
    log().info("NZBLNK parsed: title='{}', header='{}...', password={}", r.title, first_chars(r.header, 20),
               r.password.empty() ? "NONE" : "***");
    return r;
}

}  // namespace nimbex
