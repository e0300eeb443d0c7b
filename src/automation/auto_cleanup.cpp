/*
 * Deletes what an upload leaves behind, in three independent sweeps that share just the two public
 * settings. Each looks at a path with stat, which follows links, and removes plain files with
 * unlink, which does not, so a link to a file loses the link and keeps its target. Paths that have
 * vanished count as done. The first two sweeps log other errors and carry on or return, while the
 * log sweep can throw.
 */
#include "src/automation/auto_cleanup.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger logger("src.automation.auto_cleanup");
    return logger;
}

// ENOTDIR means a parent in the path is not a folder, so the entry cannot exist either.
bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

void AutoCleanup::cleanup_archives(const std::vector<std::filesystem::path>& archive_files) const {
    for (const std::filesystem::path& p : archive_files) {
        const std::string name = paths::name(p);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            const int err = errno;
            if (is_absent(err)) continue;  // missing or a dangling link: nothing to do
            log().warning("Cleanup failed: {}: {}", name, OsError(err, p.string()).what());
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (::unlink(p.c_str()) != 0) {
            // errno is copied at once, before later calls can overwrite it. The file may have
            // vanished since the stat, which is no failure.
            const int err = errno;
            if (is_absent(err)) continue;
            log().warning("Cleanup failed: {}: {}", name, OsError(err, p.string()).what());
            continue;
        }
        log().debug("Cleaned: {}", name);
    }
}

void AutoCleanup::cleanup_originals(const std::filesystem::path& original_path) const {
    if (!delete_originals) return;
    const std::string name = paths::name(original_path);
    struct stat st {};
    if (::stat(original_path.c_str(), &st) != 0) {
        const int err = errno;
        if (!is_absent(err)) {
            log().warning("Original cleanup failed: {}", OsError(err, original_path.string()).what());
        }
        return;  // already gone: nothing deleted, nothing to report
    }
    if (S_ISDIR(st.st_mode)) {
        // stat reports the target's type, so a link to a folder also lands in this branch and has
        // to be told apart here.
        if (paths::is_symlink(original_path)) {
            log().warning("Original cleanup failed: Cannot delete a symbolic link to a folder: '{}'",
                          original_path.string());
            return;
        }
        // Zeroed first so that a failure of remove_tree that sets no errno is reported as EIO
        // instead of a stale earlier error.
        errno = 0;
        if (!paths::remove_tree(original_path)) {
            const int err = errno ? errno : EIO;
            log().warning("Original cleanup failed: {}", OsError(err, original_path.string()).what());
            return;
        }
    } else if (S_ISREG(st.st_mode)) {
        if (::unlink(original_path.c_str()) != 0) {
            log().warning("Original cleanup failed: {}", OsError::from_errno(original_path).what());
            return;
        }
    } else {
        return;  // neither folder nor file: nothing is deleted
    }
    log().info("Original deleted: {}", name);
}

void AutoCleanup::cleanup_old_logs(const std::filesystem::path& log_dir) const {
    // For example, 7 days are 604800 seconds, so at epoch second 1000000 the cutoff is 395200.
    const double cutoff = text::now_epoch() - static_cast<double>(log_ttl_days) * 86400.0;
    std::error_code ec;
    std::filesystem::directory_iterator it(log_dir, ec);
    if (ec) return;
    int count = 0;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path p = it->path();
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            const int err = errno;
            if (is_absent(err)) continue;
            // Any other stat error ends the sweep with an exception; files removed so far stay
            // removed, but their count is not logged.
            throw OsError(err, p.string());
        }
        if (!S_ISREG(st.st_mode)) continue;
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        // A file dated exactly at the cutoff is kept. A failed unlink is merely not counted.
        if (mtime < cutoff) {
            if (::unlink(p.c_str()) == 0) ++count;
        }
    }
    if (count > 0) log().info("Cleaned {} old log/temp file(s).", count);
}

}  // namespace nimbex
