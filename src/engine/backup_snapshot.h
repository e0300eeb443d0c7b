#pragma once
// Folder snapshots of the cloud backup (relative file path -> size and modification time) and the
// comparison of a stored snapshot with a fresh one. No Qt, no GUI: the walks run on worker threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex::backup {

// A field read from a hand-edited record may be missing; a missing field differs from any value.
struct FileStamp {
    std::optional<long long> size;
    std::optional<double> mtime;  // seconds since the epoch: whole seconds + nanoseconds * 1e-9
    bool same_as(const FileStamp& o) const { return size && o.size && mtime && o.mtime && *size == *o.size && *mtime == *o.mtime; }
};

// Keys: the path relative to the folder, components joined by "/". Only files are entries.
using Snapshot = std::map<std::string, FileStamp>;
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Walks the whole tree below `folder` (hidden entries included) without descending into links to
// folders; regular files and links to regular files are taken with the status of their target.
// What cannot be listed or read is left out. Never throws. `stop`, when set, ends the walk early.
Snapshot create_snapshot(const std::filesystem::path& folder, const std::atomic<bool>* stop = nullptr);

Json snapshot_to_json(const Snapshot& snapshot);
// Reads a stored snapshot; entries that are not objects are left out, missing fields stay missing.
Snapshot snapshot_from_json(const Json& stored);

// Per entry counts of a change scan: a direct subfolder, or the main-folder entry.
struct ChangeEntry {
    std::string name;
    long long new_files = 0, modified_files = 0, deleted_files = 0;
};

struct ChangeResult {
    bool has_changes = false;
    long long change_count = 0;
    long long new_files = 0, modified_files = 0, deleted_files = 0;
    std::vector<std::string> changed_subs;  // per-subfolder sources only, ascending code points
    std::vector<ChangeEntry> entries;       // same order as changed_subs
};

// Compares a stored snapshot with the current one. For a per-subfolder source each changed file
// goes to its first path component, a file directly in the folder to `main_folder_name`.
ChangeResult compare_snapshots(const Snapshot& stored, const Snapshot& current, bool per_subfolder,
                               const std::string& main_folder_name);

}  // namespace nimbex::backup
