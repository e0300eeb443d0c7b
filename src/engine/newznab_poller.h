#pragma once
// Newznab and RSS feed polling: feed entries, the seen-item history file, RSS reading, NZB
// download of one entry, and the indexer connection test. A plain blocking service: callers build
// one poller per poll or action on their own thread; the history file carries the seen GUIDs from
// one poller to the next.
//
// Items are marked seen by the caller once their hand-over succeeded (mark_seen, then
// _save_history): a poll only reports what is new, so an entry whose NZB download failed is
// offered again by the next poll.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/utils/data_stores.h"
#include "src/utils/json_util.h"

namespace nimbex {

struct NewznabItem {
    NewznabItem() = default;
    NewznabItem(std::string title, std::string nzb_url, std::string guid, int64_t size = 0, std::string category = {},
                std::string pub_date = {});

    std::string title;
    std::string nzb_url;
    std::string guid;
    int64_t size = 0;
    std::string category;
    std::string pub_date;
    // The feed was fetched from this machine or its private network (HttpResponse::
    // reached_local_only): only then may the NZB address lead there too. Decided once, when the
    // feed is read; a name that resolves anew later changes nothing.
    bool from_local_feed = false;

    // "1.5 GB", "2 KB", "0 B" (base 1024), computed from `size`.
    std::string size_str() const;
    // "<NewznabItem: Some.Release (2 KB)>"
    std::string repr() const;
};

// The outcome of reading or polling a feed. A failure is never an empty success: `ok` is false
// and `error` tells why (already logged).
struct FeedResult {
    bool ok = true;
    std::string error;
    std::vector<NewznabItem> items;
};

inline constexpr const char* NEWZNAB_HISTORY_FILE = stores::NEWZNAB_HISTORY.name;
inline constexpr const char* RSS_HISTORY_FILE = stores::RSS_HISTORY.name;
inline constexpr size_t MAX_HISTORY_ITEMS = 5000;
inline constexpr const char* FEED_USER_AGENT = "NimbexDurudovo/2.0";
// The namespace of the Newznab feed attributes (<newznab:attr name=".." value=".."/>).
inline constexpr const char* NEWZNAB_ATTR_NS = "http://www.newznab.com/DTD/2010/feeds/attributes/";

// Takes the lock of one history file: a poll holds it from building its poller until it has saved
// what it took, so two polls of one file never take the same entry. One lock per file, for the
// whole process.
std::unique_lock<std::mutex> lock_history_file(const std::filesystem::path& history_file);

class NewznabPoller {
public:
    NewznabPoller(std::filesystem::path data_dir, Json config = Json::object(),
                  std::string history_name = NEWZNAB_HISTORY_FILE);

    // --- seen-item history ---
    const std::unordered_set<std::string>& seen() const { return _seen; }
    bool is_seen(const std::string& guid) const { return _seen.count(guid) != 0; }
    // Records a GUID as taken (in memory; _save_history writes it).
    void mark_seen(const std::string& guid);
    // Writes the history (atomically, 0600), merged with GUIDs other pollers saved since this one
    // loaded; the newest MAX_HISTORY_ITEMS are kept. Never throws; false when it could not write.
    bool _save_history();
    // Empties the history in memory and on disk.
    void clear_history();
    const std::filesystem::path& history_file() const { return _history_file; }

    // --- polling and reading ---
    static std::string build_rss_feed_url(const std::string& api_url, const std::string& api_key,
                                          const std::string& categories = {}, int limit = 100);
    static std::string build_rss_url(const std::string& api_url, const std::string& api_key,
                                     const std::string& categories = {}, int limit = 100);
    // Fetches the feed and returns the entries not seen before, in feed order (each GUID once).
    // Nothing is recorded as seen here.
    FeedResult poll(const std::string& api_url, const std::string& api_key, const std::string& categories = {},
                    int limit = 100);
    // Reads an RSS 2.0 document with the Newznab attributes. Not well-formed XML, an indexer
    // error document or a document without a channel is a failure.
    FeedResult _parse_rss(std::string_view xml_data) const;

    // --- NZB download and indexer test ---
    // Fetches the entry's NZB (http/https only) into `dest_dir` under a safe, unused name; the
    // address and its redirects reach local or private hosts only when the item's source does.
    std::optional<std::filesystem::path> download_nzb(const NewznabItem& item,
                                                      const std::filesystem::path& dest_dir) const;
    // Asks the indexer for its capabilities: (ok, message for the user).
    std::pair<bool, std::string> test_connection(const std::string& api_url, const std::string& api_key) const;

    // Polled while a request of this poller runs: true ends it (a quitting program).
    void set_abort(std::function<bool()> abort_requested) { _abort = std::move(abort_requested); }

    // The file name download_nzb starts from (before any " (n)" for a taken name).
    static std::string nzb_file_name(std::string_view title);
    // Item titles longer than this are cut (a password tag the cut would split goes whole).
    static constexpr size_t kMaxTitleBytes = 1024;

private:
    void _load_history();

    std::filesystem::path _data_dir;
    Json _config;
    std::filesystem::path _history_file;
    std::unordered_set<std::string> _seen;
    std::vector<std::string> _order;  // the GUIDs of _seen, oldest first (for trimming)
    std::function<bool()> _abort;
};

}  // namespace nimbex
