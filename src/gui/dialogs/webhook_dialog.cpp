/*
 * Builds the form for one webhook and converts between its widgets and a JSON record. The
 * constructor creates the widgets first, then `_load_webhook` copies an existing record into them,
 * and `_on_provider` shows the field set of the chosen provider. `get_webhook` reads the widgets
 * back; `_send_test` uses it as well, hands the record to a worker and gets the outcome back in
 * `_show_test_result`. The combo box index ties the parts together: it is a position both in
 * PROVIDERS and in the array of field sets, so the two orders have to agree.
 */
#include "src/gui/dialogs/webhook_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>


#include "src/automation/webhook_dispatcher.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/gui_worker.h"
#include "src/gui/record_id.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/webhook_vocabulary.h"
#include "src/gui/grow_to_contents.h"

namespace nimbex {

using namespace webhook_ui;

namespace {

// Passes the length along, because a string_view need not end in a zero byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }


// A missing key, a value that is no array and elements that are no strings all count as "not
// held", so a damaged record unchecks boxes instead of throwing.
bool list_holds(const Json& rec, const char* key, std::string_view value) {
    const auto it = rec.find(key);
    if (it == rec.end() || !it->is_array()) return false;
    for (const auto& e : *it)
        if (e.is_string() && e.get_ref<const std::string&>() == value) return true;
    return false;
}

// Points the caller's `form` at the new layout, so one variable serves for set after set. The
// widget has no parent yet; `_build_field_sets` gives it one by adding it to the container. Zero
// margins keep its rows flush with the name and provider rows above.
QWidget* field_set(QFormLayout*& form) {
    auto* w = new QWidget();
    form = new QFormLayout(w);
    form->setContentsMargins(0, 0, 0, 0);
    return w;
}

// The forms stacked in the dialog share one label column, so that all fields start at one edge.
void share_label_column(const std::vector<QFormLayout*>& forms) {
    // Two passes: the widest label of all forms has to be known before the first one is set. Rows
    // without a label widget, such as the TLS check box, are skipped.
    std::vector<QWidget*> labels;
    int widest = 0;
    for (QFormLayout* f : forms)
        for (int row = 0; row < f->rowCount(); ++row)
            if (QLayoutItem* item = f->itemAt(row, QFormLayout::LabelRole); item && item->widget()) {
                labels.push_back(item->widget());
                widest = std::max(widest, item->widget()->sizeHint().width());
            }
    for (QWidget* label : labels) label->setMinimumWidth(widest);
    // The first form has its own spacing of 10, the others the style's. Without this copy the
    // fields would start at different edges although the labels are equally wide. `front()` is not
    // reached for an empty list, as the loop then has no pass.
    for (QFormLayout* f : forms) f->setHorizontalSpacing(forms.front()->horizontalSpacing());
}

// The two check box grids start their second column at one edge, a gap after the longest text.
void share_first_column(const std::vector<QGridLayout*>& grids) {
    // Example: if the longest first-column text needs 180 pixels, both grids get a first column of
    // at least 180 and their second column starts at 180 + 16 = 196.
    int widest = 0;
    for (QGridLayout* g : grids)
        for (int row = 0; row < g->rowCount(); ++row)
            if (QLayoutItem* item = g->itemAtPosition(row, 0); item && item->widget())
                widest = std::max(widest, item->widget()->sizeHint().width());
    for (QGridLayout* g : grids) {
        // Replaces only the horizontal part of the spacing of 6 set by the constructor; the rows
        // stay 6 apart.
        g->setHorizontalSpacing(16);
        g->setColumnMinimumWidth(0, widest);
        // Spare width goes to the second column. Shared between both, it could move the common
        // edge apart again.
        g->setColumnStretch(1, 1);
    }
}

QLineEdit* line(const QString& placeholder, QLineEdit::EchoMode echo = QLineEdit::Normal) {
    auto* e = new QLineEdit();
    e->setPlaceholderText(placeholder);
    e->setEchoMode(echo);
    return e;
}

const QString GROUP_STYLE = QStringLiteral(
                                "QGroupBox { color: %1; font-weight: bold; border: 1px solid %2; border-radius: 8px; "
                                "margin-top: 8px; padding-top: 20px; }"
                                "QGroupBox::title { subcontrol-position: top left; padding: 0 8px; }")
                                .arg(_ACCENT, _BORDER);
const QString CHECK_STYLE = QStringLiteral("color: %1; font-size: 12px;").arg(_TEXT);

}  // namespace

AddWebhookDialog::AddWebhookDialog(QWidget* parent, const Json& webhook, const PageContext& ctx)
    : QDialog(parent), _editing(webhook), _ctx(ctx) {
    setObjectName("webhookDialog");
    setWindowTitle(_edit_mode() ? _t("wh.dlg_edit") : _t("wh.dlg_add"));
    grow_to_contents(this, QSize(540, 0), false);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(_BG_DARK));

    auto* lay = new QVBoxLayout(this);
    lay->setSpacing(14);

    auto* form = new QFormLayout();
    form->setSpacing(10);
    name_edit = new QLineEdit();
    name_edit->setObjectName("whName");
    name_edit->setPlaceholderText(_t("wh.dlg_placeholder_name"));
    form->addRow(_t("wh.dlg_name"), name_edit);
    provider_combo = new QComboBox();
    provider_combo->setObjectName("whProvider");
    // Shown in the user's language; the record keeps the list's own names (by position).
    for (std::string_view p : PROVIDERS) provider_combo->addItem(p == "Custom" ? _ctx._shown("wh.provider_custom", p) : qs(p));
    // Connected after filling, so building the box calls no handler.
    connect(provider_combo, &QComboBox::currentIndexChanged, this, &AddWebhookDialog::_on_provider);
    form->addRow(_t("wh.dlg_provider"), provider_combo);
    lay->addLayout(form);

    // Added to the dialog's layout before it is filled, so each field set becomes a child of the
    // dialog, and is owned by it, as soon as it is added.
    _fields_container = new QVBoxLayout();
    lay->addLayout(_fields_container);
    _build_field_sets();
    // Needs the finished field sets: it takes their layouts back from the widgets and measures the
    // labels in them.
    std::vector<QFormLayout*> forms{form};
    for (QWidget* w : {_discord_w, _telegram_w, _email_w, _ntfy_w, _custom_w})
        forms.push_back(qobject_cast<QFormLayout*>(w->layout()));
    share_label_column(forms);

    auto* ev_group = new QGroupBox(_t("wh.dlg_events"));
    ev_group->setStyleSheet(GROUP_STYLE);
    auto* ev_grid = new QGridLayout(ev_group);
    ev_grid->setSpacing(6);
    for (size_t i = 0; i < EVENT_KEYS.size(); ++i) {
        auto* cb = new QCheckBox(_t(EVENT_KEYS[i].label_key));
        cb->setObjectName(qs("whEvent_") + qs(EVENT_KEYS[i].key));
        cb->setStyleSheet(CHECK_STYLE);
        // A new webhook starts with every event chosen; in edit mode `_load_webhook` overwrites
        // this from the record.
        cb->setChecked(true);
        _event_cbs.emplace_back(std::string(EVENT_KEYS[i].key), cb);
        // Two columns filled row by row: i = 5 lands in row 2, column 1, counted from 0.
        ev_grid->addWidget(cb, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    lay->addWidget(ev_group);

    auto* df_group = new QGroupBox(_t("wh.dlg_datafields"));
    df_group->setStyleSheet(GROUP_STYLE);
    auto* df_grid = new QGridLayout(df_group);
    df_grid->setSpacing(6);
    for (size_t i = 0; i < DATA_FIELD_KEYS.size(); ++i) {
        const std::string_view key = DATA_FIELD_KEYS[i].key;
        auto* cb = new QCheckBox(_t(DATA_FIELD_KEYS[i].label_key));
        cb->setObjectName(qs("whField_") + qs(key));
        cb->setStyleSheet(CHECK_STYLE);
        // The data fields a new webhook starts with; a loaded record replaces this choice too.
        cb->setChecked(key == "filename" || key == "status" || key == "timestamp");
        _field_cbs.emplace_back(std::string(key), cb);
        df_grid->addWidget(cb, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    lay->addWidget(df_group);
    // After both loops, since it measures the check boxes that are in the grids by then.
    share_first_column({ev_grid, df_grid});

    auto* btn_row = new QHBoxLayout();
    _test_btn = new QPushButton(_t("wh.dlg_test"));
    _test_btn->setObjectName("whTestBtn");
    _test_btn->setCursor(Qt::PointingHandCursor);
    _test_btn->setStyleSheet(QStringLiteral("QPushButton { padding: 6px 14px; background: %1; color: %2; "
                                            "border: 1px solid %3; border-radius: 6px; font-size: 12px; }"
                                            "QPushButton:hover { border-color: %4; color: %4; }")
                                     .arg(_BG_CARD, _TEXT, _BORDER, _ACCENT) +
                                 disabled_button_rule("QPushButton"));
    connect(_test_btn, &QPushButton::clicked, this, &AddWebhookDialog::_send_test);
    btn_row->addWidget(_test_btn);
    btn_row->addStretch();
    auto* btns = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    btns->setObjectName("whButtons");
    // OK leads to `_validate`, not straight to `accept`, so incomplete input cannot close the
    // dialog as accepted.
    connect(btns, &QDialogButtonBox::accepted, this, &AddWebhookDialog::_validate);
    connect(btns, &QDialogButtonBox::rejected, this, &QDialog::reject);
    btn_row->addWidget(btns);
    lay->addLayout(btn_row);

    name_fields(this, _ctx);
    hold_field_hints(this);
    if (_edit_mode()) _load_webhook(_editing);
    // Called directly because the combo box signals only a change of index. A new webhook, or a
    // record of the first provider, leaves index 0 as it was, and all field sets would stay
    // hidden.
    _on_provider(provider_combo->currentIndex());
}

// Any value that is not a filled object, null included, means add mode.
bool AddWebhookDialog::_edit_mode() const { return _editing.is_object() && !_editing.empty(); }

void AddWebhookDialog::_build_field_sets() {
    QFormLayout* f = nullptr;
    _discord_w = field_set(f);
    // The Discord address and the custom headers hold secrets: shown only while being typed.
    discord_url = line("https://discord.com/api/webhooks/...", QLineEdit::PasswordEchoOnEdit);
    f->addRow(_t("wh.lbl_webhook_url"), discord_url);

    _telegram_w = field_set(f);
    // Stays masked even while being typed, unlike the fields with PasswordEchoOnEdit.
    tg_token = line("123456789:ABCdefGHIjkl-MNOpqrSTU...", QLineEdit::Password);
    f->addRow(_t("wh.lbl_bot_token"), tg_token);
    tg_chat = line("-1001234567890");
    f->addRow(_t("wh.lbl_chat_id"), tg_chat);

    _email_w = field_set(f);
    email_host = line("smtp.example.com");
    f->addRow(_t("wh.lbl_smtp_host"), email_host);
    email_port = new QSpinBox();
    // The range comes before the value: a spin box ends at 99 by default and would cut 587 down to
    // 99.
    email_port->setRange(1, 65535);
    email_port->setValue(587);
    f->addRow(_t("wh.lbl_smtp_port"), email_port);
    email_tls = new QCheckBox("TLS / STARTTLS");
    email_tls->setChecked(true);
    email_tls->setStyleSheet(QStringLiteral("color: %1;").arg(_TEXT));
    // The empty text creates no label; the check box carries its own and still lines up with the
    // fields.
    f->addRow(QString(), email_tls);
    email_user = line("user@example.com");
    f->addRow(_t("wh.email_user"), email_user);
    email_pass = line(QString(), QLineEdit::Password);
    f->addRow(_t("wh.email_pass"), email_pass);
    email_to = line(_t("wh.placeholder_email_to"));
    f->addRow(_t("wh.email_to"), email_to);

    _ntfy_w = field_set(f);
    ntfy_url = line(QString());
    // Real text, not a placeholder, so an untouched field is saved with the default server.
    ntfy_url->setText(WebhookDispatcher::NTFY_DEFAULT_URL);
    f->addRow(_t("wh.lbl_server_url"), ntfy_url);
    ntfy_topic = line("nimbex-uploads");
    f->addRow(_t("wh.lbl_topic"), ntfy_topic);
    ntfy_token = line(_t("wh.placeholder_token"), QLineEdit::Password);
    f->addRow(_t("wh.lbl_token"), ntfy_token);

    _custom_w = field_set(f);
    custom_url = line("https://api.example.com/webhook");
    f->addRow(_t("wh.lbl_url"), custom_url);
    custom_method = new QComboBox();
    custom_method->addItems({"POST", "PUT", "GET"});
    f->addRow(_t("wh.http_method"), custom_method);
    custom_headers = line(R"({"Authorization": "Bearer your-token"})", QLineEdit::PasswordEchoOnEdit);
    f->addRow(_t("wh.headers"), custom_headers);

    for (QWidget* w : {_discord_w, _telegram_w, _email_w, _ntfy_w, _custom_w}) {
        // An explicit hide keeps the set hidden when the dialog itself is shown; otherwise all
        // five would appear at once.
        w->hide();
        _fields_container->addWidget(w);
    }
}

// Shows the set at position `idx` and hides the rest; -1 hides them all. Hidden sets keep their
// input, so switching to another provider and back loses nothing. A further provider needs an
// entry here, at its position in PROVIDERS, and a higher loop bound.
void AddWebhookDialog::_on_provider(int idx) {
    QWidget* const sets[] = {_discord_w, _telegram_w, _email_w, _ntfy_w, _custom_w};
    for (int i = 0; i < 5; ++i) sets[i]->setVisible(i == idx);
}

// Fills the fields of the record's own provider; those of the others keep their defaults from
// `_build_field_sets`.
void AddWebhookDialog::_load_webhook(const Json& wh) {
    name_edit->setText(record_text(wh, "name"));
    const std::string provider = record_text(wh, "provider", "Discord").toStdString();
    // A negative result of `provider_index` selects the first entry. The branches below compare
    // the stored name, not this index.
    provider_combo->setCurrentIndex(std::max(provider_index(provider), 0));
    if (provider == "Discord") {
        discord_url->setText(record_text(wh, "url"));
    } else if (provider == "Telegram") {
        tg_token->setText(record_text(wh, "token"));
        tg_chat->setText(record_text(wh, "chat_id"));
    } else if (provider == "E-Mail") {
        email_host->setText(record_text(wh, "smtp_host"));
        const auto port = wh.find("smtp_port");
        // A missing port, or one that yields no integer, becomes 587. Others are clamped while
        // still `long long`, before the cast to int could change them: 0 becomes 1, 70000 becomes
        // 65535.
        email_port->setValue(port == wh.end() ? 587 : static_cast<int>(std::clamp<long long>(
                                                          json_as_int(*port).value_or(587), 1, 65535)));
        const auto tls = wh.find("smtp_tls");
        // Missing or null means on; only a value that is present and counts as false turns TLS
        // off.
        email_tls->setChecked(tls == wh.end() || tls->is_null() || json_truthy(*tls));
        email_user->setText(record_text(wh, "smtp_user"));
        email_pass->setText(record_text(wh, "smtp_pass"));
        email_to->setText(record_text(wh, "email_to"));
    } else if (provider == "ntfy") {
        ntfy_url->setText(record_text(wh, "url", WebhookDispatcher::NTFY_DEFAULT_URL));
        ntfy_topic->setText(record_text(wh, "topic"));
        ntfy_token->setText(record_text(wh, "token"));
    } else if (provider == "Custom") {
        custom_url->setText(record_text(wh, "url"));
        const int m = custom_method->findText(record_text(wh, "method"));
        // A method that is not in the list gives -1 and leaves the box on its first entry, POST.
        if (m >= 0) custom_method->setCurrentIndex(m);
        custom_headers->setText(record_text(wh, "headers"));
    }
    // Sets every box, clearing the constructor's defaults as well: a record without an "events"
    // list ends up with no event checked.
    for (auto& [key, cb] : _event_cbs) cb->setChecked(list_holds(wh, "events", key));
    for (auto& [key, cb] : _field_cbs) cb->setChecked(list_holds(wh, "data_fields", key));
}

// Reports the first fault found, with the name checked before the provider's fields. Input of
// blanks alone counts as empty, in line with the trimming in `get_webhook`.
void AddWebhookDialog::_validate() {
    // Looked up by position, as the text shown for "Custom" may be translated. `max` turns -1, no
    // selection, into 0; cast to size_t it would be a huge index.
    const std::string_view provider = PROVIDERS[static_cast<size_t>(std::max(provider_combo->currentIndex(), 0))];
    auto empty = [](const QLineEdit* e) { return e->text().trimmed().isEmpty(); };
    const char* fault = nullptr;
    if (empty(name_edit)) fault = "wh.dlg_enter_name";
    else if (provider == "Discord" && empty(discord_url)) fault = "wh.dlg_url_missing";
    else if (provider == "Telegram" && (empty(tg_token) || empty(tg_chat))) fault = "wh.dlg_tg_missing";
    else if (provider == "E-Mail" && empty(email_to)) fault = "wh.dlg_email_missing";
    else if (provider == "ntfy" && empty(ntfy_topic)) fault = "wh.dlg_topic_missing";
    else if (provider == "Custom" && empty(custom_url)) fault = "wh.dlg_custom_url_missing";
    if (fault) {
        _ctx.dialog_service().warning(this, _t("wh.dlg_error"), _t(fault));
        return;
    }
    accept();
}

// Starts from an empty object and carries over only `id` and `enabled` from the edited record.
// Whatever else the record held is gone unless the form writes it: after a change from Telegram to
// Discord the token and chat id are no longer in it.
Json AddWebhookDialog::get_webhook() const {
    const std::string provider(PROVIDERS[static_cast<size_t>(std::max(provider_combo->currentIndex(), 0))]);
    auto trimmed = [](const QLineEdit* e) { return e->text().trimmed().toStdString(); };
    Json wh = Json::object();
    if (_edit_mode()) {
        // The id is copied as stored, whatever its JSON type; a record without one gets an empty
        // string, not a new id.
        const auto id = _editing.find("id");
        wh["id"] = id == _editing.end() ? Json("") : *id;
    } else {
        wh["id"] = new_record_id().toStdString();
    }
    wh["name"] = trimmed(name_edit);
    wh["provider"] = provider;
    // The form has no field for `enabled`, so an edited webhook keeps its state: a disabled one
    // stays disabled. New records, and old ones without the key, are enabled. In add mode `en` is
    // never dereferenced, as the first test below already decides.
    const auto en = _edit_mode() ? _editing.find("enabled") : _editing.end();
    wh["enabled"] = !_edit_mode() || en == _editing.end() || json_truthy(*en);
    Json events = Json::array();
    // The saved order is that of the check boxes, not of the old record, and stored keys without a
    // check box are dropped.
    for (const auto& [key, cb] : _event_cbs)
        if (cb->isChecked()) events.push_back(key);
    wh["events"] = events;
    Json fields = Json::array();
    for (const auto& [key, cb] : _field_cbs)
        if (cb->isChecked()) fields.push_back(key);
    wh["data_fields"] = fields;
    // The keys written here must match those `_load_webhook` reads. Some are shared: "url" serves
    // Discord, ntfy and Custom, "token" serves Telegram and ntfy, so they mean something only
    // together with "provider".
    if (provider == "Discord") {
        wh["url"] = trimmed(discord_url);
    } else if (provider == "Telegram") {
        wh["token"] = trimmed(tg_token);
        wh["chat_id"] = trimmed(tg_chat);
    } else if (provider == "E-Mail") {
        wh["smtp_host"] = trimmed(email_host);
        wh["smtp_port"] = email_port->value();
        wh["smtp_tls"] = email_tls->isChecked();
        wh["smtp_user"] = trimmed(email_user);
        wh["smtp_pass"] = email_pass->text().toStdString();  // as typed: a password may end in a blank
        wh["email_to"] = trimmed(email_to);
    } else if (provider == "ntfy") {
        wh["url"] = trimmed(ntfy_url);
        wh["topic"] = trimmed(ntfy_topic);
        wh["token"] = trimmed(ntfy_token);
    } else {
        wh["url"] = trimmed(custom_url);
        wh["method"] = custom_method->currentText().toStdString();
        wh["headers"] = trimmed(custom_headers);
    }
    return wh;
}

void AddWebhookDialog::_send_test() {
    // Read here, before the worker starts, because widgets may only be used on the GUI thread.
    // `_validate` is not run, so incomplete input is sent to the test as it is.
    const Json record = get_webhook();
    // Disabled before the start, so a second click cannot begin another test meanwhile.
    _test_btn->setEnabled(false);
    _test_btn->setText(_t("wh.dlg_testing"));
    // Turns null when the dialog is destroyed. The worker merely carries it; the completion tests
    // it before use.
    QPointer<AddWebhookDialog> self(this);
    const bool started = GuiWorkers::start(
        this, "webhook-test",
        [record, self](const WorkerStop& stop) -> GuiWorkers::Completion {
            // Three outcomes: sent (`ok`), not sent with the dispatcher's text (neither flag), or
            // an exception (`raised`). The last two both leave `ok` false, hence the second flag.
            bool ok = false;
            bool raised = false;
            QString message;
            try {
                WebhookDispatcher dispatcher(nullptr);
                dispatcher.set_abort_check(stop.check());
                const auto [sent, text] = dispatcher.send_test(record);
                ok = sent;
                message = QString::fromStdString(text);
            } catch (const std::exception& e) {
                raised = true;
                message = QString::fromStdString(e.what());
            }
            // Captures by value, since the completion runs after these locals are gone.
            return [self, ok, message, raised] {
                if (self) self->_show_test_result(ok, message, raised);
            };
        },
        "src.gui.tabs.webhook_tab");
    // Takes the same path as a finished test, which also gives the button back its text and
    // enables it.
    if (!started) _show_test_result(false, QStringLiteral("Shutting down."), true);
}

// `raised` is tested first, as `ok` is false in that case too. A success shows a fixed text and
// ignores `message`. The button is enabled only once the box is closed.
void AddWebhookDialog::_show_test_result(bool ok, const QString& message, bool raised) {
    QPointer<AddWebhookDialog> self(this);
    DialogService& dialogs = _ctx.dialog_service();
    if (raised) {
        dialogs.critical(this, _t("wh.dlg_error"), QStringLiteral("\u274C ") + message);
    } else if (ok) {
        dialogs.information(this, _t("wh.dlg_test_ok"), _t("wh.dlg_test_ok_msg"));
    } else {
        dialogs.warning(this, _t("wh.dlg_test_fail"), QStringLiteral("\u274C ") + message);
    }
    // The box ran its own event loop: the dialog may be gone.
    if (!self) return;
    _test_btn->setEnabled(true);
    _test_btn->setText(_t("wh.dlg_test"));
}

}  // namespace nimbex
