/*
 * Lists the cache folders below the data folder, sums their size and empties them. A clear is
 * prepared by collecting the NZB paths that must stay; these and the folder entries both pass
 * through resolved(), so that two spellings of one path compare equal. The functions share no
 * state and take what they need as arguments, which lets a worker thread run them.
 */
#include "src/gui/tabs/dashboard_cache.h"

#include <cerrno>
#include <cstdlib>

#include "src/app/app_controller.h"
#include "src/core/logging_manager.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/tabs/dash_card.h"
#include "src/utils/json_util.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/data_stores.h"

namespace nimbex::dashboard_cache {

// Without HOME the fallback is a relative path, taken from the current directory.
fs::path data_folder(const fs::path& data_dir) {
    if (!data_dir.empty()) return data_dir;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".nimbex-durudovo";
}

std::vector<fs::path> cache_dirs(const fs::path& data_dir) {
    const fs::path root = data_folder(data_dir);
    return {root / stores::DOWNLOAD_TEMP.name, root / stores::KEPT_VOLUMES.name, root / stores::FETCHED_NZBS.name,
            root / stores::NZB_CACHE.name};
}

// Passes over the same linked or missing folders as clear(), but also counts entries that clear()
// keeps, so the size can stay above zero after a clear.
long long cache_size(const std::vector<fs::path>& dirs) {
    long long total = 0;
    for (const fs::path& dir : dirs) {
        if (paths::is_symlink(dir) || !paths::is_dir(dir)) continue;
        total += AppController::_get_size(dir);
    }
    return total;
}

// weakly_canonical accepts a path whose last parts do not exist. If a step fails, the path is only
// tidied as text: "/a/./b.nzb" becomes "/a/b.nzb", with links left in place.
std::string resolved(const fs::path& p) {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal().string();
    const fs::path canon = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : canon).string();
}

std::set<std::string> queued_nzbs_from_file(const fs::path& queue_file) {
    std::set<std::string> out;
    if (!paths::is_file(queue_file)) return out;
    try {
        const Json queue = json_parse(read_file(queue_file));
        if (!queue.is_array()) return out;
        for (const Json& job : queue) {
            // A malformed entry costs nothing else: the restart brings back every usable job.
            if (!job.is_object()) continue;
            const auto it = job.find("nzb");
            if (it == job.end() || !it->is_string()) continue;
            const std::string nzb = it->get<std::string>();
            if (!nzb.empty()) out.insert(resolved(nzb));
        }
    } catch (...) {
        // A damaged queue file protects what was read before the fault.
    }
    return out;
}

std::optional<std::string> remove_entry(const fs::path& p) {
    // Reset first, so that an error number left by an earlier call is not reported for this entry;
    // a failure that sets none is reported as EIO.
    errno = 0;
    if (paths::remove_tree(p)) return std::nullopt;
    return OsError(errno ? errno : EIO, p.string()).what();
}

ClearResult clear(const std::vector<fs::path>& dirs, const std::set<std::string>& keep, const Remover& remove) {
    ClearResult result;
    for (const fs::path& dir : dirs) {
        if (paths::is_symlink(dir)) {
            dashboard_log().debug("Cache cleanup: '{}' is a link and stays as it is.", dir.string());
            continue;
        }
        if (!paths::is_dir(dir)) continue;
        for (const fs::path& entry : paths::list_dir(dir)) {
            // A delivery a stop cut short holds a finished download's only copy until a start
            // moves it into its result folder.
            if (UsenetDownloader::is_delivery_folder(entry)) {
                dashboard_log().info("Cache cleanup: '{}' holds a download still to be delivered and stays.",
                                     entry.string());
                continue;
            }
            // Fetched files whose delivery failed: the run log told the user they wait there.
            if (UsenetDownloader::is_kept_folder(entry)) {
                dashboard_log().info("Cache cleanup: '{}' holds fetched files kept after a failed delivery and stays.",
                                     entry.string());
                continue;
            }
            try {
                // Only a regular file can match the queue's list; a folder goes on to removal.
                // `skipped` counts these files alone, not the folders kept above.
                if (paths::is_file(entry) && keep.count(resolved(entry))) {
                    ++result.skipped;
                    continue;
                }
            } catch (...) {
                // An entry that cannot be tested is handled like an unprotected one.
            }
            // One failure does not end the loop, and the entry counts neither as removed nor as
            // skipped.
            if (const auto error = remove(entry)) {
                dashboard_log().debug("Cache cleanup: {}", *error);
                continue;
            }
            ++result.removed;
        }
    }
    return result;
}

}  // namespace nimbex::dashboard_cache
