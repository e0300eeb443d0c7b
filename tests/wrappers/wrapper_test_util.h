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

#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::test {

using nimbex::testing::qt_app;
using nimbex::testing::wait_until;

using TempDir = nimbex::testing::ToolsTempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text, unsigned mode = 0644) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

inline std::string read_text(const std::filesystem::path& p) { return nimbex::testing::slurp(p); }

}  // namespace nimbex::test
