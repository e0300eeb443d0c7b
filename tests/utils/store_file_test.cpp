// Stored files: a damaged one is kept aside and never written over, the temporary files of a
// killed save are swept unless a live writer owns them, and the reset's gate waits for a write
// under way and lets none begin after it.
#include "src/utils/store_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/utils/json_util.h"
#include "src/utils/os_error.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<fs::path> bad_copies(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& e : paths::list_dir(dir))
        if (e.filename().string().rfind(name + ".bad-", 0) == 0) out.push_back(e);
    return out;
}

// A list of jobs, as a store reads it: every element an object.
void parse_jobs(const std::string& content) {
    const Json j = json_parse(content);
    if (!j.is_array()) throw std::runtime_error("not a list");
    for (const auto& e : j)
        if (!e.is_object()) throw std::runtime_error("not a job");
}

TEST(StoreFile, AnUnreadableFileIsKeptAsideWholeAndTheNextSaveDoesNotTouchIt) {
    const std::string full = R"([{"nzb": "/n/a.nzb", "password": "Store-secret-41"}])";
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"cut short inside a password", full.substr(0, full.find("secret") + 3)},
        {"cut short after an element", full.substr(0, full.find('}') + 1)},
        {"empty", ""},
        {"not json", "queue: a"},
        {"an element that is no job", R"([{"nzb": "/n/a.nzb"}, 7])"},
        {"invalid utf-8", "[{\"nzb\": \"\xff\xfe\"}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ToolsTempDir tmp;
        const fs::path file = tmp.write("dl_queue.json", c.content);
        log_capture_start();
        bool parsed = false;
        EXPECT_EQ(load_store_file(file, "download queue",
                                  [&](const std::string& s) {
                                      parse_jobs(s);
                                      parsed = true;
                                  }),
                  StoreLoad::KeptAside);
        const std::string log = log_capture_take();
        log_capture_stop();
        EXPECT_FALSE(parsed);
        const auto bad = bad_copies(tmp.path(), "dl_queue.json");
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(read_file(bad[0]), c.content);  // byte for byte
        EXPECT_EQ(bad[0].filename().string().size(), std::string("dl_queue.json.bad-20260101-120000").size());
        EXPECT_THAT(log, HasSubstr("WARNING"));
        EXPECT_THAT(log, HasSubstr("Unreadable download queue kept as " + bad[0].string()));
        EXPECT_THAT(log, Not(HasSubstr("sec")));  // a parse error never quotes the password it cut
        // The store starts empty; its next save writes its own file and leaves the copy alone.
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(write_store_file(file, "[]"));
        EXPECT_EQ(read_file(file), "[]");
        EXPECT_EQ(read_file(bad[0]), c.content);
    }
}

TEST(StoreFile, AReadableFileIsLoadedAndAMissingOneIsNoDamage) {
    testing::ToolsTempDir tmp;
    const fs::path file = tmp.write("dl_queue.json", R"([{"nzb": "/n/a.nzb"}])");
    std::string seen;
    EXPECT_EQ(load_store_file(file, "download queue", [&](const std::string& s) { seen = s; }), StoreLoad::Loaded);
    EXPECT_EQ(seen, R"([{"nzb": "/n/a.nzb"}])");
    EXPECT_EQ(load_store_file(tmp / "none.json", "download queue", [](const std::string&) { FAIL(); }),
              StoreLoad::Missing);
    // A folder in the file's place holds nothing of the store and is left where it is.
    fs::create_directory(tmp / "dir.json");
    EXPECT_EQ(load_store_file(tmp / "dir.json", "download queue", [](const std::string&) { FAIL(); }),
              StoreLoad::Missing);
    EXPECT_TRUE(fs::is_directory(tmp / "dir.json"));
    EXPECT_EQ(paths::list_dir(tmp.path()).size(), 2u);
}

// A file that can neither be renamed aside (damaged) nor copied aside (holding entries its store
// cannot use): it stays as it is and is never written over in this run, however its path is spelt.
TEST(StoreFile, AFileThatCannotBeKeptAsideStaysAndIsNeverWrittenOver) {
    struct Case {
        const char* name;
        const char* content;
        bool copy;  // copy_store_aside, else a load that finds the file damaged
        const char* line;
    };
    for (const Case& c : {Case{"rss_history.json", "{\"seen\": [\"g1\"", false, "Unreadable feed history {} could not be kept aside"},
                          Case{"dl_queue.json", "[{\"nzb\": 7}]", true,
                               "The download queue {} held a job it cannot use, and no copy of it could be kept"}}) {
        SCOPED_TRACE(c.name);
        testing::ToolsTempDir tmp;
        const fs::path file = tmp.write(c.name, c.content);
        // Every name it could be kept under is taken, for this second and the next few.
        const double now = text::now_epoch();
        for (int s = 0; s < 30; ++s) {
            const std::string base = std::string(c.name) + ".bad-" + text::strftime_local("%Y%m%d-%H%M%S", now + s);
            tmp.write(base, "other");
            for (int n = 2; n < 100; ++n) tmp.write(base + "-" + std::to_string(n), "other");
        }
        log_capture_start();
        if (c.copy)
            EXPECT_FALSE(copy_store_aside(file, c.content, "download queue", "held a job it cannot use").has_value());
        else
            EXPECT_EQ(load_store_file(file, "feed history", [](const std::string& s) { json_parse(s); }),
                      StoreLoad::Held);
        const std::string log = log_capture_take();
        log_capture_stop();
        EXPECT_THAT(log, HasSubstr("ERROR"));
        EXPECT_THAT(log, HasSubstr(fmt::format(fmt::runtime(c.line), file.string())));
        EXPECT_FALSE(write_store_file(file, "[]"));
        EXPECT_FALSE(write_store_file(tmp.path() / "." / c.name, "{}"));  // however it is spelt
        EXPECT_EQ(read_file(file), c.content);
    }
}

// A child that is still running (or has ended and been reaped: its pid names no process).
pid_t child(bool keep_running) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (keep_running) ::pause();
        ::_exit(0);
    }
    if (!keep_running) ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(StoreFile, TheSweepRemovesTheTemporaryFilesOfSavesWhoseWriterIsGone) {
    testing::ToolsTempDir tmp;
    const pid_t dead = child(false);
    const pid_t live = child(true);
    const std::string hex = "0123456789abcdef";
    auto name = [&](const std::string& store, pid_t pid) {
        return "." + store + ".tmp-" + std::to_string(pid) + "-" + hex;
    };
    const std::vector<std::string> gone = {
        name("dl_queue.json", dead),          // a killed run's queue copy
        name("config.json", dead),
        name("dl_queue.json", ::getpid()),     // this process's own: its saves are over when it sweeps
        ".dl_queue.json.tmp-" + hex,           // the older form without a pid
        ".nzb-download-" + std::to_string(dead) + "-Ab12Cd",
    };
    const std::vector<std::string> kept = {
        name("dl_queue.json", live),           // a live writer's save under way
        ".nzb-download-" + std::to_string(live) + "-Ab12Cd",
        "dl_queue.json",
        ".dl_queue.json.tmp-" + std::to_string(dead) + "-0123",  // not a name a save uses
        ".dl_queue.json.tmp-0-" + hex,                           // nor is a pid of 0
        ".nzb-download-" + std::to_string(dead) + "-Ab12C",      // nor a download's shorter ending
        "notes.tmp-" + hex,
        ".dl_queue.json.tmp-" + std::to_string(dead) + "-" + hex + "x",
    };
    for (const auto& n : gone) tmp.write(n, "[{\"password\": \"p\"}]");
    for (const auto& n : kept) tmp.write(n, "keep");
    // A folder and a link of a temporary name are not files of a save; the link's target stays.
    fs::create_directory(tmp / name("folder", dead));
    const fs::path outside = tmp.write("outside/target", "keep");
    fs::create_symlink(outside, tmp / name("link", dead));
    tmp.write("nested/" + name("dl_queue.json", dead), "x");  // only the folder itself is swept

    log_capture_start();
    EXPECT_EQ(sweep_interrupted_saves(tmp.path()), int(gone.size()));
    const std::string log = log_capture_take();
    log_capture_stop();
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);

    for (const auto& n : gone) {
        EXPECT_FALSE(fs::exists(tmp / n)) << n;
        EXPECT_THAT(log, HasSubstr("Removed the temporary file of an interrupted save: " + (tmp / n).string()));
    }
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(tmp / n)) << n;
    EXPECT_TRUE(fs::is_directory(tmp / name("folder", dead)));
    EXPECT_TRUE(fs::is_symlink(tmp / name("link", dead)));
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_TRUE(fs::exists(tmp / "nested" / name("dl_queue.json", dead)));
    EXPECT_EQ(sweep_interrupted_saves(tmp / "missing"), 0);
}

TEST(StoreFile, ASaveKilledMidWayLeavesATemporaryFileThatTheNextStartSweeps) {
    // kill -9 during a save: the leftover names its writer, which is gone by the next start.
    testing::ToolsTempDir tmp;
    const std::string data(8 << 20, 'q');
    std::optional<fs::path> left;
    pid_t writer = 0;
    for (int attempt = 0; attempt < 50 && !left; ++attempt) {
        writer = ::fork();
        if (writer == 0) {
            for (;;) atomic_write_file(tmp / "dl_queue.json", data);
        }
        for (int look = 0; look < 20000 && !left; ++look) {
            for (const auto& e : paths::list_dir(tmp.path()))
                if (e.filename().string().rfind(".dl_queue.json.tmp-", 0) == 0) left = e;
            if (!left) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        if (left && !fs::exists(*left)) left.reset();  // renamed just before the kill: again
    }
    ASSERT_TRUE(left) << "no save was caught under way";
    const std::string name = left->filename().string();
    EXPECT_EQ(name.rfind(".dl_queue.json.tmp-" + std::to_string(writer) + "-", 0), 0u) << name;
    EXPECT_EQ(sweep_interrupted_saves(tmp.path()), 1);
    EXPECT_FALSE(fs::exists(*left));
    if (fs::exists(tmp / "dl_queue.json")) {
        EXPECT_EQ(read_file(tmp / "dl_queue.json"), data);  // never torn
    }
}

TEST(StoreFile, TheResetWaitsForAWriteUnderWayAndNoneBeginsAfterIt) {
    testing::ToolsTempDir tmp;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::thread writer([&] {
        while_stores_open([&] {
            entered.set_value();
            released.wait();
            atomic_write_file(tmp / "nzb_cache" / "a.nzb", "late");
        });
    });
    entered.get_future().wait();
    fs::create_directory(tmp / "nzb_cache");
    std::atomic<bool> closed{false};
    std::thread reset([&] {
        close_store_files();
        closed = true;
    });
    // The reset may not go on to delete while the write runs (a short look: it must be blocked).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closed.load());
    EXPECT_FALSE(_FACTORY_RESET_DONE.load());
    release.set_value();
    writer.join();
    reset.join();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(fs::exists(tmp / "nzb_cache" / "a.nzb"));  // finished before the reset went on

    bool ran = false;
    EXPECT_FALSE(while_stores_open([&] { ran = true; }));
    EXPECT_FALSE(ran);
    try {
        write_while_stores_open([&] { ran = true; });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), STORES_CLOSED_TEXT);
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(write_store_file(tmp / "dl_queue.json", "[]"));
    EXPECT_FALSE(fs::exists(tmp / "dl_queue.json"));
    _FACTORY_RESET_DONE = false;  // the next test starts as a new run
}

}  // namespace
}  // namespace nimbex
