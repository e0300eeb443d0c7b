#pragma once
// The modal dialog in which the user adds or edits one webhook: name, provider with that
// provider's fields, events and data fields, and a test send. It stores nothing: the webhook page
// takes the record from `get_webhook` after the dialog was accepted.
#include <string>
#include <utility>
#include <vector>

#include <QDialog>

#include "src/gui/page_context.h"
#include "src/utils/json_util.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace nimbex {

class AddWebhookDialog : public QDialog {
    Q_OBJECT
public:
    // `webhook`: the record to edit; null or an empty object adds a new one.
    AddWebhookDialog(QWidget* parent, const Json& webhook, const PageContext& ctx);

    // A new record from the form as it stands (add mode: a fresh id on every call).
    Json get_webhook() const;

    void _on_provider(int idx);
    void _load_webhook(const Json& wh);
    // OK: accepts when the input is complete, else warns and stays open.
    void _validate();
    // Sends a test notice with the values as they stand, on a worker; the button stays disabled
    // until the result is shown. A dialog closed meanwhile drops the result.
    void _send_test();

    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }

    Json _editing;
    QLineEdit* name_edit = nullptr;
    QComboBox* provider_combo = nullptr;
    QVBoxLayout* _fields_container = nullptr;
    QWidget* _discord_w = nullptr;
    QWidget* _telegram_w = nullptr;
    QWidget* _email_w = nullptr;
    QWidget* _ntfy_w = nullptr;
    QWidget* _custom_w = nullptr;
    QLineEdit* discord_url = nullptr;
    QLineEdit* tg_token = nullptr;
    QLineEdit* tg_chat = nullptr;
    QLineEdit* email_host = nullptr;
    QSpinBox* email_port = nullptr;
    QCheckBox* email_tls = nullptr;
    QLineEdit* email_user = nullptr;
    QLineEdit* email_pass = nullptr;
    QLineEdit* email_to = nullptr;
    QLineEdit* ntfy_url = nullptr;
    QLineEdit* ntfy_topic = nullptr;
    QLineEdit* ntfy_token = nullptr;
    QLineEdit* custom_url = nullptr;
    QComboBox* custom_method = nullptr;
    QLineEdit* custom_headers = nullptr;
    // Check boxes by key, in EVENT_KEYS and DATA_FIELD_KEYS order.
    std::vector<std::pair<std::string, QCheckBox*>> _event_cbs;
    std::vector<std::pair<std::string, QCheckBox*>> _field_cbs;
    QPushButton* _test_btn = nullptr;

private:
    void _build_field_sets();
    bool _edit_mode() const;
    void _show_test_result(bool ok, const QString& message, bool raised);

    PageContext _ctx;
};

}  // namespace nimbex
