#include "src/engine/usenet_downloader.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/archive_names.h"
#include "src/engine/connection_budget.h"
#include "src/engine/password_detect.h"
#include "src/engine/yenc_decoder.h"
#include "src/utils/instance_folder.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/system_info.h"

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

// A disk guard configuration that is present and not switched off.
bool guard_enabled(const std::optional<Json>& config) {
    return config && config->is_object() && !config->empty() && json_bool(*config, "enabled", true);
}

}  // namespace

std::vector<fs::path> UsenetDownloader::sweep_temp_dirs(const fs::path& temp_base) {
    if (!paths::is_dir(temp_base)) return {};
    std::vector<fs::path> gone = InstanceFolder::sweep_orphans(temp_base, DL_TEMP_PREFIX);
    for (const auto& dir : gone) download_log().info("Temporary folder of an ended download removed: {}", dir.string());
    return gone;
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

DownloadResult UsenetDownloader::download(const fs::path& nzb_path, const fs::path& output_dir_in,
                                          const Json& provider, const DownloadOptions& opt) {
    // Cancelled before it began: nothing is created or fetched.
    if (_cancelled.is_set()) return {false, "", 0.0, 0};
    const LogFn log = opt.log_cb ? opt.log_cb : LogFn([](const std::string&) {});
    const auto& elog = log_engine();

    const fs::path output_dir = output_dir_in;
    fs::create_directories(output_dir);
    fs::path temp_base = opt.temp_base_dir.empty() ? home_dir() / ".nimbex-durudovo" / "dl_temp"
                                                   : fs::path(opt.temp_base_dir);
    fs::create_directories(temp_base);
    // Held (locked) for as long as this run lives: a start sweeps only folders nobody holds, so a
    // killed run's folder goes and a running one's stays.
    InstanceFolder temp_folder(temp_base, DL_TEMP_PREFIX);
    const fs::path temp_dir = temp_folder.path();
    TempHold temp_hold(temp_dir);
    log("📁 Temp: " + temp_dir.string());

    // Password: the name's, else the head's; every candidate is kept for the archive test.
    std::optional<std::string> password = opt.password;
    std::vector<std::string> candidates;
    if (!password) {
        auto from_name = detect_password(nzb_path);
        auto meta = detect_password_from_nzb(nzb_path);
        if (from_name && !from_name->empty()) {
            password = from_name;
            log("🔑 Passwort erkannt: " + _mask_pw(password));
        } else {
            password = meta;
            if (meta && !meta->empty()) log("🔑 Passwort aus NZB-Meta: " + _mask_pw(password));
        }
        if (password && !password->empty()) candidates.push_back(*password);
        for (const auto& c : password_candidates_from_name(nzb_path))
            if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
        if (meta && !meta->empty() && std::find(candidates.begin(), candidates.end(), *meta) == candidates.end())
            candidates.push_back(*meta);
    } else if (!password->empty()) {
        candidates.push_back(*password);
    }

    // The program log masks these from now on.
    for (const auto& c : candidates) secrets::remember(c);

    std::vector<NZBFile> nzb_files;
    try {
        nzb_files = parse_nzb(nzb_path);
    } catch (const std::exception& e) {
        log(std::string("❌ NZB-Fehler: ") + e.what());
        return {false, "", 0.0, 0};
    }
    if (nzb_files.empty()) {
        log("❌ Keine Dateien.");
        return {false, "", 0.0, 0};
    }
    const std::vector<std::string> safe_names = unique_safe_names(nzb_files);

    std::vector<size_t> data_idx, par_idx, dl_idx;
    for (size_t i = 0; i < nzb_files.size(); ++i)
        (archive_names::is_par2(nzb_files[i].filename) ? par_idx : data_idx).push_back(i);
    if (opt.par_repair && !par_idx.empty()) {
        dl_idx = data_idx;
        log(fmt::format("📄 {} Datei(en) + {} PAR2 (bei Bedarf)", data_idx.size(), par_idx.size()));
    } else {
        for (size_t i = 0; i < nzb_files.size(); ++i) dl_idx.push_back(i);
        log(fmt::format("📄 {} Datei(en)", nzb_files.size()));
    }
    long long total_seg = 0, total_bytes = 0;
    for (size_t i : dl_idx) {
        total_seg += static_cast<long long>(nzb_files[i].segments.size());
        total_bytes += nzb_files[i].total_bytes;
    }
    log(fmt::format("⚡ {} Segmente, {} MB | Decoder: {}", total_seg, mb1(double(total_bytes)), yenc_decoder_label()));

    const std::string host = json_str(provider, "host", "");
    const int port = static_cast<int>(json_int(provider, "port", 563));
    const bool use_ssl = json_bool(provider, "ssl", true);
    const std::string uname = json_str(provider, "username", "");
    const std::string pw = json_str(provider, "password", "");
    if (!pw.empty()) secrets::remember(pw);
    int nconn = static_cast<int>(json_int(provider, "connections", 8));
    const std::string usage = json_str(provider, "usage", "both");

    std::unique_ptr<BudgetHold> budget_hold;
    if (_budget) {
        nconn = _budget->request_budget(host, nconn, "download", usage);
        budget_hold = std::make_unique<BudgetHold>(_budget, host);
        log(fmt::format("🔗 {}:{} ({} conn, budget-managed)...", host, port, nconn));
    } else {
        log(fmt::format("🔗 {}:{} ({} conn)...", host, port, nconn));
    }

    const bool guard_on = guard_enabled(_disk_guard);
    if (guard_on) {
        if (auto dg_fail = _check_disk_space(output_dir)) {
            log("🛑 Disk Guard: " + *dg_fail);
            elog.critical("Disk Guard pre-check abort: {}", *dg_fail);
            return {false, DISK_GUARD_MARKER, 0.0, 0};
        }
    }

    // First pass: the data files (or everything), written into the temporary folder as they come.
    SegmentSink sink;
    std::deque<FetchItem> all_segs;
    for (size_t i : dl_idx) {
        const auto& nf = nzb_files[i];
        size_t fi = sink.add_file(temp_dir / safe_names[i], nf.filename, nf.segments.size(), known_bytes(nf));
        for (size_t s = 0; s < nf.segments.size(); ++s) all_segs.push_back({fi, s, nf.segments[s], 0});
    }
    FetchState state;
    state.t0 = monotonic_seconds();
    std::optional<std::string> dg_fail;
    long long next_check = kDiskCheckEvery;
    auto disk_watch = [&](const FetchState& st) {
        return [&, pst = &st]() {
            if (!guard_on || dg_fail) return dg_fail.has_value();
            if (pst->bytes < next_check) return false;
            next_check = pst->bytes + kDiskCheckEvery;
            dg_fail = _check_disk_space(temp_dir);
            return dg_fail.has_value();
        };
    };
    _fetch_all(std::move(all_segs), sink, host, port, use_ssl, uname, pw, nconn, total_seg, state, opt.progress_cb,
               log, opt.crc_check, disk_watch(state));

    const double dl_elapsed = monotonic_seconds() - state.t0;
    const long long dl_net_bytes = state.bytes;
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
    if (seg_missing > 0 && !_cancelled.is_set()) {
        log(missing_segments_line(state, seg_missing, total_seg, opt.translate));
        elog.warning("{} of {} segment(s) missing (not found {}, no connection {}, refused {}, CRC {}, damaged {}, "
                     "disk full {}, invalid id {}, not fetched {})",
                     seg_missing, total_seg, state.not_found, state.lost, state.refused, crc_fails, state.damaged,
                     state.disk_full, state.invalid_id, state.not_fetched);
    }
    if (_cancelled.is_set()) return {false, "", 0.0, 0};
    if (guard_on && !dg_fail) dg_fail = _check_disk_space(temp_dir);
    if (dg_fail) {
        log("🛑 Disk Guard: " + *dg_fail);
        elog.critical("Disk Guard abort: {}", *dg_fail);
        return {false, DISK_GUARD_MARKER, dl_elapsed, dl_net_bytes};
    }

    std::vector<fs::path> downloaded;
    std::vector<size_t> incomplete;
    for (size_t k = 0; k < dl_idx.size(); ++k) {
        const auto& f = sink.files()[k];
        const auto& nf = nzb_files[dl_idx[k]];
        if (sink.complete(k) && f.written) {
            std::error_code ec;
            auto size = fs::file_size(f.path, ec);
            log(fmt::format("✅ {} ({} MB)", nf.filename, mb1(ec ? 0.0 : double(size))));
            downloaded.push_back(f.path);
        } else if (sink.complete(k)) {
            // A file the NZB lists without segments: nothing to write, nothing missing.
        } else {
            if (f.written) downloaded.push_back(f.path);
            incomplete.push_back(k);
            log(fmt::format("⚠ {}: {}/{} unvollständig", nf.filename, f.stored_count, f.expected));
        }
    }
    if (state.done == 0 && total_seg > 0) {
        log("❌ Keine Segmente empfangen — Download fehlgeschlagen.");
        elog.error("Download failed: no segment arrived");
        return {false, "", dl_elapsed, dl_net_bytes};
    }

    bool repaired = false, repair_ran = false;
    std::set<std::string> par_set_names;  // the files the PAR2 set describes
    if (!incomplete.empty() && opt.par_repair && !par_idx.empty() && !_cancelled.is_set()) {
        log(fmt::format("🔧 {} Datei(en) unvollständig — lade PAR2 herunter...", incomplete.size()));
        SegmentSink par_sink;
        std::deque<FetchItem> par_segs;
        long long par_total = 0;
        for (size_t i : par_idx) {
            const auto& nf = nzb_files[i];
            par_total += static_cast<long long>(nf.segments.size());
            size_t fi = par_sink.add_file(temp_dir / safe_names[i], nf.filename, nf.segments.size(), known_bytes(nf));
            for (size_t s = 0; s < nf.segments.size(); ++s) par_segs.push_back({fi, s, nf.segments[s], 0});
        }
        FetchState state2;
        state2.done = state.done;
        state2.bytes = state.bytes;
        state2.t0 = state.t0;
        state2.samples = state.samples;
        next_check = state2.bytes + kDiskCheckEvery;
        _fetch_all(std::move(par_segs), par_sink, host, port, use_ssl, uname, pw, nconn, total_seg + par_total,
                   state2, opt.progress_cb, log, opt.crc_check, disk_watch(state2));
        if (_cancelled.is_set()) return {false, "", 0.0, 0};
        if (dg_fail) {
            log("🛑 Disk Guard: " + *dg_fail);
            elog.critical("Disk Guard abort: {}", *dg_fail);
            return {false, DISK_GUARD_MARKER, dl_elapsed, dl_net_bytes};
        }
        std::vector<fs::path> par_paths;
        for (size_t k = 0; k < par_sink.files().size(); ++k) {
            const auto& f = par_sink.files()[k];
            if (par_sink.complete(k) && f.written) {
                par_paths.push_back(f.path);
                downloaded.push_back(f.path);
            } else if (f.written) {
                // A partial PAR2 file is of no use; it must not reach par2 or the results.
                std::error_code ec;
                fs::remove(f.path, ec);
            }
        }
        if (_cancelled.is_set()) return {false, "", 0.0, 0};
        repair_ran = !par_paths.empty();
        if (!par_paths.empty())
            repaired = _par2_repair(temp_dir, par_paths, log, [this] { return _cancelled.is_set(); }, _parpar);
        if (_cancelled.is_set()) return {false, "", 0.0, 0};
        if (repaired)
            for (const auto& p : par_paths)
                for (auto& n : par2_file_names(p)) par_set_names.insert(std::move(n));
    }
    // A repair mends only the files its set describes; any other incomplete file still lacks data.
    // Such a file keeps a mark in its name, so it is never taken for a good one.
    bool data_missing = false;
    for (size_t k : incomplete) {
        const auto& f = sink.files()[k];
        const std::string name = f.path.filename().string();
        if (repaired && par_set_names.count(name)) continue;
        data_missing = true;
        if (!f.written) {
            log("⚠ Daten fehlen: " + name);
            continue;
        }
        const fs::path marked = _safe_dest(temp_dir, paths::fit_name(name, paths::kMaxNameBytes - 11) + ".incomplete");
        try {
            paths::rename_noreplace(f.path, marked);
            log("⚠ Daten fehlen: " + name + " → " + marked.filename().string());
            elog.error("Still incomplete{}: {} (kept as {})", repair_ran ? " after repair" : "", name,
                       marked.filename().string());
        } catch (const std::exception& e) {
            log("⚠ Daten fehlen: " + name);
            elog.error("Still incomplete{}: {}; marking it failed: {}", repair_ran ? " after repair" : "", name,
                       e.what());
        }
    }

    const double avg = double(dl_net_bytes) / std::max(dl_elapsed, 0.1);
    log(fmt::format("📊 {}/{} Dateien, {} MB in {:.0f}s ({} MB/s)", downloaded.size(), nzb_files.size(),
                    mb1(double(dl_net_bytes)), dl_elapsed, mb1(avg)));

    // The result folder is named after the NZB, without the password tag the upload side puts
    // into NZB names: a password never becomes a folder name or appears in a log line.
    const std::string nzb_name =
        paths::safe_component(strip_password_tags(nzb_path.stem().string())).value_or("download");
    auto hide = [&](std::string text) {
        for (const auto& c : candidates) {
            if (c.size() < 2) continue;
            for (size_t pos = text.find(c); pos != std::string::npos; pos = text.find(c, pos + 1))
                text.replace(pos, c.size(), _mask_pw(c));
        }
        return text;
    };

    if (_cancelled.is_set()) return {false, "", 0.0, 0};
    bool extract_ran = false, extract_ok = true;
    if (data_missing) {
        // Nothing is extracted from damaged data, and nothing is thrown away: the files go to the
        // result folder for a later attempt, and the run fails.
        if (repair_ran) {
            log("❌ Daten fehlen auch nach der Reparatur — Download fehlgeschlagen.");
            elog.error("Download incomplete after repair: {} file(s) missing data", incomplete.size());
        } else {
            log("❌ Daten fehlen — Download fehlgeschlagen.");
            elog.error("Download incomplete: {} file(s) missing data", incomplete.size());
        }
    } else if (opt.auto_extract && !downloaded.empty()) {
        extract_ran = true;
        extract_ok = _extract(downloaded, temp_dir, candidates, log);
        if (_cancelled.is_set()) return {false, "", 0.0, 0};
        if (!extract_ok) {
            if (opt.mirror_mode) {
                log("🗑 Mirror Mode: Extraction fehlgeschlagen — Archive gelöscht.");
                elog.warning("Mirror mode: extraction failed, cleaning up temp dir.");
                return {false, EXTRACT_FAILED_MARKER, dl_elapsed, dl_net_bytes};
            }
            log("⚠ Extraction fehlgeschlagen — Archive werden behalten.");
            log("ℹ Dateien können manuell mit dem richtigen Passwort entpackt werden.");
        }
    }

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
        fs::create_directories(final_dir);
        content_name = nzb_name;
    }
    // From here the temporary folder empties itself into the results; should a move fail, what
    // is left stays on disk rather than being deleted.
    temp_hold.release();
    const bool keep_archives = !(extract_ran && extract_ok);
    std::vector<std::string> moved_names;
    try {
        moved_names = _move_results(temp_dir, final_dir, log, keep_archives);
    } catch (const std::exception& e) {
        // What is left must outlive this run: out of the swept folders, under a name no sweep takes.
        const fs::path kept = temp_base / ("kept-" + temp_dir.filename().string());
        std::error_code ec;
        fs::rename(temp_dir, kept, ec);
        if (ec) temp_folder.leave();
        elog.error("Moving results failed, files left in {}: {}", (ec ? temp_dir : kept).string(), e.what());
        throw;
    }
    // After a failure the files are kept there, but no delivery is announced.
    if (!moved_names.empty() && !data_missing)
        log(hide(fmt::format("📂 {} Datei(en) → {}", moved_names.size(), final_dir.string())));
    if (!moved_names.empty() && data_missing)
        elog.info("Incomplete download kept in {}: {} item(s)", final_dir.string(), moved_names.size());
    DownloadResult result{false, "", dl_elapsed, dl_net_bytes, final_dir, moved_names};
    if (data_missing) return result;
    if (opt.progress_cb) opt.progress_cb(100.0, 0.0, "Fertig");
    result.ok = true;
    result.content = extract_ok ? content_name : EXTRACT_WARN_PREFIX + content_name;
    return result;
}

}  // namespace nimbex
