// Every text fits: each page and sub-page of the window at its default size, and each dialog, in
// all seven languages, with no label, button, check box, group title or column header cut. German
// and Russian pictures of every page are saved beside the English ones.
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/core/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/update_checker.h"
#include "src/gui/dialogs/admin_dialog.h"
#include "src/gui/dialogs/profile_dialog.h"
#include "src/gui/dialogs/speedtest_dialog.h"
#include "src/gui/dialogs/unlock_dialog.h"
#include "src/gui/dialogs/update_dialog.h"
#include "src/gui/dialogs/vpn_profile_dialog.h"
#include "src/gui/dialogs/webhook_dialog.h"
#include "src/gui/gui_worker.h"
#include "src/gui/main_window.h"
#include "src/gui/qt_translations.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/fit_check.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::CutText;
using testing::describe;
using testing::find_cut_texts;

const char* const LANGUAGES[] = {"de", "en", "es", "fr", "it", "nl", "ru"};

// The names of the English pictures the page tests save, per page (sub-pages by tab index).
const std::map<PageId, std::vector<const char*>> PICTURE_NAMES = {
    {PageId::Dashboard, {"dashboard_tab"}},
    {PageId::Queue, {"queue_tab"}},
    {PageId::Download, {"download"}},
    {PageId::CloudBackup, {"cloud_backup"}},
    {PageId::Stats, {"stats"}},
    {PageId::Vpn, {"vpn"}},
    {PageId::RemoteInput, {"remote_rss", "remote_newznab", "remote_ftp"}},
    {PageId::Settings, {"provider_tab", "settings", "download_settings", "watchfolder_tab"}},
    {PageId::AutoPost, {"poster_page", "template_editor"}},
    {PageId::Webhooks, {"webhook_page"}},
    {PageId::Support, {"support_tab"}},
};

// A program's worth of stored records, so that tables, cards and rows with their buttons show.
Json sample_settings() {
    return Json{
        {"expert_mode", true},
        {"providers", Json::array({Json{{"name", "Eweka"}, {"host", "news.eweka.nl"}, {"port", 563}, {"ssl", true},
                                        {"username", "anna"}, {"password", "x"}, {"connections", 40},
                                        {"enabled", true}, {"use_for_upload", true}, {"use_for_download", true}},
                                   Json{{"name", "Newshosting"}, {"host", "news.newshosting.com"}, {"port", 119},
                                        {"ssl", false}, {"username", "anna"}, {"password", "x"},
                                        {"connections", 20}, {"enabled", false}}})},
        {"watch_folders", Json::array({"/home/anna/Uploads/Incoming", "/mnt/media/Series/Watch"})},
        {"webhooks", Json::array({Json{{"name", "Discord #uploads"}, {"type", "discord"},
                                       {"url", "https://discord.example/api/webhooks/1"}, {"enabled", true},
                                       {"events", Json::array({"upload_done", "upload_failed"})}}})},
        {"vpn_profiles", Json::array({Json{{"name", "Mullvad NL"}, {"type", "wireguard"},
                                           {"config_path", "/home/anna/vpn/nl.conf"}}})},
        {"forum_profiles", Json::array({Json{{"name", "Board"}, {"engine", "vbulletin3"},
                                             {"url", "https://forum.example"}, {"username", "anna"},
                                             {"enabled", true}}})},
        {"remote_rss_feeds", Json::array({Json{{"name", "Series feed"}, {"url", "https://feed.example/rss"},
                                               {"enabled", true}}})},
        {"remote_nzn_feeds", Json::array({Json{{"name", "NZBgeek"}, {"url", "https://api.nzbgeek.example"},
                                               {"api_key", "k"}, {"enabled", true}}})},
    };
}

class FitTest : public ::testing::TestWithParam<const char*> {
protected:
    FitTest() {
        testing::gui_app();
        GuiWorkers::reopen();
        testing::apply_app_style();
        install_qt_translations(GetParam());
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", GetParam());
        config.update(sample_settings());
    }
    ~FitTest() override {
        testing::wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
        install_qt_translations("en");
    }

    PageContext context() {
        PageContext ctx;
        ctx.config = &config;
        ctx.database = &db;
        ctx.translator = tr.get();
        ctx.app_root = NIMBEX_SOURCE_DIR;
        ctx.data_dir = tmp / "data";
        ctx.dialogs = &dialogs;
        return ctx;
    }

    static void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    // Cut texts of what `window` shows now, each reported once per test.
    void collect(QWidget* window, const QString& where) {
        settle();
        for (const CutText& cut : find_cut_texts(window)) {
            const QString key = cut.where + "|" + cut.text;
            if (seen.insert(key).second) cuts.push_back({where + ": " + cut.where, cut.text, cut.need, cut.have});
        }
    }

    // Every tab of every tab widget under `scope`, nested ones inside each of their tabs.
    void collect_tabs(QWidget* window, QWidget* scope, const QString& where, std::vector<QWidget*>* shown = nullptr) {
        QList<QTabWidget*> tabs;
        for (QTabWidget* t : scope->findChildren<QTabWidget*>()) {
            // Only the outermost ones here; the inner ones are reached through their tab.
            bool nested = false;
            for (QWidget* p = t->parentWidget(); p && p != scope; p = p->parentWidget())
                if (qobject_cast<QTabWidget*>(p)) nested = true;
            if (!nested) tabs << t;
        }
        if (tabs.isEmpty()) {
            collect(window, where);
            if (shown) shown->push_back(scope);
            return;
        }
        for (QTabWidget* t : tabs) {
            for (int i = 0; i < t->count(); ++i) {
                t->setCurrentIndex(i);
                settle();
                collect_tabs(window, t->widget(i), where + " / " + t->tabText(i), shown);
            }
            t->setCurrentIndex(0);
        }
    }

    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    Database db{tmp / "data"};
    std::unique_ptr<Translator> tr;
    testing::ScriptedDialogService dialogs;
    std::set<QString> seen;
    std::vector<CutText> cuts;
};

TEST_P(FitTest, EveryPageFitsTheDefaultWindow) {
    testing::FakeAppController ctrl;
    const TaskStatus statuses[] = {TaskStatus::UPLOADING, TaskStatus::PACKING, TaskStatus::GENERATING_PAR2,
                                   TaskStatus::COMPLETED, TaskStatus::FAILED, TaskStatus::PENDING,
                                   TaskStatus::PAUSED, TaskStatus::DUPLICATE};
    for (TaskStatus s : statuses) {
        UploadTaskSnapshot& t = ctrl.add_task(s);
        t.original_name = "Nature.Documentary.S01.2160p.WEB-DL";
        t.file_size = 19778597437LL;
        t.progress = 42;
    }
    WindowServices services;
    services.dialogs = &dialogs;
    services.admin_lock = std::make_unique<testing::FakeAdminLock>();
    services.tray_available = [] { return false; };
    MainWindow win(NIMBEX_SOURCE_DIR, tmp / "data", nullptr, &config, &db, tr.get(), std::move(services));
    win.set_controller(&ctrl);
    // The queue table's rows, with the status words the controller reports.
    const char* const words[] = {"Uploading", "Packing",  "Generating PAR2", "Completed",
                                 "Failed: Kein Upload-Provider konfiguriert", "Pending", "Paused", "Duplicate"};
    for (size_t i = 0; i < ctrl.snapshots.size(); ++i) {
        const UploadTaskSnapshot& t = ctrl.snapshots[i];
        Q_EMIT ctrl.task_added(t.id, QString::fromStdString(t.original_name), QStringLiteral("18.42 GB"));
        Q_EMIT ctrl.task_updated(t.id, QString::fromUtf8(words[i]), 42.0, QStringLiteral("42.7 MB/s"));
    }
    Q_EMIT ctrl.queue_stats_updated({{"pending", 3}, {"active", 2}, {"completed", 41}, {"duplicates", 1},
                                     {"total_speed_bps", 48.7 * 1048576}, {"remaining_gb", 12.34},
                                     {"eta_seconds", 4210}});
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    ASSERT_EQ(win.size(), QSize(1400, 900));
    // The sidebar keeps its width: every navigation row holds its text (padding 14 on each side,
    // a 3 pixel bar at the left, as its style gives them).
    QListWidget* nav = win.nav_list();
    for (int row = 0; row < nav->count(); ++row) {
        const QString text = nav->item(row)->text();
        if (text.isEmpty()) continue;
        const int need = nav->fontMetrics().horizontalAdvance(text) + 2 * 14 + 3;
        if (need > nav->viewport()->width()) cuts.push_back({"navList row", text, need, nav->viewport()->width()});
    }
    const bool pictures = std::string(GetParam()) == "de" || std::string(GetParam()) == "ru";
    for (int i = 0; i < PAGE_COUNT; ++i) {
        const auto id = static_cast<PageId>(i);
        win.pages()->setCurrentIndex(i);
        // One refresh now, as the page's timers would bring it: lists show their rows.
        for (QTimer* timer : win.page(id)->pageTimers()) QMetaObject::invokeMethod(timer, "timeout");
        std::vector<QWidget*> shown;
        collect_tabs(&win, win.pages()->widget(i), win.page(id)->objectName().isEmpty()
                                                       ? QString::number(i)
                                                       : win.page(id)->objectName(),
                     &shown);
        if (!pictures) continue;
        // One picture per sub-page, in the order of its tabs.
        const auto& names = PICTURE_NAMES.at(id);
        QList<QTabWidget*> tabs = win.pages()->widget(i)->findChildren<QTabWidget*>();
        QTabWidget* outer = tabs.isEmpty() ? nullptr : tabs.front();
        for (size_t n = 0; n < names.size(); ++n) {
            if (outer) outer->setCurrentIndex(static_cast<int>(n));
            settle();
            testing::save_screenshot(win.pages(), QString::fromUtf8(names[n]) + "-" + GetParam());
        }
        if (outer) outer->setCurrentIndex(0);
    }
    // The providers' speed column holds its word for "unlimited" on one line.
    QTableWidget* providers = win.findChild<QTableWidget*>("providerTable");
    ASSERT_NE(providers, nullptr);
    const int speed_col = 5;
    for (int row = 0; row < providers->rowCount(); ++row) {
        const QString text = providers->item(row, speed_col)->text();
        const int need = providers->fontMetrics().horizontalAdvance(text) + 8;
        if (need > providers->columnWidth(speed_col))
            cuts.push_back({"providerTable speed cell", text, need, providers->columnWidth(speed_col)});
    }
    EXPECT_TRUE(cuts.empty()) << cuts.size() << " cut texts in " << GetParam() << ":\n" << describe(cuts).toStdString();
    win.hide();
}

// An update source that never runs: the dialog only needs to be shown.
class IdleChecker : public IUpdateChecker {
public:
    std::optional<fs::path> download_update(const UpdateInfo&, ProgressFn, AbortFn) override { return std::nullopt; }
    bool apply_update(const fs::path&) override { return false; }
    bool restart_app() override { return false; }
};

TEST_P(FitTest, EveryDialogFitsItsTexts) {
    const PageContext ctx = context();
    auto check = [&](QDialog& d, const QString& name) {
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d)) << name.toStdString();
        collect(&d, name);
        if (std::string(GetParam()) == "de" || std::string(GetParam()) == "ru")
            testing::save_screenshot(&d, name + "-" + GetParam());
    };
    AdminLock lock(&config);
    {
        UnlockDialog d(lock, tmp / "data", ctx);
        check(d, "unlock_dialog");
        // A wrong password shows the error line: the dialog grows to it as well.
        lock.set_password("right");
        d._pw_input->setText("wrong");
        d._on_ok();
        collect(&d, "unlock_dialog (error)");
        EXPECT_GE(d.width(), 400);
        EXPECT_GE(d.height(), 220);
    }
    {
        AdminDialog d(lock, ctx);
        check(d, "admin_dialog");
        EXPECT_GE(d.width(), 480);
    }
    {
        SpeedtestDialog d(nullptr, TEST_SERVERS(), ctx);
        check(d, "speedtest_dialog");
    }
    {
        IdleChecker checker;
        UpdateInfo info;
        info.version = "1.2.0";
        info.published = "2026-03-01";
        info.size_bytes = 48234496;
        info.changelog = "## What's new\n\n- Faster PAR2";
        UpdateDialog d(checker, info, ctx);
        check(d, "update_dialog");
    }
    {
        ProfileDialog d(nullptr, Json::object(), Json::array(), ctx);
        check(d, "profile_dialog");
    }
    {
        AddVpnProfileDialog d(nullptr, ctx);
        check(d, "vpn_add_profile");
    }
    {
        AddWebhookDialog d(nullptr, Json::object(), ctx);
        check(d, "webhook_dialog");
    }
    EXPECT_TRUE(cuts.empty()) << cuts.size() << " cut texts in " << GetParam() << ":\n" << describe(cuts).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Languages, FitTest, ::testing::ValuesIn(LANGUAGES),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace nimbex
