// The VPN page's connection control: Connect and Disconnect through the controller, each status
// the controller reports shown on the status card and in the log, the kill-switch setting and
// the privilege warning.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

#include "src/core/config_manager.h"
#include "src/app/i_app_controller.h"
#include "src/gui/plain_text.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/vpn_tab.h"
#include "src/gui/tabs/vpn_vocabulary.h"
#include "src/utils/secret_mask.h"
#include "src/wrappers/vpn_privilege.h"

namespace nimbex {

using namespace vpn_ui;

void VPNTab::set_controller(IAppController* ctrl) {
    if (_controller) disconnect(_controller, nullptr, this, nullptr);
    _controller = ctrl;
    if (ctrl) connect(ctrl, &IAppController::vpn_status_changed, this, &VPNTab::_on_vpn_status_changed);
}

void VPNTab::_connect_vpn() {
    if (!_controller) {
        _log(_t("vpn.controller_not_ready"));
        return;
    }
    if (_selected_id.isEmpty()) {
        _log(_t("vpn.select_profile_first"));
        return;
    }
    // The controller connects with the flat settings: copy the profile the page shows as selected.
    _select_profile(_selected_id);
    _connect_btn->setEnabled(false);
    _connect_btn->setText(_t("vpn.connecting_label"));
    // A start that never reports can still be stopped.
    _disconnect_btn->setEnabled(true);
    QString name = QStringLiteral("?");
    for (const Json& rec : _profiles()) {
        if (record_id_is(rec, _selected_id)) {
            name = record_text(rec, "name", "?");
            break;
        }
    }
    _log(_t("vpn.connect_to_name", {{"name", name.toStdString()}}));
    // A refused start is reported during this call, after the line above.
    _controller->vpn_connect();
}

void VPNTab::_disconnect_vpn() {
    if (!_controller) return;
    _log(_t("vpn.disconnecting"));
    _controller->vpn_disconnect();
}

void VPNTab::_show_status(const QString& word, const QString& detail, const char* color, bool bold_detail) {
    set_plain_text(_status_label, word);
    _status_label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 28px; font-weight: bold; letter-spacing: 3px;").arg(color));
    set_plain_text(_status_detail, detail);
    _status_detail->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: %2;")
                                      .arg(color, bold_detail ? QStringLiteral("bold") : QStringLiteral("normal")));
}

void VPNTab::_on_vpn_status_changed(const QVariantMap& status) {
    const bool connected = status.value("connected", false).toBool();
    const bool connecting = status.value("connecting", false).toBool();
    const QString type = status.value("type").toString().toUpper();
    const QString ip = status.value("ip").toString();
    // Outside text: a password that slipped into it is not shown.
    const QString error = QString::fromStdString(secrets::mask(status.value("error").toString().toStdString()));

    if (connecting && !connected) {
        _show_status(_t("vpn.status_connecting"), _t("vpn.connecting_to", {{"type", type.toStdString()}}), _YELLOW, false);
        _disconnect_btn->setEnabled(true);
    } else if (!error.isEmpty()) {
        _show_status(_t("vpn.status_error"), error, _RED, false);
        _connect_btn->setEnabled(true);
        _connect_btn->setText(_t("vpn.connect_btn"));
        _disconnect_btn->setEnabled(false);
        _log(QStringLiteral("ERROR: ") + error);
    } else if (connected) {
        const QString address = ip.isEmpty() ? _t("vpn.determining_ip") : ip;
        _show_status(_t("vpn.status_connected"), type + QStringLiteral("  \u00B7  IP: ") + address, _GREEN, true);
        _connect_btn->setEnabled(false);
        _connect_btn->setText(_t("vpn.connected_label"));
        _disconnect_btn->setEnabled(true);
        _log(_t("vpn.connected_via", {{"type", type.toStdString()}, {"ip", address.toStdString()}}));
    } else {
        _show_status(_t("vpn.status_inactive"), _t("vpn.no_vpn"), _TEXT_DIM, false);
        _connect_btn->setEnabled(true);
        _connect_btn->setText(_t("vpn.connect_btn"));
        _disconnect_btn->setEnabled(false);
        _log(_t("vpn.disconnected"));
    }
}

void VPNTab::_save_kill_switch() {
    if (ConfigManager* config = ctx().config) config->set("vpn_kill_switch", _kill_switch_cb->isChecked());
}

void VPNTab::_check_root() {
    // The controller's own test, so the warning shows exactly when it would refuse a start.
    if (vpn::can_elevate_as(_euid())) return;
    set_plain_text(_root_warning, _t("vpn.root_warning"));
    _root_warning->show();
}

void VPNTab::_log(const QString& msg) {
    QTextCursor cursor(_log_output->document());
    cursor.movePosition(QTextCursor::End);
    if (!_log_output->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(msg);  // plain: outside text is never read as markup
    QScrollBar* bar = _log_output->verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace nimbex
