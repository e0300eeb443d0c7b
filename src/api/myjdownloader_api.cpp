/*
 * Logs in to the cloud service with email and password, keeps the session token it answers with,
 * and puts that token into the query of each later request. connect must therefore succeed before
 * the list calls return anything; without a token they give an empty list and send nothing. Both
 * download queries share one helper and differ in path, body and log prefix. Failures end here as
 * a log line or an empty result, not as an exception from the request.
 */
#include "src/api/myjdownloader_api.h"

#include <stdexcept>

#include "src/api/client_util.h"
#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

using namespace std::chrono_literals;

namespace {

const Logger& logger() {
    static const Logger l("src.api.myjdownloader_api");
    return l;
}

// The member `key` of an object answer as a list ([] when absent). Other shapes are errors.
std::vector<Json> list_member(const Json& doc, const char* key) {
    // find is meant for objects, so any other shape is turned away first. A missing key means an
    // empty list, but a key holding null is an error, since null is not an array.
    if (!doc.is_object()) throw std::runtime_error("the answer is not a JSON object");
    const auto it = doc.find(key);
    if (it == doc.end()) return {};
    if (!it->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
    return std::vector<Json>(it->begin(), it->end());
}

}  // namespace

// The trailing slashes go because the paths appended later begin with "/". The password is
// registered with the process-wide mask before any request can fail and be logged.
MyJDownloaderAPI::MyJDownloaderAPI(std::string email, std::string password, std::string api_base)
    : _email(std::move(email)), _password(std::move(password)), _api_base(api::strip_trailing_slashes(std::move(api_base))) {
    secrets::remember(_password);
}

// Gives "?sessiontoken=..." with the token form-encoded, so a "&" or "=" in it cannot split the
// query. Callers check first that there is a token.
std::string MyJDownloaderAPI::_token_query() const {
    std::string query = "?";
    query += api::form_encode({{"sessiontoken", _session_token.value_or("")}});
    return query;
}

// True only when the service answered 200 with a non-empty token. A transport error, malformed
// JSON or an answer that is not an object goes to the catch block and gives false.
bool MyJDownloaderAPI::connect() {
    try {
        HttpRequest req = api::make_request("POST", _api_base + "/my/connect", 15s);
        Json body = Json::object();
        body["email"] = _email;
        body["password"] = _password;
        req.body = body.dump();
        req.headers.emplace_back("Content-Type", "application/json");
        const HttpResponse r = HttpClient::perform(req);
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status == 200) {
            const Json doc = json_parse(r.body);
            if (!doc.is_object()) throw std::runtime_error("the answer is not a JSON object");
            const auto it = doc.find("sessiontoken");
            // An absent or null token clears the one held before. A token that is not a string is
            // kept as its JSON text, so 123 becomes "123".
            if (it == doc.end() || it->is_null())
                _session_token.reset();
            else
                _session_token = api::json_text(*it);
            // Registered before anything else is logged, so the mask knows the token from its
            // first use.
            if (_session_token) secrets::remember(*_session_token);
            if (_session_token && !_session_token->empty()) {
                logger().info("MyJDownloader: Connected.");
                return true;
            }
        }
        // Also reached after a 200 without a usable token, so "Login failed (200)" is a possible
        // log line.
        logger().warning("MyJDownloader: Login failed ({})", r.status);
        return false;
    } catch (const std::exception& e) {
        // The email is named here because the constructor registers only the password with the
        // mask.
        logger().error("MyJDownloader: Connection error: {}",
                       api::hide(e.what(), {_password, _email, _session_token.value_or("")}));
        return false;
    }
}

void MyJDownloaderAPI::disconnect() {
    if (_session_token && !_session_token->empty()) {
        try {
            HttpClient::perform(api::make_request("POST", _api_base + "/my/disconnect" + _token_query(), 5s));
        } catch (...) {
            // Ending the session at the service is a courtesy; the token is dropped here anyway.
        }
    }
    // Runs whether or not the service could be told, so the token is gone locally in either case.
    _session_token.reset();
}

// An empty list can mean no session, a failed request, a status other than 200 or no devices; only
// exceptions caught here are logged.
std::vector<Json> MyJDownloaderAPI::get_devices() {
    if (!_session_token || _session_token->empty()) return {};
    try {
        const HttpResponse r =
            HttpClient::perform(api::make_request("GET", _api_base + "/my/listdevices" + _token_query(), 10s));
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return {};
        return list_member(json_parse(r.body), "list");
    } catch (const std::exception& e) {
        logger().error("MyJDownloader: Devices error: {}", api::hide(e.what(), {*_session_token}));
        return {};
    }
}

// `path` must start with "/", as it follows the encoded id directly. `error_text` brings its own
// ending, such as ": ", because the log line joins it to the reason without a separator.
std::vector<Json> MyJDownloaderAPI::_device_query(const std::string& device_id, const char* path, Json body,
                                                  const char* error_text) {
    if (!_session_token || _session_token->empty()) return {};
    try {
        // The id comes from the service: encoded, it cannot change the path or the query.
        HttpRequest req = api::make_request(
            "POST", _api_base + "/device/" + HttpClient::url_encode(device_id) + path + _token_query(), 15s);
        req.body = body.dump();
        req.headers.emplace_back("Content-Type", "application/json");
        const HttpResponse r = HttpClient::perform(req);
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return {};
        return list_member(json_parse(r.body), "data");
    } catch (const std::exception& e) {
        // Dereferencing the token is fine here: the check at the top returned early if there was
        // none.
        logger().error("{}{}", error_text, api::hide(e.what(), {*_session_token}));
        return {};
    }
}

// The body's flags go to the service as they are; the answer is not filtered again here.
std::vector<Json> MyJDownloaderAPI::get_completed_links(const std::string& device_id) {
    Json body = Json::object();
    body["finished"] = true;
    body["running"] = false;
    body["bytesTotal"] = true;
    body["saveTo"] = true;
    return _device_query(device_id, "/downloadsV2/queryLinks", std::move(body), "MyJDownloader: Links error: ");
}

std::vector<Json> MyJDownloaderAPI::get_packages(const std::string& device_id) {
    Json body = Json::object();
    body["finished"] = true;
    body["saveTo"] = true;
    body["bytesTotal"] = true;
    return _device_query(device_id, "/downloadsV2/queryPackages", std::move(body), "MyJDownloader: Packages error: ");
}

}  // namespace nimbex
