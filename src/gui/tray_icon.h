/*
 * Ties a tray icon to one widget: the private slots act on that widget, and the getters hand out
 * the menu's actions, which stay owned by the icon.
 */
#pragma once
// The system-tray entry: single click shows the window; menu "Show Nimbex", "Pause All", "Quit".

#include <filesystem>

#include <QSystemTrayIcon>

class QAction;
class QMenu;

namespace nimbex {

class MainWindow;

class TrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    TrayIcon(QWidget* parent, const std::filesystem::path& icon_path);
    ~TrayIcon() override;

    QAction* show_action() const { return _show_action; }
    QAction* pause_action() const { return _pause_action; }
    QAction* quit_action() const { return _quit_action; }

private Q_SLOTS:
    void _on_activated(QSystemTrayIcon::ActivationReason reason);
    void _show_window();
    void _toggle_pause();
    void _quit();

private:
    void _build_menu();
    QString _text(const char* key, const char* english) const;

    // Must not be null, since _show_window uses it unchecked; as the QObject parent it also
    // deletes the icon.
    QWidget* _parent;
    QMenu* _menu = nullptr;
    QAction* _show_action = nullptr;
    QAction* _pause_action = nullptr;
    QAction* _quit_action = nullptr;
};

}  // namespace nimbex
