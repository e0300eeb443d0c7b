/*
 * Decides whether a file, or each regular file below a folder, has settled enough to be used as
 * input. check_file_ready() tests existence, then size, then the lock; a failing step throws, so a
 * normal return is always true. check_directory_ready() sends the files found by walk() through
 * the same check one after another, and the first failure ends it. Time is read and spent through
 * now() and sleep_seconds(), whose replaceable functions share one mutex.
 */
#include "src/engine/io_protection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {
const Logger& log() {
    static const Logger logger("src.engine.io_protection");
    return logger;
}

std::mutex g_clock_mutex;
IOProtection::NowFn g_now;
IOProtection::SleepFn g_sleep;

double now() {
    IOProtection::NowFn fn;
    {
        // Only the copy is made under the lock. The function itself runs outside it, so it may
        // take long or call set_clock() without blocking on this mutex.
        std::lock_guard lk(g_clock_mutex);
        fn = g_now;
    }
    return fn ? fn() : text::now_epoch();
}

void sleep_seconds(double s) {
    IOProtection::SleepFn fn;
    {
        std::lock_guard lk(g_clock_mutex);
        fn = g_sleep;
    }
    if (fn)
        fn(s);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// These errors mean that the path leads nowhere, ELOOP covering links that form a circle. Others,
// such as EACCES, say nothing about existence and are thrown by the callers.
bool is_absence(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

// stat() following links; false when the path counts as absent, OsError for anything else.
bool stat_existing(const fs::path& p, struct stat& st) {
    if (::stat(p.c_str(), &st) == 0) return true;
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (is_absence(err)) return false;
    throw OsError(err, p.string());
}

double ts(const struct timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

std::string file_name(const fs::path& p) { return paths::name(p); }

// Walks a folder in listing order without following links to folders; unreadable folders add nothing.
void walk(const fs::path& dir, const std::function<void(const fs::path&)>& on_file) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<fs::path> subdirs;
    std::vector<fs::path> entries;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        entries.push_back(dir / std::string(n));
    }
    ::closedir(d);
    // The directory stream is already closed here, so a deep tree does not pile up open
    // descriptors during the recursion.
    for (const auto& p : entries) {
        struct stat lst {};
        if (::lstat(p.c_str(), &lst) != 0) {
            int err = errno;
            if (is_absence(err)) continue;
            throw OsError(err, p.string());
        }
        // lstat does not see a link to a folder as a folder. Such a link goes on to
        // stat_existing(), turns out not to be a regular file and is ignored, while a link to a
        // regular file is checked.
        if (S_ISDIR(lst.st_mode)) {
            subdirs.push_back(p);
            continue;
        }
        struct stat st {};
        if (!stat_existing(p, st)) continue;  // dangling link
        if (S_ISREG(st.st_mode)) on_file(p);
    }
    for (const auto& s : subdirs) walk(s, on_file);
}
}  // namespace

void IOProtection::set_clock(NowFn now_fn, SleepFn sleep_fn) {
    std::lock_guard lk(g_clock_mutex);
    g_now = std::move(now_fn);
    g_sleep = std::move(sleep_fn);
}

bool IOProtection::check_file_ready(const fs::path& file_path) {
    struct stat st {};
    if (!stat_existing(file_path, st)) throw IOProtectionError("File does not exist: " + file_path.string());
    _check_size_stability(file_path);
    _check_file_lock(file_path);
    log().info("I/O check passed: " + file_name(file_path));
    return true;
}

void IOProtection::_check_size_stability(const fs::path& file_path) {
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0)
        throw IOProtectionError(std::string("Cannot stat file: ") + OsError(errno, file_path.string()).what());
    const long long initial = static_cast<long long>(st.st_size);
    // An empty file is refused at once, without the stability wait.
    if (initial == 0) throw IOProtectionError("File is empty (0 bytes): " + file_name(file_path));

    // The change time catches files whose modification time was set back: a copy that keeps last
    // year's mtime still has a fresh ctime and is watched.
    double newest = std::max(ts(st.st_mtim), ts(st.st_ctim));
    double age = now() - newest;
    // A time stamp ahead of the clock gives a negative age and so takes the waiting path.
    if (age > IO_STABILITY_CHECK_SECONDS) {
        log().debug("I/O fast-pass: {} last changed {}s ago — skipping stability wait", file_name(file_path),
                    text::fixed(age, 0));
        return;
    }
    log().debug("Starting {}s stability check: {}", IO_STABILITY_CHECK_SECONDS, file_name(file_path));
    // Each poll compares with the first size, so growth is noticed at the next one-second step. In
    // a folder the wait is paid per file: ten recently changed files take ten full waits.
    for (int poll = 1; poll <= IO_STABILITY_CHECK_SECONDS; ++poll) {
        sleep_seconds(1.0);
        struct stat cur {};
        if (::stat(file_path.c_str(), &cur) != 0)
            throw IOProtectionError(std::string("File disappeared during check: ") +
                                    OsError(errno, file_path.string()).what());
        if (static_cast<long long>(cur.st_size) != initial)
            throw IOProtectionError(fmt::format("File size unstable: {} (was {}, now {} at second {})",
                                                file_name(file_path), initial, static_cast<long long>(cur.st_size),
                                                poll));
    }
    log().debug("Size stable at {} bytes after {}s: {}", initial, IO_STABILITY_CHECK_SECONDS, file_name(file_path));
}

void IOProtection::_check_file_lock(const fs::path& file_path) { _check_file_lock_unix(file_path); }

void IOProtection::_check_file_lock_unix(const fs::path& file_path) {
    // flock needs no write access, so a read-only input can be tested too.
    int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw IOProtectionError(std::string("Cannot check file lock: ") + OsError(errno, file_path.string()).what());
    // LOCK_NB makes the attempt return at once, and an exclusive request also fails against a
    // shared lock. The lock is given up immediately, so the answer holds for this moment only;
    // flock is advisory, and a writer that takes no lock goes unnoticed.
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::flock(fd, LOCK_UN) != 0;
    if (locked) {
        ::close(fd);
        throw IOProtectionError("File is locked by another process: " + file_name(file_path));
    }
    if (::close(fd) != 0)
        throw IOProtectionError(std::string("Cannot check file lock: ") + OsError(errno, file_path.string()).what());
}

bool IOProtection::check_directory_ready(const fs::path& dir_path) {
    struct stat st {};
    // The given path itself may be a link to a folder, since stat follows it; walk() does not
    // follow such links further down.
    if (!stat_existing(dir_path, st) || !S_ISDIR(st.st_mode))
        throw IOProtectionError("Not a directory: " + dir_path.string());
    // A folder without regular files passes, as nothing is there to fail.
    walk(dir_path, [](const fs::path& f) { check_file_ready(f); });
    return true;
}

}  // namespace nimbex
