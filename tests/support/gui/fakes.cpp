/*
 * Implements the GUI fakes as recorders over plain public fields, so a test sets the state, lets
 * the window act, and then reads what was asked. The controller goes furthest: adding and removing
 * tasks really changes its snapshot list and emits the matching signals, while pausing or starting
 * a task leaves just an entry in the call log. Calls are logged before their effect is decided, so
 * the controller's log also shows requests that changed nothing. There is no locking in this code.
 */
#include "tests/support/gui/fakes.h"

#include <algorithm>

namespace nimbex::testing {

// The returned reference points into the snapshots vector and is good only until a task is added
// or removed.
UploadTaskSnapshot& FakeAppController::add_task(TaskStatus status) {
    UploadTaskSnapshot task;
    task.id = _next_id++;
    task.original_name = "task-" + std::to_string(task.id);
    task.status = status;
    snapshots.push_back(task);
    return snapshots.back();
}

// The newsgroups argument is ignored. The returned ids cover the newly added paths, so the list
// can be shorter than the input.
std::vector<int> FakeAppController::add_files(const QStringList& paths, const std::optional<QStringList>&) {
    std::vector<int> ids;
    for (const QString& path : paths) {
        calls.push_back("add_files " + path.toStdString());
        // As the real queue: a path that is a task already is skipped.
        const std::filesystem::path p = path.toStdString();
        // A path given twice in one call is caught as well, since the first round has already
        // stored its source_path. A skipped path uses up no id.
        if (std::any_of(snapshots.begin(), snapshots.end(), [&p](const auto& t) { return t.source_path == p; })) continue;
        UploadTaskSnapshot& task = add_task(TaskStatus::PENDING);
        task.source_path = path.toStdString();
        task.original_name = std::filesystem::path(path.toStdString()).filename().string();
        ids.push_back(task.id);
        // The signal comes last in the round because a connected slot may change snapshots and so
        // invalidate the task reference.
        Q_EMIT task_added(task.id, QString::fromStdString(task.original_name), QStringLiteral("0 B"));
    }
    return ids;
}

void FakeAppController::pause_task(int id) { calls.push_back("pause_task " + std::to_string(id)); }
void FakeAppController::resume_task(int id) { calls.push_back("resume_task " + std::to_string(id)); }

void FakeAppController::remove_task(int id) {
    calls.push_back("remove_task " + std::to_string(id));
    auto it = std::find_if(snapshots.begin(), snapshots.end(), [id](const auto& t) { return t.id == id; });
    // An unknown id stays in the call log but emits no signal.
    if (it == snapshots.end()) return;
    snapshots.erase(it);
    // Emitted after the erase, so a slot that reads the snapshots no longer finds the task.
    Q_EMIT task_removed(id);
}

void FakeAppController::start_single_task(int id) { calls.push_back("start_single_task " + std::to_string(id)); }
void FakeAppController::pause_all() { calls.push_back("pause_all"); }
void FakeAppController::resume_all() { calls.push_back("resume_all"); }

void FakeAppController::toggle_global_pause() {
    calls.push_back("toggle_global_pause");
    paused = !paused;
    // Listeners receive the new state, and is_globally_paused() already agrees with it.
    Q_EMIT global_paused(paused);
}

std::vector<UploadTaskSnapshot> FakeAppController::get_all_snapshots() const {
    // Lets a test see how a caller copes when the queue cannot be read.
    if (snapshots_throw) throw std::runtime_error("queue unavailable");
    return snapshots;
}

int FakeAppController::remove_tasks_from_folder(const QString& folder) {
    calls.push_back("remove_tasks_from_folder " + folder.toStdString());
    // The waiting tasks whose source lies in the folder leave the queue, as in the real one.
    const std::filesystem::path dir = folder.toStdString();
    // The ids are collected first because remove_task erases from snapshots, which would break a
    // loop still running over it. Each removal also adds its own "remove_task" entry and signal.
    std::vector<int> ids;
    for (const auto& t : snapshots) {
        const bool waiting = t.status == TaskStatus::PENDING || t.status == TaskStatus::WAITING ||
                             t.status == TaskStatus::PAUSED;
        // Only direct children match: with the folder "/a", "/a/x" leaves and "/a/b/y" stays. The
        // folder must come without a trailing slash, since "/a/" and "/a" are unequal as paths.
        if (waiting && t.source_path.parent_path() == dir) ids.push_back(t.id);
    }
    for (int id : ids) remove_task(id);
    return static_cast<int>(ids.size());
}

void FakeAppController::reload_watchdog() { calls.push_back("reload_watchdog"); }
void FakeAppController::vpn_connect() { calls.push_back("vpn_connect"); }
void FakeAppController::vpn_disconnect() { calls.push_back("vpn_disconnect"); }

void FakeAppController::set_download_target(IDownloadQueueView* target) {
    calls.push_back("set_download_target");
    download_target = target;
}

std::vector<int> FakeAdminLock::get_locked_tabs() const {
    std::vector<int> out;
    for (int t : locked_tabs) {
        // These four pages are never reported as locked, even when a test lists them: {0, 7, 10}
        // gives {7}.
        if (t != 0 && t != 2 && t != 4 && t != 10) out.push_back(t);
    }
    return out;
}

bool FakeAdminLock::is_tab_locked(int page_idx) const {
    if (!locked) return false;
    // Asks the filtered list, not the raw field, so both methods agree on the pages that cannot be
    // locked.
    const auto tabs = get_locked_tabs();
    return std::find(tabs.begin(), tabs.end(), page_idx) != tabs.end();
}

bool FakeDownloadQueueView::add_nzb_file(const QString& nzb_path, const QString& output_dir) {
    // A refused file leaves no trace; an accepted one adds to both lists, so equal indexes belong
    // together.
    if (!accept) return false;
    added.push_back(nzb_path);
    added_dirs.push_back(output_dir);
    return true;
}

bool RecordingDesktopOpener::open_url(const QUrl& url) {
    opened.push_back("url " + url.toString().toStdString());
    // The request is recorded even when result is set to report failure.
    return result;
}

bool RecordingDesktopOpener::open_folder(const std::filesystem::path& folder) {
    opened.push_back("folder " + folder.string());
    return result;
}

bool RecordingDesktopOpener::open_mail(const QString& to, const QString& subject, const QString& body) {
    opened.push_back("mail " + to.toStdString() + "|" + subject.toStdString() + "|" + body.toStdString());
    return result;
}

}  // namespace nimbex::testing
