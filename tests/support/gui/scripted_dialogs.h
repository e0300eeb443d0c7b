#pragma once
// A DialogService that answers from a script and records every question; it never blocks. An
// unscripted question gets what Escape or Cancel would give, and is marked as such.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "src/gui/dialog_service.h"

namespace nimbex::testing {

class ScriptedDialogService : public DialogService {
public:
    struct Call {
        std::string kind;  // "message", "open_file", "open_files", "save_file", "folder", "text", "unlock", "admin",
                           // "speedtest", "update" (text: the version),
                           // "dialog" (title: the dialog's window title)
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool scripted = true;
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;  // a message's Enter answer
    };

    // Answers, each used once and in order, per kind.
    std::deque<QMessageBox::StandardButton> buttons;
    std::deque<QString> files;  // open_file, save_file and existing_folder
    std::deque<QStringList> file_lists;
    std::deque<std::optional<QString>> texts;
    // The unlock dialog: returns whether the password opened the lock (default: cancelled).
    std::function<bool(IAdminLock&)> on_unlock;
    std::function<void(IAdminLock&)> on_admin;
    // The pages' own dialogs, each used once and in order: fills and presses the dialog (it is
    // not shown) and returns the result code. Unscripted: Rejected, as Escape would.
    std::deque<std::function<int(QDialog*)>> dialog_scripts;

    std::vector<Call> calls;
    // The widget the last speed test was opened on.
    QPointer<QWidget> speedtest_parent;

    // Calls of one kind; whether any call went unscripted.
    std::vector<Call> calls_of(const std::string& kind) const;
    bool any_unscripted() const;

    QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) override;
    QString open_file(QWidget*, const QString& caption, const QString&, const QString&) override;
    QStringList open_files(QWidget*, const QString& caption, const QString&, const QString&) override;
    QString save_file(QWidget*, const QString& caption, const QString&, const QString&) override;
    QString existing_folder(QWidget*, const QString& caption, const QString&) override;
    std::optional<QString> text_input(QWidget*, const QString& title, const QString& label, const QString&,
                                      QLineEdit::EchoMode) override;
    bool unlock_dialog(QWidget*, IAdminLock& lock, const std::filesystem::path&) override;
    void admin_dialog(QWidget*, IAdminLock& lock) override;
    void speedtest_dialog(QWidget*) override;
    void update_dialog(QWidget*, IUpdateChecker&, const UpdateInfo& info) override;
    int exec_dialog(QDialog* dialog) override;

    // What Escape gives in a box with these buttons.
    static QMessageBox::StandardButton escape_answer(QMessageBox::StandardButtons buttons);

private:
    QString _next_file(const char* kind, const QString& caption);
};

}  // namespace nimbex::testing
