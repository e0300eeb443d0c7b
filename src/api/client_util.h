#pragma once
// Small helpers shared by the clients of remote services.
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/utils/http_client.h"
#include "src/utils/json_util.h"

namespace nimbex::api {

using Params = std::vector<std::pair<std::string, std::string>>;

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string url);

// True for an "http://" address (any letter case): what goes over it can be read on the way.
bool is_plain_http(std::string_view url);

// "a=1&b=x+y": form-style encoding (reserved characters percent-encoded, a blank as "+").
std::string form_encode(const Params& params);

// `text` with every occurrence of each non-empty secret replaced by "***", then the process-wide
// mask applied (remembered secrets, keys in URLs, Authorization values).
std::string hide(std::string text, std::initializer_list<std::string_view> secrets_in_text);

// The request's connect time-out is the smaller of D11's 15 s and the call's own time-out.
HttpRequest make_request(std::string method, std::string url, std::chrono::milliseconds timeout);

// A JSON value as text for a log line: strings bare, everything else as JSON.
std::string json_text(const Json& value);

}  // namespace nimbex::api
