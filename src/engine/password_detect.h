#pragma once
// Archive passwords carried by an NZB: in its file name or in its head.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex {

// The password a name pattern finds in the NZB file's stem (trimmed, possibly empty), or
// std::nullopt. The file is not opened.
std::optional<std::string> detect_password(const std::filesystem::path& p);
// Every non-empty password the stem's patterns give, in pattern order, without repeats.
std::vector<std::string> password_candidates_from_name(const std::filesystem::path& p);
// The stem without the " {{ <password> }}" tags the upload side puts into NZB names (blanks before
// a tag go with it): a password never becomes a folder name.
std::string strip_password_tags(std::string_view stem);
// First and last character with "*" between; "***" for up to two characters.
std::string _mask_pw(const std::optional<std::string>& pw);

}  // namespace nimbex
