/*
 * Collects the details of one VPN profile and turns them into a JSON record on request. The choice
 * lists work by position: the texts shown are translated, while get_profile looks up the record's
 * names in the tables by the selected index. The protocol's index also steers the form, through
 * _on_proto for the visible rows and _browse for the file filter. OK goes through _validate, so an
 * accepted dialog has a name and a path, and get_profile is meant to be called after that.
 */
#include "src/gui/dialogs/vpn_profile_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/record_id.h"
#include "src/gui/tabs/vpn_vocabulary.h"
#include "src/gui/grow_to_contents.h"

namespace nimbex {

using namespace vpn_ui;

namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

AddVpnProfileDialog::AddVpnProfileDialog(QWidget* parent, const PageContext& ctx) : QDialog(parent), _ctx(ctx) {
    setObjectName("vpnProfileDialog");
    _setup_form();
    name_fields(this, _ctx);
    hold_field_hints(this);
}

void AddVpnProfileDialog::_setup_form() {
    setWindowTitle(_t("vpn.dlg_title"));
    grow_to_contents(this, QSize(460, 0), false);
    setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }").arg(_BG_DARK, _TEXT));

    auto* lay = new QVBoxLayout(this);
    lay->setSpacing(14);
    auto* form = new QFormLayout();
    form->setSpacing(10);

    name_edit = new QLineEdit();
    name_edit->setObjectName("vpnDlgName");
    name_edit->setPlaceholderText(_t("vpn.dlg_placeholder_name"));
    form->addRow(_t("vpn.dlg_name"), name_edit);

    provider_combo = new QComboBox();
    provider_combo->setObjectName("vpnDlgProvider");
    // Shown in the user's language; the record keeps the list's own names (by position).
    for (std::string_view p : PROVIDERS) provider_combo->addItem(p == "Custom" ? _shown("vpn.provider_custom", p) : qs(p));
    form->addRow(_t("vpn.dlg_provider"), provider_combo);

    proto_combo = new QComboBox();
    proto_combo->setObjectName("vpnDlgProtocol");
    // The order is a rule for the whole class: _on_proto and _browse take index 0 as OpenVPN,
    // get_profile takes index 1 as WireGuard.
    proto_combo->addItems({"OpenVPN", "WireGuard"});
    // Connected only after the items are in: the first item added moves the index from -1 to 0 and
    // would run _on_proto while the path and credential fields are still null. The form is
    // therefore built in its OpenVPN state from the start.
    connect(proto_combo, &QComboBox::currentIndexChanged, this, &AddVpnProfileDialog::_on_proto);
    form->addRow(_t("vpn.dlg_protocol"), proto_combo);

    country_combo = new QComboBox();
    country_combo->setObjectName("vpnDlgCountry");
    // The rows follow FLAGS, but get_profile reads the choice from COUNTRIES, so both tables must
    // keep the same order.
    for (const CountryFlag& c : FLAGS) {
        QString key = QStringLiteral("vpn.country.") + qs(c.country);
        // Translation keys hold no blanks: a country named "New Zealand" is looked up as
        // "vpn.country.New_Zealand".
        key.replace(QLatin1Char(' '), QLatin1Char('_'));
        country_combo->addItem(qs(c.flag) + "  " + _shown(key.toStdString(), c.country));
    }
    form->addRow(_t("vpn.dlg_country"), country_combo);

    auto* path_row = new QHBoxLayout();
    path_edit = new QLineEdit();
    path_edit->setObjectName("vpnDlgPath");
    path_edit->setPlaceholderText(_t("vpn.dlg_path_ovpn"));
    auto* browse = new QPushButton(QStringLiteral("\U0001F4C2"));
    browse->setObjectName("vpnDlgBrowse");
    serves_field(browse, _t("a11y.browse_file"));
    browse->setFixedWidth(36);
    browse->setStyleSheet("font-size: 15px; padding: 0;");
    connect(browse, &QPushButton::clicked, this, &AddVpnProfileDialog::_browse);
    path_row->addWidget(path_edit);
    path_row->addWidget(browse);
    form->addRow(_t("vpn.dlg_config"), path_row);

    // The labels are members because _on_proto has to hide them together with their fields.
    user_label = new QLabel(_t("vpn.dlg_user_label"));
    user_edit = new QLineEdit();
    user_edit->setObjectName("vpnDlgUser");
    user_edit->setPlaceholderText(_t("vpn.dlg_optional"));
    form->addRow(user_label, user_edit);

    pass_label = new QLabel(_t("vpn.dlg_pass_label"));
    pass_edit = new QLineEdit();
    pass_edit->setObjectName("vpnDlgPass");
    pass_edit->setPlaceholderText(_t("vpn.dlg_optional"));
    pass_edit->setEchoMode(QLineEdit::Password);
    form->addRow(pass_label, pass_edit);
    lay->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName("vpnDlgButtons");
    buttons->button(QDialogButtonBox::Ok)->setText(_t("vpn.dlg_ok"));
    buttons->button(QDialogButtonBox::Cancel)->setText(_t("vpn.dlg_cancel"));
    // Leads to _validate instead of accept(), so that an incomplete form cannot close the dialog
    // with OK.
    connect(buttons, &QDialogButtonBox::accepted, this, &AddVpnProfileDialog::_validate);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    lay->addWidget(buttons);
}

// Only the visibility changes. get_profile reads the credential fields whether they show or not,
// so a login typed before a switch to WireGuard is still in the record.
void AddVpnProfileDialog::_on_proto(int idx) {
    const bool openvpn = idx == 0;
    for (QWidget* w : {static_cast<QWidget*>(user_edit), static_cast<QWidget*>(pass_edit),
                       static_cast<QWidget*>(user_label), static_cast<QWidget*>(pass_label)})
        w->setVisible(openvpn);
    path_edit->setPlaceholderText(_t(openvpn ? "vpn.dlg_path_ovpn" : "vpn.dlg_path_conf"));
}

void AddVpnProfileDialog::_browse() {
    const QString all = _t("vpn.dlg_all_files") + QStringLiteral(" (*)");
    // Two semicolons separate the filters of a Qt file dialog. The second one admits all files,
    // for a configuration saved under another suffix.
    const QString filter = proto_combo->currentIndex() == 0 ? QStringLiteral("OpenVPN (*.ovpn);;") + all
                                                            : QStringLiteral("WireGuard (*.conf);;") + all;
    const QString path = _ctx.dialog_service().open_file(this, _t("vpn.dlg_choose_config"), QString(), filter);
    if (!path.isEmpty()) path_edit->setText(path);
}

void AddVpnProfileDialog::_validate() {
    // Only the first fault is reported: with both fields empty the user is asked for the name, and
    // for the file on the next try. Blanks alone count as empty.
    const char* fault = name_edit->text().trimmed().isEmpty()   ? "vpn.dlg_enter_name"
                        : path_edit->text().trimmed().isEmpty() ? "vpn.dlg_choose_file"
                                                                : nullptr;
    if (fault) {
        _ctx.dialog_service().warning(this, _t("vpn.dlg_error"), _t(fault));
        return;
    }
    accept();
}

Json AddVpnProfileDialog::get_profile() const {
    // An index outside the table falls back to the first entry: in a table of 5, 3 stays 3, while
    // -1 (nothing selected) and 5 become 0. The table must therefore have at least one entry.
    auto pick = [](const auto& table, int idx) {
        return std::string(table[idx >= 0 && idx < static_cast<int>(table.size()) ? idx : 0]);
    };
    Json p = Json::object();
    p["id"] = new_record_id().toStdString();
    p["name"] = name_edit->text().trimmed().toStdString();
    p["provider"] = pick(PROVIDERS, provider_combo->currentIndex());
    // Every index but 1 gives "openvpn", also -1 when nothing is selected.
    p["protocol"] = proto_combo->currentIndex() == 1 ? "wireguard" : "openvpn";
    p["country"] = pick(COUNTRIES, country_combo->currentIndex());
    p["config_path"] = path_edit->text().trimmed().toStdString();
    p["auth_user"] = user_edit->text().trimmed().toStdString();
    p["auth_pass"] = pass_edit->text().toStdString();  // as typed: blanks may belong to it
    return p;
}

}  // namespace nimbex
