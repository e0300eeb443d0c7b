// The main window: page assembly, navigation and the admin lock, controller wiring and entry
// operations, status bar, close policy and tray, driven offscreen with stub pages.
#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/engine/delivery_keeper.h"
#include "src/gui/main_window.h"
#include "src/utils/secure_fs.h"
#include "src/gui/page_hooks.h"
#include "src/gui/title_bar.h"
#include "src/gui/tray_icon.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/held_delivery_step.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::FakeAdminLock;
using testing::FakeAppController;
using testing::ScriptedDialogService;

using Journal = std::vector<std::string>;

// A page that records what the window calls on it and holds one running timer.
class StubPage : public PlaceholderPage {
public:
    // The timer is a child of the page and dies with it. Its one-minute interval keeps it from
    // firing in a normal test run, so its only role is to show through isActive() whether the
    // window has stopped it.
    StubPage(const PageContext& ctx, PageId id, Journal& journal) : PlaceholderPage(ctx, id), id(id), journal(journal) {
        auto* timer = new QTimer(this);
        timer->start(60000);
        timers << timer;
    }
    // The window receives the same timers that the fixture's timers_running() inspects, so a stop
    // made through this list is visible to the tests.
    QList<QTimer*> pageTimers() const override { return timers; }
    // Writes a journal entry as well as keeping the pointer. The wiring test can then check which
    // pages get the controller and in which order, not just that they got it.
    void set_controller(IAppController* ctrl) override {
        controller = ctrl;
        note("set_controller");
    }
    // Entries read "what id", for example "set_controller 7". The number is the PageId value,
    // which is also the page's index in the window's stack. The method can be const because the
    // journal is a reference to a list held elsewhere.
    void note(const std::string& what) const { journal.push_back(what + " " + std::to_string(static_cast<int>(id))); }
    // The page the window's stack shows at this moment.
    int shown() const { return qobject_cast<QStackedWidget*>(parentWidget())->currentIndex(); }

    PageId id;
    // One journal is shared by all pages of a fixture, which is what makes the order of calls
    // across different pages comparable. It belongs to the fixture and has to outlive the page.
    Journal& journal;
    QList<QTimer*> timers;
    IAppController* controller = nullptr;
};

// Being both a page and the hook interface, one object can sit in the window's stack and also
// receive the dashboard calls.
class StubDashboard : public StubPage, public DashboardHooks {
public:
    using StubPage::StubPage;
    // Kept without a journal entry, so the tests check the pointer that arrived but not when it
    // arrived relative to the other wiring calls.
    void set_download_tab(IDownloadQueueView* dl) override { dl_tab = dl; }
    void refresh_watch_folders() override { note("refresh_watch_folders"); }
    IDownloadQueueView* dl_tab = nullptr;
};

class StubSettings : public StubPage, public SettingsHooks {
public:
    using StubPage::StubPage;
    // Records the page on show instead of this page's own id. "save_all shown 7" proves the
    // settings page (7) was still the current one when it was saved; a save made after the switch
    // would carry the next page's number.
    void save_all() override { journal.push_back("save_all shown " + std::to_string(shown())); }
    void reload_watch_folders() override { note("reload_watch_folders"); }
};

// The page itself is the queue view and takes the hooks, but the statistics signal comes from its
// separate source object. Tests that feed the status bar therefore emit from download->source and
// not from the page.
class StubDownload : public StubPage, public IDownloadQueueView, public DownloadHooks {
public:
    using StubPage::StubPage;
    // Files and NZBLNK links land in the same list, links with the prefix "nzblnk ", so one
    // comparison covers both kinds and their order. The second argument is dropped.
    bool add_nzb_file(const QString& path, const QString&) override {
        added.push_back(path.toStdString());
        return true;
    }
    // From here to queued_nzb_paths() the view answers as an empty, running queue with no active
    // job, and the commands do nothing. The window tests need the interface to be complete, not a
    // working queue.
    std::vector<DownloadJobSnapshot> dl_snapshots() const override { return {}; }
    std::optional<int> dl_active_id() const override { return {}; }
    bool dl_queue_paused() const override { return false; }
    void toggle_queue() override {}
    void start_queue() override {}
    void start_single_task(int) override {}
    void remove_finished_jobs() override {}
    std::vector<fs::path> queued_nzb_paths() const override { return {}; }
    QObject* stats_source() override { return &source; }
    void add_nzblnk(const NzbLink& link) override { added.push_back("nzblnk " + link.title); }
    // The pointers are only stored and compared, never followed, so a test may pass addresses that
    // belong to no real budget or mutex.
    void set_shared_limits(ConnectionBudget* b, SevenZipMutex* m) override {
        budget = b;
        mutex = m;
        note("set_shared_limits");
    }
    void set_delivery_keeper(std::shared_ptr<DeliveryKeeper> k) override {
        keeper = std::move(k);
        note("set_delivery_keeper");
    }
    std::shared_ptr<DeliveryKeeper> keeper;
    std::vector<std::string> added;
    testing::FakeDownloadQueueView source;  // emits dl_stats_updated
    ConnectionBudget* budget = nullptr;
    SevenZipMutex* mutex = nullptr;
};

// The page doubles as its own poster queue: poster_queue() returns this object, and whatever the
// window forwards ends up in posts. With has_poster off it returns null, which stands for a page
// that has no poster.
class StubAutoPost : public StubPage, public AutoPostHooks, public ForumPostQueue {
public:
    using StubPage::StubPage;
    ForumPostQueue* poster_queue() override { return has_poster ? this : nullptr; }
    // Both JSON values are flattened into one string with a blank between them, so a single
    // comparison checks the contents and the argument order.
    void add_to_queue(const Json& upload_data, const Json& profile) override {
        posts.push_back(upload_data.dump() + " " + profile.dump());
    }
    bool has_poster = true;
    std::vector<std::string> posts;
};

// The window is not built in SetUp, because many tests first change the lock, the tray flag, the
// settings or the database that make_window() hands over. The usual order is to prepare these
// members, call make_window(), clear the journal, act and then compare.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { testing::gui_app(); }
    // Destroys the window while the dialogs, settings and journal it was given still exist. A test
    // that points the window at a settings store or database local to its body resets win itself,
    // since locals are gone before this runs.
    void TearDown() override { win.reset(); }

    // Builds the window on fakes. The lock is moved out of pending_lock, so it must be configured
    // before the call, and a second window in the same test gets a null lock unless pending_lock
    // is filled again.
    void make_window(Translator* tr = nullptr, fs::path app_root = {}) {
        WindowServices services;
        services.dialogs = &dialogs;
        // Taken before the move, because afterwards pending_lock is empty. Through this raw
        // pointer a test can still switch the lock on or off while the window side owns it.
        lock = pending_lock.get();
        services.admin_lock = std::move(pending_lock);
        // The lambda reads the member each time it is called, so a test can change tray after the
        // window is built, as the tray menu test does.
        services.tray_available = [this] { return tray; };
        // Creates a stub for each requested page and keeps a typed pointer to it for the tests.
        // The parent argument goes unused: the page gets its parent when the window puts it into
        // the stack, and StubPage::shown() relies on that parent.
        services.page_factory = [this](PageId id, const PageContext& ctx, QWidget*) -> Page* {
            Page* page = nullptr;
            switch (id) {
                case PageId::Dashboard: page = dashboard = new StubDashboard(ctx, id, journal); break;
                case PageId::Settings: page = settings = new StubSettings(ctx, id, journal); break;
                case PageId::Download: page = download = new StubDownload(ctx, id, journal); break;
                case PageId::AutoPost:
                    page = auto_post = new StubAutoPost(ctx, id, journal);
                    // Set before the page is returned, so the window never sees it with the
                    // default value when a test asked for a page without poster.
                    auto_post->has_poster = with_poster;
                    break;
                default: page = new StubPage(ctx, id, journal);
            }
            // Each branch above creates a StubPage, so the dynamic cast from the general Page
            // pointer always succeeds.
            pages[id] = static_cast<StubPage*>(dynamic_cast<StubPage*>(page));
            build_order.push_back(id);
            return page;
        };
        // Without an app_root the window looks for its resources under the temporary folder, which
        // holds no logo. The new window is built before the assignment destroys an old one, so
        // tests that build several in a row reset win first to keep the two from overlapping.
        win = std::make_unique<MainWindow>(app_root.empty() ? tmp.path() : app_root, tmp / "data", nullptr,
                                           settings_store, database, tr, std::move(services));
    }

    // The boxes the start notices show, asked for twice: they come once.
    std::vector<ScriptedDialogService::Call> start_notices() {
        // The list returned below holds all message boxes since dialogs.calls was last cleared. If
        // the second call showed the notices again, the list would be twice as long and the
        // callers' size checks would fail.
        win->show_start_notices();
        win->show_start_notices();
        return dialogs.calls_of("message");
    }
    QListWidget* nav() const { return win->nav_list(); }
    int shown() const { return win->pages()->currentIndex(); }
    // Looks the label up by object name. The name has to exist in the window, because the result
    // is used without a null check.
    QString label(const char* name) const { return win->findChild<QLabel*>(name)->text(); }
    QPushButton* lock_button() const { return win->findChild<QPushButton*>("adminLockBtn"); }
    size_t count(const std::string& what) const { return std::count(journal.begin(), journal.end(), what); }
    // True only if all timers of all pages are active, so one stopped timer is enough for false.
    // The page pointers belong to the current window: calling this after close() is fine, since
    // that leaves the object in place, but not after win.reset().
    bool timers_running() const {
        for (auto& [id, page] : pages) {
            for (QTimer* t : page->timers) {
                if (!t->isActive()) return false;
            }
        }
        return true;
    }

    // Declared first and therefore destroyed last, after the members that keep files in this
    // folder.
    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    // A test can point this at another ConfigManager before make_window(). It has to set it back
    // if that manager is a local of a loop pass.
    ConfigManager* settings_store = &config;  // the window's settings
    ScriptedDialogService dialogs;
    std::unique_ptr<FakeAdminLock> pending_lock = std::make_unique<FakeAdminLock>();
    FakeAdminLock* lock = nullptr;
    bool tray = false;
    bool with_poster = true;
    Journal journal;
    std::map<PageId, StubPage*> pages;
    std::vector<PageId> build_order;
    StubDashboard* dashboard = nullptr;
    StubSettings* settings = nullptr;
    StubDownload* download = nullptr;
    StubAutoPost* auto_post = nullptr;
    FakeAppController ctrl;
    Database* database = nullptr;
    // Declared last, so even without TearDown it would be destroyed before the other members it
    // refers to.
    std::unique_ptr<MainWindow> win;
};

// The suffix a locked row carries: two blanks and the padlock. Tests match the whole suffix, so a
// change in the spacing counts as a missing mark.
const QString LOCK = QStringLiteral("  \U0001F512");

TEST_F(MainWindowTest, BuildsElevenPagesBehindFifteenRows) {
    make_window();
    EXPECT_EQ(win->windowTitle(), "Nimbex Durudovo v1.1.0");
    EXPECT_EQ(win->minimumSize(), QSize(1200, 800));
    EXPECT_EQ(win->size(), QSize(1400, 900));
    EXPECT_TRUE(win->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(win->title_bar()->height(), 36);

    // The building order differs from the stack order. Settings is built fourth but has stack
    // index 7, and the download page is built sixth but has index 2. The loop below checks that
    // the index follows the PageId value whatever the building order was.
    EXPECT_EQ(build_order, (std::vector<PageId>{PageId::Dashboard, PageId::Queue, PageId::Stats, PageId::Settings,
                                               PageId::Vpn, PageId::Download, PageId::CloudBackup,
                                               PageId::RemoteInput, PageId::AutoPost, PageId::Webhooks,
                                               PageId::Support}));
    ASSERT_EQ(win->pages()->count(), 11);
    for (auto& [id, page] : pages) {
        EXPECT_EQ(win->pages()->widget(static_cast<int>(id)), page) << static_cast<int>(id);
        EXPECT_EQ(page->ctx().config, &config);
        EXPECT_EQ(page->ctx().translator, nullptr);
        EXPECT_EQ(page->ctx().data_dir, tmp / "data");
    }
    // The cast selects the interface part of the stub. With several base classes its address can
    // differ from that of the page object.
    EXPECT_EQ(win->download_view(), static_cast<IDownloadQueueView*>(download));

    ASSERT_EQ(nav()->count(), 15);
    // Row and page numbers are not interchangeable. Four of the 15 rows (5, 8, 10 and 12) hold no
    // page and map to -1, which leaves 11. Settings, for instance, is row 13 but page 7.
    const std::map<int, int> rows = {{0, 0}, {1, 1}, {2, 2},  {3, 3},  {4, 4},   {5, -1}, {6, 5}, {7, 6},
                                     {8, -1}, {9, 8}, {10, -1}, {11, 9}, {12, -1}, {13, 7}, {14, 10}};
    for (auto [row, page] : rows) {
        EXPECT_EQ(win->page_for_row(row), page) << row;
        // Rows without a page must have no item flags at all, so the user can neither select nor
        // activate them; rows with a page must have some.
        EXPECT_EQ(nav()->item(row)->flags() == Qt::NoItemFlags, page < 0) << row;
    }
    // Without a translator a row reads glyph, two blanks, key.
    EXPECT_EQ(nav()->item(0)->text(), QStringLiteral("\U0001F4CA  nav.dashboard"));
    EXPECT_EQ(nav()->item(13)->text(), QStringLiteral("\u2699  nav.settings"));
    EXPECT_EQ(win->_t("nav.dashboard"), "nav.dashboard");

    // Row 0 was chosen once during construction: the dashboard shows and reloaded its folders.
    EXPECT_EQ(nav()->currentRow(), 0);
    EXPECT_EQ(shown(), 0);
    EXPECT_EQ(journal, Journal{"refresh_watch_folders 0"});
    // No logo file under this root: an empty label.
    auto* logo = win->findChild<QLabel*>("sidebarLogo");
    EXPECT_TRUE(logo->pixmap().isNull());
    EXPECT_TRUE(logo->text().isEmpty());
}

TEST_F(MainWindowTest, NavigationShowsRowsPagesAndRunsTheSettingsHooksOnce) {
    make_window();
    // Drops the folder refresh that choosing row 0 during construction has already recorded.
    journal.clear();
    struct Step { int row; int page; Journal expect; };
    // The steps form one walk, not separate cases: what each expects depends on where the previous
    // one ended. Row 9 expects a save because step one ended on settings, while row 14 expects
    // none because page 8 was showing. Row -1, no selection, leaves page 5 in place.
    const Step steps[] = {
        {13, 7, {"reload_watch_folders 7"}},
        {9, 8, {"save_all shown 7"}},  // saved before the next page shows
        {5, 8, {}},                    // a separator changes nothing
        {14, 10, {}},
        {13, 7, {"reload_watch_folders 7"}},
        {0, 0, {"save_all shown 7", "refresh_watch_folders 0"}},
        {6, 5, {}},
        {-1, 5, {}},
    };
    for (const auto& s : steps) {
        journal.clear();
        nav()->setCurrentRow(s.row);
        EXPECT_EQ(shown(), s.page) << s.row;
        EXPECT_EQ(journal, s.expect) << s.row;
    }
    EXPECT_TRUE(dialogs.calls.empty());
}

TEST_F(MainWindowTest, ALockedPageAsksForThePassword) {
    // These three settings must come before make_window(), which moves the lock away. The list
    // names six pages on purpose: only 7 and 9 can be locked, so only rows 13 and 11 may carry the
    // mark, although 0, 2, 4 and 10 are listed too.
    pending_lock->locked = true;
    pending_lock->password = true;
    pending_lock->locked_tabs = {7, 0, 2, 4, 10, 9};
    make_window();
    // Only the lockable pages carry the mark; the button shows the locked look.
    for (int row = 0; row < nav()->count(); ++row) {
        const bool marked = nav()->item(row)->text().endsWith(LOCK);
        EXPECT_EQ(marked, row == 13 || row == 11) << row;
        // Rows without a page have no locked or unlocked colour to compare, so they are left out
        // here.
        if (win->page_for_row(row) >= 0) {
            EXPECT_EQ(nav()->item(row)->foreground().color(), QColor(marked ? "#555566" : "#8888aa")) << row;
        }
    }
    EXPECT_EQ(lock_button()->text(), "sidebar.locked");
    EXPECT_TRUE(lock_button()->styleSheet().contains("#ff5252"));

    // Cancelled: the dashboard stays, the highlight goes back without a second dialog.
    journal.clear();
    // No on_unlock script is set yet, so the password dialog ends without unlocking. The count of
    // one below also proves that putting the highlight back on row 0 does not run the lock check
    // again.
    nav()->setCurrentRow(13);
    EXPECT_EQ(shown(), 0);
    EXPECT_EQ(nav()->currentRow(), 0);
    EXPECT_EQ(dialogs.calls_of("unlock").size(), 1u);
    EXPECT_TRUE(journal.empty());

    // The right password: marks go, the button turns green, the page shows and reloads.
    dialogs.on_unlock = [this](IAdminLock&) {
        // The script has to switch the lock off itself, as the real dialog would with the right
        // password. Returning true alone would leave the lock object still reporting locked when
        // the marks are redrawn.
        lock->locked = false;
        return true;
    };
    nav()->setCurrentRow(13);
    EXPECT_EQ(shown(), 7);
    EXPECT_EQ(journal, Journal{"reload_watch_folders 7"});
    for (int row = 0; row < nav()->count(); ++row) EXPECT_FALSE(nav()->item(row)->text().contains(LOCK)) << row;
    EXPECT_EQ(lock_button()->text(), "sidebar.admin");
    EXPECT_TRUE(lock_button()->styleSheet().contains("#00e676"));

    // Lock switched on again from the admin dialog while the settings page shows: it stays, dimmed.
    dialogs.on_admin = [this](IAdminLock&) { lock->locked = true; };
    // The lock is off at this point, so the button opens the admin dialog and not the password
    // dialog. The script then turns the lock on while that dialog is open.
    lock_button()->click();
    EXPECT_EQ(dialogs.calls_of("admin").size(), 1u);
    EXPECT_EQ(shown(), 7);
    EXPECT_TRUE(nav()->item(13)->text().endsWith(LOCK));
    // Refreshing the row texts must build them anew and not append to what is there, or each
    // refresh would add one more padlock.
    EXPECT_FALSE(nav()->item(13)->text().endsWith(LOCK + LOCK));

    // Leaving it is free; a refused way back to a locked page from the settings page saves nothing.
    dialogs.on_unlock = nullptr;
    journal.clear();
    // The way out of settings is refused, so neither save_all nor a reload may run. The highlight
    // returns to row 13 without a question, although that row is locked as well, because its page
    // is already showing.
    nav()->setCurrentRow(11);  // webhooks, locked
    EXPECT_EQ(shown(), 7);
    EXPECT_EQ(nav()->currentRow(), 13);
    EXPECT_TRUE(journal.empty());

    // The lock button asks for the password while the lock is on.
    lock_button()->click();
    // The four requests are the cancelled one, the successful one, the refused webhooks page and
    // this button click. Resetting the highlight has added none.
    EXPECT_EQ(dialogs.calls_of("unlock").size(), 4u);
    EXPECT_EQ(dialogs.calls_of("admin").size(), 1u);
}

TEST_F(MainWindowTest, WithoutAPasswordNothingIsMarked) {
    pending_lock->locked = false;
    // The listed pages have no effect while the lock reports unlocked.
    pending_lock->locked_tabs = {7, 9};
    make_window();
    for (int row = 0; row < nav()->count(); ++row) EXPECT_FALSE(nav()->item(row)->text().contains(LOCK)) << row;
    EXPECT_EQ(lock_button()->text(), "sidebar.admin");
    // The text is the same "sidebar.admin" as after unlocking with a password, but the look
    // differs: transparent here, green (#00e676) there.
    EXPECT_TRUE(lock_button()->styleSheet().contains("transparent"));
    lock_button()->click();
    EXPECT_EQ(dialogs.calls_of("admin").size(), 1u);
    EXPECT_TRUE(dialogs.calls_of("unlock").empty());
}

TEST_F(MainWindowTest, TheControllerIsWiredOnceInOrder) {
    // The two integers only lend distinct addresses to the pointers below. Nothing in this test
    // follows those pointers; they are just compared.
    int budget_token = 0;
    int mutex_token = 0;
    ctrl.budget = reinterpret_cast<ConnectionBudget*>(&budget_token);
    ctrl.sevenz = reinterpret_cast<SevenZipMutex*>(&mutex_token);
    make_window();
    journal.clear();
    log_capture_start();
    win->set_controller(&ctrl);
    // Comparing the whole journal fixes three things: the order, that only pages 1, 0, 7 and 5 get
    // the controller, and that the limits follow last. No set_delivery_keeper entry appears, since
    // this test gives the controller no keeper.
    EXPECT_EQ(journal, (Journal{"set_controller 1", "set_controller 0", "set_controller 7", "set_controller 5",
                                "set_shared_limits 2"}));
    EXPECT_EQ(win->controller(), &ctrl);
    EXPECT_EQ(dashboard->dl_tab, static_cast<IDownloadQueueView*>(download));
    EXPECT_EQ(download->budget, ctrl.budget);
    EXPECT_EQ(download->mutex, ctrl.sevenz);
    // The wiring runs both ways: the download page gets the controller's limits, and the
    // controller gets the download page as its target.
    EXPECT_EQ(ctrl.download_target, static_cast<IDownloadQueueView*>(download));
    EXPECT_NE(log_capture_take().find("Controller connected to MainWindow."), std::string::npos);

    // A second controller is refused and adds no second set of connections.
    FakeAppController other;
    win->set_controller(&other);
    EXPECT_EQ(win->controller(), &ctrl);
    EXPECT_NE(log_capture_take().find("second assignment is ignored"), std::string::npos);
    log_capture_stop();

    // One emission has to give exactly one post. If the signal were connected twice, posts would
    // hold two entries and the comparison would fail.
    Q_EMIT ctrl.forum_post_queued(Json{{"name", "x"}}, Json{{"id", 1}});
    EXPECT_EQ(auto_post->posts, std::vector<std::string>{R"({"name":"x"} {"id":1})"});
    Q_EMIT ctrl.queue_stats_updated({{"pending", 2}, {"active", 1}, {"completed", 5}});
    // Without a translator the text is the bare key and shows no figures. It is enough to prove
    // that the signal reached the label; the figures are covered in StatusBarTexts.
    EXPECT_EQ(label("statusQueue"), "status.queue_summary");
    Q_EMIT download->source.dl_stats_updated({{"pending", 1}, {"speed_bps", 2048.0}});
    EXPECT_EQ(label("statusDlSpeed"), QStringLiteral("\u2B07 2 KB/s"));
}

// The controller's keeper of the deliveries reaches the download page; a stop of the work while
// it moves files says so in the status bar before it waits.
TEST_F(MainWindowTest, TheDeliveriesKeeperIsHandedOnAndAStopWhileItMovesSaysSo) {
    // The keeper gets a function that names the base folder, not a fixed list. The folder itself
    // is created only further down, after the window has been wired.
    ctrl.keeper = std::make_shared<DeliveryKeeper>([this] { return std::vector<fs::path>{tmp / "base"}; });
    make_window();
    journal.clear();
    win->set_controller(&ctrl);
    EXPECT_EQ(count("set_delivery_keeper 2"), 1u);
    EXPECT_EQ(download->keeper, ctrl.keeper);

    // A delivery of two files, held at its first by the test.
    const fs::path temp = tmp / "base" / (std::string(DL_TEMP_PREFIX) + "x1");
    fs::create_directories(temp);
    // Two files, so that with the first one held there is still work left and the delivery cannot
    // be over when stop_work() is called.
    std::ofstream(temp / "a") << "a";
    std::ofstream(temp / "b") << "b";
    fs::create_directories(tmp / "out");
    // The delivery has to be begun before ended() is asked for it, because the test takes the
    // first entry of that list without checking that there is one.
    UsenetDownloader::_begin_delivery(temp, tmp / "out" / "x", "/in/x.nzb", tmp / "out", true);
    // Must exist before keep() starts the delivery, or the first step could run through before
    // anything holds it.
    test::HeldDeliveryStep held;
    ctrl.keeper->keep(ctrl.keeper->ended().at(0), false);
    // Waits until the move has really reached the held step. Without this the stop could come
    // before the work began and the status bar would have nothing to report.
    ASSERT_TRUE(held.wait_held());
    EXPECT_TRUE(win->statusBar()->currentMessage().isEmpty());
    // The held step is let go only after this call, so the message is read while the move is still
    // unfinished.
    win->stop_work();
    EXPECT_EQ(win->statusBar()->currentMessage(), "mw.stopping_work");
    // The release comes before the keeper's stop; in the other order, a stop that waits for the
    // running move would wait for a step nobody lets go.
    held.let_go();
    ctrl.keeper->stop();
}

TEST_F(MainWindowTest, AControllerWithoutProcessorOrPosterStillWires) {
    with_poster = false;
    make_window();
    journal.clear();
    win->set_controller(&ctrl);
    EXPECT_EQ(count("set_shared_limits 2"), 0u);
    EXPECT_EQ(download->budget, nullptr);
    // poster_queue() returns null here, so the window has to drop the post instead of calling
    // through the pointer. Reaching the next line is half of the test.
    Q_EMIT ctrl.forum_post_queued(Json{{"name", "x"}}, Json{{"id", 1}});
    EXPECT_TRUE(auto_post->posts.empty());
}

TEST_F(MainWindowTest, StatusBarTexts) {
    Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    make_window(&tr);
    // The start texts differ from those of an empty update: the time reads --:--:-- until the
    // first figures arrive and 00:00:00 after an update without a time.
    EXPECT_EQ(label("statusEta"), "ETA: --:--:--");
    EXPECT_EQ(label("statusRemaining"), "Remaining: 0 GB");
    EXPECT_EQ(label("statusDlQueue"), "Downloads: 0");
    EXPECT_EQ(label("statusDlSpeed"), "");
    win->set_controller(&ctrl);

    struct Up { QVariantMap stats; const char* queue; const char* speed; const char* remaining; const char* eta; };
    // Pending counts waiting plus active uploads, 2 + 1 = 3, and duplicates appear only above
    // zero. A unit changes above its limit, not at it: 1024 stays "1024 B/s", 1025 becomes "1.0
    // KB/s". Seconds are cut, 59.9 to 59, and hours do not wrap: 3725 s is 01:02:05, 360000 s is
    // 100:00:00.
    const Up ups[] = {
        {{}, "Queue: Pending: 0 | Done: 0", "Speed: 0 B/s", "Remaining: 0 GB", "ETA: 00:00:00"},
        {{{"pending", 2}, {"active", 1}, {"completed", 5}, {"duplicates", 1}, {"total_speed_bps", 1024.0},
          {"remaining_gb", 0.0}, {"eta_seconds", 3725}},
         "Queue: Pending: 3 | Done: 5 | Duplicates: 1", "Speed: 1024 B/s", "Remaining: 0.0 GB", "ETA: 01:02:05"},
        {{{"total_speed_bps", 1025.0}, {"remaining_gb", 1.25}, {"eta_seconds", 59.9}, {"duplicates", 0}},
         "Queue: Pending: 0 | Done: 0", "Speed: 1.0 KB/s", "Remaining: 1.25 GB", "ETA: 00:00:59"},
        {{{"total_speed_bps", 1048576.0}, {"remaining_gb", 3.0}, {"eta_seconds", 360000}},
         "Queue: Pending: 0 | Done: 0", "Speed: 1024.0 KB/s", "Remaining: 3.0 GB", "ETA: 100:00:00"},
        {{{"total_speed_bps", 1048577.0}, {"duplicates", -1}}, "Queue: Pending: 0 | Done: 0", "Speed: 1.0 MB/s",
         "Remaining: 0 GB", "ETA: 00:00:00"},
        // The same figures again change nothing; the same number as a float reads as one.
        {{{"total_speed_bps", 1048577.0}, {"duplicates", -1}}, "Queue: Pending: 0 | Done: 0", "Speed: 1.0 MB/s",
         "Remaining: 0 GB", "ETA: 00:00:00"},
        {{{"remaining_gb", 2}}, "Queue: Pending: 0 | Done: 0", "Speed: 0 B/s", "Remaining: 2 GB", "ETA: 00:00:00"},
        {{{"remaining_gb", 2.0}}, "Queue: Pending: 0 | Done: 0", "Speed: 0 B/s", "Remaining: 2.0 GB", "ETA: 00:00:00"},
    };
    for (const auto& u : ups) {
        Q_EMIT ctrl.queue_stats_updated(u.stats);
        // All four labels are checked after each update because an update replaces them all. A key
        // that is left out reads as zero and does not keep its earlier value, as the third row
        // shows after the second.
        EXPECT_EQ(label("statusQueue"), u.queue);
        EXPECT_EQ(label("statusSpeed"), u.speed);
        EXPECT_EQ(label("statusRemaining"), u.remaining);
        EXPECT_EQ(label("statusEta"), u.eta);
    }

    struct Down { QVariantMap stats; QString queue; QString speed; };
    const QString arrow = QStringLiteral("\u2B07 ");
    // Parts that are zero are left out, and with nothing to count the arrow goes too. The speed is
    // empty at zero, when missing and when negative. KB/s is shown here without decimals, unlike
    // the upload speed: 1048576 reads "1024 KB/s", while 5242880 / 1048576 reads "5.0 MB/s".
    const Down downs[] = {
        {{{"pending", 0}, {"completed", 0}, {"speed_bps", 0.0}}, "Downloads: 0", ""},
        {{{"completed", 4}}, arrow + "Done: 4", ""},
        {{{"pending", 2}, {"completed", 1}, {"speed_bps", 1.0}}, arrow + "Pending: 2 | Done: 1", arrow + "1 B/s"},
        {{{"pending", 1}, {"speed_bps", 1048576.0}}, arrow + "Pending: 1", arrow + "1024 KB/s"},
        {{{"pending", 1}, {"speed_bps", 5242880.0}}, arrow + "Pending: 1", arrow + "5.0 MB/s"},
        {{{"pending", 1}, {"speed_bps", -3.0}}, arrow + "Pending: 1", ""},
    };
    for (const auto& d : downs) {
        Q_EMIT download->source.dl_stats_updated(d.stats);
        EXPECT_EQ(label("statusDlQueue"), d.queue);
        EXPECT_EQ(label("statusDlSpeed"), d.speed);
    }
}

// The status bar's speeds and sizes read in the user's unit words, their figures as in English.
TEST_F(MainWindowTest, StatusBarUnitsSpeakTheLanguage) {
    struct Case {
        const char* lang;
        const char* speed_at_start;
        const char* remaining_at_start;
        const char* speed;      // 1025 B/s
        const char* remaining;  // 1.25 GB
        const char* download;   // 5 MiB/s
    };
    const Case cases[] = {
        {"de", "0 B/s", "0 GB", "1.0 KB/s", "1.25 GB", "5.0 MB/s"},
        {"ru", "0 Б/с", "0 ГБ", "1.0 КБ/с", "1.25 ГБ", "5.0 МБ/с"},
        {"fr", "0 o/s", "0 Go", "1.0 Ko/s", "1.25 Go", "5.0 Mo/s"},
    };
    for (const Case& c : cases) {
        Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", c.lang);
        // Takes the sentence around the value from the same locale file the window uses. The test
        // thus pins the figure and its unit, and a reworded translation does not break it.
        auto t = [&](const char* key, const char* name, const char* value) {
            return QString::fromStdString(tr.t(key, {{name, value}}));
        };
        // The previous pass moved the lock into its window, so each window needs a new one.
        pending_lock = std::make_unique<FakeAdminLock>();
        make_window(&tr);
        EXPECT_EQ(label("statusSpeed"), t("status.speed", "speed", c.speed_at_start)) << c.lang;
        EXPECT_EQ(label("statusRemaining"), t("status.remaining", "remaining", c.remaining_at_start)) << c.lang;
        win->set_controller(&ctrl);
        Q_EMIT ctrl.queue_stats_updated({{"total_speed_bps", 1025.0}, {"remaining_gb", 1.25}});
        EXPECT_EQ(label("statusSpeed"), t("status.speed", "speed", c.speed)) << c.lang;
        EXPECT_EQ(label("statusRemaining"), t("status.remaining", "remaining", c.remaining)) << c.lang;
        Q_EMIT download->source.dl_stats_updated({{"pending", 1}, {"speed_bps", 5242880.0}});
        // The download speed has no surrounding sentence to translate; it is just the arrow and
        // the value.
        EXPECT_EQ(label("statusDlSpeed"), QStringLiteral("\u2B07 ") + QString::fromUtf8(c.download)) << c.lang;
        // Ends the window inside the pass, before its translator goes out of scope. It also ends
        // the window's connections to ctrl, which all passes share.
        win.reset();
    }
}

TEST_F(MainWindowTest, EntryOperationsShowTheDownloadPage) {
    make_window();
    win->set_controller(&ctrl);
    // Drops whatever the wiring recorded, so the comparison at the end sees only calls made by the
    // operations tested here.
    ctrl.calls.clear();
    win->hide();

    // An empty list must do nothing at all: the page stays and the hidden window is not brought
    // up.
    win->open_nzb_files({});
    EXPECT_EQ(shown(), 0);
    EXPECT_FALSE(win->isVisible());

    // Starts from the settings page, so that the jump to the download page also has to run the
    // save that leaving settings requires.
    nav()->setCurrentRow(13);
    journal.clear();
    win->open_nzb_files({"/in/a.nzb", "/in/b.nzb"});
    EXPECT_EQ(shown(), 2);
    EXPECT_EQ(nav()->currentRow(), 2);  // the highlight follows the page
    EXPECT_EQ(download->added, (std::vector<std::string>{"/in/a.nzb", "/in/b.nzb"}));
    EXPECT_EQ(journal, Journal{"save_all shown 7"});  // the settings page was left: saved once
    EXPECT_TRUE(win->isVisible());

    nav()->setCurrentRow(13);
    journal.clear();
    log_capture_start();
    win->handle_nzblnk(NzbLink{"Holiday", "hdr", "pw", ""});
    EXPECT_EQ(shown(), 2);
    EXPECT_EQ(nav()->currentRow(), 2);
    EXPECT_EQ(download->added.back(), "nzblnk Holiday");
    EXPECT_EQ(journal, Journal{"save_all shown 7"});
    EXPECT_NE(log_capture_take().find("NZBLNK handled: Holiday"), std::string::npos);

    // Already on the download page: nothing is saved, the link still goes through.
    journal.clear();
    // The window was left on the download page by the previous link. The empty title gives the
    // entry "nzblnk " with its trailing blank, which shows that a link without a title is still
    // passed on.
    win->handle_nzblnk(NzbLink{"", "hdr", "", ""});
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(download->added.back(), "nzblnk ");

    win->toggle_global_pause();
    // One entry in total: opening files and links recorded no call on the controller.
    EXPECT_EQ(ctrl.calls, std::vector<std::string>{"toggle_global_pause"});
    EXPECT_NE(log_capture_take().find("Global pause toggled."), std::string::npos);
    log_capture_stop();
}

TEST_F(MainWindowTest, TheTrayMenuShowsPausesAndQuits) {
    make_window();
    win->set_controller(&ctrl);
    ctrl.calls.clear();
    TrayIcon* tray_icon = win->tray();
    ASSERT_NE(tray_icon, nullptr);
    EXPECT_EQ(tray_icon->toolTip(), "Nimbex Durudovo");
    QStringList entries;
    // Separators have no text of their own, so they are written as "-" to make their places in the
    // menu part of the comparison.
    for (QAction* a : tray_icon->contextMenu()->actions()) entries << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(entries, (QStringList{"Show Nimbex", "-", "Pause All", "-", "Quit"}));

    win->hide();
    tray_icon->show_action()->trigger();
    EXPECT_TRUE(win->isVisible());
    tray_icon->pause_action()->trigger();
    // Triggered twice to show that each click sends one toggle and that the menu text remains
    // "Pause All" whatever the pause state is.
    tray_icon->pause_action()->trigger();
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"toggle_global_pause", "toggle_global_pause"}));
    EXPECT_EQ(tray_icon->pause_action()->text(), "Pause All");

    // Quit runs the close policy but never hides to the tray.
    tray = true;
    config.set("minimize_to_tray", true);
    journal.clear();
    tray_icon->quit_action()->trigger();
    EXPECT_EQ(journal, Journal{"save_all shown 0"});
    EXPECT_FALSE(timers_running());
    EXPECT_FALSE(win->isVisible());
    EXPECT_FALSE(win->restart_requested());
}

// ---- close policy

struct CloseCase {
    const char* name;
    std::vector<TaskStatus> tasks;
    std::vector<QMessageBox::StandardButton> answers;  // empty: Escape
    bool minimize_to_tray;
    bool tray;
    bool with_controller;
    // outcome
    bool warned;
    // What close() returns. A window that goes to the tray refuses the close event, so it has
    // closed false and hidden true; both false means that it stays open on screen.
    bool closed;
    bool hidden;
    bool saved;
};

class ClosePolicy : public MainWindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosePolicy, Outcome) {
    const CloseCase& c = GetParam();
    tray = c.tray;
    make_window();
    // Set before config.json is removed further down, so a file written by this call cannot be
    // mistaken for the save at closing.
    config.set("minimize_to_tray", c.minimize_to_tray);
    for (TaskStatus s : c.tasks) ctrl.add_task(s);
    if (c.with_controller) win->set_controller(&ctrl);
    dialogs.buttons.assign(c.answers.begin(), c.answers.end());
    win->show();
    // With the file gone beforehand, its presence after close() can only come from a save made
    // while closing.
    fs::remove(tmp / "data" / "config.json");
    journal.clear();

    const bool accepted = win->close();
    EXPECT_EQ(accepted, c.closed);
    // With running work there is exactly one question, and without it none, however the close
    // ends.
    EXPECT_EQ(dialogs.calls_of("message").size(), c.warned ? 1u : 0u);
    if (c.warned) {
        EXPECT_EQ(dialogs.calls[0].title, "mw.upload_running_title");
        EXPECT_EQ(dialogs.calls[0].icon, QMessageBox::Warning);
    }
    EXPECT_EQ(win->isVisible(), !c.closed && !c.hidden);
    EXPECT_EQ(fs::exists(tmp / "data" / "config.json"), c.saved);
    EXPECT_EQ(count("save_all shown 0"), c.saved ? 1u : 0u);
    // Only a real close stops the timers. A window that was hidden in the tray, or whose close was
    // declined, has to keep its pages working.
    EXPECT_EQ(timers_running(), !c.closed);
    // The icon goes away only with a real close. The cases with tray off expect it as well while
    // the window stays open.
    EXPECT_EQ(win->tray()->isVisible(), !c.closed);
}

// WAITING, PACKING, GENERATING_PAR2 and UPLOADING count as running work, while PENDING and PAUSED
// do not. Without a controller even an uploading task raises no question. In uploading_yes_to_tray
// the question comes first and the window then hides, still saving. The tray setting alone,
// without a tray, leads to a normal close.
const CloseCase CLOSE_CASES[] = {
    {"no_controller", {TaskStatus::UPLOADING}, {}, false, false, false, false, true, false, true},
    {"idle_queue",
     {TaskStatus::PENDING, TaskStatus::PAUSED, TaskStatus::COMPLETED, TaskStatus::DUPLICATE, TaskStatus::FAILED,
      TaskStatus::QUARANTINED, TaskStatus::CANCELLED},
     {}, false, false, true, false, true, false, true},
    {"waiting_no", {TaskStatus::WAITING}, {QMessageBox::No}, false, false, true, true, false, false, false},
    {"packing_escape", {TaskStatus::PACKING}, {}, false, false, true, true, false, false, false},
    {"par2_yes", {TaskStatus::GENERATING_PAR2}, {QMessageBox::Yes}, false, false, true, true, true, false, true},
    {"uploading_yes_to_tray", {TaskStatus::UPLOADING}, {QMessageBox::Yes}, true, true, true, true, false, true, true},
    {"to_tray", {}, {}, true, true, true, false, false, true, true},
    {"tray_setting_without_tray", {}, {}, true, false, true, false, true, false, true},
};

// Uses the name field as the test's suffix. GoogleTest accepts only letters, digits and
// underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, ClosePolicy, ::testing::ValuesIn(CLOSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A quit without a question (SIGTERM, SIGINT: the signal is the answer) runs the same
// save-and-stop while uploads run: nothing is asked, the settings are saved, everything stops and
// the window closes, also with the tray setting on.
TEST_F(MainWindowTest, AQuitWithoutAQuestionStopsWhileUploadsRun) {
    tray = true;
    make_window();
    config.set("minimize_to_tray", true);
    ctrl.add_task(TaskStatus::UPLOADING);
    win->set_controller(&ctrl);
    win->show();
    fs::remove(tmp / "data" / "config.json");
    journal.clear();
    // The argument false leaves the question out. The state is that of the case
    // uploading_yes_to_tray, which asks and then hides, so the differences checked below come from
    // the way of quitting alone.
    EXPECT_TRUE(win->request_quit(false));
    EXPECT_TRUE(dialogs.calls.empty());
    EXPECT_FALSE(win->isVisible());
    EXPECT_TRUE(fs::exists(tmp / "data" / "config.json"));
    EXPECT_EQ(count("save_all shown 0"), 1u);
    EXPECT_FALSE(timers_running());
    EXPECT_FALSE(win->tray()->isVisible());
}

TEST_F(MainWindowTest, AfterAFactoryResetNothingIsSaved) {
    make_window();
    win->show();
    fs::remove(tmp / "data" / "config.json");
    journal.clear();
    // A process-wide flag, shared with all other tests. It is set back right after the close,
    // before the checks, so that later tests save again.
    _FACTORY_RESET_DONE = true;
    EXPECT_TRUE(win->close());
    _FACTORY_RESET_DONE = false;
    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(fs::exists(tmp / "data" / "config.json"));
    // Skipping the save must not skip the stop: the timers end as in any other close.
    EXPECT_FALSE(timers_running());
}

// A damaged database that start-up set aside is told once, in the window, naming the kept copy;
// one it could not open is told naming the file and why.
TEST_F(MainWindowTest, WhatStartUpDidWithTheDatabaseIsToldOnce) {
    Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", "en");
    // Has to be written before the Database below is created, since opening the file is what finds
    // the damage and sets it aside.
    tmp.write("data/nimbex.db", "not a database" + std::string(600, 'x'));
    Database damaged(tmp / "data");
    ASSERT_TRUE(damaged.kept_aside());
    database = &damaged;
    make_window(&tr);
    const auto told = start_notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].icon, QMessageBox::Warning);
    EXPECT_EQ(told[0].title, QString::fromStdString(tr.t("mw.db_kept_aside_title")));
    EXPECT_TRUE(told[0].text.contains(QString::fromStdString(damaged.kept_aside()->string()))) << told[0].text.toStdString();
    // The next part gives the window another database, so the one that uses this one goes first.
    win.reset();

    // Over a database that opened as it was, nothing is told.
    dialogs.calls.clear();
    // Opens the same folder again. The damaged file has been moved aside, so this finds the usable
    // one that took its place.
    Database healthy(tmp / "data");
    database = &healthy;
    make_window(&tr);
    win->show_start_notices();
    EXPECT_TRUE(dialogs.calls.empty());
    win.reset();

    // One that could be neither opened nor set aside: the run goes on in memory, and the notice
    // names the file and the reason, in each language.
    const fs::path file = tmp / "data" / "nimbex.db";
    const std::string bytes = read_file(file);
    for (const char* lang : {"en", "de", "ru"}) {
        SCOPED_TRACE(lang);
        Translator words(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", lang);
        // The reason is passed in as finished text. It is expected word for word in all three
        // languages; only the title and the sentence around it are translated.
        const auto stand_in = Database::stand_in(file, "file is not a database");
        stand_in->record_download("Job", "Job.nzb", 9, "completed");  // it works, in memory
        EXPECT_EQ(stand_in->get_recent_downloads().size(), 1u);
        // Points at an object of this loop pass, so the window has to be reset before the pass
        // ends.
        database = stand_in.get();
        dialogs.calls.clear();
        make_window(&words);
        win->show_start_notices();
        const auto notice = dialogs.calls_of("message");
        ASSERT_EQ(notice.size(), 1u);
        EXPECT_EQ(notice[0].title, QString::fromStdString(words.t("mw.db_unopened_title")));
        EXPECT_TRUE(notice[0].text.contains(QString::fromStdString(file.string()))) << notice[0].text.toStdString();
        EXPECT_TRUE(notice[0].text.contains("file is not a database")) << notice[0].text.toStdString();
        win.reset();
    }
    EXPECT_EQ(read_file(file), bytes);  // the stand-in never touched it
}

// A settings file that start-up could not read or store is told once, before what it did with
// the database: one set aside names its copy, one left as it is names the file and why, in each
// language; over a database that opened as it was, that is all.
TEST_F(MainWindowTest, WhatStartUpDidWithTheSettingsFileIsToldOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> spoil;
        const char* title;
        std::string shown;  // in the text
    };
    // A folder of its own, so the fixture's settings and the healthy database in tmp / "data" stay
    // unaffected by what is spoiled here.
    const fs::path other = tmp / "other";
    // The expected paths are cut to tell the two outcomes apart. The blank after "config.json"
    // shows that the original name ends there, and ".bad-" matches only the start of the copy's
    // name, because the rest is not fixed.
    const Case cases[] = {
        {"a folder in its place", [](const fs::path& d) { fs::create_directories(d / "config.json"); },
         "mw.settings_not_kept_title", (other / "config.json").string() + " "},
        {"a damaged file", [](const fs::path& d) { atomic_write_file(d / "config.json", "damaged!"); },
         "mw.settings_kept_aside_title", (other / "config.json.bad-").string()},
    };
    // Opened without trouble, so it adds no notice and the single one expected below must come
    // from the settings.
    Database healthy(tmp / "data");
    database = &healthy;
    for (const auto& c : cases) {
        for (const char* lang : {"en", "de", "ru"}) {
            SCOPED_TRACE(std::string(c.name) + " " + lang);
            // Reading the settings can move or replace files in the folder, so each pass starts
            // with an empty one and spoils it anew before ConfigManager looks at it.
            fs::remove_all(other);
            fs::create_directories(other);
            c.spoil(other);
            ConfigManager spoiled(other);
            ASSERT_TRUE(spoiled.start_problem());
            settings_store = &spoiled;
            Translator words(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", lang);
            dialogs.calls.clear();
            make_window(&words);
            const auto told = start_notices();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].icon, QMessageBox::Warning);
            EXPECT_EQ(told[0].title, QString::fromStdString(words.t(c.title)));
            EXPECT_TRUE(told[0].text.contains(QString::fromStdString(c.shown))) << told[0].text.toStdString();
            EXPECT_TRUE(told[0].text.contains(QString::fromStdString(spoiled.start_problem()->reason)))
                << told[0].text.toStdString();
            win.reset();
            // The manager is local to this pass. The window is already gone, and the pointer
            // returns to the fixture's settings so that it does not outlive its target.
            settings_store = &config;
        }
    }

    // Both told, the settings first, when the database was set aside too.
    fs::remove_all(other);
    fs::create_directories(other / "config.json");
    ConfigManager spoiled(other);
    settings_store = &spoiled;
    // Placed in a second folder because tmp / "data" already holds the healthy database that is
    // still open. The window is given the Database object directly, so the folder need not match
    // its data folder.
    tmp.write("data2/nimbex.db", "not a database" + std::string(600, 'x'));
    Database damaged(tmp / "data2");
    database = &damaged;
    Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", "en");
    dialogs.calls.clear();
    make_window(&tr);
    const auto told = start_notices();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].title, QString::fromStdString(tr.t("mw.settings_not_kept_title")));
    EXPECT_EQ(told[1].title, QString::fromStdString(tr.t("mw.db_kept_aside_title")));
    win.reset();
    settings_store = &config;
}

TEST_F(MainWindowTest, AQueueThatCannotBeReadClosesWithoutWarning) {
    make_window();
    // The close check asks the controller for its tasks and gets an exception. The window must
    // treat that as no running work and neither ask nor stay open.
    ctrl.snapshots_throw = true;
    win->set_controller(&ctrl);
    win->show();
    EXPECT_TRUE(win->close());
    EXPECT_TRUE(dialogs.calls.empty());
}

TEST_F(MainWindowTest, ARestartTheUserDeclinesIsForgotten) {
    make_window();
    ctrl.add_task(TaskStatus::UPLOADING);
    win->set_controller(&ctrl);
    win->show();
    dialogs.buttons = {QMessageBox::No};
    EXPECT_FALSE(win->request_restart());
    // The wish to restart must not survive the refusal, or a later ordinary quit would still
    // report a restart.
    EXPECT_FALSE(win->restart_requested());
    EXPECT_TRUE(win->isVisible());
    EXPECT_TRUE(timers_running());
    dialogs.buttons = {QMessageBox::Yes};
    EXPECT_TRUE(win->request_restart());
    EXPECT_TRUE(win->restart_requested());
    EXPECT_FALSE(timers_running());
}

// Pages (the settings page's restart, later the admin lock) ask for the restart through their context.
TEST_F(MainWindowTest, APageAsksForTheRestartThroughItsContext) {
    make_window();
    win->show();
    // Reads the callback from the page's own context, the way a page would, and not from the
    // window. The reference remains valid after the quit, because closing hides the window without
    // destroying its pages.
    const PageContext& ctx = win->page(PageId::Settings)->ctx();
    ASSERT_TRUE(ctx.request_restart);
    // No controller is set, so there is no running work to ask about and the call succeeds at
    // once.
    EXPECT_TRUE(ctx.request_restart());
    EXPECT_TRUE(win->restart_requested());
    EXPECT_FALSE(win->isVisible());
    // The one save-and-stop routine saved the settings page.
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(),
                            [](const std::string& j) { return j.rfind("save_all", 0) == 0; }));
}

TEST_F(MainWindowTest, Screenshot) {
    testing::apply_app_style();
    Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    pending_lock->password = true;
    // The source folder serves as the app root so that the real logo is found; the other tests use
    // an empty temporary root. The pixmap check below depends on this.
    make_window(&tr, fs::path(NIMBEX_SOURCE_DIR));
    win->set_controller(&ctrl);
    Q_EMIT ctrl.queue_stats_updated({{"pending", 3}, {"active", 2}, {"completed", 41}, {"duplicates", 1},
                                     {"total_speed_bps", 48.7 * 1048576}, {"remaining_gb", 12.34},
                                     {"eta_seconds", 4210}});
    Q_EMIT download->source.dl_stats_updated({{"pending", 2}, {"completed", 7}, {"speed_bps", 23.5 * 1048576}});
    nav()->setCurrentRow(1);
    win->show();
    // The picture is taken only once the window system has exposed the window. The short wait
    // after it lets pending layout and paint events run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    QTest::qWait(50);
    EXPECT_FALSE(win->findChild<QLabel*>("sidebarLogo")->pixmap().isNull());
    EXPECT_TRUE(fs::exists(testing::save_screenshot(win.get(), "main_window")));
    // The style applies to the whole application object, which the tests in this process share, so
    // it is removed again.
    testing::gui_app().setStyleSheet({});
}

}  // namespace
}  // namespace nimbex
