// The built program as a subprocess, with a temporary home and no real display: start-up refuses
// a missing or altered tool before it writes any settings, a second start forwards its arguments
// to the first, a crashed instance's socket is taken over, and SIGTERM shuts down in order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/utils/process_runner.h"
#include "src/utils/secure_fs.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ToolsTempDir;

const fs::path kAppRoot = NIMBEX_TEST_APP_ROOT;
const fs::path kProgram = kAppRoot / "nimbex-durudovo";

std::string read_or_empty(const fs::path& p) {
    try {
        return read_file(p);
    } catch (...) {
        return {};
    }
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

// A private home and runtime folder; the program's environment points at them.
struct Home {
    Home() {
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "rt");
        ::chmod((tmp / "rt").c_str(), 0700);
    }
    fs::path data_dir() const { return tmp / "home" / ".nimbex-durudovo"; }
    // A fresh update check on record: a program that runs for more than 3 s (a busy machine) would
    // otherwise ask its update server, off this machine.
    void seed_update_cache() const {
        ensure_private_data_dir(data_dir());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        atomic_write_file(data_dir() / "update_cache.json", "{\"last_check\": " + std::to_string(now.count()) + "}");
    }
    std::string log() const { return read_or_empty(data_dir() / "logs" / "nimbex.log"); }
    ProcessOptions options(bool display) const {
        ProcessOptions o;
        o.env_set = {{"HOME", (tmp / "home").string()}, {"XDG_RUNTIME_DIR", (tmp / "rt").string()}};
        o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
        if (display) {
            o.env_set["QT_QPA_PLATFORM"] = "offscreen";
        } else {
            o.env_unset.push_back("QT_QPA_PLATFORM");
        }
        return o;
    }
    // Waits (reading the child's output so it never blocks) until the log holds `what` n times.
    bool wait_log(ProcessRunner& child, const std::string& what, size_t n = 1,
                  std::chrono::seconds bound = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (count_of(log(), what) >= n) return true;
            child.read_some(std::chrono::milliseconds(50));
        }
        return false;
    }
    ToolsTempDir tmp;
};

TEST(Program, ToolProblemsStopStartUpBeforeAnySettingIsWritten) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    struct Case {
        const char* name;
        std::function<void(const fs::path& bin)> spoil;
        std::string title, critical;
    };
    const Case cases[] = {
        {"altered", [](const fs::path& bin) { std::ofstream(bin / "7zz", std::ios::app) << "x"; },
         "Security Violation", "SECURITY VIOLATION: INTEGRITY VIOLATION: 7zz"},
        {"missing", [](const fs::path& bin) { fs::remove(bin / "parpar"); }, "Missing Binary",
         "MISSING BINARY: MISSING BINARY: parpar"},
        {"no tool folder", [](const fs::path& bin) { fs::remove_all(bin); }, "Startup Error",
         "Security check failed unexpectedly: Binary directory not found: "},
    };
    for (const auto& cs : cases) {
        Home home;
        // A copy of the program's tree: its root is the folder the program file lies in.
        const fs::path root = home.tmp / "app";
        fs::create_directories(root / "resources/bin");
        fs::copy_file(kProgram, root / "nimbex-durudovo");
        fs::copy(kAppRoot / "resources/bin/linux", root / "resources/bin/linux", fs::copy_options::recursive);
        cs.spoil(root / "resources/bin/linux");

        const auto r = ProcessRunner::run({(root / "nimbex-durudovo").string()}, home.options(false),
                                          std::chrono::seconds(60));
        EXPECT_EQ(r.exit_code, 1) << cs.name << "\n" << r.output;
        EXPECT_NE(r.output.find("FATAL: " + cs.title + "\n"), std::string::npos) << cs.name << "\n" << r.output;
        const std::string log = home.log();
        EXPECT_NE(log.find("[CRITICAL] nimbex.main"), std::string::npos) << cs.name;
        EXPECT_NE(log.find(cs.critical), std::string::npos) << cs.name << "\n" << log;
        for (const char* f : {"config.json", ".config_key", "nimbex.db"})
            EXPECT_FALSE(fs::exists(home.data_dir() / f)) << cs.name << ": " << f;
        // The data folder is private.
        struct stat st {};
        ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(Program, SecondStartForwardsAndSigtermShutsDownCleanly) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed_update_cache();
    const fs::path nzb = home.tmp.write("files/a.nzb", "<nzb/>");
    const std::string started = "AppController: Processor and watchdog started.";

    ProcessRunner first;
    first.start({kProgram.string()}, home.options(true));
    ASSERT_TRUE(home.wait_log(first, started)) << home.log();

    const std::string link = "nzblnk:?h=Some.Header&p=Secret99&g=alt.test";
    const std::string unicode = "F\xC3\xAFlm \xF0\x9F\x98\x80.nzb";
    const auto second = ProcessRunner::run({kProgram.string(), nzb.string(), link, unicode}, home.options(true),
                                           std::chrono::seconds(60));
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("Exiting secondary instance."), std::string::npos);
    ASSERT_TRUE(home.wait_log(first, "nimbex.main                    \u2502 Received args from secondary instance: "));
    const std::string log = home.log();
    EXPECT_NE(log.find("['" + nzb.string() + "', 'nzblnk:?h=Some.Header&p=***&g=alt.test', '" + unicode + "']"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Secret99"), std::string::npos);

    first.terminate();
    const auto code = first.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string end_log = home.log();
    const auto stopped = end_log.find("AppController: All systems stopped.");
    const auto saved = end_log.find("Config saved (encrypted).", stopped);
    const auto clean = end_log.find("Nimbex Durudovo shut down cleanly.", saved);
    EXPECT_NE(stopped, std::string::npos);
    EXPECT_NE(saved, std::string::npos);
    EXPECT_NE(clean, std::string::npos);
    EXPECT_TRUE(fs::exists(home.data_dir() / "config.json"));

    // An instance that crashed leaves its socket behind: the next start takes it over.
    ProcessRunner crashed;
    crashed.start({kProgram.string()}, home.options(true));
    ASSERT_TRUE(home.wait_log(crashed, started, 2));
    crashed.kill();
    crashed.wait_for(std::chrono::seconds(10));
    ProcessRunner next;
    next.start({kProgram.string()}, home.options(true));
    ASSERT_TRUE(home.wait_log(next, started, 3));
    EXPECT_EQ(count_of(home.log(), "Single instance: primary lock acquired."), 3u);
    next.terminate();
    EXPECT_EQ(next.wait_for(std::chrono::seconds(30)).value_or(-1), 0);
}

}  // namespace
}  // namespace nimbex
