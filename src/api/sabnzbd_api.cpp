/*
 * Drives a SABnzbd server through its single /api address, where the "mode" parameter picks the
 * action and the API key goes along in the query string. There is no session, so the calls need no
 * order among themselves. Queue and history share fetch_slots(), which turns failures into an
 * empty list without logging; the version check and the upload log exceptions with their secrets
 * masked.
 */
#include "src/api/sabnzbd_api.h"

#include <stdexcept>

#include "src/api/client_util.h"
#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"

namespace nimbex {

using namespace std::chrono_literals;

namespace {

const Logger& logger() {
    static const Logger l("src.api.sabnzbd_api");
    return l;
}

// The "slots" list of one top-level member; anything of another shape reads as empty.
std::vector<Json> slots_of(const Json& doc, const char* section) {
    // The shape is checked level by level, so {"queue":{"slots":[a,b]}} gives a and b, while an
    // error object without that section gives an empty list.
    if (!doc.is_object()) return {};
    const auto sec = doc.find(section);
    if (sec == doc.end() || !sec->is_object()) return {};
    const auto slots = sec->find("slots");
    if (slots == sec->end() || !slots->is_array()) return {};
    return std::vector<Json>(slots->begin(), slots->end());
}

// One listing call: any failure reads as an empty list.
std::vector<Json> fetch_slots(const std::string& url, const api::Params& params, const char* section) {
    const HttpResponse r = HttpClient::perform(api::make_request("GET", url + "/api?" + api::form_encode(params), 10s));
    if (!r.error.empty() || r.status != 200) return {};
    try {
        return slots_of(json_parse(r.body), section);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

SABnzbdAPI::SABnzbdAPI(std::string url, std::string api_key)
    : _url(api::strip_trailing_slashes(std::move(url))), _api_key(std::move(api_key)) {
    // The key is part of the request URLs, which an error text may quote, so it is registered for
    // masking before the first call.
    secrets::remember(_api_key);
}

bool SABnzbdAPI::test_connection() const {
    const api::Params params{{"mode", "version"}, {"apikey", _api_key}, {"output", "json"}};
    const HttpResponse r = HttpClient::perform(api::make_request("GET", _url + "/api?" + api::form_encode(params), 10s));
    try {
        // Thrown so that transport errors and malformed answers share the one masked log line in
        // the catch below; a status other than 200 returns false without a log entry.
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return false;
        const Json doc = json_parse(r.body);
        if (!doc.is_object()) throw std::runtime_error("the answer is not a JSON object");
        const auto v = doc.find("version");
        // The version is for the log alone: an answer object without it still counts as connected
        // and is logged as "unknown".
        logger().info("SABnzbd: Connected (v{})", v == doc.end() ? std::string("unknown") : api::json_text(*v));
        return true;
    } catch (const std::exception& e) {
        logger().error("SABnzbd: Connection error: {}", api::hide(e.what(), {_api_key}));
        return false;
    }
}

std::optional<std::string> SABnzbdAPI::send_nzb(const std::string& nzb_path, const std::string& category,
                                                const std::string& password) const {
    try {
        // The kit's form body is built in memory; NZB files are small enough for that.
        std::string content = read_file(nzb_path);
        api::Params params{{"mode", "addfile"}, {"apikey", _api_key}, {"output", "json"}};
        if (!category.empty()) params.emplace_back("cat", category);
        if (!password.empty()) {
            // Registered before it becomes part of the URL, so that it is already known as a
            // secret when the request can fail.
            secrets::remember(password);
            params.emplace_back("password", password);
        }
        HttpRequest req = api::make_request("POST", _url + "/api?" + api::form_encode(params), 30s);
        // The options travel in the query string and the NZB itself as the form part "nzbfile",
        // the field from which SABnzbd's addfile mode takes the upload.
        req.form.push_back(HttpFormPart{"nzbfile", std::move(content), paths::name(nzb_path), {}});
        const HttpResponse r = HttpClient::perform(req);
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return std::nullopt;
        const Json doc = json_parse(r.body);
        if (!doc.is_object()) return std::nullopt;
        const auto ids = doc.find("nzo_ids");
        // A 200 answer is not yet a success: without at least one ID no job was queued as far as
        // the caller can tell. Where several IDs come back, the first is returned.
        if (ids == doc.end() || !ids->is_array() || ids->empty()) return std::nullopt;
        const std::string id = api::json_text(ids->front());
        logger().info("SABnzbd: NZB sent → {}", id);
        return id;
    } catch (const std::exception& e) {
        logger().error("SABnzbd: Send NZB error: {}", api::hide(e.what(), {_api_key, password}));
        return std::nullopt;
    }
}

std::vector<Json> SABnzbdAPI::get_queue() const {
    return fetch_slots(_url, {{"mode", "queue"}, {"apikey", _api_key}, {"output", "json"}}, "queue");
}

std::vector<Json> SABnzbdAPI::get_history(int limit) const {
    // The limit goes to the server as given, and the list that comes back is not shortened here.
    return fetch_slots(
        _url, {{"mode", "history"}, {"apikey", _api_key}, {"output", "json"}, {"limit", std::to_string(limit)}},
        "history");
}

}  // namespace nimbex
