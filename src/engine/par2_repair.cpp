// PAR2 repair: our parpar first, the system's par2 for what parpar leaves to it.
#include "src/engine/par2_repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/usenet_downloader.h"
#include "src/par2/par2_repairer.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/utils/text_format.h"
#include "src/wrappers/parpar_wrapper.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

std::mutex g_par2_mutex;
bool g_par2_looked_up = false;
std::optional<fs::path> g_par2;
// A tool silent this long is stopped, however far from its bound it is.
std::atomic<long long> g_stall_limit_ms{600000};
// A tool's time, parpar's as par2's: the set's bytes at this rate, at least the floor. Progress
// never lifts it.
std::atomic<long long> g_bound_floor_ms{5 * 60 * 1000};
std::atomic<uint64_t> g_bound_rate{1 << 20};

// parpar's exit status for a set it leaves to par2; every other end is parpar's last word.
constexpr int kParparLeftToPar2 = static_cast<int>(par2::RepairStatus::LeftToPar2);

// The processors this process may run on: parpar's worker count.
unsigned repair_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, 1024));
    return std::clamp(std::thread::hardware_concurrency(), 1u, 1024u);
}

// Found once, in the system's program folders; never along a user-controlled PATH.
std::optional<fs::path> par2_program() {
    std::lock_guard lk(g_par2_mutex);
    if (!g_par2_looked_up) {
        g_par2 = ProcessRunner::find_system_program("par2");
        g_par2_looked_up = true;
    }
    return g_par2;
}

using text::lower;

// A name par2 would turn into a path outside the download's folder.
bool unsafe_par2_name(const std::string& name) {
    if (name.empty()) return true;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return true;
    if (name.find('\0') != std::string::npos) return true;
    if (name.find("..") != std::string::npos) return true;
    return false;
}

std::set<std::string> names_of(const std::vector<fs::path>& files) {
    std::set<std::string> names;
    for (const auto& p : files) names.insert(p.filename().string());
    return names;
}

// par2 moves a file it rebuilds aside as "<name>.1" (or ".2", ... where that is taken) and writes
// the rebuilt file under the name: the files moved aside since `before`, each with the name it had.
std::vector<std::pair<fs::path, fs::path>> moved_aside(const fs::path& dir, const std::vector<fs::path>& before) {
    const std::set<std::string> old_names = names_of(before);
    std::vector<std::pair<fs::path, fs::path>> out;
    for (const auto& p : paths::list_dir(dir)) {
        std::string name = p.filename().string();
        if (old_names.count(name)) continue;
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot + 1 == name.size()) continue;
        if (name.find_first_not_of("0123456789", dot + 1) != std::string::npos) continue;
        if (!old_names.count(name.substr(0, dot))) continue;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(p, ec))) out.emplace_back(p, dir / name.substr(0, dot));
    }
    return out;
}

// After a successful repair the damaged originals are junk that would end up among the results.
void remove_backups(const fs::path& dir, const std::vector<fs::path>& before) {
    for (const auto& [backup, original] : moved_aside(dir, before)) {
        std::error_code ec;
        fs::remove(backup, ec);
    }
}

// A par2 run that did not succeed may have ended inside a rebuild (stopped, or at its bound), the
// file under the name cut short and the fetched one moved aside, where a later repair would not
// look for it. Each file moved aside goes back under its name, and a file of the set that was not
// there before is removed: the folder holds what the download fetched.
void undo_par2(const fs::path& dir, const std::vector<fs::path>& before, const std::set<std::string>& set_names) {
    size_t restored = 0, removed = 0;
    for (const auto& [backup, original] : moved_aside(dir, before)) {
        std::error_code ec;
        fs::rename(backup, original, ec);
        if (ec) {
            download_log().warning("par2 left {} aside and it could not go back: {}", backup.filename().string(),
                                   ec.message());
        } else {
            ++restored;
        }
    }
    const std::set<std::string> old_names = names_of(before);
    for (const std::string& name : set_names) {
        if (old_names.count(name)) continue;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(dir / name, ec)) && fs::remove(dir / name, ec)) ++removed;
    }
    if (restored + removed > 0) {
        download_log().info("par2 did not succeed: {} file(s) put back as fetched, {} begun by it removed", restored,
                            removed);
    }
}

}  // namespace

namespace par2_fallback {

std::chrono::milliseconds time_bound(uint64_t bytes) {
    const double by_data = static_cast<double>(bytes) * 1000.0 / static_cast<double>(std::max<uint64_t>(g_bound_rate, 1));
    const auto ms = static_cast<long long>(std::min(by_data, 1e15));  // some thirty thousand years
    return std::chrono::milliseconds(std::max(g_bound_floor_ms.load(), ms));
}

void set_time_bound(std::chrono::milliseconds floor, uint64_t bytes_per_second) {
    g_bound_floor_ms = floor.count();
    g_bound_rate = bytes_per_second;
}

}  // namespace par2_fallback

std::set<std::string> adopt_rebuilt_files(const fs::path& dir, const std::vector<fs::path>& fetched,
                                          const std::set<std::string>& set_names, const LogFn& log) {
    // The safe form of each name the set gives that is not safe itself; one two names share, or
    // that the set gives as well, names no one file.
    std::map<std::string, std::vector<std::string>> by_safe;
    for (const std::string& name : set_names) {
        if (unsafe_par2_name(name) || paths::is_safe_component(name)) continue;
        if (const auto safe = paths::safe_component(name)) by_safe[*safe].push_back(name);
    }
    const std::set<fs::path> ours(fetched.begin(), fetched.end());
    std::set<std::string> whole;
    for (const auto& [safe, names] : by_safe) {
        if (names.size() != 1 || set_names.count(safe) || !ours.count(dir / safe)) continue;
        const std::string& name = names.front();
        const fs::path rebuilt = dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(rebuilt, ec))) continue;
        fs::rename(rebuilt, dir / safe, ec);
        if (ec) {
            download_log().warning("The rebuilt {} could not take the place of {}: {}", text::escape_controls(name), safe,
                                   ec.message());
            continue;
        }
        log(fmt::format("🔄 Umbenannt: {} → {}", text::escape_controls(name), safe));
        whole.insert(safe);
    }
    return whole;
}

void UsenetDownloader::set_par2_program(std::optional<fs::path> path) {
    std::lock_guard lk(g_par2_mutex);
    g_par2 = std::move(path);
    g_par2_looked_up = true;
}

std::vector<std::string> UsenetDownloader::par2_file_names(const fs::path& par2_file) {
    // Every packet start is looked at, also inside other packets: par2 itself finds packets by
    // scanning, so a description hidden in a damaged packet must not slip through.
    static const char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
    static const char kFileDesc[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
    std::vector<std::string> names;
    std::ifstream in(par2_file, std::ios::binary);
    if (!in) return names;
    in.seekg(0, std::ios::end);
    const auto file_size = static_cast<unsigned long long>(in.tellg());
    constexpr size_t kChunk = 1 << 20;
    std::vector<char> buf(kChunk + 7);
    std::vector<unsigned long long> starts;
    for (unsigned long long off = 0; off < file_size; off += kChunk) {
        size_t want = static_cast<size_t>(std::min<unsigned long long>(kChunk + 7, file_size - off));
        in.clear();
        in.seekg(static_cast<std::streamoff>(off));
        if (!in.read(buf.data(), static_cast<std::streamsize>(want))) break;
        for (size_t i = 0; i + 8 <= want;) {
            const void* hit = memmem(buf.data() + i, want - i, kMagic, 8);
            if (!hit) break;
            size_t at = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
            if (at < kChunk) starts.push_back(off + at);
            i = at + 1;
        }
    }
    for (unsigned long long pos : starts) {
        char header[64];
        if (pos + 64 > file_size) continue;
        in.clear();
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(header, 64)) continue;
        unsigned long long len = 0;
        for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(header[8 + i]);
        if (len < 64 + 56 || pos + len > file_size || std::memcmp(header + 48, kFileDesc, 16) != 0) continue;
        std::string body(static_cast<size_t>(std::min<unsigned long long>(len - 64, 1 << 16)), '\0');
        if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) continue;
        std::string name = body.substr(56);
        while (!name.empty() && name.back() == '\0') name.pop_back();
        names.push_back(std::move(name));
    }
    return names;
}

void UsenetDownloader::set_repair_stall_limit(std::chrono::milliseconds limit) { g_stall_limit_ms = limit.count(); }

namespace {

std::string stall_text(const fs::path& tool, const fs::path& main_par) {
    return fmt::format("❌ PAR2 Fehler: Command '{} repair {}' made no progress for {} seconds", tool.string(),
                       main_par.string(), g_stall_limit_ms.load() / 1000);
}

// How a tool's run ended, told the same way for both tools.
struct ToolRun {
    ProcessRunner::Result result;
    bool at_bound = false;  // stopped at its wall-time bound (else, where timed out, for its silence)
};

// A tool run in the download's folder, within the wall-time bound of the set's bytes, and stopped
// where it is silent for the stall limit or the download is cancelled.
ToolRun run_repair_tool(const std::vector<std::string>& argv, const fs::path& cwd, const std::function<bool()>& stop,
                        uint64_t bytes) {
    ProcessOptions opts;
    opts.cwd = cwd;
    opts.stdin_mode = StdinMode::Closed;
    opts.stop_requested = stop;
    opts.idle_timeout = std::chrono::milliseconds(g_stall_limit_ms.load());
    const auto bound = par2_fallback::time_bound(bytes);
    const auto started = std::chrono::steady_clock::now();
    ToolRun run{ProcessRunner::run(argv, opts, bound)};
    run.at_bound = run.result.timed_out && std::chrono::steady_clock::now() - started >= bound;
    return run;
}

// The line of a tool stopped at its bound or for its silence.
std::string timed_out_text(const ToolRun& run, const fs::path& tool, const fs::path& main_par, uint64_t bytes) {
    if (!run.at_bound) return stall_text(tool, main_par);
    const long long seconds = std::chrono::ceil<std::chrono::seconds>(par2_fallback::time_bound(bytes)).count();
    download_log().error("{} stopped at its bound of {} s for {} bytes; not repaired", tool.filename().string(), seconds,
                         bytes);
    return fmt::format("❌ PAR2 Fehler: Command '{} repair {}' was stopped after {} seconds, the most it may take for {} "
                       "bytes of data",
                       tool.string(), main_par.string(), seconds, bytes);
}

std::string last_line(const std::string& output) {
    std::string out = output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    const size_t nl = out.find_last_of("\r\n");
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

// A parpar run that did not finish leaves no temporary file among the download's files.
void remove_parpar_temps(const fs::path& dir) {
    for (const auto& p : paths::list_dir(dir)) {
        if (!par2::is_repair_temp_name(p.filename().string())) continue;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(p, ec))) fs::remove(p, ec);
    }
}

// The main PAR2 file: the first whose name does not hold ".vol", else the first.
fs::path main_par_file(const std::vector<fs::path>& par_paths) {
    for (const auto& p : par_paths)
        if (lower(p.filename().string()).find(".vol") == std::string::npos) return p;
    return par_paths.front();
}

// What the set's files take on disk: its PAR2 files and the data files it names that are there.
uint64_t set_bytes(const fs::path& dir, const std::vector<fs::path>& par_paths, const std::set<std::string>& names) {
    uint64_t total = 0;
    const auto add = [&](const fs::path& p) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(p, ec))) return;
        const auto size = fs::file_size(p, ec);
        if (!ec) total += size;
    };
    for (const auto& p : par_paths) add(p);
    for (const auto& n : names) add(dir / n);
    return total;
}

// A set is judged by its claims before any tool gets it: one whose claims cannot be right (a
// slice larger than every file of the set, more slices than PAR2 allows, a Main packet or
// description missing), or whose solve for the slices its files' sizes leave missing is out of
// proportion to its data, would only keep the tools busy. The check reads the set's PAR2 files in
// this process, so the download's stop reaches it after each read. A check that could not be
// made refuses nothing; a stopped one refuses (the download is cancelled).
bool claims_hold(const fs::path& main_par, const LogFn& log, const std::function<bool()>& stop) {
    par2::RepairOptions o;
    o.par2_file = fs::absolute(main_par).string();
    o.memory = static_cast<uint64_t>(std::max(ParPar::memory_limit_mb(), 16LL)) << 20;
    o.stop = stop;
    try {
        par2::check_claims(o);
        return true;
    } catch (const par2::RepairError& e) {
        if (e.status() == par2::RepairStatus::Stopped) {
            download_log().info("PAR2 claim check stopped: the download was cancelled");
            return false;
        }
        if (e.status() != par2::RepairStatus::CriticalDataMissing && e.status() != par2::RepairStatus::RepairNotPossible) {
            download_log().warning("The claims of PAR2 set {} could not be judged ({}); the tools judge it",
                                   main_par.filename().string(), e.what());
            return true;
        }
        log(fmt::format("⚠ PAR2-Satz mit unmöglichen Angaben — Reparatur übersprungen ({})", e.what()));
        download_log().warning("PAR2 set {} not repaired: {}", main_par.filename().string(), e.what());
        return false;
    }
}

// par2 on the set, bounded in memory and threads as parpar is, and in time by the set's bytes.
bool run_par2_once(const fs::path& par2, const fs::path& main_par, const fs::path& output_dir, uint64_t bytes,
                   const std::vector<fs::path>& before, const LogFn& log, const std::function<bool()>& stop) {
    try {
        const ToolRun run = run_repair_tool({par2.string(), "repair", "-m" + std::to_string(ParPar::memory_limit_mb()),
                                             "-t" + std::to_string(repair_threads()), "--", main_par.string()},
                                            output_dir, stop, bytes);
        const auto& res = run.result;
        if (res.stopped) {
            download_log().info("par2 stopped: the download was cancelled");
            return false;
        }
        if (res.timed_out) {
            log(timed_out_text(run, par2, main_par, bytes));
            return false;
        }
        if (res.exit_code == 0) {
            log("✅ PAR2 Reparatur erfolgreich!");
            remove_backups(output_dir, before);
            return true;
        }
        if (res.output.find("All files are correct") != std::string::npos) {
            log("✅ Alle Dateien korrekt — keine Reparatur nötig.");
            return true;
        }
        log(fmt::format("⚠ PAR2 Reparatur fehlgeschlagen (code {})", res.exit_code));
        download_log().error("par2: {}", res.output.substr(0, 500));
        return false;
    } catch (const std::exception& e) {
        log(fmt::format("❌ PAR2 Fehler: {}", e.what()));
        return false;
    }
}

// par2 on the set; a run that does not succeed leaves the folder as it found it.
bool run_par2(const fs::path& par2, const fs::path& main_par, const fs::path& output_dir,
              const std::set<std::string>& set_names, uint64_t bytes, const std::vector<fs::path>& before,
              const LogFn& log, const std::function<bool()>& stop) {
    const bool repaired = run_par2_once(par2, main_par, output_dir, bytes, before, log, stop);
    if (!repaired) undo_par2(output_dir, before, set_names);
    return repaired;
}

}  // namespace

bool UsenetDownloader::_par2_repair(const fs::path& output_dir, const std::vector<fs::path>& par_paths,
                                    const LogFn& log, const std::function<bool()>& stop,
                                    const std::optional<fs::path>& parpar) {
    auto par2 = par2_program();
    const bool have_parpar = parpar && paths::is_file(*parpar);
    if (!par2 && !have_parpar) {
        log("⚠ par2 nicht installiert — Reparatur übersprungen.");
        return false;
    }
    if (par_paths.empty()) return false;
    const fs::path main_par = main_par_file(par_paths);
    // The set's own file names must stay inside the download's folder.
    std::set<std::string> names;
    for (const auto& p : par_paths) {
        for (auto& name : par2_file_names(p)) {
            if (unsafe_par2_name(name)) {
                log("⚠ PAR2-Satz mit unsicheren Dateinamen — Reparatur übersprungen.");
                download_log().warning("PAR2 set {} names a file outside its folder; not repaired",
                                       p.filename().string());
                return false;
            }
            names.insert(std::move(name));
        }
    }
    log("🔧 PAR2 Reparatur: " + main_par.filename().string());
    if (!claims_hold(main_par, log, stop)) return false;
    const std::vector<fs::path> before = paths::list_dir(output_dir);
    // Each tool's bound in time: what the set's files take on disk before any tool ran.
    const uint64_t bytes = set_bytes(output_dir, par_paths, names);

    if (have_parpar) {
        try {
            const std::vector<std::string> argv = {parpar->string(),
                                                   "repair",
                                                   "--threads",
                                                   std::to_string(repair_threads()),
                                                   "--memory",
                                                   std::to_string(ParPar::memory_limit_mb()) + "M",
                                                   "--",
                                                   main_par.string()};
            const ToolRun run = run_repair_tool(argv, output_dir, stop, bytes);
            const auto& res = run.result;
            if (!res.stopped && !res.timed_out && res.exit_code == 0) {
                log("✅ PAR2 Reparatur erfolgreich!");
                remove_backups(output_dir, before);
                return true;
            }
            remove_parpar_temps(output_dir);
            if (res.stopped) {
                download_log().info("parpar stopped: the download was cancelled");
                return false;
            }
            if (res.timed_out) {
                log(timed_out_text(run, *parpar, main_par, bytes));
                return false;
            }
            // par2 runs only where parpar says it left the work (slices that may have moved
            // within a file, files without recovery data that are there, slices too large for
            // the memory); any other end is final.
            if (res.exit_code != kParparLeftToPar2 || !par2) {
                log(fmt::format("⚠ PAR2 Reparatur fehlgeschlagen (code {})", res.exit_code));
                download_log().error("parpar: {}", res.output.substr(0, 500));
                return false;
            }
            download_log().warning("parpar repair ended with code {} ({}); trying par2", res.exit_code,
                                   last_line(res.output));
        } catch (const std::exception& e) {
            remove_parpar_temps(output_dir);
            if (!par2) {
                log(fmt::format("❌ PAR2 Fehler: {}", e.what()));
                return false;
            }
            download_log().warning("parpar could not run ({}); trying par2", e.what());
        }
    }

    return run_par2(*par2, main_par, output_dir, names, bytes, before, log, stop);
}

}  // namespace nimbex
