/*
 * Classifies file names by their endings and cuts numbered ones into a base and a run of digits.
 * The numbered forms go through split_numbered, which counts the digits at the end and then tests
 * the text before them for a fixed infix. The views it returns point into the caller's characters,
 * so they must not outlive that name.
 */
#include "src/engine/archive_names.h"

namespace nimbex::archive_names {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `s` ends with `tail` (given in lower case), ignoring ASCII letter case.
bool iends_with(std::string_view s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    // Cannot wrap below zero, because shorter names have already returned.
    const size_t off = s.size() - tail.size();
    for (size_t i = 0; i < tail.size(); ++i)
        if (lower_ascii(s[off + i]) != tail[i]) return false;
    return true;
}

// Length of the run of digits that ends `s`.
size_t trailing_digits(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && is_digit(s[s.size() - 1 - n])) ++n;
    return n;
}

// "<base><infix><digits>" with at least one digit.
std::optional<VolumeEnding> split_numbered(std::string_view name, std::string_view infix) {
    const size_t d = trailing_digits(name);
    if (d == 0) return std::nullopt;
    // "x.7z.001" with infix ".7z." gives head "x.7z.", base "x" and digits "001".
    const std::string_view head = name.substr(0, name.size() - d);
    if (!iends_with(head, infix)) return std::nullopt;
    return VolumeEnding{head.substr(0, head.size() - infix.size()), name.substr(name.size() - d)};
}

}  // namespace

bool is_par2(std::string_view name) { return iends_with(name, ".par2"); }

bool is_archive_volume(std::string_view name) {
    if (iends_with(name, ".7z") || iends_with(name, ".rar") || iends_with(name, ".zip")) return true;
    return split_numbered(name, ".7z.") || split_numbered(name, ".r") || split_numbered(name, ".z");
}

std::optional<VolumeEnding> split_7z_volume(std::string_view name) { return split_numbered(name, ".7z."); }

std::optional<VolumeEnding> split_rar_part(std::string_view name) {
    if (!iends_with(name, ".rar")) return std::nullopt;
    return split_numbered(name.substr(0, name.size() - 4), ".part");
}

bool is_later_rar_part(std::string_view name) {
    auto part = split_rar_part(name);
    if (!part) return false;
    // Compared as text, so a number of any length cannot overflow. The loop keeps the last digit:
    // "01" becomes "1", while "00" becomes "0" and counts as a later part.
    std::string_view n = part->digits;
    while (n.size() > 1 && n.front() == '0') n.remove_prefix(1);
    return n != "1";
}

}  // namespace nimbex::archive_names
