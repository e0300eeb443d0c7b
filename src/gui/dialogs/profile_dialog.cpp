/*
 * Shows one profile record as a form and turns the form back into a record. _setup_ui() fills in
 * the defaults of a new profile, _load_profile() overwrites them when a record is edited, and
 * get_profile() reads the widgets again. The login test runs beside this path: _test_connection()
 * gives copies of the fields to a worker, whose outcome comes back through the _test_result signal
 * to _show_test_result(). Whether the dialog edits or creates is decided by _editing alone.
 */
#include "src/gui/dialogs/profile_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "src/automation/forum_engines/forum_poster.h"
#include "src/automation/forum_engines/registry.h"
#include "src/constants.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/gui_worker.h"
#include "src/gui/record_id.h"
#include "src/gui/stored_records.h"
#include "src/gui/style_color.h"
#include "src/gui/tabs/poster_vocabulary.h"
#include "src/gui/grow_to_contents.h"
#include "src/gui/widgets/form_labels.h"

namespace nimbex {

using namespace poster_ui;

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }


QString button_style(const char* color, const char* hover_bg) {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                          "padding: 8px 16px; font-size: 12px; font-weight: bold; }"
                          "QPushButton:hover { background: %4; border-color: %2; }")
        .arg(_BG_CARD, color, rgba(color, 0x40), hover_bg);
}

}  // namespace

// Templates that are not an array count as none, so _setup_ui() can loop over them without a
// check. _load_profile() has to come after _setup_ui(): it sets values on existing widgets and
// leaves the preset template entry where the stored one is not found.
ProfileDialog::ProfileDialog(QWidget* parent, const Json& profile, const Json& templates, const PageContext& ctx)
    : QDialog(parent), _editing(profile), _templates(templates.is_array() ? templates : Json::array()), _ctx(ctx) {
    setObjectName("profileDialog");
    connect(this, &ProfileDialog::_test_result, this, &ProfileDialog::_show_test_result);
    setWindowTitle(_edit_mode() ? _t("poster.dlg_edit") : _t("poster.dlg_new"));
    grow_to_contents(this, QSize(500, 0), false);
    setStyleSheet(QStringLiteral("QDialog { background: %1; color: %2; }"
                                 "QLabel { color: %2; font-size: 12px; }"
                                 "QLineEdit, QComboBox, QSpinBox { background: %3; color: %2; border: 1px solid %4; "
                                 "border-radius: 6px; padding: 8px; font-size: 12px; }"
                                 "QLineEdit:focus, QComboBox:focus { border-color: %5; }")
                      .arg(_BG_DARK, _TEXT, _BG_CARD, _BORDER, _ACCENT));
    _setup_ui();
    name_fields(this, _ctx);
    hold_field_hints(this);
    if (_edit_mode()) _load_profile(_editing);
}

// Null and the empty object mean a new profile, and so does a value that is not an object at all.
bool ProfileDialog::_edit_mode() const { return _editing.is_object() && !_editing.empty(); }

void ProfileDialog::_setup_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(12);
    outer->setContentsMargins(20, 20, 20, 20);

    auto* form = new QFormLayout();
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    name_edit = new QLineEdit();
    name_edit->setObjectName("profName");
    name_edit->setPlaceholderText(_t("poster.dlg_placeholder_name"));
    form->addRow(_t("poster.dlg_name"), name_edit);

    engine_combo = new QComboBox();
    engine_combo->setObjectName("profEngine");
    for (const std::string& e : FORUM_ENGINES) engine_combo->addItem(QString::fromStdString(e));
    // New profiles name the one engine that exists.
    engine_combo->setCurrentText(DEFAULT_FORUM_ENGINE);
    form->addRow(_t("poster.dlg_engine"), engine_combo);

    url_edit = new QLineEdit();
    url_edit->setObjectName("profUrl");
    url_edit->setPlaceholderText("https://forum.example.com/forumdisplay.php?f=89");
    form->addRow(_t("poster.dlg_forum_url"), url_edit);

    user_edit = new QLineEdit();
    user_edit->setObjectName("profUser");
    user_edit->setPlaceholderText(_t("poster.dlg_placeholder_user"));
    form->addRow(_t("poster.dlg_user"), user_edit);

    pass_edit = new QLineEdit();
    pass_edit->setObjectName("profPass");
    pass_edit->setEchoMode(QLineEdit::Password);
    form->addRow(_t("poster.dlg_pass"), pass_edit);

    template_combo = new QComboBox();
    template_combo->setObjectName("profTemplate");
    // Index 0 stands for no chosen template, and the stored ones follow from index 1.
    // get_profile() writes an empty name for index 0, so nothing may be put ahead of this entry.
    template_combo->addItem(_t("poster.dlg_default_tpl"));
    for (const auto& t : _templates) template_combo->addItem(t.is_object() ? record_text(t, "name", "?") : "?");
    form->addRow(_t("poster.dlg_template"), template_combo);

    subject_edit = new QLineEdit();
    subject_edit->setObjectName("profSubject");
    subject_edit->setPlaceholderText(DEFAULT_SUBJECT_FORMAT);
    subject_edit->setText(DEFAULT_SUBJECT_FORMAT);
    form->addRow(_t("poster.dlg_subject"), subject_edit);

    mode_combo = new QComboBox();
    mode_combo->setObjectName("profMode");
    // The caption is translated while the id travels as item data. Loading searches by the id and
    // get_profile() stores it, so a saved profile does not depend on the language.
    for (const auto& m : POST_MODES) mode_combo->addItem(_t(m.label_key), qs(m.id));
    form->addRow(_t("poster.dlg_mode"), mode_combo);

    timer_spin = new QSpinBox();
    timer_spin->setObjectName("profTimer");
    // _load_profile() clamps stored values to the same limits; change both together.
    timer_spin->setRange(0, 600);
    timer_spin->setValue(DEFAULT_ANTI_SPAM_SECONDS);
    timer_spin->setSuffix(_t("poster.dlg_sec"));
    form->addRow(_t("poster.dlg_timer"), timer_spin);
    level_form_labels(form);
    outer->addLayout(form);

    auto* hint = new QLabel(_t("poster.dlg_hint"));
    hint->setObjectName("profHint");
    hint->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; padding: 4px 0;").arg(_TEXT_DIM));
    outer->addWidget(hint);

    auto* buttons = new QHBoxLayout();
    _test_btn = new QPushButton(_t("poster.dlg_test"));
    _test_btn->setObjectName("profTestBtn");
    // Disabled while a test runs.
    _test_btn->setStyleSheet(button_style(_ACCENT, "rgba(0,212,255,0.1)") + disabled_button_rule("QPushButton"));
    auto* cancel = new QPushButton(_t("poster.dlg_cancel"));
    cancel->setObjectName("profCancelBtn");
    cancel->setStyleSheet(button_style(_RED, "rgba(255,23,68,0.1)"));
    auto* save = new QPushButton(_t("poster.dlg_save"));
    save->setObjectName("profSaveBtn");
    save->setStyleSheet(QStringLiteral("QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, "
                                       "stop:1 %2); color: white; border: none; border-radius: 6px; padding: 8px 20px; "
                                       "font-size: 12px; font-weight: bold; }"
                                       "QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
                                       "stop:0 #1a4a80, stop:1 #00e8ff); }")
                            .arg(_GRADIENT_START, _GRADIENT_END));
    for (QPushButton* b : {_test_btn, cancel, save}) b->setCursor(Qt::PointingHandCursor);
    connect(_test_btn, &QPushButton::clicked, this, &ProfileDialog::_test_connection);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &ProfileDialog::_on_save);
    buttons->addWidget(_test_btn);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    outer->addLayout(buttons);
}

// Each choice needs a fallback, because findText() and findData() answer -1 for an unknown value.
// Passing -1 to setCurrentIndex() would leave the box without a selection, and get_profile() would
// then store an empty string.
void ProfileDialog::_load_profile(const Json& p) {
    name_edit->setText(record_text(p, "name"));
    // A missing or unknown engine loads as the one that exists, as the posting code reads it.
    const QString engine = record_text(p, "engine", DEFAULT_FORUM_ENGINE);
    const int engine_idx = engine_combo->findText(engine);
    engine_combo->setCurrentIndex(engine_idx >= 0 ? engine_idx : engine_combo->findText(DEFAULT_FORUM_ENGINE));
    url_edit->setText(record_text(p, "forum_url"));
    // A long address shows its start (the site), not its end.
    url_edit->setCursorPosition(0);
    user_edit->setText(record_text(p, "username"));
    pass_edit->setText(record_text(p, "password"));
    subject_edit->setText(record_text(p, "subject_format", DEFAULT_SUBJECT_FORMAT));
    const int mode_idx = mode_combo->findData(QString::fromStdString(forum_profile_mode(p)));
    // An unknown mode selects the third entry of POST_MODES, so reordering that list changes the
    // fallback.
    mode_combo->setCurrentIndex(mode_idx >= 0 ? mode_idx : 2);
    int timer = DEFAULT_ANTI_SPAM_SECONDS;
    if (const auto it = p.find("anti_spam_timer"); it != p.end() && it->is_number()) {
        const double v = it->get<double>();
        // The clamp comes before the cast, because converting a double outside the range of int is
        // undefined in C++. NaN is not caught by a clamp, hence the test for finite values. So
        // 45.9 gives 45, -5 gives 0 and 100000 gives 600, while a value that is not a number keeps
        // the default.
        timer = std::isfinite(v) ? static_cast<int>(std::clamp(v, 0.0, 600.0)) : DEFAULT_ANTI_SPAM_SECONDS;
    }
    timer_spin->setValue(timer);
    // A name that is not in the list gives -1 and the box stays on the default entry; a save then
    // writes an empty template name. Among equal names the first is selected.
    const int tpl_idx = template_combo->findText(record_text(p, "template_name"));
    if (tpl_idx >= 0) template_combo->setCurrentIndex(tpl_idx);
}

// The name is checked before the address, so one warning appears at a time, and white space alone
// counts as blank. A missing user or password does not stop the save; only the login test asks for
// them.
void ProfileDialog::_on_save() {
    const char* fault = name_edit->text().trimmed().isEmpty()  ? "poster.dlg_enter_name"
                        : url_edit->text().trimmed().isEmpty() ? "poster.dlg_enter_url"
                                                               : nullptr;
    if (fault) {
        _ctx.dialog_service().warning(this, _t("poster.dlg_error"), _t(fault));
        return;
    }
    accept();
}

// Starts from an empty object, so the record holds exactly the keys written here. A new form field
// needs a line here and one in _load_profile(), or editing loses its value. A blank subject is
// stored as the default format.
Json ProfileDialog::get_profile() const {
    const bool editing = _edit_mode();
    Json p = Json::object();
    if (editing) {
        // Editing hands the id back with its JSON type unchanged, so the result names the same
        // record. An edited record without an id gets an empty text, not a fresh id.
        const auto id = _editing.find("id");
        p["id"] = id == _editing.end() ? Json("") : *id;
    } else {
        p["id"] = new_record_id().toStdString();
    }
    p["name"] = name_edit->text().trimmed().toStdString();
    p["engine"] = engine_combo->currentText().toStdString();
    p["forum_url"] = url_edit->text().trimmed().toStdString();
    p["username"] = user_edit->text().trimmed().toStdString();
    p["password"] = pass_edit->text().toStdString();  // as typed
    p["template_name"] = template_combo->currentIndex() > 0 ? template_combo->currentText().toStdString() : "";
    const QString subject = subject_edit->text().trimmed();
    p["subject_format"] = subject.isEmpty() ? std::string(DEFAULT_SUBJECT_FORMAT) : subject.toStdString();
    p["mode"] = mode_combo->currentData().toString().toStdString();
    p["anti_spam_timer"] = timer_spin->value();
    // The form has no widget for this key or for last_post, so both are carried over from the
    // edited record. A new profile is enabled, and so is an edited one without the key. The
    // iterator is dereferenced last, after both cases in which it equals end() are ruled out.
    const auto en = editing ? _editing.find("enabled") : _editing.end();
    p["enabled"] = !editing || en == _editing.end() || json_truthy(*en);
    p["last_post"] = editing ? record_text(_editing, "last_post").toStdString() : "";
    return p;
}

// Reads the widgets on the GUI thread and gives the worker plain copies, since widgets may not be
// used from another thread and the user can go on typing meanwhile. Address and user are trimmed
// and the password is not, as in get_profile(), so the test tries what a save would store.
void ProfileDialog::_test_connection() {
    const std::string engine_name = engine_combo->currentText().toStdString();
    const std::string url = url_edit->text().trimmed().toStdString();
    const std::string user = user_edit->text().trimmed().toStdString();
    const std::string password = pass_edit->text().toStdString();
    if (url.empty() || user.empty() || password.empty()) {
        _ctx.dialog_service().warning(this, _t("poster.dlg_error"), _t("poster.dlg_fields_required"));
        return;
    }
    _test_btn->setEnabled(false);
    _test_btn->setText(_t("poster.dlg_testing"));
    // The worker may outlive the dialog. The QPointer turns null when the dialog is deleted, and
    // the completion looks at it before emitting.
    QPointer<ProfileDialog> self(this);
    const bool started = GuiWorkers::start(
        this, "forum-test",
        [engine_name, url, user, password, self](const WorkerStop& stop) -> GuiWorkers::Completion {
            bool ok = false;
            QString message;
            try {
                auto engine = get_engine(engine_name);
                engine->set_abort_check(stop.check());
                const std::string base_url = engine->parse_forum_url(url).first;
                const ForumLoginResult r = engine->test_connection(base_url, user, password);
                ok = r.ok;
                message = QString::fromStdString(r.message);
            } catch (const std::exception& e) {
                // An exception leaves ok false and its text becomes the message, so the button
                // comes back by the same path as after a refused login.
                message = QString::fromStdString(e.what());
            }
            return [self, ok, message] {
                if (self) Q_EMIT self->_test_result(ok, message);
            };
        },
        "src.gui.tabs.poster_tab");
    // Without a worker no completion arrives, so the button is restored here; otherwise it would
    // stay disabled.
    if (!started) _show_test_result(false, QStringLiteral("Shutting down."));
}

// Ends each test, whether it succeeded, failed or could not start. The button is put back before
// the message opens, so its state does not wait for the user's answer.
void ProfileDialog::_show_test_result(bool ok, const QString& msg) {
    _test_btn->setEnabled(true);
    _test_btn->setText(_t("poster.dlg_test"));
    if (ok) {
        _ctx.dialog_service().information(this, _t("poster.dlg_conn_ok"), msg);
    } else {
        _ctx.dialog_service().warning(this, _t("poster.dlg_conn_fail"), QStringLiteral("\u274C ") + msg);
    }
}

}  // namespace nimbex
