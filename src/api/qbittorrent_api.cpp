/*
 * Talks to a qBittorrent server through a cookie session held in the object. Requests go through
 * send(), which adds the stored cookies and takes new ones from the answer, so the cookie received
 * in connect() authorises the later listing calls. Where the server demands a login, connect() has
 * to come first: the listing calls do not check _connected themselves. Failures end as false, an
 * empty list or no value.
 */
#include "src/api/qbittorrent_api.h"

#include <cctype>
#include <stdexcept>

#include "src/api/client_util.h"
#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_format.h"

namespace nimbex {

using namespace std::chrono_literals;

namespace {

const Logger& logger() {
    static const Logger l("src.api.qbittorrent_api");
    return l;
}

using text::lower;

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

QBittorrentAPI::QBittorrentAPI(std::string url, std::string username, std::string password)
    : _url(api::strip_trailing_slashes(std::move(url))), _username(std::move(username)), _password(std::move(password)) {
    // Registered at construction, before a request can carry the password or an error text can
    // quote it.
    secrets::remember(_password);
}

namespace {

// One call through the session: sends its cookies, keeps what the server sets.
template <class Session>
HttpResponse send(Session& session, HttpRequest req) {
    std::string cookie;
    // Joins the pairs into one header value: cookies a=1 and b=2 become "a=1; b=2". With no
    // cookies the header is left out altogether.
    for (const auto& [name, value] : session.cookies) {
        if (!cookie.empty()) cookie += "; ";
        cookie += name + "=" + value;
    }
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    HttpResponse r = HttpClient::perform(req);
    for (const auto& [name, value] : r.headers) {
        // An exact comparison, so it relies on HttpClient delivering header names in lower case.
        if (name != "set-cookie") continue;
        const std::string_view line(value);
        const std::string_view pair = line.substr(0, line.find(';'));
        // Splits at the first '=', so a value may hold more of them: "SID=ab=c; path=/" gives the
        // name "SID" and the value "ab=c". The attributes after the first ';' were cut off above.
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string cname = trim(pair.substr(0, eq));
        const std::string cvalue = trim(pair.substr(eq + 1));
        if (cname.empty()) continue;
        if (lower(std::string(line)).find("max-age=0") != std::string::npos) {
            // A lifetime of zero is how a server withdraws a cookie, for instance at logout;
            // keeping it would send a dead session along.
            session.cookies.erase(cname);
            continue;
        }
        // Session cookies are credentials: never let them reach a log line.
        secrets::remember(cvalue);
        session.cookies[cname] = cvalue;
    }
    return r;
}

}  // namespace

bool QBittorrentAPI::connect() {
    try {
        if (!_password.empty() && api::is_plain_http(_url))
            logger().warning("qBittorrent: the password is sent over a plain http connection to {}", _url);
        HttpRequest req = api::make_request("POST", _url + "/api/v2/auth/login", 10s);
        req.body = api::form_encode({{"username", _username}, {"password", _password}});
        req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        const HttpResponse r = send(_session, std::move(req));
        if (!r.error.empty()) throw std::runtime_error(r.error);
        // The status alone does not prove a login: qBittorrent can answer 200 with another body
        // when the credentials are wrong, so the text has to match too.
        _connected = r.status == 200 && r.body == "Ok.";
        if (_connected)
            logger().info("qBittorrent: Connected.");
        else
            logger().warning("qBittorrent: Login failed ({})", r.status);
        return _connected;
    } catch (const std::exception& e) {
        logger().error("qBittorrent: Connection error: {}", api::hide(e.what(), {_password}));
        return false;
    }
}

// Ends the session on the server, then clears the flag whatever came of it. A transport error is
// ignored as well, since the response is not looked at. Cookies stay in _session unless the
// server's answer expires them.
void QBittorrentAPI::disconnect() {
    try {
        send(_session, api::make_request("POST", _url + "/api/v2/auth/logout", 5s));
    } catch (...) {
        // The logout is a courtesy: its failure changes nothing here.
    }
    _connected = false;
}

// An empty list can mean no finished torrents, a refused request or a failure. Transport errors
// and unusable answers are logged; a status other than 200, such as 403 without a login, returns
// quietly.
std::vector<Json> QBittorrentAPI::get_completed() {
    try {
        const HttpResponse r =
            send(_session, api::make_request("GET", _url + "/api/v2/torrents/info?filter=completed", 10s));
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return {};
        const Json doc = json_parse(r.body);
        if (!doc.is_array()) throw std::runtime_error("the answer is not a list");
        return std::vector<Json>(doc.begin(), doc.end());
    } catch (const std::exception& e) {
        logger().error("qBittorrent: Error fetching torrents: {}", api::hide(e.what(), {_password}));
        return {};
    }
}

std::vector<std::string> QBittorrentAPI::get_content_paths(const std::string& torrent_hash) {
    try {
        const HttpResponse r = send(
            _session, api::make_request("GET", _url + "/api/v2/torrents/files?" + api::form_encode({{"hash", torrent_hash}}), 10s));
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return {};
        const Json doc = json_parse(r.body);
        if (!doc.is_array()) throw std::runtime_error("the answer is not a list");
        std::vector<std::string> names;
        for (const Json& f : doc) {
            const auto it = f.is_object() ? f.find("name") : f.end();
            // One record without a text name voids the whole list: the throw leads to an empty
            // result, so a caller does not mistake part of a torrent's files for all of them.
            if (!f.is_object() || it == f.end() || !it->is_string())
                throw std::runtime_error("a file record has no name");
            names.push_back(it->get<std::string>());
        }
        return names;
    } catch (const std::exception& e) {
        logger().error("qBittorrent: Error fetching content: {}", api::hide(e.what(), {_password}));
        return {};
    }
}

// Keeps two cases apart: no value means the call failed or the torrent was not found, while an
// empty string means the torrent was listed without a save_path. Nothing is logged here.
std::optional<std::string> QBittorrentAPI::get_save_path(const std::string& torrent_hash) {
    try {
        const HttpResponse r = send(
            _session, api::make_request("GET", _url + "/api/v2/torrents/info?" + api::form_encode({{"hashes", torrent_hash}}), 10s));
        if (!r.error.empty() || r.status != 200) return std::nullopt;
        const Json doc = json_parse(r.body);
        // An unknown hash gives an empty list, so emptiness is tested before front(), which needs
        // an element.
        if (!doc.is_array() || doc.empty() || !doc.front().is_object()) return std::nullopt;
        const auto it = doc.front().find("save_path");
        if (it == doc.front().end()) return std::string();
        return api::json_text(*it);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace nimbex
