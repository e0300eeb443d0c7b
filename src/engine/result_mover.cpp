// Moving the results out of the temporary folder, through a record that outlives a stop.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/archive_names.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/instance_folder.h"
#include "src/utils/json_util.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/random_choice.h"
#include "src/utils/secure_fs.h"
#include "src/utils/sha256.h"
#include "src/utils/store_file.h"
#include "src/utils/system_info.h"

namespace nimbex {

namespace fs = std::filesystem;

std::string numbered_name(const std::string& name, unsigned long long k) {
    const std::string tag = fmt::format(" ({})", k);
    size_t dot = name.rfind('.');
    std::string stem = name, ext;
    if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    if (stem.size() + tag.size() + ext.size() <= paths::kMaxNameBytes) return stem + tag + ext;
    // Too long for the file system: the stem gives way, the counter and a short extension stay.
    if (ext.size() > 32) {
        stem = name;
        ext.clear();
    }
    return paths::utf8_byte_prefix(stem, paths::kMaxNameBytes - tag.size() - ext.size()) + tag + ext;
}

fs::path UsenetDownloader::_safe_dest(const fs::path& output_dir, const std::string& name) {
    fs::path first = output_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(first, ec))) return first;
    for (unsigned long long counter = 1;; ++counter) {
        fs::path cand = output_dir / numbered_name(name, counter);
        if (!fs::exists(fs::symlink_status(cand, ec))) return cand;
    }
}

std::string move_to_free_name(const fs::path& item, const fs::path& dir, const LogFn& log) {
    const std::string name = item.filename().string();
    const fs::path dest = UsenetDownloader::_safe_dest(dir, name);
    std::string dest_name = dest.filename().string();
    if (dest_name != name) log(fmt::format("⚠ Duplikat: {} → {}", name, dest_name));
    paths::move_path(item, dest);
    return dest_name;
}

void UsenetDownloader::_cleanup_temp_dir(const fs::path& temp_dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temp_dir, ec))) paths::remove_tree(temp_dir);
}

namespace {

constexpr const char* DELIVERY_SUFFIX = ".delivery";
// The staging folder lies in the user's folder and says what it is there: a stop, or a disk that
// fills, may leave it holding part of a result for a while.
constexpr const char* STAGING_NOTE = " (incomplete - still being moved here)";
constexpr const char* RECORD_NAME = "record.json";
constexpr const char* FILES_NAME = "files";
// One JSON line per name given so far: {"as": given name, "item": the entry's own name} (a plain
// string from the version before).
constexpr const char* NAMES_NAME = "moved";
constexpr const char* LOCK_NAME = "lock";

std::function<void()>& delivery_hook() {
    static std::function<void()> hook;
    return hook;
}

// After every step a stop could follow (tests: a stop at each of them).
void step_done() {
    if (delivery_hook()) delivery_hook()();
}

bool lexists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The staging folder's hidden twin that takes copies in progress: whatever it holds after a stop
// is a piece of a copy and goes.
fs::path part_dir(const fs::path& staging) {
    const std::string name = staging.filename().string();
    if (!name.empty() && name[0] == '.') return staging.string() + ".part";  // a record of the version before
    return staging.parent_path() / ("." + name + ".part");
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A stop asked for by the caller of a move: between entries, and inside a copy (move_path).
void check_stop(const std::function<bool()>& stop) {
    if (stop && stop()) throw DeliveryStopped();
}

// A move of one entry under the caller's stop: a copy cut short goes, and the stop is told as one.
void move_stoppable(const fs::path& from, const fs::path& to, const fs::path& tmp_dir,
                    const std::function<bool()>& stop) {
    try {
        paths::move_path(from, to, tmp_dir, stop);
    } catch (const OsError& e) {
        if (e.err() == ECANCELED && stop) throw DeliveryStopped();
        throw;
    }
}

// Sets `key` in the record through the stores' gate; false when there is no record, the stores
// are closed or it cannot be rewritten.
bool mark_record(const fs::path& dir, const char* key, bool value = true) noexcept {
    try {
        const fs::path record = dir / RECORD_NAME;
        if (!lexists(record)) return false;
        return while_stores_open([&] {
            Json j = json_parse(read_file(record));
            j[key] = value;
            atomic_write_file(record, json_dump(j), 0600);
        });
    } catch (const std::exception& e) {
        download_log().warning("Delivery record {} could not be marked {}: {}", dir.string(), key, e.what());
        return false;
    }
}

// Adds `given`, the name the entry `item` got, to the delivery's list of given names. Written
// right after its rename, so the list never holds a name that is not this delivery's; a stop
// between the two leaves one out, and tidying then passes over that entry. Appended, not synced:
// a kill of the program loses nothing of it.
void note_name(const fs::path& record_dir, const std::string& item, const std::string& given) {
    const fs::path names = record_dir / NAMES_NAME;
    const std::string line = json_dump(Json{{"as", given}, {"item", item}}) + "\n";
    int err = 0;
    const bool open = while_stores_open([&] {
        const int fd = ::open(names.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        err = ok ? 0 : errno;
        if (fd >= 0) ::close(fd);
    });
    if (!open) err = ECANCELED;
    if (err) download_log().warning("Delivered name not noted: {}", OsError(err, names.string()).what());
}

// An intermediate file the delivery drops rather than brings (unless it keeps the archives).
bool dropped_entry(const fs::path& item, bool keep_archives) {
    std::error_code ec;
    return !keep_archives && fs::symlink_status(item, ec).type() == fs::file_type::regular &&
           archive_names::is_intermediate(item.filename().string());
}

// First step of a delivery: every entry of `from` into `staging`, intermediate files dropped
// unless kept. An entry already in `staging` got there whole (copies land by one rename) before a
// stop: what is left of its source goes. Returns the number of dropped intermediate files.
int stage_entries(const fs::path& from, const fs::path& staging, bool keep_archives, const fs::path& record_dir,
                  bool staged_before, const std::function<bool()>& stop) {
    int skipped = 0;
    std::error_code ec;
    fs::create_directory(staging, ec);
    if (ec) throw OsError(ec.value(), staging.string());
    const fs::path part = part_dir(staging);
    paths::remove_tree(part);
    fs::create_directory(part, ec);
    if (ec) throw OsError(ec.value(), part.string());
    bool staged = staged_before;
    for (const fs::path& item : paths::list_dir(from)) {
        check_stop(stop);
        const std::string name = item.filename().string();
        if (dropped_entry(item, keep_archives)) {
            std::error_code rm;
            if (fs::remove(item, rm)) ++skipped;
            step_done();
            continue;
        }
        if (lexists(staging / name)) {
            paths::remove_tree(item);
        } else {
            move_stoppable(item, staging / name, part, stop);
            // From now on the result folder must be there to finish: what it holds is part of it
            // (a record with a device knows that without the mark).
            if (!staged && !record_dir.empty()) staged = mark_record(record_dir, "staged");
        }
        step_done();
    }
    paths::remove_tree(part);
    paths::remove_tree(from);
    return skipped;
}

// Renames `item` into `dir` under its own name or the first free stand-in; never replaces.
std::string publish(const fs::path& item, const fs::path& dir, const LogFn& log) {
    const std::string name = item.filename().string();
    for (;;) {
        const fs::path dest = UsenetDownloader::_safe_dest(dir, name);
        try {
            paths::rename_noreplace(item, dest);
        } catch (const OsError& e) {
            if (e.err() == EEXIST) continue;  // taken meanwhile: the next free name
            throw;
        }
        const std::string dest_name = dest.filename().string();
        if (dest_name != name) log(fmt::format("⚠ Duplikat: {} → {}", name, dest_name));
        return dest_name;
    }
}

// Second step: every staged entry out into `final_dir`, in name order, each given name noted
// beside the record (when there is one). `mark_landed`: a record of the version before, which
// tells its landing by a mark.
std::vector<std::string> publish_staged(const fs::path& staging, const fs::path& final_dir, const LogFn& log,
                                        const fs::path& record_dir, bool mark_landed,
                                        const std::function<bool()>& stop) {
    std::vector<std::string> moved;
    for (const fs::path& item : paths::list_dir(staging)) {
        check_stop(stop);
        const std::string name = item.filename().string();
        // A hidden entry is delivered too, and named, since a file manager will not show it.
        if (name[0] == '.') log("ℹ Versteckte Datei übernommen: " + name);
        moved.push_back(publish(item, final_dir, log));
        if (!record_dir.empty()) note_name(record_dir, name, moved.back());
        step_done();
    }
    // Noted before the staging folder goes: a staging folder that vanished without that note lies
    // on a disk that is not there. Should the note fail, the empty folder stays for a later call.
    if (mark_landed && !record_dir.empty() && !mark_record(record_dir, "landed")) return moved;
    paths::remove_tree(staging);
    return moved;
}

// Both steps; either may have been done (in part) before a stop. `marks`: the record is one of the
// version before, which marks its staging and its landing.
std::vector<std::string> move_through(const fs::path& from, const fs::path& staging, const fs::path& final_dir,
                                      const LogFn& log, bool keep_archives, const fs::path& record_dir = {},
                                      bool staged_before = false, bool marks = false,
                                      const std::function<bool()>& stop = nullptr) {
    const int skipped =
        lexists(from) ? stage_entries(from, staging, keep_archives, record_dir, staged_before || !marks, stop) : 0;
    std::vector<std::string> moved;
    if (lexists(staging)) moved = publish_staged(staging, final_dir, log, record_dir, marks, stop);
    if (skipped > 0) log(fmt::format("🗑 {} Zwischendatei(en) bereinigt.", skipped));
    return moved;
}

fs::path staging_for(const fs::path& final_dir, const fs::path& temp_dir) {
    return final_dir / (temp_dir.filename().string() + DELIVERY_SUFFIX + STAGING_NOTE);
}

// Sizes of the tree at `p`, links not followed (a link counts nothing).
struct TreeSize {
    bool present = false;
    long long bytes = 0;
    long long files = 0;
};

TreeSize tree_size(const fs::path& p) {
    TreeSize out;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return out;
    out.present = true;
    if (fs::is_regular_file(st)) {
        out.bytes = static_cast<long long>(fs::file_size(p, ec));
        out.files = 1;
        return out;
    }
    if (!fs::is_directory(st)) return out;
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
        out.bytes += static_cast<long long>(it->file_size(e2));
        ++out.files;
    }
    return out;
}

// What the delivery of `files` brings into its result folder.
std::vector<DeliveryItem> items_of(const fs::path& files, bool keep_archives) {
    std::vector<DeliveryItem> items;
    for (const fs::path& item : paths::list_dir(files)) {
        if (dropped_entry(item, keep_archives)) continue;
        const TreeSize size = tree_size(item);
        items.push_back({item.filename().string(), size.bytes, size.files});
    }
    return items;
}

Json items_json(const std::vector<DeliveryItem>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(Json{{"name", i.name}, {"bytes", i.bytes}, {"files", i.files}});
    return out;
}

std::optional<DeviceMark> device_mark(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    DeviceMark mark;
    mark.dev = static_cast<unsigned long long>(st.st_dev);
    struct statfs sf {};
    if (::statfs(p.c_str(), &sf) == 0) {
        unsigned int halves[2] = {0, 0};
        static_assert(sizeof(sf.f_fsid) == sizeof(halves));
        std::memcpy(halves, &sf.f_fsid, sizeof(halves));
        mark.fsid = (static_cast<unsigned long long>(halves[0]) << 32) | halves[1];
    }
    return mark;
}

Json device_json(const DeviceMark& m) { return Json{{"dev", m.dev}, {"fsid", m.fsid}}; }

// The folder is there, on the file system `mark` names.
bool on_device(const fs::path& p, const DeviceMark& mark) {
    const auto now = device_mark(p);
    return now && (now->dev == mark.dev || (mark.fsid != 0 && now->fsid == mark.fsid));
}

Json result_json(const DownloadResult& r) {
    return Json{{"ok", r.ok}, {"content", r.content}, {"seconds", r.elapsed}, {"bytes", r.net_bytes}};
}

// How the run ended; a record without it (or with it damaged) has none.
void read_result(const Json& j, Delivery& d) {
    const auto r = j.find("result");
    if (r != j.end() && r->is_object())
        d.result = DownloadResult(json_bool(*r, "ok"), json_str(*r, "content"), json_num(*r, "seconds"),
                                  json_int(*r, "bytes"));
}

// The version before kept its caller's note of the job in the record and marked the record
// "taken" once its queue file no longer held the job; that job is still to be noted done. Only
// the note's name and size are read (it also holds the job's password).
void read_older_marks(const Json& j, Delivery& d) {
    d.taken = json_bool(j, "taken", false);
    const auto job = j.find("job");
    if (d.taken && !d.noted && job != j.end() && job->is_object())
        d.owed = Delivery::OwedNote{json_str(*job, "name"), json_int(*job, "size"), json_str(j, "nzb")};
}

// Staging lies inside the result folder, by name (hidden, as the version before named it, or
// saying what it is); anything else is not a record of ours.
bool names_result_folder(const fs::path& final_dir, const fs::path& staging) {
    if (final_dir.empty() || staging.parent_path() != final_dir) return false;
    const std::string name = staging.filename().string();
    return !name.empty() &&
           (name[0] == '.' || (name.rfind(DL_TEMP_PREFIX, 0) == 0 &&
                               ends_with(name, std::string(DELIVERY_SUFFIX) + STAGING_NOTE)));
}

dev_t device_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// What a copy of the tree at `p` takes on a file system of `block`-byte blocks: every file
// rounded up to whole blocks, a block per folder, and one file entry per entry.
struct Need {
    unsigned long long bytes = 0;
    unsigned long long entries = 0;
};

void add_need(const fs::path& p, unsigned long long block, Need& need) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    ++need.entries;
    if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<unsigned long long>(st.st_size);
        need.bytes += (size + block - 1) / block * block;
    } else if (S_ISDIR(st.st_mode)) {
        need.bytes += block;
        for (const fs::path& e : paths::list_dir(p)) add_need(e, block, need);
    }
}

// The block a file system rounds files up to. Network file systems report their transfer size
// there, which says nothing of how the server stores a file: no more than 64 KiB is counted.
unsigned long long block_of(const struct statvfs& vs) {
    unsigned long long block = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    if (block == 0) block = 4096;
    return std::min<unsigned long long>(block, 64ULL << 10);
}

// A copy into another file system is not begun when that file system lacks the room for it, in
// its blocks (many small files fill a disk long before their bytes do) and in its file entries: a
// delivery that waits for room writes nothing into a full folder.
void check_room(const Delivery& d, const fs::path& files) {
    const dev_t from = device_of(files), to = device_of(d.output_dir);
    if (from == 0 || to == 0 || from == to) return;
    struct statvfs vs {};
    if (::statvfs(d.output_dir.c_str(), &vs) != 0) return;
    Need need;
    const unsigned long long block = block_of(vs);
    for (const fs::path& item : paths::list_dir(files))
        if (!dropped_entry(item, d.keep_archives)) add_need(item, block, need);
    const auto usage = system_info().disk_usage(d.output_dir);
    if (usage && need.bytes > usage->free) throw OsError(ENOSPC, d.final_dir.string());
    // File systems without a fixed number of entries report none.
    if (vs.f_files > 0 && need.entries > static_cast<unsigned long long>(vs.f_favail))
        throw OsError(ENOSPC, d.final_dir.string());
}

// What the version before kept in a record that this version never writes: the job's note, its
// password included, and the NZB's path.
bool holds_secrets(const Json& j) { return j.contains("job") || j.contains("nzb"); }

// Records the file system of the output folder in a record that began without it (the folder was
// not there then); false when the record cannot be rewritten.
bool note_device(Delivery& d) noexcept {
    try {
        const auto mark = device_mark(d.output_dir);
        if (!mark) return false;
        const fs::path record = d.dir / RECORD_NAME;
        bool noted = false;
        const bool open = while_stores_open([&] {
            Json j = json_parse(read_file(record));
            // A record of the version before that still holds the job's password is not written
            // again (a copy of it more on the disk): it goes on by its marks.
            if (holds_secrets(j)) return;
            j["device"] = device_json(*mark);
            atomic_write_file(record, json_dump(j), 0600);
            noted = true;
        });
        if (open && noted) d.device = mark;
        return open && noted;
    } catch (const std::exception& e) {
        download_log().warning("Delivery record {} could not note its folder's disk: {}", d.dir.string(), e.what());
        return false;
    }
}

// A delivery that could not go on while staging leaves no empty folder of its own in the output
// folder: the staging folder's twin, the staging folder when nothing reached it yet, and the result
// folder it made, when empty. Once all is staged, even an empty staging folder stays: it tells
// that not everything has landed.
void tidy_after_failure(const Delivery& d, bool made_final_dir) {
    paths::remove_tree(part_dir(d.staging));
    if (!lexists(d.dir / FILES_NAME)) return;
    ::rmdir(d.staging.c_str());
    if (made_final_dir) ::rmdir(d.final_dir.c_str());
}

}  // namespace

const char* delivery_wait_of(const std::exception& e) {
    int err = 0;
    if (const auto* os = dynamic_cast<const OsError*>(&e)) err = os->err();
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) err = fe->code().value();
    return err == ENOSPC || err == EDQUOT ? DELIVERY_WAITS_FOR_ROOM : DELIVERY_WAITS_FOR_FOLDER;
}

DeliveryLock::~DeliveryLock() {
    if (_fd >= 0) ::close(_fd);
}

std::optional<Delivery> UsenetDownloader::read_delivery(const fs::path& dir) {
    Delivery d;
    d.dir = dir;
    const fs::path record = dir / RECORD_NAME;
    if (!lexists(record)) return d;
    bool legacy = false;
    try {
        const Json j = json_parse(read_file(record));
        const std::string name = dir.filename().string();
        d.key = json_str(j, "key", name.substr(0, name.size() - std::string(DELIVERY_SUFFIX).size()));
        // A record of an older version named the NZB itself.
        d.nzb_id = j.contains("nzb_id") ? json_str(j, "nzb_id") : delivery_nzb_id(json_str(j, "nzb"));
        d.output_dir = json_str(j, "output_dir");
        d.final_dir = json_str(j, "final_dir");
        d.staging = json_str(j, "staging");
        d.keep_archives = json_bool(j, "keep_archives", true);
        d.noted = json_bool(j, "noted", false);
        d.staged = json_bool(j, "staged", false);
        d.landed = json_bool(j, "landed", false);
        if (const auto items = j.find("items"); items != j.end() && items->is_array())
            for (const Json& i : *items)
                if (i.is_object()) d.items.push_back({json_str(i, "name"), json_int(i, "bytes"), json_int(i, "files")});
        if (const auto dev = j.find("device"); dev != j.end() && dev->is_object())
            d.device = DeviceMark{static_cast<unsigned long long>(json_int(*dev, "dev")),
                                  static_cast<unsigned long long>(json_int(*dev, "fsid"))};
        legacy = !j.contains("key");
        read_result(j, d);
        if (legacy) read_older_marks(j, d);
    } catch (const std::exception& e) {
        download_log().warning("Delivery record {} unreadable, left as it is: {}", record.string(), e.what());
        return std::nullopt;
    }
    if (!names_result_folder(d.final_dir, d.staging)) {
        download_log().warning("Delivery record {} names no usable result folder, left as it is", record.string());
        return std::nullopt;
    }
    // An older record did not note its landing: it landed when its staging folder is gone from a
    // result folder that is there.
    if (legacy && !d.landed) d.landed = !lexists(d.staging) && paths::is_dir(d.final_dir);
    d.recorded = true;
    return d;
}

void UsenetDownloader::set_delivery_hook(std::function<void()> hook) { delivery_hook() = std::move(hook); }

std::string UsenetDownloader::delivery_nzb_id(const std::string& nzb) {
    if (nzb.empty()) return "";
    try {
        Sha256 h;
        h.update("nimbex delivery nzb\n");
        h.update(nzb);
        return h.hex();
    } catch (const std::exception&) {
        return "";
    }
}

std::vector<std::string> UsenetDownloader::_move_results(const fs::path& temp_dir, const fs::path& output_dir,
                                                         const LogFn& log, bool keep_archives) {
    return move_through(temp_dir, staging_for(output_dir, temp_dir), output_dir, log, keep_archives);
}

Delivery UsenetDownloader::_begin_delivery(const fs::path& temp_dir, const fs::path& final_dir, const std::string& nzb,
                                           const fs::path& output_dir, bool keep_archives,
                                           const DownloadResult& result, const std::string& key) {
    Delivery d;
    d.dir = temp_dir.string() + DELIVERY_SUFFIX;
    d.key = !key.empty() ? key : random_choice::string_from("0123456789abcdef", 32);
    d.nzb_id = delivery_nzb_id(nzb);
    d.output_dir = output_dir;
    d.final_dir = final_dir;
    d.staging = staging_for(final_dir, temp_dir);
    d.keep_archives = keep_archives;
    d.result = result;
    // The record and its folder are stored files: once a factory reset has closed the stores,
    // nothing of them is made.
    const bool open = while_stores_open([&] {
        if (::mkdir(d.dir.c_str(), 0700) != 0) throw OsError::from_errno(d.dir);
        if (::rename(temp_dir.c_str(), (d.dir / FILES_NAME).c_str()) != 0) {
            const OsError e = OsError::from_errno(temp_dir);
            ::rmdir(d.dir.c_str());
            throw e;
        }
        // Written last: a record always finds its files moved in (a folder without one is a run
        // stopped before it delivered anything). It names no password and no NZB.
        d.items = items_of(d.dir / FILES_NAME, keep_archives);
        d.device = device_mark(output_dir);
        Json record{{"key", d.key},
                    {"nzb_id", d.nzb_id},
                    {"output_dir", output_dir.string()},
                    {"final_dir", final_dir.string()},
                    {"staging", d.staging.string()},
                    {"keep_archives", keep_archives},
                    {"result", result_json(result)},
                    {"items", items_json(d.items)}};
        if (d.device) record["device"] = device_json(*d.device);
        try {
            atomic_write_file(d.dir / RECORD_NAME, json_dump(record), 0600);
            d.recorded = true;
        } catch (const std::exception& e) {
            // A full temporary disk must not keep the results from their folder: the move goes on,
            // only without its safety net.
            download_log().warning("Delivery record {} could not be written, the move goes on without one: {}",
                                   (d.dir / RECORD_NAME).string(), e.what());
        }
    });
    if (!open) throw std::runtime_error(STORES_CLOSED_TEXT);
    return d;
}

bool UsenetDownloader::output_folder_present(const Delivery& d) noexcept {
    try {
        if (!paths::is_dir(d.output_dir)) return false;
        return !d.device || on_device(d.output_dir, *d.device);
    } catch (...) {
        return false;
    }
}

std::vector<std::string> UsenetDownloader::finish_delivery(const Delivery& record, const LogFn& log,
                                                           const std::function<bool()>& stop) {
    if (record.final_dir.empty()) {
        // Found without its record: its run stopped before it delivered anything, and that job
        // runs again.
        paths::remove_tree(record.dir);
        return {};
    }
    Delivery d = record;
    const fs::path files = d.dir / FILES_NAME;
    const bool has_files = lexists(files);
    bool made_final_dir = false;
    if (d.device || (has_files && !d.staged && !lexists(d.staging) && paths::is_dir(d.output_dir) &&
                     d.recorded && note_device(d))) {
        // The output folder counts only on the file system the record began on: a mount point
        // with nothing mounted is an empty folder on another disk, and neither the result folder
        // nor anything of the delivery is made there.
        if (!output_folder_present(d)) throw OsError(ENOENT, d.output_dir.string());
    } else if (has_files) {
        // A record of the version before: the result folder is made again only where its output
        // folder is, and once an entry is staged, the result folder itself holds part of it.
        const fs::path& needed = d.staged ? d.final_dir : d.output_dir;
        if (!paths::is_dir(needed)) throw OsError(ENOENT, needed.string());
    } else if (!d.landed && !lexists(d.staging)) {
        // Staged in full, not all landed, and the staging folder out of sight: its disk is not there.
        throw OsError(ENOENT, d.final_dir.string());
    }
    if (has_files) {
        // A folder that cannot be written to waits for that first, whatever its room.
        const fs::path& writable = paths::is_dir(d.final_dir) ? d.final_dir : d.output_dir;
        if (::access(writable.c_str(), W_OK) != 0) throw OsError::from_errno(writable);
        // A piece of a copy that a stop cut short takes the room the delivery needs, and neither
        // it nor an empty staging folder waits in the user's folder.
        paths::remove_tree(part_dir(d.staging));
        try {
            check_room(d, files);
        } catch (...) {
            tidy_after_failure(d, false);
            throw;
        }
        if (!lexists(d.final_dir)) {
            std::error_code ec;
            fs::create_directory(d.final_dir, ec);
            if (ec) throw OsError(ec.value(), d.final_dir.string());
            made_final_dir = true;
        }
    }
    try {
        return move_through(files, d.staging, d.final_dir, log, d.keep_archives, d.recorded ? d.dir : fs::path(),
                            d.staged, d.recorded && !d.device, stop);
    } catch (...) {
        tidy_after_failure(d, made_final_dir);
        throw;
    }
}

namespace {

// The names the delivery gave so far: (item, given) in order; the item is empty for a line of the
// version before, which noted the given name alone.
std::vector<std::pair<std::string, std::string>> given_names(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> names;
    std::string text;
    try {
        if (!lexists(dir / NAMES_NAME)) return names;
        text = read_file(dir / NAMES_NAME);
    } catch (const std::exception& e) {
        download_log().warning("Delivered names in {} unreadable: {}", dir.string(), e.what());
        return names;
    }
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        try {
            const Json line = json_parse(std::string_view(text).substr(at, end - at));
            if (line.is_string()) names.emplace_back("", line.get<std::string>());
            else if (line.is_object() && line.contains("as") && line["as"].is_string())
                names.emplace_back(json_str(line, "item"), line["as"].get<std::string>());
        } catch (const std::exception&) {
            // A line cut short by a crash: that name is left out.
        }
    }
    return names;
}

// The entry in the result folder holds what the item brought.
bool holds_item(const fs::path& entry, const DeliveryItem& item) {
    const TreeSize now = tree_size(entry);
    return now.present && now.bytes == item.bytes && now.files == item.files;
}

// A file anywhere below `p` (an empty folder holds none).
bool holds_a_file(const fs::path& p) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) || it->is_symlink(e2)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> UsenetDownloader::missing_items(const Delivery& d) noexcept {
    std::vector<std::string> missing;
    try {
        std::map<std::string, std::string> given;
        for (auto& [item, as] : given_names(d.dir))
            if (!item.empty()) given[item] = as;
        for (const DeliveryItem& item : d.items) {
            bool whole = false;
            if (const auto g = given.find(item.name); g != given.end()) {
                whole = holds_item(d.final_dir / g->second, item);
            } else {
                // Its name was not noted (a stop right after its rename): it has its own name or
                // one of the stand-ins a taken name gives.
                for (unsigned long long k = 0; !whole; ++k) {
                    const fs::path cand = d.final_dir / (k == 0 ? item.name : numbered_name(item.name, k));
                    if (!lexists(cand)) break;
                    whole = holds_item(cand, item);
                }
            }
            if (!whole) missing.push_back(item.name);
        }
    } catch (const std::exception& e) {
        download_log().warning("Delivery {} could not be checked against its result folder: {}", d.dir.string(),
                               e.what());
    }
    return missing;
}

std::vector<fs::path> UsenetDownloader::kept_places(const Delivery& d) noexcept {
    std::vector<fs::path> places;
    try {
        const fs::path files = d.dir / FILES_NAME;
        const bool has_files = lexists(files);
        if (has_files && holds_a_file(files)) places.push_back(files);
        bool staged;
        if (lexists(d.staging)) {
            staged = !paths::list_dir(d.staging).empty();
        } else if (d.device ? output_folder_present(d) : paths::is_dir(d.final_dir) || d.landed) {
            staged = false;  // its disk is there, and no staging folder on it
        } else if (!has_files) {
            staged = true;
        } else if (!d.items.empty()) {
            // On a disk that is not there: something reached it when the record's folder lacks an item.
            staged = false;
            for (const DeliveryItem& item : d.items) staged = staged || !lexists(files / item.name);
        } else {
            staged = d.staged;
        }
        if (staged) places.push_back(d.staging);
    } catch (...) {
    }
    return places;
}

std::vector<std::string> UsenetDownloader::delivered_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& [item, as] : given_names(dir)) names.push_back(std::move(as));
    return names;
}

bool UsenetDownloader::is_delivery_folder(const fs::path& entry) {
    const std::string name = entry.filename().string();
    const std::string suffix = DELIVERY_SUFFIX;
    if (name.rfind(DL_TEMP_PREFIX, 0) != 0 || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    struct stat st {};
    return ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool UsenetDownloader::is_kept_folder(const fs::path& entry) {
    const std::string name = entry.filename().string();
    if (name.rfind(std::string(KEPT_PREFIX) + DL_TEMP_PREFIX, 0) != 0) return false;
    struct stat st {};
    return ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::vector<Delivery> UsenetDownloader::ended_deliveries(const fs::path& temp_base) {
    std::vector<Delivery> out;
    const std::string suffix = DELIVERY_SUFFIX;
    for (const fs::path& entry : paths::list_dir(temp_base)) {
        if (!is_delivery_folder(entry)) continue;
        const std::string name = entry.filename().string();
        // Its run still holds the temporary folder's lock: still delivering.
        if (InstanceFolder::in_use(temp_base / name.substr(0, name.size() - suffix.size()))) continue;
        if (auto d = read_delivery(entry)) out.push_back(std::move(*d));
    }
    return out;
}

std::shared_ptr<DeliveryLock> UsenetDownloader::lock_delivery(const fs::path& dir) noexcept {
    if (!is_delivery_folder(dir)) return nullptr;
    const fs::path path = dir / LOCK_NAME;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    auto lock = std::make_shared<DeliveryLock>(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
    // The taker before may have dropped the delivery while this one waited for its file: only the
    // lock file that is still in place counts.
    struct stat held {}, now {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev)
        return nullptr;
    return lock;
}

namespace {

// The record without them: the NZB by its digest, the note with the job's name and size alone
// (what a record taken out of its queue file is noted done by). Nothing when no later start could
// finish the delivery from it.
std::optional<Json> without_secrets(const Json& j) {
    if (!names_result_folder(json_str(j, "final_dir"), json_str(j, "staging"))) return std::nullopt;
    Json out = Json::object();
    for (const auto& [key, value] : j.items()) {
        if (key == "nzb") {
            if (!j.contains("nzb_id")) out["nzb_id"] = UsenetDownloader::delivery_nzb_id(json_str(j, "nzb"));
        } else if (key == "job") {
            if (!value.is_object()) continue;
            Json note = Json::object();
            for (const char* kept : {"name", "size"})
                if (value.contains(kept)) note[kept] = value[kept];
            out["job"] = std::move(note);
        } else {
            out[key] = value;
        }
    }
    return out;
}

// Moves `files` to the first free "kept-<temporary folder>" name in `base`; returns it.
fs::path keep_aside(const fs::path& files, const fs::path& base, const std::string& temp_name) {
    const std::string name = std::string(KEPT_PREFIX) + temp_name;
    for (;;) {
        const fs::path dest = UsenetDownloader::_safe_dest(base, name);
        try {
            paths::rename_noreplace(files, dest);
            return dest;
        } catch (const OsError& e) {
            if (e.err() != EEXIST) throw;
        }
    }
}

}  // namespace

RecordScrub UsenetDownloader::forget_record_secrets(const fs::path& dir) noexcept {
    RecordScrub out;
    try {
        const fs::path record = dir / RECORD_NAME;
        struct stat st {};
        if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
        // A record rewritten alone is an old one; whatever cannot be read may be one.
        const auto parsed = [&]() -> std::optional<Json> {
            try {
                Json j = json_parse(read_file(record));
                if (j.is_object()) return j;
            } catch (const std::exception&) {
            }
            return std::nullopt;
        };
        if (const auto j = parsed(); j && !holds_secrets(*j)) return out;
        out.outcome = RecordScrub::Failed;
        // Past the gate only while it is shut: then no writer of this process is under way.
        if (!_FACTORY_RESET_DONE) {
            out.error = "the stores are open";
            return out;
        }
        // One taker at a time, also across processes: read again once it is ours.
        const auto lock = lock_delivery(dir);
        if (!lock) {
            out.error = "another program holds it, or it cannot be locked";
            return out;
        }
        const auto j = parsed();
        if (j && !holds_secrets(*j)) {
            out.outcome = RecordScrub::Clean;
            return out;
        }
        if (const auto clean = j ? without_secrets(*j) : std::nullopt) {
            try {
                atomic_write_file(record, json_dump(*clean), 0600);
                out.outcome = RecordScrub::Rewritten;
                return out;
            } catch (const std::exception& e) {
                out.error = e.what();
            }
        } else {
            out.error = "it cannot be read as a delivery record";
        }
        // The files leave first: a delivery folder found without its record is taken for a run
        // stopped before it delivered, and its files go.
        const fs::path files = dir / FILES_NAME;
        if (lexists(files)) {
            const std::string name = dir.filename().string();
            out.kept = keep_aside(files, dir.parent_path(), name.substr(0, name.size() - std::string(DELIVERY_SUFFIX).size()));
        }
        if (::unlink(record.c_str()) != 0) {
            out.error = OsError::from_errno(record).what();
            return out;
        }
        if (j) {
            const fs::path staging = json_str(*j, "staging");
            if (!staging.empty() && !paths::list_dir(staging).empty()) out.staged = staging;
        }
        out.outcome = RecordScrub::Removed;
    } catch (const std::exception& e) {
        out.outcome = RecordScrub::Failed;
        out.error = e.what();
    }
    return out;
}

bool UsenetDownloader::release_delivery(const fs::path& dir) noexcept {
    return drop_delivery(dir) || mark_record(dir, "noted");
}

bool UsenetDownloader::drop_delivery(const fs::path& dir) noexcept {
    try {
        if (dir.empty() || lexists(dir / FILES_NAME)) return false;
        const auto d = read_delivery(dir);
        // Kept while anything lies in staging, and while the staging folder may be out of sight on
        // a disk that is not there.
        if (!d) return false;
        if (d->recorded && (lexists(d->staging) || (d->device ? !output_folder_present(*d) : !d->landed)))
            return false;
        return paths::remove_tree(dir);
    } catch (...) {
        return false;
    }
}

}  // namespace nimbex
