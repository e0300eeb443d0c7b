/*
 * Sets up the single QApplication that widget tests share, then builds contexts, windows and
 * pictures on top of it. gui_app() settles the platform environment before it constructs the
 * application, since Qt takes the screen and scale from there at that moment. Code that creates or
 * grabs widgets therefore needs gui_app() to have run first. Contexts and windows are given
 * addresses of the caller's settings, database, translator and dialogs, so those objects have to
 * outlive them.
 */
#include "tests/support/gui/gui_app.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QStackedWidget>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/gui/accessible_names.h"
#include "src/gui/main_window.h"
#include "src/gui/page_context.h"
#include "tests/support/gui/fakes.h"

namespace nimbex::testing {

namespace {

// The offscreen platform's one screen: NIMBEX_TEST_SCREEN ("1280x800", or "1920x1080@1.5" for a
// scale factor), else a desktop screen that holds the window's default size. Qt's own offscreen
// screen (800x600) would shrink the window to it. Returns the screen file, read once at start.
QString choose_test_screen() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* wanted = std::getenv("NIMBEX_TEST_SCREEN");
    // A platform chosen with its own options, or another platform, is left as it is.
    if (platform && std::string(platform) != "offscreen" && !wanted) return {};
    int width = 1920;
    int height = 1200;
    double scale = 1.0;
    if (wanted && std::sscanf(wanted, "%dx%d@%lf", &width, &height, &scale) < 2) {
        width = 1920;
        height = 1200;
    }
    // The process id keeps test programs that run side by side from overwriting each other's
    // screen file.
    const QString file = QDir::temp().filePath(QStringLiteral("nimbex-test-screen-%1-%2x%3.json")
                                                   .arg(QCoreApplication::applicationPid())
                                                   .arg(width)
                                                   .arg(height));
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        out.write(QStringLiteral("{\"screens\": [{\"name\": \"TestScreen\", \"x\": 0, \"y\": 0, \"width\": %1,"
                                 " \"height\": %2, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                      .arg(width)
                      .arg(height)
                      .toUtf8());
        out.close();
        setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file.toStdString()).c_str(), 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // The file keeps dpr at 1, so scaling comes from this variable alone: 1920x1080 at 1.5 leaves
    // widgets 1280x720 units. At 1.0 a factor already in the environment stays in force.
    if (scale != 1.0) setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
    return file;
}

}  // namespace

QApplication& gui_app() {
    // QApplication keeps references to argc and argv for its whole life, hence statics rather than
    // locals.
    static int argc = 1;
    static char name[] = "nimbex_gui_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        // Must precede the constructor, which loads the platform plugin and reads the screen file;
        // after it the file can be deleted.
        const QString screen_file = choose_test_screen();
        auto* app = new QApplication(argc, argv);
        if (!screen_file.isEmpty()) QFile::remove(screen_file);
        app->setQuitOnLastWindowClosed(false);
        install_accessibility();
    }
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

void apply_app_style() {
    // Registered before the sheet is set, so that paths in it starting with "style:" can be
    // resolved.
    QDir::addSearchPath(QStringLiteral("style"), QStringLiteral(NIMBEX_TEST_SOURCE_DIR "/../resources/styles"));
    QFile qss(QStringLiteral(NIMBEX_TEST_SOURCE_DIR "/../resources/styles/dark_theme.qss"));
    if (qss.open(QIODevice::ReadOnly)) gui_app().setStyleSheet(QString::fromUtf8(qss.readAll()));
}

PageContext window_test_context(ConfigManager& config, Database& db, Translator* translator,
                                const std::filesystem::path& dir, DialogService& dialogs) {
    PageContext ctx;
    ctx.config = &config;
    ctx.database = &db;
    ctx.translator = translator;
    ctx.app_root = NIMBEX_SOURCE_DIR;
    ctx.data_dir = dir / "data";
    ctx.dialogs = &dialogs;
    return ctx;
}

std::unique_ptr<MainWindow> test_window(ConfigManager& config, Database& db, Translator* translator,
                                        const std::filesystem::path& dir, DialogService& dialogs,
                                        IAppController* ctrl) {
    // The dialog service is only lent, while the admin lock is owned by this struct and handed
    // over with the move below.
    WindowServices services;
    services.dialogs = &dialogs;
    services.admin_lock = std::make_unique<FakeAdminLock>();
    services.tray_available = [] { return false; };
    auto win = std::make_unique<MainWindow>(NIMBEX_SOURCE_DIR, dir / "data", nullptr, &config, &db, translator,
                                            std::move(services));
    win->set_controller(ctrl);
    return win;
}

std::filesystem::path save_screenshot(QWidget* widget, const QString& name) {
    const std::filesystem::path dir = std::filesystem::path(NIMBEX_TEST_APP_ROOT) / "screenshots";
    std::filesystem::create_directories(dir);
    // The name alone decides the file, so a second picture with the same name replaces the first.
    const std::filesystem::path file = dir / (name.toStdString() + ".png");
    widget->grab().save(QString::fromStdString(file.string()));
    return file;
}

bool looks_different_when_disabled(QWidget* widget) {
    const bool was = widget->isEnabled();
    // Both states are set explicitly, so the comparison does not depend on the state the widget
    // came in. One differing pixel is enough for true.
    widget->setEnabled(true);
    const QImage enabled = widget->grab().toImage();
    widget->setEnabled(false);
    const QImage disabled = widget->grab().toImage();
    widget->setEnabled(was);
    return enabled != disabled;
}

std::filesystem::path save_page_screenshot(QWidget* page, const QString& name, int width, int height) {
    QStackedWidget stack;
    // Style sheet rules can select the stack by this name, so it is set before anything is drawn.
    stack.setObjectName("pageStack");
    stack.addWidget(page);
    stack.resize(width, height);
    stack.show();
    (void)QTest::qWaitForWindowExposed(&stack);
    // Runs events still queued after exposure, such as layout and style updates, before the
    // picture is taken.
    QCoreApplication::processEvents();
    const std::filesystem::path file = save_screenshot(&stack, name);
    // removeWidget() leaves the stack as the page's parent, and the local stack deletes its
    // children on return. Clearing the parent as well is what keeps the caller's page alive.
    stack.removeWidget(page);
    page->setParent(nullptr);
    return file;
}

}  // namespace nimbex::testing
