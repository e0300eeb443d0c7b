#pragma once
// The modal dialog in which the user adds or edits one forum profile: name, forum software, board
// address, account, posting template, subject pattern, posting mode and anti-spam delay, with a
// login test. It stores nothing: the poster page takes `get_profile()` after the dialog was accepted.
#include <QDialog>
#include <QString>

#include "src/gui/page_context.h"
#include "src/utils/json_util.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace nimbex {

class ProfileDialog : public QDialog {
    Q_OBJECT
public:
    // `profile`: the record to edit; null or an empty object makes a new one. `templates`: the
    // stored posting templates, offered by name.
    ProfileDialog(QWidget* parent, const Json& profile, const Json& templates, const PageContext& ctx);

    // The ForumProfile built from the form (a new profile gets a fresh id on every call).
    Json get_profile() const;

    void _load_profile(const Json& p);
    // Save: warns about a blank name or address, else accepts.
    void _on_save();
    // Tries the login the fields describe on a worker; the button is disabled until the result.
    // A dialog closed meanwhile drops the result.
    void _test_connection();
    void _show_test_result(bool ok, const QString& msg);

    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }

    Json _editing;
    Json _templates;
    QLineEdit* name_edit = nullptr;
    QComboBox* engine_combo = nullptr;
    QLineEdit* url_edit = nullptr;
    QLineEdit* user_edit = nullptr;
    QLineEdit* pass_edit = nullptr;
    QComboBox* template_combo = nullptr;
    QLineEdit* subject_edit = nullptr;
    QComboBox* mode_combo = nullptr;
    QSpinBox* timer_spin = nullptr;
    QPushButton* _test_btn = nullptr;

Q_SIGNALS:
    // The connection test's outcome, emitted on the GUI thread.
    void _test_result(bool ok, const QString& msg);

private:
    void _setup_ui();
    bool _edit_mode() const;

    PageContext _ctx;
};

}  // namespace nimbex
