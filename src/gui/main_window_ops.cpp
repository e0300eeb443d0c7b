// The window's wiring to the controller, its entry operations, the status bar and the close policy.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <exception>

#include "src/constants.h"
#include "src/app/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/app/i_admin_lock.h"
#include "src/app/i_app_controller.h"
#include "src/app/i_download_queue_view.h"
#include "src/core/logging_manager.h"
#include "src/engine/delivery_keeper.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/dialog_service.h"
#include "src/gui/main_window.h"
#include "src/gui/page_hooks.h"
#include "src/gui/shown_refresh.h"
#include "src/gui/stats_text.h"
#include "src/gui/tabs/cloud_backup_tab.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/tray_icon.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Built on the first call, so logging does not depend on the order in which static objects of
// other files are set up.
const Logger& log() {
    static const Logger l("src.gui.main_window");
    return l;
}

// A key missing from the map reads as 0, here and in real_of, so a partial stats map shows zeros.
long long int_of(const QVariantMap& stats, const char* key) { return stats.value(key, 0).toLongLong(); }
double real_of(const QVariantMap& stats, const char* key) { return stats.value(key, 0.0).toDouble(); }

}  // namespace

// ---- controller wiring and entry operations

void MainWindow::set_controller(IAppController* ctrl) {
    // A null controller leaves the slot free, so a real one can still be assigned later.
    if (!ctrl) return;
    if (_controller) {
        log().warning("Controller already assigned; a second assignment is ignored.");
        return;
    }
    _controller = ctrl;
    _queue_tab->set_controller(ctrl);
    _dashboard_tab->set_controller(ctrl);
    IDownloadQueueView* dl_view = download_view();
    // The page factory can be replaced, so a page need not implement its hooks interface; the cast
    // then gives null and that piece of wiring is skipped.
    if (auto* dashboard = dynamic_cast<DashboardHooks*>(_dashboard_tab); dashboard && dl_view) {
        dashboard->set_download_tab(dl_view);
    }
    _settings_container->set_controller(ctrl);
    _vpn_tab->set_controller(ctrl);
    // The connection budget decides for both: without one the download page gets neither the
    // budget nor the mutex.
    if (ctrl->connection_budget()) {
        if (auto* dl = dynamic_cast<DownloadHooks*>(_download_tab)) {
            dl->set_shared_limits(ctrl->connection_budget(), ctrl->sevenz_mutex());
        }
    }
    // The local handle is moved into the page; stop_work asks the controller for the keeper again
    // when it needs it.
    if (auto keeper = ctrl->delivery_keeper()) {
        if (auto* dl = dynamic_cast<DownloadHooks*>(_download_tab)) dl->set_delivery_keeper(std::move(keeper));
    }
    if (dl_view) ctrl->set_download_target(dl_view);
    connect(ctrl, &IAppController::queue_stats_updated, this, &MainWindow::_update_statusbar);
    if (QObject* source = dl_view ? dl_view->stats_source() : nullptr) {
        // The source is known here just as a QObject, so the signal is looked up by its text at
        // run time. A changed name or signature still compiles and shows up as this warning.
        if (!connect(source, SIGNAL(dl_stats_updated(QVariantMap)), this, SLOT(_update_dl_statusbar(QVariantMap)))) {
            log().warning("The download page offers no dl_stats_updated(QVariantMap) signal.");
        }
    }
    if (auto* auto_post = dynamic_cast<AutoPostHooks*>(_auto_post_tab)) {
        if (ForumPostQueue* queue = auto_post->poster_queue()) {
            // The lambda keeps the bare queue pointer, and the connection is tied to the window
            // and the controller, not to the queue. The queue therefore has to live as long as
            // both can still deliver the signal.
            connect(ctrl, &IAppController::forum_post_queued, this,
                    [queue](const Json& upload_data, const Json& profile) { queue->add_to_queue(upload_data, profile); });
        }
    }
    log().info("Controller connected to MainWindow.");
}

void MainWindow::_show_page_directly(PageId id) {
    // The numeric value of PageId doubles as the index in the page stack, so the order of the enum
    // and the order of the stacked pages must agree.
    const int target = static_cast<int>(id);
    // Leaving the settings page saves it, whichever way it is left.
    if (_pages->currentIndex() == static_cast<int>(PageId::Settings) && target != _pages->currentIndex()) {
        if (auto* settings = dynamic_cast<SettingsHooks*>(_settings_container)) settings->save_all();
    }
    _pages->setCurrentIndex(target);
    _select_row_silently(_row_for_page(target));
}

void MainWindow::_bring_to_front() {
    // The window may be hidden in the tray, so it is shown before it is raised and given the
    // focus.
    show();
    raise();
    activateWindow();
}

void MainWindow::open_nzb_files(const QStringList& nzb_paths) {
    // An empty list changes nothing: the current page stays and the window is not brought forward.
    if (nzb_paths.isEmpty()) return;
    _show_page_directly(PageId::Download);
    if (IDownloadQueueView* view = download_view()) {
        for (const QString& path : nzb_paths) view->add_nzb_file(path);
    }
    _bring_to_front();
}

void MainWindow::handle_nzblnk(const NzbLink& link) {
    _show_page_directly(PageId::Download);
    if (auto* dl = dynamic_cast<DownloadHooks*>(_download_tab)) dl->add_nzblnk(link);
    _bring_to_front();
    // The title goes through the mask before it is logged, so the log does not get it raw.
    log().info("NZBLNK handled: {}", secrets::mask_nzb_reference(link.title));
}

void MainWindow::show_start_notices() {
    if (_start_notices_shown) return;
    // Set before the first dialog opens, so a call that arrives while a notice is still up returns
    // at once.
    _start_notices_shown = true;
    // The conditional yields a temporary optional; binding it to a const reference keeps it alive
    // to the end of the if. A settings notice does not end the method, so a database notice can
    // follow it.
    if (const auto& problem = _config ? _config->start_problem() : std::nullopt) {
        const bool aside = problem->kind == SettingsProblem::Kind::KeptAside;
        _dialogs().warning(this, _t(aside ? "mw.settings_kept_aside_title" : "mw.settings_not_kept_title"),
                           _t(aside ? "mw.settings_kept_aside_msg" : "mw.settings_not_kept_msg",
                              {{"file", problem->file.string()}, {"reason", problem->reason}}));
    }
    if (!_db) return;
    if (const auto& unopened = _db->stands_in_for()) {
        _dialogs().warning(this, _t("mw.db_unopened_title"),
                           _t("mw.db_unopened_msg", {{"file", unopened->file.string()}, {"reason", unopened->reason}}));
        return;
    }
    if (!_db->kept_aside()) return;
    _dialogs().warning(this, _t("mw.db_kept_aside_title"),
                       _t("mw.db_kept_aside_msg", {{"file", _db->kept_aside()->string()}}));
}

void MainWindow::toggle_global_pause() {
    if (_controller) _controller->toggle_global_pause();
    log().info("Global pause toggled.");
}

// ---- status bar


void MainWindow::_setup_statusbar() {
    // The labels are made without a parent: setStatusBar gives the bar to the window, and
    // addPermanentWidget gives each label to the bar, which then deletes it.
    _statusbar = new QStatusBar();
    setStatusBar(_statusbar);
    auto make = [this](const char* name, const QString& text) {
        auto* label = new QLabel(text);
        label->setObjectName(name);
        return label;
    };
    _status_queue = make("statusQueue", _t("status.queue", {{"count", 0}}));
    _status_speed = make("statusSpeed", _t("status.speed", {{"speed", size_words_utf8(_ctx.translator, "0 B/s")}}));
    _status_remaining = make("statusRemaining", _t("status.remaining", {{"remaining", size_words_utf8(_ctx.translator, "0 GB")}}));
    _status_eta = make("statusEta", _t("status.eta", {{"eta", "--:--:--"}}));
    for (QLabel* label : {_status_queue, _status_speed, _status_remaining, _status_eta})
        _statusbar->addPermanentWidget(label, 0);
    auto* separator = new QLabel(QStringLiteral("\u2502"));
    separator->setStyleSheet("color: #2a2a44; margin: 0 4px;");
    _statusbar->addPermanentWidget(separator, 0);
    _status_dl_queue = make("statusDlQueue", _t("status.dl_queue", {{"count", 0}}));
    _status_dl_speed = make("statusDlSpeed", QString());
    _statusbar->addPermanentWidget(_status_dl_queue, 0);
    _statusbar->addPermanentWidget(_status_dl_speed, 0);
}

void MainWindow::_update_statusbar(const QVariantMap& stats) {
    // The figures come every half second whether or not they changed.
    if (_shown_stats && same_figures(*_shown_stats, stats)) return;
    // QVariantMap is implicitly shared, so keeping the figures for the next comparison makes no
    // deep copy.
    _shown_stats = stats;
    // Running uploads count as pending in the text: 3 pending and 2 active show as 5.
    const long long pending = int_of(stats, "pending") + int_of(stats, "active");
    const long long duplicates = int_of(stats, "duplicates");
    QStringList parts{_t("status.pending", {{"count", pending}}),
                      _t("status.completed", {{"count", int_of(stats, "completed")}})};
    // Pending and completed appear even at zero, duplicates just above zero. With 5, 2 and 0 the
    // summary has two parts joined by a bar.
    if (duplicates > 0) parts << _t("status.duplicates", {{"count", duplicates}});
    _status_queue->setText(_t("status.queue_summary", {{"items", parts.join(" | ").toStdString()}}));
    _status_speed->setText(
        _t("status.speed", {{"speed", size_words_utf8(_ctx.translator, text::status_upload_speed(real_of(stats, "total_speed_bps")))}}));
    _status_remaining->setText(_t("status.remaining", {{"remaining", size_words_utf8(_ctx.translator, remaining_gb_text(stats) + " GB")}}));
    _status_eta->setText(_t("status.eta", {{"eta", text::clock_hms(real_of(stats, "eta_seconds"))}}));
}

void MainWindow::_update_dl_statusbar(const QVariantMap& stats) {
    const long long pending = int_of(stats, "pending");
    const long long completed = int_of(stats, "completed");
    QStringList parts;
    // Unlike the upload half, zero counts are dropped here. With 0 pending and 4 completed the
    // completed part stands alone after the arrow; with both at zero the starting text comes back.
    if (pending != 0) parts << _t("status.pending", {{"count", pending}});
    if (completed != 0) parts << _t("status.completed", {{"count", completed}});
    _status_dl_queue->setText(parts.isEmpty() ? _t("status.dl_queue", {{"count", 0}})
                                              : QStringLiteral("\u2B07 ") + parts.join(" | "));
    const std::string speed = text::status_download_speed(real_of(stats, "speed_bps"));
    // An empty speed text clears the label, so no arrow is left standing without a figure.
    _status_dl_speed->setText(speed.empty() ? QString() : QStringLiteral("\u2B07 ") + size_words(_ctx.translator, speed));
}

// ---- close policy and the save-and-stop routine

void MainWindow::closeEvent(QCloseEvent* event) {
    // A quit already ran the policy: the window just closes.
    if (_quitting) {
        event->accept();
        return;
    }
    // Refused and HiddenToTray both ignore the event. In the second case the policy has already
    // hidden the window, and accepting would go on to end the program.
    if (_run_close_policy(true) != CloseOutcome::Closed) {
        event->ignore();
        return;
    }
    event->accept();
    // Set before quit, so a later close event or request_quit does not run the policy again.
    _quitting = true;
    // The program ends with this window, not with its last visible window: a dialog closed while
    // the window sits in the tray never ends it.
    QCoreApplication::quit();
}

bool MainWindow::request_quit(bool ask) {
    // A quit already under way counts as success, without a second question or save.
    if (_quitting) return true;
    if (_run_close_policy(false, ask) == CloseOutcome::Refused) return false;
    // Must be set before close(): closeEvent then accepts at once. Otherwise it would run the
    // policy a second time, with the question and the tray allowed. That early path does not call
    // quit, so it is called here.
    _quitting = true;
    close();
    QCoreApplication::quit();
    return true;
}

bool MainWindow::request_restart() {
    // Set before the quit, so the flag is already true when the event loop ends. A refusal takes
    // it back, or a later ordinary quit would restart the program. If a quit is already under way,
    // the flag turns it into a restart.
    _restart_requested = true;
    if (request_quit()) return true;
    _restart_requested = false;
    return false;
}

MainWindow::CloseOutcome MainWindow::_run_close_policy(bool allow_tray, bool ask) {
    // After a factory reset the program ends: no question, no tray, nothing saved.
    if (_FACTORY_RESET_DONE) {
        _stop_all_timers();
        if (_tray) _tray->hide();
        return CloseOutcome::Closed;
    }
    // With `ask` false the tasks are not even looked up. No is the default button and anything but
    // Yes refuses, before a setting is saved or a timer stopped.
    if (ask && _has_active_tasks()) {
        const auto answer = _dialogs().message(this, QMessageBox::Warning, _t("mw.upload_running_title"),
                                               _t("mw.upload_running_msg"), QMessageBox::Yes | QMessageBox::No,
                                               QMessageBox::No);
        if (answer != QMessageBox::Yes) return CloseOutcome::Refused;
    }
    // Saved before the tray decision, so hiding keeps the edits too and minimize_to_tray is read
    // after the settings page has stored its values.
    _save_settings();
    const bool to_tray = allow_tray && _config && _config->get_bool("minimize_to_tray", false) && can_hide_to_tray();
    if (to_tray) {
        // Hiding leaves the page timers, the update thread and the controller running; they are
        // stopped on the closing path below.
        hide();
        // The balloon is a courtesy: if showing it throws, the window still stays hidden and the
        // outcome is the same.
        try {
            _tray->showMessage(APP_NAME, _t("mw.tray_running"),
                               QSystemTrayIcon::Information, 2000);
        } catch (...) {
        }
        return CloseOutcome::HiddenToTray;
    }
    _stop_all_timers();
    if (_tray) _tray->hide();
    return CloseOutcome::Closed;
}

// Stops the work but neither saves the settings nor closes the window. The timers go first, then
// the controller, the download page and the backup page.
void MainWindow::stop_work() {
    log().info("Stopping every upload and download run.");
    _stop_all_timers();
    // The waits below may take a moment (a download ending, a file being moved): the window says
    // so before it waits.
    auto* downloads = dynamic_cast<DownloadTab*>(_download_tab);
    const auto keeper = _controller ? _controller->delivery_keeper() : nullptr;
    if ((downloads && downloads->download_running()) || (keeper && keeper->busy())) {
        _statusbar->showMessage(_t("mw.stopping_work"));
        // repaint() draws at once. An ordinary update would wait for the event loop, which the
        // waits below hold up.
        _statusbar->repaint();
    }
    // The controller first: no feed hands the download page a new job while it stops.
    if (_controller) {
        // A failing controller is logged and passed over, so the download and backup pages are
        // still stopped.
        try {
            _controller->stop();
        } catch (const std::exception& e) {
            log().warning("Controller stop error: {}", e.what());
        }
    }
    if (downloads) downloads->shutdown();
    if (auto* backup = dynamic_cast<CloudBackupTab*>(page(PageId::CloudBackup))) backup->stop_runs();
    // Asked after the waits, so whatever is still listed outlasted them; it is logged and not
    // waited for again.
    for (const auto& folder : UsenetDownloader::runs_in_progress())
        log().warning("A download did not stop in time and is still running: {}",
                      folder.empty() ? std::string("(no folder yet)") : folder.string());
}

bool MainWindow::_has_active_tasks() const {
    if (!_controller) return false;
    try {
        // If reading the snapshots throws, the answer is false and the quit goes on without the
        // question.
        return has_busy_task(_controller->get_all_snapshots());
    } catch (...) {
    }
    return false;
}

void MainWindow::_save_settings() {
    try {
        // The settings page hands over its edits first, then the store is written. An exception is
        // logged and does not stop the close.
        if (auto* settings = dynamic_cast<SettingsHooks*>(_settings_container)) settings->save_all();
        if (_config) _config->save();
    } catch (const std::exception& e) {
        log().error("Failed to save settings on close: {}", e.what());
    }
}

void MainWindow::_stop_all_timers() {
    for (int i = 0; i < _pages->count(); ++i) {
        auto* page = qobject_cast<Page*>(_pages->widget(i));
        if (!page) continue;
        for (QTimer* timer : page->pageTimers()) stop_refresh_timer(timer);
    }
    // The QPointer turns null once the thread object is deleted, so a finished and deleted update
    // check is skipped.
    if (_update_thread) {
        // A thread that does not finish in time is left running; its owner deletes it once it has.
        _update_thread->quit();
        _update_thread->wait(1000);
    }
}

}  // namespace nimbex
