#pragma once
// The program's one window: frameless title bar, sidebar navigation with the admin lock, the page
// stack, the status bar and the tray icon; it wires the pages to the controller and owns the one
// save-and-stop routine that every way of quitting runs.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include "src/app/i_admin_lock.h"
#include "src/gui/page_context.h"
#include "src/gui/pages.h"
#include "src/utils/nzblnk_parser.h"

class QBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QScreen;
class QStackedWidget;
class QStatusBar;
class QVBoxLayout;

namespace nimbex {

class IAppController;
class IDownloadQueueView;
class TitleBar;
class TrayIcon;

// What start-up leaves empty and tests replace: empty members get the program's own.
struct WindowServices {
    DialogService* dialogs = nullptr;
    DesktopOpener* desktop = nullptr;
    std::unique_ptr<IAdminLock> admin_lock;  // null: the admin lock of the settings store
    PageFactory page_factory;                // empty: make_page
    std::function<bool()> tray_available;    // empty: QSystemTrayIcon::isSystemTrayAvailable
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(std::filesystem::path app_root, std::filesystem::path data_dir, SecurityManager* security,
               ConfigManager* config, Database* database, Translator* translator = nullptr,
               WindowServices services = {});
    ~MainWindow() override;

    // The controller is assigned once, before the window is shown; a second assignment is refused.
    IAppController* controller() const { return _controller; }
    void set_controller(IAppController* ctrl);

    // NZB files and NZBLNK links from the command line or a second instance: shown on the
    // download page, window brought to the front.
    void open_nzb_files(const QStringList& nzb_paths);
    void handle_nzblnk(const NzbLink& link);
    void toggle_global_pause();

    // The one save-and-stop routine: asks while uploads run, saves the settings unless a factory
    // reset ran, stops the page timers, the update thread and the tray icon, and ends the event
    // loop. Never hides to the tray. False when the user chose to keep running. `ask` false: no
    // question (a signal is already the answer); running uploads stop as after a Yes.
    bool request_quit(bool ask = true);
    // The same, and main then replaces the process with a fresh start.
    bool request_restart();
    bool restart_requested() const { return _restart_requested; }
    // Before a factory reset: the page timers, the update check, the download page's run and
    // deliveries (cancelled and waited for), the backup page's runs and the controller's uploads,
    // watch folders and feeds stop, each waited for as a quit waits. Nothing starts them again.
    void stop_work();
    // Hiding to the tray needs a tray to come back from.
    bool can_hide_to_tray() const;
    // What start-up had to set aside (a damaged database), told once per run.
    void show_start_notices();

    // The running update check; asked to quit (and waited for up to 1 s) on every quit path.
    void set_update_thread(QThread* thread) { _update_thread = thread; }

    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }

    // The default size and its minimum where the screen's free area holds them; on a smaller
    // screen that area, the window placed inside it. Called once when the window is built.
    static constexpr QSize DEFAULT_SIZE{1400, 900};
    static constexpr QSize MINIMUM_SIZE{1200, 800};
    void fit_to_screen(QScreen* screen);

    // Reading the window's parts (tests, and pages that reach the download page).
    Page* page(PageId id) const;
    IDownloadQueueView* download_view() const;
    QListWidget* nav_list() const { return _nav_list; }
    QStackedWidget* pages() const { return _pages; }
    TitleBar* title_bar() const { return _titlebar; }
    TrayIcon* tray() const { return _tray; }
    // The page a navigation row shows, or -1 for a separator.
    int page_for_row(int row) const;
    const PageContext& page_context() const { return _ctx; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void _on_nav_changed(int index);
    void _on_lock_btn_clicked();
    void _update_statusbar(const QVariantMap& stats);
    void _update_dl_statusbar(const QVariantMap& stats);

private:
    enum class CloseOutcome { Refused, HiddenToTray, Closed };

    void _setup_window();
    static QScreen* _opening_screen();
    void _setup_tabs();
    void _build_sidebar(QBoxLayout* row);
    void _build_pages();
    void _setup_statusbar();
    void _setup_tray();
    void _apply_lock_state();
    void _update_lock_button();

    // Shows a page without the navigation handler, the highlight following it.
    void _show_page_directly(PageId id);
    void _bring_to_front();
    void _select_row_silently(int row);
    int _row_for_page(int page_idx) const;

    CloseOutcome _run_close_policy(bool allow_tray, bool ask = true);
    bool _has_active_tasks() const;
    void _save_settings();
    void _stop_all_timers();
    DialogService& _dialogs() const { return _ctx.dialog_service(); }

    std::filesystem::path _app_root;
    std::filesystem::path _data_dir;
    SecurityManager* _security;
    ConfigManager* _config;
    Database* _db;
    Translator* _tr;
    std::unique_ptr<IAdminLock> _admin_lock;
    PageFactory _page_factory;
    std::function<bool()> _tray_available;
    PageContext _ctx;

    QWidget* _central = nullptr;
    QVBoxLayout* _main_layout = nullptr;
    TitleBar* _titlebar = nullptr;
    QListWidget* _nav_list = nullptr;
    std::map<int, int> _nav_to_page;
    QPushButton* _lock_btn = nullptr;
    QStackedWidget* _pages = nullptr;
    Page* _dashboard_tab = nullptr;
    Page* _queue_tab = nullptr;
    Page* _download_tab = nullptr;
    Page* _vpn_tab = nullptr;
    Page* _settings_container = nullptr;
    Page* _auto_post_tab = nullptr;

    QStatusBar* _statusbar = nullptr;
    QLabel* _status_queue = nullptr;
    QLabel* _status_speed = nullptr;
    QLabel* _status_remaining = nullptr;
    QLabel* _status_eta = nullptr;
    QLabel* _status_dl_queue = nullptr;
    QLabel* _status_dl_speed = nullptr;
    std::optional<QVariantMap> _shown_stats;  // what the upload half shows: the same figures again change nothing

    TrayIcon* _tray = nullptr;
    IAppController* _controller = nullptr;
    QPointer<QThread> _update_thread;
    bool _restart_requested = false;
    bool _start_notices_shown = false;
    bool _quitting = false;
    QObject* _polish_later = nullptr;  // holds back the hidden pages' styling until the first frame
};

}  // namespace nimbex
