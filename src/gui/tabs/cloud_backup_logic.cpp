// The cloud backup page's logic: settings, runs, schedules, retention, change scans, restores and
// the backup password.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/tabs/cloud_backup_tab.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Built on first use and kept for the life of the program. It logs under the tab's name, not under
// this file's own.
const Logger& logger() {
    static const Logger l("src.gui.tabs.cloud_backup_tab");
    return l;
}

// The core types hold UTF-8 std::string and the widgets hold QString; every crossing in this file
// from the first to the second goes through here.
QString q(const std::string& s) { return QString::fromStdString(s); }
// Password fields are read through this too, for backup, restore and storing alike, so spaces at
// either end never become part of a password. The comparisons against the stored password rely on
// that.
std::string trimmed(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

backup::Source* CloudBackupTab::_get_source_data(const QString& path) {
    // The result points into _backup_sources. Adding, removing or reloading sources may leave it
    // dangling, so look it up again by path instead of keeping it. Null means the source is no
    // longer in the list, which callers must expect once a worker has run.
    const std::string p = path.toStdString();
    for (auto& s : _backup_sources)
        if (s.path == p) return &s;
    return nullptr;
}

// Fills the page from the stored settings: sources first, then history, then the option widgets,
// and last the table and labels that read all of these. The history table takes its retention days
// from the spin box, so it has to be refreshed after that box is set.
void CloudBackupTab::_load_config() {
    if (!_config) {
        _refresh_sources();
        return;
    }
    // Both parsers append to the same list, so it is logged once, after the history has been read
    // as well.
    std::vector<std::string> warnings;
    _backup_sources = backup::sources_from_json(_config->get("backup_sources", Json::array()), &warnings);
    _refresh_sources();
    _backup_history = backup::history_from_json(_config->get("backup_history", Json::object()), &warnings);
    for (const auto& w : warnings) logger().warning(w);

    // Sources backed up before snapshots existed get one now (walked off the GUI thread).
    std::vector<BackupScanJob::Task> tasks;
    for (auto& s : _backup_sources) {
        if (s.has_snapshot()) continue;
        // A source with a backup date but no snapshot needs a baseline. In individual mode the
        // date may be missing while the history knows its subfolders, so the loop below looks for
        // one that matches.
        bool needs = !s.last_backup.empty();
        if (!needs && s.mode == backup::MODE_INDIVIDUAL && paths::is_dir(s.path)) {
            std::error_code ec;
            // The error_code forms keep an unreadable folder from throwing: the loop just ends.
            // The search stops at the first subfolder found in the history, and that entry's date
            // becomes the source's last backup.
            for (auto it = std::filesystem::directory_iterator(s.path, ec); !ec && it != std::filesystem::directory_iterator();
                 it.increment(ec)) {
                const backup::HistoryEntry* e = _backup_history.find(it->path().filename().string());
                if (e && paths::is_dir(it->path())) {
                    s.last_backup = e->date.value_or("");
                    needs = true;
                    break;
                }
            }
        }
        // There is no older snapshot to compare with, hence the null: this task only builds a
        // baseline.
        if (needs) tasks.push_back({s.path, nullptr, false});
    }
    if (!tasks.empty()) _start_scan(std::move(tasks), true);

    _bk_no_ng->setChecked(_config->get_bool("backup_no_newsgroup", true));
    _bk_retention_warn->setChecked(_config->get_bool("backup_retention_warn", true));
    _bk_retention_days->setValue(static_cast<int>(_config->get_int("backup_retention_days", 5000)));
    _bk_nzb_dir->setText(q(_config->get_str("backup_nzb_dir", "")));
    const QString pw = q(_config->get_str("backup_password", ""));
    // The saved password goes into both backup fields, so that _start_backup finds them equal, and
    // into the restore field. The box is ticked because the next _save_config would otherwise
    // store an empty password in its place.
    if (!pw.isEmpty()) {
        _bk_password->setText(pw);
        _bk_password2->setText(pw);
        _rs_password->setText(pw);
        _bk_save_pw->setChecked(true);
    }
    _refresh_history_table();
    _update_source_status_labels();
}

void CloudBackupTab::reload_stored() {
    // The stored settings are the truth here, so the writer is told to discard before anything is
    // read back.
    _settings_writer->discard();
    // _load_config writes these fields only when a password is stored. Without clearing them
    // first, the old text would stay when the stored settings have none.
    for (QLineEdit* field : {_bk_password, _bk_password2, _rs_password}) field->clear();
    _bk_save_pw->setChecked(false);
    _load_config();
}

// Reads the option widgets as they stand, together with the sources and the history, so every save
// covers the whole page. With the save box unticked the password is written as empty, which drops
// one stored before.
void CloudBackupTab::_save_config() {
    if (!_config) return;
    // Value copies (snapshots are shared, never changed): the writer turns them into the stored
    // form and writes the settings file on its own thread.
    _settings_writer->write({_backup_sources, _backup_history, _bk_no_ng->isChecked(), _bk_retention_warn->isChecked(),
                             _bk_retention_days->value(), trimmed(_bk_nzb_dir),
                             _bk_save_pw->isChecked() ? trimmed(_bk_password) : std::string()});
}

void CloudBackupTab::_flush_settings() { _settings_writer->flush(); }

// An empty result means either no settings object or no stored password. Callers treat both alike:
// there is nothing to compare with, so no question is asked.
std::string CloudBackupTab::_stored_password() {
    if (!_config) return {};
    _flush_settings();  // a write still on its way counts as stored
    return _config->get_str("backup_password", "");
}

// ---------------------------------------------------------------------------------------------
// Backup runs

void CloudBackupTab::_start_worker(BackupWorker* worker) {
    delete _backup_worker;  // finished: the caller checked that no run is active
    // The signals are connected before start(), so none is missed. What the worker emits from its
    // own thread reaches the tab as queued calls on the GUI thread, where the slots may touch
    // widgets and the source list.
    _backup_worker = worker;
    connect(worker, &BackupWorker::log, this, &CloudBackupTab::_log);
    connect(worker, &BackupWorker::finished_ok, this, &CloudBackupTab::_on_backup_ok);
    connect(worker, &BackupWorker::finished_err, this,
            [this](const QString& unit, const QString& error, const QString&) { _on_backup_err(unit, error); });
    connect(worker, &BackupWorker::source_done, this, &CloudBackupTab::_on_source_done);
    connect(worker, &QThread::finished, this, &CloudBackupTab::_on_backup_thread_finished);
    worker->start();
}

// The checks run from the cheapest to the one that needs the user, and each failing one logs its
// reason and leaves everything as it was.
void CloudBackupTab::_start_backup() {
    if (backup_running()) return _log(_t("bk.already_running"));
    if (_backup_sources.empty()) return _log(_t("bk.no_sources"));
    const QStringList selected = _get_selected_sources();
    if (selected.isEmpty()) return _log(_t("bk.no_selected"));
    const std::string pw = trimmed(_bk_password);
    if (pw.empty()) return _log(_t("bk.no_password"));
    if (pw != trimmed(_bk_password2)) return _log(_t("bk.pw_mismatch"));
    const std::string stored = _stored_password();
    // Asked only if older backups may depend on another password. With 3 history entries and a
    // stored password that differs from the typed one, the question names 3; with an empty history
    // it is skipped. No is the default, so a stray Enter does not start the run.
    if (!stored.empty() && stored != pw && !_backup_history.empty()) {
        const auto answer = dialogs().message(this, QMessageBox::Warning, _t("bk.pw_confirm_title"),
                                              _t("bk.pw_confirm_msg", {{"count", _backup_history.size()}}),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) return _log(_t("bk.backup_cancelled"));
    }
    _log(_t("bk.starting", {{"count", selected.size()}}));
    for (const QString& f : selected) _log("  📁 " + f);
    // Every checked folder is packed with the settings of the first checked one.
    const backup::Source defaults;
    const backup::Source* first = _get_source_data(selected.front());
    const backup::Source& settings = first ? *first : defaults;
    // Marks the run as manual. A path left here would let _on_source_done and
    // _on_backup_thread_finished take it for a scheduled one.
    _scheduled_source.clear();
    _start_worker(new BackupWorker(selected, q(pw), _config, _app_root_text(), q(settings.compression),
                                   static_cast<int>(settings.volume_mb), _bk_no_ng->isChecked(),
                                   q(trimmed(_bk_nzb_dir)), q(settings.mode), q(_data_dir.string())));
}

void CloudBackupTab::_on_backup_ok(const QString& folder_name, const QString& nzb_path, const QString&) {
    _log(_t("bk.backup_done", {{"name", folder_name.toStdString()}}));
    _log("  📄 NZB: " + nzb_path);
    // Saved after each finished unit, so a later failure in the same run does not lose it. The
    // last field is the mute flag: a new entry starts with its warnings on.
    _backup_history.put(folder_name.toStdString(),
                        {text::iso_naive(_now()), nzb_path.toStdString(), false});
    _save_config();
    _refresh_history_table();
    _update_source_status_labels();
}

void CloudBackupTab::_on_source_done(const QString& source, backup::SnapshotPtr snapshot) {
    // Set before the lookup, so a scheduled source that was removed during its run still counts as
    // done and gets no retry delay.
    if (source == _scheduled_source) _scheduled_source_done = true;
    backup::Source* s = _get_source_data(source);
    if (!s) return;  // removed during the run: its units stay in the history
    s->last_backup = text::iso_naive(_now());
    // The new snapshot becomes the baseline for later change scans. Because this replaces the
    // pointer, a scan begun against the former one no longer matches in _apply_folder_scan and its
    // result is ignored.
    s->snapshot = std::move(snapshot);
    s->has_changes = false;
    _save_config();
    _update_source_status_labels();
}

void CloudBackupTab::_on_backup_err(const QString& folder_name, const QString& error) {
    _log(_t("bk.backup_failed", {{"name", folder_name.toStdString()}}));
    _log("  " + error);
}

void CloudBackupTab::_on_backup_thread_finished() {
    // A scheduled source that did not come through whole waits an hour before its next try.
    if (!_scheduled_source.isEmpty() && !_scheduled_source_done)
        _retry_after[_scheduled_source.toStdString()] = _now() + 3600.0;
    _scheduled_source.clear();
    _scheduled_source_done = false;
}

// Starts at most one source per call, the first in list order that is due and not waiting after a
// failure. Others that are due wait for a later call, because the worker started here makes
// backup_running() true.
void CloudBackupTab::_check_scheduled_backups() {
    if (backup_running()) return;
    const double now = _now();
    for (const auto& s : _backup_sources) {
        if (!backup::schedule_due(s, now)) continue;
        if (auto it = _retry_after.find(s.path); it != _retry_after.end() && now < it->second) continue;
        const std::string name = paths::name(s.path);
        const std::string pw = trimmed(_bk_password);
        // One password field serves all sources, so going on to the next source would not help.
        if (pw.empty()) return _log(_t("bk.sched_due_no_pw", {{"name", name}}));
        _log(_t("bk.sched_starting", {{"name", name}, {"schedule", s.schedule}}));
        const QString path = q(s.path);
        auto* worker = new BackupWorker({path}, q(pw), _config, _app_root_text(), q(s.compression),
                                        static_cast<int>(s.volume_mb), _bk_no_ng->isChecked(),
                                        q(trimmed(_bk_nzb_dir)), q(s.mode), q(_data_dir.string()));
        // Both fields are set before the worker starts, since its signals are judged against them.
        _scheduled_source = path;
        _scheduled_source_done = false;
        _start_worker(worker);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Retention

void CloudBackupTab::_check_retention_warnings() {
    if (!_bk_retention_warn->isChecked() || _backup_history.empty()) return;
    // The days come from the spin box, not from the settings file, so a value not saved yet
    // already counts.
    for (const auto& n : backup::retention_notices(_backup_history, _bk_retention_days->value(), _now())) {
        if (n.expired) {
            _log(_t("bk.expired_log", {{"name", n.name}, {"days", n.days}, {"nzb", n.nzb}}));
        } else {
            _log(_t("bk.retention_log", {{"name", n.name}, {"days", n.days}, {"date", n.backup_date}}));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Change scan

void CloudBackupTab::_start_scan(std::vector<BackupScanJob::Task> tasks, bool snapshots_only) {
    delete _scan_job;  // finished: callers check scan_running first
    _scan_job = new BackupScanJob(std::move(tasks), _t("bk.main_folder").toStdString());
    // The job is captured by pointer and compared with _scan_job, so a finish signal still queued
    // from a replaced job is not applied. Its results are read only after the thread has finished.
    connect(_scan_job, &QThread::finished, this, [this, snapshots_only, job = _scan_job] {
        if (job == _scan_job) _apply_folder_scan(job->results(), snapshots_only);
    });
    _scan_job->start();
}

void CloudBackupTab::_check_folder_changes() {
    if (scan_running()) return;  // the previous walk is still going: this tick is skipped
    std::vector<BackupScanJob::Task> tasks;
    // Each task carries the snapshot pointer it will be compared with, which comes back in the
    // result. The flag tells whether the source is in individual mode. Sources without a snapshot
    // are left out, as there is nothing to compare them with.
    for (const auto& s : _backup_sources)
        if (s.has_snapshot()) tasks.push_back({s.path, s.snapshot, s.mode == backup::MODE_INDIVIDUAL});
    if (!tasks.empty()) _start_scan(std::move(tasks), false);
}

void CloudBackupTab::_apply_folder_scan(const std::vector<BackupScanJob::Result>& results, bool snapshots_only) {
    if (snapshots_only) {
        bool built = false;
        for (const auto& r : results) {
            backup::Source* s = _get_source_data(q(r.path));
            // The source may have been removed, or a backup may have given it a snapshot during
            // the walk. That snapshot is kept.
            if (!s || s->has_snapshot()) continue;
            s->snapshot = r.current ? r.current : std::make_shared<const backup::Snapshot>();
            s->has_changes = false;
            built = true;
        }
        if (built) {
            _save_config();
            _update_source_status_labels();
        }
        return;
    }
    bool changed_any = false;
    for (const auto& r : results) {
        if (r.skipped) continue;
        // Only against the baseline the walk compared with: a backup that finished meanwhile wins.
        auto it = std::find_if(_backup_sources.begin(), _backup_sources.end(),
                               [&](const backup::Source& s) { return s.path == r.path && s.snapshot == r.stored; });
        if (it == _backup_sources.end()) continue;
        backup::Source& s = *it;
        // Kept before the flag is overwritten: it separates a new change, which is logged, from
        // one already reported, where only the counts are brought up to date. Otherwise every scan
        // would log the same folder again.
        const bool was_changed = s.has_changes;
        s.has_changes = r.change.has_changes;
        if (!r.change.has_changes) {
            s.changed_subs.clear();
            s.change_count = 0;
            continue;
        }
        s.change_count = r.change.change_count;
        s.changed_subs = r.change.changed_subs;
        changed_any = true;
        if (was_changed) continue;
        // Zero counts are left out: 2 new, 0 modified and 1 deleted give two parts joined by a
        // comma, followed by the word for files.
        auto detail = [this](long long n, long long m, long long d) {
            QStringList parts;
            if (n) parts << _t("bk.new_files", {{"count", n}});
            if (m) parts << _t("bk.modified_files", {{"count", m}});
            if (d) parts << _t("bk.deleted_files", {{"count", d}});
            return (parts.join(", ") + " " + _t("bk.files_label")).toStdString();
        };
        const std::string folder = paths::name(s.path);
        // With entries there is one log line for each of them, naming its parent folder; without
        // them a single line covers the whole source.
        if (!r.change.entries.empty()) {
            for (const auto& e : r.change.entries)
                _log(_t("bk.changes_sub", {{"parent", folder},
                                           {"sub", e.name},
                                           {"detail", detail(e.new_files, e.modified_files, e.deleted_files)}}));
        } else {
            _log(_t("bk.changes_detected",
                    {{"name", folder}, {"detail", detail(r.change.new_files, r.change.modified_files, r.change.deleted_files)}}));
        }
    }
    if (changed_any) {
        _save_config();
        _update_source_status_labels();
    }
}

// ---------------------------------------------------------------------------------------------
// Restore

void CloudBackupTab::_start_restore() {
    if (restore_running()) return _log(_t("bk.restore_running"));
    // The restore has its own password field and does not check it against the stored one, so a
    // backup made with an earlier password can still be opened.
    const std::string nzb = trimmed(_rs_nzb), pw = trimmed(_rs_password), dest = trimmed(_rs_dest);
    if (nzb.empty()) return _log(_t("bk.no_nzb"));
    if (pw.empty()) return _log(_t("bk.no_decrypt_pw"));
    if (dest.empty()) return _log(_t("bk.no_dest"));
    _log(_t("bk.restore_started", {{"name", paths::name(nzb)}}));
    delete _restore_worker;  // finished
    _restore_worker = new RestoreWorker(q(nzb), q(pw), q(dest), _config, _app_root_text(), q(_data_dir.string()));
    connect(_restore_worker, &RestoreWorker::log, this, &CloudBackupTab::_log);
    connect(_restore_worker, &RestoreWorker::finished_ok, this, &CloudBackupTab::_on_restore_ok);
    connect(_restore_worker, &RestoreWorker::finished_err, this, &CloudBackupTab::_on_restore_err);
    connect(_restore_worker, &RestoreWorker::extract_failed, this, &CloudBackupTab::_on_restore_extract_failed);
    _restore_worker->start();
}

void CloudBackupTab::_on_restore_ok(const QString& dest_path) {
    _log(_t("bk.restore_done"));
    _log("  📁 " + dest_path);
}

void CloudBackupTab::_on_restore_err(const QString& error) { _log("❌ " + error); }

void CloudBackupTab::_on_restore_extract_failed(const QString& folder) {
    _log(_t("bk.extract_failed", {{"folder", folder.toStdString()}}));
}

// ---------------------------------------------------------------------------------------------
// Password and folders

void CloudBackupTab::_toggle_password_visibility() {
    // The field's echo mode is the state being toggled; there is no separate flag to keep in step.
    if (_bk_password->echoMode() == QLineEdit::Password) {
        _bk_password->setEchoMode(QLineEdit::Normal);
        _pw_eye_btn->setText("🔒");
        _pw_eye_btn->setToolTip(_t("backup.hide_password"));
        _pw_eye_btn->setAccessibleName(_t("backup.hide_password"));
    } else {
        _bk_password->setEchoMode(QLineEdit::Password);
        _pw_eye_btn->setText("👁");
        _pw_eye_btn->setToolTip(_t("backup.show_password"));
        _pw_eye_btn->setAccessibleName(_t("backup.show_password"));
    }
}

bool CloudBackupTab::_confirm_password_change() {
    const std::string stored = _stored_password();
    // True means go on. Without a stored password or any history there is no older backup that a
    // new password could cut off from its key, so no question is asked.
    if (stored.empty() || _backup_history.empty()) return true;
    const auto answer = dialogs().message(this, QMessageBox::Warning, _t("bk.pw_change_title"),
                                          _t("bk.pw_change_msg", {{"count", _backup_history.size()}}),
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes) return true;
    _log(_t("bk.pw_change_cancelled"));
    return false;
}

void CloudBackupTab::_generate_password() {
    if (!_confirm_password_change()) return;
    _bk_password->setText(q(backup::generate_password()));
    // The repeat field is left empty on purpose: _start_backup reports a mismatch until the user
    // has entered the new password there too.
    _bk_password2->clear();
    _bk_password->setEchoMode(QLineEdit::Normal);
    _log(_t("bk.pw_generated"));
    // With the tab as context object, the timer does nothing if the tab is destroyed within the
    // five seconds.
    QTimer::singleShot(5000, this, [this] { _bk_password->setEchoMode(QLineEdit::Password); });
}

void CloudBackupTab::_on_password_changed() {
    const std::string text = trimmed(_bk_password);
    if (text.empty()) return;
    const std::string stored = _stored_password();
    if (stored.empty() || text == stored || _backup_history.empty()) return;
    // Here Yes means going back to the stored password, and it is the default. The other password
    // questions default to No; in each case Enter keeps the old password in use.
    const auto answer = dialogs().message(this, QMessageBox::Warning, _t("bk.pw_changed_title"),
                                          _t("bk.pw_changed_msg", {{"count", _backup_history.size()}}),
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        // Both fields are reset so that they match again. Should this handler run once more
        // because of it, the comparison with the stored password ends it.
        _bk_password->setText(q(stored));
        _bk_password2->setText(q(stored));
        _log(_t("bk.pw_restored"));
    } else {
        _log(_t("bk.pw_warn_remember"));
    }
}

void CloudBackupTab::_browse_nzb_dir() {
    const QString dir = dialogs().existing_folder(this, _t("backup.select_nzb_dir"));
    if (dir.isEmpty()) return;
    _bk_nzb_dir->setText(dir);
    // This folder is part of the saved settings. The two restore paths chosen below are not, so
    // those methods save nothing.
    _save_config();
}

void CloudBackupTab::_browse_restore_nzb() {
    // Starts in the folder set for the backups' own NZB files.
    const QString file = dialogs().open_file(this, _t("backup.select_restore_nzb"), _bk_nzb_dir->text().trimmed(),
                                             _t("file_dialog.nzb_files") + QStringLiteral(" (*.nzb)"));
    if (!file.isEmpty()) _rs_nzb->setText(file);
}

void CloudBackupTab::_browse_restore_dest() {
    const QString dir = dialogs().existing_folder(this, _t("backup.select_restore_dest"));
    if (!dir.isEmpty()) _rs_dest->setText(dir);
}

}  // namespace nimbex
