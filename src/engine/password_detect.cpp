#include "src/engine/password_detect.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>

namespace nimbex {

namespace {

bool is_ws(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ws(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// File name without its last extension.
std::string stem_of(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

bool ieq_at(std::string_view s, size_t i, std::string_view word) {
    if (i + word.size() > s.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
    return true;
}

// Shortest run of at least one character other than a line break, from `start` up to `close`.
std::optional<std::string> shortest_until(std::string_view s, size_t start, std::string_view close) {
    for (size_t j = start + 1; j + close.size() <= s.size(); ++j) {
        if (s[j - 1] == '\n') return std::nullopt;
        if (s.compare(j, close.size(), close) == 0) return std::string(s.substr(start, j - start));
    }
    return std::nullopt;
}

// "{{...}}" and "{...}".
std::optional<std::string> braces(std::string_view s, std::string_view open, std::string_view close) {
    for (size_t i = s.find(open); i != std::string_view::npos; i = s.find(open, i + 1)) {
        if (auto r = shortest_until(s, i + open.size(), close)) return r;
    }
    return std::nullopt;
}

// "[...]" at the end of the stem (blanks after it allowed), unless it holds a year or resolution.
std::optional<std::string> end_bracket(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
    if (e == 0 || s[e - 1] != ']') return std::nullopt;
    size_t b = e - 1;
    while (b > 0 && s[b - 1] != '[' && s[b - 1] != ']') --b;
    if (b == 0 || s[b - 1] != '[' || b == e - 1) return std::nullopt;
    std::string inner(s.substr(b, e - 1 - b));
    auto all_digits = [](std::string_view v) {
        if (v.empty()) return false;
        for (char c : v)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (inner.size() == 4 && all_digits(inner)) return std::nullopt;
    if (inner.size() >= 2 && inner.back() == 'p' && all_digits(std::string_view(inner).substr(0, inner.size() - 1)))
        return std::nullopt;
    return inner;
}

bool is_sep(char c) { return is_ws(static_cast<unsigned char>(c)) || c == '=' || c == '_' || c == '-'; }

// "(pw<sep>...)" / "(pass<sep>...)", the word in any letter case.
std::optional<std::string> paren_word(std::string_view s, std::string_view word) {
    for (size_t i = 0; i + 1 + word.size() < s.size(); ++i) {
        if (s[i] != '(' || !ieq_at(s, i + 1, word)) continue;
        size_t sep0 = i + 1 + word.size();
        size_t sep_end = sep0;
        while (sep_end < s.size() && is_sep(s[sep_end])) ++sep_end;
        for (size_t k = sep_end; k > sep0; --k) {  // the separator run gives back from its end
            if (auto r = shortest_until(s, k, ")")) return r;
        }
    }
    return std::nullopt;
}

// "[._]pw<sep><run>" / "[._]pass<sep><run>", the run free of blanks, "." and "_".
std::optional<std::string> dotted_word(std::string_view s, std::string_view word) {
    auto in_run = [](char c) { return !is_ws(static_cast<unsigned char>(c)) && c != '.' && c != '_'; };
    for (size_t i = 0; i + 1 + word.size() < s.size(); ++i) {
        if ((s[i] != '.' && s[i] != '_') || !ieq_at(s, i + 1, word)) continue;
        size_t sep0 = i + 1 + word.size();
        size_t sep_end = sep0;
        while (sep_end < s.size() && is_sep(s[sep_end])) ++sep_end;
        for (size_t k = sep_end; k > sep0; --k) {
            size_t e = k;
            while (e < s.size() && in_run(s[e])) ++e;
            if (e > k) return std::string(s.substr(k, e - k));
        }
    }
    return std::nullopt;
}

// "-pass" directly followed by four or more of [A-Za-z0-9!@#$%^&*], case as written.
std::optional<std::string> dash_pass(std::string_view s) {
    auto ok = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!@#$%^&*").find(c) != std::string_view::npos; };
    for (size_t i = s.find("-pass"); i != std::string_view::npos; i = s.find("-pass", i + 1)) {
        size_t b = i + 5, e = b;
        while (e < s.size() && static_cast<unsigned char>(s[e]) < 0x80 && ok(s[e])) ++e;
        if (e - b >= 4) return std::string(s.substr(b, e - b));
    }
    return std::nullopt;
}

using Pattern = std::function<std::optional<std::string>(std::string_view)>;

const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> list = {
        [](std::string_view s) { return braces(s, "{{", "}}"); },
        [](std::string_view s) { return braces(s, "{", "}"); },
        [](std::string_view s) { return end_bracket(s); },
        [](std::string_view s) { return paren_word(s, "pw"); },
        [](std::string_view s) { return paren_word(s, "pass"); },
        [](std::string_view s) { return dotted_word(s, "pw"); },
        [](std::string_view s) { return dotted_word(s, "pass"); },
        [](std::string_view s) { return dash_pass(s); },
    };
    return list;
}

}  // namespace

std::optional<std::string> detect_password(const std::filesystem::path& p) {
    std::string stem = stem_of(p);
    for (const auto& pat : patterns())
        if (auto r = pat(stem)) return trim(*r);
    return std::nullopt;
}

std::vector<std::string> password_candidates_from_name(const std::filesystem::path& p) {
    std::string stem = stem_of(p);
    std::vector<std::string> out;
    bool double_braces = false;
    for (size_t i = 0; i < patterns().size(); ++i) {
        // A "{{...}}" tag also matches the single-brace pattern, with a brace inside: not a candidate.
        if (i == 1 && double_braces) continue;
        if (auto r = patterns()[i](stem)) {
            if (i == 0) double_braces = true;
            std::string t = trim(*r);
            if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
        }
    }
    return out;
}

std::string strip_password_tags(std::string_view stem) {
    std::string out;
    size_t from = 0;  // first byte not yet copied
    for (size_t i = stem.find("{{"); i != std::string_view::npos;) {
        const size_t close = stem.find("}}", i + 2);
        if (close == std::string_view::npos) break;
        const size_t line_break = stem.find_first_of("\r\n", i + 2);
        if (line_break < close) {  // a tag never spans lines
            i = stem.find("{{", i + 1);
            continue;
        }
        size_t b = i;
        while (b > from && is_ws(static_cast<unsigned char>(stem[b - 1]))) --b;
        out.append(stem.substr(from, b - from));
        from = close + 2;
        i = stem.find("{{", from);
    }
    out.append(stem.substr(from));
    return out;
}

std::string _mask_pw(const std::optional<std::string>& pw) {
    if (!pw) return "***";
    // Count code points, not bytes.
    std::vector<std::string_view> chars;
    std::string_view s = *pw;
    for (size_t i = 0; i < s.size();) {
        size_t j = i + 1;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        chars.push_back(s.substr(i, j - i));
        i = j;
    }
    if (chars.size() <= 2) return "***";
    return std::string(chars.front()) + std::string(chars.size() - 2, '*') + std::string(chars.back());
}

}  // namespace nimbex
