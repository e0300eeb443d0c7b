/*
 * Exercises folder watching on real directories and observer threads, and calls the path filter
 * and the link check directly. The live tests build a temporary tree, register folders with a
 * manager, start it and compare the paths arriving through its file_detected signal with those
 * expected. A collector turns these asynchronous reports into counts and bounded waits; its mutex
 * guards everything shared with the observers. Absence can only be checked after a later marker
 * file has come through, so live checks depend on that order. Scan and registry tests call the
 * manager synchronously instead.
 */
#include "src/engine/watchdog_manager.h"

#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The temporary stream is destroyed at the end of the statement, so the file is written and closed
// before touch returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Collects the reports of a manager; they arrive on observer threads.
class Reports {
public:
    explicit Reports(WatchdogManager& m) {
        // The direct connection runs the lambda on the emitting thread, which is what lets block()
        // hold up an observer. The context object is the manager, not this collector, so
        // destroying the collector does not disconnect it: stop the manager's observers before a
        // Reports goes out of scope.
        QObject::connect(
            &m, &WatchdogManager::file_detected, &m,
            [this](int, const QString& path) {
                std::unique_lock lk(_m);
                // Waiting releases the mutex, so unblock(), count() and all() can still take it
                // while an observer is held here.
                _cv.wait(lk, [this] { return !_blocked; });
                _paths.push_back(path.toStdString());
                _cv.notify_all();
            },
            Qt::DirectConnection);
    }
    // Waits (bounded) until `path` has been reported; true when it was.
    bool wait_for(const fs::path& path, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lk(_m);
        // The predicate is tested before sleeping, so a path reported earlier returns true at
        // once. A wait therefore needs a name that has not been used before.
        return _cv.wait_for(lk, timeout, [&] { return count_locked(path.string()) > 0; });
    }
    int count(const fs::path& path) {
        std::lock_guard lk(_m);
        return count_locked(path.string());
    }
    // Returns a copy made under the lock, so a caller can iterate while observers go on appending.
    std::vector<std::string> all() {
        std::lock_guard lk(_m);
        return _paths;
    }
    // Holds each later report before it is recorded. Pair it with unblock() before stopping the
    // manager, or the observer thread stays stuck in the slot.
    void block() {
        std::lock_guard lk(_m);
        _blocked = true;
    }
    void unblock() {
        {
            std::lock_guard lk(_m);
            _blocked = false;
        }
        _cv.notify_all();
    }
    size_t size() {
        std::lock_guard lk(_m);
        return _paths.size();
    }

private:
    // The caller must hold _m, which is not recursive. Paths are compared as exact text, so a
    // doubled slash or a different spelling of the same file counts as another path.
    int count_locked(const std::string& p) const { return int(std::count(_paths.begin(), _paths.end(), p)); }
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::string> _paths;
    bool _blocked = false;
};

// Gives each test its own temporary tree with two sibling folders: one to watch, and one that lies
// outside it for moves and links.
struct WatchFixture : ::testing::Test {
    nimbex::testing::ToolsTempDir tmp;
    fs::path base, watch, outside;
    int sentinel = 0;
    void SetUp() override {
        base = tmp.path();
        watch = base / "in";
        outside = base / "elsewhere";
        fs::create_directories(watch);
        fs::create_directories(outside);
    }
    // Events of one folder are handled in order: once a new marker file is reported, everything
    // done before it has been handled too.
    void settle(Reports& r) {
        // The number rises with each call, because a reused marker would already be in the
        // collector and the wait would prove nothing.
        fs::path marker = watch / ("marker-" + std::to_string(++sentinel));
        touch(marker);
        // A failed ASSERT returns from settle() only; the calling test carries on with its
        // remaining checks.
        ASSERT_TRUE(r.wait_for(marker));
    }
};

}  // namespace

TEST(FolderEventHandler, DirectChildrenOnlyByWholeComponents) {
    std::vector<std::string> got;
    // The folder is given with a trailing slash and the second path with a doubled one; both are
    // normalised, so "/w/in//b.bin" comes out as "/w/in/b.bin". "/w/inbox/c.bin" shares the
    // leading text but not the component "in", so it is dropped.
    FolderEventHandler h(3, "/w/in/", [&](int id, const fs::path& p) {
        EXPECT_EQ(id, 3);
        got.push_back(p.string());
    });
    h._handle_new("/w/in/a.bin", false);
    h._handle_new("/w/in//b.bin", false);
    h._handle_new("/w/inbox/c.bin", false);
    h._handle_new("/w/in/sub/d.bin", false);
    h._handle_new("/w/e.bin", false);
    FileSystemEvent moved;
    moved.type = FileSystemEvent::Type::Moved;
    moved.src_path = "/w/in/sub/f.bin";
    // A move is judged by its destination: the source lies in a sub-folder, yet the file is
    // reported because it lands directly in the folder. With the destination cleared, the second
    // call reports nothing.
    moved.dest_path = "/w/in/f.bin";
    h.on_moved(moved);
    moved.dest_path.clear();
    h.on_moved(moved);
    EXPECT_EQ(got, (std::vector<std::string>{"/w/in/a.bin", "/w/in/b.bin", "/w/in/f.bin"}));
}

TEST_F(WatchFixture, LiveEventsOnRealInotify) {
    fs::create_directories(watch / "old-sub");
    touch(watch / "before.txt");
    touch(watch / "to-delete.txt");
    touch(outside / "secret.txt");
    touch(outside / "incoming.bin");
    fs::create_directories(outside / "incoming-dir" / "deep");

    WatchdogManager m;
    Reports r(m);
    int id = m.add_folder(watch.string() + "/");
    m.start_all();

    struct Row {
        const char* name;
        std::function<void()> act;
        std::vector<fs::path> reported;
        std::vector<fs::path> not_reported;
    };
    // The rows run in order on one tree and build on each other: "a.txt" from the first row is
    // later moved down, and "after.txt" from the rename becomes a link target. Counts are never
    // reset, so a reported path must have come exactly once in the whole run so far.
    const std::vector<Row> rows = {
        {"create a file", [&] { touch(watch / "a.txt"); }, {watch / "a.txt"}, {}},
        {"create a folder, then a file inside it",
         [&] {
             fs::create_directory(watch / "new-dir");
             touch(watch / "new-dir" / "inner.txt");
         },
         {watch / "new-dir"}, {watch / "new-dir" / "inner.txt"}},
        {"file in an existing sub-folder", [&] { touch(watch / "old-sub" / "x.txt"); }, {}, {watch / "old-sub" / "x.txt"}},
        {"rename inside the folder", [&] { fs::rename(watch / "before.txt", watch / "after.txt"); }, {watch / "after.txt"},
         {watch / "before.txt"}},
        {"move a file in from outside", [&] { fs::rename(outside / "incoming.bin", watch / "incoming.bin"); },
         {watch / "incoming.bin"}, {}},
        {"move a folder in from outside; its tree gets watches",
         [&] {
             fs::rename(outside / "incoming-dir", watch / "incoming-dir");
             touch(watch / "incoming-dir" / "deep" / "late.txt");
         },
         {watch / "incoming-dir"}, {watch / "incoming-dir" / "deep" / "late.txt"}},
        {"move up from a sub-folder",
         [&] {
             touch(watch / "old-sub" / "up.txt");
             fs::rename(watch / "old-sub" / "up.txt", watch / "up.txt");
         },
         {watch / "up.txt"}, {}},
        {"move down into a sub-folder", [&] { fs::rename(watch / "a.txt", watch / "old-sub" / "a.txt"); }, {},
         {watch / "old-sub" / "a.txt"}},
        {"delete", [&] { fs::remove(watch / "to-delete.txt"); }, {}, {watch / "to-delete.txt"}},
        {"link to a file inside", [&] { fs::create_symlink(watch / "after.txt", watch / "link-in"); },
         {watch / "link-in"}, {}},
        {"links to outside are not reported",
         [&] {
             // Four ways to fail: an absolute target outside, a relative one that resolves from
             // the link's own folder to elsewhere/secret.txt, the parent of the watch folder, and
             // a target inside the folder that does not exist.
             fs::create_symlink(outside / "secret.txt", watch / "link-out");
             fs::create_symlink("../elsewhere/secret.txt", watch / "link-rel-out");
             fs::create_symlink(watch / "..", watch / "link-up");
             fs::create_symlink(watch / "nothing-here", watch / "link-dangling");
         },
         {}, {watch / "link-out", watch / "link-rel-out", watch / "link-up", watch / "link-dangling"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.act();
        settle(r);
        for (const auto& p : row.reported) EXPECT_EQ(r.count(p), 1) << p;
        for (const auto& p : row.not_reported) EXPECT_EQ(r.count(p), 0) << p;
    }
    // The reported path is built from the registered folder in normal form.
    for (const auto& p : r.all()) EXPECT_EQ(fs::path(p).parent_path(), watch) << p;
    m.stop_watching(id);
    EXPECT_FALSE(m.is_watching(id));
    touch(watch / "after-stop.txt");
    // settle() cannot be used here: with the folder no longer watched, its marker would not be
    // reported and the wait would run into its timeout.
    EXPECT_EQ(r.count(watch / "after-stop.txt"), 0);
}

TEST_F(WatchFixture, QueueOverflowIsRepairedByARescan) {
    int max_events = 16384;
    // If the file cannot be opened, the value set above stays in place.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
    if (max_events > 200000) GTEST_SKIP() << "event queue too large to overflow here";
    set_logger_level("src.engine.watchdog_manager", LogLevel::Warning);
    log_capture_start();

    WatchdogManager m;
    Reports r(m);
    m.add_folder(watch);
    m.start_all();
    r.block();  // the observer thread stops reading at its first report
    touch(watch / "first");
    // More new files than the queue has room for: with a limit of 16384 this makes 17384, so the
    // kernel must drop events while the observer is held.
    const int n = max_events + 1000;
    for (int i = 0; i < n; ++i) touch(watch / ("f" + std::to_string(i)));
    r.unblock();
    bool all = true;
    // Samples every 997th file and stops at the first miss, so a failing run waits out one timeout
    // here instead of one per sample. The last file usually falls between samples and is checked
    // separately below.
    for (int i = 0; i < n && all; i += 997) all = r.wait_for(watch / ("f" + std::to_string(i)), 30s);
    EXPECT_TRUE(all);
    EXPECT_TRUE(r.wait_for(watch / ("f" + std::to_string(n - 1)), 30s));
    m.stop_all();
    // A rescan may report a file that an event has already reported, so distinct paths are
    // counted: the n numbered files plus "first".
    std::set<std::string> unique;
    for (const auto& p : r.all()) unique.insert(p);
    EXPECT_EQ(unique.size(), size_t(n + 1));
    EXPECT_NE(log_capture_take().find("event queue overflowed; rescanning"), std::string::npos);
    set_logger_level("src.engine.watchdog_manager", LogLevel::Debug);
}

TEST_F(WatchFixture, StopAllReturnsAtOnce) {
    WatchdogManager m;
    for (int i = 0; i < MAX_WATCH_FOLDERS; ++i) {
        fs::create_directories(base / std::to_string(i));
        m.add_folder(base / std::to_string(i));
    }
    m.start_all();
    auto t0 = std::chrono::steady_clock::now();
    m.stop_all();
    // Each observer may be waited for up to 5 s; woken through its eventfd none needs to be.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Stopping ends the watching but keeps the registrations, which is why start_all() can bring
    // the same ids back.
    EXPECT_EQ(m.folder_count(), MAX_WATCH_FOLDERS);
    for (int i = 1; i <= MAX_WATCH_FOLDERS; ++i) EXPECT_FALSE(m.is_watching(i));
    m.start_all();
    EXPECT_TRUE(m.is_watching(1));
}

TEST_F(WatchFixture, Registry) {
    WatchdogManager m;
    touch(base / "plain-file");
    try {
        m.add_folder(base / "plain-file");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Path is not a directory: " + (base / "plain-file").string());
    }
    EXPECT_EQ(m.add_folder(watch), 1);  // a refused add uses up no id
    EXPECT_EQ(m.add_folder(outside), 2);
    m.remove_folder(1);
    // Removing an unknown id is silently accepted. The next add gets 3, not the freed 1, so ids
    // are not reused.
    m.remove_folder(42);
    EXPECT_EQ(m.add_folder(base), 3);
    EXPECT_EQ(m.folder_count(), 2);
    auto copy = m.get_folders();
    copy.clear();
    EXPECT_EQ(m.get_folders().size(), 2u);
    EXPECT_FALSE(m.is_watching(2));
    m.start_watching(2);
    // Starting a folder that is already watched is allowed and leaves it watched.
    m.start_watching(2);
    EXPECT_TRUE(m.is_watching(2));
    try {
        m.start_watching(1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown folder ID: 1");
    }
    // Two folders are left, so eight more reach the limit of 10. The same directory may be
    // registered repeatedly.
    for (int i = 0; i < 8; ++i) m.add_folder(watch);
    try {
        // The path is a plain file too, but the limit message is expected, so the limit must be
        // checked before the path.
        m.add_folder(base / "plain-file");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Maximum of 10 watch folders reached.");
    }
}

TEST_F(WatchFixture, InitialScan) {
    WatchdogManager m;
    QSignalSpy detected(&m, &WatchdogManager::file_detected);
    QSignalSpy completed(&m, &WatchdogManager::scan_completed);
    // An unknown id gives an empty result and no completion signal, unlike a registered folder
    // whose scan fails.
    EXPECT_TRUE(m.initial_scan(9).empty());
    EXPECT_EQ(completed.count(), 0);

    fs::create_directories(watch / "sub");
    touch(watch / "sub" / "deep.txt");
    touch(watch / ".hidden");
    touch(watch / "a.part");
    touch(outside / "secret");
    fs::create_symlink(outside / "secret", watch / "link-out");
    fs::create_symlink(watch / "a.part", watch / "link-in");
    int id = m.add_folder(watch);
    int empty = m.add_folder(outside / ".." / "elsewhere");
    fs::create_directories(base / "vanishing");
    int gone = m.add_folder(base / "vanishing");
    // The folder has to exist when it is added, so it is removed only afterwards to make its scan
    // fail.
    fs::remove(base / "vanishing");
    // Leaves the second folder empty for its expected count of 0; "link-out" now also points at
    // nothing.
    fs::remove(outside / "secret");

    log_capture_start();
    auto all = m.initial_scan_all();
    std::string logged = log_capture_take();
    std::set<std::string> found;
    for (const auto& p : all[id]) found.insert(p.string());
    // Hidden names, partial files, sub-folders and links that stay inside are found; "deep.txt" is
    // not, since only direct children count.
    EXPECT_EQ(found, (std::set<std::string>{(watch / "sub").string(), (watch / ".hidden").string(),
                                            (watch / "a.part").string(), (watch / "link-in").string()}));
    EXPECT_TRUE(all[empty].empty());
    EXPECT_TRUE(all[gone].empty());
    EXPECT_EQ(detected.count(), 4);
    // One completion per folder, in id order, including the one that failed. The second argument
    // is the item count: 4 for the first folder, 0 for the vanished one.
    ASSERT_EQ(completed.count(), 3);
    EXPECT_EQ(completed.at(0).at(1).toInt(), 4);
    EXPECT_EQ(completed.at(2).at(1).toInt(), 0);
    EXPECT_NE(logged.find("Initial scan error for folder #3: [Errno 2] No such file or directory: '" +
                          (base / "vanishing").string() + "'"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Initial scan for folder #2: 0 items found."), std::string::npos);
}

// A watch item that is itself a link (to a file or a folder in the watch folder, written with an
// absolute target as the user made it) is packed from its target: its own text is no fault, and the
// links inside a target folder are judged against that folder. One leading out is refused.
TEST(WatchItemLinks, AnItemThatIsALinkIsJudgedByItsTarget) {
    nimbex::testing::ToolsTempDir tmp;
    // Made canonical so the expected paths still match resolved ones if the temporary directory is
    // itself reached through a link.
    const fs::path watch = fs::canonical(tmp.path()) / "watch";
    fs::create_directories(watch / "Real");
    fs::create_directories(tmp / "outside");
    touch(watch / "file.bin");
    touch(watch / "Real" / "a.bin");
    fs::create_symlink(watch / "file.bin", watch / "link-to-file");
    fs::create_symlink(watch / "Real", watch / "link-to-folder");
    fs::create_symlink(tmp / "outside", watch / "link-out");
    EXPECT_FALSE(watch_item_bad_link(watch / "link-to-file", watch));
    EXPECT_FALSE(watch_item_bad_link(watch / "link-to-folder", watch));

    const auto out = watch_item_bad_link(watch / "link-out", watch);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->fault, ItemLink::Fault::OutsideWatchFolder);
    EXPECT_EQ(out->link, watch / "link-out");

    // The target is inside the watch folder, and a direct link to it passed above. Here the item
    // is the folder "Real", so a link leaving it is refused. The fault names the link by its place
    // in "Real", not through "link-to-folder", and shows the target relative to the watch folder.
    fs::create_symlink(watch / "file.bin", watch / "Real" / "beside");
    const auto beside = watch_item_bad_link(watch / "link-to-folder", watch);
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->fault, ItemLink::Fault::OutsideItem);
    EXPECT_EQ(beside->link, watch / "Real" / "beside");
    EXPECT_EQ(beside->shown, fs::path("file.bin"));

    // A link to its own folder names nothing below it: 7-Zip would not restore it.
    fs::remove(watch / "Real" / "beside");
    // "beside" has to be gone first, or it could be the bad link returned instead of this one.
    fs::create_symlink(".", watch / "Real" / "self");
    const auto self = watch_item_bad_link(watch / "link-to-folder", watch);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->fault, ItemLink::Fault::NotRestorable);
    EXPECT_EQ(self->shown, fs::path("."));
}
