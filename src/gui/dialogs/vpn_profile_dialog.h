#pragma once
// The modal dialog in which the user describes one new VPN profile: name, VPN service, protocol,
// exit country, configuration file and, for OpenVPN, optional credentials. It stores nothing: the
// VPN page takes the record from `get_profile` after the dialog was accepted.
#include <QDialog>

#include "src/gui/page_context.h"
#include "src/utils/json_util.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace nimbex {

class AddVpnProfileDialog : public QDialog {
    Q_OBJECT
public:
    AddVpnProfileDialog(QWidget* parent, const PageContext& ctx);

    // A new record from the form as it stands, with all eight fields (a fresh id on every call).
    Json get_profile() const;

    // The credential rows show for OpenVPN (index 0) only; typed text stays in every field.
    void _on_proto(int idx);
    // Picks the configuration file; a cancelled picker leaves the path as it was.
    void _browse();
    // OK: accepts when a name and a path are given, else warns and stays open.
    void _validate();

    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }
    QString _shown(std::string_view key, std::string_view name) const { return _ctx._shown(key, name); }

    QLineEdit* name_edit = nullptr;
    QComboBox* provider_combo = nullptr;
    QComboBox* proto_combo = nullptr;
    QComboBox* country_combo = nullptr;
    QLineEdit* path_edit = nullptr;
    QLabel* user_label = nullptr;
    QLineEdit* user_edit = nullptr;
    QLabel* pass_label = nullptr;
    QLineEdit* pass_edit = nullptr;

private:
    void _setup_form();

    PageContext _ctx;
};

}  // namespace nimbex
