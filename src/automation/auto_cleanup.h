#pragma once
// Post-upload cleanup: uploaded volumes and PAR2 files, optionally the original, old log files.
#include <filesystem>
#include <vector>

#include "src/constants.h"

namespace nimbex {

class AutoCleanup {
public:
    explicit AutoCleanup(bool delete_originals_ = false, int log_ttl_days_ = AUTO_CLEANUP_DAYS)
        : delete_originals(delete_originals_), log_ttl_days(log_ttl_days_) {}

    // Deletes every path that is a regular file (a link is removed, never its target); others are
    // skipped silently; an OS error is a warning and the next path is tried.
    void cleanup_archives(const std::vector<std::filesystem::path>& archive_files) const;
    // With delete_originals: removes the folder tree (never following links) or the file.
    // A link to a folder is refused. Failures are warnings.
    void cleanup_originals(const std::filesystem::path& original_path) const;
    // Deletes regular files directly in `log_dir` last modified before now - log_ttl_days.
    void cleanup_old_logs(const std::filesystem::path& log_dir) const;

    bool delete_originals;
    int log_ttl_days;
};

}  // namespace nimbex
