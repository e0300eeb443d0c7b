#pragma once
// The VPN page: the saved VPN profiles as cards (setting `vpn_profiles`), one of them selected and
// copied into the flat `vpn_*` settings the controller connects with, Connect and Disconnect
// through the controller, the tunnel's state as the controller reports it, the kill-switch
// setting, a warning when tunnels cannot be started for lack of privileges, and a log box.
// The page runs no tunnel work and no threads of its own.
#include <functional>

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "src/gui/page.h"
#include "src/utils/json_util.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTextEdit;
class QVBoxLayout;
class QWidget;

namespace nimbex {

class VPNTab : public Page {
    Q_OBJECT
public:
    // The process's effective user id; tests inject one (default: the real one).
    using EuidSource = std::function<unsigned()>;

    explicit VPNTab(const PageContext& ctx, EuidSource euid = {}, QWidget* parent = nullptr);

    void set_controller(IAppController* ctrl) override;
    // The profiles, the selected one and the kill-switch setting from the store again.
    void reload_stored() override;

    // ---- profiles (vpn_tab.cpp)
    // The stored records, in stored order; elements that are not records are left out.
    Json _profiles() const;
    void _load_profiles();
    // Makes `pid` the selected profile and copies its values into the flat settings, all in one write.
    void _select_profile(const QString& pid);
    void _add_profile();
    // Deleting the selected profile also clears its file and credentials from the flat settings.
    void _delete_profile(const QString& pid);
    // Redraws the cards; safe from inside a card's own handler.
    void _rebuild_profiles();

    // ---- connection (vpn_tab_status.cpp)
    void _connect_vpn();
    void _disconnect_vpn();
    void _on_vpn_status_changed(const QVariantMap& status);
    void _save_kill_switch();
    void _check_root();
    // Appends one plain-text line to the log box and scrolls to it.
    void _log(const QString& msg);

    QString _selected_id;
    QPointer<IAppController> _controller;

    QLabel* _root_warning = nullptr;
    QLabel* _status_icon = nullptr;
    QLabel* _status_label = nullptr;
    QLabel* _status_detail = nullptr;
    QPushButton* _connect_btn = nullptr;
    QPushButton* _disconnect_btn = nullptr;
    QPushButton* _add_btn = nullptr;
    QWidget* _profiles_widget = nullptr;
    QVBoxLayout* _profiles_layout = nullptr;
    QCheckBox* _kill_switch_cb = nullptr;
    QTextEdit* _log_output = nullptr;

private:
    void _setup_ui();
    void _build_status_card(QVBoxLayout* layout);
    void _build_settings_and_log(QVBoxLayout* layout);
    // The status word and the detail line, each fully styled.
    void _show_status(const QString& word, const QString& detail, const char* color, bool bold_detail);

    EuidSource _euid;
    mutable bool _warned_bad_entries = false;
};

}  // namespace nimbex
