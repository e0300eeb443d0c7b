#pragma once
// The two worker threads of the cloud backup: one packs, posts and indexes backup units, the other
// restores one backup NZB. They report only through queued signals and never touch a widget.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include "src/engine/backup_snapshot.h"
#include "src/engine/native_durudovo.h"

Q_DECLARE_METATYPE(nimbex::backup::SnapshotPtr)

namespace nimbex {

class ConfigManager;
class UsenetDownloader;

// Background worker: encrypt folder → upload → save NZB.
class BackupWorker : public QThread {
    Q_OBJECT
public:
    // `data_dir` is the program's data folder (empty: ~/.nimbex-durudovo); the temporary unit
    // folders and the default NZB folder live below it.
    BackupWorker(QStringList folders, QString password, ConfigManager* config, QString app_root,
                 QString compression = "Normal", int volume_mb = 100, bool no_newsgroup = true,
                 QString nzb_dir = {}, QString mode = "Ordner einzeln", QString data_dir = {});

    // Ends the run before its next unit; a unit in progress finishes first.
    void request_stop() { _stop = true; }
    // Tests: shorter waits of the uploader.
    void set_upload_tuning(UploadTuning tuning) { _tuning = std::move(tuning); }

Q_SIGNALS:
    void log(const QString& line);
    void progress(const QString& unit, double percent);
    // A unit was posted whole and indexed: unit name, its NZB file, the source folder it came from.
    void finished_ok(const QString& unit, const QString& nzb_path, const QString& source);
    // A unit failed (or "ALL": the whole run, with an empty source).
    void finished_err(const QString& unit, const QString& error, const QString& source);
    // Every unit of a source folder succeeded; `snapshot` is the folder as it was before its first
    // unit was packed, so edits made during the run stay visible to the next change scan.
    void source_done(const QString& source, nimbex::backup::SnapshotPtr snapshot);

protected:
    void run() override;

private:
    struct RunPaths {
        std::filesystem::path seven_zip, bin_dir, temp_base, nzb_dir;
        std::string ext;
    };
    // One unit: pack, PAR2, upload; true when it was posted whole and indexed.
    bool _compress_and_upload(const std::filesystem::path& source_path, const std::string& archive_name,
                              const RunPaths& paths, int comp_level, const Json& provider, const QString& source);
    bool _upload_and_finish(const std::vector<std::filesystem::path>& archive_parts, const std::string& folder_name,
                            const std::filesystem::path& temp_dir, const RunPaths& paths, const Json& provider,
                            const QString& source);
    void _run();

    QStringList _folders;
    std::string _password;
    ConfigManager* _config;
    std::filesystem::path _app_root;
    std::string _compression;
    int _volume_mb;
    bool _no_newsgroup;
    std::string _nzb_dir;
    std::string _mode;
    std::filesystem::path _data_dir;
    UploadTuning _tuning;
    std::atomic<bool> _stop{false};
};

// Background worker: download NZB → decrypt → restore files.
class RestoreWorker : public QThread {
    Q_OBJECT
public:
    RestoreWorker(QString nzb_path, QString password, QString dest_dir, ConfigManager* config, QString app_root,
                  QString data_dir = {});
    ~RestoreWorker() override;

    // Cancels the download in progress.
    void request_stop();
    // Tests: shorter waits of the download engine.
    void set_fetch_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply,
                            std::chrono::milliseconds body);

Q_SIGNALS:
    void log(const QString& line);
    void progress(double percent);
    void finished_ok(const QString& dest_path);
    void finished_err(const QString& error);
    // The download worked but extraction did not (wrong password, no 7-Zip): the archives stay in
    // `folder`.
    void extract_failed(const QString& folder);

protected:
    void run() override;

private:
    void _run();

    std::string _nzb_path, _password, _dest_dir;
    ConfigManager* _config;
    std::filesystem::path _app_root, _data_dir;
    std::optional<std::array<std::chrono::milliseconds, 3>> _timeouts;
    std::mutex _m;
    UsenetDownloader* _downloader = nullptr;  // under _m while a download runs
    bool _stop = false;                       // under _m
};

// Walks source folders off the GUI thread: a fresh snapshot for each task, compared with the
// task's stored snapshot unless the task only asks for the snapshot.
class BackupScanJob : public QThread {
    Q_OBJECT
public:
    struct Task {
        std::string path;
        backup::SnapshotPtr stored;  // the baseline compared against (null: snapshot only)
        bool per_subfolder = false;
    };
    struct Result {
        std::string path;
        backup::SnapshotPtr stored;   // as handed in, so the page can tell whether it still applies
        bool skipped = false;         // nothing exists at the path
        backup::SnapshotPtr current;  // snapshot-only tasks
        backup::ChangeResult change;  // compare tasks
    };

    BackupScanJob(std::vector<Task> tasks, std::string main_folder_name);
    void request_stop() { _stop = true; }
    // Valid once the thread has finished.
    const std::vector<Result>& results() const { return _results; }

protected:
    void run() override;

private:
    std::vector<Task> _tasks;
    std::string _main_folder_name;
    std::vector<Result> _results;
    std::atomic<bool> _stop{false};
};

// The tool folder below an application root ("resources/bin/linux").
std::filesystem::path backup_tool_dir(const std::filesystem::path& app_root);
// The data folder: `data_dir` when set, else ~/.nimbex-durudovo.
std::filesystem::path backup_data_dir(const std::filesystem::path& data_dir);

}  // namespace nimbex
