/*
 * Tests the check that decides whether a file or folder is ready to be read, comparing exact error
 * texts, log lines and poll counts. The fixture swaps the checker's clock and pause for its own,
 * so files look as old as a test wants and the stability wait costs no real time. A hook run at
 * each poll can change the file in the middle of a check. Failures come back as text through one
 * helper, which lets table rows, direct calls and a forked child share the same comparison.
 */
#include "src/engine/io_protection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/text_format.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// size check sees all the data. Passing std::ios::app appends instead of replacing.
void write(const fs::path& p, const std::string& data, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(p, std::ios::binary | mode) << data;
}

// A temporary folder, a clock shifted by `age` seconds, and a pause that counts the polls and
// runs a hook instead of sleeping.
struct IoFixture : ::testing::Test {
    nimbex::testing::ToolsTempDir tmp;
    fs::path dir = tmp.path();
    double age = 0;
    int sleeps = 0;
    std::function<void(int)> on_poll;

    void SetUp() override {
        // File times stay real and only the clock moves: with age 10, a file written just now
        // looks ten seconds old.
        IOProtection::set_clock([this] { return text::now_epoch() + age; },
                                [this](double) {
                                    // Counted before the hook runs, so the first poll is number 1.
                                    ++sleeps;
                                    if (on_poll) on_poll(sleeps);
                                });
    }
    // The installed lambdas hold a pointer to this fixture, so they must be replaced before it is
    // destroyed.
    void TearDown() override { IOProtection::set_clock({}, {}); }
    // Only IOProtectionError becomes text; another exception type escapes and fails the test.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const IOProtectionError& e) {
            return e.what();
        }
        return "(passed)";
    }
};

}  // namespace

TEST_F(IoFixture, FileCases) {
    const fs::path f = dir / "part.bin";
    struct Row {
        const char* name;
        double age;
        std::function<void()> prepare;
        std::function<void(int)> on_poll;
        std::string expected;  // "(passed)" or the error text
        int sleeps;
    };
    // Shared by reference between the flock row, which opens it, and the loop, which closes it; -1
    // means nothing is held.
    int held_fd = -1;
    const std::vector<Row> rows = {
        {"old file passes at once", 10, [&] { write(f, "abc"); }, {}, "(passed)", 0},
        {"recent stable file takes five polls", 0, [&] { write(f, "abc"); }, {}, "(passed)", 5},
        {"growing file fails at the poll that sees it", 0, [&] { write(f, "abc"); },
         [&](int n) {
             // Three bytes appended to three give the 6 in the expected text, seen at second 2.
             if (n == 2) write(f, "def", std::ios::app);
         },
         "File size unstable: part.bin (was 3, now 6 at second 2)", 2},
        {"size back to the start between polls passes", 0, [&] { write(f, "abc"); },
         [&](int n) {
             // Both writes happen inside one poll, so the size is 3 before and after, and the six
             // bytes in between go unseen.
             if (n == 2) {
                 write(f, "abcdef");
                 write(f, "xyz");
             }
         },
         "(passed)", 5},
        {"empty file fails before any wait even when old", 100, [&] { write(f, ""); }, {},
         "File is empty (0 bytes): part.bin", 0},
        {"missing file", 0, [&] { fs::remove(f); }, {}, "File does not exist: " + f.string(), 0},
        {"file deleted during the polls", 0, [&] { write(f, "abc"); },
         [&](int n) {
             if (n == 3) fs::remove(f);
         },
         "File disappeared during check: [Errno 2] No such file or directory: '" + f.string() + "'", 3},
        {"flock held by someone else", 10,
         [&] {
             write(f, "abc");
             // A flock belongs to the open file description, so a second open conflicts even
             // within this process. A shared lock is enough to make the check fail.
             held_fd = ::open(f.c_str(), O_RDONLY);
             ASSERT_EQ(::flock(held_fd, LOCK_SH), 0);
         },
         {}, "File is locked by another process: part.bin", 0},
    };
    // Rows share one path and run in order, so each prepare must put the file into its own
    // starting state.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        age = r.age;
        sleeps = 0;
        r.prepare();
        on_poll = r.on_poll;
        EXPECT_EQ(error_of([&] { IOProtection::check_file_ready(f); }), r.expected);
        EXPECT_EQ(sleeps, r.sleeps);
        on_poll = nullptr;
        // Closing the descriptor drops the lock, which would otherwise carry over into later rows.
        if (held_fd >= 0) {
            ::close(held_fd);
            held_fd = -1;
        }
    }
}

TEST_F(IoFixture, FastPassLogLine) {
    write(dir / "a.bin", "x");
    // The fraction leaves room for time passing between write and check: the log still says 5s.
    age = 5.4;
    log_capture_start();
    IOProtection::check_file_ready(dir / "a.bin");
    std::string logged = log_capture_take();
    EXPECT_NE(logged.find("I/O fast-pass: a.bin last changed 5s ago — skipping stability wait"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("I/O check passed: a.bin"), std::string::npos);
    EXPECT_EQ(sleeps, 0);
}

TEST_F(IoFixture, UnreadableFileFailsTheLockTest) {
    const fs::path f = dir / "secret.bin";
    write(f, "abc");
    ::chmod(f.c_str(), 0);
    ::chmod(dir.c_str(), 0755);
    // Old enough to skip the polls, so the check goes on to the lock test, where opening the file
    // fails.
    age = 10;
    const std::string expected = "Cannot check file lock: [Errno 13] Permission denied: '" + f.string() + "'";
    if (::geteuid() != 0) {
        EXPECT_EQ(error_of([&] { IOProtection::check_file_ready(f); }), expected);
        return;
    }
    // Root reads everything: run the check as an ordinary user in a child process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Dropping privileges cannot be undone, so only a child does it; its result returns through
    // the pipe because its memory is separate.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        std::string got = "setuid failed";
        // The group goes first, since an ordinary user may no longer change it. If either call
        // fails, the preset text is sent and the comparison fails.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) got = error_of([&] { IOProtection::check_file_ready(f); });
        [[maybe_unused]] auto n = ::write(fds[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Read reports the end only once every write end is closed, hence the parent's own close
    // beforehand.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, expected);
}

TEST_F(IoFixture, Directories) {
    age = 10;
    EXPECT_EQ(error_of([&] { IOProtection::check_directory_ready(dir / "nope"); }),
              "Not a directory: " + (dir / "nope").string());
    write(dir / "file", "x");
    EXPECT_EQ(error_of([&] { IOProtection::check_directory_ready(dir / "file"); }),
              "Not a directory: " + (dir / "file").string());

    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "empty" / "deeper");
    EXPECT_TRUE(IOProtection::check_directory_ready(tree));  // no files at all

    fs::create_directories(tree / "a" / "b");
    write(tree / "top.bin", "1");
    write(tree / "a" / "mid.bin", "22");
    write(tree / "a" / "b" / "deep.bin", "333");
    write(tree / ".hidden", "4");
    // A link to a folder elsewhere is not followed; a link to a file is checked under its name.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // Being empty, this file would fail the whole check if the folder link were followed.
    write(outside / "empty-outside.bin", "");
    fs::create_directory_symlink(outside, tree / "linked-dir");
    fs::create_symlink(tree / "top.bin", tree / "link-to-file");
    // The target is never created, yet the folder must still pass.
    fs::create_symlink(dir / "gone", tree / "dangling");
    log_capture_start();
    EXPECT_TRUE(IOProtection::check_directory_ready(tree));
    std::string logged = log_capture_take();
    // The newline after each name makes the match cover the whole name.
    for (const char* name : {"top.bin", "mid.bin", "deep.bin", ".hidden", "link-to-file"})
        EXPECT_NE(logged.find(std::string("I/O check passed: ") + name + "\n"), std::string::npos) << name;
    EXPECT_EQ(logged.find("empty-outside"), std::string::npos);

    // A deep empty file fails the whole folder with its own error.
    write(tree / "a" / "b" / "zero.bin", "");
    EXPECT_EQ(error_of([&] { IOProtection::check_directory_ready(tree); }), "File is empty (0 bytes): zero.bin");
}
