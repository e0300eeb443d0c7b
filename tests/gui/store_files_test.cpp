// Every store the program reads at start, cut short by a crash or a full disk mid-write: the
// program starts with that store empty, the damaged file is kept aside whole with a WARNING line
// naming the copy, and what the program saves afterwards, up to its quit, never replaces it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/core/update_checker.h"
#include "src/engine/newznab_poller.h"
#include "src/gui/main_window.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/tabs/remote_input_tab.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"
#include "tests/gui/tabs/tab_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One row of the table below: damaged() is what goes to disk before the start, and the same text
// is later the measure for the copy set aside.
struct Store {
    const char* file;
    const char* what;  // as the log names it
    std::string full;  // what the store last wrote
    size_t cut;        // where that write stopped
    std::string damaged() const { return full.substr(0, cut); }
};

// Keeps half of inside before the cut: "size_str" in the preview leaves its first four letters.
// inside must occur in text, as npos plus that half would wrap round to a small offset.
size_t cut_in(const std::string& text, const std::string& inside) { return text.find(inside) + inside.size() / 2; }

class DamagedStoresTest : public testing::PageTest {
protected:
    template <class T>
    T* page(PageId id) const {
        // Gives null when the page under this id has another type; window must be built before the
        // call.
        return dynamic_cast<T*>(window->page(id));
    }
    // Declared before window, which gets the bare pointer, so it is destroyed after it.
    std::unique_ptr<Database> db;
    std::unique_ptr<MainWindow> window;
};

TEST_F(DamagedStoresTest, ACutShortStoreIsKeptAsideAndWhatTheProgramSavesNeverReplacesIt) {
    const fs::path data = dir.path();
    const fs::path nzb = dir.write("nzbs/Job.nzb", "<?xml version=\"1.0\"?><nzb><file><segments>"
                                                   "<segment bytes=\"9\">a@b</segment></segments></file></nzb>");
    // The settings are encrypted with the key already in the data folder, so the cut is what
    // spoils them and not a foreign key.
    const std::string key = read_file(data / KEY_FILENAME);
    const std::string queue = json_dump(Json::array({{{"nzb", nzb.string()}, {"name", "Job"}, {"output_dir", "/tmp/o"},
                                                      {"password", "Queue-secret-7"}}}));
    const std::string settings = fernet::encrypt(
        key, R"({"language": "de", "webhooks": [{"id": "w1", "name": "Old hook", "url": "https://x/y"}]})");
    const std::string preview = R"([{"title": "Item", "guid": "g1", "size": 1, "size_str": "1 B", "nzb_url": "http://f/1.nzb"}])";
    const std::string seen = R"({"seen": ["g1", "g2", "g3"]})";
    // The cuts fall at different depths: the queue ends ten characters into its password, at
    // "Queue-secr"; the dismissed list just after the quote that opens "g1"; the newznab history
    // lacks its closing brace alone; the poll time stops after seven digits, at 1700000, which
    // still looks like a number.
    const std::vector<Store> stores = {
        {"config.json", "settings file", settings, settings.size() / 2},
        {"dl_queue.json", "download queue", queue, queue.find("Queue-secret-7") + 10},
        {"rss_preview.json", "RSS preview", preview, cut_in(preview, "size_str")},
        {"rss_dismissed.json", "RSS dismissed list", R"(["g0", "g1"])", 8},
        {"rss_history.json", "feed history", seen, cut_in(seen, "g2")},
        {"newznab_history.json", "feed history", seen, seen.size() - 1},
        {"poll_timestamps.json", "feed poll times", R"({"Old feed": 1700000000.5})", 20},
        {"update_cache.json", "update cache", R"({"last_check": 1700000000.0, "version": "9.9.9"})", 30},
    };
    for (const Store& s : stores) atomic_write_file(data / s.file, s.damaged());

    // The start: every owner reads its store.
    log_capture_start();
    config = std::make_unique<ConfigManager>(data);
    db = std::make_unique<Database>(data);
    WindowServices services;
    services.dialogs = &dialogs;
    services.tray_available = [] { return false; };
    window = std::make_unique<MainWindow>(data, data, nullptr, config.get(), db.get(), nullptr, std::move(services));
    AppControllerTiming timing;
    timing.monotonic = timing.wall = [] { return text::now_epoch(); };
    // An hour for each interval keeps the timers out of the test, so the poll times are saved when
    // the test calls for it.
    timing.first_tick_ms = timing.tick_ms = timing.stats_ms = 3600000;
    AppController controller(NIMBEX_TEST_APP_ROOT, data, config.get(), nullptr, nullptr, nullptr, timing);
    // Two pollers over two files that share the log name "feed history"; the name of the copy
    // tells their warnings apart.
    NewznabPoller rss(data, Json::object(), RSS_HISTORY_FILE);
    NewznabPoller newznab(data);
    UpdateChecker updates("1.0.0", data, NIMBEX_TEST_APP_ROOT);

    auto* downloads = page<DownloadTab>(PageId::Download);
    auto* remote = page<RemoteInputTab>(PageId::RemoteInput);
    EXPECT_TRUE(downloads->queue().empty());
    EXPECT_TRUE(remote->_rss_preview_items.empty());
    EXPECT_TRUE(remote->_rss_dismissed_guids.empty());
    EXPECT_TRUE(rss.seen().empty());
    EXPECT_TRUE(newznab.seen().empty());
    EXPECT_TRUE(controller.poll_timestamps().empty());
    EXPECT_FALSE(updates.get_cached());
    // The cut file said "de", so the default proves that nothing of it was taken over.
    EXPECT_EQ(config->get_str("language"), "en");

    // The program runs on and saves what it holds, up to its quit.
    config->set("stores_test_mark", 1);
    downloads->_save_dl_queue();
    remote->_save_rss_preview();
    remote->_save_rss_dismissed();
    // A new entry makes the saved history differ from both the damaged text and an empty one; g1
    // to g3 must not come back with it.
    rss.mark_seen("new");
    ASSERT_TRUE(rss._save_history());
    newznab.mark_seen("new");
    ASSERT_TRUE(newznab._save_history());
    controller._save_poll_timestamps();
    updates._save_cache();
    EXPECT_TRUE(window->close());
    // The window is destroyed before the log is taken, so lines written while it closes are
    // checked too.
    window.reset();
    const std::string log = log_capture_take();
    log_capture_stop();

    for (const Store& s : stores) {
        SCOPED_TRACE(s.file);
        std::vector<fs::path> copies;
        for (const auto& e : paths::list_dir(data))
            if (e.filename().string().rfind(std::string(s.file) + ".bad-", 0) == 0) copies.push_back(e);
        // A second copy would mean that a later load or save set the file aside again. The assert
        // also guards copies[0] below.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), s.damaged());  // kept whole, never overwritten
        EXPECT_THAT(log, HasSubstr("Unreadable " + std::string(s.what) + " kept as " + copies[0].string()));
        ASSERT_TRUE(fs::exists(data / s.file));  // the program's own state, saved beside the copy
        EXPECT_NE(read_file(data / s.file), s.damaged());
    }
    EXPECT_EQ(json_parse(read_file(data / "dl_queue.json")), Json::array());
    EXPECT_EQ(json_parse(read_file(data / "rss_history.json")), Json({{"seen", {"new"}}}));
    // A fresh manager reads the file from disk, so this shows that the settings were saved and can
    // be decrypted again.
    EXPECT_EQ(ConfigManager(data).get_int("stores_test_mark"), 1);
    EXPECT_THAT(log, Not(HasSubstr("Queue-secr")));  // the cut password never reaches the log
}

}  // namespace
}  // namespace nimbex
