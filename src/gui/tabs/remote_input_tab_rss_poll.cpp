// The RSS sub-page's network work: the manual poll, the timed preview polls, the download of
// ticked preview items, and the hand-over of the NZB files they fetched.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <filesystem>

#include "src/core/config_manager.h"
#include "src/gui/gui_worker.h"
#include "src/gui/tabs/remote_input_tab.h"
#include "src/gui/tabs/remote_input_tab_ui.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

using namespace remote_ui;
using remote_feeds::QueuedNzb;

namespace {

constexpr const char* LOGGER = "src.gui.tabs.remote_input_tab";

// Keeps the order of the items. The records are the form in which items travel to the preview
// table and, for ticked rows, back through `item_from_preview`.
Json preview_records(const std::vector<NewznabItem>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(remote_feeds::preview_item(item));
    return out;
}

// The lines of the queued-NZB report: "  📎 <title> (<size>)".
QString queued_lines(const std::vector<QueuedNzb>& entries) {
    QStringList lines;
    // A title may carry a password tag: shown without its password.
    for (const auto& e : entries)
        lines << QStringLiteral("  \U0001F4CE ") + QString::fromStdString(secrets::mask_nzb_reference(e.title.toStdString())) +
                     " (" + e.size_str + ")";
    return lines.join("\n");
}

}  // namespace

// Reads the form before the worker starts and hands it copies, so the worker body touches no
// widget. The worker returns a closure holding the result; that closure is where the button is
// enabled again and the signal emitted. Each of its three outcomes (read error, preview, fetched
// files) does both.
void RemoteInputTab::_poll_rss_now() {
    const std::string url = _rss_url->text().trimmed().toStdString();
    if (url.empty()) {
        _rss_set_log(_t("remote.rss_url_required"), RED);
        return;
    }
    remote_feeds::FeedFilter filter;
    filter.name_filter = _rss_name_filter->text().trimmed();
    filter.min_size = remote_feeds::mb_bytes(_rss_min_size->value());
    filter.max_size = remote_feeds::mb_bytes(_rss_max_size->value());
    filter.limit = _rss_limit->value();
    const bool auto_dl = _rss_auto_dl->isChecked();
    QString target = _rss_dl_dir->text().trimmed();
    // An empty folder field falls back to the configured `download_dir`. Without a config the
    // target stays empty and is passed on that way.
    if (target.isEmpty() && ctx().config) target = QString::fromStdString(ctx().config->get_str("download_dir", ""));

    // One poll at a time, so two clicks never fetch the same items twice.
    const bool started = GuiWorkers::start(
        this, "rss-manual-poll",
        [this, url, filter, auto_dl, target, data_dir = _data_dir()](const WorkerStop& stop) -> GuiWorkers::Completion {
            const auto read = remote_feeds::read_rss(url, data_dir, stop.check());
            if (!read.ok) {
                return [this, err = read.error] {
                    _rss_poll_btn->setEnabled(true);
                    Q_EMIT _rss_poll_error(_t("remote.rss_error", {{"err", err}}));
                };
            }
            const auto outcome = remote_feeds::filter_items(read.fresh, filter);
            const int total = read.total, fresh = int(read.fresh.size());
            // Without automatic download the poll ends in a preview. This branch records no guid
            // as seen, neither for passed nor for dropped items.
            if (!auto_dl) {
                return [this, total, fresh, items = preview_records(outcome.passed)] {
                    _rss_poll_btn->setEnabled(true);
                    Q_EMIT _rss_preview_ready(total, fresh, items);
                };
            }
            // What the filter dropped is done with; what is fetched counts once the download page took it.
            std::vector<std::string> dropped;
            for (const auto& item : outcome.dropped) dropped.push_back(item.guid);
            // Only the dropped guids are recorded here. Those of fetched items are left to
            // `_hand_over`, which records them after the download queue has accepted the file;
            // recording them now would lose an item whose hand-over is refused.
            remote_feeds::record_seen(data_dir, RSS_HISTORY_FILE, dropped);
            auto entries = remote_feeds::fetch_nzbs(outcome.passed, target, data_dir, stop.check());
            return [this, total, fresh, entries = std::move(entries)] {
                _rss_poll_btn->setEnabled(true);
                Q_EMIT _rss_poll_result(total, fresh, entries);
            };
        },
        LOGGER);
    // The button is disabled only for a poll that really started, because only a poll's completion
    // enables it again. A refused start leaves log and button as they are.
    if (!started) return;
    _rss_set_log(_t("remote.rss_polling"), AMBER);
    _rss_poll_btn->setEnabled(false);
}

// Starts one worker for each feed that is enabled, has a url and is not set to download by itself.
// Results go through the same `_rss_preview_ready` signal as a manual poll's. A missing `enabled`
// counts as off, and so does a missing `auto_dl`.
void RemoteInputTab::_auto_poll_rss_preview() {
    for (const Json& feed : _rss_feeds) {
        if (!json_truthy(feed.value("enabled", Json(false))) || json_truthy(feed.value("auto_dl", Json(false)))) continue;
        const std::string url = QString::fromStdString(json_str(feed, "url")).trimmed().toStdString();
        if (url.empty()) continue;
        // A feed whose last preview is still under way waits for the next tick.
        if (_rss_previewing.count(url)) continue;
        remote_feeds::FeedFilter filter;
        filter.name_filter = QString::fromStdString(json_str(feed, "name_filter")).trimmed();
        // The feed stores sizes in units of 1048576 bytes, so a stored 50 becomes 52428800. A
        // missing size becomes 0.
        filter.min_size = json_int(feed, "min_size", 0) * 1048576;
        filter.max_size = json_int(feed, "max_size", 0) * 1048576;
        // A missing limit means 25 items. A stored 0 or negative number is raised to 1, and the
        // upper bound keeps the value well inside `int` before the cast.
        filter.limit = int(std::clamp<long long>(json_int(feed, "limit", 25), 1, 100000));
        const std::string name = feed.contains("name") ? json_str(feed, "name") : "unknown";
        const bool started = GuiWorkers::start(
            this, "rss-auto-preview-" + name,
            [this, url, filter, data_dir = _data_dir()](const WorkerStop& stop) -> GuiWorkers::Completion {
                const auto read = remote_feeds::read_rss(url, data_dir, stop.check());
                if (!read.ok) {
                    return [this, url, err = read.error] {
                        // Both completions must erase the url. If one did not, the check at the
                        // top of the loop would skip this feed on every later tick.
                        _rss_previewing.erase(url);
                        Q_EMIT _rss_poll_error(_t("remote.rss_auto_error", {{"err", err}}));
                    };
                }
                const auto outcome = remote_feeds::filter_items(read.fresh, filter);
                return [this, url, total = read.total, fresh = int(read.fresh.size()),
                        items = preview_records(outcome.passed)] {
                    _rss_previewing.erase(url);
                    Q_EMIT _rss_preview_ready(total, fresh, items);
                };
            },
            LOGGER);
        // Marked only when the worker started, so a refused feed is tried again at the next call.
        // The completion has to run after this insert: an erase that came first would leave the
        // url marked.
        if (started) _rss_previewing.insert(url);
    }
}

void RemoteInputTab::_rss_download_selected() {
    Json chosen = Json::array();
    // A row number is used directly as an index into `_rss_preview_items`, so the table must show
    // the records in that same order. Rows past the end of the records are ignored.
    for (int r : _rss_ticked_rows())
        if (r < int(_rss_preview_items.size())) chosen.push_back(_rss_preview_items[size_t(r)]);
    if (chosen.empty()) {
        _rss_set_log(_t("remote.rss_none_selected"), AMBER);
        return;
    }
    _rss_set_log(_t("remote.rss_dl_progress", {{"count", int(chosen.size())}}), AMBER);
    QString target = _rss_dl_dir->text().trimmed();
    if (target.isEmpty() && ctx().config) target = QString::fromStdString(ctx().config->get_str("download_dir", ""));
    GuiWorkers::start(
        this, "rss-dl-selected",
        [this, chosen, target, data_dir = _data_dir()](const WorkerStop& stop) -> GuiWorkers::Completion {
            std::vector<NewznabItem> items;
            for (const auto& record : chosen) items.push_back(remote_feeds::item_from_preview(record));
            auto entries = remote_feeds::fetch_nzbs(items, target, data_dir, stop.check());
            // No feed was read here, so both counts are 0. If nothing could be fetched,
            // `_hand_over` therefore reports no results with a total of 0.
            return [this, entries = std::move(entries)] { Q_EMIT _rss_poll_result(0, 0, entries); };
        },
        LOGGER);
}

// The count of fresh items is part of the signal but not used here; the status line needs only the
// total, and only when there are no entries.
void RemoteInputTab::_rss_poll_done(int total, int, const std::vector<QueuedNzb>& nzb_paths) {
    _hand_over(nzb_paths, RSS_HISTORY_FILE, total, _rss_log);
}

// Offers each fetched file to the download queue and sorts the entries by the answer: accepted
// ones are recorded as seen and listed, refused ones lose their file. `history_name` selects the
// history that gets the guids, so it must belong to the source the entries came from.
void RemoteInputTab::_hand_over(const std::vector<QueuedNzb>& entries, const char* history_name, int total,
                                QLabel* status) {
    if (entries.empty()) {
        set_status(status, _t("remote.nzn_no_results", {{"total", total}}));
        return;
    }
    std::vector<QueuedNzb> taken;
    std::vector<std::string> guids;
    for (const auto& entry : entries) {
        if (_feed_to_download_queue(entry.nzb_path, entry.dl_dir)) {
            taken.push_back(entry);
            guids.push_back(entry.guid);
        } else {
            // Not taken: the item stays unseen and is fetched again next time.
            std::error_code ec;
            // The overload with an error code does not throw, so a file that cannot be deleted
            // does not stop the entries after it.
            std::filesystem::remove(entry.nzb_path.toStdString(), ec);
        }
    }
    // Must stay after the loop, when `guids` holds the accepted entries alone. The vector is moved
    // away here and is not used again below.
    _record_seen(history_name, std::move(guids));
    if (taken.empty()) {
        set_status(status, _t("remote.nzn_not_taken", {{"count", int(entries.size())}}), RED);
        return;
    }
    // The count and the list cover accepted entries: of 3 fetched and 2 taken, the line shows 2.
    set_status(status,
               _t("remote.nzn_queued", {{"count", int(taken.size())}, {"list", queued_lines(taken).toStdString()}}),
               GREEN);
}

}  // namespace nimbex
