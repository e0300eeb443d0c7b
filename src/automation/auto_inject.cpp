/*
 * Keeps a list of files and copies them into a folder, one after the other. The list is filtered
 * to existing files when it is set and walked later by inject, so a file that has vanished in
 * between shows up as a failed copy. The copying is done by copy_new_file, which throws OsError
 * when a system call fails; inject catches that per file, logs it and goes on, so one bad file
 * does not stop the rest.
 */
#include "src/automation/auto_inject.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger logger("src.automation.auto_inject");
    return logger;
}

// Closes the descriptor when the scope ends, also when an exception leaves it; -1 means there is
// nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void copy_xattrs(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;  // none, or not supported here
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    names.resize(static_cast<std::size_t>(size));
    // The names arrive as one block, each ended by a zero byte: "user.a" and "user.b" fill 14
    // bytes, so pos goes 0, 7, 14 and the loop ends.
    for (std::size_t pos = 0; pos < names.size();) {
        const char* name = names.c_str() + pos;
        pos += std::char_traits<char>::length(name) + 1;
        ssize_t vlen = ::fgetxattr(from, name, nullptr, 0);
        // An attribute that cannot be read is skipped, while a failed write below ends the copy
        // unless the target refuses it with ENOTSUP or EPERM.
        if (vlen < 0) continue;
        std::string value(static_cast<std::size_t>(vlen), '\0');
        vlen = ::fgetxattr(from, name, value.data(), value.size());
        if (vlen < 0) continue;
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(vlen), 0) != 0 && errno != ENOTSUP &&
            errno != EPERM) {
            throw OsError::from_errno();
        }
    }
}

// Copies src to dst, which must not exist yet (O_EXCL: never replaces, never follows a link at
// dst). A part-written destination is removed again.
void copy_new_file(const std::filesystem::path& src, const std::filesystem::path& dst) {
    Fd in;
    in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw OsError::from_errno(src);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throw OsError::from_errno(src);
    // Opening a directory for reading succeeds, so it must be refused here, before a destination
    // is created.
    if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, src.string());

    Fd out;
    out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0) throw OsError::from_errno(dst);
    // The try starts after the open has succeeded, so the unlink below removes a file this call
    // made and not one that was there before.
    try {
        std::string buffer(1 << 16, '\0');
        for (;;) {
            ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw OsError::from_errno(src);
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw OsError::from_errno(dst);
                }
                done += w;
            }
        }
        if (::fchmod(out.fd, st.st_mode & 0777) != 0) throw OsError::from_errno(dst);
        copy_xattrs(in.fd, out.fd);
        // Times come after the data because writing would move the modification time again.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.fd, times) != 0) throw OsError::from_errno(dst);
        // Closed by hand because a late write error can surface here; fd becomes -1 either way so
        // that Fd does not close it a second time.
        if (::close(out.fd) != 0) {
            out.fd = -1;
            throw OsError::from_errno(dst);
        }
        out.fd = -1;
    } catch (...) {
        ::unlink(dst.c_str());
        throw;
    }
}

std::vector<std::filesystem::path> existing_files(const std::vector<std::string>& entries) {
    std::vector<std::filesystem::path> out;
    for (const std::string& e : entries) {
        if (!e.empty() && paths::is_file(e)) out.emplace_back(e);
    }
    return out;
}

}  // namespace

AutoInject::AutoInject(const std::vector<std::string>& inject_files) : _files(existing_files(inject_files)) {}

void AutoInject::set_files(const std::vector<std::string>& file_paths) { _files = existing_files(file_paths); }

std::vector<std::filesystem::path> AutoInject::inject(const std::filesystem::path& target_dir) const {
    std::vector<std::filesystem::path> result;
    for (const std::filesystem::path& src : _files) {
        const std::string name = paths::name(src);
        const std::filesystem::path dst = target_dir / name;
        try {
            copy_new_file(src, dst);
            result.push_back(dst);
            log().debug("Injected: {}", name);
        } catch (const OsError& e) {
            log().warning("Inject failed for {}: {}", name, e.what());
        }
    }
    if (!result.empty()) {
        log().info("Auto-injected {} file(s) into {}", result.size(), paths::name(target_dir));
    }
    return result;
}

}  // namespace nimbex
