#pragma once
// The widget tests' application object (offscreen, dark theme) and the screenshot helper.
#include <QApplication>
#include <QString>

#include <filesystem>
#include <memory>

class QWidget;

namespace nimbex {
class ConfigManager;
class Database;
class DialogService;
class IAppController;
class MainWindow;
class Translator;
struct PageContext;
}  // namespace nimbex

namespace nimbex::testing {

// The one QApplication of a widget test program, on the offscreen platform unless one was chosen.
// Quitting on the last closed window is off, as in the program.
QApplication& gui_app();

// Applies the program's style sheet from the source tree, as start-up does.
void apply_app_style();

// Saves what `widget` shows to <build>/screenshots/<name>.png; returns the file's path.
std::filesystem::path save_screenshot(QWidget* widget, const QString& name);

// Whether `widget` is drawn differently enabled and disabled, as it stands in its window (its
// enabled state is put back afterwards).
bool looks_different_when_disabled(QWidget* widget);

// The context whole-window tests build pages and dialogs with: their settings, database,
// translator and dialog service, the source tree as the program's root and <dir>/data as its data.
PageContext window_test_context(ConfigManager& config, Database& db, Translator* translator,
                                const std::filesystem::path& dir, DialogService& dialogs);

// The program's window as whole-window tests build it: the source tree as its root, <dir>/data as
// its data, an admin lock that asks for nothing, no tray, and its pages' controller `ctrl`.
std::unique_ptr<MainWindow> test_window(ConfigManager& config, Database& db, Translator* translator,
                                        const std::filesystem::path& dir, DialogService& dialogs,
                                        IAppController* ctrl);

// Shows a page inside the window's page stack (its background and style) at `width` x `height`,
// saves <build>/screenshots/<name>.png, and hands the page back without a parent.
std::filesystem::path save_page_screenshot(QWidget* page, const QString& name, int width, int height);

}  // namespace nimbex::testing
