#include "src/gui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "src/core/logging_manager.h"

namespace nimbex {

namespace {

const Logger& logger() {
    static const Logger log("src.gui.qt_translations");
    return log;
}

QPointer<QTranslator>& installed() {
    static QPointer<QTranslator> translator;
    return translator;
}

}  // namespace

bool install_qt_translations(const std::string& language) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    if (QTranslator* old = installed()) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
    if (language.empty() || language == "en") return true;
    auto* translator = new QTranslator(app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_") + QString::fromStdString(language), folder)) {
        logger().warning("Qt translations for '{}' not found in {}", language, folder.toStdString());
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed() = translator;
    return true;
}

}  // namespace nimbex
