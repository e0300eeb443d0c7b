#pragma once
// Blocking client of an NZBGet server's JSON-RPC interface (HTTP basic authentication): version
// check, NZB upload, queue, history and status. Failures are logged without credentials and
// become false, an empty list or no value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

class NZBGetAPI {
public:
    explicit NZBGetAPI(std::string url, std::string username = "nzbget", std::string password = {});

    // One call; the whole decoded answer object, or nothing (status other than 200, transport
    // failure, an answer that is not a JSON object).
    std::optional<Json> _rpc(const std::string& method, const Json& params = Json()) const;

    bool test_connection() const;
    // NZBGet's ID of the new queue entry. A non-empty password goes along as the post-processing
    // parameter "*Unpack:Password", which NZBGet's unpacker reads.
    std::optional<int64_t> send_nzb(const std::string& nzb_path, const std::string& category = {},
                                    const std::string& password = {}, int priority = 0) const;
    std::vector<Json> get_queue() const;
    std::vector<Json> get_history(int limit = 20) const;
    std::optional<Json> get_status() const;

    const std::string& url() const { return _url; }

private:
    std::string _url;
    std::string _username;
    std::string _password;
};

}  // namespace nimbex
