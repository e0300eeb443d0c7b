/*
 * Keeps up to two translators installed on the application: Qt's own catalogue and, above it, a
 * small table that rewords the file dialog's folder texts. An install call first removes both old
 * ones, then loads the catalogue, then adds the table, because Qt asks the translator installed
 * last first. The two static slots remember what is installed, so the next call can replace it.
 */
#include "src/gui/qt_translations.h"

#include <cstring>
#include <map>
#include <utility>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "src/core/logging_manager.h"
#include "src/i18n/translator.h"

namespace nimbex {

namespace {

const Logger& logger() {
    static const Logger log("src.gui.qt_translations");
    return log;
}

// Qt's file dialog texts that name a folder, and the program's text for each. "%1" stays Qt's.
struct FolderText {
    // Has to match Qt's source text character for character, as it is the lookup key; "&New
    // Folder" and "New Folder" are separate entries.
    const char* source;
    const char* key;
};
constexpr FolderText FOLDER_TEXTS[] = {
    {"Directory:", "file_dialog.folder_label"},
    {"Directories", "file_dialog.folders"},
    {"Parent Directory", "file_dialog.parent_folder"},
    {"Go to the parent directory", "file_dialog.go_parent"},
    {"Find Directory", "file_dialog.find_folder"},
    {"New Folder", "file_dialog.new_folder"},
    {"&New Folder", "file_dialog.new_folder_menu"},
    {"Create New Folder", "file_dialog.create_folder"},
    {"Create a New Folder", "file_dialog.create_folder"},
    {"Could not delete directory.", "file_dialog.delete_folder_failed"},
    {"%1\nDirectory not found.\nPlease verify the correct directory name was given.", "file_dialog.folder_not_found"},
};

// Asked before Qt's catalogue: the file dialog's folder texts in the program's words; nothing else.
class FolderWords : public QTranslator {
public:
    FolderWords(const Translator& words, QObject* parent) : QTranslator(parent) {
        // The texts are looked up once, here, so `words` is not needed after construction. Filling
        // "{path}" with "%1" leaves a marker in which Qt later puts the folder's path.
        for (const FolderText& t : FOLDER_TEXTS)
            _texts.emplace(t.source, QString::fromStdString(words.t(t.key, {{"path", "%1"}})));
    }

    QString translate(const char* context, const char* source, const char*, int) const override {
        // A null string means "not translated here", and Qt goes on to the next translator.
        if (!context || !source || std::strcmp(context, "QFileDialog") != 0) return {};
        const auto it = _texts.find(source);
        return it == _texts.end() ? QString() : it->second;
    }
    // The base class would report empty, as no catalogue is loaded into it.
    bool isEmpty() const override { return false; }

private:
    // The transparent comparison lets translate() search with a `const char*` without building a
    // std::string.
    std::map<std::string, QString, std::less<>> _texts;
};

// A QPointer turns null when the application deletes its child translator, so the slot does not
// dangle.
QPointer<QTranslator>& installed() {
    static QPointer<QTranslator> translator;
    return translator;
}

QPointer<QTranslator>& installed_words() {
    static QPointer<QTranslator> translator;
    return translator;
}

void remove(QPointer<QTranslator>& slot) {
    if (QTranslator* old = slot) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
}

}  // namespace

bool install_qt_translations(const std::string& language, const Translator* words) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    remove(installed_words());
    remove(installed());
    bool found = true;
    // English skips the load and still counts as found.
    if (!language.empty() && language != "en") {
        auto* translator = new QTranslator(app);
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (translator->load(QStringLiteral("qtbase_") + QString::fromStdString(language), folder)) {
            QCoreApplication::installTranslator(translator);
            installed() = translator;
        } else {
            logger().warning("Qt translations for '{}' not found in {}", language, folder.toStdString());
            // The slot is already null from the removal above, so no pointer to the deleted
            // translator remains.
            delete translator;
            found = false;
        }
    }
    // Installed last, asked first.
    if (words) {
        auto* folder_words = new FolderWords(*words, app);
        QCoreApplication::installTranslator(folder_words);
        installed_words() = folder_words;
    }
    return found;
}

}  // namespace nimbex
