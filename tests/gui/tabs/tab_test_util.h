#pragma once
// What the page tests share: a real settings store in a temporary folder, scripted dialogs, the
// English translator for pictures, and reading a card list through its layout.
#include <QLayout>
#include <QMainWindow>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/gui/gui_worker.h"
#include "src/gui/page_context.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::testing {

class PageTest : public ::testing::Test {
protected:
    PageTest() {
        gui_app();
        GuiWorkers::reopen();
        ctx.config = config.get();
        ctx.dialogs = &dialogs;
        ctx.data_dir = dir.path();
    }
    // Workers use the store: none may outlive it.
    ~PageTest() override { wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30)); }

    // A language's texts (English for pictures).
    void use_language(const char* lang) {
        tr = std::make_unique<Translator>(std::filesystem::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", lang);
        ctx.translator = tr.get();
    }
    void use_english() { use_language("en"); }

    ToolsTempDir dir;
    std::unique_ptr<ConfigManager> config = std::make_unique<ConfigManager>(dir.path());
    ScriptedDialogService dialogs;
    std::unique_ptr<Translator> tr;
    PageContext ctx;
};

// The widgets a layout holds now, in order (cards removed by a rebuild are still children until
// their deferred deletion, so children are no measure).
inline std::vector<QWidget*> layout_widgets(QLayout* layout) {
    std::vector<QWidget*> out;
    for (int i = 0; i < layout->count(); ++i)
        if (QWidget* w = layout->itemAt(i)->widget()) out.push_back(w);
    return out;
}

template <class T>
std::vector<T*> layout_widgets_of(QLayout* layout) {
    std::vector<T*> out;
    for (QWidget* w : layout_widgets(layout))
        if (auto* t = qobject_cast<T*>(w)) out.push_back(t);
    return out;
}

// Shows `widget` in a window of the program's look and saves its picture.
inline void save_page_picture(QWidget* widget, const QSize& size, const QString& name) {
    apply_app_style();
    QMainWindow host;
    host.setCentralWidget(widget);
    host.resize(size);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QTest::qWait(50);
    EXPECT_TRUE(std::filesystem::exists(save_screenshot(&host, name)));
    host.takeCentralWidget();
    widget->setParent(nullptr);
}

}  // namespace nimbex::testing
