/*
 * Runs the backup, restore and change-scan jobs, each in its own thread. A backup takes a snapshot
 * of each source folder, splits the source into units, and packs, protects and posts one unit
 * after another; the snapshot is handed out only if all units succeeded. A restore downloads one
 * NZB into a folder named after it and tells a failed download from a failed extraction. The scan
 * compares fresh snapshots with stored ones and keeps its results for reading after the thread has
 * ended. Stop requests come from other threads, through an atomic flag or, for the restore, under
 * a mutex.
 */
#include "src/engine/backup_worker.h"

#include <cstdlib>

#include <fmt/format.h>

#include "src/core/config_manager.h"
#include "src/engine/backup_records.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/data_stores.h"
#include "src/utils/header_generator.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"
#include "src/wrappers/parpar_wrapper.h"
#include "src/wrappers/seven_zip.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Looks at the entry itself without following links, so a broken link counts as present. Errors do
// not throw; they go into ec.
bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Whatever is stored, the caller gets an array. A missing or malformed setting thus ends as "no
// provider" and not as a type error.
Json read_providers(ConfigManager* config) {
    if (!config) return Json::array();
    Json p = config->get("providers", Json::array());
    return p.is_array() ? p : Json::array();
}

void register_types() {
    // A queued signal can carry a SnapshotPtr only after its type is registered. The static makes
    // this happen once, however many workers are built.
    static const int id = qRegisterMetaType<nimbex::backup::SnapshotPtr>();
    (void)id;
}

}  // namespace

fs::path backup_tool_dir(const fs::path& app_root) { return app_root / "resources" / "bin" / "linux"; }

fs::path backup_data_dir(const fs::path& data_dir) {
    if (!data_dir.empty()) return data_dir;
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like an unset one, since it would otherwise yield a path relative
    // to the working directory.
    return fs::path(home && *home ? home : "/") / ".nimbex-durudovo";
}

// ---------------------------------------------------------------------------------------------
// BackupWorker

BackupWorker::BackupWorker(QStringList folders, QString password, ConfigManager* config, QString app_root,
                           QString compression, int volume_mb, bool no_newsgroup, QString nzb_dir, QString mode,
                           QString data_dir)
    : _folders(std::move(folders)),
      _password(password.toStdString()),
      _config(config),
      _app_root(app_root.toStdString()),
      _compression(compression.toStdString()),
      _volume_mb(volume_mb),
      _no_newsgroup(no_newsgroup),
      _nzb_dir(nzb_dir.toStdString()),
      _mode(mode.toStdString()),
      _data_dir(backup_data_dir(data_dir.toStdString())) {
    register_types();
}

void BackupWorker::run() {
    // An exception that left run() would end the whole program, so it becomes a signal for the run
    // as a whole. Sources reported before it keep their results.
    try {
        _run();
    } catch (const std::exception& e) {
        Q_EMIT finished_err("ALL", q(std::string(e.what())), {});
    } catch (...) {
        Q_EMIT finished_err("ALL", "unknown error", {});
    }
}

void BackupWorker::_run() {
    RunPaths rp;
    rp.bin_dir = backup_tool_dir(_app_root);
    rp.seven_zip = rp.bin_dir / ("7zz" + rp.ext);
    // The tool and the provider are checked before any folder is created, so a run that cannot
    // work leaves nothing on disk.
    if (!something_at(rp.seven_zip)) {
        Q_EMIT finished_err("ALL", q("7zz binary not found: " + rp.seven_zip.string()), {});
        return;
    }
    const auto provider = backup::upload_provider(read_providers(_config));
    if (!provider) {
        Q_EMIT finished_err("ALL", "__KEY__bk.no_upload_provider", {});
        return;
    }
    ensure_private_dir(_data_dir);
    rp.temp_base = _data_dir / stores::BACKUP_TEMP.name;
    ensure_private_dir(rp.temp_base);
    if (_nzb_dir.empty()) {
        rp.nzb_dir = _data_dir / stores::BACKUP_NZBS.name;
        ensure_private_dir(rp.nzb_dir);
    } else {
        // A folder chosen by the user is only created if needed; the private-folder step applies
        // to the default one alone.
        rp.nzb_dir = _nzb_dir;
        fs::create_directories(rp.nzb_dir);
    }
    const int level = backup::compression_level(_compression);

    for (const QString& folder : _folders) {
        if (_stop) return;
        const fs::path fpath = folder.toStdString();
        // The state the source is recorded with once all its units are posted: taken first, so a
        // file changed while packing shows as a change afterwards.
        auto snapshot = std::make_shared<const backup::Snapshot>(backup::create_snapshot(fpath, &_stop));
        std::vector<fs::path> units;
        if (_mode == backup::MODE_INDIVIDUAL) {
            for (const auto& e : paths::list_dir(fpath))
                if (paths::is_dir(e)) units.push_back(e);  // sorted by name: code-point order
            if (!units.empty())
                Q_EMIT log(q(fmt::format("📂 {} → {} subfolders", paths::name(fpath), units.size())));
        }
        // In individual mode a folder holding a and b gives two units. A folder without
        // subfolders, like any folder in the other modes, is one unit by itself.
        if (units.empty()) units.push_back(fpath);
        bool all_ok = true;
        for (const auto& unit_path : units) {
            // A stop during the snapshot walk leaves it incomplete. _stop is never reset, so this
            // check returns before that snapshot can reach source_done.
            if (_stop) return;
            const auto name = backup::unit_name(unit_path.string());
            if (!name) {
                Q_EMIT finished_err(q(unit_path), q("No usable backup unit name for the folder " + unit_path.string()),
                                    folder);
                // The remaining units are still backed up, but the source as a whole no longer
                // counts as done.
                all_ok = false;
                continue;
            }
            // The call stands left of && so that it runs even after an earlier unit failed; the
            // other way round, short-circuiting would skip the rest of the units.
            all_ok = _compress_and_upload(unit_path, *name, rp, level, *provider, folder) && all_ok;
        }
        if (all_ok) Q_EMIT source_done(folder, snapshot);
    }
    Q_EMIT log("__KEY__bk.all_done");
}

bool BackupWorker::_compress_and_upload(const fs::path& source_path, const std::string& archive_name,
                                        const RunPaths& rp, int comp_level, const Json& provider,
                                        const QString& source) {
    const QString unit = q(archive_name);
    Q_EMIT log(QString("🔐 ") + unit + "...");
    // One temporary folder per unit. This method removes it if packing fails; after that,
    // _upload_and_finish() takes over the removal.
    const fs::path temp_dir = rp.temp_base / archive_name;
    std::vector<fs::path> parts;
    try {
        // Created empty: volumes left by an earlier, interrupted run are never posted.
        make_fresh_private_dir(temp_dir);
        SevenZip::Options o;
        // The posted volumes carry a random name: the folder's name stays on this machine.
        o.archive_name = HeaderGenerator::generate(24);
        // With the default of 100, 250 MB of packed data become three volumes: 100, 100 and 50.
        o.part_size_mb = _volume_mb;
        o.compression_level = comp_level;
        // Without encrypted headers, the names of the files inside a 7z archive can be listed
        // without the password.
        o.encrypt_headers = true;
        parts = SevenZip(rp.seven_zip).compress(source_path, temp_dir, _password, o);
        Q_EMIT log(q(fmt::format("✅ {} → {} part(s)", archive_name, parts.size())));
    } catch (const std::exception& e) {
        Q_EMIT finished_err(unit, q(std::string("Encryption failed: ") + e.what()), source);
        paths::remove_tree(temp_dir);
        return false;
    }
    return _upload_and_finish(parts, archive_name, temp_dir, rp, provider, source);
}

bool BackupWorker::_upload_and_finish(const std::vector<fs::path>& archive_parts, const std::string& folder_name,
                                      const fs::path& temp_dir, const RunPaths& rp, const Json& provider,
                                      const QString& source) {
    const QString unit = q(folder_name);
    std::vector<fs::path> files = archive_parts;
    const fs::path parpar = rp.bin_dir / ("parpar" + rp.ext);
    try {
        // Recovery files are an extra: if the program is missing or fails, this is logged and the
        // archive volumes are posted alone.
        if (something_at(parpar)) {
            ParPar pp(parpar);
            Q_EMIT log(QString("🛡 PAR2 (20%): ") + unit + "...");
            ParPar::Options o;
            o.redundancy_percent = 20;
            // Written next to the volumes, so the removal of temp_dir at the end covers them too.
            // At 20 percent, 100 MB of volumes get roughly 20 MB of recovery data.
            const auto pars = pp.generate(archive_parts, temp_dir, o);
            Q_EMIT log(q(fmt::format("✅ PAR2: {} file(s)", pars.size())));
            files.insert(files.end(), pars.begin(), pars.end());
        } else {
            Q_EMIT log("__KEY__bk.parpar_missing");
        }
    } catch (const std::exception& e) {
        Q_EMIT log(q(std::string("⚠ PAR2 failed: ") + e.what()));
        // Back to the plain volume list, so that a failure halfway through cannot leave a partial
        // set of recovery files in the upload.
        files = archive_parts;
    }

    bool ok = false;
    try {
        NativeDurudovo uploader(nullptr, _tuning);
        UploadArgs a;
        a.input_files = files;
        a.host = json_str(provider, "host");
        // The defaults belong together: 563 is the usual port for news over TLS, and ssl defaults
        // to true.
        a.port = static_cast<int>(json_int(provider, "port", 563));
        a.username = json_str(provider, "username");
        a.password = json_str(provider, "password");
        a.ssl = json_bool(provider, "ssl", true);
        a.connections = static_cast<int>(json_int(provider, "connections", 5));
        // The option changes nothing yet: without a group the uploader posts to the backup group.
        a.newsgroups = {backup::BACKUP_GROUP};
        (void)_no_newsgroup;
        const std::string date = text::strftime_local("%Y-%m-%d", text::now_epoch());
        // An index written earlier (same unit, same day) is never overwritten.
        const fs::path nzb = paths::unique_path(rp.nzb_dir, folder_name + "_" + date, ".nzb");
        a.nzb_output = nzb;
        // unit is captured by value, as the callback needs its own copy of the name for each
        // report.
        a.progress_callback = [this, unit](double pct, double) { Q_EMIT progress(unit, pct); };
        Q_EMIT log(q(fmt::format("📤 {} ({} files)...", folder_name, files.size())));
        const UploadResult r = uploader.upload(a);
        uploader.cleanup();
        // Both are required: all articles posted and an index written. With 998 of 1000 articles
        // posted, the unit fails and its NZB is deleted.
        if (r.complete() && r.nzb) {
            Q_EMIT log(QString("✅ Upload: ") + unit);
            Q_EMIT finished_ok(unit, q(*r.nzb), source);
            ok = true;
        } else {
            // A partial index restores nothing: it must not look like a backup.
            if (r.nzb) paths::remove_tree(*r.nzb);
            Q_EMIT finished_err(
                unit, q(fmt::format("Upload incomplete: {} of {} articles posted", r.posted, r.total_segments)), source);
        }
    } catch (const std::exception& e) {
        Q_EMIT finished_err(unit, q(std::string("Upload failed: ") + e.what()), source);
    }
    // Reached after success, an incomplete post and a caught exception alike, so large volumes do
    // not pile up in the temporary folder.
    paths::remove_tree(temp_dir);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// RestoreWorker

RestoreWorker::RestoreWorker(QString nzb_path, QString password, QString dest_dir, ConfigManager* config,
                             QString app_root, QString data_dir)
    : _nzb_path(nzb_path.toStdString()),
      _password(password.toStdString()),
      _dest_dir(dest_dir.toStdString()),
      _config(config),
      _app_root(app_root.toStdString()),
      _data_dir(backup_data_dir(data_dir.toStdString())) {}

RestoreWorker::~RestoreWorker() = default;

void RestoreWorker::request_stop() {
    // The flag and the pointer change under one lock. Either the download is already registered
    // and gets cancelled here, or _run() sees the flag before registering it. The lock also keeps
    // the downloader alive during cancel(), since Unregister must take it before the object can
    // go.
    std::lock_guard lk(_m);
    _stop = true;
    if (_downloader) _downloader->cancel();
}

void RestoreWorker::set_fetch_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply,
                                       std::chrono::milliseconds body) {
    // Only stored here; _run() reads it without a lock when it sets up the downloader, so call
    // this before the thread starts.
    _timeouts = std::array{connect, reply, body};
}

void RestoreWorker::run() {
    // When a handler runs, unwinding has already cleared _downloader, so a late request_stop()
    // finds no dangling pointer.
    try {
        _run();
    } catch (const std::exception& e) {
        Q_EMIT finished_err(q(std::string("Restore failed: ") + e.what()));
    } catch (...) {
        Q_EMIT finished_err("Restore failed: unknown error");
    }
}

void RestoreWorker::_run() {
    const fs::path seven_zip = backup_tool_dir(_app_root) / "7zz";
    const auto provider = backup::download_provider(read_providers(_config));
    if (!provider) {
        Q_EMIT finished_err("__KEY__bk.no_dl_provider");
        return;
    }
    const std::string stem = paths::stem(_nzb_path);
    // Each NZB gets its own folder: photos.nzb restored to /restore ends up in /restore/photos.
    const fs::path folder = fs::path(_dest_dir) / stem;
    fs::create_directories(folder);
    Q_EMIT log(q("📥 " + stem + "..."));

    // A missing 7zz does not end the restore here: the downloader is built without it and still
    // fetches the files.
    UsenetDownloader dl(something_at(seven_zip) ? std::optional<fs::path>(seven_zip) : std::nullopt);
    const fs::path parpar = backup_tool_dir(_app_root) / "parpar";
    if (something_at(parpar)) dl.set_parpar_program(parpar);
    if (_timeouts) {
        FetchTimeouts t;
        t.connect = (*_timeouts)[0];
        t.reply = (*_timeouts)[1];
        t.body = (*_timeouts)[2];
        dl.set_timeouts(t);
    }
    {
        std::lock_guard lk(_m);
        if (_stop) return;
        _downloader = &dl;
    }
    // Declared after dl and therefore destroyed before it: on every way out, the pointer is
    // cleared while the downloader still exists.
    struct Unregister {
        RestoreWorker* w;
        ~Unregister() {
            std::lock_guard lk(w->_m);
            w->_downloader = nullptr;
        }
    } unregister{this};

    DownloadOptions o;
    o.password = _password;
    o.auto_extract = true;
    o.par_repair = true;
    o.temp_base_dir = (_data_dir / stores::DOWNLOAD_TEMP.name).string();
    o.log_cb = [this](const std::string& m) { Q_EMIT log(q("  " + m)); };
    o.progress_cb = [this](double pct, double, const std::string&) { Q_EMIT progress(pct); };
    const DownloadResult r = dl.download(_nzb_path, folder, *provider, o);
    // A failed extraction still comes with ok set and is recognised only by the prefix at the
    // start of content. That test must stay ahead of the success branch, or unopened archives
    // would be reported as restored.
    if (!r.ok) {
        Q_EMIT finished_err("__KEY__bk.dl_failed");
    } else if (r.content.rfind(EXTRACT_WARN_PREFIX, 0) == 0) {
        // The archives were fetched but not opened: no restored files, so no success.
        Q_EMIT extract_failed(q(folder));
    } else {
        Q_EMIT log(q("✅ " + stem));
        Q_EMIT log(q("📁 " + folder.string()));
        Q_EMIT finished_ok(q(folder));
    }
}

// ---------------------------------------------------------------------------------------------
// BackupScanJob

BackupScanJob::BackupScanJob(std::vector<Task> tasks, std::string main_folder_name)
    : _tasks(std::move(tasks)), _main_folder_name(std::move(main_folder_name)) {}

void BackupScanJob::run() {
    try {
        for (const auto& t : _tasks) {
            // Results follow the order of the tasks, but a stopped job has fewer of them, so they
            // need not match the task list in length.
            if (_stop) return;
            Result r;
            r.path = t.path;
            r.stored = t.stored;
            // A missing folder would give an empty snapshot, and the comparison would then report
            // each stored file as deleted: 500 stored files, 500 deletions. Marking it skipped
            // keeps an unmounted drive from looking like that.
            if (!something_at(t.path)) {
                r.skipped = true;
            } else {
                auto current = backup::create_snapshot(t.path, &_stop);
                if (t.stored) {
                    r.change = backup::compare_snapshots(*t.stored, current, t.per_subfolder, _main_folder_name);
                } else {
                    // Moved, not copied, because a snapshot can hold many thousand entries. A
                    // compare task leaves current null and keeps only the counts.
                    r.current = std::make_shared<const backup::Snapshot>(std::move(current));
                }
            }
            // Added only once complete, so an exception midway leaves no half-filled result. No
            // lock guards the list, which is why readers must wait for the thread to finish.
            _results.push_back(std::move(r));
        }
    } catch (...) {
        // Out of memory: the results gathered so far stand.
    }
}

}  // namespace nimbex
