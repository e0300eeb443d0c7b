/*
 * Records the files of a folder tree as a sorted map of relative path to size and modification
 * time, turns that map into JSON and back, and counts the differences between two such maps. The
 * walk works on open directory descriptors and leaves out what it cannot read. The comparison
 * needs both maps in the same key order and their times computed by the same formula.
 */
#include "src/engine/backup_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace nimbex::backup {

namespace {

FileStamp stamp_of(const struct stat& st) {
    // Times are later compared for exact equality, so a change to this formula would make files in
    // stored snapshots look modified. 10 s and 500000000 ns give 10.5.
    return {static_cast<long long>(st.st_size),
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9};
}

// Takes ownership of `dirfd`.
void walk(int dirfd, const std::string& prefix, Snapshot& out, const std::atomic<bool>* stop) {
    // On success the stream owns dirfd and closedir() closes it; on failure the descriptor is
    // still ours to close.
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        // Leaves the loop instead of returning, so that closedir() below still runs on each level
        // of the recursion.
        if (stop && stop->load(std::memory_order_relaxed)) break;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = e->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            // Some filesystems give no type in the entry. The link itself is examined here,
            // otherwise a link to a folder would pass for a folder.
            if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
        if (type == DT_DIR) {
            // O_NOFOLLOW makes the open fail if the folder was swapped for a link after its type
            // was read, which keeps the walk inside the tree.
            const int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub, rel, out, stop);
        } else if (type == DT_REG || type == DT_LNK) {
            // Links count with their target's status; a link to a folder or a broken link is no file.
            if (::fstatat(dirfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            out.emplace(std::move(rel), stamp_of(st));
        }
    }
    ::closedir(d);
}

}  // namespace

Snapshot create_snapshot(const std::filesystem::path& folder, const std::atomic<bool>* stop) {
    Snapshot out;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    try {
        walk(fd, {}, out, stop);
    } catch (...) {
        // Out of memory while walking: what was gathered is the result.
    }
    return out;
}

Json snapshot_to_json(const Snapshot& snapshot) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(snapshot.size());
    for (const auto& [key, st] : snapshot) {
        Json rec = Json::object();
        if (st.size) rec["size"] = *st.size;
        if (st.mtime) rec["mtime"] = *st.mtime;
        members.emplace_back(key, std::move(rec));  // keys are unique: append without the linear search
    }
    return out;
}

Snapshot snapshot_from_json(const Json& stored) {
    Snapshot out;
    if (!stored.is_object()) return out;
    for (const auto& [key, rec] : stored.items()) {
        if (!rec.is_object()) continue;
        FileStamp st;
        if (auto it = rec.find("size"); it != rec.end()) st.size = json_as_int(*it);
        // A time that is not a number stays missing, and same_as() then reports the file as
        // modified.
        if (auto it = rec.find("mtime"); it != rec.end() && it->is_number()) st.mtime = it->get<double>();
        out.emplace(key, st);
    }
    return out;
}

ChangeResult compare_snapshots(const Snapshot& stored, const Snapshot& current, bool per_subfolder,
                               const std::string& main_folder_name) {
    ChangeResult r;
    std::map<std::string, ChangeEntry> entries;
    auto attribute = [&](const std::string& key, long long ChangeEntry::*field) {
        if (!per_subfolder) return;
        const size_t slash = key.find('/');
        // "photos/a/b.jpg" counts for "photos"; "b.jpg" has no slash and counts for the
        // main-folder entry.
        const std::string name = slash == std::string::npos ? main_folder_name : key.substr(0, slash);
        auto& e = entries[name];
        e.name = name;
        ++(e.*field);
    };
    // Both maps are sorted by key: one merge pass finds new, deleted and modified files.
    auto a = stored.begin();
    auto b = current.begin();
    while (a != stored.end() || b != current.end()) {
        // The smaller key exists on one side only. Stored {a, b} against current {b, c}: a is
        // deleted, b is compared by its stamp, c is new. A renamed file therefore counts twice,
        // once as deleted and once as new.
        if (b == current.end() || (a != stored.end() && a->first < b->first)) {
            ++r.deleted_files;
            attribute(a->first, &ChangeEntry::deleted_files);
            ++a;
        } else if (a == stored.end() || b->first < a->first) {
            ++r.new_files;
            attribute(b->first, &ChangeEntry::new_files);
            ++b;
        } else {
            if (!a->second.same_as(b->second)) {
                ++r.modified_files;
                attribute(a->first, &ChangeEntry::modified_files);
            }
            ++a;
            ++b;
        }
    }
    r.change_count = r.new_files + r.modified_files + r.deleted_files;
    r.has_changes = r.change_count > 0;
    for (auto& [name, e] : entries) {  // std::map: ascending byte order, which is code-point order in UTF-8
        r.changed_subs.push_back(name);
        r.entries.push_back(std::move(e));
    }
    return r;
}

}  // namespace nimbex::backup
