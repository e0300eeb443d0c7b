// The window builds every page with itself, each with its own controls, before it is first shown:
// none is a stand-in, and none waits for its first showing to make what it shows.
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/gui/gui_worker.h"
#include "src/gui/main_window.h"
#include "src/gui/pages.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

// What the tests expect of one page. Both tests walk a table of these, so a page without a row
// there is not looked at beyond the count of the stack.
struct Expected {
    PageId id;
    // Compared with the meta-object's class name, which carries the namespace, so the text must be
    // qualified too.
    const char* page_class;
    std::vector<const char*> controls;  // one from each of its sub-pages
};

const Expected PAGES[] = {
    {PageId::Dashboard, "nimbex::DashboardTab", {"dashVpnToggle", "dashPauseBtn", "dashDlStartBtn", "dashSpeedtestBtn"}},
    {PageId::Queue, "nimbex::QueueTab", {"ulQueueCard"}},
    {PageId::Download, "nimbex::DownloadTab", {"dlTable", "dlAddBtn"}},
    {PageId::CloudBackup, "nimbex::CloudBackupTab", {"bkAddFolder"}},
    {PageId::Stats, "nimbex::StatsTab", {"statsPeriod", "statsResetBtn"}},
    {PageId::Vpn, "nimbex::VPNTab", {"vpnConnectBtn", "vpnKillSwitch"}},
    {PageId::RemoteInput, "nimbex::RemoteInputTab", {"rssTable", "nznTable", "ftpFileTable"}},
    {PageId::Settings, "nimbex::SettingsContainer", {"providerTable", "expertCb", "dlDirInput", "wfCount"}},
    {PageId::AutoPost, "nimbex::AutoPostTab", {"posterAddBtn", "tplEditor"}},
    {PageId::Webhooks, "nimbex::WebhookTab", {"whAddBtn"}},
    {PageId::Support, "nimbex::SupportTab", {"supLogViewer", "supErrorsOnly"}},
};

TEST(Pages, EveryPageIsBuiltWithTheWindowBeforeItIsShown) {
    testing::gui_app();
    GuiWorkers::reopen();
    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    Database db{tmp / "data"};
    testing::ScriptedDialogService dialogs;
    testing::FakeAppController ctrl;
    auto win = testing::test_window(config, db, nullptr, tmp.path(), dialogs, &ctrl);
    // The counts taken below stand for the unshown state only if nothing has shown the window yet.
    ASSERT_FALSE(win->isVisible());

    ASSERT_EQ(win->pages()->count(), PAGE_COUNT);
    std::map<PageId, int> built;
    for (const Expected& e : PAGES) {
        Page* page = win->page(e.id);
        // Ends the test on null, since the lines after it dereference the page.
        ASSERT_NE(page, nullptr) << e.page_class;
        EXPECT_STREQ(page->metaObject()->className(), e.page_class);
        EXPECT_EQ(page->parentWidget(), win->pages()) << e.page_class << " is made inside the page stack";
        for (const char* name : e.controls)
            EXPECT_NE(page->findChild<QWidget*>(name), nullptr) << e.page_class << " lacks " << name << " before it is shown";
        // Counts descendants at every depth, not just direct children; the figure is compared
        // after the showing.
        built[e.id] = static_cast<int>(page->findChildren<QWidget*>().size());
    }

    // Showing every page and each of its tabs makes no page anew: each had most of what it shows.
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    for (const Expected& e : PAGES) {
        // The page's enum value serves as its index in the stack, so the stack's order has to
        // follow PageId.
        win->pages()->setCurrentIndex(static_cast<int>(e.id));
        // The search is recursive, so tab widgets nested inside other tabs are walked too. The
        // list is taken once, before any tab is switched.
        for (QTabWidget* tabs : win->page(e.id)->findChildren<QTabWidget*>())
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                // Lets events queued by the switch run, so that widgets made in answer to it exist
                // before the count.
                QCoreApplication::processEvents();
            }
        QCoreApplication::processEvents();
        const int shown = static_cast<int>(win->page(e.id)->findChildren<QWidget*>().size());
        // At least nine tenths of the widgets must have been there before the showing, in whole
        // numbers to avoid rounding: with 200 shown, 180 built passes (1800 >= 1800) and 179 fails
        // (1790).
        EXPECT_GE(built[e.id] * 10, shown * 9) << e.page_class << ": " << built[e.id] << " widgets built, " << shown
                                               << " once shown";
    }
    win->hide();
    // Gives running workers time to end before the database, the config and the temporary folder
    // go out of scope.
    testing::wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
}

// The program's factory makes every page itself: none is the stand-in of a page not built yet.
TEST(Pages, TheFactoryMakesEveryPage) {
    testing::gui_app();
    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    Database db{tmp / "data"};
    testing::ScriptedDialogService dialogs;
    const PageContext ctx = testing::window_test_context(config, db, nullptr, tmp.path(), dialogs);
    QWidget holder;
    for (const Expected& e : PAGES) {
        // The pointer and the holder both have a claim on the page. Deleting it at the end of each
        // turn takes it off the holder's list of children, so it is not deleted twice.
        std::unique_ptr<Page> page(make_page(e.id, ctx, &holder));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(qobject_cast<PlaceholderPage*>(page.get()), nullptr) << e.page_class;
        EXPECT_EQ(page->parentWidget(), &holder) << e.page_class << " is made inside the parent it is given";
    }
    testing::wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
}

}  // namespace
}  // namespace nimbex
