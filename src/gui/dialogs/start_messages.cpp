/*
 * Words the message boxes shown around program start and picks the language for them. The builders
 * only return an icon, a title and a text, without touching the screen; show_start_message then
 * passes such a result to the dialog service. All of them accept a null translator.
 */
#include "src/gui/dialogs/start_messages.h"

#include <QLocale>

#include "src/constants.h"
#include "src/core/single_instance.h"
#include "src/gui/dialog_service.h"
#include "src/i18n/translator.h"

namespace nimbex {

namespace {

// Without a translator the bare key is shown and the values are dropped.
QString text_of(const Translator* tr, const char* key, const Json& values = Json::object()) {
    return QString::fromStdString(tr ? tr->t(key, values) : std::string(key));
}

QString box_title(const Translator* tr, const char* key) {
    return QStringLiteral("Nimbex \u2014 ") + text_of(tr, key);
}

}  // namespace

StartMessage folder_in_use_message(const Translator* tr, const std::filesystem::path& data_dir) {
    return {QMessageBox::Warning, box_title(tr, "start.folder_in_use_title"),
            text_of(tr, "start.folder_in_use_msg", {{"folder", data_dir.string()}})};
}

// Four outcomes: some kept without error, some kept with an error (two paragraphs), none kept with
// an error, and none kept without one, which counts as unanswered.
StartMessage handover_lost_message(const Translator* tr, const std::filesystem::path& data_dir, const HandOver& sent) {
    // One set of values serves all four texts; each takes the placeholders it needs.
    const Json about = {{"folder", data_dir.string()},
                        {"seconds", SINGLE_INSTANCE_CONFIRM_MS / 1000},
                        {"count", sent.kept},
                        {"kept", sent.kept_in.string()},
                        {"reason", sent.keep_error}};
    QString text;
    if (sent.kept > 0) {
        text = text_of(tr, "start.handover_kept_msg", about);
        if (!sent.keep_error.empty()) text += "\n\n" + text_of(tr, "start.handover_some_not_kept_msg", about);
    } else {
        text = text_of(tr, sent.keep_error.empty() ? "start.handover_unanswered_msg" : "start.handover_not_kept_msg",
                       about);
    }
    return {QMessageBox::Warning, box_title(tr, "start.handover_lost_title"), text};
}

StartMessage start_failed_message(const Translator* tr, const std::filesystem::path& file, const std::string& reason) {
    // An empty path means the failure belongs to no file, so the text without a file name is used.
    if (file.empty())
        return {QMessageBox::Critical, box_title(tr, "start.failed_title"),
                text_of(tr, "start.failed_msg", {{"reason", reason}})};
    return {QMessageBox::Critical, box_title(tr, "start.failed_title"),
            text_of(tr, "start.failed_file_msg", {{"file", file.string()}, {"reason", reason}})};
}

std::string start_language() {
    // Keeps only the language part of the locale name: "de_DE" becomes "de".
    const std::string system = QLocale::system().name().section('_', 0, 0).toStdString();
    for (const auto& [code, name] : SUPPORTED_LANGUAGES)
        if (code == system) return code;
    // Reached when the system language is not in the supported table.
    return DEFAULT_LANGUAGE;
}

// Shown without a parent window, with OK as the only button.
void show_start_message(DialogService& dialogs, const StartMessage& message) {
    dialogs.message(nullptr, message.icon, message.title, message.text, QMessageBox::Ok, QMessageBox::Ok);
}

}  // namespace nimbex
