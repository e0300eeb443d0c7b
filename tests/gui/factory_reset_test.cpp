// A factory reset stays done. The admin lock's reset with every store of the data folder filled,
// then the quit: none of the deleted stores is on disk again, whatever the pages and the engine
// still write. The settings page's reset, after which the program runs on: every page shows the
// reset store, so no later click writes the old records back.
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "src/core/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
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
#include "src/utils/secure_fs.h"
#include "tests/gui/tabs/tab_test_util.h"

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
        window.reset();
        _FACTORY_RESET_DONE = false;
    }

    void open_window() {
        WindowServices services;
        services.dialogs = &dialogs;
        services.tray_available = [] { return false; };
        window = std::make_unique<MainWindow>(data, data, nullptr, config.get(), db.get(), nullptr, std::move(services));
    }
    template <class T>
    T* page(PageId id) const {
        return dynamic_cast<T*>(window->page(id));
    }

    fs::path data;
    std::unique_ptr<Database> db = std::make_unique<Database>(dir.path());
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

    AdminLock::factory_reset(data);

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
    window.reset();
    config.reset();
    db.reset();

    for (const char* gone : {"config.json", "nimbex.db", "nimbex.db-wal", "nimbex.db-shm", "dl_queue.json",
                             "rss_preview.json", "rss_dismissed.json", "rss_history.json", "newznab_history.json",
                             "poll_timestamps.json"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    EXPECT_TRUE(fs::exists(nzb));  // the user's own file is not a store
}

TEST_F(FactoryResetTest, AfterASettingsResetEveryPageShowsTheResetStore) {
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
