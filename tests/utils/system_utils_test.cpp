/*
 * Checks the desktop and process helpers by what they leave behind: file content, a record of
 * arguments, an exception or a child's exit status. The tests that touch the desktop run in a
 * fixture that points HOME and PATH into a temporary root, where a fake xdg-open writes down what
 * it was given. The order of steps matters there: the fake has to be installed before a call that
 * should succeed, and an old record has to be removed before the next call is judged by it.
 */
#include "src/utils/system_utils.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
namespace su = system_utils;

using testing::slurp;

// A temporary HOME and a PATH of one folder that holds a fake xdg-open that records its
// arguments; both are restored afterwards.
class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "bin");
        // Both values are saved before the setenv calls, or TearDown would put the temporary paths
        // back instead of the real ones.
        save("HOME");
        save("PATH");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("PATH", (root / "bin").c_str(), 1);  // only the fake: the real xdg-open never runs
    }
    void TearDown() override {
        // A variable that was unset before is unset again; an empty string would not be the same
        // state, as getenv would then find it.
        for (auto& [k, v] : saved) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
    void save(const std::string& k) {
        // The value is copied into a string, because a later setenv may invalidate the pointer
        // that getenv returned.
        const char* v = std::getenv(k.c_str());
        saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    void fake_xdg_open(const std::string& extra = "") {
        fs::path p = root / "bin" / "xdg-open";
        // Each argument is written with a "|" after it, so one argument "a b" gives "a b|" while
        // two give "a|b|". The script sets its own PATH because the inherited one holds only the
        // fake, and it needs mv and sleep. The record gets its final name in the last step, so
        // once "opened" exists it is complete; `extra` runs before that and can delay it.
        std::ofstream(p) << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s|' \"$@\" > '" << (root / "opened.tmp").string() << "'\n"
                         << extra << "\nmv '" << (root / "opened.tmp").string() << "' '"
                         << (root / "opened").string() << "'\n";
        ::chmod(p.c_str(), 0755);
    }
    bool wait_for_file(const fs::path& p) {
        // Up to 3000 naps of 10 ms, so at least 30 s before giving up. The check after the loop
        // still counts a file that appeared during the last nap.
        for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(p);
    }
    nimbex::testing::ToolsTempDir tmp;
    // Initialised from `tmp`, which therefore has to stay declared above it.
    fs::path root = tmp.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST(SystemUtilsTest, Platform) {
    EXPECT_EQ(su::platform_for("Windows"), "windows");
    // Darwin is mapped to "linux" too, so the result is not just the lower-cased system name.
    EXPECT_EQ(su::platform_for("Darwin"), "linux");
    EXPECT_EQ(su::platform_for("Linux"), "linux");
    EXPECT_EQ(su::get_platform(), "linux");
}

TEST(SystemUtilsTest, MailtoUrl) {
    struct Case {
        std::string to, subject, body, url;
    };
    // Both query fields are written even when empty. The address goes in unchanged, so its "+"
    // stays, while a "+" in the body becomes %2B and a space becomes %20. Other letters are
    // encoded byte by byte from UTF-8: "ü" gives %C3%BC.
    for (const auto& c : std::vector<Case>{
             {"support@example.test", "", "", "mailto:support@example.test?subject=&body="},
             {"a@b.test", "Log files", "a\nb", "mailto:a@b.test?subject=Log%20files&body=a%0Ab"},
             {"x+tag@b.test", "Nimbex Bug Report", "/?&=+~-._", "mailto:x+tag@b.test?subject=Nimbex%20Bug%20Report"
                                                                "&body=%2F%3F%26%3D%2B~-._"},
             {"a@b.test", "Grüße", "100%", "mailto:a@b.test?subject=Gr%C3%BC%C3%9Fe&body=100%25"}}) {
        EXPECT_EQ(su::build_mailto_url(c.to, c.subject, c.body), c.url);
    }
}

TEST_F(DesktopFixture, AutostartEntry) {
    log_capture_start();
    fs::path file = root / "home/.config/autostart/nimbex-durudovo.desktop";
    EXPECT_EQ(su::autostart_file(), file);
    const std::string expected =
        "[Desktop Entry]\nType=Application\nName=Nimbex Durudovo\nExec=/opt/My Apps/nimbex-durudovo --minimized\n"
        "Hidden=false\nX-GNOME-Autostart-enabled=true\n";
    su::set_autostart(true, "/opt/My Apps/nimbex-durudovo");
    su::set_autostart(true, "/opt/My Apps/nimbex-durudovo");  // the folder exists already: fine
    EXPECT_EQ(slurp(file), expected);

    su::set_autostart(true);  // no path: this program's own executable
    // The search text runs from "Exec=" to the line end, so extra arguments or a longer path would
    // not match.
    EXPECT_NE(slurp(file).find("Exec=" + fs::read_symlink("/proc/self/exe").string() + " --minimized\n"),
              std::string::npos);

    su::set_autostart(false);
    EXPECT_FALSE(fs::exists(file));
    // Switching off removes the entry alone; the folder may hold entries of other programs.
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    su::set_autostart(false);  // nothing to delete: still fine
    std::string logged = log_capture_take();
    EXPECT_NE(logged.find("Linux autostart enabled."), std::string::npos) << logged;
    EXPECT_NE(logged.find("Linux autostart disabled."), std::string::npos) << logged;

    // A file where the folder should be: the failure reaches the caller.
    fs::remove_all(root / "home/.config");
    // A regular file blocks the folder for root as well, which taking away permissions would not
    // do.
    std::ofstream(root / "home/.config") << "x";
    EXPECT_THROW(su::set_autostart(true, "/x"), std::exception);
}

TEST_F(DesktopFixture, FileManagerAndMailGoThroughXdgOpenWithAnArgv) {
    EXPECT_THROW(su::open_file_manager(root / "home"), std::exception);  // no xdg-open on PATH yet
    EXPECT_THROW(su::open_mail_client("a@b.test"), std::exception);

    fake_xdg_open();
    // A shell would split this name at the space and run the part in $(...). The record must be
    // the whole name and a single "|", which shows that it arrived as one untouched argument.
    fs::path folder = root / "home/logs $(touch pwned)";
    fs::create_directories(folder);
    su::open_file_manager(folder);  // waits for xdg-open: its record is there on return
    ASSERT_TRUE(fs::exists(root / "opened"));
    EXPECT_EQ(slurp(root / "opened"), folder.string() + "|");
    EXPECT_FALSE(fs::exists(root / "pwned"));
    // Without this the old record would make the check after the mail call fail.
    fs::remove(root / "opened");

    // The mail client call returns at once: xdg-open here waits until the test has got control back.
    fs::path release = root / "release";
    // The wait ends by itself after 400 rounds of 0.05 s, about 20 s, so a failed test leaves no
    // script running for good. That is shorter than the limit in wait_for_file.
    fake_xdg_open("i=0; while [ ! -f '" + release.string() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done");
    su::open_mail_client("support@example.test", "Nimbex Bug Report", "line 1\nline 2");
    // Had the call waited for xdg-open, the script would have run out its 20 s and the record
    // would exist by now.
    EXPECT_FALSE(fs::exists(root / "opened"));
    std::ofstream(release) << "go";
    ASSERT_TRUE(wait_for_file(root / "opened"));
    EXPECT_EQ(slurp(root / "opened"),
              "mailto:support@example.test?subject=Nimbex%20Bug%20Report&body=line%201%0Aline%202|");
}

TEST_F(DesktopFixture, DesktopOpensTakeOneArgumentAndRefuseOptions) {
    fake_xdg_open();
    const std::vector<std::string> targets = {"https://example.test/a b?x=1&y=$(id)", (root / "home").string()};
    for (const std::string& target : targets) {
        // Otherwise the wait for the second target would be met by the record of the first.
        // Removing a file that is not there is no error.
        fs::remove(root / "opened");
        su::open_with_desktop(target);
        ASSERT_TRUE(wait_for_file(root / "opened")) << target;
        EXPECT_EQ(slurp(root / "opened"), target + "|");
    }
    // xdg-open would read these as its own options.
    for (const std::string target : {"--help", "-x", ""}) {
        // Written out instead of EXPECT_THROW because the error number is checked as well.
        try {
            su::open_with_desktop(target);
            ADD_FAILURE() << target;
        } catch (const OsError& e) {
            EXPECT_EQ(e.err(), EINVAL) << target;
        }
    }
}

TEST(SystemUtilsTest, AFailedReplaceReturnsTheReason) {
    // The path must not exist: a call that worked would put another program in place of the test
    // runner.
    const std::string error = su::replace_process("/nonexistent/nimbex-durudovo", {"nimbex-durudovo", "--x"});
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(SystemUtilsTest, NicenessAddsUpInTheCallingProcess) {
    // In a child process, so the test runner keeps its priority.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int before = ::getpriority(PRIO_PROCESS, 0);
        // The highest niceness is 19. Starting from 9, two steps of 5 just reach it; from 10 the
        // second would be capped and the sum would look wrong.
        if (before > 9) ::_exit(0);  // no room to test
        su::set_process_niceness(12345, 5);  // the pid is not used on Linux
        int once = ::getpriority(PRIO_PROCESS, 0);
        // The second call tells adding from setting: starting at 0, adding gives 5 and then 10,
        // while setting would give 5 twice. The child reports through its exit status, since a
        // failed expectation in it would not reach the parent.
        su::set_process_niceness(0, 5);
        int twice = ::getpriority(PRIO_PROCESS, 0);
        ::_exit(once == before + 5 && twice == before + 10 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimbex
