#pragma once
// Client of the MyJDownloader cloud API: login, devices, a device's download links and packages.
// The session token lives in memory only and is masked in every log line.
#include <optional>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

inline constexpr const char* MYJ_API_BASE = "https://api.jdownloader.org";

class MyJDownloaderAPI {
public:
    // `api_base` is the cloud endpoint (tests point it at a local server).
    MyJDownloaderAPI(std::string email, std::string password, std::string api_base = MYJ_API_BASE);

    bool connect();
    void disconnect();
    std::vector<Json> get_devices();
    std::vector<Json> get_completed_links(const std::string& device_id);
    std::vector<Json> get_packages(const std::string& device_id);
    bool is_connected() const { return _session_token.has_value(); }

private:
    std::vector<Json> _device_query(const std::string& device_id, const char* path, Json body,
                                    const char* error_text);
    std::string _token_query() const;

    std::string _email;
    std::string _password;
    std::optional<std::string> _session_token;
    std::string _api_base;
};

}  // namespace nimbex
