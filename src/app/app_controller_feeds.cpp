// The feed scheduler and the automatic Newznab and RSS polls. A poll takes its feed's new items,
// keeps those that pass the name and size filter, fetches their NZB files and hands them to the
// download page; only what the page took (and what the filter dropped) is marked as seen, so a
// refused or failed item comes again at the next poll.
#include <chrono>
#include <optional>
#include <regex>
#include <system_error>
#include <unordered_set>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/app/i_download_queue_view.h"
#include "src/core/logging_manager.h"
#include "src/engine/newznab_poller.h"
#include "src/utils/data_stores.h"
#include "src/utils/http_client.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {


// Polling is split over two threads. On the controller's side a timer tick picks the feeds whose
// interval has run out and submits one worker for each. The worker reads the feed, filters and
// downloads, then posts the batch back to the controller and waits for a verdict on each file. The
// poll functions work on the shared state and a copy of the feed, so they never touch the
// controller directly; only the posted callback does. A mutex in the shared reply settles whether
// the page took the files or the worker gave up first.
constexpr const char* kTimestampsFile = stores::POLL_TIMES.name;

// Returns copies, so the callers can loop over them and pass them to workers whatever happens to
// the setting meanwhile. A setting that is not an array gives an empty list.
std::vector<Json> feed_list(const ConfigManager& config, const char* key) {
    std::vector<Json> out;
    const Json list = config.get(key, Json::array());
    if (!list.is_array()) return out;
    for (const auto& f : list)
        if (f.is_object()) out.push_back(f);
    return out;
}

// The presence test comes first, so a missing key reads as false instead of being looked up in a
// const object.
bool flag(const Json& feed, const char* key) { return feed.contains(key) && json_truthy(feed[key]); }

// A feed's key in the schedule: its name as stored, else its trimmed address.
std::string schedule_name(const Json& feed, const std::string& trimmed_url) {
    if (feed.contains("name") && feed["name"].is_string()) return feed["name"].get<std::string>();
    return trimmed_url;
}

}  // namespace

// Held through a shared pointer by the waiting worker and the posted callback, as either may
// finish last. Both change it under m, and at most one of done and cancelled ever becomes true.
struct AppController::HandOverReply {
    std::mutex m;
    bool done = false;
    bool cancelled = false;  // the poll stopped waiting: the page must not take the files now
    // One answer for each handed-over entry, in the same order; it means something only once done
    // is set.
    std::vector<bool> taken;
    Event answered;
};

// ---------------------------------------------------------------------------------------------
// Scheduler

void AppController::_start_newznab_timer() {
    // These counts serve the log lines only; the timers start even when both are zero.
    int nzn = 0, rss = 0;
    for (const auto& f : feed_list(*_config, "remote_nzn_feeds"))
        if (flag(f, "enabled") && flag(f, "auto_dl") && flag(f, "url") && flag(f, "api_key")) ++nzn;
    for (const auto& f : feed_list(*_config, "remote_rss_feeds"))
        if (flag(f, "enabled") && flag(f, "auto_dl") && flag(f, "url")) ++rss;
    // Armed at every start: a feed switched on later in the run is polled from the next tick.
    QTimer::singleShot(_timing.first_tick_ms, this, [this] {
        // The callback may still fire after the controller was stopped but not yet destroyed,
        // hence the test.
        if (!_stopped) _tick_newznab();
    });
    _nzn_timer->start(_timing.tick_ms);
    if (nzn + rss == 0) {
        controller_log().debug("Auto-poller: No active feeds.");
        return;
    }
    controller_log().info("Auto-poller started: {} Newznab + {} RSS feed(s). First poll in {}s.", nzn, rss,
               _timing.first_tick_ms / 1000);
}

void AppController::_tick_newznab() {
    // Wall time, because the poll times are written to disk and a steady clock's values mean
    // nothing in a later run.
    const double now = _timing.wall();
    bool started = false;
    // Tests and claims in one step, so call it only when the feed is otherwise ready to poll. The
    // interval is in minutes: 30 gives 1800 seconds, so a feed last polled at 10000 is refused at
    // 11799 and due at 11800. A feed without an entry counts from 0 and is due at once.
    auto due = [&](const std::string& key, const Json& feed) {
        const double interval = json_num(feed, "interval", 30) * 60.0;
        auto it = _nzn_last_poll.find(key);
        const double last = it == _nzn_last_poll.end() ? 0.0 : it->second;
        if (now - last < interval) return false;
        // Recorded before the poll runs, so the next tick does not start the same feed again while
        // its worker is busy. A poll that fails also waits a full interval.
        _nzn_last_poll[key] = now;
        started = true;
        return true;
    };
    for (const Json& feed : feed_list(*_config, "remote_nzn_feeds")) {
        if (!flag(feed, "enabled") || !flag(feed, "auto_dl")) continue;
        const std::string url = text::trim(json_str(feed, "url"));
        const std::string key_text = text::trim(json_str(feed, "api_key"));
        // Must stay ahead of due(): an incomplete feed would otherwise get a poll time without
        // having been polled, and would wait an interval once it is filled in.
        if (url.empty() || key_text.empty()) continue;
        const std::string key = schedule_name(feed, url);
        if (!due(key, feed)) continue;
        submit_worker("nzn-poll-" + key, [shared = _shared, feed] { poll_newznab(shared, feed); });
    }
    for (const Json& feed : feed_list(*_config, "remote_rss_feeds")) {
        if (!flag(feed, "enabled") || !flag(feed, "auto_dl")) continue;
        const std::string url = text::trim(json_str(feed, "url"));
        if (url.empty()) continue;
        // The prefix keeps an RSS feed apart from a Newznab feed of the same name in the shared
        // schedule.
        const std::string key = "rss-" + schedule_name(feed, url);
        if (!due(key, feed)) continue;
        submit_worker("rss-poll-" + key, [shared = _shared, feed] { poll_rss(shared, feed); });
    }
    // One write covers both loops, and a tick that started nothing leaves the file alone.
    if (started) _save_poll_timestamps();
}

std::map<std::string, double> AppController::_load_poll_timestamps() const {
    std::map<std::string, double> out;
    load_store_file(_data_dir / kTimestampsFile, stores::POLL_TIMES.what, [&](const std::string& content) {
        const Json j = json_parse(content);
        if (!j.is_object()) throw std::runtime_error("the poll times are not a JSON object");
        // Filled aside and moved out only when every value has passed, so one bad entry yields an
        // empty map rather than half a schedule.
        std::map<std::string, double> times;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it.value().is_number()) throw std::runtime_error("a poll time is not a number");
            times[it.key()] = it.value().get<double>();
        }
        out = std::move(times);
    });
    return out;
}

// A failed write is only logged: the schedule in memory goes on working for this run.
void AppController::_save_poll_timestamps() const {
    try {
        Json j = Json::object();
        for (const auto& [key, t] : _nzn_last_poll) j[key] = t;
        JsonDumpOptions opts;
        opts.ensure_ascii = true;
        write_store_file(_data_dir / kTimestampsFile, json_dump(j, opts));
    } catch (const std::exception& e) {
        controller_log().debug("Failed to save poll timestamps: {}", e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Polls (worker threads)

void AppController::poll_newznab(const SharedPtr& shared, const Json& feed) {
    const std::string name = json_str(feed, "name", "?");
    // Tested before any request, so no feed is read and no file fetched when nobody could take it.
    if (!shared->has_download_target) {
        controller_log().debug("Newznab [{}]: no download queue to hand NZB files to; poll skipped.", name);
        return;
    }
    // Taken before the poller is built and kept until return, so it spans the download, the
    // hand-over and the saving of the history. Declared ahead of the poller, it is also released
    // after it.
    auto history = lock_history_file(shared->data_dir / NEWZNAB_HISTORY_FILE);
    NewznabPoller poller(shared->data_dir);
    const FeedResult r = poller.poll(json_str(feed, "url"), json_str(feed, "api_key"), json_str(feed, "categories"),
                                     static_cast<int>(json_int(feed, "limit", 100)));
    if (!r.ok || r.items.empty()) return;
    fetch_and_hand_over(shared, "Newznab [" + name + "]", feed, poller, r.items);
}

void AppController::poll_rss(const SharedPtr& shared, const Json& feed) {
    const std::string name = json_str(feed, "name", "?");
    if (!shared->has_download_target) {
        controller_log().debug("RSS [{}]: no download queue to hand NZB files to; poll skipped.", name);
        return;
    }
    // Kept signed: a limit of 0 or less stops the loop below at its first item, where an unsigned
    // comparison would turn -1 into a huge limit.
    const long long limit = json_int(feed, "limit", 25);
    auto history = lock_history_file(shared->data_dir / RSS_HISTORY_FILE);
    NewznabPoller poller(shared->data_dir, Json::object(), RSS_HISTORY_FILE);
    HttpRequest req;
    req.url = json_str(feed, "url");
    req.user_agent = FEED_USER_AGENT;
    req.timeout = std::chrono::seconds(30);
    const HttpResponse resp = HttpClient::perform(req);
    if (!resp.ok()) {
        controller_log().error("RSS [{}] poll error: {}", name,
                    resp.error.empty() ? "HTTP Error " + std::to_string(resp.status) : resp.error);
        return;
    }
    const FeedResult parsed = poller._parse_rss(resp.body);
    std::vector<NewznabItem> fresh;
    std::unordered_set<std::string> guids;
    for (const auto& item : parsed.items) {
        // Only new items count towards the limit. With limit 2 and the items A (seen), B, B, C, D,
        // the loop passes over A and the second B, takes B and C, and stops at D.
        if (static_cast<long long>(fresh.size()) >= limit) break;
        if (poller.is_seen(item.guid) || !guids.insert(item.guid).second) continue;
        fresh.push_back(item);
        fresh.back().from_local_feed = resp.reached_local_only;
    }
    if (fresh.empty()) return;
    fetch_and_hand_over(shared, "RSS [" + name + "]", feed, poller, fresh);
}

// The second half of both polls, run on their worker. The caller must hold the history lock and
// keep items alive and unchanged, as kept and fetched point into it.
void AppController::fetch_and_hand_over(const SharedPtr& shared, const std::string& prefix, const Json& feed,
                                        NewznabPoller& poller, const std::vector<NewznabItem>& items) {
    // The item filter: a case-blind search of the title (an invalid pattern lets every item
    // pass), then the size bounds in MiB (0: no bound).
    const std::string pattern = text::trim(json_str(feed, "name_filter"));
    std::optional<std::regex> re;
    if (!pattern.empty()) {
        try {
            re.emplace(pattern, std::regex::ECMAScript | std::regex::icase);
        } catch (const std::regex_error&) {
        }
    }
    // Bounds are turned into bytes and are inclusive: min_size 50 gives 52428800, and an item of
    // exactly that size passes.
    const double lower = json_num(feed, "min_size", 0) * 1048576.0;
    const double upper = json_num(feed, "max_size", 0) * 1048576.0;
    std::vector<const NewznabItem*> kept;
    bool marked = false;
    for (const auto& item : items) {
        bool pass = true;
        if (re && !std::regex_search(item.title, *re)) pass = false;
        if (pass && lower != 0 && static_cast<double>(item.size) < lower) pass = false;
        if (pass && upper != 0 && static_cast<double>(item.size) > upper) pass = false;
        if (pass) {
            kept.push_back(&item);
        } else {
            poller.mark_seen(item.guid);  // dropped for good: a later filter change does not bring it back
            marked = true;
        }
    }

    // Fetch the kept NZB files; a failed fetch is not marked and comes again.
    const QString folder = QString::fromStdString(text::trim(json_str(feed, "dl_dir")));
    std::vector<FeedHandOver> entries;
    // Runs parallel to entries: index i names the same item in both, which is how an answer finds
    // its guid.
    std::vector<const NewznabItem*> fetched;
    for (const NewznabItem* item : kept) {
        // At shutdown the remaining items stay unmarked; files already fetched still go through
        // the hand-over below, so they are either taken or removed.
        if (shared->stop.is_set()) break;
        if (auto path = poller.download_nzb(*item, shared->data_dir / stores::NZB_CACHE.name)) {
            entries.push_back({QString::fromStdString(path->string()), folder});
            fetched.push_back(item);
        }
    }

    if (!entries.empty()) {
        auto reply = std::make_shared<HandOverReply>();
        post_to_owner(shared, [entries, reply](AppController& c) {
            std::lock_guard lk(reply->m);
            if (reply->cancelled) return;
            // Called with the mutex held, so a worker that runs out of time meanwhile blocks on
            // the lock and then finds done set, instead of deleting files the page has just taken.
            reply->taken = c._enqueue_newznab_nzbs(entries);
            reply->done = true;
            reply->answered.set();
        });
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(shared->timing.hand_over_wait);
        // Waits in slices of 100 ms so that a shutdown is noticed soon, not only at the deadline.
        while (!reply->answered.wait_for(std::chrono::milliseconds(100))) {
            if (shared->stop.is_set() || std::chrono::steady_clock::now() >= deadline) break;
        }
        std::vector<bool> taken(entries.size(), false);
        {
            // The answer may have come between the last wait and this lock, so done decides, not
            // the way the loop ended. Without it, cancelled makes a late callback return before it
            // touches the page.
            std::lock_guard lk(reply->m);
            if (reply->done) {
                taken = reply->taken;
                taken.resize(entries.size(), false);
            } else {
                reply->cancelled = true;
            }
        }
        size_t n_taken = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (taken[i]) {
                poller.mark_seen(fetched[i]->guid);
                marked = true;
                ++n_taken;
            } else {
                std::error_code ec;
                // Nobody owns a file that was not taken, and the next poll fetches it afresh. The
                // error code keeps a failed removal from throwing and losing the marks not yet
                // saved.
                fs::remove(fs::path(entries[i].nzb_path.toStdString()), ec);
            }
        }
        // Taken: queued, or answered by a delivery of the same NZB that waits to land.
        if (n_taken) controller_log().info("{}: {} NZB(s) taken by the download queue.", prefix, n_taken);
        if (n_taken < entries.size())
            controller_log().warning("{}: {} NZB(s) not taken by the download queue; offered again at the next poll.", prefix,
                          entries.size() - n_taken);
    }
    // Reached even when nothing was fetched, as items dropped by the filter must be saved too.
    if (marked) poller._save_history();
}

// ---------------------------------------------------------------------------------------------
// Hand-over (GUI thread)

std::vector<bool> AppController::_enqueue_newznab_nzbs(const std::vector<FeedHandOver>& entries) {
    // Starts with every answer false, so an exception keeps the answers given so far: if the
    // second of three files throws, the first keeps its own and the other two count as not taken.
    std::vector<bool> taken(entries.size(), false);
    // A download page that is a Qt object may have gone since it was set.
    const bool gone = _download_target_is_qobject && _download_target_object.isNull();
    // The plain pointer does not become null when the page is destroyed, so the tracked object is
    // asked as well.
    if (!_download_target || gone) return taken;
    try {
        for (size_t i = 0; i < entries.size(); ++i)
            taken[i] = _download_target->add_nzb_file(entries[i].nzb_path, entries[i].folder);
    } catch (const std::exception& e) {
        controller_log().error("Auto-enqueue error: {}", e.what());
    }
    return taken;
}

}  // namespace nimbex
