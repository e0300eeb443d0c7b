/*
 * Drives an NZBGet server through JSON-RPC: _rpc posts a method name and its parameters with Basic
 * authentication and returns the whole answer object, or nothing on failure. The public methods
 * build the parameters and pick "result" out of that answer, turning a missing or unsuitable one
 * into false, nothing or an empty list. No session is kept, so calls need no particular order and
 * the credentials go with each request.
 */
#include "src/api/nzbget_api.h"

#include <QByteArray>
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
    static const Logger l("src.api.nzbget_api");
    return l;
}

// fromRawData wraps the bytes without copying them, so `data` has to stay valid until toBase64 has
// run, which it does within this expression.
std::string base64(std::string_view data) {
    return QByteArray::fromRawData(data.data(), qsizetype(data.size())).toBase64().toStdString();
}

// Failed calls, a missing result and a result that is not a list come out as an empty list, the
// same as a truly empty one.
std::vector<Json> result_list(const std::optional<Json>& answer) {
    if (!answer || answer->empty()) return {};
    const auto it = answer->find("result");
    if (it == answer->end() || !it->is_array()) return {};
    return std::vector<Json>(it->begin(), it->end());
}

}  // namespace

NZBGetAPI::NZBGetAPI(std::string url, std::string username, std::string password)
    : _url(api::strip_trailing_slashes(std::move(url))), _username(std::move(username)), _password(std::move(password)) {
    secrets::remember(_password);
    if (!_password.empty() && api::is_plain_http(_url))
        logger().warning("NZBGet: the password is sent over a plain http connection to {}", _url);
}

// The answer is known to be an object when it is returned, so callers may use find on it directly.
std::optional<Json> NZBGetAPI::_rpc(const std::string& method, const Json& params) const {
    try {
        Json body = Json::object();
        body["method"] = method;
        // Parameters that are not an array are replaced by an empty one.
        body["params"] = params.is_array() ? params : Json::array();
        HttpRequest req = api::make_request("POST", _url + "/jsonrpc", 10s);
        req.body = body.dump();
        req.headers.emplace_back("Content-Type", "application/json");
        // Basic authentication splits at the first ":", so a username cannot contain one, though a
        // password can.
        req.headers.emplace_back("Authorization", "Basic " + base64(_username + ":" + _password));
        const HttpResponse r = HttpClient::perform(req);
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return std::nullopt;
        Json answer = json_parse(r.body);
        if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
        return answer;
    } catch (const std::exception& e) {
        logger().error("NZBGet RPC error ({}): {}", method, api::hide(e.what(), {_password}));
        return std::nullopt;
    }
}

bool NZBGetAPI::test_connection() const {
    const auto answer = _rpc("version", Json::array());
    if (!answer || answer->empty()) return false;
    const auto it = answer->find("result");
    if (it == answer->end()) return false;
    logger().info("NZBGet: Connected (v{})", api::json_text(*it));
    return true;
}

// Gives the positive queue id, or nothing if the file cannot be read, the call fails or the server
// does not accept it.
std::optional<int64_t> NZBGetAPI::send_nzb(const std::string& nzb_path, const std::string& category,
                                           const std::string& password, int priority) const {
    std::string content;
    try {
        content = read_file(nzb_path);
    } catch (const std::exception& e) {
        logger().error("NZBGet: Send NZB error: {}", api::hide(e.what(), {_password}));
        return std::nullopt;
    }
    // Stays an empty array without a password; the parameter position is filled either way.
    Json pp = Json::array();
    if (!password.empty()) {
        secrets::remember(password);
        // Each post-processing parameter is one member "<name>": "<value>" of an object.
        Json param = Json::object();
        param["*Unpack:Password"] = password;
        pp.push_back(std::move(param));
    }
    // The parameters are positional: adding, dropping or swapping one shifts the meaning of those
    // after it. The file's content travels inside the request as base64, not its path.
    const Json params = Json::array(
        {paths::name(nzb_path), base64(content), category, priority, false, false, "", 0, "SCORE", pp});
    const auto answer = _rpc("append", params);
    if (!answer || answer->empty()) return std::nullopt;
    const auto it = answer->find("result");
    if (it == answer->end() || !it->is_number_integer()) return std::nullopt;
    const int64_t id = it->get<int64_t>();
    // An id of 0 or below counts as a refusal.
    if (id <= 0) return std::nullopt;
    logger().info("NZBGet: NZB sent → ID {}", id);
    return id;
}

std::vector<Json> NZBGetAPI::get_queue() const { return result_list(_rpc("listgroups", Json::array())); }

std::vector<Json> NZBGetAPI::get_history(int limit) const {
    std::vector<Json> all = result_list(_rpc("history", Json::array({false})));
    // Must come before the cast, since -1 as size_t would be a huge number and cut nothing. With
    // five entries, a limit of 3 keeps the first three and -1 gives none.
    if (limit < 0) limit = 0;
    if (all.size() > size_t(limit)) all.resize(size_t(limit));
    return all;
}

// Passes "result" on unchecked, whatever its JSON type.
std::optional<Json> NZBGetAPI::get_status() const {
    const auto answer = _rpc("status", Json::array());
    if (!answer || answer->empty()) return std::nullopt;
    const auto it = answer->find("result");
    if (it == answer->end()) return std::nullopt;
    return *it;
}

}  // namespace nimbex
