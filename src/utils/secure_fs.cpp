/*
 * Wraps POSIX file calls so that files and folders end up with exact modes and failures surface as
 * OsError. Descriptors are held by Fd, which closes them even when an exception leaves the
 * function. Folder checks open the folder first and then query and change that descriptor, so the
 * folder that was checked is the one whose mode is set. ensure_private_dir() and
 * ensure_parent_dir() call each other to build missing ancestors from the top down. File writes go
 * through a temporary name beside the target and replace it by a rename.
 */
#include "src/utils/secure_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "src/utils/os_error.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor. A negative value is a failed open and is not closed; copying is off because
// two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor to the caller, who must close it; atomic_write_file() does so to see
    // the result of close().
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Always 16 lower-case hex digits, padded with zeros. temp_writer() in store_file.cpp recognises
// temporary saves by this exact width, so both must change together. The generator is per thread
// and needs no lock.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno(path);
        }
        // A write may take less than asked: with 10 bytes left and 4 written, the next round
        // starts at the fifth byte with 6 left.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// A bare name such as "a.json" has an empty parent, which open() and stat() could not use; "."
// stands for the current folder.
fs::path parent_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Opens an existing folder without following a link and checks that it is ours; sets 0700.
void check_and_restrict(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        // Saved at once, since building the texts below may change errno.
        const int err = errno;
        if (err == ELOOP) throw RefusedFolderError(dir, "a link");
        if (err == ENOTDIR) throw RefusedFolderError(dir, "not a folder");
        throw OsError(err, dir.string());
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw OsError::from_errno(dir);
    if (!S_ISDIR(st.st_mode)) throw RefusedFolderError(dir, "not a folder");
    if (st.st_uid != ::geteuid()) throw RefusedFolderError(dir, "a folder owned by another user");
    // The mask covers the setuid, setgid and sticky bits too: 02700 differs from 0700 and is
    // reset. A folder that already has the right mode is not touched.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.fd, 0700) != 0) throw OsError::from_errno(dir);
}

// Makes sure the parent folder exists: created private when missing, refused when not a folder.
void ensure_parent_dir(const fs::path& parent) {
    // stat() follows links, so a parent that is a link to a folder passes. An existing parent
    // keeps its owner and mode unchecked; only a missing one is made private.
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) {
        if (errno != ENOENT) throw OsError::from_errno(parent);
        // For a/b/c with only "a" present, the call for c comes here for b, finds a, creates b and
        // returns to create c.
        ensure_private_dir(parent);
    } else if (!S_ISDIR(pst.st_mode)) {
        throw OsError(ENOTDIR, parent.string());
    }
}

}  // namespace

RefusedFolderError::RefusedFolderError(const fs::path& dir, const std::string& reason)
    : OsError(EEXIST, dir.string()), _text(dir.string() + " cannot be used: it is " + reason) {}

void atomic_write_file(const fs::path& path, std::string_view data, unsigned mode) {
    const fs::path dir = parent_of(path);
    fs::path tmp;
    int raw = -1;
    // Only a name that is already taken (EEXIST) leads to another try with a new suffix; other
    // errors end the write at once.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        // The writer's pid in the name: a start sweeps only the leftovers of writers that are gone.
        tmp = dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), random_suffix());
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (raw < 0 && errno != EEXIST) throw OsError::from_errno(path);
    }
    if (raw < 0) throw OsError(EEXIST, path.string());
    Fd fd(raw);
    // From here the temporary file exists, so each failure must pass the handler below, which
    // removes it.
    try {
        // The umask may have narrowed the mode; set it exactly.
        if (::fchmod(fd.fd, mode & 07777) != 0) throw OsError::from_errno(path);
        write_all(fd.fd, data, path);
        // Must come before the rename: otherwise a power cut could leave the final name pointing
        // at data that never reached the disk.
        if (::fsync(fd.fd) != 0) throw OsError::from_errno(path);
        // Released first, so that the destructor does not close the number a second time when
        // close() reports an error.
        if (::close(fd.release()) != 0) throw OsError::from_errno(path);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw OsError::from_errno(path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Make the rename itself durable.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the new content is already in place under its name, so a failure here is not
    // reported.
    if (dfd.fd >= 0) ::fsync(dfd.fd);
}

void ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) throw OsError(ENOENT, "");
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) throw OsError::from_errno(dir);
        const fs::path parent = dir.parent_path();
        // The parent of "/" is "/" itself; the comparison ends the recursion there.
        if (!parent.empty() && parent != dir) ensure_parent_dir(parent);
        // EEXIST is accepted because another process may have created the folder since the
        // lstat(); the check below then decides whether it can be used.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw OsError::from_errno(dir);
    }
    check_and_restrict(dir);
}

void ensure_private_data_dir(const fs::path& dir) {
    struct stat st {};
    // Only an existing link takes the path below; everything else, a missing or empty path
    // included, gets the strict rules of ensure_private_dir().
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return ensure_private_dir(dir);
    if (st.st_uid != ::geteuid()) throw RefusedFolderError(dir, "a link owned by another user");
    // Opened without O_NOFOLLOW, as this link is meant to be followed. The checks that follow look
    // at the target through the descriptor, not through the path again.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT) throw RefusedFolderError(dir, "a link to a missing place");
        if (errno == ENOTDIR) throw RefusedFolderError(dir, "a link to something that is not a folder");
        throw OsError::from_errno(dir);
    }
    struct stat target {};
    if (::fstat(fd.fd, &target) != 0) throw OsError::from_errno(dir);
    if (!S_ISDIR(target.st_mode)) throw RefusedFolderError(dir, "a link to something that is not a folder");
    if (target.st_uid != ::geteuid()) throw RefusedFolderError(dir, "a link to a folder owned by another user");
    if ((target.st_mode & 07777) != 0700 && ::fchmod(fd.fd, 0700) != 0) throw OsError::from_errno(dir);
}

void make_fresh_private_dir(const fs::path& dir) {
    if (dir.empty()) throw OsError(ENOENT, "");
    if (!paths::remove_tree(dir)) throw OsError(ENOTEMPTY, dir.string());
    ensure_parent_dir(parent_of(dir));
    // EEXIST here means something appeared since the removal: refuse it rather than use it.
    if (::mkdir(dir.c_str(), 0700) != 0) throw OsError::from_errno(dir);
    check_and_restrict(dir);
}

void ensure_private_file(const fs::path& path) {
    // No O_TRUNC, so existing content survives.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) throw OsError::from_errno(path);
    // The mode given to open() counts only for a new file and is narrowed by the umask; this sets
    // it in both cases.
    if (::fchmod(fd.fd, 0600) != 0) throw OsError::from_errno(path);
}

std::string read_file_head(const fs::path& path, size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) throw OsError::from_errno(path);
    // The full max_bytes are allocated up front and cut to what was read, so the limit should be a
    // modest one.
    std::string out(max_bytes, '\0');
    size_t got = 0;
    while (got < max_bytes) {
        const ssize_t n = ::read(fd.fd, out.data() + got, max_bytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno(path);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

std::string read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) throw OsError::from_errno(path);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw OsError::from_errno(path);
    if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path.string());
    std::string out;
    // The size is only a hint for the allocation. The loop reads to the end, so a file that grows
    // meanwhile or reports size 0 is still read whole.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno(path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace nimbex
