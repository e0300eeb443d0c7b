#include "src/engine/password_detect.h"

#include <algorithm>
#include <string_view>

#include "src/utils/password_tags.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace {

// File name without its last extension, with the fences the whole path gives it (in both its
// readings): a user info or link that starts before the last "/" reaches into the name as the
// maskers read it.
struct Stem {
    std::string text;
    std::vector<std::pair<size_t, size_t>> fences;
};
Stem stem_of(const std::filesystem::path& p) {
    const std::string whole = p.string();
    std::string name = p.filename().string();
    const size_t at = whole.size() - name.size();  // the file name ends the path
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0 && dot + 1 != name.size())
        name.resize(dot);
    std::vector<std::pair<size_t, size_t>> fences;
    if (at > 0 && std::string_view(whole).substr(at, name.size()) == name)
        fences = pwtags::clip(pwtags::fences_in_both(whole, false), at, at + name.size());
    return {std::move(name), std::move(fences)};
}

}  // namespace

std::optional<std::string> detect_password(const std::filesystem::path& p) {
    const Stem stem = stem_of(p);
    const pwtags::Found f = pwtags::first_password(stem.text, stem.fences);
    if (!f.any) return std::nullopt;
    return f.password;
}

std::vector<std::string> password_candidates_from_name(const std::filesystem::path& p) {
    // The name decoded once is what detection reads; as written it may hold a password with a "%" in it.
    std::vector<std::string> out;
    const Stem stem = stem_of(p);
    for (std::string& t : pwtags::passwords(stem.text, stem.fences))
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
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
