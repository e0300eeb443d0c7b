#pragma once
// Nimbex Durudovo — Cloud Backup Tab
// Private archival mode: encrypt → upload → store NZB as index.
// Restore: download NZB → decrypt → restore files.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QFrame>
#include <QString>

#include "src/engine/backup_records.h"
#include "src/engine/backup_settings_writer.h"
#include "src/engine/backup_worker.h"
#include "src/gui/page.h"
#include "src/gui/widgets/action_table.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace nimbex {

class ConfigManager;

// One row of the sources card; its members are the handles the page finds the row by.
class SourceRow : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;
    QCheckBox* _bk_checkbox = nullptr;
    QString _bk_path;
    QComboBox* _bk_schedule = nullptr;
    QLabel* _bk_status = nullptr;
    QComboBox* _bk_mode = nullptr;
    QComboBox* _bk_type = nullptr;
    QComboBox* _bk_compression = nullptr;
    QSpinBox* _bk_volume = nullptr;
    QWidget* _bk_panel = nullptr;  // the per-folder settings, hidden when built
};

// Cloud backup mode tab — private archival with restore.
//
// The members carry the names of the page's design; they are public so the page's tests can
// drive each step the way the page's own widgets and timers do.
class CloudBackupTab : public Page {
    Q_OBJECT
public:
    explicit CloudBackupTab(const PageContext& ctx, QWidget* parent = nullptr);
    ~CloudBackupTab() override;

    QList<QTimer*> pageTimers() const override;

    // The naive local wall clock (tests inject one).
    using Clock = std::function<double()>;
    void set_clock(Clock clock) { _now = std::move(clock); }

    // Create a snapshot of a folder's contents (files, sizes, mtimes).
    static backup::Snapshot _create_snapshot(const QString& folder_path);

    // Page frame and cards.
    void _setup_ui();
    void _build_sources_card(QVBoxLayout* parent_layout);
    void _build_encryption_card(QVBoxLayout* parent_layout);
    void _build_history_card(QVBoxLayout* parent_layout);
    void _build_restore_card(QVBoxLayout* parent_layout);
    void _build_log_card(QVBoxLayout* parent_layout);
    // Create a source row with expandable per-folder settings.
    SourceRow* _create_source_row(const QString& folder_path);
    void _refresh_sources();
    // Populate the backup history table from stored history.
    void _add_history_actions();
    void _refresh_history_table();
    // Update status labels on source rows to reflect change state.
    void _update_source_status_labels();
    void _log(const QString& msg);

    // Records and settings.
    // Get the stored data dict for a backup source path (null when no record has that path).
    backup::Source* _get_source_data(const QString& path);
    // Update a per-folder setting and persist.
    void _update_source_setting(const QString& path, const QString& key, const QVariant& value);
    void _load_config();
    // The sources, history and settings from the store again (after a settings reset).
    void reload_stored() override;
    void _save_config();
    // Waits until the settings handed to the writer are in the store (tests, quitting).
    void _flush_settings();

    // Source list.
    void _add_source_folder();
    void _remove_source(const QString& path);
    // Update schedule for a backup source and persist.
    void _on_schedule_changed(const QString& path, const QString& schedule);
    // Return paths of all checked source folders.
    QStringList _get_selected_sources() const;

    // Password.
    void _toggle_password_visibility();
    // Generate a strong random password and fill the first field.
    void _generate_password();
    // Ask for confirmation before changing password if backups exist; true when it may change.
    bool _confirm_password_change();
    // Warn the user if the password was manually changed and backups exist.
    void _on_password_changed();
    void _browse_nzb_dir();
    void _browse_restore_nzb();
    void _browse_restore_dest();

    // Runs.
    void _start_backup();
    void _on_backup_ok(const QString& folder_name, const QString& nzb_path, const QString& source);
    void _on_backup_err(const QString& folder_name, const QString& error);
    void _on_source_done(const QString& source, backup::SnapshotPtr snapshot);
    void _start_restore();
    void _on_restore_ok(const QString& dest_path);
    void _on_restore_err(const QString& error);
    void _on_restore_extract_failed(const QString& folder);

    // History and retention.
    // Toggle mute state for a backup's retention warning.
    void _toggle_mute(const QString& folder_name);
    // Remove a single backup entry from the history after confirmation.
    void _remove_history_entry(const QString& folder_name);
    // Check all backups for upcoming retention expiry.
    void _check_retention_warnings();
    // Mute retention warning for a specific backup.
    void _mute_retention(const QString& folder_name);
    // Check if any scheduled backup is due and trigger it.
    void _check_scheduled_backups();
    // Check all backup source folders for changes since last backup (the walk runs on a worker).
    void _check_folder_changes();
    // Applies a finished walk on the GUI thread: change fields and log lines, or load-time snapshots.
    void _apply_folder_scan(const std::vector<BackupScanJob::Result>& results, bool snapshots_only);
    bool scan_running() const;
    bool backup_running() const;
    bool restore_running() const;
    // Before a factory reset (the program ends after it): the timers stop, and every run is
    // stopped between its units and waited for (bounded).
    void stop_runs();

    ConfigManager* _config = nullptr;
    std::filesystem::path _app_root;
    std::filesystem::path _data_dir;
    std::vector<backup::Source> _backup_sources;
    backup::History _backup_history;

    QTimer* _retention_timer = nullptr;
    QTimer* _schedule_timer = nullptr;
    QTimer* _change_timer = nullptr;

    QVBoxLayout* _sources_container = nullptr;
    QLineEdit* _bk_password = nullptr;
    QLineEdit* _bk_password2 = nullptr;
    QPushButton* _pw_eye_btn = nullptr;
    QCheckBox* _bk_save_pw = nullptr;
    QCheckBox* _bk_no_ng = nullptr;
    QCheckBox* _bk_retention_warn = nullptr;
    QSpinBox* _bk_retention_days = nullptr;
    QLineEdit* _bk_nzb_dir = nullptr;
    ActionTable* _bk_table = nullptr;
    QLineEdit* _rs_nzb = nullptr;
    QLineEdit* _rs_password = nullptr;
    QLineEdit* _rs_dest = nullptr;
    QTextEdit* _log_output = nullptr;

    BackupWorker* _backup_worker = nullptr;    // owned; replaced only once finished
    RestoreWorker* _restore_worker = nullptr;  // owned; replaced only once finished
    BackupScanJob* _scan_job = nullptr;        // owned; one walk at a time

private:
    QString _app_root_text() const;
    std::string _stored_password();
    void _start_worker(BackupWorker* worker);
    void _start_scan(std::vector<BackupScanJob::Task> tasks, bool snapshots_only);
    void _on_backup_thread_finished();
    // Stops a thread between its units and waits a bounded time; a thread still running then is
    // left to delete itself when it ends, never destroyed while it runs.
    static void _retire(QThread* thread);

    Clock _now;
    std::unique_ptr<BackupSettingsWriter> _settings_writer;
    QString _scheduled_source;           // the source a scheduled run is backing up
    bool _scheduled_source_done = false;
    std::map<std::string, double> _retry_after;  // source path -> naive time of its next try
};

}  // namespace nimbex
