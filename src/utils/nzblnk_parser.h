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
// neither title nor header. Values are decoded once, as the posting templates encode them and
// as other NZBLNK readers read them ("p%2541" is the password "p%41"); title and header carry no
// control character (each becomes "_"). Never throws.
std::optional<NzbLink> parse_nzblnk(std::string_view uri);

// First element or "".
std::string _first(const std::vector<std::string>& values);

}  // namespace nimbex
