#pragma once
// Blocking client of a SABnzbd server's HTTP API: version check, NZB upload with category and
// password, queue and history. Failures are logged with the API key masked and become false, an
// empty list or no value.
#include <optional>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

class SABnzbdAPI {
public:
    explicit SABnzbdAPI(std::string url, std::string api_key = {});

    bool test_connection() const;
    // The nzo_id SABnzbd gave the new queue entry, or nothing.
    std::optional<std::string> send_nzb(const std::string& nzb_path, const std::string& category = {},
                                        const std::string& password = {}) const;
    std::vector<Json> get_queue() const;
    std::vector<Json> get_history(int limit = 20) const;

    const std::string& url() const { return _url; }

private:
    std::string _url;
    std::string _api_key;
};

}  // namespace nimbex
