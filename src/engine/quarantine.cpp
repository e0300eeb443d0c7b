/*
 * Counts failures per source path and, once a path reaches the limit, moves it into a private
 * folder under a timestamped name. The counts live in a map in memory, guarded by one mutex;
 * moves, logging and database writes run outside that lock. Quarantining and restoring share one
 * move helper that refuses to overwrite, so a name clash surfaces as an error. A database record
 * is added only after a successful move, and losing it does not undo the move.
 */
#include "src/engine/quarantine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {
const Logger& log() {
    static const Logger logger("src.engine.quarantine");
    return logger;
}

// Uses lstat so that a symbolic link counts as present even when its target is gone; following the
// link would report that name as free.
bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Moves `src` to `dst` without ever replacing or merging into something that is already there.
void move_noreplace(const fs::path& src, const fs::path& dst) {
    try {
        paths::rename_noreplace(src, dst);
        return;
    } catch (const OsError& e) {
        // Only a move across file systems falls through to the slower path. Other errors go to the
        // caller, including EEXIST, on which quarantine() picks another name.
        if (e.err() != EXDEV) throw;
    }
    if (lexists(dst)) throw OsError(EEXIST, dst.string());
    paths::move_path(src, dst);
}
}  // namespace

QuarantineManager::QuarantineManager(fs::path quarantine_dir, Database* database)
    : _quarantine_dir(std::move(quarantine_dir)), _db(database) {
    ensure_private_dir(_quarantine_dir);
}

// Returns true only if this failure led to a completed move. The count is keyed by the path's
// text, so two spellings of one path are counted separately.
bool QuarantineManager::record_failure(const fs::path& source_path, const std::string& error) {
    const std::string key = source_path.string();
    int count;
    {
        // The lock ends with this block because quarantine() takes the same mutex.
        std::lock_guard lk(_counts_mutex);
        count = ++_retry_counts[key];
    }
    log().warning("Failure #{}/{} for: {} — {}", count, QUARANTINE_MAX_RETRIES, paths::name(source_path), error);
    if (count >= QUARANTINE_MAX_RETRIES) return quarantine(source_path, error);
    return false;
}

bool QuarantineManager::quarantine(const fs::path& source_path, const std::string& reason) {
    const std::string key = source_path.string();
    if (!paths::exists(source_path)) {
        log().warning("Source no longer exists, cannot quarantine: {}", key);
        return false;
    }
    const std::string name = paths::name(source_path);
    const long long secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string item = std::to_string(secs) + "_" + name;
    const std::string stem = paths::stem(item);
    // A folder has no suffix split off, so a dot in its name stays in the base. At second
    // 1700000000, file "a.mkv" gives base "1700000000_a" and suffix ".mkv", while folder "a.b"
    // gives base "1700000000_a.b" and no suffix.
    const std::string suffix = paths::is_dir(source_path) ? std::string() : paths::suffix(item);
    const std::string base = suffix.empty() ? item : stem;

    bool moved = false;
    fs::path dest;
    try {
        // Two sources of one name in the same second get "<name> (2)", never one over the other.
        for (int attempt = 0; attempt < 1000 && !moved; ++attempt) {
            dest = paths::unique_path(_quarantine_dir, base, suffix);
            try {
                move_noreplace(source_path, dest);
                moved = true;
            } catch (const OsError& e) {
                // The name was taken between the choice and the move, so the next round asks for a
                // new one.
                if (e.err() != EEXIST && e.err() != ENOTEMPTY) throw;
            }
        }
        if (!moved) throw OsError(EEXIST, dest.string());
        log().warning("QUARANTINED: {} → {}\n  Reason: {}", name, dest.string(), reason);
    } catch (const std::exception& e) {
        log().error("Failed to quarantine {}: {}", name, e.what());
    }

    int count;
    {
        std::lock_guard lk(_counts_mutex);
        auto it = _retry_counts.find(key);
        count = it == _retry_counts.end() ? 0 : it->second;
        // The count is dropped even when the move failed, so the next failure of this path starts
        // again at 1.
        _retry_counts.erase(key);
    }
    if (moved && _db) {
        try {
            _db->add_quarantine(name, key, dest.string(), reason, count);
        } catch (const std::exception& e) {
            // The item is in quarantine all the same; the failure path of the task must go on.
            log().error("Failed to record quarantine of {}: {}", name, e.what());
        }
    }
    return moved;
}

int QuarantineManager::get_retry_count(const fs::path& source_path) const {
    std::lock_guard lk(_counts_mutex);
    auto it = _retry_counts.find(source_path.string());
    return it == _retry_counts.end() ? 0 : it->second;
}

void QuarantineManager::reset_retries(const fs::path& source_path) {
    std::lock_guard lk(_counts_mutex);
    _retry_counts.erase(source_path.string());
}

std::vector<fs::path> QuarantineManager::list_quarantined() const {
    std::vector<fs::path> out;
    try {
        for (const auto& e : fs::directory_iterator(_quarantine_dir)) out.push_back(e.path());
    } catch (const fs::filesystem_error& e) {
        throw OsError::from(e);
    }
    // Names start with the seconds, so for stamps of equal length this byte order is oldest first.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

bool QuarantineManager::restore(const std::string& quarantine_name, const fs::path& restore_to) {
    // Only a name of the quarantine folder itself: "../x" or "a/b" could reach anything.
    if (!paths::is_safe_component(quarantine_name) || quarantine_name.find('/') != std::string::npos) {
        log().error("Quarantine item not found: {}", quarantine_name);
        return false;
    }
    const fs::path source = _quarantine_dir / quarantine_name;
    if (!lexists(source)) {
        log().error("Quarantine item not found: {}", quarantine_name);
        return false;
    }
    try {
        // An existing folder receives the item under its quarantine name, timestamp included;
        // otherwise restore_to is itself the new path.
        fs::path dest = paths::is_dir(restore_to) ? restore_to / quarantine_name : restore_to;
        move_noreplace(source, dest);
        log().info("Restored from quarantine: {} → {}", quarantine_name, restore_to.string());
        return true;
    } catch (const std::exception& e) {
        log().error("Failed to restore {}: {}", quarantine_name, e.what());
        return false;
    }
}

}  // namespace nimbex
