// The download page's queue run: starting the next job (with the disk guard), progress, the end
// of a job, the run controls and the editing of the queue.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/core/security_manager.h"
#include "src/automation/webhook_dispatcher.h"
#include "src/engine/connection_budget.h"
#include "src/engine/delivery_keeper.h"
#include "src/engine/password_detect.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/dialog_service.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/tabs/download_tab_util.h"
#include "src/gui/tabs/download_thread.h"
#include "src/gui/widgets/queue_table.h"
#include "src/gui/widgets/size_words.h"
#include "src/i18n/translator.h"
#include "src/utils/paths.h"
#include "src/utils/random_choice.h"
#include "src/utils/system_info.h"
#include "src/utils/text_format.h"
#include "src/gui/plural.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Stands in for the speed wherever a row has none to show: at the start of a job, at its end and
// while it waits for its delivery.
const QString DASH = QStringLiteral("\u2014");

// A threshold as stored, as a number (the default when it is none).
double number_of(const Json& v, double def) { return v.is_number() ? v.get<double>() : def; }

// A run's key for its history row; unique across runs and starts.
std::string new_run_key() {
    // Normally 32 random hex digits. If the random source throws, the process id and the clock's
    // tick count make the key instead, so a run still gets one and the start of the job goes on.
    try {
        return random_choice::string_from("0123456789abcdef", 32);
    } catch (const std::exception&) {
        return fmt::format("{}-{}", ::getpid(), std::chrono::system_clock::now().time_since_epoch().count());
    }
}

// The NZB's file name as records and notices show it: without the password tag.
std::string shown_nzb_name(const std::string& nzb) {
    // The tag is cut from the stem alone and the suffix is put back after it, so the extension
    // survives. The trim drops any space the cut tag leaves at the end of the name.
    if (nzb.empty()) return "";
    const fs::path p = nzb;
    return text::trim(strip_password_tags(paths::stem(p))) + paths::suffix(p);
}

// The names of missing items as a text shows them: the first few, then how many more.
std::string some_names(const std::vector<std::string>& names) {
    // With 12 names the text holds the first ten followed by ", … (+2)"; with exactly ten there is
    // no tail.
    constexpr size_t shown = 10;
    std::string out;
    for (size_t i = 0; i < names.size() && i < shown; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > shown) out += ", \u2026 (+" + std::to_string(names.size() - shown) + ")";
    return out;
}

}  // namespace

// The values for the texts about an incomplete run, shared by the log line and the history detail.
// The count is never below the number missing: a run that reported 0 items but 3 missing ones
// gives 3 of 3, not 3 of 0.
Json incomplete_values(const std::string& name, const RunEnd& end) {
    return Json{{"name", name},
                {"missing", static_cast<long long>(end.missing.size())},
                {"count", static_cast<long long>(std::max(end.items, end.missing.size()))},
                {"folder", end.folder.string()},
                {"names", some_names(end.missing)}};
}

// Finds a bundled program by name, or gives nothing when neither place has it. The caller hands
// the optional on to the downloader as it is, so a missing tool does not stop a job from being
// started here.
std::optional<fs::path> DownloadTab::_tool_path(const std::string& name) const {
    // The path start-up verified, else the tool folder of the application.
    if (ctx().security) {
        // The path is used only if a file is there now; otherwise the search falls through to the
        // application's own folder.
        const fs::path p = ctx().security->get_binary_path(name);
        if (paths::is_file(p)) return p;
    }
    if (_app_root.empty()) return std::nullopt;
    const fs::path p = _app_root / "resources" / "bin" / "linux" / name;
    if (paths::is_file(p)) return p;
    return std::nullopt;
}

// ---------------------------------------------------------------------------- start a job

void DownloadTab::_process_next() {
    // Timers and a job's end can still lead here while the application is closing; no new run may
    // begin then.
    if (_shut_down) return;
    DownloadTask* job = nullptr;
    // The first startable job in queue order wins, so the order of _dl_queue is the priority.
    // _start_single_task relies on this when it moves its job to the front.
    for (DownloadTask& t : _dl_queue) {
        if (t.startable()) {
            job = &t;
            break;
        }
    }
    // Nothing is left to start: the page goes back to its idle look, and the paused flag is
    // dropped so that the next click on the button starts the queue instead of resuming it.
    if (!job) {
        _dl_active_id.reset();
        _dl_queue_paused = false;
        _status_label->setText(_t("download.status_ready"));
        _speed_label->setText(QString());
        _start_btn->setText(_t("download.start_queue"));
        _start_btn->setStyleSheet(_start_btn_style_start);
        _start_btn->setVisible(true);
        return;
    }
    // The guard is asked before anything of the job is touched. When it refuses, the row, the job
    // and the downloader stay as they were, and the retry can begin from the same point.
    if (_config && _config->get_bool("dl_disk_guard_enabled", true)) {
        const fs::path out = job->output_dir;
        const char* home = std::getenv("HOME");
        // The target folder may not exist before the first download into it. The home folder is
        // measured in its place, or the root when HOME is unset or empty.
        const fs::path measured = paths::is_dir(out) ? out : fs::path(home && *home ? home : "/");
        if (const auto usage = system_info().disk_usage(measured)) {
            const double used = static_cast<double>(usage->used), free = static_cast<double>(usage->free);
            // The total is used plus free, so space the system counts as neither does not enter
            // the percentage. A total of 0 gives 0 percent rather than a division by zero.
            const double total = used + free;
            const double pct = total > 0 ? used / total * 100.0 : 0.0;
            const double free_gb = free / 1073741824.0;
            const Json max_pct = _config->get("dl_disk_emergency_percent", 80);
            const Json min_free = _config->get("dl_min_free_gb", 10);
            // Either limit is enough to hold the job back. With the defaults, 900 GiB used and 100
            // GiB free is 90 percent and stops it although there is plenty of free space; 30 used
            // and 8 free is about 79 percent, yet stops it because 8 is below 10.
            if (pct >= number_of(max_pct, 80) || free_gb < number_of(min_free, 10)) {
                _log(_t("dl.disk_guard_log", {{"pct", text::fixed(pct, 1)},
                                              {"free", text::fixed(free_gb, 1)},
                                              {"max", json_value_text(max_pct)},
                                              {"min", json_value_text(min_free)}}));
                _status_label->setText(_t("download.status_disk_guard", {{"pct", text::fixed(pct, 0)}}));
                _dl_active_id.reset();
                // The job is looked at again after this delay. Starting a timer that already runs
                // only begins its wait anew, so repeated refusals do not pile up.
                _disk_retry_timer->start(disk_retry_ms);
                return;
            }
        }
    }
    // A job is about to run, so a retry still pending from an earlier refusal must not fire in the
    // middle of it.
    _disk_retry_timer->stop();
    // The job pointer leads into _dl_queue and is good only during this call. What is kept for
    // later is the id, and the later slots look the job up again with _find.
    const int id = job->id;
    _dl_active_id = id;
    _dl_table->update_task_row(id, DL_DOWNLOADING, 0.0, DASH);

    // The downloader gets the same limits, read once at the start, because the disk can also fill
    // up during the run. With the guard switched off it gets none. A run stopped this way ends
    // with DISK_GUARD_MARKER.
    std::optional<Json> guard;
    if (_config && _config->get_bool("dl_disk_guard_enabled", true))
        guard = Json{{"enabled", true},
                     {"max_percent", _config->get("dl_disk_emergency_percent", 80)},
                     {"min_free_gb", _config->get("dl_min_free_gb", 10)}};
    // The budget and the lock belong to the processor, which outlives every download.
    std::shared_ptr<ConnectionBudget> budget(_connection_budget, [](ConnectionBudget*) {});
    // The empty deleters make these shared pointers mere borrowers: when the last copy goes,
    // nothing is freed.
    std::shared_ptr<SevenZipMutex> mutex(_sevenz_mutex, [](SevenZipMutex*) {});
    _downloader = std::make_shared<UsenetDownloader>(_tool_path("7zz"), _connection_budget ? budget : nullptr,
                                                     _sevenz_mutex ? mutex : nullptr, guard);
    _downloader->set_parpar_program(_tool_path("parpar"));
    Translator* tr = ctx().translator;
    // The function holds the translator's pointer and not the tab, so it asks nothing of the page.
    // Without a translator the key itself serves as the text.
    TranslateFn translate = [tr](const std::string& key, const Json& values) {
        return tr ? tr->t(key, values) : key;
    };
    // Every run is noted under a key of its own, once.
    job->run_key = new_run_key();
    // The tab keeps its own hold on the downloader besides giving it to the thread: pause, resume
    // and cancel go through _downloader while the run is under way.
    auto* thread = new DownloadThread(_downloader, job->nzb, job->output_dir, job->provider, job->password,
                                      job->auto_extract, job->par_repair, job->temp_dir, job->crc_check,
                                      _config && _config->get_bool("dl_mirror_mode", false), translate,
                                      job->run_key, _keeper);
    // The results of a run reach the tab in two signals: result_files fills these members and
    // finished_ok has _on_finished take them. They are emptied first, or a run that reports no
    // files would be settled with those of the one before.
    _result_folder.clear();
    _result_moved.clear();
    _result_delivery.clear();
    _result_waiting.clear();
    _result_kept.clear();
    _result_missing.clear();
    _result_items = 0;
    connect(thread, &DownloadThread::progress, this, &DownloadTab::_on_progress);
    connect(thread, &DownloadThread::log_msg, this, &DownloadTab::_log);
    // With the tab as the context object the lambda runs in the tab's thread, so the members it
    // fills need no lock.
    connect(thread, &DownloadThread::result_files, this,
            [this](const QString& folder, const QStringList& moved, const QString& delivery,
                   const QString& waiting_for, const QString& kept, const QStringList& missing, int items) {
                _result_folder = folder.toStdString();
                _result_moved.clear();
                for (const QString& m : moved) _result_moved.push_back(m.toStdString());
                _result_delivery = delivery.toStdString();
                _result_waiting = waiting_for.toStdString();
                _result_kept = kept.toStdString();
                _result_missing.clear();
                for (const QString& m : missing) _result_missing.push_back(m.toStdString());
                // A negative count becomes 0 before the conversion; as a size_t, -1 would turn
                // into a huge number of items.
                _result_items = static_cast<size_t>(std::max(items, 0));
            });
    // Despite its name this signal also brings failed runs: its first argument says whether the
    // run succeeded.
    connect(thread, &DownloadThread::finished_ok, this, &DownloadTab::_on_finished);
    // The thread object goes once its thread has really ended, not when its result arrives.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    _thread = thread;
    thread->start();

    _start_btn->setVisible(true);
    _status_label->setText(_t("download.status_downloading", {{"name", job->name}}));
    _log(_t("dl.started", {{"name", job->name}}));
}

// -------------------------------------------------------------------------------- progress

void DownloadTab::_on_progress(double percent, double speed, const QString& status) {
    // Progress is queued from another thread and can arrive after the job's end was handled; with
    // no active id there is no row it belongs to.
    if (!_dl_active_id || _shut_down) return;
    const QString speed_text = size_words(ctx().translator, _live_speed_text(speed));
    // A report sent just before the pause took hold must not write over the "Paused" row and
    // labels.
    if (_downloader && _downloader->is_paused()) return;
    const int id = *_dl_active_id;
    _dl_table->update_task_row(id, status, percent, speed_text);
    if (DownloadTask* job = _find(id)) {
        job->progress = percent;
        // The row shows the thread's own status text, while the job keeps the plain downloading
        // state that the rest of the page compares against.
        job->status = DL_DOWNLOADING;
    }
    _speed_label->setText(QStringLiteral("\u26A1 ") + speed_text);
    _status_label->setText(QStringLiteral("\u2B07 ") + status + QStringLiteral(" \u2014 ") +
                           qs(text::fixed(percent, 1)) + "%");
    _emit_dl_stats(speed);
}

// --------------------------------------------------------------------------- end of a job

bool DownloadTab::_record_outcome(const DownloadTask* job, const std::string& status, const std::string& content,
                                  long long bytes, const std::string& error, const std::optional<DownloadStats>& stats) {
    // Without a history to ask, every note counts as the first.
    if (!_db || !job) return true;
    // The result tells whether this run is noted for the first time, and the callers send their
    // webhook only then. A history that throws counts as a first note too: the notice still goes
    // out, and the failure ends in the debug log.
    try {
        return _db->note_download(job->run_key, content, shown_nzb_name(job->nzb), bytes, status, error, stats);
    } catch (const std::exception& e) {
        dl_tab_log().debug("Download stats record error: {}", e.what());
        return true;
    }
}

// Sorts a finished run into one outcome; the order of the tests is the priority. A successful run
// with two missing items whose content also starts with the warning prefix is Incomplete, not
// ExtractWarn. For a failed run the content may carry a marker in place of a name, and any other
// content means Failed.
RunEnd::Outcome RunEnd::outcome() const {
    // Landed without items it brought: no success, whatever the run said of itself.
    if (ok && !missing.empty()) return Outcome::Incomplete;
    // The search is pinned to position 0, so this asks whether the content begins with the prefix;
    // a prefix further inside does not count.
    if (ok && content.rfind(EXTRACT_WARN_PREFIX, 0) == 0) return Outcome::ExtractWarn;
    if (!ok && content == EXTRACT_FAILED_MARKER) return Outcome::ExtractFailed;
    if (ok) return Outcome::Completed;
    if (content == DISK_GUARD_MARKER) return Outcome::DiskGuard;
    if (content == DELIVERY_WAITING_MARKER) return Outcome::DeliveryWaiting;
    return Outcome::Failed;
}

// Only shows the end of a run: it writes the row, the job's state and the log, while history and
// webhooks are left to _note_done. The job may be null when it has left the queue; the row is
// updated all the same.
void DownloadTab::_show_outcome(int id, DownloadTask* job, const RunEnd& end) {
    // The row's status and progress (-1: as it was), the job's likewise, and the log lines.
    const auto show = [&](const QString& row, double progress, const char* status,
                          std::initializer_list<const char*> lines) {
        _dl_table->update_task_row(id, row, progress, DASH);
        if (job) {
            job->status = status;
            if (progress >= 0) job->progress = progress;
            // The run is over for this job, so it no longer points to a delivery record. _settle
            // works with the copy in the RunEnd, which this leaves alone.
            job->delivery.clear();
        }
        for (const char* key : lines) _log(_t(key));
    };
    switch (end.outcome()) {
    case RunEnd::Outcome::Incomplete:
        show(DL_INCOMPLETE, 100.0, DL_INCOMPLETE, {});
        _log(_t("dl.delivery_incomplete", incomplete_values(job && !job->name.empty() ? job->name : "?", end)));
        return;
    case RunEnd::Outcome::ExtractWarn:
        show(QStringLiteral("\u26A0 Extraction"), 100.0, DL_EXTRACT_WARN, {"dl.extract_warn", "dl.extract_kept"});
        return;
    case RunEnd::Outcome::ExtractFailed:
        show(QStringLiteral("\u274C Extraction"), -1, DL_FAILED, {"dl.mirror_extract_fail"});
        return;
    case RunEnd::Outcome::Completed:
        show(DL_COMPLETED, 100.0, DL_COMPLETED, {"dl.completed"});
        // Only the row is taken away here; the queue entry has its own timer in _on_finished. With
        // the tab as context, the timer does nothing once the tab is destroyed.
        if (_config && _config->get_bool("auto_remove_completed_downloads", false))
            QTimer::singleShot(remove_delay_ms, this, [this, id] { _dl_table->remove_task_row(id); });
        return;
    // Not a failure: the job returns to the queue at zero progress, and _on_finished arms the
    // retry timer for it.
    case RunEnd::Outcome::DiskGuard:
        show(QStringLiteral("\u23F8 Disk Guard"), 0.0, DL_QUEUED, {"dl.disk_guard_stop"});
        return;
    // _on_finished sends a waiting delivery to _wait_for_delivery, so this label mainly keeps the
    // switch complete.
    case RunEnd::Outcome::DeliveryWaiting:
    case RunEnd::Outcome::Failed:
        show(DL_FAILED, -1, DL_FAILED, {"dl.failed"});
        return;
    }
}

// Writes the run into the history and, for some outcomes, fires a webhook. The result is true when
// the run was noted for the first time. The history is asked first, so a run noted again after a
// restart is not announced twice. The two extraction outcomes are recorded without a webhook.
bool DownloadTab::_note_done(const DownloadTask* job, const RunEnd& end) {
    const std::string name_or_q = job && !job->name.empty() ? job->name : "?";
    switch (end.outcome()) {
    case RunEnd::Outcome::Incomplete: {
        // What is missing is named in the history and the notice; the run counts as failed.
        const std::string detail = _t("dl.incomplete_detail", incomplete_values(name_or_q, end)).toStdString();
        // An incomplete run may also carry the extraction warning. Its prefix is an internal mark
        // and is cut off before the name goes into the history.
        const std::string content = end.content.rfind(EXTRACT_WARN_PREFIX, 0) == 0
                                        ? end.content.substr(std::string(EXTRACT_WARN_PREFIX).size())
                                        : end.content;
        // The row gets the bytes that did arrive, but the statistics get zero bytes and no
        // success, just as for a failed run.
        if (!_record_outcome(job, "incomplete", content.empty() ? name_or_q : content,
                             static_cast<long long>(end.bytes), detail, DownloadStats{0, false, 0}))
            return false;
        Json data;
        data["filename"] = job ? job->name : "";
        data["nzb_name"] = job ? shown_nzb_name(job->nzb) : "";
        data["status"] = _t("dl.status_incomplete_label").toStdString();
        data["error_details"] = detail;
        data["timestamp"] = _now_str().toStdString();
        // Receivers get the same event as for a failed run; the status label and the detail with
        // the missing names tell the two apart.
        _webhooks->fire_event("download_failed", data);
        return true;
    }
    case RunEnd::Outcome::ExtractWarn: {
        std::string shown = end.content;
        // The prefix may stand in the content more than once. Each pass cuts one out, and the loop
        // ends when none is found.
        for (size_t p; (p = shown.find(EXTRACT_WARN_PREFIX)) != std::string::npos;)
            shown.erase(p, std::string(EXTRACT_WARN_PREFIX).size());
        return _record_outcome(job, "extract_warning", shown.empty() ? name_or_q : shown,
                               static_cast<long long>(end.bytes), _t("dl.extract_error_detail").toStdString(),
                               std::nullopt);
    }
    case RunEnd::Outcome::ExtractFailed:
        return _record_outcome(job, "failed", name_or_q, 0, _t("dl.mirror_error_detail").toStdString(),
                               DownloadStats{0, false, 0});
    case RunEnd::Outcome::Completed:
        return _note_completed(job, end);
    // These runs are not over: one will be tried again and the other still has to land, so neither
    // gets a final note here.
    case RunEnd::Outcome::DiskGuard:
    case RunEnd::Outcome::DeliveryWaiting:
        return false;
    case RunEnd::Outcome::Failed: {
        if (!_record_outcome(job, "failed", name_or_q, 0, _t("dl.error_detail").toStdString(),
                             DownloadStats{0, false, 0}))
            return false;
        Json data;
        data["filename"] = job ? job->name : "";
        data["nzb_name"] = job ? shown_nzb_name(job->nzb) : "";
        data["status"] = _t("dl.status_failed_label").toStdString();
        data["error_details"] = _t("dl.error_detail").toStdString();
        data["timestamp"] = _now_str().toStdString();
        _webhooks->fire_event("download_failed", data);
        return true;
    }
    }
    // Every outcome has returned above; this line only gives the function a value after the
    // switch.
    return false;
}

// Notes a successful run and announces it. Without a job there is no history row to write, but the
// webhook still goes out with what the run itself reported.
bool DownloadTab::_note_completed(const DownloadTask* job, const RunEnd& end) {
    const std::string& content = end.content;
    const auto bytes = static_cast<long long>(end.bytes);
    if (job) {
        // The size for the history comes from the first source that is not zero: the bytes the run
        // reported, an estimate from the NZB, then the size of the NZB file itself. If none of
        // them gives one, 0 is recorded.
        long long actual = bytes;
        if (actual == 0) actual = _estimate_download_size(job->nzb);
        if (actual == 0 && paths::is_file(job->nzb)) {
            // The error code form does not throw: if the file vanishes between the check and this
            // call, the size is simply 0.
            std::error_code ec;
            const auto n = fs::file_size(job->nzb, ec);
            actual = ec ? 0 : static_cast<long long>(n);
        }
        const std::string name_or_q = !job->name.empty() ? job->name : "?";
        // Announced once, with the run's history row: a run noted again after a stop is not.
        if (!_record_outcome(job, "completed", content.empty() ? name_or_q : content, actual, "",
                             DownloadStats{actual, true, end.seconds}))
            return false;
    }
    Json data;
    // The name the content turned out to have is preferred over the name the job was queued under.
    data["filename"] = !content.empty() ? content : job ? job->name : "";
    if (bytes != 0) data["filesize"] = _format_dl_size(bytes).toStdString();
    else if (job) data["filesize"] = job->size;
    else data["filesize"] = "?";
    data["nzb_name"] = job ? shown_nzb_name(job->nzb) : "";
    data["duration"] = _format_dl_duration(end.seconds).toStdString();
    data["speed"] = _format_dl_speed(end.bytes, end.seconds).toStdString();
    data["status"] = _t("dl.status_success").toStdString();
    data["timestamp"] = _now_str().toStdString();
    _webhooks->fire_event("download_done", data);
    return true;
}

// Cleans up after a fully completed run only. Incomplete, failed or warned runs keep their files
// and the NZB's name as they are, and so does a run without a content name, as there is nothing to
// rename to.
void DownloadTab::_tidy(const DownloadTask* job, const RunEnd& end, bool rename) {
    if (!job || end.outcome() != RunEnd::Outcome::Completed || end.content.empty()) return;
    if (_config && _config->get_bool("dl_delete_junk", false))
        _delete_junk_files(end.folder, end.moved, job->output_dir);
    if (rename) _rename_nzb_to_content(*job, end.content);
}

// Closes a job whose files need no more waiting. The steps build on their order: show, note in the
// history, save the queue, give up the delivery record, then tidy.
void DownloadTab::_settle(int id, DownloadTask* job, const RunEnd& end) {
    _show_outcome(id, job, end);
    // Noted under its run's key before the queue file forgets the job and its record goes: a stop
    // in between notes it again at the next start, where the history finds it done.
    _note_done(job, end);
    // Stays true when there was no delivery record, so the NZB of such a run is renamed as usual.
    // Only a failed save of the queue holds the renaming back.
    bool saved = true;
    if (!end.delivery.empty()) {
        saved = _save_dl_queue();
        // A queue file that still names the job keeps its record for the next start, which
        // notes it done then (once: the history knows the run).
        if (_keeper && saved) _keeper->release(end.delivery);
        else if (_keeper) _keeper->forget(end.delivery);
    }
    // A queue file that still names the job keeps the name of its NZB for the next start, which
    // renames it then.
    _tidy(job, end, saved);
}

// Parks a job that is downloaded but whose files have not reached their folder. The reason given
// by the run picks the status; an empty or other reason falls to DL_DELIVERING, which is what
// _on_finished brings about by clearing it.
void DownloadTab::_wait_for_delivery(int id, DownloadTask* job, const RunEnd& end) {
    const std::string status = end.waiting_for == DELIVERY_WAITS_FOR_ROOM     ? DL_WAITING_ROOM
                               : end.waiting_for == DELIVERY_WAITS_FOR_FOLDER ? DL_WAITING_FOLDER
                                                                              : DL_DELIVERING;
    // The download itself is complete, so the bar stands at 100 while the move is outstanding.
    _dl_table->update_task_row(id, qs(status), 100.0, DASH);
    if (!job) return;
    job->status = status;
    job->progress = 100.0;
    job->delivery = end.delivery.string();
    job->kept_in = end.kept.string();
    _say_waiting(*job);
    // The keeper may have landed it meanwhile (its retry came before this end was heard).
    if (_keeper) _on_delivery_changed(QString::fromStdString(job->delivery));
}

// Tells of a wait for room or for a folder, in the log and in the history. A job merely being
// delivered returns early: there is nothing the user could do about it.
void DownloadTab::_say_waiting(const DownloadTask& job) {
    const bool room = job.status == std::string(DL_WAITING_ROOM);
    if (!room && job.status != std::string(DL_WAITING_FOLDER)) return;
    const Json values{{"name", job.name}, {"path", job.kept_in}, {"folder", job.output_dir}};
    _log(_t(room ? "dl.delivery_waiting_room" : "dl.delivery_waiting_folder", values));
    // The history shows the job waiting, and where its files are, until it lands.
    _record_outcome(&job, DOWNLOAD_WAITING, job.name.empty() ? "?" : job.name, static_cast<long long>(job.size),
                    _t(room ? "dl.waiting_detail_room" : "dl.waiting_detail_folder", values).toStdString(),
                    std::nullopt);
}

void DownloadTab::_on_finished(bool success, const QString& content_q, double dl_seconds, double dl_bytes) {
    // At quit the run is recorded nowhere: its job comes back waiting at the next start.
    if (_shut_down) return;
    _sync_clear_btn_state();
    const std::optional<int> tid = _dl_active_id;
    DownloadTask* job = tid ? _find(*tid) : nullptr;
    // Each exchange moves a result out and leaves its member empty, so nothing remains for a later
    // run. The values are given by position and must follow the order of the members in RunEnd.
    RunEnd end{success,
               content_q.toStdString(),
               dl_seconds,
               dl_bytes,
               std::exchange(_result_folder, {}),
               std::exchange(_result_moved, {}),
               std::exchange(_result_delivery, {}),
               std::exchange(_result_waiting, {}),
               std::exchange(_result_kept, {}),
               std::exchange(_result_missing, {}),
               std::exchange(_result_items, 0)};
    // Taken once, before waits is worked out. A run can be Completed by its outcome and still have
    // to wait for the keeper, which is why the tests below look at both.
    const RunEnd::Outcome outcome = end.outcome();
    // A landed run's record is the keeper's until its job is noted; one the keeper does not hold
    // (another taker finished it meanwhile, or it lies in the keeper's care again) waits for the
    // keeper to tell.
    bool waits = outcome == RunEnd::Outcome::DeliveryWaiting;
    // With a delivery record, the run's own word is not enough: the job is settled here only if
    // the keeper has the record as Landed or Incomplete. In another stage the job waits, and a
    // record the keeper does not know is handed to it.
    if (!waits && !end.delivery.empty() && _keeper) {
        const auto st = _keeper->status(end.delivery);
        if (!st || (st->stage != DeliveryKeeper::Stage::Landed && st->stage != DeliveryKeeper::Stage::Incomplete)) {
            waits = true;
            end.waiting_for.clear();
            if (!st) _keeper->keep(end.delivery, true);
        }
    }
    if (tid && waits) _wait_for_delivery(*tid, job, end);
    else if (tid) _settle(*tid, job, end);
    const bool disk_guard = outcome == RunEnd::Outcome::DiskGuard;
    // Three kinds stay in the queue: a waiting delivery, a disk guard stop that will be retried,
    // and an extraction warning. The others leave after a delay, so their end state can still be
    // read. The timer holds the id, as the job pointer may be stale by then.
    if (!waits && !disk_guard && outcome != RunEnd::Outcome::ExtractWarn) {
        const int id = tid.value_or(0);
        QTimer::singleShot(remove_delay_ms, this, [this, id] { _remove_from_dl_queue(id); });
    }
    // These are cleared before _process_next below, which sets them for the next job; cleared
    // after it, they would wipe out the new run. The thread object is not deleted here, it goes by
    // its own finished signal.
    _downloader.reset();
    _thread = nullptr;
    _dl_active_id.reset();
    _emit_dl_stats(0);

    auto stop_look = [this](const char* button_key, const char* status_key) {
        _start_btn->setText(_t(button_key));
        _start_btn->setStyleSheet(_start_btn_style_start);
        _status_label->setText(_t(status_key));
        _speed_label->setText(QString());
    };
    // What follows depends on why the run ended, and the order matters: a disk guard stop waits
    // for the timer even in single mode or when paused. Next come a single start, which stops
    // after its job, and a paused queue. Only when none of these holds does the next job start.
    if (disk_guard) {
        _dl_queue_paused = false;
        stop_look("download.start_queue", "dl.disk_guard_retry");
        _disk_retry_timer->start(disk_retry_ms);
    } else if (_dl_single_mode) {
        _dl_single_mode = false;
        stop_look("download.start_queue", "download.status_ready");
    } else if (_dl_queue_paused) {
        // The job ended while the queue was paused, for example by a cancel. The flag stays set,
        // so the next click resumes, and _toggle_queue then starts the next job itself.
        stop_look("download.resume_all", "download.status_paused");
    } else {
        _process_next();
    }
}

// Mostly reached from the timer in _on_finished, when the job may already be gone. Working by id
// makes that harmless: nothing matches, and the queue is simply saved again.
void DownloadTab::_remove_from_dl_queue(int tid) {
    std::erase_if(_dl_queue, [tid](const DownloadTask& t) { return t.id == tid; });
    _dl_table->remove_task_row(tid);
    _save_dl_queue();
    _emit_dl_stats(0);
}

// ---------------------------------------------------------------------------- run controls

void DownloadTab::_start_queue() {
    // One job runs at a time; a second start would replace _downloader and _thread under the
    // running one.
    if (_dl_active_id) {
        _log(_t("dl.already_active"));
        return;
    }
    if (_dl_queue.empty()) {
        _log(_t("dl.queue_empty"));
        return;
    }
    _dl_single_mode = false;
    _dl_queue_paused = false;
    // The button is switched before the start, because _process_next sets it back to "start" when
    // it finds no startable job. In the other order the pause look would stay on an idle queue.
    _start_btn->setText(_t("download.pause_all"));
    _start_btn->setStyleSheet(_start_btn_style_pause);
    _process_next();
}

void DownloadTab::_toggle_queue() {
    // One button with three meanings: pause while a job runs, resume while paused, otherwise start
    // the queue.
    if (_dl_active_id && !_dl_queue_paused) {
        _dl_queue_paused = true;
        if (_downloader) _downloader->pause();
        _start_btn->setText(_t("download.resume_all"));
        _start_btn->setStyleSheet(_start_btn_style_start);
        _status_label->setText(_t("download.status_paused"));
        _speed_label->setText(_t("download.speed_paused"));
        _dl_table->update_task_row(*_dl_active_id, QStringLiteral("Paused"));
        _log(_t("dl.all_paused"));
        return;
    }
    if (_dl_queue_paused) {
        _dl_queue_paused = false;
        if (_downloader && _dl_active_id) {
            _downloader->resume();
            _dl_table->update_task_row(*_dl_active_id, DL_DOWNLOADING);
            // The row runs again: its pause button must pause on its next click.
            _dl_table->clear_paused(*_dl_active_id);
        }
        _start_btn->setText(_t("download.pause_all"));
        _start_btn->setStyleSheet(_start_btn_style_pause);
        _status_label->setText(_t("download.status_running"));
        _log(_t("dl.all_resumed"));
        // The job that was paused has ended meanwhile, so there is nothing to resume and the queue
        // goes on with the next one.
        if (!_dl_active_id) _process_next();
        return;
    }
    _start_queue();
}

void DownloadTab::_start_single_task(int task_id) {
    if (_dl_active_id) {
        _log(_t("dl.already_running"));
        return;
    }
    auto it = std::find_if(_dl_queue.begin(), _dl_queue.end(), [task_id](const DownloadTask& t) { return t.id == task_id; });
    if (it == _dl_queue.end()) {
        _log(_t("dl.task_not_found", {{"id", task_id}}));
        return;
    }
    if (it->delivering()) {
        // Downloaded already: its start is one more try to move its files into their folder.
        _log(_t("dl.delivery_again", {{"name", it->name}}));
        if (_keeper) _keeper->try_now(it->delivery);
        return;
    }
    // The job is moved out first, since erasing its slot would destroy it, and then put in front,
    // where _process_next looks first. Starting 6 in the queue 4, 5, 6 gives 6, 4, 5.
    DownloadTask job = std::move(*it);
    _dl_queue.erase(it);
    _dl_queue.insert(_dl_queue.begin(), std::move(job));
    // Makes _on_finished stop after this job instead of going on through the queue.
    _dl_single_mode = true;
    _process_next();
}

void DownloadTab::_pause_single_task(int task_id) {
    // Only the running job can be paused; a click on another row does nothing. The flag of the
    // whole queue is left alone, so the queue button keeps its meaning.
    if (!_dl_active_id || *_dl_active_id != task_id || !_downloader) return;
    _downloader->pause();
    _dl_table->update_task_row(task_id, QStringLiteral("Paused"));
    _log(_t("dl.paused"));
}

void DownloadTab::_unpause_single_task(int task_id) {
    if (!_dl_active_id || *_dl_active_id != task_id || !_downloader) return;
    _downloader->resume();
    _dl_table->update_task_row(task_id, DL_DOWNLOADING);
    _log(_t("dl.resumed"));
}

// Must be called before the job is erased, as it reads the job's name, path and record.
void DownloadTab::_say_files_stay(const DownloadTask& job) {
    // Its files are downloaded: they stay under their record, and the keeper still moves them
    // (its landing is noted from the history then).
    if (!job.delivering()) return;
    _log(_t("dl.removed_files_stay", {{"name", job.name}, {"path", job.kept_in}}));
    if (_keeper && !job.delivery.empty()) _keeper->disown(job.delivery);
}

// Only asks the downloader to stop. The active id and the thread stay until the run reports its
// end, and _on_finished does the cleaning up.
void DownloadTab::_cancel_download() {
    if (!_downloader) return;
    _downloader->cancel();
    _log(_t("dl.cancel_requested"));
    _status_label->setText(_t("download.status_cancelling"));
}

// --------------------------------------------------------------------------------- editing

void DownloadTab::_remove_dl_task(int task_id) {
    if (_dl_active_id && *_dl_active_id == task_id) {
        // The running job only stops; its end removes it like any other failed run.
        _cancel_download();
        return;
    }
    if (const DownloadTask* job = _find(task_id)) _say_files_stay(*job);
    std::erase_if(_dl_queue, [task_id](const DownloadTask& t) { return t.id == task_id; });
    _dl_table->remove_task_row(task_id);
    _log(_t("dl.removed", {{"id", task_id}}));
    _save_dl_queue();
    _emit_dl_stats(0);
}

void DownloadTab::_delete_selected() {
    // The ids are collected before the first row goes, because removing rows changes the
    // selection.
    const std::vector<int> ids = _dl_table->get_selected_ids();
    if (ids.empty()) {
        _log(_t("dl.none_selected"));
        return;
    }
    int removed = 0;
    for (int id : ids) {
        // Unlike _remove_dl_task, which cancels a running job, this skips it with a log line and
        // goes on with the others. It is not counted as removed.
        if (_dl_active_id && *_dl_active_id == id) {
            _log(_t("dl.task_active", {{"id", id}}));
            continue;
        }
        if (const DownloadTask* job = _find(id)) _say_files_stay(*job);
        std::erase_if(_dl_queue, [id](const DownloadTask& t) { return t.id == id; });
        _dl_table->remove_task_row(id);
        ++removed;
    }
    _log(_tn(ctx(), "dl.entries_removed", removed));
    // Saved once after the loop, not for each job removed.
    _save_dl_queue();
    _emit_dl_stats(0);
}

void DownloadTab::_clear_completed_downloads() {
    // Takes rows from the table only; the queue entries of completed jobs leave by the timer set
    // in _on_finished.
    const int count = _dl_table->remove_completed();
    if (count != 0) _log(_tn(ctx(), "dl.cleared_done", count));
    else _log(_t("dl.no_completed"));
}

void DownloadTab::_edit_task_password(int task_id) {
    const DownloadTask* job = _find(task_id);
    if (!job) return;
    // The name is copied before the dialog opens, since the job it comes from may be gone when the
    // dialog returns.
    const QString name = qs(job->name.empty() ? "?" : job->name);
    const auto entered = dialogs().text_input(this, _t("download.set_password"),
                                              _t("download.password_for", {{"name", name.toStdString()}}),
                                              qs(job->password), QLineEdit::Normal);
    // No value means the dialog was cancelled and the password stays. An empty text is a real
    // answer and removes it, and so do mere spaces, as the entry is trimmed below.
    if (!entered) return;
    // The dialog ran its own event loop: the job may have ended or gone meanwhile.
    DownloadTask* again = _find(task_id);
    if (!again) return;
    again->password = text::trim(entered->toStdString());
    _save_dl_queue();
    _log(_t(again->password.empty() ? "dl.pw_removed" : "dl.pw_set", {{"name", name.toStdString()}}));
}

}  // namespace nimbex
