/*
 * Builds the admin form from what AdminLock reports, checks the typed password and writes the
 * choices back through the same AdminLock. The constructor lays out fields and ticks once; the
 * slots ask the lock again when they run. Both save buttons go through _save_settings(), which
 * calls _validate_password() first, so a refused password leaves the stored settings untouched. A
 * failed check shows its text in the error label and keeps the dialog open. Saving and removing
 * end in accept(), the close button in reject().
 */
#include "src/gui/dialogs/admin_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "src/app/admin_lock.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/grow_to_contents.h"
#include "src/gui/style_color.h"
#include "src/gui/widgets/form_labels.h"

namespace nimbex {

namespace {

// Palette of the admin dialog.
using palette::_ACCENT;
const QString _BG = "#12121e";
using palette::_BG_DARK;
using palette::_BORDER;
using palette::_TEXT;
using palette::_TEXT_DIM;
using palette::_GREEN;
const QString _RED = "#ff5252";
using palette::_YELLOW;

// Passwords are compared, counted and stored without surrounding white space.
QString typed(const QLineEdit* edit) { return edit->text().trimmed(); }

QPushButton* make_button(const QString& text, const char* name, int min_height, const QString& style) {
    // A translated "&" is a character, not a keyboard mnemonic.
    auto* b = new QPushButton(QString(text).replace('&', QStringLiteral("&&")));
    // The style sheets select by this id (QPushButton#rmPwBtn and so on), so a renamed button
    // loses its look unless its style text changes too.
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(min_height);
    b->setStyleSheet(style);
    return b;
}

}  // namespace

// The page number ties a row to its check box and to the lock's list, so rows may be reordered but
// not renumbered. The size is repeated in the header and has to change with it. The glyphs are
// read with QString::fromUtf8(), so the literals must be UTF-8.
const LockableTab _LOCKABLE_TABS[7] = {
    {1, "\U0001F4E4", "nav.upload"},  {3, "\u2601", "nav.backup"},     {5, "\U0001F6E1", "nav.vpn"},
    {6, "\U0001F517", "nav.remote"},  {7, "\u2699", "nav.settings"},   {8, "\U0001F4DD", "nav.autopost"},
    {9, "\U0001F514", "nav.webhooks"},
};

// _setup_ui() runs before the helpers that work on the dialog's fields, because no field exists
// earlier. _ctx is set in the initialiser list, since _t() already needs it for the title.
AdminDialog::AdminDialog(AdminLock& admin_lock, const PageContext& ctx, QWidget* parent)
    : QDialog(parent), _admin_lock(admin_lock), _ctx(ctx) {
    setWindowTitle(_t("adm.title"));
    setStyleSheet(QStringLiteral("QDialog { background: %1; border: 1px solid %2; }").arg(_BG, _BORDER));
    _setup_ui();
    name_fields(this, _ctx);
    hold_field_hints(this);
    // 480 wide at least; "🔒 Speichern & sperren" and its neighbours may need more.
    grow_to_contents(this, QSize(480, 0));
}

// Grows the window but does not shrink it. If the text needs 560 at the present width, a height of
// 520 becomes 560 and one of 600 stays.
void AdminDialog::_fit_height() {
    // A wrapped hint needs the height its width gives it, also once the error line shows.
    const int needed = layout()->totalHeightForWidth(width());
    if (height() < needed) resize(width(), needed);
}

void AdminDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    _fit_height();
}

// Static, so that the capture-free password_field lambda in _setup_ui() can call it.
void AdminDialog::_style_input(QLineEdit* widget) {
    widget->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                         " padding: 6px 12px; font-size: 13px; }"
                                         "QLineEdit:focus { border-color: %4; }")
                              .arg(_BG_DARK, _TEXT, _BORDER, _ACCENT));
}

void AdminDialog::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);

    auto* header = new QLabel(_t("adm.header"));
    header->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: %1;").arg(_ACCENT));
    layout->addWidget(header);
    auto* subtitle = new QLabel(_t("adm.subtitle"));
    subtitle->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(_TEXT_DIM));
    layout->addWidget(subtitle);

    auto* pw_group = new QGroupBox(_t("adm.grp_password"));
    auto* form = new QFormLayout(pw_group);
    form->setSpacing(8);
    auto password_field = [](const QString& placeholder, const char* name) {
        auto* edit = new QLineEdit();
        edit->setObjectName(name);
        edit->setEchoMode(QLineEdit::Password);
        edit->setPlaceholderText(placeholder);
        edit->setMinimumHeight(34);
        _style_input(edit);
        return edit;
    };
    // Read once for the whole form: with a stored password the captions ask for a new one and the
    // removal button exists, otherwise the same two fields set the first one. These texts need no
    // refresh, since setting or removing a password closes the dialog.
    const bool has_password = _admin_lock.has_password();
    auto* status = new QLabel(_t(has_password ? "adm.pw_set" : "adm.pw_not_set"));
    status->setObjectName("adminPwStatus");
    status->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(has_password ? _GREEN : _YELLOW));
    form->addRow(status);
    _new_pw = password_field(_t(has_password ? "adm.ph_new_pw" : "adm.ph_set_pw"), "adminNewPw");
    _confirm_pw = password_field(_t(has_password ? "adm.ph_new_confirm" : "adm.ph_confirm"), "adminConfirmPw");
    form->addRow(_t(has_password ? "adm.lbl_new_pw" : "adm.lbl_password"), _new_pw);
    form->addRow(_t("adm.lbl_confirm"), _confirm_pw);
    if (has_password) {
        auto* remove = make_button(_t("adm.btn_remove_pw"), "rmPwBtn", 32,
                                   QStringLiteral("QPushButton#rmPwBtn { font-size: 11px; font-weight: bold; background: %1;"
                                                  " color: %2; border: 1px solid #3a0a0a; border-radius: 6px; padding: 4px 14px; }"
                                                  "QPushButton#rmPwBtn:hover { background: #2a0a0a; color: #ff1744;"
                                                  " border-color: #ff1744; }")
                                       .arg(_BG_DARK, _RED));
        connect(remove, &QPushButton::clicked, this, &AdminDialog::_remove_password);
        form->addRow(remove);
    }
    level_form_labels(form);
    layout->addWidget(pw_group);

    auto* tabs_group = new QGroupBox(_t("adm.grp_tabs"));
    auto* tabs = new QVBoxLayout(tabs_group);
    tabs->setSpacing(6);
    auto* hint = new QLabel(_t("adm.hint_tabs"));
    hint->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(_TEXT_DIM));
    hint->setWordWrap(true);
    tabs->addWidget(hint);
    _tab_checkboxes.clear();
    // Ticks follow page numbers, not positions: a list of {1, 7} ticks the first and the fifth
    // box. A number without a row in the table has no box and is absent from the list the next
    // save passes on.
    const std::vector<int> locked = _admin_lock.get_locked_tabs();
    for (const LockableTab& row : _LOCKABLE_TABS) {
        auto* box = new QCheckBox(QStringLiteral("  ") + QString::fromUtf8(row.icon) + QStringLiteral("  ") + _t(row.key));
        box->setObjectName(QStringLiteral("adminTab%1").arg(row.page));
        box->setAccessibleName(_t(row.key));  // heard by the page's name, without its glyph
        box->setChecked(std::find(locked.begin(), locked.end(), row.page) != locked.end());
        box->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding: 3px 0;").arg(_TEXT));
        tabs->addWidget(box);
        _tab_checkboxes.emplace_back(row.page, box);
    }
    layout->addWidget(tabs_group);

    _error_label = new QLabel();
    _error_label->setObjectName("adminError");
    _error_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(_RED));
    _error_label->hide();
    layout->addWidget(_error_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* close = make_button(_t("adm.btn_close"), "adminCloseBtn", 36,
                              QStringLiteral("QPushButton#adminCloseBtn { font-size: 12px; font-weight: bold; background: %1;"
                                             " color: %2; border: 1px solid %3; border-radius: 6px; padding: 6px 20px; }"
                                             "QPushButton#adminCloseBtn:hover { border-color: %4; color: %4; }")
                                  .arg(_BG_DARK, _TEXT_DIM, _BORDER, _ACCENT));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto* save = make_button(_t("adm.btn_save"), "adminSaveBtn", 36,
                             QStringLiteral("QPushButton#adminSaveBtn { font-size: 12px; font-weight: bold;"
                                            " background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #0f3460, stop:1 %1);"
                                            " color: white; border: none; border-radius: 6px; padding: 6px 20px; }"
                                            "QPushButton#adminSaveBtn:hover {"
                                            " background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, stop:1 #0f3460); }")
                                 .arg(_ACCENT));
    connect(save, &QPushButton::clicked, this, &AdminDialog::_on_save);
    // Return in a field saves; else the first button after the fields would take it: the removal.
    save->setDefault(true);
    auto* save_lock = make_button(
        _t("adm.btn_save_lock"), "adminLockBtn", 36,
        "QPushButton#adminLockBtn { font-size: 12px; font-weight: bold;"
        " background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #b71c1c, stop:1 #e53935);"
        " color: white; border: none; border-radius: 6px; padding: 6px 20px; }"
        "QPushButton#adminLockBtn:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #e53935, stop:1 #b71c1c); }");
    connect(save_lock, &QPushButton::clicked, this, &AdminDialog::_on_save_and_lock);
    buttons->addWidget(close);
    buttons->addWidget(save);
    buttons->addWidget(save_lock);
    layout->addLayout(buttons);
}

// Takes a translation key, not a finished text. While the dialog is not yet visible the resize is
// left to showEvent(), which measures with the error line included.
void AdminDialog::_show_error(const char* key) {
    _error_label->setText(_t(key));
    _error_label->show();
    // Heard as it appears: the focus stays where the user is.
    announce(this, _error_label->text());
    if (isVisible()) _fit_height();
}

// Reports only the first failure, so a short password that also differs from its confirmation is
// called short. An empty field passes when a password is stored: it means no change, and the
// confirmation is then not compared. Trimming comes before counting: " abc " has three characters
// and fails, "ab c" has four and passes. Success hides the error of an earlier try.
bool AdminDialog::_validate_password() {
    const QString pw = typed(_new_pw);
    const QString confirm = typed(_confirm_pw);
    if (pw.isEmpty() && !_admin_lock.has_password()) {
        _show_error("adm.err_no_pw");
        return false;
    }
    // Characters, not bytes or UTF-16 units: two emoji are two characters.
    if (!pw.isEmpty() && pw.toUcs4().size() < 4) {
        _show_error("adm.err_short");
        return false;
    }
    if (!pw.isEmpty() && pw != confirm) {
        _show_error("adm.err_mismatch");
        return false;
    }
    _error_label->hide();
    return true;
}

// Returns false with nothing written when the check fails. An empty password field leaves the
// stored password alone, while the page list is replaced as a whole: with no box ticked, an empty
// list is passed.
bool AdminDialog::_save_settings() {
    if (!_validate_password()) return false;
    const QString pw = typed(_new_pw);
    if (!pw.isEmpty()) _admin_lock.set_password(pw.toStdString());
    std::vector<int> locked;
    for (const auto& [page, box] : _tab_checkboxes)
        if (box->isChecked()) locked.push_back(page);
    _admin_lock.set_locked_tabs(locked);
    return true;
}

void AdminDialog::_on_save() {
    if (_save_settings()) accept();
}

// Tests for the password ahead of _save_settings() to give the message that fits locking;
// otherwise the same empty field would end in "adm.err_no_pw". lock() follows the save, so the new
// password and pages are in place when the lock goes on.
void AdminDialog::_on_save_and_lock() {
    if (!_admin_lock.has_password() && typed(_new_pw).isEmpty()) {
        _show_error("adm.err_need_pw");
        return;
    }
    if (!_save_settings()) return;
    _admin_lock.lock();
    accept();
}

// No is the preselected answer, and an answer other than Yes changes nothing. On Yes the dialog
// closes without _save_settings(), so ticks changed in the form are not stored.
void AdminDialog::_remove_password() {
    const auto answer = _ctx.dialog_service().question(this, _t("adm.dlg_remove_title"), _t("adm.dlg_remove_msg"),
                                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _admin_lock.remove_password();
    accept();
}

}  // namespace nimbex
