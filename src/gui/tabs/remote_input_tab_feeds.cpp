/*
 * Does the blocking steps of a feed poll, joined by lists of NewznabItem. read_rss fetches and
 * parses a feed and keeps what the seen history lacks, filter_items splits items by title and
 * size, and fetch_nzbs turns items into cached files. Fetching marks nothing as seen: record_seen
 * is a separate later call, so an item whose file was not taken can come up again. The history
 * file is the shared state, and it is loaded and saved here under its lock. preview_item and
 * item_from_preview carry an item through JSON between a preview and its download.
 */
#include "src/gui/tabs/remote_input_tab_feeds.h"

#include <QRegularExpression>

#include <optional>
#include <unordered_set>

#include "src/utils/data_stores.h"
#include "src/utils/http_client.h"
#include "src/utils/secret_mask.h"

namespace nimbex::remote_feeds {

namespace fs = std::filesystem;

FilterOutcome filter_items(const std::vector<NewznabItem>& items, const FeedFilter& filter) {
    FilterOutcome out;
    std::optional<QRegularExpression> re;
    if (!filter.name_filter.isEmpty()) {
        QRegularExpression candidate(filter.name_filter, QRegularExpression::CaseInsensitiveOption);
        if (candidate.isValid()) re = std::move(candidate);
    }
    for (const auto& item : items) {
        // The limit counts passed items only and is tested before the next item is looked at. With
        // limit 2 and items that pass, fail, pass and pass, the second is dropped and the fourth
        // ends up in neither list.
        if (filter.limit > 0 && int(out.passed.size()) >= filter.limit) break;
        bool pass = true;
        if (re && !re->match(QString::fromStdString(item.title)).hasMatch()) pass = false;
        if (pass && filter.min_size != 0 && item.size < filter.min_size) pass = false;
        if (pass && filter.max_size != 0 && item.size > filter.max_size) pass = false;
        (pass ? out.passed : out.dropped).push_back(item);
    }
    return out;
}

RssRead read_rss(const std::string& url, const fs::path& data_dir, const std::function<bool()>& abort) {
    RssRead out;
    std::unordered_set<std::string> seen;
    {
        // The lock covers just the loading of the history. The fetch below may take up to 300
        // seconds and must not keep other users of the file waiting.
        auto history = lock_history_file(data_dir / RSS_HISTORY_FILE);
        NewznabPoller poller(data_dir, Json::object(), RSS_HISTORY_FILE);
        seen = poller.seen();
    }
    HttpRequest req;
    req.url = url;
    req.user_agent = FEED_USER_AGENT;
    req.connect_timeout = std::chrono::seconds(30);
    req.read_timeout = std::chrono::seconds(30);
    req.timeout = std::chrono::seconds(300);
    req.max_body_bytes = 32u * 1024 * 1024;
    req.abort_requested = abort;
    const HttpResponse resp = HttpClient::perform(req);
    if (!resp.ok()) {
        out.ok = false;
        out.error = !resp.error.empty() ? resp.error
                                        : "HTTP Error " + std::to_string(resp.status) +
                                              (resp.reason.empty() ? "" : ": " + resp.reason);
        out.error = secrets::mask(out.error);
        return out;
    }
    const FeedResult parsed = NewznabPoller(data_dir, Json::object(), "")._parse_rss(resp.body);
    if (!parsed.ok) {
        out.ok = false;
        out.error = secrets::mask(parsed.error);
        return out;
    }
    out.total = int(parsed.items.size());
    std::unordered_set<std::string> taken;
    for (const auto& item : parsed.items) {
        // The insert reports false for a GUID repeated within this document. Items A, B, A with B
        // in the history give a total of 3 and one fresh item, A.
        if (seen.count(item.guid) || !taken.insert(item.guid).second) continue;
        out.fresh.push_back(item);
        // The parser gets only the body, so how the feed was reached is attached here and travels
        // with the item to its download.
        out.fresh.back().from_local_feed = resp.reached_local_only;
    }
    return out;
}

std::vector<QueuedNzb> fetch_nzbs(const std::vector<NewznabItem>& items, const QString& dl_dir,
                                  const fs::path& data_dir, const std::function<bool()>& abort) {
    std::vector<QueuedNzb> out;
    NewznabPoller poller(data_dir, Json::object(), "");
    poller.set_abort(abort);
    for (const auto& item : items) {
        // An abort between two items still returns the files fetched so far.
        if (abort && abort()) break;
        if (auto path = poller.download_nzb(item, data_dir / stores::NZB_CACHE.name)) {
            out.push_back({QString::fromStdString(path->string()), dl_dir, QString::fromStdString(item.title),
                           QString::fromStdString(item.size_str()), item.guid});
        }
    }
    return out;
}

void record_seen(const fs::path& data_dir, const std::string& history_name, const std::vector<std::string>& guids) {
    if (guids.empty()) return;
    // Held from load to save, so GUIDs another holder of the lock adds cannot be lost between the
    // two.
    auto history = lock_history_file(data_dir / history_name);
    NewznabPoller poller(data_dir, Json::object(), history_name);
    for (const auto& g : guids) poller.mark_seen(g);
    poller._save_history();
}

std::pair<int, bool> save_feed_record(Json& feeds, int selected, Json record) {
    const bool replace = selected >= 0 && selected < int(feeds.size()) &&
                         feeds[size_t(selected)].value("name", Json()) == record["name"] &&
                         feeds[size_t(selected)].value("url", Json()) == record["url"];
    if (replace) {
        // The editor's record replaces the stored one whole, so the switch is copied over first; a
        // feed without it counts as enabled.
        record["enabled"] = feeds[size_t(selected)].value("enabled", Json(true));
        feeds[size_t(selected)] = std::move(record);
        return {selected, true};
    }
    feeds.push_back(std::move(record));
    return {int(feeds.size()) - 1, false};
}

Json preview_item(const NewznabItem& item) {
    Json j = Json::object();
    j["title"] = item.title;
    j["size"] = item.size;
    j["size_str"] = item.size_str();
    j["guid"] = item.guid;
    j["nzb_url"] = item.nzb_url;
    j["local_feed"] = item.from_local_feed;
    return j;
}

NewznabItem item_from_preview(const Json& record) {
    NewznabItem item;
    item.title = json_str(record, "title");
    item.nzb_url = json_str(record, "nzb_url");
    item.guid = json_str(record, "guid");
    item.size = json_int(record, "size", 0);
    item.from_local_feed = record.value("local_feed", Json(false)).is_boolean() && record["local_feed"].get<bool>();
    return item;
}

}  // namespace nimbex::remote_feeds
