// Moving the results out of the temporary folder, through a record that outlives a stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/archive_names.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/instance_folder.h"
#include "src/utils/json_util.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"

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
constexpr const char* RECORD_NAME = "record.json";
constexpr const char* FILES_NAME = "files";
constexpr const char* NAMES_NAME = "moved";  // one JSON string a line: the names given so far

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

// The staging folder's twin that takes copies in progress: whatever it holds after a stop is a
// piece of a copy and goes.
fs::path part_dir(const fs::path& staging) { return staging.string() + ".part"; }

// First step of a delivery: every entry of `from` into `staging`, intermediate files dropped
// unless kept. An entry already in `staging` got there whole (copies land by one rename) before a
// stop: what is left of its source goes. Returns the number of dropped intermediate files.
int stage_entries(const fs::path& from, const fs::path& staging, bool keep_archives) {
    int skipped = 0;
    std::error_code ec;
    fs::create_directory(staging, ec);
    if (ec) throw OsError(ec.value(), staging.string());
    const fs::path part = part_dir(staging);
    paths::remove_tree(part);
    fs::create_directory(part, ec);
    if (ec) throw OsError(ec.value(), part.string());
    for (const fs::path& item : paths::list_dir(from)) {
        const std::string name = item.filename().string();
        if (!keep_archives && fs::symlink_status(item, ec).type() == fs::file_type::regular &&
            archive_names::is_intermediate(name)) {
            std::error_code rm;
            if (fs::remove(item, rm)) ++skipped;
            step_done();
            continue;
        }
        if (lexists(staging / name))
            paths::remove_tree(item);
        else
            paths::move_path(item, staging / name, part);
        step_done();
    }
    paths::remove_tree(part);
    paths::remove_tree(from);
    return skipped;
}

// Adds `name` to the delivery's list of given names (none when `names` is empty). Written right
// after its rename, so the list never holds a name that is not this delivery's; a stop between
// the two leaves one out, and tidying then passes over that entry.
void note_name(const fs::path& names, const std::string& name) {
    if (names.empty()) return;
    const std::string line = json_dump(Json(name)) + "\n";
    const int fd = ::open(names.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) download_log().warning("Delivered name not noted: {}", OsError(err, names.string()).what());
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

// Second step: every staged entry out into `final_dir`, in name order, each given name noted in
// `names` (when given).
std::vector<std::string> publish_staged(const fs::path& staging, const fs::path& final_dir, const LogFn& log,
                                        const fs::path& names) {
    std::vector<std::string> moved;
    for (const fs::path& item : paths::list_dir(staging)) {
        const std::string name = item.filename().string();
        // A hidden entry is delivered too, and named, since a file manager will not show it.
        if (name[0] == '.') log("ℹ Versteckte Datei übernommen: " + name);
        moved.push_back(publish(item, final_dir, log));
        note_name(names, moved.back());
        step_done();
    }
    paths::remove_tree(staging);
    return moved;
}

// Both steps; either may have been done (in part) before a stop.
std::vector<std::string> move_through(const fs::path& from, const fs::path& staging, const fs::path& final_dir,
                                      const LogFn& log, bool keep_archives, const fs::path& names = {}) {
    const int skipped = lexists(from) ? stage_entries(from, staging, keep_archives) : 0;
    std::vector<std::string> moved;
    if (lexists(staging)) moved = publish_staged(staging, final_dir, log, names);
    if (skipped > 0) log(fmt::format("🗑 {} Zwischendatei(en) bereinigt.", skipped));
    return moved;
}

fs::path staging_for(const fs::path& final_dir, const fs::path& temp_dir) {
    return final_dir / ("." + temp_dir.filename().string() + DELIVERY_SUFFIX);
}

Json result_json(const DownloadResult& r) {
    return Json{{"ok", r.ok}, {"content", r.content}, {"seconds", r.elapsed}, {"bytes", r.net_bytes}};
}

// How the run ended and its caller's note; a record without them (or with them damaged) has none.
void read_result(const Json& j, Delivery& d) {
    const auto r = j.find("result");
    if (r != j.end() && r->is_object())
        d.result = DownloadResult(json_bool(*r, "ok"), json_str(*r, "content"), json_num(*r, "seconds"),
                                  json_int(*r, "bytes"));
    const auto job = j.find("job");
    if (job != j.end() && job->is_object()) d.job = *job;
}

// Sets `key` in the record; false when there is no record or it cannot be rewritten.
bool mark_record(const fs::path& dir, const char* key) noexcept {
    try {
        const fs::path record = dir / RECORD_NAME;
        if (!lexists(record)) return false;
        Json j = json_parse(read_file(record));
        j[key] = true;
        atomic_write_file(record, json_dump(j), 0600);
        return true;
    } catch (const std::exception& e) {
        download_log().warning("Delivery record {} could not be marked {}: {}", dir.string(), key, e.what());
        return false;
    }
}

std::optional<Delivery> read_delivery(const fs::path& dir) {
    Delivery d;
    d.dir = dir;
    const fs::path record = dir / RECORD_NAME;
    if (!lexists(record)) return d;
    try {
        const Json j = json_parse(read_file(record));
        d.nzb = json_str(j, "nzb");
        d.output_dir = json_str(j, "output_dir");
        d.final_dir = json_str(j, "final_dir");
        d.staging = json_str(j, "staging");
        d.keep_archives = json_bool(j, "keep_archives", true);
        d.noted = json_bool(j, "noted", false);
        d.taken = json_bool(j, "taken", false);
        read_result(j, d);
    } catch (const std::exception& e) {
        download_log().warning("Delivery record {} unreadable, left as it is: {}", record.string(), e.what());
        return std::nullopt;
    }
    // Staging lies inside the result folder, by name; anything else is not a record of ours.
    if (d.final_dir.empty() || d.staging.parent_path() != d.final_dir || d.staging.filename().string()[0] != '.') {
        download_log().warning("Delivery record {} names no usable result folder, left as it is", record.string());
        return std::nullopt;
    }
    d.recorded = true;
    return d;
}

}  // namespace

void UsenetDownloader::set_delivery_hook(std::function<void()> hook) { delivery_hook() = std::move(hook); }

std::vector<std::string> UsenetDownloader::_move_results(const fs::path& temp_dir, const fs::path& output_dir,
                                                         const LogFn& log, bool keep_archives) {
    return move_through(temp_dir, staging_for(output_dir, temp_dir), output_dir, log, keep_archives);
}

Delivery UsenetDownloader::_begin_delivery(const fs::path& temp_dir, const fs::path& final_dir, const std::string& nzb,
                                           const fs::path& output_dir, bool keep_archives,
                                           const DownloadResult& result, const Json& job) {
    Delivery d;
    d.dir = temp_dir.string() + DELIVERY_SUFFIX;
    d.nzb = nzb;
    d.output_dir = output_dir;
    d.final_dir = final_dir;
    d.staging = staging_for(final_dir, temp_dir);
    d.keep_archives = keep_archives;
    d.result = result;
    if (job.is_object()) d.job = job;
    if (::mkdir(d.dir.c_str(), 0700) != 0) throw OsError::from_errno(d.dir);
    if (::rename(temp_dir.c_str(), (d.dir / FILES_NAME).c_str()) != 0) {
        const OsError e = OsError::from_errno(temp_dir);
        ::rmdir(d.dir.c_str());
        throw e;
    }
    // Written last: a record always finds its files moved in (a folder without one is a run
    // stopped before it delivered anything).
    Json record{{"nzb", nzb},
                {"output_dir", output_dir.string()},
                {"final_dir", final_dir.string()},
                {"staging", d.staging.string()},
                {"keep_archives", keep_archives},
                {"result", result_json(result)}};
    if (!d.job.is_null()) record["job"] = d.job;
    try {
        atomic_write_file(d.dir / RECORD_NAME, json_dump(record), 0600);
        d.recorded = true;
    } catch (const std::exception& e) {
        // A full temporary disk must not keep the results from their folder: the move goes on,
        // only without its safety net.
        download_log().warning("Delivery record {} could not be written, the move goes on without one: {}",
                               (d.dir / RECORD_NAME).string(), e.what());
    }
    return d;
}

std::vector<std::string> UsenetDownloader::finish_delivery(const Delivery& d, const LogFn& log) {
    if (d.final_dir.empty()) {
        // Found without its record: its run stopped before it delivered anything, and that job
        // runs again.
        paths::remove_tree(d.dir);
        return {};
    }
    if (lexists(d.dir / FILES_NAME)) {
        // The result folder is made again only where its output folder is: an unplugged disk's
        // mount point must not turn into a folder on another disk.
        if (!paths::is_dir(d.output_dir)) throw OsError(ENOENT, d.output_dir.string());
        fs::create_directories(d.final_dir);
    }
    return move_through(d.dir / FILES_NAME, d.staging, d.final_dir, log, d.keep_archives, d.dir / NAMES_NAME);
}

std::vector<std::string> UsenetDownloader::delivered_names(const fs::path& dir) {
    std::vector<std::string> names;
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
            const Json name = json_parse(std::string_view(text).substr(at, end - at));
            if (name.is_string()) names.push_back(name.get<std::string>());
        } catch (const std::exception&) {
            // A line cut short by a crash: that name is left out.
        }
    }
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

bool UsenetDownloader::release_delivery(const fs::path& dir) noexcept {
    return drop_delivery(dir) || mark_record(dir, "noted");
}

bool UsenetDownloader::take_delivery(const fs::path& dir) noexcept { return mark_record(dir, "taken"); }

bool UsenetDownloader::drop_delivery(const fs::path& dir) noexcept {
    try {
        if (dir.empty() || lexists(dir / FILES_NAME)) return false;
        const auto d = read_delivery(dir);
        if (!d || (d->recorded && lexists(d->staging))) return false;
        return paths::remove_tree(dir);
    } catch (...) {
        return false;
    }
}

}  // namespace nimbex
