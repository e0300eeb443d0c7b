#pragma once
// What the settings sub-page tests share: a real settings store in a temporary data folder, a
// private HOME, the English texts, scripted dialogs and a count of the store's file writes.
#include <QCoreApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/page_context.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::testing {

class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gui_app();
        const char* home = std::getenv("HOME");
        _old_home = home ? home : "";
        std::filesystem::create_directories(tmp.path() / "home");
        ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
        config = std::make_unique<ConfigManager>(tmp.path() / "data");
        // NIMBEX_TEST_LANG shows the pages in another language (for looking at the pictures).
        const char* lang = std::getenv("NIMBEX_TEST_LANG");
        translator = std::make_unique<Translator>(
            std::filesystem::path(NIMBEX_TEST_SOURCE_DIR) / ".." / "src" / "i18n" / "locales", lang ? lang : "en");
        ctx.config = config.get();
        ctx.translator = translator.get();
        ctx.dialogs = &dialogs;
        ctx.data_dir = tmp.path() / "data";
        set_logger_level("", LogLevel::Debug);
        log_capture_start();
    }
    void TearDown() override {
        log_capture_stop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (_old_home.empty()) ::unsetenv("HOME");
        else ::setenv("HOME", _old_home.c_str(), 1);
    }

    // The log since the last call.
    std::string take_log() {
        _log += log_capture_take();
        std::string out;
        out.swap(_log);
        return out;
    }
    // Writes of the settings file since the last call (the log is kept for take_log).
    int saves() {
        const std::string chunk = log_capture_take();
        _log += chunk;
        int n = 0;
        for (size_t at = 0; (at = chunk.find("Config saved (encrypted).", at)) != std::string::npos; ++at) ++n;
        const int out = n + _pending_saves;
        _pending_saves = 0;
        return out;
    }
    // Forgets the writes so far.
    void reset_saves() {
        saves();
        take_log();
    }
    Json stored(const char* key) const { return config->get(key); }

    // Saves a picture of `page` on the window's background, at `size`.
    static void shot(QWidget* page, const char* name, QSize size) {
        apply_app_style();
        QWidget host;
        host.setObjectName("shotHost");
        host.setStyleSheet("QWidget#shotHost { background-color: #12122a; }");
        auto* lay = new QVBoxLayout(&host);
        lay->setContentsMargins(0, 0, 0, 0);
        QWidget* old_parent = page->parentWidget();
        lay->addWidget(page);
        host.resize(size);
        host.show();
        page->show();
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        save_screenshot(&host, name);
        page->setParent(old_parent);
    }

    ToolsTempDir tmp;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Translator> translator;
    ScriptedDialogService dialogs;
    PageContext ctx;

private:
    std::string _old_home;
    std::string _log;
    int _pending_saves = 0;
};

}  // namespace nimbex::testing
