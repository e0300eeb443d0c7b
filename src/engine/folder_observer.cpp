/*
 * Turns raw inotify events into created, moved and deleted callbacks for one folder tree. start()
 * opens the descriptors, sets the watches and then launches the thread; run() polls, passes each
 * event to handle() and expires moves that found no second half. The set of known paths lets an
 * item met both in a listing and in an event be announced once. The thread shares ownership of
 * State, so it can outlive the observer, and stop() reaches it only through the eventfd.
 */
#include "src/engine/folder_observer.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// The entries of one folder with whether each is a real folder (links are not followed);
// std::nullopt when the folder cannot be read.
std::optional<std::vector<std::pair<std::string, bool>>> list_entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + std::string(n);
        struct stat st {};
        // An item removed between the listing and this call is left out; the rest are still
        // returned.
        if (::lstat(p.c_str(), &st) != 0) continue;
        entries.emplace_back(p, S_ISDIR(st.st_mode));
    }
    ::closedir(d);
    return entries;
}
const Logger& log() {
    static const Logger logger("src.engine.watchdog_manager");
    return logger;
}

// Only changes to a folder's entries are asked for, so writing to a file raises nothing.
// IN_ONLYDIR makes the add fail when the path is no longer a folder.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_EXCL_UNLINK | IN_ONLYDIR;
// A move out of the tree shows only its first half; wait this long for the second before
// counting it as a deletion.
constexpr auto MOVE_PAIR_WINDOW = std::chrono::milliseconds(200);

// The character after the prefix must be a slash: "/w/a" and "/w/a/x" are under "/w/a", "/w/ab" is
// not.
bool under(const std::string& p, const std::string& dir) {
    return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

// p must begin with from. Going from "/w/a" to "/w/b", "/w/a/x" becomes "/w/b/x".
std::string replace_prefix(const std::string& p, const std::string& from, const std::string& to) {
    return to + p.substr(from.size());
}
}  // namespace

// No lock guards these fields. The constructor and start() fill them before the thread exists;
// afterwards only the thread changes them, and stop() merely reads efd.
struct FolderObserver::State {
    std::shared_ptr<FileSystemEventHandler> handler;
    std::string root;
    bool recursive = true;
    int ifd = -1;
    int efd = -1;
    // These two maps mirror each other and must change together: events arrive by descriptor,
    // while tree walks ask by path.
    std::map<int, std::string> wd_path;
    std::map<std::string, int> path_wd;
    std::set<std::string> known;  // every item of the tree that has been seen
    struct PendingMove {
        std::string path;
        bool is_dir;
        std::chrono::steady_clock::time_point deadline;
    };
    // Keyed by the inotify cookie, the number that both halves of one rename carry.
    std::map<uint32_t, PendingMove> pending;

    // Runs when the last owner, observer or thread, lets go, so a detached thread does not lose
    // its descriptors while polling.
    ~State() {
        if (ifd >= 0) ::close(ifd);
        if (efd >= 0) ::close(efd);
    }

    // Handlers run on the observer thread, so a slow one delays the reading of further events.
    // Their exceptions are logged and dropped here, because one that escaped would end the
    // observation.
    void deliver(FileSystemEvent::Type type, const std::string& src, const std::string& dst, bool is_dir) {
        FileSystemEvent ev;
        ev.type = type;
        ev.src_path = src;
        ev.dest_path = dst;
        ev.is_directory = is_dir;
        try {
            switch (type) {
                case FileSystemEvent::Type::Created: handler->on_created(ev); break;
                case FileSystemEvent::Type::Moved: handler->on_moved(ev); break;
                case FileSystemEvent::Type::Deleted: handler->on_deleted(ev); break;
            }
        } catch (const std::exception& e) {
            log().error("Watch folder event handler failed for {}: {}", src, e.what());
        } catch (...) {
            log().error("Watch folder event handler failed for {}", src);
        }
    }

    // Watches one folder; the root may be reached through a link, nothing below it is.
    bool add_watch(const std::string& dir, bool is_root) {
        uint32_t mask = WATCH_MASK | (is_root ? 0u : uint32_t(IN_DONT_FOLLOW));
        int wd = ::inotify_add_watch(ifd, dir.c_str(), mask);
        if (wd < 0) {
            // Without the root there is nothing to observe, so this failure is thrown; a
            // sub-folder that vanished or cannot be watched is just skipped.
            if (is_root) throw OsError::from_errno(dir);
            return false;
        }
        // inotify returns the existing descriptor for a folder it already watches, even under
        // another path. The old path must go, or path_wd would keep a stale key.
        auto old = wd_path.find(wd);
        if (old != wd_path.end()) path_wd.erase(old->second);
        wd_path[wd] = dir;
        path_wd[dir] = wd;
        return true;
    }

    // Watches a folder and everything below it; items not seen before are reported as created
    // when `report` is set (they may have appeared before the watch was in place).
    void add_tree(const std::string& dir, bool is_root, bool report) {
        // The watch comes before the listing. An item created in between shows up in the listing,
        // as an event or as both, and known removes the double; the other order would leave a gap.
        if (!add_watch(dir, is_root) || (!recursive && !is_root)) return;
        auto entries = list_entries(dir);
        if (!entries) return;
        for (const auto& [p, is_dir] : *entries) {
            // Items enter known even when report is off, so a later rescan does not announce what
            // was there at the start.
            bool fresh = known.insert(p).second;
            if (fresh && report) deliver(FileSystemEvent::Type::Created, p, {}, is_dir);
            if (is_dir && recursive) add_tree(p, false, report);
        }
    }

    void forget_tree(const std::string& dir) {
        // Paths sharing the prefix are adjacent in the sorted set, but not all belong to the
        // folder: "/w/a-b" sorts between "/w/a" and "/w/a/x". Such neighbours are stepped over
        // instead of ending the loop.
        for (auto it = known.lower_bound(dir); it != known.end() && it->compare(0, dir.size(), dir) == 0;) {
            if (under(*it, dir))
                it = known.erase(it);
            else
                ++it;
        }
        // Collected first, because erasing from wd_path inside a loop over it would invalidate the
        // iterator.
        std::vector<int> gone;
        for (const auto& [wd, p] : wd_path)
            if (under(p, dir)) gone.push_back(wd);
        for (int wd : gone) {
            ::inotify_rm_watch(ifd, wd);
            // path_wd goes first, since its key is read from the wd_path entry erased next.
            path_wd.erase(wd_path[wd]);
            wd_path.erase(wd);
        }
    }

    // A watch follows the folder itself, not its name, so descriptors stay valid after a rename
    // and only the stored paths are rewritten.
    void rename_tree(const std::string& from, const std::string& to) {
        std::vector<std::string> moved;
        for (auto it = known.lower_bound(from); it != known.end() && it->compare(0, from.size(), from) == 0; ++it)
            if (under(*it, from)) moved.push_back(*it);
        for (const auto& p : moved) {
            known.erase(p);
            known.insert(replace_prefix(p, from, to));
        }
        for (auto& [wd, p] : wd_path) {
            if (under(p, from)) {
                // p refers to the value inside wd_path, so the old key has to be erased before p
                // is overwritten.
                path_wd.erase(p);
                p = replace_prefix(p, from, to);
                path_wd[p] = wd;
            }
        }
    }

    // Events were lost: walk the tree again, report what is new and drop what is gone.
    void rescan() {
        log().warning("Watch folder event queue overflowed; rescanning {}", root);
        // Deletions are judged against this copy, so items first met during the walk cannot be
        // reported as gone. A file rename whose events were lost shows up as a creation followed
        // by a deletion.
        std::set<std::string> before = known;
        std::set<std::string> seen;
        std::vector<std::string> stack{root};
        while (!stack.empty()) {
            std::string dir = stack.back();
            stack.pop_back();
            if (!path_wd.count(dir)) add_watch(dir, dir == root);
            auto entries = list_entries(dir);
            if (!entries) continue;
            for (const auto& [p, is_dir] : *entries) {
                seen.insert(p);
                if (known.insert(p).second) deliver(FileSystemEvent::Type::Created, p, {}, is_dir);
                if (is_dir && recursive) stack.push_back(p);
            }
        }
        for (const auto& p : before)
            if (!seen.count(p) && known.count(p)) {
                known.erase(p);
                // known does not store the kind of an item, so is_directory is false here even for
                // a folder.
                deliver(FileSystemEvent::Type::Deleted, p, {}, false);
            }
    }

    void created(const std::string& path, bool is_dir) {
        bool fresh = known.insert(path).second;
        if (fresh) deliver(FileSystemEvent::Type::Created, path, {}, is_dir);
        // Done even for a folder already known, which may still lack a watch. After "mkdir -p
        // a/b/c" perhaps only a raises an event; the walk then finds and reports b and c.
        if (is_dir && recursive) add_tree(path, false, true);
    }

    void expire_moves(bool all) {
        auto now = std::chrono::steady_clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (all || it->second.deadline <= now) {
                // Copied, because the erase destroys the entry while its path and kind are still
                // needed.
                PendingMove m = it->second;
                it = pending.erase(it);
                forget_tree(m.path);
                deliver(FileSystemEvent::Type::Deleted, m.path, {}, m.is_dir);
            } else {
                ++it;
            }
        }
    }

    void handle(const inotify_event* ev) {
        if (ev->mask & IN_Q_OVERFLOW) {
            // The second halves of waiting moves may be among the lost events. Settling them as
            // deletions first lets the rescan report a target inside the tree as new.
            expire_moves(true);
            rescan();
            return;
        }
        // The kernel has dropped this watch, for instance because the folder was deleted. After
        // forget_tree() the entry is already gone and nothing is left to do.
        if (ev->mask & IN_IGNORED) {
            auto it = wd_path.find(ev->wd);
            if (it != wd_path.end()) {
                path_wd.erase(it->second);
                wd_path.erase(it);
            }
            return;
        }
        auto it = wd_path.find(ev->wd);
        // An unknown descriptor belongs to an event queued before its watch was removed; an event
        // without a name concerns the watched folder itself, not an entry in it.
        if (it == wd_path.end() || ev->len == 0 || ev->name[0] == '\0') return;
        std::string path = it->second + "/" + ev->name;
        bool is_dir = (ev->mask & IN_ISDIR) != 0;
        if (ev->mask & IN_CREATE) {
            created(path, is_dir);
        } else if (ev->mask & IN_MOVED_FROM) {
            // Nothing is reported yet. The old path stays in known and in the watch maps until the
            // second half arrives or the deadline passes.
            pending[ev->cookie] = {path, is_dir, std::chrono::steady_clock::now() + MOVE_PAIR_WINDOW};
        } else if (ev->mask & IN_MOVED_TO) {
            auto pm = pending.find(ev->cookie);
            if (pm == pending.end()) {
                created(path, is_dir);  // moved in from outside the tree
                return;
            }
            std::string src = pm->second.path;
            pending.erase(pm);
            if (src == path) return;
            forget_tree(path);  // a replaced item
            if (known.count(src)) {
                rename_tree(src, path);
            } else {
                known.insert(path);
            }
            deliver(FileSystemEvent::Type::Moved, src, path, is_dir);
            // rename_tree() has already moved the entry of a watched folder to its new path; only
            // a folder without a watch is walked here.
            if (is_dir && recursive && !path_wd.count(path)) add_tree(path, false, true);
        } else if (ev->mask & IN_DELETE) {
            forget_tree(path);
            deliver(FileSystemEvent::Type::Deleted, path, {}, is_dir);
        }
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            int timeout = -1;
            if (!pending.empty()) {
                auto next = pending.begin()->second.deadline;
                for (const auto& [c, m] : pending) next = std::min(next, m.deadline);
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
                // The cast drops fractions, so one is added to avoid waking just before the
                // deadline: 12.7 ms left gives 12, then 13. A deadline already passed gives 1.
                // With no move pending, -1 waits without limit.
                timeout = int(std::max<long long>(0, ms.count()) + 1);
            }
            pollfd fds[2] = {{efd, POLLIN, 0}, {ifd, POLLIN, 0}};
            int r = ::poll(fds, 2, timeout);
            if (r < 0) {
                if (errno == EINTR) continue;
                log().error("Watch folder observer for {} stopped: {}", root, OsError::from_errno().what());
                return;
            }
            // Tested before the inotify descriptor, so a stop wins over queued events; moves still
            // pending are not reported.
            if (fds[0].revents) return;  // stop requested
            if (fds[1].revents & POLLIN) {
                // The descriptor is non-blocking, so the loop drains the queue until read has
                // nothing more to give.
                for (;;) {
                    ssize_t n = ::read(ifd, buf, sizeof buf);
                    if (n <= 0) break;
                    for (char* p = buf; p < buf + n;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        handle(ev);
                        // Records vary in length: len counts the name with its padding and is 0
                        // when there is no name.
                        p += sizeof(inotify_event) + ev->len;
                    }
                }
            }
            // Comes after the reading, so a second half already queued is paired before its
            // deadline is judged.
            expire_moves(false);
        }
    }
};

FolderObserver::FolderObserver(std::shared_ptr<FileSystemEventHandler> handler, const fs::path& folder,
                               bool recursive, std::string thread_name)
    : _state(std::make_shared<State>()), _thread_name(std::move(thread_name)) {
    _state->handler = std::move(handler);
    _state->root = paths::normal(folder).string();
    _state->recursive = recursive;
}

FolderObserver::~FolderObserver() {
    stop();
    // A handler that does not return within five seconds cannot hold up destruction; the detached
    // thread keeps State alive through its own pointer.
    if (_thread.joinable() && !_thread.join_for(std::chrono::seconds(5))) _thread.detach();
}

void FolderObserver::start() {
    if (_thread.joinable()) return;
    auto st = _state;
    st->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (st->ifd < 0) throw OsError::from_errno();
    st->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (st->efd < 0) throw OsError::from_errno();
    // Runs on the caller's thread, so a root that cannot be watched throws out of start() before
    // any thread exists. Existing items are recorded but not announced.
    st->add_tree(st->root, /*is_root=*/true, /*report=*/false);
    _thread = NamedThread(_thread_name, [st] { st->run(); }, "src.engine.watchdog_manager");
}

void FolderObserver::stop() {
    if (_state->efd >= 0) {
        uint64_t one = 1;
        // Makes the eventfd readable, which ends the poll. The counter is not read back, so the
        // request stays in force. This does not wait for the thread; join_for() does.
        [[maybe_unused]] ssize_t n = ::write(_state->efd, &one, sizeof one);
    }
}

bool FolderObserver::join_for(std::chrono::milliseconds timeout) {
    // An observer that was not started counts as ended.
    if (!_thread.joinable()) return true;
    return _thread.join_for(timeout);
}

bool FolderObserver::running() const { return _thread.joinable() && _thread.running(); }

}  // namespace nimbex
