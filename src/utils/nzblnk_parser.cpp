/*
 * Turns an "nzblnk:" link into its title, header, password and group. The link is trimmed, its
 * scheme checked and the rest split into fields, which are decoded one by one and gathered by key.
 * The first value of a repeated key wins, and the result is logged with its password hidden.
 */
#include "src/utils/nzblnk_parser.h"

#include <algorithm>
#include <cctype>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_codec.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger logger("src.utils.nzblnk_parser");
    return logger;
}

// Trims by whole characters: space_at gives the byte width of a space starting at a position, or 0
// when there is none.
std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = text::space_at(s, b);
        if (!n) break;
        b += n;
    }
    s.remove_prefix(b);
    // From the end: try the widths a space can have.
    for (bool cut = true; cut && !s.empty();) {
        cut = false;
        for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
            // A match counts only when the space fills exactly the last w bytes, so no character
            // is cut in half.
            if (text::space_at(s, s.size() - w) == w) {
                s.remove_suffix(w);
                cut = true;
                break;
            }
        }
    }
    return s;
}

}  // namespace

std::string _first(const std::vector<std::string>& values) { return values.empty() ? std::string() : values.front(); }

std::optional<NzbLink> parse_nzblnk(std::string_view uri) {
    if (uri.empty()) return std::nullopt;
    std::string_view link = trim_unicode(uri);
    // Keeps the indexing below in range; the seven scheme characters are then compared without
    // regard to case.
    if (link.size() < 7) return std::nullopt;
    for (size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(link[i])) != "nzblnk:"[i]) return std::nullopt;
    std::string_view rest = link.substr(7);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    while (!rest.empty() && rest.front() == '?') rest.remove_prefix(1);

    std::vector<std::string> t, h, p, g;
    size_t pos = 0;
    // With "<=", an empty rest or a trailing "&" yields one empty field, which is skipped.
    while (pos <= rest.size()) {
        size_t amp = rest.find('&', pos);
        std::string_view field = rest.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!field.empty()) {
            // Splitting comes before decoding, so encoded separators stay in the value:
            // "p=a%3Db%26c" gives "a=b&c". A field without "=" is a key with an empty value.
            size_t eq = field.find('=');
            std::string key = HttpClient::url_decode(field.substr(0, eq), true);
            std::string value = eq == std::string_view::npos ? std::string() : HttpClient::url_decode(field.substr(eq + 1), true);
            // Keys are case-sensitive, and unknown ones are ignored.
            if (key == "t") t.push_back(std::move(value));
            else if (key == "h") h.push_back(std::move(value));
            else if (key == "p") p.push_back(std::move(value));
            else if (key == "g") g.push_back(std::move(value));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    // Title and header are names the page shows and searches for: no control character.
    NzbLink r{paths::replace_controls(_first(t)), paths::replace_controls(_first(h)), _first(p), _first(g)};
    // An empty value counts as missing: "t=&h=" is refused just like a link with neither key.
    if (r.title.empty() && r.header.empty()) {
        // The quoted link may carry a password in any of its forms: it never reaches the log.
        log().warning("NZBLNK: Missing both title and header in: {}", text::utf8_prefix(secrets::mask_nzblnk(link), 80));
        return std::nullopt;
    }
    log().info("NZBLNK parsed: title='{}', header='{}...', password={}", secrets::mask_nzb_reference(r.title),
               text::utf8_prefix(secrets::mask_nzb_reference(r.header), 20),
               r.password.empty() ? "NONE" : "***");
    return r;
}

}  // namespace nimbex
