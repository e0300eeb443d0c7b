#pragma once
// Client of the qBittorrent Web API v2: login, finished torrents, a torrent's file names and save
// path. The login cookie lives in this object's memory only (never in a file).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

class QBittorrentAPI {
public:
    explicit QBittorrentAPI(std::string url, std::string username = {}, std::string password = {});

    bool connect();
    void disconnect();
    std::vector<Json> get_completed();
    std::vector<std::string> get_content_paths(const std::string& torrent_hash);
    std::optional<std::string> get_save_path(const std::string& torrent_hash);
    bool is_connected() const { return _connected; }

    const std::string& url() const { return _url; }

private:
    struct HttpSession {
        std::map<std::string, std::string> cookies;
    };

    std::string _url;
    std::string _username;
    std::string _password;
    HttpSession _session;
    bool _connected = false;
};

}  // namespace nimbex
