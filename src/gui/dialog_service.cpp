#include "src/gui/dialog_service.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>

#include "src/core/i_admin_lock.h"

namespace nimbex {

void DialogService::information(QWidget* parent, const QString& title, const QString& text) {
    message(parent, QMessageBox::Information, title, text);
}

void DialogService::warning(QWidget* parent, const QString& title, const QString& text) {
    message(parent, QMessageBox::Warning, title, text);
}

void DialogService::critical(QWidget* parent, const QString& title, const QString& text) {
    message(parent, QMessageBox::Critical, title, text);
}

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
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    const int answer = box.exec();
    return static_cast<QMessageBox::StandardButton>(answer);
}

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
    for (const auto& [button, caption] : captions)
        if (QAbstractButton* b = box.button(button)) b->setText(caption);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString QtDialogService::open_file(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList QtDialogService::open_files(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter) {
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString QtDialogService::save_file(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString QtDialogService::existing_folder(QWidget* parent, const QString& caption, const QString& dir) {
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

std::optional<QString> QtDialogService::text_input(QWidget* parent, const QString& title, const QString& label,
                                                   const QString& text, QLineEdit::EchoMode echo) {
    bool ok = false;
    QString value = QInputDialog::getText(parent, title, label, echo, text, &ok);
    if (!ok) return std::nullopt;
    return value;
}

// The admin-lock dialogs come with the admin lock itself; until then no lock is ever on, so the
// unlock dialog never opens and the admin dialog has nothing to edit.
bool QtDialogService::unlock_dialog(QWidget*, IAdminLock&, const std::filesystem::path&) { return false; }

void QtDialogService::admin_dialog(QWidget*, IAdminLock&) {}

}  // namespace nimbex
