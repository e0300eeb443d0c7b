#pragma once
// The widget tests' application object (offscreen, dark theme) and the screenshot helper.
#include <QApplication>
#include <QString>

#include <filesystem>

class QWidget;

namespace nimbex::testing {

// The one QApplication of a widget test program, on the offscreen platform unless one was chosen.
// Quitting on the last closed window is off, as in the program.
QApplication& gui_app();

// Applies the program's style sheet from the source tree, as start-up does.
void apply_app_style();

// Saves what `widget` shows to <build>/screenshots/<name>.png; returns the file's path.
std::filesystem::path save_screenshot(QWidget* widget, const QString& name);

}  // namespace nimbex::testing
