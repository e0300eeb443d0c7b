/*
 * Reduces an HTML page to its text and decodes character references. visible_text copies what lies
 * between tags, using tag_end to step over each tag, and hands the result to unescape. That order
 * matters: "&lt;b&gt;" is still encoded while tags are removed, so it comes out as the text "<b>".
 * unescape makes one pass from left to right and does not look again at what it wrote, so
 * "&amp;lt;" gives "&lt;".
 */
#include "src/utils/html_text.h"

#include <algorithm>
#include <cstring>

#include "src/utils/html_entities.h"
#include "src/utils/text_codec.h"

namespace nimbex::html {

namespace {

// Plain ASCII tests, independent of the locale; the bytes of a multi-byte UTF-8 character are not
// alphanumeric here.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Windows-1252 meanings of the C1 range, as HTML 5 reads "&#128;" and its neighbours.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                              0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Writes the code point `n` as UTF-8. Zero, surrogates and values past 0x10FFFF become U+FFFD;
// other control characters and noncharacters caught by `invalid` add nothing. 128 takes kC1[0],
// the euro sign.
void append_numeric(std::string& out, unsigned long long n) {
    if (n == 0) return text::utf8_append(out, 0xFFFD);
    if (n == 0x0D) return text::utf8_append(out, 0x0D);
    if (n >= 0x80 && n <= 0x9F) return text::utf8_append(out, kC1[n - 0x80]);
    if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return text::utf8_append(out, 0xFFFD);
    // The last test finds the final two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    const bool invalid = (n >= 0x01 && n <= 0x08) || n == 0x0B || (n >= 0x0E && n <= 0x1F) || n == 0x7F ||
                         (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE;
    if (!invalid) text::utf8_append(out, char32_t(n));
}

// The binary search relies on the table's bytewise order. Names are case-sensitive, and an unknown
// one gives null.
const char* find_named(std::string_view name) {
    using detail::kNamedReferenceCount;
    using detail::kNamedReferences;
    const auto* end = kNamedReferences + kNamedReferenceCount;
    const auto* it = std::lower_bound(kNamedReferences, end, name,
                                      [](const detail::NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
    if (it != end && std::string_view(it->name) == name) return it->value;
    return nullptr;
}

// `word` must be lower case already, since only the page's side is lowered.
bool starts_with_ci(std::string_view s, size_t at, std::string_view word) {
    if (at + word.size() > s.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (lower(s[at + k]) != word[k]) return false;
    return true;
}

// Position after the ">" that ends the tag whose name starts at `i` (quoted attribute values may
// hold ">"); the end of the page when the tag is not closed.
size_t tag_end(std::string_view s, size_t i) {
    // A quote opens a value only after "=", with white space allowed between. In <a title="x>y">
    // the first ">" is skipped, while the apostrophe in <p don't> is an ordinary character.
    bool after_eq = false;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '>') return i + 1;
        if (c == '=') {
            after_eq = true;
        } else if (after_eq && (c == '"' || c == '\'')) {
            const size_t close = s.find(c, i + 1);
            if (close == std::string_view::npos) return s.size();
            i = close;
            after_eq = false;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
            after_eq = false;
        }
        ++i;
    }
    return s.size();
}

}  // namespace

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        // From here `i` stands after the "&". When no reference is recognised, just the "&" is
        // written and the following characters are scanned as text.
        i = amp + 1;
        if (i < s.size() && s[i] == '#') {
            const bool hex = i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X');
            size_t j = i + (hex ? 2 : 1);
            const size_t digits_start = j;
            unsigned long long n = 0;
            for (; j < s.size(); ++j) {
                const int v = hex ? hex_value(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
                if (v < 0) break;
                // Growth stops once `n` exceeds 0x10FFFF, so a long run of digits cannot overflow,
                // and append_numeric still sees a value out of range.
                if (n <= 0x10FFFF) n = n * (hex ? 16 : 10) + unsigned(v);  // past the range it stays past it
            }
            if (j == digits_start) {
                out += '&';
                continue;
            }
            // The ";" is optional after a number: "&#65 b" gives "A b". A named reference needs
            // it.
            if (j < s.size() && s[j] == ';') ++j;
            append_numeric(out, n);
            i = j;
            continue;
        }
        size_t j = i;
        while (j < s.size() && j - i < 32 && is_alnum(s[j])) ++j;
        if (j > i && j < s.size() && s[j] == ';') {
            if (const char* value = find_named(s.substr(i, j - i))) {
                out += value;
                i = j + 1;
                continue;
            }
        }
        out += '&';
    }
    return out;
}

std::string visible_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, lt - i));
        i = lt;
        // Comments are tested before tags, because "<!" also passes as a tag and would end at the
        // first ">" inside the comment. An unclosed comment drops the rest of the page.
        if (s.compare(i, 4, "<!--") == 0) {
            const size_t close = s.find("-->", i + 4);
            i = close == std::string_view::npos ? s.size() : close + 3;
            continue;
        }
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (!(is_alpha(next) || next == '/' || next == '!' || next == '?')) {
            out += '<';  // a lone "<" is text
            ++i;
            continue;
        }
        const bool closing = next == '/';
        size_t name_start = i + (closing ? 2 : 1), name_end = name_start;
        while (name_end < s.size() && is_alnum(s[name_end])) ++name_end;
        std::string name;
        for (size_t k = name_start; k < name_end; ++k) name += lower(s[k]);
        // Nothing is written in place of a tag, so "a<br>b" becomes "ab".
        i = tag_end(s, name_end);
        if (!closing && (name == "script" || name == "style")) {
            // Raw text up to the element's end tag.
            const std::string end_tag = "</" + name;
            size_t k = i;
            while (k < s.size()) {
                k = s.find('<', k);
                if (k == std::string_view::npos) break;
                // The name must end here, so "</scripts>" does not close a script but "</SCRIPT >"
                // does. The size test comes first to keep the index inside the page.
                if (starts_with_ci(s, k, end_tag) && (k + end_tag.size() == s.size() || !is_alnum(s[k + end_tag.size()])))
                    break;
                ++k;
            }
            // Without an end tag the rest of the page counts as script or style and is dropped.
            i = k == std::string_view::npos || k >= s.size() ? s.size() : tag_end(s, k + end_tag.size());
        }
    }
    return unescape(out);
}

}  // namespace nimbex::html
