/*
 * Answers every dialog from queues and callbacks that a test fills beforehand, and logs each
 * question in `calls`. Each method first records the call, noting whether an answer was waiting,
 * and only then takes that answer from the front of its queue. With nothing waiting, the questions
 * that need an answer get the cancelled result: an empty path, no text, false or Rejected. Tests
 * read the log afterwards through calls_of() and any_unscripted().
 */
#include "tests/support/gui/scripted_dialogs.h"

#include <QDialog>

#include <algorithm>

#include "src/core/update_checker.h"

namespace nimbex::testing {

std::vector<ScriptedDialogService::Call> ScriptedDialogService::calls_of(const std::string& kind) const {
    std::vector<Call> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const Call& c) { return c.kind == kind; });
    return out;
}

bool ScriptedDialogService::any_unscripted() const {
    return std::any_of(calls.begin(), calls.end(), [](const Call& c) { return !c.scripted; });
}

// The first button of this list that the box has wins, whatever the order in the box: Ok|Cancel
// gives Cancel, Yes|No gives No, and a lone Ok gives Ok. A box with none of them, such as one with
// only Yes, gives NoButton.
QMessageBox::StandardButton ScriptedDialogService::escape_answer(QMessageBox::StandardButtons buttons) {
    for (auto b : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Close, QMessageBox::Abort, QMessageBox::Ok}) {
        if (buttons.testFlag(b)) return b;
    }
    return QMessageBox::NoButton;
}

QMessageBox::StandardButton ScriptedDialogService::message(QWidget*, QMessageBox::Icon icon, const QString& title,
                                                           const QString& text, QMessageBox::StandardButtons bs,
                                                           QMessageBox::StandardButton default_button) {
    // `buttons` is the queue of scripted answers here; the buttons the box offers are `bs`. A
    // scripted answer is returned as it stands, without a check that `bs` holds it.
    Call call{"message", title, text, icon, !buttons.empty(), default_button};
    calls.push_back(call);
    if (buttons.empty()) return escape_answer(bs);
    const auto answer = buttons.front();
    buttons.pop_front();
    return answer;
}

QString ScriptedDialogService::_next_file(const char* kind, const QString& caption) {
    // The scripted flag has to be read before the pop below, or the last queued answer would be
    // logged as unscripted.
    calls.push_back({kind, caption, {}, QMessageBox::NoIcon, !files.empty()});
    if (files.empty()) return {};
    QString answer = files.front();
    files.pop_front();
    return answer;
}

QString ScriptedDialogService::open_file(QWidget*, const QString& caption, const QString&, const QString&) {
    return _next_file("open_file", caption);
}

QString ScriptedDialogService::save_file(QWidget*, const QString& caption, const QString&, const QString&) {
    return _next_file("save_file", caption);
}

QString ScriptedDialogService::existing_folder(QWidget*, const QString& caption, const QString&) {
    return _next_file("folder", caption);
}

QStringList ScriptedDialogService::open_files(QWidget*, const QString& caption, const QString&, const QString&) {
    calls.push_back({"open_files", caption, {}, QMessageBox::NoIcon, !file_lists.empty()});
    if (file_lists.empty()) return {};
    QStringList answer = file_lists.front();
    file_lists.pop_front();
    return answer;
}

std::optional<QString> ScriptedDialogService::text_input(QWidget*, const QString& title, const QString& label,
                                                         const QString&, QLineEdit::EchoMode) {
    calls.push_back({"text", title, label, QMessageBox::NoIcon, !texts.empty()});
    if (texts.empty()) return std::nullopt;
    // Two levels of empty: an empty queue is an unscripted question, while a queued nullopt is a
    // scripted cancel. A queued empty string is neither and comes back as a text that was entered.
    const bool given = texts.front().has_value();
    const QString value = given ? *texts.front() : QString();
    texts.pop_front();
    if (!given) return std::nullopt;
    return value;
}

bool ScriptedDialogService::unlock_dialog(QWidget*, IAdminLock& lock, const std::filesystem::path&) {
    // Unlike the queues, the callback is not used up: it answers each unlock until the test
    // replaces it.
    calls.push_back({"unlock", {}, {}, QMessageBox::NoIcon, static_cast<bool>(on_unlock)});
    return on_unlock ? on_unlock(lock) : false;
}

void ScriptedDialogService::admin_dialog(QWidget*, IAdminLock& lock) {
    calls.push_back({"admin", {}, {}, QMessageBox::NoIcon, static_cast<bool>(on_admin)});
    if (on_admin) on_admin(lock);
}

void ScriptedDialogService::speedtest_dialog(QWidget* parent) {
    calls.push_back({"speedtest", {}, {}, QMessageBox::NoIcon, true});
    speedtest_parent = parent;
}

void ScriptedDialogService::update_dialog(QWidget*, IUpdateChecker&, const UpdateInfo& info) {
    calls.push_back({"update", {}, QString::fromStdString(info.version), QMessageBox::NoIcon, true});
}

int ScriptedDialogService::exec_dialog(QDialog* dialog) {
    calls.push_back({"dialog", dialog->windowTitle(), {}, QMessageBox::NoIcon, !dialog_scripts.empty()});
    if (dialog_scripts.empty()) return QDialog::Rejected;
    // Taken off the queue before it runs, so a script that opens a further dialog through this
    // service gets the next script and not itself.
    auto script = std::move(dialog_scripts.front());
    dialog_scripts.pop_front();
    return script(dialog);
}

}  // namespace nimbex::testing
