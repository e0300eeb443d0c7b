/*
 * Builds the card and carries state both ways: a move of the switch goes out to the controller and
 * the config, and a status map coming back sets the labels, their colours and the switch position.
 * Both ways meet at the switch, so code here that moves it after construction blocks its signals;
 * otherwise a status report would run the user's handler and send the controller a new request.
 * Until a controller is set, a move of the switch reaches just the config, if there is one.
 */
#include "src/gui/tabs/dashboard_vpn_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/app/i_app_controller.h"
#include "src/gui/page_context.h"
#include "src/gui/plain_text.h"
#include "src/gui/widgets/toggle_switch.h"

namespace nimbex {

namespace {

// The four detail styles share padding and border width, so the fixed label height suits each: 28
// px less 2 x 4 padding and 2 x 1 border leaves 18 px for one line of 12 px text.
const char* const DETAIL_ERROR =
    "color: #ff5252; font-size: 12px; padding: 4px 8px; background: #1a0000; border: 1px solid #ff5252; "
    "border-radius: 6px;";
const char* const DETAIL_CONNECTING =
    "color: #ffab00; font-size: 12px; padding: 4px 8px; background: #1a1500; border: 1px solid #ffab00; "
    "border-radius: 6px;";
const char* const DETAIL_ACTIVE =
    "color: #00e676; font-size: 12px; padding: 4px 8px; background: #001a0d; border: 1px solid #00e676; "
    "border-radius: 6px;";
const char* const DETAIL_INACTIVE =
    "color: #555577; font-size: 12px; padding: 4px 8px; background: #0d0d1a; border: 1px solid #1e2a44; "
    "border-radius: 6px;";

QString status_style(const char* color) {
    return QStringLiteral("font-size: 20px; font-weight: bold; color: %1; background: transparent; border: none;")
        .arg(color);
}

}  // namespace

// The context is kept as a reference, not copied, so it must outlive the card.
DashVpnCard::DashVpnCard(const PageContext& ctx, QWidget* parent) : DashCard(QString(), parent), _ctx(ctx) {
    setObjectName("dashVpnCard");
    auto* top = new QHBoxLayout();
    _vpn_icon = new QLabel(QStringLiteral("\U0001F6E1"));
    _vpn_icon->setStyleSheet("font-size: 28px; background: transparent; border: none;");
    top->addWidget(_vpn_icon);
    _vpn_status_label = new QLabel(_ctx._t("dashboard.vpn_inactive"));
    _vpn_status_label->setObjectName("dashVpnStatus");
    _vpn_status_label->setStyleSheet(status_style("#8888aa"));
    top->addWidget(_vpn_status_label);
    top->addStretch();
    _vpn_toggle = new ToggleSwitch(nullptr, "#00d4ff", "#2a2a44", "#ffffff", 52, 26);
    _vpn_toggle->setObjectName("dashVpnToggle");
    _vpn_toggle->setAccessibleName(_ctx._t("a11y.vpn_connection"));
    // Set before the connect below, so the starting position cannot reach the handler.
    _vpn_toggle->setChecked(false);
    connect(_vpn_toggle, &QCheckBox::stateChanged, this, &DashVpnCard::_on_vpn_toggled);
    top->addWidget(_vpn_toggle);
    card_layout()->addLayout(top);

    _vpn_detail = new QLabel();
    _vpn_detail->setObjectName("dashVpnDetail");
    set_plain_text(_vpn_detail, _ctx._t("dashboard.vpn_detail_inactive"));
    _vpn_detail->setFixedHeight(28);
    _vpn_detail->setStyleSheet(DETAIL_INACTIVE);
    // A long error text is cut at the card's edge instead of widening the page; its tooltip keeps it whole.
    _vpn_detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    card_layout()->addWidget(_vpn_detail);
}

void DashVpnCard::_reset_switch(bool on) {
    // The blocker lasts until the method returns and holds back all signals of the switch, so
    // other listeners miss this change too.
    const QSignalBlocker blocker(_vpn_toggle);
    _vpn_toggle->setChecked(on);
}

void DashVpnCard::_on_vpn_toggled(int state) {
    const bool enabled = state != Qt::Unchecked;
    if (_controller) {
        if (enabled) {
            // Asked before connecting. On a refusal the switch goes back, the reason replaces the
            // detail line, and the early return leaves the stored setting as it was.
            const QVariantMap check = _controller->vpn_can_connect();
            if (!check.value("available").toBool()) {
                _reset_switch(false);
                const QString detail = QStringLiteral("\u26A0 ") + check.value("reason").toString();
                set_plain_text(_vpn_detail, detail);
                set_plain_tooltip(_vpn_detail, detail);
                _vpn_detail->setStyleSheet(DETAIL_ERROR);
                return;
            }
            _controller->vpn_connect();
        } else {
            _controller->vpn_disconnect();
        }
    }
    // Stores what the user asked for, not whether the tunnel came up: a later error report moves
    // the switch back but leaves this value.
    if (_ctx.config) _ctx.config->set("vpn_enabled", enabled);
}

void DashVpnCard::_show(const char* status_key, const char* color, const QString& detail, const char* detail_style) {
    _vpn_status_label->setText(_ctx._t(status_key));
    _vpn_status_label->setStyleSheet(status_style(color));
    set_plain_text(_vpn_detail, detail);
    set_plain_tooltip(_vpn_detail, detail);
    _vpn_detail->setStyleSheet(detail_style);
}

void DashVpnCard::_on_vpn_status_changed(const QVariantMap& status) {
    const bool connected = status.value("connected", false).toBool();
    const bool connecting = status.value("connecting", false).toBool();
    const QString type = status.value("type").toString().toUpper();
    const QString ip = status.value("ip").toString();
    const QString error = status.value("error").toString();
    // The order of the branches ranks the keys: an error wins over everything, and connected wins
    // over connecting. With connected true and an error text, the card shows the error and the
    // switch goes off. An empty map reads as inactive.
    if (!error.isEmpty()) {
        _show("dashboard.vpn_error", "#ff5252", QStringLiteral("\u26A0 ") + error, DETAIL_ERROR);
        _reset_switch(false);
    } else if (connecting && !connected) {
        // The switch is left where it stands until a report settles the attempt.
        _show("dashboard.vpn_connecting", "#ffab00",
              _ctx._t("dashboard.vpn_detail_connecting", {{"type", type.toStdString()}}), DETAIL_CONNECTING);
    } else if (connected) {
        // A tunnel can be reported up before its address is known; a placeholder text then fills
        // the gap.
        const QString shown_ip = ip.isEmpty() ? _ctx._t("dashboard.ip_resolving") : ip;
        _show("dashboard.vpn_active", "#00e676",
              _ctx._t("dashboard.vpn_detail_active", {{"type", type.toStdString()}, {"ip", shown_ip.toStdString()}}),
              DETAIL_ACTIVE);
        _reset_switch(true);
    } else {
        _show("dashboard.vpn_inactive", "#8888aa", _ctx._t("dashboard.vpn_detail_inactive"), DETAIL_INACTIVE);
        _reset_switch(false);
    }
}

}  // namespace nimbex
