/*
 * Watches folders for new items and reports each one through the file_detected signal, from live
 * events as well as from a scan of what already lies there. An event goes from a folder's observer
 * to its FolderEventHandler, which keeps only direct children of the watch folder and refuses
 * links leading out of it, and from there to the manager through a shared Link that outlives
 * neither side's needs. The maps of folders, observers and handlers are shared between threads
 * under _maps_mutex. A separate check walks a whole item for links that could not be packed and
 * restored.
 */
#include "src/engine/watchdog_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {
const Logger& log() {
    static const Logger logger("src.engine.watchdog_manager");
    return logger;
}

}  // namespace

namespace {
// A link's final target lies strictly inside the (resolved) watch folder; a dangling or looping
// link does not.
bool link_stays_inside(const fs::path& link, const fs::path& canonical_root) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec) return false;
    // A link to the watch folder itself is refused too: followed, it would contain the very item
    // being judged.
    return target != canonical_root && paths::is_inside(target, canonical_root);
}
}  // namespace

// Judges the item's own entry only; links deeper inside a folder are left to watch_item_bad_link.
// When the watch folder cannot be resolved, a link is refused while plain files and folders still
// pass.
bool watch_item_allowed(const fs::path& item, const fs::path& watch_root) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return true;  // gone already; nothing to follow
    if (!S_ISLNK(st.st_mode)) return true;
    std::error_code ec;
    const fs::path root = fs::canonical(watch_root, ec);
    return !ec && link_stays_inside(item, root);
}

namespace {
// Whether 7-Zip restores a link stored with this text: it refuses as dangerous an absolute text,
// any ".." and a link to its own folder, so only a relative path to a place below the link's
// folder comes back as a link.
bool restorable_link_text(const fs::path& text) {
    if (text.empty() || text.is_absolute()) return false;
    bool names_something = false;
    for (const auto& part : text) {
        if (part == "..") return false;
        // Empty and "." parts lead nowhere, so "./" is refused like an empty text, while "./a/b"
        // passes because of "a".
        names_something |= !part.empty() && part != ".";
    }
    return names_something;
}
}  // namespace

// Returns the first offending link met, or nothing when every link may stay. The item is walked
// with an explicit stack and lstat: links are judged but never descended into, so a link cycle
// cannot keep the walk going.
std::optional<ItemLink> watch_item_bad_link(const fs::path& item, const fs::path& watch_root) {
    std::error_code ec;
    const fs::path root = fs::canonical(watch_root, ec);
    if (ec) return ItemLink{item, ItemLink::Fault::OutsideWatchFolder, {}};  // no watch folder to stay inside
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return std::nullopt;  // gone meanwhile
    fs::path top = item;
    if (S_ISLNK(st.st_mode)) {
        // An item that is a link is packed from its target, whose own links are judged below.
        if (!link_stays_inside(item, root)) return ItemLink{item, ItemLink::Fault::OutsideWatchFolder, {}};
        top = fs::canonical(item, ec);
        if (ec) return ItemLink{item, ItemLink::Fault::OutsideWatchFolder, {}};
    }
    // Link targets below are canonical, so they need a canonical base to compare with. `top` keeps
    // the caller's spelling for an item that is no link, and reported paths follow that spelling.
    const fs::path base = fs::canonical(top, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> todo{top};
    while (!todo.empty()) {
        const fs::path p = std::move(todo.back());
        todo.pop_back();
        if (::lstat(p.c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISLNK(st.st_mode)) {
            if (!link_stays_inside(p, root)) return ItemLink{p, ItemLink::Fault::OutsideWatchFolder, {}};
            const fs::path target = fs::canonical(p, ec);
            fs::path text = fs::read_symlink(p, ec);
            // An unreadable text is treated as empty, which restorable_link_text refuses.
            if (ec) text.clear();
            // With watch folder /w/in and item /w/in/a, a link /w/in/a/l to "../b" resolves to
            // /w/in/b: inside the watch folder but outside the item, reported with the target "b".
            // A link to the item's own top passes here and is left to the text test.
            if (target != base && !paths::is_inside(target, base))
                return ItemLink{p, ItemLink::Fault::OutsideItem, target.lexically_relative(root)};
            if (!restorable_link_text(text)) return ItemLink{p, ItemLink::Fault::NotRestorable, text};
        } else if (S_ISDIR(st.st_mode)) {
            for (const auto& child : paths::list_dir(p)) todo.push_back(child);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- handler

FolderEventHandler::FolderEventHandler(int folder_id, fs::path watch_root, Callback callback)
    : _folder_id(folder_id), _watch_root(paths::normal(watch_root)), _callback(std::move(callback)) {}

void FolderEventHandler::on_created(const FileSystemEvent& event) { _handle_new(event.src_path, event.is_directory); }

void FolderEventHandler::on_moved(const FileSystemEvent& event) {
    if (event.dest_path.empty()) return;
    _handle_new(event.dest_path, event.is_directory);
}

void FolderEventHandler::_handle_new(const std::string& src_path, bool is_directory) {
    // Brought to the same normal form as _watch_root, so that the comparison holds. The observer
    // is recursive, so deeper events arrive as well: for /w/in, /w/in/x passes and /w/in/x/y is
    // dropped.
    fs::path path = paths::normal(src_path);
    if (path.parent_path() != _watch_root) return;  // whole components: /w/in is no parent of /w/inbox/x
    if (!watch_item_allowed(path, _watch_root)) {
        log().warning("[Watchdog #{}] Skipped link pointing outside the watch folder: {}", _folder_id,
                      path.filename().string());
        return;
    }
    const char* kind = is_directory ? "folder" : "file";
    log().info("[Watchdog #{}] New {}: {}", _folder_id, kind, path.filename().string());
    _callback(_folder_id, path);
}

// ---------------------------------------------------------------- manager

struct WatchdogManager::Link {
    // Held for the whole of a callback, so the destructor cannot clear `manager` while one is
    // still using it.
    std::mutex m;
    WatchdogManager* manager = nullptr;
};

WatchdogManager::WatchdogManager() : QObject(nullptr), _link(std::make_shared<Link>()) { _link->manager = this; }

// The wait for an observer thread is bounded, so a thread may still run after stop_all. Clearing
// the pointer under the mutex first lets a running callback end, then turns later ones into
// no-ops.
WatchdogManager::~WatchdogManager() {
    stop_all();
    std::lock_guard lk(_link->m);
    _link->manager = nullptr;
}

int WatchdogManager::add_folder(const fs::path& folder_path) {
    // _lock is taken before _maps_mutex, here as in remove_folder; the reverse order could
    // deadlock.
    std::lock_guard lk(_lock);
    std::lock_guard mk(_maps_mutex);
    if (int(_folders.size()) >= MAX_WATCH_FOLDERS)
        throw std::invalid_argument("Maximum of " + std::to_string(MAX_WATCH_FOLDERS) + " watch folders reached.");
    if (!paths::is_dir(folder_path)) throw std::invalid_argument("Path is not a directory: " + folder_path.string());
    int id = _next_id++;
    _folders[id] = folder_path;
    log().info("Watch folder #{} added: {}", id, folder_path.string());
    return id;
}

void WatchdogManager::remove_folder(int folder_id) {
    std::lock_guard lk(_lock);
    // Must run before _maps_mutex is taken here, because stop_watching locks it itself.
    stop_watching(folder_id);
    {
        std::lock_guard mk(_maps_mutex);
        _folders.erase(folder_id);
    }
    log().info("Watch folder #{} removed.", folder_id);
}

void WatchdogManager::start_watching(int folder_id) {
    fs::path folder;
    {
        std::lock_guard mk(_maps_mutex);
        auto it = _folders.find(folder_id);
        if (it == _folders.end()) throw std::invalid_argument("Unknown folder ID: " + std::to_string(folder_id));
        if (_observers.count(folder_id)) return;
        folder = it->second;
    }
    // A weak reference, so a handler that outlives the manager does not keep the Link alive.
    std::weak_ptr<Link> link = _link;
    auto handler = std::make_shared<FolderEventHandler>(folder_id, folder, [link](int id, const fs::path& p) {
        auto l = link.lock();
        if (!l) return;
        std::lock_guard lk(l->m);
        if (l->manager) l->manager->_on_file_detected(id, p);
    });
    auto observer = std::make_unique<FolderObserver>(handler, folder, /*recursive=*/true,
                                                     "Watchdog-" + std::to_string(folder_id));
    // Started before it is registered: if this throws, neither map has an entry and a later call
    // can try again.
    observer->start();
    {
        std::lock_guard mk(_maps_mutex);
        _observers[folder_id] = std::move(observer);
        _handlers[folder_id] = handler;
    }
    log().info("Watchdog started for folder #{}: {}", folder_id, folder.string());
}

void WatchdogManager::stop_watching(int folder_id) {
    std::unique_ptr<FolderObserver> observer;
    {
        std::lock_guard mk(_maps_mutex);
        auto it = _observers.find(folder_id);
        if (it == _observers.end()) return;
        // Taken out of the map first, so the wait below runs without _maps_mutex and a repeated
        // call finds nothing to stop.
        observer = std::move(it->second);
        _observers.erase(it);
    }
    observer->stop();
    observer->join_for(std::chrono::seconds(5));  // the outcome does not matter: the thread owns its state
    observer.reset();
    {
        std::lock_guard mk(_maps_mutex);
        _handlers.erase(folder_id);
    }
    log().info("Watchdog stopped for folder #{}.", folder_id);
}

void WatchdogManager::start_all() {
    std::vector<int> ids;
    {
        std::lock_guard mk(_maps_mutex);
        for (const auto& [id, p] : _folders) ids.push_back(id);
    }
    for (int id : ids) start_watching(id);
}

void WatchdogManager::stop_all() {
    std::vector<int> ids;
    {
        std::lock_guard mk(_maps_mutex);
        for (const auto& [id, o] : _observers) ids.push_back(id);
    }
    // Tell every observer first so that they all wind down together.
    {
        std::lock_guard mk(_maps_mutex);
        // stop_watching calls stop again, so FolderObserver::stop has to tolerate a second call.
        // If three observers need two seconds each, the waits overlap to about two seconds instead
        // of adding up to six.
        for (const auto& [id, o] : _observers) o->stop();
    }
    for (int id : ids) stop_watching(id);
}

std::map<int, fs::path> WatchdogManager::get_folders() const {
    // Callers get a copy, which lets initial_scan_all loop over it while initial_scan takes the
    // same mutex.
    std::lock_guard mk(_maps_mutex);
    return _folders;
}

int WatchdogManager::folder_count() const {
    std::lock_guard mk(_maps_mutex);
    return int(_folders.size());
}

bool WatchdogManager::is_watching(int folder_id) const {
    std::lock_guard mk(_maps_mutex);
    return _observers.count(folder_id) > 0;
}

void WatchdogManager::_on_file_detected(int folder_id, const fs::path& path) {
    // For live events this runs with the Link's mutex held, so a directly connected slot must not
    // destroy the manager: its destructor would wait for that same mutex.
    Q_EMIT file_detected(folder_id, QString::fromStdString(path.string()));
}

// Reports what already lies in the folder. An item that arrives while the folder is also being
// watched can be reported by both paths, as nothing here filters duplicates. An unknown ID returns
// without scan_completed; a folder that cannot be opened still emits it, with 0.
std::vector<fs::path> WatchdogManager::initial_scan(int folder_id) {
    fs::path folder;
    {
        std::lock_guard mk(_maps_mutex);
        auto it = _folders.find(folder_id);
        if (it == _folders.end()) return {};
        folder = it->second;
    }
    std::vector<fs::path> found;
    const fs::path base = paths::normal(folder);
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
        log().error("Initial scan error for folder #{}: {}", folder_id, OsError::from_errno(folder).what());
    } else {
        std::vector<fs::path> entries;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // starts at zero and is saved before closedir can change it.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            entries.push_back(base / std::string(n));
        }
        int err = errno;
        ::closedir(d);
        // Signals go out only after the directory is closed. Entries read before a read error are
        // still reported, and the error is logged afterwards.
        for (const auto& entry : entries) {
            if (!watch_item_allowed(entry, base)) {
                log().warning("[Watchdog #{}] Skipped link pointing outside the watch folder: {}", folder_id,
                              entry.filename().string());
                continue;
            }
            found.push_back(entry);
            _on_file_detected(folder_id, entry);
        }
        if (err) log().error("Initial scan error for folder #{}: {}", folder_id, OsError(err, folder.string()).what());
    }
    log().info("Initial scan for folder #{}: {} items found.", folder_id, found.size());
    Q_EMIT scan_completed(folder_id, int(found.size()));
    return found;
}

std::map<int, std::vector<fs::path>> WatchdogManager::initial_scan_all() {
    std::map<int, std::vector<fs::path>> out;
    for (const auto& [id, p] : get_folders()) out[id] = initial_scan(id);
    return out;
}

}  // namespace nimbex
