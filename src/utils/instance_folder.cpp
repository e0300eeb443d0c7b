/*
 * Makes, holds, probes and clears uniquely named folders, each paired with a lock file beside it
 * whose flock tells whether the owner lives. The constructor takes the lock before it makes the
 * folder, and the destructor removes the folder before the lock file, so a sweep can treat a
 * matching folder without a lock file as ownerless. Creation and sweeping race on the same files
 * with no other coordination, so both compare the locked descriptor with the path before they rely
 * on the lock.
 */
#include "src/utils/instance_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/random_choice.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOCK_SUFFIX = ".lock";

// Needs at least one digit or lower-case letter after the prefix and nothing else: with "run-",
// "run-a1" passes, "run-" and "run-a1.lock" do not. The constructor's alphabet must stay within
// this set, or the sweep would pass over its folders.
bool is_instance_name(const std::string& name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// The lock file still is the file behind `fd` (a sweeper may have removed it meanwhile).
bool same_file(int fd, const fs::path& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid(); }

}  // namespace

InstanceFolder::InstanceFolder(const fs::path& base, std::string_view prefix) : _base(base) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(prefix) + random_choice::string_from("0123456789abcdefghijklmnopqrstuvwxyz", 12);
        const fs::path lock = base / (name + std::string(LOCK_SUFFIX));
        const fs::path dir = base / name;
        // The lock comes first and goes last, so a folder is never without its lock while it lives.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw OsError::from_errno(lock);
        }
        // Between open and flock a sweeper can lock the new file or remove it, and a lock on a
        // removed file guards nothing, so another name is tried.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !same_file(fd, lock)) {
            ::close(fd);
            continue;
        }
        if (::mkdir(dir.c_str(), 0700) != 0) {
            // Kept first, because unlink and close may overwrite errno.
            const int err = errno;
            ::unlink(lock.c_str());
            ::close(fd);
            if (err == EEXIST) continue;
            throw OsError(err, dir.string());
        }
        _path = dir;
        _lock_path = lock;
        _fd = fd;
        return;
    }
    throw OsError(EEXIST, (base / (std::string(prefix) + "*")).string());
}

InstanceFolder::~InstanceFolder() {
    if (_fd < 0) return;
    paths::remove_tree(_path);
    ::unlink(_lock_path.c_str());
    ::close(_fd);
}

// With _fd at -1 the destructor does nothing, so folder and lock file both stay on disk.
void InstanceFolder::leave() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

bool InstanceFolder::in_use(const fs::path& folder) noexcept {
    const fs::path lock = folder.string() + std::string(LOCK_SUFFIX);
    const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Probes by trying to take the lock; only EWOULDBLOCK counts as held. A lock won here is
    // dropped again by the close.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::vector<fs::path> InstanceFolder::sweep_orphans(const fs::path& base, std::string_view prefix) noexcept {
    std::vector<fs::path> removed;
    try {
        for (const fs::path& entry : paths::list_dir(base)) {
            const std::string name = entry.filename().string();
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0 || !owned_by_us(st)) continue;
            if (S_ISREG(st.st_mode) && name.size() > LOCK_SUFFIX.size() &&
                name.compare(name.size() - LOCK_SUFFIX.size(), LOCK_SUFFIX.size(), LOCK_SUFFIX) == 0) {
                const std::string folder = name.substr(0, name.size() - LOCK_SUFFIX.size());
                if (!is_instance_name(folder, prefix)) continue;
                const int fd = ::open(entry.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;
                // Held by a live instance: its folder stays.
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, entry)) {
                    const fs::path dir = base / folder;
                    // Looked up before the removal, so a lock file without a folder is cleaned up
                    // but not reported.
                    const bool had = paths::exists(dir) || paths::is_symlink(dir);
                    if (paths::remove_tree(dir)) {
                        ::unlink(entry.c_str());
                        if (had) removed.push_back(dir);
                    }
                }
                ::close(fd);
            } else if (S_ISDIR(st.st_mode) && is_instance_name(name, prefix)) {
                // A folder whose lock file is gone has no owner that could still use it.
                struct stat lst {};
                const fs::path lock = base / (name + std::string(LOCK_SUFFIX));
                // Only ENOENT proves the lock file missing; on any other error the folder stays.
                if (::lstat(lock.c_str(), &lst) == 0 || errno != ENOENT) continue;
                if (paths::remove_tree(entry)) removed.push_back(entry);
            }
        }
    } catch (...) {
    }
    return removed;
}

}  // namespace nimbex
