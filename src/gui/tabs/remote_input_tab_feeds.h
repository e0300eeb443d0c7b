#pragma once
// The feed work of the remote-input page that runs on its workers: reading an RSS feed against
// its seen history, the title and size filter, fetching NZB files into the cache, and recording
// what the download page took. No widgets; every call is a plain blocking function.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QMetaType>
#include <QString>

#include "src/engine/newznab_poller.h"
#include "src/utils/json_util.h"

namespace nimbex::remote_feeds {

// One NZB file a poll fetched, on its way to the download page.
struct QueuedNzb {
    QString nzb_path;
    QString dl_dir;  // the feed's folder as typed; empty: the download page's own
    QString title;
    QString size_str;
    std::string guid;  // recorded as seen once the download page took the file
};

// The filter of a feed: a case-blind regular expression sought anywhere in the title (an invalid
// one tests nothing), inclusive size bounds in bytes (0: none), and the most items that pass.
struct FeedFilter {
    QString name_filter;
    int64_t min_size = 0;
    int64_t max_size = 0;
    int limit = 0;  // 0: no limit
};

struct FilterOutcome {
    std::vector<NewznabItem> passed;
    std::vector<NewznabItem> dropped;  // failed a test; items after the limit are neither
};

FilterOutcome filter_items(const std::vector<NewznabItem>& items, const FeedFilter& filter);

// Megabytes of the editors as bytes.
inline int64_t mb_bytes(int mb) { return int64_t(mb) * 1048576; }

// An RSS feed read against the RSS history: the number of its items and those not seen yet (in
// feed order, each GUID once). A failed fetch, an HTTP error or a document that is no RSS feed
// is a failure with its (masked) reason.
struct RssRead {
    bool ok = true;
    std::string error;
    int total = 0;
    std::vector<NewznabItem> fresh;
};
RssRead read_rss(const std::string& url, const std::filesystem::path& data_dir, const std::function<bool()>& abort);

// Fetches the NZB of each item into <data_dir>/nzb_cache, one after another; an item whose fetch
// fails gets no entry.
std::vector<QueuedNzb> fetch_nzbs(const std::vector<NewznabItem>& items, const QString& dl_dir,
                                  const std::filesystem::path& data_dir, const std::function<bool()>& abort);

// Adds GUIDs to a history file of the data folder (under the file's lock, merged with what other
// pollers saved meanwhile).
void record_seen(const std::filesystem::path& data_dir, const std::string& history_name,
                 const std::vector<std::string>& guids);

// The editor's save of a feed list: `record` replaces the selected feed when that one has the
// same name and the same address (keeping its `enabled`), and is appended otherwise. Returns the
// record's position and whether it replaced.
std::pair<int, bool> save_feed_record(Json& feeds, int selected, Json record);

// The preview record of an item: title, size, size_str, guid, nzb_url, in this order.
Json preview_item(const NewznabItem& item);
// An item back from a preview record (for its NZB download).
NewznabItem item_from_preview(const Json& record);

}  // namespace nimbex::remote_feeds

Q_DECLARE_METATYPE(nimbex::remote_feeds::QueuedNzb)
