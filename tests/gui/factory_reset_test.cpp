// A factory reset stays done. The admin lock's reset with every store of the data folder filled,
// then the quit: none of the deleted stores is on disk again, whatever the pages and the engine
// still write. The forgotten-password reset through the window: it stops a delivering download
// first, and reaches every download temp folder the settings have named. The settings page's reset, after which the program runs on: every page shows the
// reset store, so no later click writes the old records back.
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTableWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "src/app/admin_lock.h"
#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/gui/main_window.h"
#include "src/gui/tabs/auto_post_tab.h"
#include "src/gui/tabs/cloud_backup_tab.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/tabs/poster_tab.h"
#include "src/gui/tabs/profile_card.h"
#include "src/gui/tabs/remote_input_tab.h"
#include "src/gui/tabs/settings_container.h"
#include "src/gui/tabs/settings_tab.h"
#include "src/gui/tabs/template_tab.h"
#include "src/gui/tabs/vpn_profile_card.h"
#include "src/gui/tabs/vpn_tab.h"
#include "src/gui/tabs/webhook_card.h"
#include "src/gui/tabs/webhook_tab.h"
#include "src/engine/newznab_poller.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/dialogs/unlock_dialog.h"
#include "src/gui/tabs/download_settings_tab.h"
#include "src/utils/data_stores.h"
#include "src/utils/paths.h"
#include "src/utils/remote_session.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/qt_wait.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// Records of every page that keeps them in the settings.
Json filled_settings() {
    const Json feed = {{"name", "Old feed"}, {"url", "http://old.example/rss"}, {"enabled", true}};
    return Json{
        {"webhooks", Json::array({{{"id", "w1"}, {"name", "Old hook"}, {"provider", "Discord"}, {"url", "https://x/y"},
                                   {"enabled", true}}})},
        {"forum_profiles", Json::array({{{"id", "f1"}, {"name", "Old board"}, {"url", "https://board.example/f?f=2"},
                                         {"username", "anna"}, {"enabled", true}}})},
        {"posting_templates", Json::array({{{"id", "t1"}, {"name", "Old template"}, {"format", "BBCode"},
                                            {"content", "[b]{title}[/b]"}}})},
        {"vpn_profiles", Json::array({{{"id", "v1"}, {"name", "Old VPN"}, {"protocol", "openvpn"},
                                       {"config_path", "/etc/old.ovpn"}}})},
        {"vpn_active_profile_id", "v1"},
        {"backup_sources", Json::array({{{"path", "/srv/old"}}})},
        {"backup_history", Json{{"old-unit", {{"date", "2025-01-02T03:04:05"}, {"nzb", "/srv/old.nzb"}}}}},
        {"remote_rss_feeds", Json::array({feed})},
        {"remote_nzn_feeds", Json::array({feed})},
        {"remote_ftp_host", "old.example"},
    };
}

class FactoryResetTest : public testing::PageTest {
protected:
    FactoryResetTest() {
        data = dir.path();
        config->update(filled_settings());
    }
    ~FactoryResetTest() override {
        close_window();
        _FACTORY_RESET_DONE = false;
    }

    // The window of a start, wired to its controller as the program does it (the controller keeps
    // the deliveries and is what a reset stops).
    void open_window() {
        WindowServices services;
        services.dialogs = &dialogs;
        services.tray_available = [] { return false; };
        AppControllerTiming timing;
        timing.first_tick_ms = timing.tick_ms = timing.stats_ms = 3600000;
        wired = std::make_unique<AppController>(NIMBEX_TEST_APP_ROOT, data, config.get(), db.get(), nullptr, nullptr,
                                                timing);
        window = std::make_unique<MainWindow>(data, data, nullptr, config.get(), db.get(), nullptr, std::move(services));
        window->set_controller(wired.get());
    }
    // The end of that start: its window, then its controller.
    void close_window() {
        window.reset();
        wired.reset();
    }
    template <class T>
    T* page(PageId id) const {
        return dynamic_cast<T*>(window->page(id));
    }

    fs::path data;
    std::unique_ptr<Database> db = std::make_unique<Database>(dir.path());
    std::unique_ptr<AppController> wired;
    std::unique_ptr<MainWindow> window;
};

TEST_F(FactoryResetTest, AfterTheResetAndTheQuitNoneOfTheDeletedStoresIsOnDisk) {
    // Every store filled: the queue holds a job with its password, the feeds their files.
    const fs::path nzb = dir.path() / "nzbs" / "Job {{ Queue-pw-1 }}.nzb";
    fs::create_directories(nzb.parent_path());
    atomic_write_file(nzb, "<?xml version=\"1.0\"?><nzb><file><segments><segment bytes=\"9\">a@b</segment></segments></file></nzb>");
    atomic_write_file(data / "dl_queue.json",
                      json_dump(Json::array({{{"nzb", nzb.string()}, {"name", "Job"}, {"output_dir", "/tmp"},
                                              {"password", "Queue-pw-1"}}})));
    const Json preview = Json::array({{{"title", "Item"}, {"guid", "g1"}, {"size", 1}, {"size_str", "1 B"},
                                       {"nzb_url", "http://old.example/1.nzb"}}});
    atomic_write_file(data / "rss_preview.json", json_dump(preview));
    atomic_write_file(data / "rss_dismissed.json", "[\"g0\"]");
    for (const char* history : {"rss_history.json", "newznab_history.json"})
        atomic_write_file(data / history, "{\"seen\": [\"g9\"]}");
    atomic_write_file(data / "poll_timestamps.json", "{\"Old feed\": 1700000000.0}");
    open_window();
    auto* downloads = page<DownloadTab>(PageId::Download);
    ASSERT_EQ(downloads->queue().size(), 1u);  // restored, password included
    auto* remote = page<RemoteInputTab>(PageId::RemoteInput);
    ASSERT_EQ(remote->_rss_feeds.size(), 1u);
    ASSERT_EQ(remote->_rss_preview_items.size(), 1u);

    AdminLock::factory_reset(data, config.get(), dir / "ram");

    // What the pages would still write: a click on a feed, the preview files, a webhook, the
    // settings; then the quit, whose close handler and page shutdowns save what they hold.
    remote->_toggle_rss_feed(0, false);
    remote->_save_rss_preview();
    remote->_save_rss_dismissed();
    remote->_save_all();
    page<WebhookTab>(PageId::Webhooks)->_toggle_webhook("w1");
    downloads->_save_dl_queue();
    config->save();
    EXPECT_TRUE(window->close());
    close_window();
    config.reset();
    db.reset();

    for (const char* gone : {"config.json", "nimbex.db", "nimbex.db-wal", "nimbex.db-shm", "dl_queue.json",
                             "rss_preview.json", "rss_dismissed.json", "rss_history.json", "newznab_history.json",
                             "poll_timestamps.json"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    EXPECT_TRUE(fs::exists(nzb));  // the user's own file is not a store
}

// Every file under `root` (links not followed) whose bytes or name hold `secret`.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& secret) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == "logs") {  // the log says what the reset deleted
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().string().find(secret) != std::string::npos) out.push_back(it->path());
        else if (it->is_regular_file() && !it->is_symlink() && read_file(it->path()).find(secret) != std::string::npos)
            out.push_back(it->path());
    }
    return out;
}

TEST_F(FactoryResetTest, AResetForgetsEveryStoreAndCacheAndNeitherUseNorARestartBringsOneBack) {
    // Every store and cache filled; the passwords and the hook's address mark what must go.
    const std::string nzb_text = "<?xml version=\"1.0\"?><nzb><file><segments><segment bytes=\"9\">a@b</segment>"
                                 "</segments></file></nzb>";
    const fs::path cached = data / "nzb_cache" / "Job {{ Cache-pw-3 }}.nzb";
    ensure_private_dir(cached.parent_path());
    atomic_write_file(cached, nzb_text);
    atomic_write_file(data / "nzb_cache" / "Feed item.nzb", nzb_text + "<!-- Cache-pw-3 -->");
    ensure_private_dir(data / "dl_tmp");
    atomic_write_file(data / "dl_tmp" / "fetched {{ Cache-pw-3 }}.nzb", nzb_text);
    const std::string queue = json_dump(Json::array({{{"nzb", cached.string()}, {"name", "Job"},
                                                      {"output_dir", "/tmp"}, {"password", "Queue-pw-1"}}}));
    atomic_write_file(data / "dl_queue.json", queue);
    atomic_write_file(data / "dl_queue.json.bad-20260101-000000", queue.substr(0, queue.size() - 3));
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string temp = ".dl_queue.json.tmp-" + std::to_string(dead) + "-0123456789abcdef";
    atomic_write_file(data / temp, queue);
    atomic_write_file(data / (".config.json.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef"),
                      "https://hooks.example/Old-hook-9");
    atomic_write_file(data / "rss_preview.json",
                      json_dump(Json::array({{{"title", "Item {{ Cache-pw-3 }}"}, {"guid", "g1"}, {"size", 1},
                                              {"size_str", "1 B"}, {"nzb_url", "http://old.example/1.nzb"}}})));
    atomic_write_file(data / "rss_dismissed.json", "[\"g0\"]");
    for (const char* history : {"rss_history.json", "newznab_history.json"})
        atomic_write_file(data / history, "{\"seen\": [\"seen-guid-9\"]}");
    atomic_write_file(data / "poll_timestamps.json", "{\"rss-Old feed\": 1700000000.0}");
    atomic_write_file(data / "known_hosts", "old.example ssh-ed25519 AAAA\n");
    ensure_private_dir(data / "dl_temp" / "job1");
    atomic_write_file(data / "dl_temp" / "job1" / "part.bin", "Queue-pw-1");
    config->set("webhooks", Json::array({{{"id", "w1"}, {"name", "Old hook"}, {"provider", "Discord"},
                                          {"url", "https://hooks.example/Old-hook-9"}, {"enabled", true}}}));
    db->add_upload("Upload Job", 10, "hash-1", std::nullopt, "Queue-pw-1");
    open_window();
    AppControllerTiming timing;
    timing.monotonic = timing.wall = [] { return text::now_epoch(); };
    timing.first_tick_ms = timing.tick_ms = timing.stats_ms = 3600000;
    auto controller = std::make_unique<AppController>(NIMBEX_TEST_APP_ROOT, data, config.get(), db.get(), nullptr,
                                                      nullptr, timing);
    auto* downloads = page<DownloadTab>(PageId::Download);
    auto* remote = page<RemoteInputTab>(PageId::RemoteInput);
    ASSERT_EQ(downloads->queue().size(), 1u);
    ASSERT_EQ(remote->_rss_feeds.size(), 1u);
    ASSERT_EQ(controller->poll_timestamps().size(), 1u);

    AdminLock::factory_reset(data, config.get(), dir / "ram");
    for (const char* gone : {"nzb_cache", "dl_tmp", "dl_temp", "known_hosts", "dl_queue.json.bad-20260101-000000"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    EXPECT_FALSE(fs::exists(data / temp));

    // Used before it ends: a new NZB, a feed's NZB, every page's save, a host key, the database,
    // the feed schedule; then the quit.
    const fs::path outside = dir.write("new/Another.nzb", nzb_text);
    EXPECT_FALSE(downloads->add_nzb_file(QString::fromStdString(outside.string()), {}));
    NewznabItem item("Feed item", "http://127.0.0.1:9/feed.nzb", "g7");
    item.from_local_feed = true;
    EXPECT_FALSE(NewznabPoller(data).download_nzb(item, data / "nzb_cache"));
    downloads->_save_dl_queue();
    remote->_toggle_rss_feed(0, false);
    remote->_save_rss_preview();
    remote->_save_rss_dismissed();
    remote->_save_all();
    page<WebhookTab>(PageId::Webhooks)->_toggle_webhook("w1");
    KnownHosts(data / "known_hosts").add("new.example", 22, "blob");
    NewznabPoller poller(data);
    poller.mark_seen("g10");
    poller._save_history();
    controller->_save_poll_timestamps();
    db->record_download("Job", "Job.nzb", 9, "completed");
    EXPECT_TRUE(window->close());
    close_window();
    controller.reset();
    config.reset();
    db.reset();
    for (const char* gone : {"config.json", "nimbex.db", "dl_queue.json", "rss_preview.json", "rss_dismissed.json",
                             "rss_history.json", "newznab_history.json", "poll_timestamps.json", "known_hosts",
                             "nzb_cache", "dl_tmp", "dl_temp"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;

    // The next start: a new run, which sweeps first as the program does.
    _FACTORY_RESET_DONE = false;
    sweep_interrupted_saves(data);
    config = std::make_unique<ConfigManager>(data);
    db = std::make_unique<Database>(data);
    open_window();
    EXPECT_TRUE(page<DownloadTab>(PageId::Download)->queue().empty());
    EXPECT_TRUE(page<RemoteInputTab>(PageId::RemoteInput)->_rss_feeds.empty());
    EXPECT_TRUE(page<RemoteInputTab>(PageId::RemoteInput)->_rss_preview_items.empty());
    EXPECT_TRUE(config->get("webhooks", Json::array()).empty());
    EXPECT_TRUE(db->get_recent_uploads().empty());
    EXPECT_TRUE(db->get_recent_downloads().empty());
    EXPECT_TRUE(window->close());
    close_window();

    // The new run saves its own (empty) queue at its quit; nothing of the old one.
    if (fs::exists(data / "dl_queue.json")) {
        EXPECT_EQ(json_parse(read_file(data / "dl_queue.json")), Json::array());
    }
    for (const char* gone : {"rss_preview.json", "rss_dismissed.json", "rss_history.json", "newznab_history.json",
                             "poll_timestamps.json", "known_hosts", "nzb_cache", "dl_tmp", "dl_temp"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    for (const char* secret : {"Queue-pw-1", "Cache-pw-3", "Old-hook-9", "seen-guid-9", "Old feed"})
        EXPECT_THAT(files_holding(data, secret), ::testing::IsEmpty()) << secret;
    EXPECT_TRUE(fs::exists(outside));  // the user's own file is not a store
}

// The forgotten-password reset as the window runs it: both confirmations, the reset, its notice.
void run_forgotten_password_reset(MainWindow& window, testing::ScriptedDialogService& dialogs,
                                  const fs::path& data, const fs::path& ram) {
    AdminLock lock(window.page_context().config, 1000);
    UnlockDialog dialog(lock, data, window.page_context(), &window);
    dialog._ram_root = ram;
    bool quit = false;
    dialog._quit = [&] { quit = true; };
    dialogs.buttons.push_back(QMessageBox::Yes);
    dialogs.texts.push_back(QStringLiteral("ERASE"));
    dialogs.buttons.push_back(QMessageBox::Ok);
    dialog._on_forgot();
    EXPECT_TRUE(quit);
}

// Every file below `root` named `name` (links not followed).
std::vector<fs::path> files_named(const fs::path& root, const std::string& name) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name) out.push_back(it->path());
    return out;
}

// A download temp folder the user chose on the settings page, then chose another: the reset
// takes the password out of both (and out of the one the settings named at the last start): a
// record that names no result folder goes, its files kept under a kept- name beside it. What else
// lies there stays; the settings key and the RAM folder's ended working folders go.
TEST_F(FactoryResetTest, TheResetReachesEveryDownloadTempFolderTheSettingsHaveNamed) {
    const fs::path at_start = dir / "dl at start", first = dir / "dl first", second = dir / "dl second";
    config->set("dl_temp_dir", at_start.string());
    stores::note_chosen_folders(
        stores::Places{data, {}, [this](const char* key) { return config->get_str(key, ""); }});  // as main does
    open_window();
    auto* settings = page<SettingsContainer>(PageId::Settings)->download_settings();
    for (const fs::path& folder : {first, second}) {
        settings->_dl_temp_dir_input->setText(QString::fromStdString(folder.string()));
        Q_EMIT settings->_dl_temp_dir_input->editingFinished();
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(config->get_str("dl_temp_dir"), second.string());
    for (const fs::path& folder : {at_start, first, second}) {
        dir.write(fs::relative(folder / "nimbex_dl_a1.delivery" / "record.json", dir.path()).string(),
                  "{\"job\": {\"password\": \"Record-pw-4\"}}");
        dir.write(fs::relative(folder / "nimbex_dl_a1.delivery" / "files" / "part.bin", dir.path()).string(), "x");
    }
    const fs::path ram = dir / "ram";
    dir.write("ram/run-0a1b2c3d4e5f/task_1/Job.7z.001", "x");
    ASSERT_TRUE(fs::exists(data / ".config_key"));

    run_forgotten_password_reset(*window, dialogs, data, ram);

    for (const fs::path& folder : {at_start, first, second}) {
        EXPECT_THAT(files_holding(folder, "Record-pw-4"), ::testing::IsEmpty()) << folder;
        EXPECT_FALSE(fs::exists(folder / "nimbex_dl_a1.delivery" / "record.json")) << folder;
        EXPECT_TRUE(fs::exists(folder / "kept-nimbex_dl_a1" / "part.bin")) << folder;
    }
    EXPECT_FALSE(fs::exists(data / ".config_key"));
    EXPECT_FALSE(fs::exists(data / "chosen_folders.json"));
    EXPECT_FALSE(fs::exists(ram / "run-0a1b2c3d4e5f"));
}


// A delivery in a download temp folder the user chose, now or before, whose files have not all
// reached their result folder: as this version records it, and as the version before did (with
// the job's password and the NZB's path, once taken out of its queue file). The reset leaves both
// there without a password or an NZB path, each still a delivery; a later start with that folder
// chosen again delivers every file, and notes the taken job done by what its record kept.
TEST_F(FactoryResetTest, TheResetLeavesDeliveriesInChosenFoldersToBeFinished) {
    const fs::path before = dir / "dl before", now = dir / "dl now", out = dir / "out";
    const std::string password = "Record-pw-5";
    fs::create_directories(out);
    for (const fs::path& folder : {before, now}) {
        config->set("dl_temp_dir", folder.string());
        stores::note_chosen_folders(stores::Places{data, {}, [this](const char* key) { return config->get_str(key, ""); }});
    }
    struct Kind {
        std::string id;
        bool older;
        bool taken;
    };
    const Kind kinds[] = {{"c1", false, false}, {"o1", true, true}, {"c2", false, false}, {"o2", true, false}};
    std::map<std::string, fs::path> nzb_of, base_of;
    for (size_t i = 0; i < std::size(kinds); ++i) {
        const Kind& k = kinds[i];
        const fs::path base = i < 2 ? before : now;
        base_of[k.id] = base;
        nzb_of[k.id] = dir / "in" / (k.id + " {{ " + password + " }}.nzb");
        const fs::path temp = base / (std::string(DL_TEMP_PREFIX) + k.id);
        dir.write(fs::relative(temp / (k.id + "-1.bin"), dir.path()).string(), "one " + k.id);
        dir.write(fs::relative(temp / "sub" / (k.id + "-2.bin"), dir.path()).string(), "two " + k.id);
        if (!k.older) {
            UsenetDownloader::_begin_delivery(temp, out / k.id, nzb_of[k.id].string(), out, true,
                                              {true, k.id, 1.0, 9}, "key-" + k.id);
            continue;
        }
        const fs::path d = temp.string() + ".delivery";
        fs::create_directories(d);
        fs::rename(temp, d / "files");
        Json j{{"nzb", nzb_of[k.id].string()},
               {"output_dir", out.string()},
               {"final_dir", (out / k.id).string()},
               {"staging", (out / k.id / ("." + std::string(DL_TEMP_PREFIX) + k.id + ".delivery")).string()},
               {"keep_archives", true},
               {"result", {{"ok", true}, {"content", k.id}, {"seconds", 2.0}, {"bytes", 9}}},
               {"job", {{"name", k.id}, {"size", 100}, {"password", password}, {"rename_nzb", false},
                        {"nzb_password", true}}}};
        if (k.taken) j["taken"] = true;
        atomic_write_file(d / "record.json", json_dump(j), 0644);
    }
    // This version's records, as they are: the very files stay.
    std::map<std::string, std::pair<std::string, ino_t>> as_written;
    for (const char* id : {"c1", "c2"}) {
        const fs::path record = base_of[id] / (std::string(DL_TEMP_PREFIX) + id + ".delivery") / "record.json";
        struct stat st {};
        ASSERT_EQ(::stat(record.c_str(), &st), 0);
        as_written[id] = {read_file(record), st.st_ino};
    }

    AdminLock::factory_reset(data, config.get(), dir / "ram");

    for (const fs::path& folder : {before, now}) {
        EXPECT_THAT(files_holding(folder, password), ::testing::IsEmpty()) << folder;
        for (const auto& [id, nzb] : nzb_of) EXPECT_THAT(files_holding(folder, nzb.string()), ::testing::IsEmpty());
    }
    for (const Kind& k : kinds) {
        const fs::path d = base_of[k.id] / (std::string(DL_TEMP_PREFIX) + k.id + ".delivery");
        EXPECT_EQ(fs::status(d / "record.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const auto read = UsenetDownloader::read_delivery(d);
        ASSERT_TRUE(read && read->recorded) << k.id;
        EXPECT_EQ(read->final_dir, out / k.id);
        EXPECT_EQ(read->nzb_id, UsenetDownloader::delivery_nzb_id(nzb_of[k.id].string())) << k.id;
        EXPECT_EQ(read->taken, k.taken) << k.id;
        EXPECT_EQ(read->owed.has_value(), k.taken) << k.id;
        if (!k.older) {
            struct stat st {};
            ASSERT_EQ(::stat((d / "record.json").c_str(), &st), 0);
            EXPECT_EQ(std::make_pair(read_file(d / "record.json"), st.st_ino), as_written.at(k.id)) << k.id;
        }
    }

    // Later starts, each with one of the folders chosen again.
    config.reset();
    db.reset();
    for (const fs::path& folder : {now, before}) {
        _FACTORY_RESET_DONE = false;
        config = std::make_unique<ConfigManager>(data);
        db = std::make_unique<Database>(data);
        config->set("dl_temp_dir", folder.string());
        open_window();
        ASSERT_TRUE(testing::wait_until([&] { return paths::list_dir(folder).empty(); }, std::chrono::seconds(60)))
            << folder;
        EXPECT_TRUE(window->close());
        close_window();
        if (folder == before) {
            const auto rows = db->get_recent_downloads(20);
            ASSERT_EQ(rows.size(), 1u);  // the job the version before took out of its queue file
            EXPECT_EQ(json_str(rows[0], "content_name"), "o1");
            EXPECT_EQ(json_str(rows[0], "status"), "completed");
        }
    }
    for (const Kind& k : kinds) {
        EXPECT_EQ(read_file(out / k.id / (k.id + "-1.bin")), "one " + k.id);
        EXPECT_EQ(read_file(out / k.id / "sub" / (k.id + "-2.bin")), "two " + k.id);
        EXPECT_EQ(paths::list_dir(out / k.id).size(), 2u) << k.id;
    }
}

// A download that is inside its delivery (its record written in the download temp folder the
// user chose) when the reset begins: the reset stops it after the file it moves and waits until it
// has ended before the stores close and anything goes; what it leaves there holds no password,
// and a later start with that folder chosen again lands the rest.
TEST_F(FactoryResetTest, TheResetWaitsForADownloadThatIsDelivering) {
    test::FakeNntpServer server;
    const fs::path chosen = dir / "my dl temp";
    config->update(Json{{"download_dir", (dir / "out").string()},
                        {"dl_temp_dir", chosen.string()},
                        {"dl_disk_guard_enabled", false},
                        {"providers", Json::array({Json{{"name", "p"}, {"host", server.host()},
                                                        {"port", server.port()}, {"ssl", false},
                                                        {"connections", 1}, {"username", ""},
                                                        {"password", ""}, {"usage", "both"}}})}});
    const fs::path nzb = test::post_files(server, {dir.write("src/data.bin", std::string(150000, 'd'))},
                                          dir / "posted" / "data {{ Deliver-pw-7 }}.nzb");
    std::atomic<bool> delivering{false}, delivered{false}, closed_while_delivering{false};
    log_capture_start();
    UsenetDownloader::set_delivery_hook([&] {
        if (delivering.exchange(true)) return;
        // A slow copy across disks: it goes on only once the reset has begun to stop the runs.
        std::string seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.find("Stopping every upload and download run.") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            seen += log_capture_take();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        closed_while_delivering = _FACTORY_RESET_DONE.load();
        delivered = true;
    });
    struct NoHook {
        ~NoHook() {
            UsenetDownloader::set_delivery_hook(nullptr);
            log_capture_stop();
        }
    } no_hook;
    open_window();
    auto* downloads = page<DownloadTab>(PageId::Download);
    ASSERT_TRUE(downloads->add_nzb_file(QString::fromStdString(nzb.string())));
    downloads->_start_queue();
    ASSERT_TRUE(testing::wait_until([&] { return delivering.load(); }, std::chrono::seconds(60)));
    ASSERT_EQ(files_named(chosen, "record.json").size(), 1u);

    run_forgotten_password_reset(*window, dialogs, data, dir / "ram");

    EXPECT_TRUE(delivered);  // the reset waited for the run
    EXPECT_FALSE(closed_while_delivering);
    ASSERT_TRUE(testing::wait_until([] { return UsenetDownloader::runs_in_progress().empty(); },
                                    std::chrono::seconds(60)));
    QCoreApplication::processEvents();
    EXPECT_THAT(files_holding(chosen, "Deliver-pw-7"), ::testing::IsEmpty());
    // Stopped between its two steps: nothing more moved once the reset had begun.
    EXPECT_FALSE(fs::exists(dir / "out" / "data" / "data.bin"));
    ASSERT_EQ(files_named(chosen, "record.json").size(), 1u);
    close_window();

    _FACTORY_RESET_DONE = false;
    config = std::make_unique<ConfigManager>(data);
    db = std::make_unique<Database>(data);
    config->set("dl_temp_dir", chosen.string());
    open_window();
    ASSERT_TRUE(testing::wait_until([&] { return paths::list_dir(chosen).empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(fs::exists(dir / "out" / "data" / "data.bin"));
    EXPECT_EQ(read_file(dir / "out" / "data" / "data.bin"), std::string(150000, 'd'));
    EXPECT_EQ(paths::list_dir(dir / "out" / "data").size(), 1u);
}

TEST_F(FactoryResetTest, AfterASettingsResetEveryPageShowsTheResetStore) {
    config->set("dl_temp_dir", (dir / "chosen dl temp").string());
    open_window();
    auto* remote = page<RemoteInputTab>(PageId::RemoteInput);
    auto* webhooks = page<WebhookTab>(PageId::Webhooks);
    auto* auto_post = page<AutoPostTab>(PageId::AutoPost);
    auto* vpn = page<VPNTab>(PageId::Vpn);
    auto* backup = page<CloudBackupTab>(PageId::CloudBackup);
    ASSERT_EQ(remote->_rss_table->rowCount(), 1);
    ASSERT_EQ(testing::layout_widgets_of<WebhookCard>(webhooks->_cards_layout).size(), 1u);
    ASSERT_EQ(backup->_backup_sources.size(), 1u);

    dialogs.buttons.push_back(QMessageBox::Yes);
    page<SettingsContainer>(PageId::Settings)->settings_tab()->_factory_reset();
    // The folder it no longer names stays on record for a factory reset.
    EXPECT_EQ(config->get_str("dl_temp_dir", ""), "");
    EXPECT_EQ(stores::chosen_folders_record(data)["dl_temp_dir"],
              std::vector<std::string>{(dir / "chosen dl temp").string()});

    EXPECT_EQ(remote->_rss_table->rowCount(), 0);
    EXPECT_EQ(remote->_nzn_table->rowCount(), 0);
    EXPECT_TRUE(remote->_ftp_host->text().isEmpty());
    EXPECT_TRUE(testing::layout_widgets_of<WebhookCard>(webhooks->_cards_layout).empty());
    EXPECT_TRUE(testing::layout_widgets_of<ProfileCard>(auto_post->_poster_tab->_cards_layout).empty());
    ASSERT_EQ(auto_post->_template_tab->_list->count(), 1);  // the default template, seeded as at a first start
    EXPECT_NE(auto_post->_template_tab->_list->item(0)->text(), "Old template");
    EXPECT_TRUE(testing::layout_widgets_of<VpnProfileCard>(vpn->_profiles_layout).empty());
    EXPECT_TRUE(backup->_backup_sources.empty());
    EXPECT_TRUE(backup->_backup_history.empty());

    // What the pages write next holds none of the old records.
    remote->_toggle_rss_feed(0, false);
    remote->_ftp_port->setValue(2121);
    backup->_save_config();
    backup->_flush_settings();
    for (const char* key : {"remote_rss_feeds", "remote_nzn_feeds", "webhooks", "forum_profiles", "vpn_profiles",
                            "backup_sources"}) {
        const Json stored = config->get(key, Json::array());
        EXPECT_TRUE(stored.empty()) << key << ": " << stored.dump();
    }
    EXPECT_EQ(config->get_int("remote_ftp_port", 0), 2121);
    EXPECT_TRUE(config->get("backup_history", Json::object()).empty());
}

}  // namespace
}  // namespace nimbex
