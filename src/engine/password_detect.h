#pragma once
// Archive passwords carried by an NZB: in its file name or in its head.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex {

// The password the first of the password forms (src/utils/password_tags.h) finds in the NZB file's
// stem, decoded once (trimmed, possibly empty), or std::nullopt. The stem is read between the
// fences the maskers read it between (user info and link passwords, also of the path around it).
// The file is not opened.
std::optional<std::string> detect_password(const std::filesystem::path& p);
// Every non-empty password the stem's forms give, in form order, without repeats: of the stem
// decoded once, then as written.
std::vector<std::string> password_candidates_from_name(const std::filesystem::path& p);
// The stem as written, without the tags of every password form (blanks before a tag go with it)
// and with its control characters replaced: the name a job, a queue row or a result folder gets.
// Nothing decoded is ever part of it, and a password never is.
std::string strip_password_tags(std::string_view stem);
// First and last character with "*" between; "***" for up to two characters.
std::string _mask_pw(const std::optional<std::string>& pw);

}  // namespace nimbex
