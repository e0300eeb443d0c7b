#pragma once
// Small pieces shared by the VPN wrapper tests: one Qt application object for queued signals,
// temporary folders, and a tool folder with fake programs.
#include <QCoreApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/tools_temp_dir.h"

namespace nimbex::test {

inline QCoreApplication& qt_app() {
    static int argc = 1;
    static char name[] = "test_wrappers";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app ? *app : *QCoreApplication::instance();
}

using TempDir = nimbex::testing::ToolsTempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text, unsigned mode = 0644) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

inline std::string read_text(const std::filesystem::path& p) { return nimbex::testing::slurp(p); }

// Polls `cond` while letting queued signals arrive; false when the time-out passed.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QCoreApplication::processEvents();
    return cond();
}

}  // namespace nimbex::test
