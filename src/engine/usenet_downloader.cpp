#include "src/engine/usenet_downloader.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/archive_names.h"
#include "src/engine/connection_budget.h"
#include "src/engine/delivery_keeper.h"
#include "src/engine/par2_repair.h"
#include "src/engine/password_detect.h"
#include "src/engine/yenc_decoder.h"
#include "src/utils/instance_folder.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/system_info.h"
#include "src/utils/data_stores.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

const Logger& log_engine() {
    [[maybe_unused]] static const bool announced = [] {
        download_log().info("yEnc decoder: {}", yenc_decoder_label());
        return true;
    }();
    return download_log();
}

// The disk guard re-measures the temporary folder after this many fetched bytes.
constexpr long long kDiskCheckEvery = 256LL << 20;

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::temp_directory_path();
}

std::string num_text(const Json& v) {
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) {
        double d = v.get<double>();
        return fmt::format("{}", d);
    }
    return v.dump();
}

// Names of the files in the temporary folder: each NZB name made one safe path component, and
// two entries of the same name told apart.
std::vector<std::string> unique_safe_names(const std::vector<NZBFile>& files) {
    std::vector<std::string> out;
    std::set<std::string> used;
    for (size_t i = 0; i < files.size(); ++i) {
        auto safe = paths::safe_component(files[i].filename);
        // A name the file system cannot hold would fail the whole download.
        const std::string base = safe ? paths::fit_name(*safe) : fmt::format("file_{}", i + 1);
        std::string name = base;
        for (unsigned long long k = 1; used.count(name); ++k) name = numbered_name(base, k);
        used.insert(name);
        out.push_back(name);
    }
    return out;
}

// The NZB's size of a file, when it gives one for every segment (else 0: not known).
long long known_bytes(const NZBFile& nf) {
    for (const auto& s : nf.segments)
        if (s.bytes <= 0) return 0;
    return nf.total_bytes;
}

// Gives the budget back on every way out of the run.
class BudgetHold {
public:
    BudgetHold(std::shared_ptr<ConnectionBudget> b, std::string host) : _b(std::move(b)), _host(std::move(host)) {}
    ~BudgetHold() {
        if (_b) {
            try {
                _b->release_budget(_host, "download");
            } catch (...) {
            }
        }
    }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

private:
    std::shared_ptr<ConnectionBudget> _b;
    std::string _host;
};

// Removes the temporary folder on every way out, unless the results are being moved out of it.
class TempHold {
public:
    explicit TempHold(fs::path p) : _p(std::move(p)) {}
    ~TempHold() {
        if (_armed) UsenetDownloader::_cleanup_temp_dir(_p);
    }
    void release() { _armed = false; }
    TempHold(const TempHold&) = delete;
    TempHold& operator=(const TempHold&) = delete;

private:
    fs::path _p;
    bool _armed = true;
};

std::string mb1(double bytes) { return fmt::format("{:.1f}", bytes / 1048576.0); }

// The runs of this process that have not ended yet, with their temporary folders: the program's
// shutdown says truthfully whether one outlived it.
std::mutex g_runs_lock;
std::map<const void*, fs::path>& runs_in_progress_map() {
    static std::map<const void*, fs::path> runs;
    return runs;
}

// Registers a run for as long as it lives.
class RunEntry {
public:
    RunEntry() {
        std::lock_guard lk(g_runs_lock);
        runs_in_progress_map()[this];
    }
    ~RunEntry() {
        std::lock_guard lk(g_runs_lock);
        runs_in_progress_map().erase(this);
    }
    void set_folder(const fs::path& dir) {
        std::lock_guard lk(g_runs_lock);
        runs_in_progress_map()[this] = dir;
    }
    RunEntry(const RunEntry&) = delete;
    RunEntry& operator=(const RunEntry&) = delete;
};

// A disk guard configuration that is present and not switched off.
bool guard_enabled(const std::optional<Json>& config) {
    return config && config->is_object() && !config->empty() && json_bool(*config, "enabled", true);
}

}  // namespace

fs::path UsenetDownloader::default_temp_base() { return home_dir() / ".nimbex-durudovo" / stores::DOWNLOAD_TEMP.name; }

std::vector<fs::path> UsenetDownloader::sweep_temp_dirs(const fs::path& temp_base) {
    if (!paths::is_dir(temp_base)) return {};
    std::vector<fs::path> gone = InstanceFolder::sweep_orphans(temp_base, DL_TEMP_PREFIX);
    for (const auto& dir : gone) download_log().info("Temporary folder of an ended download removed: {}", dir.string());
    return gone;
}

std::vector<fs::path> UsenetDownloader::runs_in_progress() {
    std::lock_guard lk(g_runs_lock);
    std::vector<fs::path> out;
    for (const auto& [run, dir] : runs_in_progress_map()) out.push_back(dir);
    return out;
}

const Logger& download_log() {
    static const Logger logger("src.engine.usenet_downloader");
    return logger;
}

UsenetDownloader::UsenetDownloader(const std::optional<fs::path>& binary_7z, std::shared_ptr<ConnectionBudget> budget,
                                   std::shared_ptr<SevenZipMutex> sevenz_mutex, std::optional<Json> disk_guard_config)
    : _budget(std::move(budget)), _sevenz_mutex(std::move(sevenz_mutex)), _disk_guard(std::move(disk_guard_config)) {
    if (binary_7z && paths::is_file(*binary_7z)) _7z = binary_7z->string();
    _paused.set();
}

std::optional<std::string> UsenetDownloader::_check_disk_space(const fs::path& path) const {
    if (!guard_enabled(_disk_guard)) return std::nullopt;
    auto usage = system_info().disk_usage(path);
    if (!usage) return std::nullopt;
    const double used = static_cast<double>(usage->used), free = static_cast<double>(usage->free);
    const double eff_total = used + free;
    const double pct_used = eff_total > 0 ? used / eff_total * 100.0 : 0.0;
    const double free_gb = free / 1073741824.0;
    Json max_pct = _disk_guard->contains("max_percent") ? (*_disk_guard)["max_percent"] : Json(80);
    Json min_free = _disk_guard->contains("min_free_gb") ? (*_disk_guard)["min_free_gb"] : Json(10);
    double max_pct_v = max_pct.is_number() ? max_pct.get<double>() : 80.0;
    double min_free_v = min_free.is_number() ? min_free.get<double>() : 10.0;
    if (pct_used >= max_pct_v)
        return fmt::format("Disk {:.1f}% belegt (Limit: {}%) — {:.1f} GB frei", pct_used, num_text(max_pct), free_gb);
    if (free_gb < min_free_v)
        return fmt::format("Nur {:.1f} GB frei (Minimum: {} GB) — Disk {:.1f}% belegt", free_gb, num_text(min_free),
                           pct_used);
    return std::nullopt;
}

// ---- the steps of one download -----------------------------------------------------------------

namespace {

// The passwords of a run: the chosen one (name, else head) first, then every other candidate,
// kept for the archive test. Logs the choice masked.
std::vector<std::string> find_passwords(const fs::path& nzb_path, const std::optional<std::string>& given,
                                        const std::optional<std::string>& meta, const LogFn& log) {
    std::vector<std::string> candidates;
    auto add = [&](const std::string& c) {
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    };
    if (given) {
        if (!given->empty()) candidates.push_back(*given);
        return candidates;
    }
    std::optional<std::string> password;
    if (auto from_name = detect_password(nzb_path); from_name && !from_name->empty()) {
        password = from_name;
        log("🔑 Passwort erkannt: " + _mask_pw(password));
    } else {
        password = meta;
        if (meta && !meta->empty()) log("🔑 Passwort aus NZB-Meta: " + _mask_pw(password));
    }
    if (password && !password->empty()) candidates.push_back(*password);
    for (const auto& c : password_candidates_from_name(nzb_path)) add(c);
    if (meta && !meta->empty()) add(*meta);
    return candidates;
}

// Which of the NZB's files are fetched first: the data files when a PAR2 set can stand by for a
// repair, else all of them.
struct FilePlan {
    std::vector<std::string> safe_names;  // per NZB file: its name in the temporary folder
    std::vector<size_t> data, par, first;  // indices into the NZB's files
    long long first_segments = 0;
    long long first_bytes = 0;
};

FilePlan plan_files(const std::vector<NZBFile>& files, bool par_repair, const LogFn& log) {
    FilePlan plan;
    plan.safe_names = unique_safe_names(files);
    for (size_t i = 0; i < files.size(); ++i)
        (archive_names::is_par2(files[i].filename) ? plan.par : plan.data).push_back(i);
    if (par_repair && !plan.par.empty()) {
        plan.first = plan.data;
        log(fmt::format("📄 {} Datei(en) + {} PAR2 (bei Bedarf)", plan.data.size(), plan.par.size()));
    } else {
        for (size_t i = 0; i < files.size(); ++i) plan.first.push_back(i);
        log(fmt::format("📄 {} Datei(en)", files.size()));
    }
    for (size_t i : plan.first) {
        plan.first_segments += static_cast<long long>(files[i].segments.size());
        plan.first_bytes += files[i].total_bytes;
    }
    log(fmt::format("⚡ {} Segmente, {} MB | Decoder: {}", plan.first_segments, mb1(double(plan.first_bytes)),
                    yenc_decoder_label()));
    return plan;
}

// The provider's server and log-in as the fetch needs them.
struct ServerLogin {
    std::string host;
    int port = 563;
    bool ssl = true;
    std::string user;
    std::string password;
    int connections = 8;
    std::string usage;
};

ServerLogin server_login(const Json& provider) {
    ServerLogin s;
    s.host = json_str(provider, "host", "");
    s.port = static_cast<int>(json_int(provider, "port", 563));
    s.ssl = json_bool(provider, "ssl", true);
    s.user = json_str(provider, "username", "");
    s.password = json_str(provider, "password", "");
    if (!s.password.empty()) secrets::remember(s.password);
    s.connections = static_cast<int>(json_int(provider, "connections", 8));
    s.usage = json_str(provider, "usage", "both");
    return s;
}

// The fetch queue of the NZB files `idx`, each file added to `sink` under its safe name.
std::deque<FetchItem> queue_files(const std::vector<NZBFile>& files, const FilePlan& plan,
                                  const std::vector<size_t>& idx, const fs::path& temp_dir, SegmentSink& sink) {
    std::deque<FetchItem> items;
    for (size_t i : idx) {
        const auto& nf = files[i];
        size_t fi = sink.add_file(temp_dir / plan.safe_names[i], nf.filename, nf.segments.size(), known_bytes(nf));
        for (size_t s = 0; s < nf.segments.size(); ++s) items.push_back({fi, s, nf.segments[s], 0});
    }
    return items;
}

// The CRC result and the missing segments of the first fetch, in the run log and the program log.
void report_fetch(const SegmentSink& sink, const FetchState& state, long long total_seg, const DownloadOptions& opt,
                  bool cancelled, const LogFn& log) {
    const auto& elog = log_engine();
    const long long crc_fails = state.crc_fail.value_or(0);
    long long seg_missing = 0;
    for (const auto& f : sink.files()) seg_missing += static_cast<long long>(f.expected - f.stored_count);
    if (opt.crc_check) {
        if (crc_fails) {
            log(fmt::format("⚠ CRC32-Prüfung: {} Segment(e) fehlgeschlagen", crc_fails));
            elog.warning("CRC32 check: {} segment(s) failed", crc_fails);
        } else if (seg_missing == 0) {
            // All is well only when every segment arrived and passed.
            log("✓ CRC32-Prüfung: Alle Segmente OK");
            elog.info("CRC32 check: all segments passed");
        }
    }
    if (seg_missing > 0 && !cancelled) {
        log(missing_segments_line(state, seg_missing, total_seg, opt.translate));
        elog.warning("{} of {} segment(s) missing (not found {}, no connection {}, refused {}, CRC {}, damaged {}, "
                     "disk full {}, invalid id {}, not fetched {})",
                     seg_missing, total_seg, state.not_found, state.lost, state.refused, crc_fails, state.damaged,
                     state.disk_full, state.invalid_id, state.not_fetched);
    }
}

// The files of the first fetch: those on disk (for the repair and the extraction), and the sink
// indices of those that lack data.
struct FetchedFiles {
    std::vector<fs::path> on_disk;
    std::vector<size_t> incomplete;
};

FetchedFiles take_stock(const SegmentSink& sink, const std::vector<NZBFile>& files, const std::vector<size_t>& idx,
                        const LogFn& log) {
    FetchedFiles out;
    for (size_t k = 0; k < idx.size(); ++k) {
        const auto& f = sink.files()[k];
        const auto& nf = files[idx[k]];
        if (sink.complete(k) && f.written) {
            std::error_code ec;
            auto size = fs::file_size(f.path, ec);
            log(fmt::format("✅ {} ({} MB)", nf.filename, mb1(ec ? 0.0 : double(size))));
            out.on_disk.push_back(f.path);
        } else if (sink.complete(k)) {
            // A file the NZB lists without segments: nothing to write, nothing missing.
        } else {
            if (f.written) out.on_disk.push_back(f.path);
            out.incomplete.push_back(k);
            log(fmt::format("⚠ {}: {}/{} unvollständig", nf.filename, f.stored_count, f.expected));
        }
    }
    return out;
}

// What a PAR2 repair did: whether it ran, whether it succeeded, and the files its set describes.
struct RepairOutcome {
    bool ran = false;
    bool repaired = false;
    std::set<std::string> set_names;
};

// A repair mends only the files its set describes; any other incomplete file still lacks data.
// Such a file keeps a mark in its name, so it is never taken for a good one. True when data is
// missing.
bool mark_incomplete(const SegmentSink& sink, const std::vector<size_t>& incomplete, const RepairOutcome& repair,
                     const fs::path& temp_dir, const LogFn& log) {
    const auto& elog = log_engine();
    bool data_missing = false;
    for (size_t k : incomplete) {
        const auto& f = sink.files()[k];
        const std::string name = f.path.filename().string();
        if (repair.repaired && repair.set_names.count(name)) continue;
        data_missing = true;
        if (!f.written) {
            log("⚠ Daten fehlen: " + name);
            continue;
        }
        const fs::path marked =
            UsenetDownloader::_safe_dest(temp_dir, paths::fit_name(name, paths::kMaxNameBytes - 11) + ".incomplete");
        try {
            paths::rename_noreplace(f.path, marked);
            log("⚠ Daten fehlen: " + name + " → " + marked.filename().string());
            elog.error("Still incomplete{}: {} (kept as {})", repair.ran ? " after repair" : "", name,
                       marked.filename().string());
        } catch (const std::exception& e) {
            log("⚠ Daten fehlen: " + name);
            elog.error("Still incomplete{}: {}; marking it failed: {}", repair.ran ? " after repair" : "", name,
                       e.what());
        }
    }
    return data_missing;
}

// `text` with every password candidate masked.
std::string hide_passwords(std::string text, const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        if (c.size() < 2) continue;
        for (size_t pos = text.find(c); pos != std::string::npos; pos = text.find(c, pos + 1))
            text.replace(pos, c.size(), _mask_pw(c));
    }
    return text;
}

}  // namespace

// The state the steps of one download share. Its members go in reverse order, which is the
// clean-up on every way out: the files are closed, the connection budget goes back, the
// temporary folder is removed while still held, and then its hold is let go.
struct UsenetDownloader::Run {
    Run(UsenetDownloader& d, const DownloadOptions& o)
        : dl(d), opt(o), log(o.log_cb ? o.log_cb : LogFn([](const std::string&) {})) {
        log_engine();  // the first run of the process names the decoder before its own lines
    }

    // Declared first, so it goes last: the run counts as running until its folder is gone.
    RunEntry entry;
    UsenetDownloader& dl;
    const DownloadOptions& opt;
    const LogFn log;

    fs::path output_dir;
    fs::path temp_base;
    fs::path temp_dir;
    // Held (locked) for as long as this run lives: a start sweeps only folders nobody holds, so a
    // killed run's folder goes and a running one's stays.
    std::optional<InstanceFolder> temp_folder;
    std::optional<TempHold> temp_hold;
    std::optional<Delivery> delivery;  // once the move into the result folder has begun

    std::vector<std::string> candidates;  // every password the archive test tries
    ServerLogin server;
    std::optional<BudgetHold> budget_hold;

    // The disk guard during the fetch: re-measures the temporary folder every kDiskCheckEvery
    // bytes; once it blocks, the fetch stops and the run ends with its message.
    bool guard_on = false;
    std::optional<std::string> guard_fail;
    long long next_check = kDiskCheckEvery;

    SegmentSink sink;  // the files of the first fetch
    FetchState state;
    long long total_seg = 0;
    double elapsed = 0.0;  // of the first fetch; its bytes are state.bytes

    bool cancelled() const { return dl._cancelled.is_set(); }
    // The result of a run that ends with nothing to report (cancelled, or no usable NZB), and of
    // one that failed after its fetch.
    static DownloadResult no_result() { return {false, "", 0.0, 0}; }
    DownloadResult failed_end(std::string content = "") const {
        return {false, std::move(content), elapsed, state.bytes};
    }

    void prepare_folder(const fs::path& out) {
        output_dir = out;
        fs::create_directories(output_dir);
        temp_base = opt.temp_base_dir.empty() ? default_temp_base() : fs::path(opt.temp_base_dir);
        fs::create_directories(temp_base);
        temp_folder.emplace(temp_base, DL_TEMP_PREFIX);
        temp_dir = temp_folder->path();
        temp_hold.emplace(temp_dir);
        entry.set_folder(temp_dir);
        log("📁 Temp: " + temp_dir.string());
    }

    // Delivery failed after files were fetched (the result folder cannot be made, a move
    // failed): what is still in the temporary folder outlives the run, out of the swept folders
    // under a name no sweep takes, and the run log says where.
    void keep_fetched(const std::exception& e) {
        if (!temp_folder || !temp_hold) return;
        if (delivery && delivery->recorded) {
            // The move had begun: the rest waits under the delivery record, which the next start
            // finishes.
            return say_kept(kept_place(), e, " (moved at the next start)");
        }
        // Without a record nothing would tell a start where these files go, and it would take
        // them for a run stopped before its delivery: they are kept like those of a failed move
        // that had not begun.
        temp_hold->release();
        const fs::path from = delivery ? delivery->dir / "files" : temp_dir;
        const fs::path kept = temp_base / (KEPT_PREFIX + temp_dir.filename().string());
        std::error_code ec;
        if (paths::exists(from)) fs::rename(from, kept, ec);
        else ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (!ec && delivery) paths::remove_tree(delivery->dir);
        // Renaming within one folder hardly fails; should it, the files stay where they are.
        if (ec && !delivery) temp_folder->leave();
        say_kept(!ec ? kept : delivery && !paths::exists(from) ? delivery->staging : from, e, "");
    }

    // Where a delivery's files are while it waits: still in its record, staged in the result
    // folder, or both.
    fs::path kept_place() const { return DeliveryKeeper::kept_text(*delivery); }

    void say_kept(const fs::path& where, const std::exception& e, const char* note) {
        log_engine().error("Delivering the download failed, files kept in {}{}: {}", where.string(), note, e.what());
        const Json values{{"path", where.string()}};
        log(opt.translate ? opt.translate("download.files_kept", values)
                          : "download.files_kept " + values.dump());
    }

    // The files of the read NZB, or the failure line when it has none to fetch.
    bool usable(const NzbRead& nzb) const {
        if (nzb.error) {
            log("❌ NZB-Fehler: " + *nzb.error);
            return false;
        }
        log_nzb_read(nzb);
        if (nzb.files.empty()) {
            log("❌ Keine Dateien.");
            return false;
        }
        return true;
    }

    void take_connections(const Json& provider) {
        server = server_login(provider);
        if (dl._budget) {
            server.connections = dl._budget->request_budget(server.host, server.connections, "download", server.usage);
            budget_hold.emplace(dl._budget, server.host);
            log(fmt::format("🔗 {}:{} ({} conn, budget-managed)...", server.host, server.port, server.connections));
        } else {
            log(fmt::format("🔗 {}:{} ({} conn)...", server.host, server.port, server.connections));
        }
    }

    // Before anything is fetched: is there room in the output folder?
    bool disk_allows_start() {
        guard_on = guard_enabled(dl._disk_guard);
        if (!guard_on) return true;
        if (auto fail = dl._check_disk_space(output_dir)) {
            log("🛑 Disk Guard: " + *fail);
            log_engine().critical("Disk Guard pre-check abort: {}", *fail);
            return false;
        }
        return true;
    }

    // One fetch pass of `items` into `into`, counting on in `st`; the disk guard watches it.
    void fetch(std::deque<FetchItem> items, SegmentSink& into, FetchState& st, long long total) {
        next_check = st.bytes + kDiskCheckEvery;
        const std::function<bool()> disk_full = [this, &st] {
            if (!guard_on || guard_fail) return guard_fail.has_value();
            if (st.bytes < next_check) return false;
            next_check = st.bytes + kDiskCheckEvery;
            guard_fail = dl._check_disk_space(temp_dir);
            return guard_fail.has_value();
        };
        dl._fetch_all(std::move(items), into, server.host, server.port, server.ssl, server.user, server.password,
                      server.connections, total, st, opt.progress_cb, log, opt.crc_check, disk_full);
    }

    void fetch_first(const std::vector<NZBFile>& files, const FilePlan& plan) {
        total_seg = plan.first_segments;
        std::deque<FetchItem> items = queue_files(files, plan, plan.first, temp_dir, sink);
        state.t0 = monotonic_seconds();
        fetch(std::move(items), sink, state, total_seg);
        elapsed = monotonic_seconds() - state.t0;
    }

    bool nothing_arrived() const {
        if (state.done != 0 || total_seg <= 0) return false;
        log("❌ Keine Segmente empfangen — Download fehlgeschlagen.");
        log_engine().error("Download failed: no segment arrived");
        return true;
    }

    // The disk guard's end, when it blocked during the fetch or blocks now.
    std::optional<DownloadResult> disk_guard_end(bool measure_now) {
        if (measure_now && guard_on && !guard_fail) guard_fail = dl._check_disk_space(temp_dir);
        if (!guard_fail) return std::nullopt;
        log("🛑 Disk Guard: " + *guard_fail);
        log_engine().critical("Disk Guard abort: {}", *guard_fail);
        return failed_end(DISK_GUARD_MARKER);
    }

    // Files lack data and the NZB has a PAR2 set: fetches the set and repairs with it. `on_disk`
    // gains the complete PAR2 files. Ends the run when cancelled or when the disk guard blocks.
    std::optional<DownloadResult> repair(const std::vector<NZBFile>& files, const FilePlan& plan, size_t incomplete,
                                         std::vector<fs::path>& on_disk, RepairOutcome& out) {
        log(fmt::format("🔧 {} Datei(en) unvollständig — lade PAR2 herunter...", incomplete));
        SegmentSink par_sink;
        std::deque<FetchItem> items = queue_files(files, plan, plan.par, temp_dir, par_sink);
        const auto par_total = static_cast<long long>(items.size());
        // The progress goes on from where the first fetch left it.
        FetchState par_state;
        par_state.done = state.done;
        par_state.bytes = state.bytes;
        par_state.t0 = state.t0;
        par_state.samples = state.samples;
        fetch(std::move(items), par_sink, par_state, total_seg + par_total);
        if (cancelled()) return no_result();
        if (auto end = disk_guard_end(false)) return end;
        std::vector<fs::path> par_paths;
        for (size_t k = 0; k < par_sink.files().size(); ++k) {
            const auto& f = par_sink.files()[k];
            if (par_sink.complete(k) && f.written) {
                par_paths.push_back(f.path);
                on_disk.push_back(f.path);
            } else if (f.written) {
                // A partial PAR2 file is of no use; it must not reach par2 or the results.
                std::error_code ec;
                fs::remove(f.path, ec);
            }
        }
        if (cancelled()) return no_result();
        out.ran = !par_paths.empty();
        if (!par_paths.empty())
            out.repaired = _par2_repair(temp_dir, par_paths, log, [this] { return cancelled(); }, dl._parpar);
        if (cancelled()) return no_result();
        if (out.repaired) {
            for (const auto& p : par_paths)
                for (auto& n : par2_file_names(p)) out.set_names.insert(std::move(n));
            // A file fetched under the safe form of the name its set gives it was rebuilt under
            // that name: the rebuilt one takes its place. The set named the files it rebuilt:
            // they follow the rule of every outside name.
            std::vector<fs::path> fetched;
            for (const auto& f : sink.files()) fetched.push_back(f.path);
            for (auto& n : adopt_rebuilt_files(temp_dir, fetched, out.set_names, log)) out.set_names.insert(std::move(n));
            rename_unsafe_members(temp_dir, log);
        }
        return std::nullopt;
    }

    // Nothing is extracted from damaged data, and nothing is thrown away: the files go to the
    // result folder for a later attempt, and the run fails.
    void report_missing(const RepairOutcome& repair, size_t incomplete) const {
        if (repair.ran) {
            log("❌ Daten fehlen auch nach der Reparatur — Download fehlgeschlagen.");
            log_engine().error("Download incomplete after repair: {} file(s) missing data", incomplete);
        } else {
            log("❌ Daten fehlen — Download fehlgeschlagen.");
            log_engine().error("Download incomplete: {} file(s) missing data", incomplete);
        }
    }

    // Extracts the fetched archives; false when that failed. Ends the run when cancelled, and in
    // mirror mode when the extraction failed.
    std::optional<DownloadResult> extract(const std::vector<fs::path>& on_disk, bool& ok) {
        ok = dl._extract(on_disk, temp_dir, candidates, log);
        if (cancelled()) return no_result();
        if (!ok) {
            if (opt.mirror_mode) {
                log("🗑 Mirror Mode: Extraction fehlgeschlagen — Archive gelöscht.");
                log_engine().warning("Mirror mode: extraction failed, cleaning up temp dir.");
                return failed_end(EXTRACT_FAILED_MARKER);
            }
            log("⚠ Extraction fehlgeschlagen — Archive werden behalten.");
            log("ℹ Dateien können manuell mit dem richtigen Passwort entpackt werden.");
        }
        return std::nullopt;
    }

    // How the move into the result folder went: the names it gave, the items the record names
    // that are not there, or what the delivery waits for and where its files are meanwhile.
    struct MoveOut {
        std::vector<std::string> names;
        std::vector<std::string> missing;
        std::optional<std::pair<std::string, fs::path>> waits;
    };

    // The move into the result folder, through a delivery record when one can be made (a full
    // temporary disk may refuse it: then straight, as the results must reach their folder). The
    // record keeps how the run ends (`end`) for a caller stopped before it learns of it. With a
    // keeper, the record is begun and first landed through it, and stays in its care.
    MoveOut move_out(const fs::path& nzb_path, const fs::path& final_dir, bool keep_archives,
                     const DownloadResult& end) {
        const std::shared_ptr<DeliveryKeeper> keeper = opt.keep_delivery_record ? opt.deliveries : nullptr;
        MoveOut out;
        try {
            delivery = keeper ? keeper->begin(temp_dir, final_dir, nzb_path.string(), output_dir, keep_archives, end,
                                              opt.run_key)
                              : _begin_delivery(temp_dir, final_dir, nzb_path.string(), output_dir, keep_archives,
                                                end, opt.run_key);
        } catch (const std::exception& e) {
            log_engine().warning("No delivery record for {}, moving without one: {}", temp_dir.string(), e.what());
            std::error_code ec;
            fs::create_directory(final_dir, ec);
            if (ec) throw OsError(ec.value(), final_dir.string());
            out.names = _move_results(temp_dir, final_dir, log, keep_archives);
            return out;
        }
        if (keeper) {
            DeliveryKeeper::Landing landing = keeper->land(*delivery, log);
            if (!landing.landed) {
                const fs::path kept =
                    landing.kept.empty() ? kept_place() : fs::path(DeliveryKeeper::places_text(landing.kept));
                out.waits.emplace(landing.waits_for, kept);
                return out;
            }
            out.names = std::move(landing.names);
            out.missing = std::move(landing.missing);
            return out;
        }
        out.names = finish_delivery(*delivery, log);
        if (!opt.keep_delivery_record) drop_delivery(delivery->dir);
        else out.missing = missing_items(*delivery);
        return out;
    }

    // A failure its caller can wait out: the results lie under their record, and the caller keeps
    // the record (the page retries it and notes the job once it has landed).
    bool delivery_waits() const { return opt.keep_delivery_record && delivery && delivery->recorded; }

    // `waiting_for`: DELIVERY_WAITS_FOR_*, or "" while another taker holds it or a stop cut it short.
    DownloadResult waiting_end(const fs::path& final_dir, const std::string& waiting_for, const fs::path& kept,
                               const std::string& why) {
        DownloadResult r{false, DELIVERY_WAITING_MARKER, elapsed, state.bytes, final_dir};
        r.delivery = delivery->dir;
        r.waiting_for = waiting_for;
        r.kept = kept;
        r.items = delivery->items.size();
        log_engine().warning("The download's files wait for {} in {}: {}",
                             r.waiting_for == DELIVERY_WAITS_FOR_ROOM     ? "room"
                             : r.waiting_for == DELIVERY_WAITS_FOR_FOLDER ? "their folder"
                                                                          : "their next try",
                             r.kept.string(), why);
        return r;
    }

    // Moves what the temporary folder holds into the result folder: a single folder as it is,
    // anything else into a folder named after the NZB.
    DownloadResult deliver(const fs::path& nzb_path, bool data_missing, bool extract_ran, bool extract_ok) {
        const auto& elog = log_engine();
        // The result folder is named after the NZB, without the password tag the upload side puts
        // into NZB names: a password never becomes a folder name or appears in a log line.
        const std::string nzb_name =
            paths::safe_component(strip_password_tags(nzb_path.stem().string())).value_or("download");
        // Hidden entries are results too: they count here, so one never lands loose in the output
        // folder itself (a ".profile" in a home folder), and they go into the NZB's folder.
        const std::vector<fs::path> remaining = paths::list_dir(temp_dir);
        const bool has_archive_folder = remaining.size() == 1 && remaining.front().filename().string()[0] != '.' &&
                                        fs::is_directory(fs::symlink_status(remaining.front()));
        fs::path final_dir;
        std::string content_name;
        if (has_archive_folder) {
            final_dir = output_dir;
            content_name = remaining.front().filename().string();
        } else {
            final_dir = output_dir / nzb_name;
            check_result_folder(final_dir);
            content_name = nzb_name;
        }
        // From here the temporary folder empties itself into the results; should a move fail, what
        // is left stays on disk rather than being deleted (see keep_fetched).
        temp_hold->release();
        const bool keep_archives = !(extract_ran && extract_ok);
        // Data missing: the files are kept there, but the run fails.
        const std::string content =
            data_missing ? "" : extract_ok ? content_name : EXTRACT_WARN_PREFIX + content_name;
        MoveOut moved;
        try {
            moved = move_out(nzb_path, final_dir, keep_archives, {!data_missing, content, elapsed, state.bytes});
        } catch (const std::exception& e) {
            if (!delivery_waits()) throw;
            return waiting_end(final_dir, delivery_wait_of(e), kept_place(), e.what());
        }
        if (moved.waits)
            return waiting_end(final_dir, moved.waits->first, moved.waits->second,
                               moved.waits->first.empty() ? "held by another taker, or stopped" : "no room or folder");
        const std::vector<std::string>& moved_names = moved.names;
        // After a failure the files are kept there, but no delivery is announced.
        if (!moved_names.empty() && !data_missing)
            log(hide_passwords(fmt::format("📂 {} Datei(en) → {}", moved_names.size(), final_dir.string()),
                               candidates));
        if (!moved_names.empty() && data_missing)
            elog.info("Incomplete download kept in {}: {} item(s)", final_dir.string(), moved_names.size());
        DownloadResult result{false, "", elapsed, state.bytes, final_dir, moved_names};
        if (opt.keep_delivery_record && delivery) {
            result.delivery = delivery->dir;
            result.missing = moved.missing;
            result.items = delivery->items.size();
        }
        if (data_missing) return result;
        if (opt.progress_cb) opt.progress_cb(100.0, 0.0, "Fertig");
        result.ok = true;
        result.content = content;
        return result;
    }

    // The NZB's folder inside the output folder must be one: a file or a link of that name keeps
    // the files from it (they are kept, keep_fetched). The folder is made by the delivery, which
    // waits, when its caller keeps the record, while the output folder is not there, not
    // writable or full.
    void check_result_folder(const fs::path& final_dir) const {
        if (paths::exists(final_dir) || fs::is_symlink(fs::symlink_status(final_dir))) {
            if (!paths::is_dir(final_dir) || fs::is_symlink(fs::symlink_status(final_dir)))
                throw OsError(EEXIST, final_dir.string());
        } else if (!opt.keep_delivery_record && !paths::is_dir(output_dir)) {
            throw OsError(ENOENT, output_dir.string());
        }
    }
};

// The steps in order: prepare the folder, read the NZB, find the password, plan the files, take
// the connections, check the disk, fetch, check, repair, extract, deliver.
DownloadResult UsenetDownloader::download(const fs::path& nzb_path, const fs::path& output_dir, const Json& provider,
                                          const DownloadOptions& opt) {
    // Cancelled before it began: nothing is created or fetched.
    if (_cancelled.is_set()) return Run::no_result();
    Run run(*this, opt);
    run.prepare_folder(output_dir);
    // One read of the NZB: its files, and the head's password for the password step.
    const NzbRead nzb = read_nzb(nzb_path);
    run.candidates = find_passwords(nzb_path, opt.password, nzb.meta_password, run.log);
    // The program log masks these from now on.
    for (const auto& c : run.candidates) secrets::remember(c);
    if (!run.usable(nzb)) return Run::no_result();
    const FilePlan plan = plan_files(nzb.files, opt.par_repair, run.log);
    run.take_connections(provider);
    if (!run.disk_allows_start()) return run.failed_end(DISK_GUARD_MARKER);

    // Work that is done is never thrown away: should a later step fail, the fetched files stay.
    try {
        run.fetch_first(nzb.files, plan);
        report_fetch(run.sink, run.state, run.total_seg, opt, run.cancelled(), run.log);
        if (run.cancelled()) return Run::no_result();
        if (auto end = run.disk_guard_end(true)) return *end;
        FetchedFiles fetched = take_stock(run.sink, nzb.files, plan.first, run.log);
        if (run.nothing_arrived()) return run.failed_end();

        RepairOutcome repair;
        if (!fetched.incomplete.empty() && opt.par_repair && !plan.par.empty() && !run.cancelled())
            if (auto end = run.repair(nzb.files, plan, fetched.incomplete.size(), fetched.on_disk, repair)) return *end;
        const bool data_missing = mark_incomplete(run.sink, fetched.incomplete, repair, run.temp_dir, run.log);
        const double avg = double(run.state.bytes) / std::max(run.elapsed, 0.1);
        run.log(fmt::format("📊 {}/{} Dateien, {} MB in {:.0f}s ({} MB/s)", fetched.on_disk.size(), nzb.files.size(),
                            mb1(double(run.state.bytes)), run.elapsed, mb1(avg)));
        if (run.cancelled()) return Run::no_result();

        bool extract_ran = false, extract_ok = true;
        if (data_missing) {
            run.report_missing(repair, fetched.incomplete.size());
        } else if (opt.auto_extract && !fetched.on_disk.empty()) {
            extract_ran = true;
            if (auto end = run.extract(fetched.on_disk, extract_ok)) return *end;
        }
        return run.deliver(nzb_path, data_missing, extract_ran, extract_ok);
    } catch (const std::exception& e) {
        if (run.state.done > 0) run.keep_fetched(e);
        throw;
    }
}

}  // namespace nimbex
