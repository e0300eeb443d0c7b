#pragma once
// The program's cache folders below the data folder (download and upload working files, fetched
// and queued NZB files): their size, and emptying them while keeping the NZB files that queued
// downloads still need. No widget code: the dashboard runs these off the GUI thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nimbex::dashboard_cache {

namespace fs = std::filesystem;

// The data folder, or ~/.nimbex-durudovo when none is given.
fs::path data_folder(const fs::path& data_dir);
// dl_temp, temp, dl_tmp and nzb_cache in the data folder, in this order; none is created.
std::vector<fs::path> cache_dirs(const fs::path& data_dir);

// Bytes of every regular file (or link to one) below the cache folders that exist; folder links
// are not entered, and a cache folder that is itself a link is passed over.
long long cache_size(const std::vector<fs::path>& dirs);

// A path made absolute with its links resolved, as far as it exists; the text the queue and the
// cache entries are compared by.
std::string resolved(const fs::path& p);
// The NZB files the saved download queue names (its `nzb` members), resolved. A missing or
// malformed file gives what was read before the fault, without an error.
std::set<std::string> queued_nzbs_from_file(const fs::path& queue_file);

// Removes one entry without following links; an error text when it could not.
using Remover = std::function<std::optional<std::string>(const fs::path&)>;
std::optional<std::string> remove_entry(const fs::path& p);

struct ClearResult {
    int removed = 0;  // direct entries removed; a folder with its contents counts once
    int skipped = 0;  // NZB files kept for the download queue
};
// Empties the existing cache folders entry by entry, keeping regular files whose resolved path
// is in `keep`. Each entry that cannot be removed is logged and passed over. A cache folder that
// is a link is left alone: emptying it would empty the folder it points to.
ClearResult clear(const std::vector<fs::path>& dirs, const std::set<std::string>& keep,
                  const Remover& remove = remove_entry);

}  // namespace nimbex::dashboard_cache
