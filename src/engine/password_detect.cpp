#include "src/engine/password_detect.h"

#include <algorithm>
#include <string_view>

#include "src/utils/password_tags.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace {

// File name without its last extension.
std::string stem_of(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

}  // namespace

std::optional<std::string> detect_password(const std::filesystem::path& p) {
    const pwtags::Found f = pwtags::first_password(stem_of(p));
    if (!f.any) return std::nullopt;
    return f.password;
}

std::vector<std::string> password_candidates_from_name(const std::filesystem::path& p) {
    const std::string stem = stem_of(p);
    std::vector<std::string> out;
    auto take = [&](std::string_view name) {
        for (const pwtags::Hit& h : pwtags::read(name)) {
            std::string t(name.substr(h.pw_begin, h.pw_end - h.pw_begin));
            if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
        }
    };
    // The name decoded once is what detection reads; as written it may hold a password with a "%" in it.
    const pwtags::Decoded d = pwtags::percent_decode_once(stem);
    take(d.text);
    if (d.text != stem) take(stem);
    return out;
}

std::string strip_password_tags(std::string_view stem) {
    // Cut again once controls are "_": a line break that kept a tag from being read would make one.
    return pwtags::strip(paths::replace_controls(pwtags::strip(stem)));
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
