#pragma once
// The dashboard's VPN card: the tunnel's state in words and colour, a detail line, and the switch
// that asks the controller to start or stop the tunnel.

#include <QVariantMap>

#include "src/gui/tabs/dash_card.h"

class QLabel;

namespace nimbex {

class IAppController;
class ToggleSwitch;
struct PageContext;

class DashVpnCard : public DashCard {
    Q_OBJECT
public:
    explicit DashVpnCard(const PageContext& ctx, QWidget* parent = nullptr);

    void set_controller(IAppController* ctrl) { _controller = ctrl; }
    ToggleSwitch* toggle() const { return _vpn_toggle; }
    QLabel* status_label() const { return _vpn_status_label; }
    QLabel* detail_label() const { return _vpn_detail; }

public Q_SLOTS:
    // The user moved the switch (0 off, 2 on).
    void _on_vpn_toggled(int state);
    // A status report of the controller: keys connected, type, ip, error, connecting.
    void _on_vpn_status_changed(const QVariantMap& status);

private:
    // Moves the switch without running its handler.
    void _reset_switch(bool on);
    void _show(const char* status_key, const char* color, const QString& detail, const char* detail_style);

    const PageContext& _ctx;
    IAppController* _controller = nullptr;
    QLabel* _vpn_icon;
    QLabel* _vpn_status_label;
    ToggleSwitch* _vpn_toggle;
    QLabel* _vpn_detail;
};

}  // namespace nimbex
