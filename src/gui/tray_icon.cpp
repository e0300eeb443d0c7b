/*
 * Builds the tray icon with its menu and passes clicks on either to the parent widget. Showing
 * works with any widget; pausing, translated texts and the window's own quit routine need a
 * MainWindow, which a cast checks at each use. The menu texts are read while the constructor runs,
 * so a translator must be in place by then to count.
 */
#include "src/gui/tray_icon.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QWidget>

#include <system_error>

#include "src/gui/main_window.h"

namespace nimbex {

namespace {

// The error_code overload does not throw: a missing or unreadable path simply gives an empty icon.
QIcon icon_from(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return QIcon(QString::fromStdString(path.string()));
    return QIcon();
}

}  // namespace

TrayIcon::TrayIcon(QWidget* parent, const std::filesystem::path& icon_path)
    : QSystemTrayIcon(icon_from(icon_path), parent), _parent(parent) {
    _build_menu();
    connect(this, &QSystemTrayIcon::activated, this, &TrayIcon::_on_activated);
    setToolTip("Nimbex Durudovo");
}

// The menu has no parent widget: the tray icon keeps it.
TrayIcon::~TrayIcon() { delete _menu; }

// The window's language; a tray without the window keeps the English texts.
QString TrayIcon::_text(const char* key, const char* english) const {
    if (auto* window = qobject_cast<MainWindow*>(_parent); window && window->page_context().translator)
        return window->_t(key);
    return QString::fromUtf8(english);
}

void TrayIcon::_build_menu() {
    _menu = new QMenu();
    // The actions are children of the icon, not of the menu, so deleting the menu in the
    // destructor leaves them to the icon's own child cleanup.
    _show_action = new QAction(_text("tray.show", "Show Nimbex"), this);
    connect(_show_action, &QAction::triggered, this, &TrayIcon::_show_window);
    _menu->addAction(_show_action);
    _menu->addSeparator();
    _pause_action = new QAction(_text("tray.pause_all", "Pause All"), this);
    connect(_pause_action, &QAction::triggered, this, &TrayIcon::_toggle_pause);
    _menu->addAction(_pause_action);
    _menu->addSeparator();
    _quit_action = new QAction(_text("tray.quit", "Quit"), this);
    connect(_quit_action, &QAction::triggered, this, &TrayIcon::_quit);
    _menu->addAction(_quit_action);
    // Qt does not take ownership of a context menu, which is why the destructor deletes it.
    setContextMenu(_menu);
}

void TrayIcon::_on_activated(QSystemTrayIcon::ActivationReason reason) {
    // Double-click, middle-click and context-menu reasons do nothing here.
    if (reason == QSystemTrayIcon::Trigger) _show_window();
}

void TrayIcon::_show_window() {
    _parent->show();
    _parent->raise();
    _parent->activateWindow();
}

void TrayIcon::_toggle_pause() {
    if (auto* window = qobject_cast<MainWindow*>(_parent)) window->toggle_global_pause();
}

// Quitting runs the window's one save-and-stop routine (it never hides to the tray).
void TrayIcon::_quit() {
    if (auto* window = qobject_cast<MainWindow*>(_parent)) {
        window->request_quit();
    } else {
        QCoreApplication::quit();
    }
}

}  // namespace nimbex
