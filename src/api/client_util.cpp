/*
 * Text and request helpers used by the API clients: they normalise addresses, build query strings,
 * scrub secrets from log text and fill in requests. They keep no state of their own. form_encode
 * and hide each rewrite their text piece by piece from left to right, and hide ends with the
 * shared mask.
 */
#include "src/api/client_util.h"

#include <algorithm>

#include "src/utils/secret_mask.h"
#include "src/utils/text_format.h"

namespace nimbex::api {

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// An address shorter than seven characters just compares unequal; "https:/" does too.
bool is_plain_http(std::string_view url) { return text::lower(url.substr(0, 7)) == "http://"; }

std::string form_encode(const Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += HttpClient::url_encode(name);
        out += '=';
        // A form writes a blank as "+"; copied piece by piece (a replace in place of a longer
        // piece by a shorter one is what GCC 12 at -O3 takes for an overlapping copy).
        const std::string v = HttpClient::url_encode(value);
        // With v = "a%20b", blank is 1: "a" is copied, "+" added, pos becomes 4, and the last
        // round copies "b".
        for (size_t pos = 0;;) {
            const size_t blank = v.find("%20", pos);
            out.append(v, pos, blank == std::string::npos ? std::string::npos : blank - pos);
            if (blank == std::string::npos) break;
            out += '+';
            pos = blank + 3;
        }
    }
    return out;
}

std::string hide(std::string text, std::initializer_list<std::string_view> secrets_in_text) {
    for (std::string_view s : secrets_in_text) {
        if (s.empty()) continue;
        for (size_t pos = 0; (pos = text.find(s, pos)) != std::string::npos;) {
            text.replace(pos, s.size(), "***");
            // Steps over the stars just written; otherwise a secret such as "*" would match its
            // own replacement forever.
            pos += 3;
        }
    }
    return secrets::mask(text);
}

HttpRequest make_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = timeout;
    // A 30 s call may spend 15 s connecting, a 5 s call its whole 5 s.
    r.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(15));
    return r;
}

std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace nimbex::api
