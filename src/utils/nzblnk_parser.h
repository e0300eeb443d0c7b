#pragma once
// Reads an "nzblnk:" link: title, header name, archive password and newsgroup.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex {

struct NzbLink {
    std::string title;
    std::string header;
    std::string password;
    std::string group;
};

// The link's fields, or std::nullopt for empty input, another scheme, or a link that names
// neither title nor header. Never throws.
std::optional<NzbLink> parse_nzblnk(std::string_view uri);

// First element or "".
std::string _first(const std::vector<std::string>& values);

}  // namespace nimbex

namespace nimbex {

// A command-line or forwarded argument as a log line may show it: in an "nzblnk:" link (any
// letter case) the password values (`p=`) become "***"; any other text comes back unchanged.
std::string mask_nzblnk_password(std::string_view arg);

}  // namespace nimbex
