#pragma once
// Every modal question a page or the window asks goes through here, so tests can script the
// answers and never wait on a dialog. Message texts are always shown as plain text.

#include <filesystem>
#include <optional>

#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

namespace nimbex {

class IAdminLock;

class DialogService {
public:
    virtual ~DialogService() = default;

    // A message box; returns the button chosen (Escape gives the box's escape button).
    virtual QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                const QString& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                QMessageBox::StandardButton default_button = QMessageBox::NoButton) = 0;

    // A message box with a detail line under its text and captions of their own on some of its
    // standard buttons (the buttons keep their roles). The base shows the plain box with the
    // detail appended, which is what scripted tests answer.
    virtual QMessageBox::StandardButton message_with_captions(
        QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        const QString& informative, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton default_button,
        const QList<QPair<QMessageBox::StandardButton, QString>>& captions);

    // File and folder pickers: an empty result means the user cancelled.
    virtual QString open_file(QWidget* parent, const QString& caption, const QString& dir = {},
                              const QString& filter = {}) = 0;
    virtual QStringList open_files(QWidget* parent, const QString& caption, const QString& dir = {},
                                   const QString& filter = {}) = 0;
    virtual QString save_file(QWidget* parent, const QString& caption, const QString& dir = {},
                              const QString& filter = {}) = 0;
    virtual QString existing_folder(QWidget* parent, const QString& caption, const QString& dir = {}) = 0;

    // One line of text; nullopt when cancelled.
    virtual std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                              const QString& text = {},
                                              QLineEdit::EchoMode echo = QLineEdit::Normal) = 0;

    // The admin-lock dialogs: the unlock dialog returns whether the right password opened the lock;
    // the admin dialog may change the password, the locked pages and the lock flag.
    virtual bool unlock_dialog(QWidget* parent, IAdminLock& lock, const std::filesystem::path& data_dir) = 0;
    virtual void admin_dialog(QWidget* parent, IAdminLock& lock) = 0;

    // A page's own editor dialog (webhook, forum profile), run modally; its result code
    // (QDialog::Accepted or Rejected). Tests fill and press the dialog instead.
    virtual int exec_dialog(QDialog* dialog);

    // Shorthands over `message`.
    void information(QWidget* parent, const QString& title, const QString& text);
    void warning(QWidget* parent, const QString& title, const QString& text);
    void critical(QWidget* parent, const QString& title, const QString& text);
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::StandardButton default_button = QMessageBox::No);
};

// The real dialogs of the running program.
class QtDialogService : public DialogService {
public:
    QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) override;
    QMessageBox::StandardButton message_with_captions(
        QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        const QString& informative, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton default_button,
        const QList<QPair<QMessageBox::StandardButton, QString>>& captions) override;
    QString open_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) override;
    QStringList open_files(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter) override;
    QString save_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) override;
    QString existing_folder(QWidget* parent, const QString& caption, const QString& dir) override;
    std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                      const QString& text, QLineEdit::EchoMode echo) override;
    bool unlock_dialog(QWidget* parent, IAdminLock& lock, const std::filesystem::path& data_dir) override;
    void admin_dialog(QWidget* parent, IAdminLock& lock) override;
};

}  // namespace nimbex
