/*
 * Builds the main window and steers what it shows: a title bar of its own, a sidebar list with the
 * admin-lock button, and a stack of pages. The constructor fills the context handed to the pages,
 * then sets up the parts in an order where later ones use earlier ones. A change of sidebar row is
 * mapped to a page index, passes the admin lock and only then switches the stack. Page ids double
 * as stack indices, while sidebar rows are counted separately because separators take rows too.
 * Styling of hidden pages is held back until the first frame is drawn.
 */
#include "src/gui/main_window.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>
#include <system_error>

#include "src/constants.h"
#include "src/app/admin_lock.h"
#include "src/app/i_admin_lock.h"
#include "src/app/i_download_queue_view.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/first_frame.h"
#include "src/gui/grow_to_contents.h"
#include "src/gui/page_hooks.h"
#include "src/gui/title_bar.h"
#include "src/gui/tray_icon.h"

namespace nimbex {

namespace {

// A separator's `page` is never read: only rows with a glyph enter the row-to-page map.
struct NavEntry {
    const char* glyph;  // null: a separator row
    const char* key;
    PageId page;
};

// The sidebar rows, top to bottom. Rows are not page indices: settings (page 7) sits below
// auto-post and webhooks.
const NavEntry NAV_ENTRIES[] = {
    {"\U0001F4CA", "nav.dashboard", PageId::Dashboard},
    {"\U0001F4E4", "nav.upload", PageId::Queue},
    {"\u2B07", "nav.download", PageId::Download},
    {"\u2601", "nav.backup", PageId::CloudBackup},
    {"\U0001F4C8", "nav.stats", PageId::Stats},
    {nullptr, nullptr, PageId::Dashboard},
    {"\U0001F6E1", "nav.vpn", PageId::Vpn},
    {"\U0001F517", "nav.remote", PageId::RemoteInput},
    {nullptr, nullptr, PageId::Dashboard},
    {"\U0001F4DD", "nav.autopost", PageId::AutoPost},
    {nullptr, nullptr, PageId::Dashboard},
    {"\U0001F514", "nav.webhooks", PageId::Webhooks},
    {nullptr, nullptr, PageId::Dashboard},
    {"\u2699", "nav.settings", PageId::Settings},
    {"\U0001F6DF", "nav.support", PageId::Support},
};

// Added to and removed from a row's text as one piece, so _apply_lock_state can run any number of
// times without piling up padlocks.
const QString LOCK_SUFFIX = QStringLiteral("  \U0001F512");
const QColor LOCKED_ROW("#555566");
// The same colour as a plain item in NAV_STYLE.
const QColor PLAIN_ROW("#8888aa");

// Plain items carry a transparent left border as wide as the selected one's, 3px, so the text does
// not shift when a row is selected.
const char* const NAV_STYLE =
    "QListWidget { background: transparent; border: none; outline: none; font-size: 13px; }"
    "QListWidget::item { color: #8888aa; padding: 10px 14px; border-left: 3px solid transparent; }"
    "QListWidget::item:selected { color: #00d4ff; background-color: #1a1a2e; border-left: 3px solid #00d4ff; }"
    "QListWidget::item:hover:!selected { color: #bbbbdd; background-color: #12122a; }";

// Looks of the admin-lock button: background, colour, border, hover background, hover border,
// hover colour (empty: unchanged).
struct LockLook {
    const char* bg;
    const char* color;
    const char* border;
    const char* hover_bg;
    const char* hover_border;
    const char* hover_color;
};
// Worn while the lock is on.
const LockLook LOCK_RED = {
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 rgba(183,28,28,0.3), stop:1 rgba(229,57,53,0.3))", "#ff5252",
    "1px solid #5a1a1a", "rgba(255,82,82,0.2)", "#ff5252", ""};
// Worn while unlocked with a password set, so the lock can be told apart from one never set up.
const LockLook LOCK_GREEN = {
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 rgba(0,230,118,0.15), stop:1 rgba(0,212,255,0.15))", "#00e676",
    "1px solid #1a3a2a", "rgba(0,230,118,0.2)", "#00e676", ""};
// Worn while unlocked with no password set.
const LockLook LOCK_NEUTRAL = {"transparent", "#8888aa", "1px solid #2a2a44", "rgba(0,212,255,0.08)", "#00d4ff",
                               "#00d4ff"};

// Builds the hover rule first and puts it in whole as %4; the text colour joins it only where the
// look names one.
QString lock_style(const LockLook& look) {
    QString hover = QStringLiteral("background: %1; border-color: %2;").arg(look.hover_bg, look.hover_border);
    if (*look.hover_color) hover += QStringLiteral(" color: %1;").arg(look.hover_color);
    return QStringLiteral(
               "QPushButton#adminLockBtn { background: %1; color: %2; border: %3; border-radius: 6px;"
               " font-size: 12px; font-weight: bold; padding: 6px 14px; margin: 4px 8px; }"
               "QPushButton#adminLockBtn:hover { %4 }")
        .arg(look.bg, look.color, look.border, hover);
}

// The error_code form does not throw: a missing or unreadable path counts as no file, and the
// caller goes on without the picture.
bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

QString path_text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Holds back the styling Qt asks for each new widget of a page not shown yet, until the window's
// first frame is drawn: polishing the ten hidden pages first would delay that frame. Released, the
// requests go out as Qt made them; a page shown before then is styled as it is shown.
class PolishLater : public QObject {
public:
    PolishLater(QStackedWidget* pages, QObject* parent) : QObject(parent), _pages(pages) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~PolishLater() override { QCoreApplication::instance()->removeEventFilter(this); }

    void release() {
        // The filter goes first; still installed, it would catch the requests posted below a
        // second time.
        QCoreApplication::instance()->removeEventFilter(this);
        for (const QPointer<QWidget>& w : std::exchange(_held, {}))
            if (w) QCoreApplication::postEvent(w, new QEvent(QEvent::PolishRequest));
        // Good for one release: the object deletes itself once control is back in the event loop.
        deleteLater();
    }

protected:
    // Climbs from the widget to the ancestor that sits directly in the stack, which is its page.
    // Widgets outside the stack, such as the title bar, end at null and pass, as do those of the
    // current page.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::PolishRequest || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        QWidget* page = widget;
        while (page && page->parentWidget() != _pages) page = page->parentWidget();
        if (!page || page == _pages->currentWidget()) return false;
        _held.push_back(widget);
        // Swallows the request, so `_held` is the only record that this widget still waits for its
        // styling.
        return true;
    }

private:
    QStackedWidget* _pages;
    // Weak pointers: a widget deleted while it waits turns null and is skipped on release.
    std::vector<QPointer<QWidget>> _held;
};

// The window's admin lock over the settings store; a window without a store has none.
std::unique_ptr<IAdminLock> make_admin_lock(ConfigManager* config) {
    if (!config) return std::make_unique<NoAdminLock>();
    return std::make_unique<AdminLock>(config);
}

}  // namespace

// A service the caller leaves out gets its default: a lock over `config`, the standard page
// factory, Qt's own tray check. The order of the calls in the body matters: the context must be
// complete before _setup_tabs hands it to the pages, and _apply_lock_state needs the sidebar rows.
MainWindow::MainWindow(std::filesystem::path app_root, std::filesystem::path data_dir, SecurityManager* security,
                       ConfigManager* config, Database* database, Translator* translator, WindowServices services)
    : QMainWindow(nullptr),
      _app_root(std::move(app_root)),
      _data_dir(std::move(data_dir)),
      _security(security),
      _config(config),
      _db(database),
      _tr(translator),
      _admin_lock(services.admin_lock ? std::move(services.admin_lock) : make_admin_lock(config)),
      _page_factory(services.page_factory ? std::move(services.page_factory) : PageFactory(make_page)),
      _tray_available(services.tray_available ? std::move(services.tray_available)
                                              : std::function<bool()>(QSystemTrayIcon::isSystemTrayAvailable)) {
    _ctx.config = _config;
    _ctx.database = _db;
    _ctx.security = _security;
    _ctx.translator = _tr;
    _ctx.app_root = _app_root;
    _ctx.data_dir = _data_dir;
    _ctx.dialogs = services.dialogs;
    _ctx.desktop = services.desktop;
    _ctx.request_restart = [this] { return request_restart(); };
    _ctx.stop_work = [this] { stop_work(); };
    _setup_window();
    _setup_tabs();
    _setup_statusbar();
    _setup_tray();
    _apply_lock_state();
    // Made after the stack it compares against. Qt posts polish requests rather than sending them
    // at once, so those of the pages just built are still caught when the event loop gets to them.
    _polish_later = new PolishLater(_pages, this);
}

MainWindow::~MainWindow() = default;

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!_polish_later) return;
    // Styled once the first frame is on the screen: until then only the shown page needs it.
    QPointer<QObject> later = _polish_later;
    // Cleared so that only the first show schedules the release; a window hidden and shown again
    // returns above.
    _polish_later = nullptr;
    when_first_drawn(this, [later] {
        // The filter is a child of the window, so it may be gone before the frame is drawn; the
        // weak pointer is null then.
        if (later) static_cast<PolishLater*>(later.data())->release();
    });
}

void MainWindow::_setup_window() {
    const QString title = QStringLiteral("%1 v%2").arg(APP_NAME, APP_VERSION);
    setWindowTitle(title);
    // Sets the least size and the opening size, and centres the window on the screen under the
    // mouse.
    fit_to_screen(_opening_screen());
    // Without the system's frame, the TitleBar made below supplies the title and the minimize,
    // maximize and close buttons.
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    const auto icon_path = _app_root / ICON_PATH;
    if (regular_file(icon_path)) setWindowIcon(QIcon(path_text(icon_path)));
    _central = new QWidget(this);
    setCentralWidget(_central);
    _main_layout = new QVBoxLayout(_central);
    _main_layout->setContentsMargins(0, 0, 0, 0);
    _main_layout->setSpacing(0);
    _titlebar = new TitleBar(this, title);
    _main_layout->addWidget(_titlebar);
    // The title bar's glyph buttons, named for screen readers.
    const std::pair<const char*, const char*> title_buttons[] = {
        {"titleMinBtn", "a11y.minimize"}, {"titleMaxBtn", "a11y.maximize"}, {"titleCloseBtn", "a11y.close"}};
    for (const auto& [name, key] : title_buttons) {
        // Found by object name; a button that is not there is passed over.
        if (auto* button = _titlebar->findChild<QPushButton*>(name)) button->setAccessibleName(_t(key));
    }
}

// Falls back to the primary screen when the mouse is on none. The result can still be null, which
// fit_to_screen handles.
QScreen* MainWindow::_opening_screen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    return screen ? screen : QGuiApplication::primaryScreen();
}

// Sizes the window for `screen` and centres it there. With no screen it takes the default sizes
// and leaves the position alone.
void MainWindow::fit_to_screen(QScreen* screen) {
    QSize size = DEFAULT_SIZE;
    QSize minimum = MINIMUM_SIZE;
    if (!screen) {
        setMinimumSize(minimum);
        resize(size);
        return;
    }
    // A window larger than its screen hides its title-bar buttons and status bar out of reach:
    // where the screen's free area is smaller, the window takes that area and its pages scroll.
    const QRect area = screen->availableGeometry();
    // Each side is bounded by itself: a wish of 1400x900 on a free area of 1366x1000 becomes
    // 1366x900.
    size = size.boundedTo(area.size());
    // The minimum shrinks too, or it would push the window back over the edge of a small screen.
    minimum = minimum.boundedTo(area.size());
    setMinimumSize(minimum);
    resize(size);
    // Counts from the area's own corner, which need not be 0,0 on a second screen: a window 1400
    // wide in an area 1920 wide that starts at x 1920 lands at 1920 + 520 / 2 = 2180.
    move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

void MainWindow::_setup_tabs() {
    // The rows stand in the window before anything is put into them: a widget moved into a styled
    // window later is styled again with everything it holds.
    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    _main_layout->addLayout(body);
    _build_sidebar(body);
    auto* right = new QVBoxLayout();
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    body->addLayout(right);
    _pages = new QStackedWidget(_central);
    _pages->setObjectName("pageStack");
    right->addWidget(_pages, 1);
    // The pages must stand before the list is connected, because _on_nav_changed switches the
    // stack.
    _build_pages();
    connect(_nav_list, &QListWidget::currentRowChanged, this, &MainWindow::_on_nav_changed);
    // Selected after the connection on purpose: the change from no row to row 0 runs
    // _on_nav_changed, so the opening page goes through the same lock check and refresh as a
    // click.
    _nav_list->setCurrentRow(0);
}

// Fills the sidebar from top to bottom (logo, page list, lock button) and records in
// `_nav_to_page` which list row opens which page.
void MainWindow::_build_sidebar(QBoxLayout* row) {
    auto* sidebar = new QWidget(_central);
    sidebar->setObjectName("sidebar");
    sidebar->setFixedWidth(220);
    sidebar->setStyleSheet("QWidget { background-color: #0d0d1a; }");
    row->addWidget(sidebar);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* logo = new QLabel(sidebar);
    logo->setObjectName("sidebarLogo");
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet("padding: 16px 10px 8px 10px; background: transparent;");
    const auto logo_path = _app_root / LOGO_PATH;
    // Without the image file the label stays empty but keeps its place in the layout.
    if (regular_file(logo_path)) {
        logo->setPixmap(QPixmap(path_text(logo_path)).scaledToWidth(180, Qt::SmoothTransformation));
    }
    layout->addWidget(logo);

    _nav_list = new QListWidget(sidebar);
    _nav_list->setObjectName("navList");
    _nav_list->setAccessibleName(_t("a11y.pages"));
    _nav_list->setStyleSheet(NAV_STYLE);
    // Counts separators as well, so the map's keys are the list's own row numbers: the separator
    // after the statistics row is row 5, which makes the VPN entry row 6.
    int row_index = 0;
    for (const NavEntry& entry : NAV_ENTRIES) {
        auto* item = new QListWidgetItem();
        if (!entry.glyph) {
            // No flags means it cannot be selected, and _apply_lock_state tells a separator by the
            // same mark.
            item->setFlags(Qt::NoItemFlags);
            item->setSizeHint(QSize(0, 8));
        } else {
            item->setText(QString::fromUtf8(entry.glyph) + "  " + _t(entry.key));
            // Set once from the text without a padlock; later lock changes alter only the shown
            // text and the description.
            item->setData(Qt::AccessibleTextRole, spoken_words(item->text()));
            _nav_to_page[row_index] = static_cast<int>(entry.page);
        }
        _nav_list->addItem(item);
        ++row_index;
    }
    layout->addWidget(_nav_list);

    _lock_btn = new QPushButton(_t("sidebar.admin"), sidebar);
    _lock_btn->setObjectName("adminLockBtn");
    _lock_btn->setMinimumHeight(38);
    _lock_btn->setCursor(Qt::PointingHandCursor);
    connect(_lock_btn, &QPushButton::clicked, this, &MainWindow::_on_lock_btn_clicked);
    layout->addWidget(_lock_btn);
    // Asks the admin lock for its state, which the constructor's initialiser list has already
    // made.
    _update_lock_button();
}

// Creates the pages in one order and stacks them in another, then wires them to each other.
// PAGE_BUILD_ORDER has to name every id below PAGE_COUNT, or the lookup that fills the stack would
// yield a null page.
void MainWindow::_build_pages() {
    std::map<PageId, Page*> built;
    for (PageId id : PAGE_BUILD_ORDER) {
        Page* page = _page_factory(id, _ctx, _pages);
        // A factory may return null for a page it does not make; a placeholder takes its place so
        // that the stack has no gap.
        if (!page) page = new PlaceholderPage(_ctx, id, _pages);
        built[id] = page;
    }
    // Added by id value, whatever the build order was: page() and _on_nav_changed use the id as
    // the stack index.
    for (int i = 0; i < PAGE_COUNT; ++i) _pages->addWidget(built[static_cast<PageId>(i)]);
    for (const auto& entry : built) {
        name_fields(entry.second, _ctx);
        hold_field_hints(entry.second);
    }
    // A settings reset on one page (which shows the reset store itself): every other page shows
    // it too before anything is edited.
    for (const auto& entry : built) {
        // `origin` is captured per connection, so the page that sent the signal is left out and
        // does not reload what it already shows.
        connect(entry.second, &Page::store_reset, this, [this, origin = entry.second] {
            for (int i = 0; i < _pages->count(); ++i) {
                auto* other = qobject_cast<Page*>(_pages->widget(i));
                if (other && other != origin) other->reload_stored();
            }
        });
    }
    _dashboard_tab = built[PageId::Dashboard];
    _queue_tab = built[PageId::Queue];
    _download_tab = built[PageId::Download];
    _vpn_tab = built[PageId::Vpn];
    _settings_container = built[PageId::Settings];
    _auto_post_tab = built[PageId::AutoPost];
    // Comes after `_download_tab` is set, since download_view() reads it. The cast gives null for
    // a page without these hooks, a placeholder for one, and the step is skipped.
    if (auto* remote = dynamic_cast<RemoteInputHooks*>(built[PageId::RemoteInput])) remote->set_download_view(download_view());
}

Page* MainWindow::page(PageId id) const { return qobject_cast<Page*>(_pages->widget(static_cast<int>(id))); }

// Null when the download page does not implement the queue view.
IDownloadQueueView* MainWindow::download_view() const { return dynamic_cast<IDownloadQueueView*>(_download_tab); }

// Gives -1 for a separator and for -1, the row Qt reports when nothing is selected.
int MainWindow::page_for_row(int row) const {
    auto it = _nav_to_page.find(row);
    return it == _nav_to_page.end() ? -1 : it->second;
}

// The reverse lookup of page_for_row; -1 when no row opens the page.
int MainWindow::_row_for_page(int page_idx) const {
    for (const auto& [row, page] : _nav_to_page) {
        if (page == page_idx) return row;
    }
    return -1;
}

void MainWindow::_select_row_silently(int row) {
    if (row < 0) return;
    // With signals on, setCurrentRow would emit currentRowChanged and lead straight back into
    // _on_nav_changed.
    _nav_list->blockSignals(true);
    _nav_list->setCurrentRow(row);
    _nav_list->blockSignals(false);
}

// Takes a list row, not a page index. A locked page must be unlocked first; only then are the
// settings saved, the stack switched and the page being entered refreshed.
void MainWindow::_on_nav_changed(int index) {
    const int page_idx = page_for_row(index);
    if (page_idx < 0) return;
    if (_admin_lock->is_tab_locked(page_idx)) {
        if (!_dialogs().unlock_dialog(this, *_admin_lock, _data_dir)) {
            // Refused: the highlight goes back to the shown page without running this again.
            _select_row_silently(_row_for_page(_pages->currentIndex()));
            return;
        }
        // Unlocking affects the whole sidebar, so all rows and the button are redrawn, not just
        // the chosen row.
        _apply_lock_state();
    }
    // Leaving the settings page saves it, and before the switch: when the dashboard is next, its
    // watch folders are refreshed after the save.
    if (_pages->currentIndex() == static_cast<int>(PageId::Settings)) {
        if (auto* settings = dynamic_cast<SettingsHooks*>(_settings_container)) settings->save_all();
    }
    _pages->setCurrentIndex(page_idx);
    if (page_idx == static_cast<int>(PageId::Dashboard)) {
        if (auto* dashboard = dynamic_cast<DashboardHooks*>(_dashboard_tab)) dashboard->refresh_watch_folders();
    }
    if (page_idx == static_cast<int>(PageId::Settings)) {
        if (auto* settings = dynamic_cast<SettingsHooks*>(_settings_container)) settings->reload_watch_folders();
    }
}

// Brings every sidebar row and the lock button in line with the admin lock. Has to be called after
// anything that may change the lock, since nothing here listens for changes.
void MainWindow::_apply_lock_state() {
    const std::vector<int> locked_tabs = _admin_lock->get_locked_tabs();
    const bool is_locked = _admin_lock->is_locked();
    for (int row = 0; row < _nav_list->count(); ++row) {
        QListWidgetItem* item = _nav_list->item(row);
        if (!item || item->flags() == Qt::NoItemFlags) continue;
        const int page_idx = page_for_row(row);
        if (page_idx < 0) continue;
        QString text = item->text();
        // Starts from the bare text each time, so a row that was already marked does not get a
        // second padlock.
        text.remove(LOCK_SUFFIX);
        // Both conditions are needed: a page can be on the list of locked pages while the lock
        // itself is off, and its row then looks plain.
        const bool locked =
            is_locked && std::find(locked_tabs.begin(), locked_tabs.end(), page_idx) != locked_tabs.end();
        item->setText(locked ? text + LOCK_SUFFIX : text);
        // A screen reader hears the lock in words.
        item->setData(Qt::AccessibleDescriptionRole, locked ? _t("sidebar.locked") : QString());
        item->setForeground(locked ? LOCKED_ROW : PLAIN_ROW);
    }
    _update_lock_button();
}

// Shows one of three states: locked is red, unlocked with a password green, unlocked without one
// neutral.
void MainWindow::_update_lock_button() {
    if (_admin_lock->is_locked()) {
        _lock_btn->setText(_t("sidebar.locked"));
        _lock_btn->setStyleSheet(lock_style(LOCK_RED));
    } else {
        _lock_btn->setText(_t("sidebar.admin"));
        _lock_btn->setStyleSheet(lock_style(_admin_lock->has_password() ? LOCK_GREEN : LOCK_NEUTRAL));
    }
}

// While locked, the button offers only the unlock dialog, and a refusal changes nothing. The admin
// dialog opens only from the unlocked state.
void MainWindow::_on_lock_btn_clicked() {
    if (_admin_lock->is_locked()) {
        if (_dialogs().unlock_dialog(this, *_admin_lock, _data_dir)) _apply_lock_state();
        return;
    }
    // The admin dialog may have changed the password, the locked pages or the lock flag.
    _dialogs().admin_dialog(this, *_admin_lock);
    _apply_lock_state();
}

void MainWindow::_setup_tray() {
    _tray = new TrayIcon(this, _app_root / ICON_PATH);
    _tray->show();
}

// The tray is asked for at each call instead of being remembered from start-up, so the answer
// follows the desktop as it is now.
bool MainWindow::can_hide_to_tray() const { return _tray && _tray_available(); }

}  // namespace nimbex
