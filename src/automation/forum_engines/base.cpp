/*
 * Splits a board address into base URL and board id, and fills a post template from a JSON record.
 * Both are static and keep no state, so they can be called before a login. The address is cut from
 * left to right: scheme, network location, then fragment and query are split off and the path
 * remains. Template filling first turns the record into placeholder texts and locates the nzblnk
 * links, then walks the template once and picks plain or percent-encoded text by position.
 */
#include "src/automation/forum_engines/base.h"

#include <arpa/inet.h>

#include <stdexcept>
#include <vector>

#include "src/utils/http_client.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A bracketed host must be an IPv6 address (with an optional zone) or an IPvFuture literal.
void check_bracketed_host(const std::string& host) {
    // At least one hex digit, a dot and something after it are required: "v1.x" passes, "v.x" and
    // "v1." throw.
    if (!host.empty() && host[0] == 'v') {
        size_t i = 1;
        while (i < host.size() && is_hex(host[i])) ++i;
        if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size())
            throw std::invalid_argument("IPvFuture address is invalid");
        return;
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1)
        throw std::invalid_argument("An IPv4 address cannot be in brackets");
    std::string address = host;
    // "fe80::1%eth0" splits into the address "fe80::1" and the zone "eth0"; inet_pton gets the
    // address alone.
    const size_t pct = host.find('%');
    if (pct != std::string::npos) {
        const std::string zone = host.substr(pct + 1);
        if (zone.empty() || zone.find('%') != std::string::npos)
            throw std::invalid_argument("'" + host + "' does not appear to be an IPv4 or IPv6 address");
        address = host.substr(0, pct);
    }
    if (inet_pton(AF_INET6, address.c_str(), buf) != 1)
        throw std::invalid_argument("'" + host + "' does not appear to be an IPv4 or IPv6 address");
}

// Start positions of the "nzblnk:" links of a template and where each ends.
std::vector<std::pair<size_t, size_t>> nzblnk_spans(std::string_view tpl) {
    std::vector<std::pair<size_t, size_t>> spans;
    const std::string low = text::lower(tpl);
    size_t pos = 0;
    while ((pos = low.find("nzblnk:", pos)) != std::string::npos) {
        size_t end = pos + 7;
        while (end < tpl.size()) {
            const char c = tpl[end];
            if (c == ' ' || (c >= '\t' && c <= '\r') || c == '[' || c == '<' || c == '"' || c == '\'') break;
            ++end;
        }
        // The search goes on from the end of this link, so the spans are sorted and do not
        // overlap; render_template relies on that order.
        spans.emplace_back(pos, end);
        pos = end;
    }
    return spans;
}

}  // namespace

std::pair<std::string, std::string> BaseForumEngine::parse_forum_url(std::string_view input) {
    // Leading blanks and control characters go; tabs and line breaks go everywhere.
    size_t b = 0;
    while (b < input.size() && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    std::string url;
    for (char c : input.substr(b))
        if (c != '\t' && c != '\r' && c != '\n') url += c;

    std::string scheme;
    std::string_view rest = url;
    // Without a valid scheme before the colon the text stays whole, so a colon further on in a
    // path cuts nothing off.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
        bool valid = true;
        for (char c : rest.substr(0, colon))
            if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) valid = false;
        if (valid) {
            scheme = text::lower(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    std::string netloc;
    if (rest.substr(0, 2) == "//") {
        // The network location ends at the nearest of the three delimiters, or at the end of the
        // text when none follows.
        size_t delim = rest.size();
        for (char c : {'/', '?', '#'}) {
            const size_t w = rest.find(c, 2);
            if (w != std::string_view::npos) delim = std::min(delim, w);
        }
        netloc = std::string(rest.substr(2, delim - 2));
        rest.remove_prefix(delim);
        const bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
        if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
        if (open) {
            const size_t s = netloc.find('[') + 1;
            const size_t e = netloc.find(']', s);
            check_bracketed_host(netloc.substr(s, e == std::string::npos ? std::string::npos : e - s));
        }
    }
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view path = rest, query;
    const size_t qmark = rest.find('?');
    if (qmark != std::string_view::npos) {
        path = rest.substr(0, qmark);
        query = rest.substr(qmark + 1);
    }

    // The first "f" with a value; pairs without "=" or with an empty value do not count.
    std::string forum_id;
    size_t pos = 0;
    while (!query.empty() && pos <= query.size()) {
        const size_t amp = query.find('&', pos);
        const std::string_view pair =
            query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        const size_t eq = pair.find('=');
        // The name is compared after decoding; "f=&f=12" yields "12" because the first pair has
        // nothing after its "=".
        if (eq != std::string_view::npos && eq + 1 < pair.size() &&
            HttpClient::url_decode(pair.substr(0, eq), true) == "f") {
            forum_id = HttpClient::url_decode(pair.substr(eq + 1), true);
            break;
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }

    // The last segment is dropped: "/forum/forumdisplay.php" gives "/forum", and so does
    // "/forum/". A path without a slash is kept whole.
    const size_t slash = path.rfind('/');
    const std::string_view base_path = slash == std::string_view::npos ? path : path.substr(0, slash);
    return {scheme + "://" + netloc + std::string(base_path), forum_id};
}

std::string BaseForumEngine::render_template(std::string_view tpl, const Json& data) {
    if (!data.is_object() || data.empty()) return std::string(tpl);
    std::vector<std::pair<std::string, std::string>> fills;  // "{key}" -> text, in the data's order
    for (auto it = data.begin(); it != data.end(); ++it)
        fills.emplace_back("{" + it.key() + "}", json_value_text(it.value()));
    const auto spans = nzblnk_spans(tpl);
    size_t span = 0;

    std::string out;
    out.reserve(tpl.size() + 256);
    size_t i = 0;
    while (i < tpl.size()) {
        const size_t brace = tpl.find('{', i);
        if (brace == std::string_view::npos) {
            out.append(tpl.substr(i));
            break;
        }
        out.append(tpl.substr(i, brace - i));
        i = brace;
        const std::pair<std::string, std::string>* hit = nullptr;
        for (const auto& f : fills) {
            // The closing brace is part of the comparison, so the key "a" does not match at
            // "{ab}".
            if (tpl.compare(i, f.first.size(), f.first) == 0) {
                hit = &f;
                break;
            }
        }
        if (!hit) {
            // Just this brace is copied and the scan resumes right after it, so "{{name}" still
            // fills the inner placeholder.
            out += '{';
            ++i;
            continue;
        }
        while (span < spans.size() && spans[span].second <= i) ++span;
        // In "nzblnk:?t={t} {t}" the link runs from 0 up to 13. The first brace, at 10, lies
        // inside, and the value "a b" becomes "a%20b"; the second, at 14, lies past the end, so
        // span moves on and "a b" goes in as it is.
        const bool in_link = span < spans.size() && spans[span].first <= i;
        out += in_link ? HttpClient::url_encode(hit->second) : hit->second;
        i += hit->first.size();
    }
    return out;
}

}  // namespace nimbex
