#pragma once
// What start-up tells the user in a box before the window exists (a start from the desktop has no
// terminal): the data folder in use by an instance out of reach, a hand-over the running instance
// did not confirm, and a start that cannot go on.
// Their texts come from the translator (the keys themselves without one); the box goes through
// the dialog service.
#include <filesystem>
#include <string>

#include <QMessageBox>
#include <QString>

namespace nimbex {

class DialogService;
class Translator;
struct HandOver;

struct StartMessage {
    QMessageBox::Icon icon = QMessageBox::Warning;
    QString title;  // the box's title, "Nimbex — " before the text's own
    QString text;
};

// Another instance runs on `data_dir` and does not answer here (one of another session).
StartMessage folder_in_use_message(const Translator* tr, const std::filesystem::path& data_dir);
// The instance running on `data_dir` did not confirm this start's arguments: what was kept for it.
StartMessage handover_lost_message(const Translator* tr, const std::filesystem::path& data_dir, const HandOver& sent);
// A start that cannot go on: the file it concerns (empty: none in particular) and why.
StartMessage start_failed_message(const Translator* tr, const std::filesystem::path& file, const std::string& reason);

// The language of texts shown before the settings are read: the system's when the program has
// it, else the default.
std::string start_language();

// Shows the message with one OK button and returns once it is closed.
void show_start_message(DialogService& dialogs, const StartMessage& message);

}  // namespace nimbex
