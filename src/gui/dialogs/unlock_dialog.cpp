/*
 * Asks for the admin password and hands it to the admin lock, or, when it is forgotten, runs the
 * factory reset and ends the program. The Unlock button and Return in the field both arrive at
 * _on_ok, which closes the dialog only after the lock has opened; a refusal goes to the error
 * label and leaves the dialog open for another try. The reset in _on_forgot is a chain in which
 * both questions can still end it. Past them the order matters: stop the work, delete, report,
 * quit.
 */
#include "src/gui/dialogs/unlock_dialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/app/admin_lock.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/grow_to_contents.h"
#include "src/gui/style_color.h"

namespace nimbex {

namespace {

// Palette of the unlock dialog.
using palette::_ACCENT;
const QString _BG = "#12121e";
using palette::_BG_DARK;
using palette::_BORDER;
using palette::_TEXT;
using palette::_TEXT_DIM;
const QString _RED = "#ff5252";

// A single '&' in a button's text marks a shortcut letter in Qt and is not drawn, so each one is
// doubled: "R&D" is set as "R&&D" and shows as "R&D". The object name must be the one used by the
// "#" selectors in the style, or those rules do not reach the button.
QPushButton* make_button(const QString& text, const char* name, const QString& style) {
    auto* b = new QPushButton(QString(text).replace('&', QStringLiteral("&&")));
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style);
    return b;
}

}  // namespace

// The lock is held by reference and has to outlive the dialog; the page context is copied. The
// fields can be named only after _setup_ui, because their widgets do not exist before it.
UnlockDialog::UnlockDialog(AdminLock& admin_lock, std::filesystem::path data_dir, const PageContext& ctx,
                           QWidget* parent)
    : QDialog(parent), _admin_lock(admin_lock), _data_dir(std::move(data_dir)), _quit([] { QCoreApplication::quit(); }),
      _ctx(ctx) {
    setWindowTitle(_t("ulk.title"));
    setStyleSheet(QStringLiteral("QDialog { background: %1; border: 1px solid %2; }").arg(_BG, _BORDER));
    _setup_ui();
    name_fields(this, _ctx);
    hold_field_hints(this);
    // 400 x 220 is the least: "Passwort vergessen?", "Abbrechen" and "Entsperren" need more.
    grow_to_contents(this, QSize(400, 220));
}

void UnlockDialog::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);
    auto* header = new QLabel(_t("ulk.header"));
    header->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: %1;").arg(_ACCENT));
    layout->addWidget(header);
    auto* subtitle = new QLabel(_t("ulk.subtitle"));
    subtitle->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(_TEXT_DIM));
    layout->addWidget(subtitle);

    _pw_input = new QLineEdit();
    _pw_input->setObjectName("unlockPwInput");
    _pw_input->setEchoMode(QLineEdit::Password);
    _pw_input->setPlaceholderText(_t("ulk.ph_password"));
    _pw_input->setMinimumHeight(36);
    _pw_input->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3;"
                                            " border-radius: 6px; padding: 6px 12px; font-size: 13px; }"
                                            "QLineEdit:focus { border-color: %4; }")
                                 .arg(_BG_DARK, _TEXT, _BORDER, _ACCENT));
    // The filter sees a key before the field does, which is what lets eventFilter keep Return from
    // travelling on to the dialog.
    _pw_input->installEventFilter(this);
    layout->addWidget(_pw_input);

    _error_label = new QLabel();
    _error_label->setObjectName("unlockError");
    _error_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(_RED));
    _error_label->hide();
    layout->addWidget(_error_label);

    auto* row = new QHBoxLayout();
    auto* forgot = make_button(_t("ulk.forgot"), "forgotBtn",
                               QStringLiteral("QPushButton#forgotBtn { background: transparent; color: %1; border: none;"
                                              " font-size: 11px; text-decoration: underline; padding: 0; }"
                                              "QPushButton#forgotBtn:hover { color: #ff1744; }")
                                   .arg(_RED));
    connect(forgot, &QPushButton::clicked, this, &UnlockDialog::_on_forgot);
    auto* cancel = make_button(_t("ulk.cancel"), "unlockCancelBtn",
                               QStringLiteral("QPushButton#unlockCancelBtn { font-size: 12px; font-weight: bold;"
                                              " background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                              " padding: 6px 20px; }"
                                              "QPushButton#unlockCancelBtn:hover { border-color: %4; color: %4; }")
                                   .arg(_BG_DARK, _TEXT_DIM, _BORDER, _ACCENT));
    cancel->setMinimumHeight(34);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* ok = make_button(_t("ulk.unlock"), "unlockOkBtn",
                           QStringLiteral("QPushButton#unlockOkBtn { font-size: 12px; font-weight: bold;"
                                          " background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #0f3460, stop:1 %1);"
                                          " color: white; border: none; border-radius: 6px; padding: 6px 20px; }"
                                          "QPushButton#unlockOkBtn:hover {"
                                          " background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, stop:1 #0f3460); }")
                               .arg(_ACCENT));
    ok->setMinimumHeight(34);
    connect(ok, &QPushButton::clicked, this, &UnlockDialog::_on_ok);
    // Return on a focused button presses that button, as in every dialog; Return in the field
    // runs _on_ok alone (eventFilter), so it never opens the reset.
    for (QPushButton* b : {forgot, cancel, ok}) b->setAutoDefault(true);
    ok->setDefault(true);  // what a screen reader announces as the Return button: not the reset
    row->addWidget(forgot);
    // The stretch takes the spare width, so the reset link stays at the left edge, apart from the
    // two ordinary buttons.
    row->addStretch();
    row->addWidget(cancel);
    row->addWidget(ok);
    layout->addLayout(row);
}

// Returning true ends the key's way here. A line edit lets Return pass on to its dialog, which
// would then press the default button, and _on_ok would run twice for one key press. Other events
// go to the base class.
bool UnlockDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _pw_input && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Qt reports the main key as Key_Return and the one on the number pad as Key_Enter.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            _on_ok();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void UnlockDialog::_on_ok() {
    // Blanks around the password are dropped: " abc " is checked as "abc", and blanks alone count
    // as empty and never reach the lock.
    const QString pw = _pw_input->text().trimmed();
    if (pw.isEmpty()) {
        _error_label->setText(_t("ulk.err_empty"));
        _error_label->show();
        announce(this, _error_label->text());
        return;
    }
    if (_admin_lock.unlock(pw.toStdString())) {
        // Set before accept(), which ends the dialog and emits its signals: whoever reacts to them
        // and asks was_unlocked() already gets true.
        _accepted = true;
        accept();
        return;
    }
    _error_label->setText(_t("ulk.err_wrong"));
    _error_label->show();
    announce(this, _error_label->text());
    // A refused password is removed and the cursor put back, so the next attempt starts from an
    // empty field.
    _pw_input->clear();
    _pw_input->setFocus();
}

void UnlockDialog::_on_forgot() {
    DialogService& dialogs = _ctx.dialog_service();
    if (dialogs.message(this, QMessageBox::Warning, _t("ulk.reset_title"), _t("ulk.reset_msg"),
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    // The word is compared as it stands in every language and case counts: " ERASE " passes,
    // "erase" does not. A cancelled box gives no value and ends the reset as well.
    const auto word = dialogs.text_input(this, _t("ulk.confirm_title"), _t("ulk.confirm_msg"), {}, QLineEdit::Normal);
    if (!word || word->trimmed() != QStringLiteral("ERASE")) return;
    // Tested before the work is stopped, so that a reset that cannot run leaves the program
    // working as before.
    if (_data_dir.empty()) {
        dialogs.critical(this, _t("ulk.err_datadir"), _t("ulk.err_datadir_msg"));
        return;
    }
    // Nothing may run while the files go: a download that began its delivery meanwhile would
    // write its record back, an upload its NZB.
    if (_ctx.stop_work) _ctx.stop_work();
    // False means that not everything could be deleted; the user is told so under the same title.
    if (AdminLock::factory_reset(_data_dir, _ctx.config, _ram_root))
        dialogs.information(this, _t("ulk.reset_done_title"), _t("ulk.reset_done_msg"));
    else
        dialogs.warning(this, _t("ulk.reset_done_title"), _t("ulk.reset_partial_msg"));
    // The program ends after a partial reset too: the work was stopped above and this method does
    // not start it again.
    if (_quit) _quit();
}

}  // namespace nimbex
