// File intake and watch folders: every upload task is made by add_files; the watch folders feed
// it with what lies in them at start and with what arrives later, once it has settled.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <QMetaObject>
#include <QThread>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/engine/disk_guard.h"
#include "src/engine/watchdog_manager.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {


// Absolute, "." and ".." removed, links followed for the part that exists.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path out = fs::weakly_canonical(abs, ec);
    return ec ? paths::normal(abs) : paths::normal(out);
}

std::vector<std::string> json_texts(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// What one look at an item sees: every entry below it (links not followed) with its kind,
// size and modification time. Two equal looks some seconds apart mean nothing is writing.
using Look = std::vector<std::tuple<std::string, unsigned, long long, long long>>;

Look look_at(const fs::path& item) {
    Look out;
    auto add = [&](const fs::path& p, const std::string& rel) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return false;
        out.emplace_back(rel, static_cast<unsigned>(st.st_mode & S_IFMT), static_cast<long long>(st.st_size),
                         static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
        return S_ISDIR(st.st_mode);
    };
    if (!add(item, "")) return out;
    std::error_code ec;
    fs::recursive_directory_iterator it(item, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) add(it->path(), it->path().lexically_relative(item).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

struct AppController::SettleItem {
    fs::path path;
    Look last;
    bool looked = false;
    std::chrono::steady_clock::time_point due;
};

// ---------------------------------------------------------------------------------------------
// Adding paths

std::vector<int> AppController::add_files(const QStringList& paths_in, const std::optional<QStringList>& newsgroups) {
    return _add_paths(paths_in, newsgroups, std::nullopt);
}

std::vector<int> AppController::_add_paths(const QStringList& paths_in, const std::optional<QStringList>& newsgroups,
                                           const std::optional<fs::path>& watch_root) {
    std::vector<int> ids;
    if (paths_in.isEmpty()) return ids;
    std::optional<std::vector<std::string>> groups;
    if (newsgroups) {
        groups.emplace();
        for (const auto& g : *newsgroups) groups->push_back(g.toStdString());
    }
    // Every task that stands in the queue counts, whatever its state. Tasks are made only here,
    // with normalised paths, so one set of their texts per call is the whole check.
    const auto tasks = _queue->get_all_tasks();
    std::unordered_set<std::string_view> queued;
    queued.reserve(tasks.size() + static_cast<size_t>(paths_in.size()));
    for (const auto& task : tasks) queued.insert(task->source_path.native());
    std::vector<std::string> added;  // texts of this call's new tasks (the views need them alive)
    added.reserve(static_cast<size_t>(paths_in.size()));

    const bool ask_guard = _config->get_bool("disk_guard_enabled", true);
    for (const QString& path_qs : paths_in) {
        const std::string path_str = path_qs.toStdString();
        const fs::path path = paths::normal(fs::path(path_str));
        if (!paths::exists(path)) {
            controller_log().warning("Path not found: {}", path_str);
            continue;
        }
        const std::string name = paths::replace_controls(paths::name(path));
        if (queued.count(path.native())) {
            controller_log().debug("Skipping duplicate: {}", name);
            continue;
        }
        if (ask_guard && !_disk_guard->can_pack())
            controller_log().warning("Disk guard: low space \u2014 task queued but packing may be paused.");
        const long long size = _get_size(path);
        const int id = _queue->add_task(path, size, groups, watch_root);
        ids.push_back(id);
        added.push_back(path.native());
        queued.insert(added.back());
        const std::string size_str = _format_size(static_cast<double>(size));
        Q_EMIT task_added(id, QString::fromStdString(name), QString::fromStdString(size_str));
        controller_log().info("Task #{} added: {} ({})", id, name, size_str);
    }
    return ids;
}

int AppController::remove_tasks_from_folder(const QString& folder_path) {
    const fs::path folder = resolved(fs::path(folder_path.toStdString()));
    int removed = 0;
    for (const auto& task : _queue->get_all_tasks()) {
        const fs::path src = resolved(task->source_path);
        // Whole components only: the tasks of /w/inbox are not in /w/in.
        if (!(src.parent_path() == folder || paths::is_inside(src, folder))) continue;
        const TaskStatus st = task->status.load();
        if (st == TaskStatus::PENDING || st == TaskStatus::WAITING || st == TaskStatus::PAUSED) {
            _queue->remove_task(task->id);
            ++removed;
        }
    }
    if (removed) controller_log().info("Removed {} tasks from folder '{}'.", removed, folder_path.toStdString());
    return removed;
}

void AppController::scan_folder(const QString& folder_path) {
    const fs::path folder(folder_path.toStdString());
    if (!paths::is_dir(folder)) return;
    std::set<std::string> queued;
    for (const auto& task : _queue->get_all_tasks()) queued.insert(resolved(task->source_path).string());
    QStringList to_add;
    for (const auto& child : paths::list_dir(folder)) {
        if (paths::name(child).rfind('.', 0) == 0) continue;
        if (!queued.count(resolved(child).string())) to_add << QString::fromStdString(child.string());
    }
    std::optional<QStringList> groups;
    const Json map = _config->get("watch_folder_newsgroups", Json::object());
    if (map.is_object() && map.contains(folder_path.toStdString())) {
        groups.emplace();
        for (const auto& g : json_texts(map[folder_path.toStdString()])) *groups << QString::fromStdString(g);
    }
    _add_paths(to_add, groups, paths::normal(folder));
    controller_log().info("Folder '{}' scanned and files re-added.", folder_path.toStdString());
}

// ---------------------------------------------------------------------------------------------
// Watch folders

void AppController::_start_watchdog() {
    const auto folders = json_texts(_config->get("watch_folders", Json::array()));
    const auto disabled = json_texts(_config->get("watch_folders_disabled", Json::array()));
    std::vector<std::string> active;
    for (const auto& f : folders)
        if (std::find(disabled.begin(), disabled.end(), f) == disabled.end()) active.push_back(f);
    if (active.empty()) return;

    _watchdog = std::make_unique<WatchdogManager>();
    // Reports of the initial scan come on this thread and are handled at once; an observer's
    // report of a new item waits until the item has settled (a folder being copied would
    // otherwise go up incomplete).
    connect(
        _watchdog.get(), &WatchdogManager::file_detected, this,
        [this](int, const QString& path) {
            const fs::path p = paths::normal(fs::path(path.toStdString()));
            if (QThread::currentThread() == thread()) {
                _on_watchdog_detected(p);
            } else {
                queue_settle(p);
            }
        },
        Qt::DirectConnection);
    for (const auto& text : active) {
        const fs::path folder = paths::normal(fs::path(text));
        if (!paths::is_dir(folder)) continue;
        try {
            _watchdog->add_folder(folder);
        } catch (const std::invalid_argument& e) {
            controller_log().warning("Watchdog: {}", e.what());
        }
    }
    try {
        _watchdog->start_all();
    } catch (const std::exception& e) {
        // The system may refuse further watches: the folders that started still run.
        controller_log().error("Watchdog start error: {}", e.what());
    }
    _watchdog->initial_scan_all();
    controller_log().info("Watchdog: Monitoring {} folder(s).", _watchdog->folder_count());
}

void AppController::reload_watchdog() {
    if (_watchdog) {
        _watchdog->stop_all();
        _watchdog.reset();
    }
    _start_watchdog();
    controller_log().info("Watchdog reloaded with updated folder list.");
}

void AppController::_on_watchdog_detected(const fs::path& path) {
    controller_log().info("Watchdog detected: {}", path.string());
    std::optional<QStringList> groups;
    const Json map = _config->get("watch_folder_newsgroups", Json::object());
    if (map.is_object()) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!paths::is_inside(path, fs::path(it.key()))) continue;
            groups.emplace();
            for (const auto& g : json_texts(it.value())) *groups << QString::fromStdString(g);
            break;
        }
    }
    // The watch folder the item lies in: links inside the item must stay inside it.
    std::optional<fs::path> root;
    for (const auto& text : json_texts(_config->get("watch_folders", Json::array()))) {
        const fs::path folder = paths::normal(fs::path(text));
        if (paths::is_inside(path, folder)) {
            root = folder;
            break;
        }
    }
    _add_paths({QString::fromStdString(path.string())}, groups, root);
    Json data = Json::object();
    data["filename"] = paths::name(path);
    data["filesize"] = _format_size(static_cast<double>(_get_size(path)));
    data["timestamp"] = _now_str();
    fire_event("watchdog_new", data);
}

void AppController::queue_settle(const fs::path& path) {
    auto item = std::make_shared<SettleItem>();
    item->path = path;
    item->due = std::chrono::steady_clock::now();  // the first look is taken at once
    {
        std::lock_guard lk(_settle_mutex);
        for (const auto& it : _settle_items)
            if (it->path == path) return;  // already waiting
        _settle_items.push_back(std::move(item));
    }
    _settle_wake.set();
}

void AppController::settle_loop() {
    using clock = std::chrono::steady_clock;
    const auto interval =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(_timing.settle_interval));
    while (!_shared->stop.is_set()) {
        _settle_wake.clear();  // a report from now on wakes the wait below
        std::vector<std::shared_ptr<SettleItem>> due;
        clock::time_point next = clock::now() + std::chrono::hours(1);
        {
            std::lock_guard lk(_settle_mutex);
            const auto now = clock::now();
            for (const auto& it : _settle_items) {
                if (it->due <= now) due.push_back(it);
                next = std::min(next, it->due);
            }
        }
        for (const auto& item : due) {
            Look now_look = look_at(item->path);
            if (item->looked && now_look == item->last) {
                {
                    std::lock_guard lk(_settle_mutex);
                    _settle_items.erase(std::remove(_settle_items.begin(), _settle_items.end(), item),
                                        _settle_items.end());
                }
                const fs::path p = item->path;
                QMetaObject::invokeMethod(
                    this, [this, p] { if (!_stopped) _on_watchdog_detected(p); }, Qt::QueuedConnection);
                continue;
            }
            item->last = std::move(now_look);
            item->looked = true;
            item->due = clock::now() + interval;
        }
        if (!due.empty()) continue;  // recompute the next due time
        _settle_wake.wait_for(std::max(clock::duration::zero(), next - clock::now()));
    }
}

}  // namespace nimbex
