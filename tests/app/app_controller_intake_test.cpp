// File intake and watch folders on real folders.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/engine/queue_manager.h"
#include "tests/app/app_controller_test_util.h"
#include "tests/support/name_controls.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ControllerFixture;
using testing::wait_until;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

TEST(AppControllerIntake, AddFilesSkipsMissingAndQueuedPaths) {
    ControllerFixture fx;
    AppController& c = fx.make();
    const fs::path a = fx.tmp.write("in/a/f1", std::string(10, 'x'));
    fx.tmp.write("in/a/.hidden", std::string(5, 'y'));
    const fs::path dir = a.parent_path();
    QSignalSpy added(&c, &AppController::task_added);

    log_capture_start();
    const auto ids = c.add_files({q(dir), q(fx.tmp / "missing"), q(dir), q(dir.string() + "//"), q(dir.string() + "/.")});
    const std::string lines = log_capture_take();
    log_capture_stop();

    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added.at(0).at(1).toString(), "a");
    EXPECT_EQ(added.at(0).at(2).toString(), "15 B");  // the hidden file counts
    EXPECT_NE(lines.find("Path not found: " + (fx.tmp / "missing").string()), std::string::npos);
    EXPECT_NE(lines.find("Skipping duplicate: a"), std::string::npos);
    EXPECT_NE(lines.find("Task #" + std::to_string(ids[0]) + " added: a (15 B)"), std::string::npos);
    EXPECT_TRUE(c.add_files({}).empty());

    // A finished task still counts; once removed, the same path is queued again.
    c.queue()->mark_completed(ids[0]);
    EXPECT_TRUE(c.add_files({q(dir)}).empty());
    c.remove_task(ids[0]);
    EXPECT_EQ(c.add_files({q(dir)}).size(), 1u);
}

TEST(AppControllerIntake, RemoveTasksFromFolderMatchesWholeComponents) {
    ControllerFixture fx;
    AppController& c = fx.make();
    const fs::path w = fx.tmp / "w";
    c.add_files({q(fx.tmp.write("w/in/a", "1"))});
    const int b = c.add_files({q(fx.tmp.write("w/in/b", "1"))}).at(0);
    const int sub = c.add_files({q(fx.tmp.write("w/in/sub/c", "1"))}).at(0);
    const int inbox = c.add_files({q(fx.tmp.write("w/inbox/d", "1"))}).at(0);
    c.queue()->update_task(b, TaskFields{.status = TaskStatus::UPLOADING});
    c.queue()->update_task(sub, TaskFields{.status = TaskStatus::PAUSED});
    fs::create_directory_symlink(w / "in", fx.tmp / "link_to_in");

    // Through a link and with a trailing separator: the same folder.
    EXPECT_EQ(c.remove_tasks_from_folder(q(fx.tmp / "link_to_in/")), 2);
    std::vector<int> left;
    for (const auto& t : c.get_all_snapshots()) left.push_back(t.id);
    EXPECT_EQ(left, (std::vector<int>{b, inbox}));  // /w/inbox is not inside /w/in
    EXPECT_EQ(c.remove_tasks_from_folder(q(w / "in")), 0);
    EXPECT_EQ(c.remove_tasks_from_folder(q(w / "inbox")), 1);
}

TEST(AppControllerWatch, InitialScanAndSettledLiveDetection) {
    ControllerFixture fx;
    fx.settle_interval = 1.0;
    const fs::path w = fx.tmp / "watch";
    fx.tmp.write("watch/a.mkv", "1234");
    fx.tmp.write("watch/.hidden", "12");
    fx.config->set("watch_folders", Json::array({w.string(), (fx.tmp / "absent").string()}));
    fx.config->set("watch_folder_newsgroups", Json{{(fx.tmp / "watchx").string(), Json::array({"alt.wrong"})},
                                                  {w.string(), Json::array({"alt.binaries.watch"})}});
    AppController& c = fx.make();
    c.start();
    // The initial scan runs inside start: both items are tasks before it returns.
    ASSERT_EQ(c.get_all_snapshots().size(), 2u);
    for (const auto& t : c.get_all_snapshots()) {
        ASSERT_TRUE(t.newsgroups.has_value());
        EXPECT_EQ(*t.newsgroups, std::vector<std::string>{"alt.binaries.watch"});
        // Watch-folder items carry their folder, so links inside them are checked before packing.
        EXPECT_EQ(c.queue()->get_task(t.id)->watch_root, std::optional<fs::path>(w));
    }
    EXPECT_EQ(fx.take_events().size(), 2u);

    // A folder that is still being written: it becomes a task only once two looks agree, with
    // everything that was written into it. The writes come ten times per look and go on for
    // two and a half looks: only a pause of a whole look between two writes (this thread held
    // that long) would let the looks agree early.
    fs::create_directory(w / "incoming");
    long long written = 0;
    const auto every = std::chrono::duration<double>(fx.settle_interval) / 10;
    for (int i = 0; i < 25; ++i) {
        std::ofstream(w / "incoming" / "part.bin", std::ios::app) << std::string(1000, 'z');
        written += 1000;
        const auto until = std::chrono::steady_clock::now() + every;
        while (std::chrono::steady_clock::now() < until) wait_until([] { return false; }, std::chrono::milliseconds(10));
        EXPECT_EQ(c.get_all_snapshots().size(), 2u) << "queued while still being written";
    }
    ASSERT_TRUE(wait_until([&] { return c.get_all_snapshots().size() == 3u; }));
    const auto snap = c.get_all_snapshots().back();
    EXPECT_EQ(snap.original_name, "incoming");
    EXPECT_EQ(c.queue()->get_task(snap.id)->watch_root, std::optional<fs::path>(w));
    EXPECT_EQ(snap.file_size, written);
    ASSERT_TRUE(snap.newsgroups.has_value());
    EXPECT_EQ(*snap.newsgroups, std::vector<std::string>{"alt.binaries.watch"});
    auto events = fx.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "watchdog_new");
    EXPECT_EQ(events[0].data["filename"], "incoming");

    // A reload offers everything again: no new task, but the event once more for each item.
    c.reload_watchdog();
    EXPECT_EQ(c.get_all_snapshots().size(), 3u);
    EXPECT_EQ(fx.take_events().size(), 3u);
    c.stop();
}

// Names of watch-folder items are shown as rows and log lines: an escape stays as written (nothing
// decodes it), a control character of any kind becomes "_" in the row and is escaped in the log;
// the item itself is queued from where it lies.
TEST(AppControllerWatch, ItemNamesShowNoControlCharacter) {
    ControllerFixture fx;
    const fs::path w = fx.tmp / "watch";
    std::set<std::string> want = {"..%2Fescaped%2Fx.bin", "two%0Alines.bin", "lit_line_txt.bin"};
    for (const char* name : {"..%2Fescaped%2Fx.bin", "two%0Alines.bin", "lit\nline\u202Etxt.bin"})
        fx.tmp.write(std::string("watch/") + name, "1");
    for (const auto& ctl : testing::name_controls()) {
        fx.tmp.write(std::string("watch/w-") + ctl.label + ctl.utf8 + "x.bin", "1");
        want.insert(std::string("w-") + ctl.label + "_x.bin");
    }
    fx.config->set("watch_folders", Json::array({w.string()}));
    AppController& c = fx.make();
    QSignalSpy added(&c, &AppController::task_added);
    log_capture_start();
    c.start();
    const std::string logged = log_capture_take();
    log_capture_stop();
    std::set<std::string> shown, names;
    for (const auto& args : added) shown.insert(args.at(1).toString().toStdString());
    for (const auto& t : c.get_all_snapshots()) {
        names.insert(t.original_name);
        EXPECT_EQ(c.queue()->get_task(t.id)->source_path.parent_path(), w);
    }
    EXPECT_EQ(shown, want);
    EXPECT_EQ(names, want);
    for (const auto& ctl : testing::name_controls()) {
        const std::string line = "Watchdog detected: " + (w / "w-").string() + ctl.label + ctl.escaped + "x.bin\n";
        EXPECT_NE(logged.find(line), std::string::npos) << ctl.label << "\n" << logged;
    }
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(testing::has_name_control(line)) << line;
    c.stop();
}

}  // namespace
}  // namespace nimbex
