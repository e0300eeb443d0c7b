// Archive extraction with 7zz: each archive into its own fresh folder, then merged.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/archive_names.h"
#include "src/engine/connection_budget.h"
#include "src/engine/password_detect.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

constexpr auto kSevenZipTimeout = std::chrono::seconds(600);

using text::lower;

using text::trim;

// Extension from the last dot (not a leading one) and the stem before it.
void split_ext(const std::string& name, std::string& stem, std::string& ext) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

std::vector<fs::path> select_archives(const std::vector<fs::path>& files) {
    std::vector<fs::path> out;
    std::vector<std::string> seen_7z_stems;
    for (const auto& f : files) {
        std::string name = f.filename().string(), stem, ext;
        split_ext(name, stem, ext);
        std::string lext = lower(ext);
        if (lext == ".001") {
            std::string lstem = lower(stem);
            if (lstem.size() >= 3 && lstem.compare(lstem.size() - 3, 3, ".7z") == 0 &&
                std::find(seen_7z_stems.begin(), seen_7z_stems.end(), stem) == seen_7z_stems.end()) {
                seen_7z_stems.push_back(stem);
                out.push_back(f);
            }
        } else if (lext == ".7z" || lext == ".zip") {
            out.push_back(f);
        } else if (lext == ".rar") {
            if (archive_names::is_later_rar_part(name)) continue;
            out.push_back(f);
        }
    }
    return out;
}

// The end of 7-Zip's standard error, where it says what went wrong: its last non-empty lines,
// joined by " | ", at most about `max_bytes` long (whole lines, unless one line alone is longer).
std::string last_lines(const std::string& text, size_t max_bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
        std::string line = trim(text.substr(start, i - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = i + 1;
    }
    std::string out;
    for (size_t k = lines.size(); k-- > 0;) {
        std::string joined = out.empty() ? lines[k] : lines[k] + " | " + out;
        if (joined.size() > max_bytes) {
            if (out.empty()) {
                // One long line: its end, from a character boundary.
                size_t cut = lines[k].size() - max_bytes;
                while (cut < lines[k].size() && (static_cast<unsigned char>(lines[k][cut]) & 0xC0) == 0x80) ++cut;
                out = "…" + lines[k].substr(cut);
            }
            break;
        }
        out = std::move(joined);
    }
    return out;
}

bool password_failure(const std::string& output) {
    for (const char* t : {"Wrong password", "Enter password", "Break signaled", "Can not open encrypted archive",
                          "ERROR: Data Error in encrypted", "Cannot open encrypted archive"})
        if (output.find(t) != std::string::npos) return true;
    return false;
}

// Runs 7zz with the password on standard input (never on the command line). No password:
// standard input is closed, so 7zz can never wait for one.
ProcessRunner::Result run_7z(std::vector<std::string> argv, const std::optional<std::string>& pw,
                             const std::function<bool()>& stop) {
    ProcessOptions opts;
    opts.stop_requested = stop;
    // Its messages go to the log, not through to our own standard error; kept apart from the
    // banner and the file list on standard output.
    opts.separate_stderr = true;
    if (pw) {
        opts.stdin_mode = StdinMode::Pipe;
        opts.stdin_data = trim(*pw) + "\n";
    } else {
        opts.stdin_mode = StdinMode::Closed;
    }
    return ProcessRunner::run(argv, opts, std::chrono::duration_cast<std::chrono::milliseconds>(kSevenZipTimeout));
}

// Removes symbolic links that point outside `root` (or anywhere absolute); never follows links.
void drop_escaping_links(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> bad;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        fs::path target = fs::read_symlink(it->path(), ec);
        if (ec) {
            bad.push_back(it->path());
            continue;
        }
        fs::path resolved = (it->path().parent_path() / target).lexically_normal();
        if (target.is_absolute() || !paths::is_inside(resolved, root)) bad.push_back(it->path());
    }
    for (const auto& p : bad) {
        download_log().warning("Archive link {} points outside the download; removed", p.filename().string());
        fs::remove(p, ec);
    }
}

// Moves what one archive unpacked into `out`, never over an existing entry.
void merge_into(const fs::path& from, const fs::path& out, const LogFn& log) {
    for (const auto& entry : paths::list_dir(from)) move_to_free_name(entry, out, log);
}

// Lock of the shared 7-Zip mutex for one extraction, released on every way out.
class SevenZipLock {
public:
    SevenZipLock(std::shared_ptr<SevenZipMutex> m, const LogFn& log) : _m(std::move(m)) {
        if (!_m) return;
        _held = _m->acquire("download-extract", 5.0);
        if (!_held) log("ℹ 7zip wird gerade vom Upload verwendet — Entpacken läuft parallel.");
    }
    ~SevenZipLock() {
        if (_m && _held) _m->release();
    }
    SevenZipLock(const SevenZipLock&) = delete;
    SevenZipLock& operator=(const SevenZipLock&) = delete;

private:
    std::shared_ptr<SevenZipMutex> _m;
    bool _held = false;
};

}  // namespace

// Renames each entry under `root` whose name no outside name may carry (a control character, a
// bidirectional override, a backslash) by the rule every outside name follows, to a free name
// beside it, and says so. Deepest first, so a folder goes after what it holds; links stay links.
void rename_unsafe_members(const fs::path& root, const LogFn& log) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
        if (!paths::is_safe_component(it->path().filename().string())) found.push_back(it->path());
    if (ec) throw OsError(ec.value(), root.string());
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        const std::string name = it->filename().string();
        const fs::path dest = UsenetDownloader::_safe_dest(it->parent_path(), paths::safe_component(name).value_or("_"));
        paths::rename_noreplace(*it, dest);
        log(fmt::format("🔄 Umbenannt: {} → {}", text::escape_controls(name), dest.filename().string()));
    }
}

bool UsenetDownloader::_extract(const std::vector<fs::path>& files_in, const fs::path& out,
                                const std::vector<std::string>& passwords, const LogFn& log) {
    if (!_7z || _7z->empty()) {
        log("⚠ 7zz nicht verfügbar.");
        return false;
    }
    const std::function<bool()> cancelled = [this] { return _cancelled.is_set(); };
    SevenZipLock lock(_sevenz_mutex, log);
    std::vector<fs::path> files = _fix_split_names(files_in, log);
    log(fmt::format("🔍 Prüfe {} Dateien auf Archive...", files.size()));
    std::vector<fs::path> archives = select_archives(files);
    if (archives.empty()) {
        log("ℹ Keine Archive zum Entpacken gefunden.");
        return true;
    }
    log(fmt::format("📦 {} Archive gefunden.", archives.size()));

    // Several candidates: the one that opens the first archive wins.
    std::optional<std::string> pw;
    if (!passwords.empty()) pw = passwords.front();
    if (passwords.size() > 1) {
        for (const auto& cand : passwords) {
            try {
                auto res = run_7z({*_7z, "t", "-spd", "--", archives.front().string()}, cand, cancelled);
                if (!res.timed_out && res.exit_code == 0) {
                    pw = cand;
                    log("🔑 Passwort per Test gewählt: " + _mask_pw(cand));
                    break;
                }
            } catch (const std::exception& e) {
                download_log().warning("7zz test failed to start: {}", e.what());
                break;
            }
        }
    }
    if (pw && pw->empty()) pw.reset();  // an empty password means none: nothing on stdin

    bool ok = true;
    int sub_no = 0;
    for (const auto& archive : archives) {
        const std::string aname = archive.filename().string();
        log("📦 Entpacke: " + aname);
        fs::path sub;
        for (;; ++sub_no) {
            sub = out / fmt::format(".nimbex_extract_{}", sub_no);
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(sub, ec))) break;
        }
        try {
            fs::create_directory(sub);
            std::vector<std::string> argv = {*_7z, "x", "-y", "-spd", "-o" + sub.string(), "--", archive.string()};
            std::string shown;
            for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
            download_log().info("7zz cmd: {}", shown);
            auto res = run_7z(argv, pw, cancelled);
            if (res.stopped) {
                download_log().info("7zz stopped: the download was cancelled");
                ok = false;
            } else if (res.timed_out) {
                log("⚠ Timeout beim Entpacken von " + aname);
                ok = false;
            } else {
                if (!res.output.empty()) download_log().info("7zz stdout: {}", res.output.substr(0, 500));
                if (!res.error_output.empty())
                    download_log().info("7zz stderr: {}", res.error_output.substr(0, 500));
                if (res.exit_code == 0) {
                    log("✅ Entpackt: " + aname);
                    drop_escaping_links(sub);
                    rename_unsafe_members(sub, log);
                    merge_into(sub, out, log);
                } else {
                    // What 7-Zip says is wrong is on standard error; standard output holds its banner.
                    std::string err = trim(res.error_output);
                    std::string shown = last_lines(res.error_output, 300);
                    if (err.empty()) {
                        err = trim(res.output);
                        shown = last_lines(res.output, 300);
                    }
                    if (err.empty()) err = shown = "Unbekannter Fehler";
                    if (password_failure(res.output + res.error_output)) {
                        log("🔒 Passwort falsch oder fehlt: " + aname);
                        download_log().error("7zz password error (code {}): {}", res.exit_code, err.substr(0, 200));
                    } else {
                        log(fmt::format("⚠ Entpacken fehlgeschlagen (code {}): {}", res.exit_code, shown));
                        download_log().error("7zz failed ({}): {}", res.exit_code, err);
                    }
                    ok = false;
                }
            }
        } catch (const std::exception& e) {
            log(fmt::format("❌ Entpack-Fehler: {}", e.what()));
            download_log().error("Extract exception: {}", e.what());
            ok = false;
        }
        // What stays in the folder (a failed run's partial output) goes.
        paths::remove_tree(sub);
        if (_cancelled.is_set()) return false;
    }

    if (ok) {
        int n_archive = 0, n_par2 = 0;
        for (const auto& f : files) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(f, ec))) continue;
            std::string name = f.filename().string();
            bool is_archive = archive_names::is_archive_volume(name);
            bool is_par2 = !is_archive && archive_names::is_par2(name);
            if (!is_archive && !is_par2) continue;
            if (fs::remove(f, ec)) {
                (is_archive ? n_archive : n_par2)++;
            } else if (ec) {
                download_log().warning("Cleanup {}: {}", name, ec.message());
            }
        }
        if (n_archive > 0) log(fmt::format("🗑 {} Archiv-Dateien gelöscht.", n_archive));
        if (n_par2 > 0) log(fmt::format("🗑 {} PAR2-Dateien gelöscht.", n_par2));
    }
    return ok;
}

}  // namespace nimbex
