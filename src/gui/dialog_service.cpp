/*
 * Runs the modal dialogs of the program and hands their answers back as plain values. The base
 * class routes its shorthands and its captioned box through the virtual `message`, so a subclass
 * that overrides that one method receives them all. The Qt subclass builds real boxes, pickers and
 * editor dialogs, each blocking its caller until closed. Dialogs that need a page context get it
 * from `dialog_context`, which searches upwards from the parent widget.
 */
#include "src/gui/dialog_service.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>

#include "src/app/admin_lock.h"
#include "src/app/i_admin_lock.h"
#include "src/gui/dialogs/admin_dialog.h"
#include "src/gui/dialogs/speedtest_dialog.h"
#include "src/gui/dialogs/unlock_dialog.h"
#include "src/gui/dialogs/update_dialog.h"
#include "src/gui/file_dialog.h"
#include "src/gui/main_window.h"
#include "src/gui/page.h"

namespace nimbex {

void DialogService::information(QWidget* parent, const QString& title, const QString& text) {
    // The button arguments come from the defaults declared on the base class: a single Ok and no
    // default button.
    message(parent, QMessageBox::Information, title, text);
}

void DialogService::warning(QWidget* parent, const QString& title, const QString& text) {
    message(parent, QMessageBox::Warning, title, text);
}

void DialogService::critical(QWidget* parent, const QString& title, const QString& text) {
    message(parent, QMessageBox::Critical, title, text);
}

// Nothing here deletes the dialog, so the caller still owns it and can read its fields after the
// result code is back.
int DialogService::exec_dialog(QDialog* dialog) { return dialog->exec(); }

QMessageBox::StandardButton DialogService::question(QWidget* parent, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton default_button) {
    return message(parent, QMessageBox::Question, title, text, buttons, default_button);
}

QMessageBox::StandardButton QtDialogService::message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                     const QString& text, QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    // Texts often carry file names and server replies: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    // NoButton means the caller has no preference, and the choice is left to Qt.
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    const int answer = box.exec();
    // The box holds standard buttons only, so the number exec returns is one of their values and
    // the cast is valid.
    return static_cast<QMessageBox::StandardButton>(answer);
}

// Captions are dropped here, so the answer is still given as a standard button. The detail follows
// the text after a blank line: "Delete?" with "3 files" becomes "Delete?\n\n3 files"; an empty
// detail leaves the text unchanged.
QMessageBox::StandardButton DialogService::message_with_captions(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text, const QString& informative,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
    const QList<QPair<QMessageBox::StandardButton, QString>>&) {
    return message(parent, icon, title, informative.isEmpty() ? text : text + "\n\n" + informative, buttons,
                   default_button);
}

QMessageBox::StandardButton QtDialogService::message_with_captions(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text, const QString& informative,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
    const QList<QPair<QMessageBox::StandardButton, QString>>& captions) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(informative);
    // A caption for a button that is not in the box is skipped, since `button` returns null for
    // it. Changing the text leaves the button's value alone, so callers compare the result with
    // the standard button and not with the caption.
    for (const auto& [button, caption] : captions)
        if (QAbstractButton* b = box.button(button)) b->setText(caption);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

namespace {

// The paths the user picked in a picker of the given kind; none when cancelled.
QStringList pick_files(QWidget* parent, const PageContext& ctx, FilePick pick, const QString& caption,
                       const QString& dir, const QString& filter) {
    const std::unique_ptr<QFileDialog> dialog = make_file_dialog(parent, ctx, pick, caption, dir, filter);
    if (dialog->exec() != QDialog::Accepted) return {};
    return dialog->selectedFiles();
}

}  // namespace

QString QtDialogService::open_file(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter) {
    // value(0) gives the first path, or an empty string when the list is empty, which is how a
    // cancelled picker reaches the caller.
    return pick_files(parent, dialog_context(parent, this), FilePick::OpenFile, caption, dir, filter).value(0);
}

QStringList QtDialogService::open_files(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter) {
    return pick_files(parent, dialog_context(parent, this), FilePick::OpenFiles, caption, dir, filter);
}

QString QtDialogService::save_file(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter) {
    return pick_files(parent, dialog_context(parent, this), FilePick::SaveFile, caption, dir, filter).value(0);
}

QString QtDialogService::existing_folder(QWidget* parent, const QString& caption, const QString& dir) {
    return pick_files(parent, dialog_context(parent, this), FilePick::Folder, caption, dir, {}).value(0);
}

std::optional<QString> QtDialogService::text_input(QWidget* parent, const QString& title, const QString& label,
                                                   const QString& text, QLineEdit::EchoMode echo) {
    // `ok` tells a cancelled dialog from one accepted with an empty line: the first gives nullopt,
    // the second an empty string.
    bool ok = false;
    QString value = QInputDialog::getText(parent, title, label, echo, text, &ok);
    if (!ok) return std::nullopt;
    return value;
}

// Walks from `parent` itself up through its ancestors and copies the context of the first main
// window or page it meets. The walk also crosses dialog windows, so a dialog opened from another
// dialog still finds the page beneath. With a null parent, or no such ancestor, the context stays
// default-made.
PageContext dialog_context(QWidget* parent, DialogService* dialogs) {
    PageContext ctx;
    for (QWidget* w = parent; w; w = w->parentWidget()) {
        if (auto* window = qobject_cast<MainWindow*>(w)) {
            ctx = window->page_context();
            break;
        }
        if (auto* page = qobject_cast<Page*>(w)) {
            ctx = page->ctx();
            break;
        }
    }
    // Only a missing service is filled in; one already in the context is kept, so nested dialogs
    // go on using it.
    if (!ctx.dialogs) ctx.dialogs = dialogs;
    return ctx;
}

bool QtDialogService::unlock_dialog(QWidget* parent, IAdminLock& lock, const std::filesystem::path& data_dir) {
    auto* admin = dynamic_cast<AdminLock*>(&lock);
    if (!admin) return false;  // a program without the admin lock is never locked
    UnlockDialog dialog(*admin, data_dir, dialog_context(parent, this), parent);
    // The result code is ignored on purpose: only the dialog's own record of an unlock decides
    // what is returned.
    dialog.exec();
    return dialog.was_unlocked();
}

void QtDialogService::admin_dialog(QWidget* parent, IAdminLock& lock) {
    auto* admin = dynamic_cast<AdminLock*>(&lock);
    // Any other kind of lock shows no dialog, because the dialog works on the concrete AdminLock.
    if (!admin) return;
    AdminDialog dialog(*admin, dialog_context(parent, this), parent);
    dialog.exec();
}

void QtDialogService::speedtest_dialog(QWidget* parent) {
    SpeedtestDialog dialog(parent, TEST_SERVERS(), dialog_context(parent, this));
    dialog.exec();
}

void QtDialogService::update_dialog(QWidget* parent, IUpdateChecker& checker, const UpdateInfo& info) {
    // On the heap: a download that goes on after Escape keeps its dialog until it has reported.
    auto* dialog = new UpdateDialog(checker, info, dialog_context(parent, this), parent);
    dialog->exec();
    // Must come after exec has returned. From here on the dialog decides when it is deleted, so
    // the pointer must not be used again.
    dialog->delete_when_idle();
}

}  // namespace nimbex
