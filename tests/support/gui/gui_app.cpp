#include "tests/support/gui/gui_app.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QStackedWidget>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace nimbex::testing {

QApplication& gui_app() {
    static int argc = 1;
    static char name[] = "nimbex_gui_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* app = new QApplication(argc, argv);
        app->setQuitOnLastWindowClosed(false);
    }
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

void apply_app_style() {
    QDir::addSearchPath(QStringLiteral("style"), QStringLiteral(NIMBEX_TEST_SOURCE_DIR "/../resources/styles"));
    QFile qss(QStringLiteral(NIMBEX_TEST_SOURCE_DIR "/../resources/styles/dark_theme.qss"));
    if (qss.open(QIODevice::ReadOnly)) gui_app().setStyleSheet(QString::fromUtf8(qss.readAll()));
}

std::filesystem::path save_screenshot(QWidget* widget, const QString& name) {
    const std::filesystem::path dir = std::filesystem::path(NIMBEX_TEST_APP_ROOT) / "screenshots";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (name.toStdString() + ".png");
    widget->grab().save(QString::fromStdString(file.string()));
    return file;
}

bool looks_different_when_disabled(QWidget* widget) {
    const bool was = widget->isEnabled();
    widget->setEnabled(true);
    const QImage enabled = widget->grab().toImage();
    widget->setEnabled(false);
    const QImage disabled = widget->grab().toImage();
    widget->setEnabled(was);
    return enabled != disabled;
}

std::filesystem::path save_page_screenshot(QWidget* page, const QString& name, int width, int height) {
    QStackedWidget stack;
    stack.setObjectName("pageStack");
    stack.addWidget(page);
    stack.resize(width, height);
    stack.show();
    (void)QTest::qWaitForWindowExposed(&stack);
    QCoreApplication::processEvents();
    const std::filesystem::path file = save_screenshot(&stack, name);
    stack.removeWidget(page);
    page->setParent(nullptr);
    return file;
}

}  // namespace nimbex::testing
