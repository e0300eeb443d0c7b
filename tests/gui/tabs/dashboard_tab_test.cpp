// The dashboard with a fake controller, a fake download queue and injected disk and memory
// figures: the upload and download lists with their badges and buttons, selections, the pause
// button following the queue from another thread, the status line, the VPN looks and switch, the
// watch-folder switches, the disk math, cache clearing on a temporary data folder with links,
// the task rows by keyboard and screen reader, and a screenshot with realistic data.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/tabs/dash_card.h"
#include "src/gui/tabs/dashboard_cache.h"
#include "src/gui/tabs/dashboard_disk_card.h"
#include "src/gui/tabs/dashboard_download_view.h"
#include "src/gui/tabs/dashboard_folders_card.h"
#include "src/gui/tabs/dashboard_queue_card.h"
#include "src/gui/tabs/dashboard_tab.h"
#include "src/gui/tabs/dashboard_upload_view.h"
#include "src/gui/tabs/dashboard_vpn_card.h"
#include "src/gui/widgets/eliding_label.h"
#include "src/gui/widgets/progress_bar.h"
#include "src/gui/widgets/toggle_switch.h"
#include "src/i18n/translator.h"
#include "src/utils/system_info.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppController;
using testing::FakeDownloadQueueView;

// Unsigned and 64 bits wide, so that products such as 931 * GiB in the screenshot's disk figures
// do not overflow.
constexpr uint64_t GiB = 1073741824ULL;

// Answers from a map keyed by the exact path text instead of the machine's own figures. A path the
// map does not hold gives nullopt, which is how a test plays an unreadable disk or a missing
// memory folder. Tests change the maps through the fixture's sys while the page is alive, and the
// next refresh sees the new figures.
class FakeSystemInfo : public SystemInfo {
public:
    std::map<std::string, DiskUsage> disks;
    MemoryInfo mem{16 * GiB, 10 * GiB};
    // The lookup compares strings, so the key must be written just as the page asks for it:
    // data_dir.string() for the data folder and the card's shm_dir for the memory folder.
    std::optional<DiskUsage> disk_usage(const fs::path& p) const override {
        const auto it = disks.find(p.string());
        if (it == disks.end()) return std::nullopt;
        return it->second;
    }
    MemoryInfo memory() const override { return mem; }
};

// Used share `pct` of 1000 units of 1 MiB.
DiskUsage usage(double pct) {
    // The half added before the cast rounds to the nearest unit, so a product that lands just
    // under a whole number is not cut down by one. usage(74.9) gives 749 used and 251 free,
    // usage(42.0) gives 420 and 580; used and free add up to the total each time.
    const uint64_t used = static_cast<uint64_t>(pct * 10 + 0.5);
    return DiskUsage{1000 * 1048576ULL, used * 1048576ULL, (1000 - used) * 1048576ULL};
}

// Objects given to deleteLater live on until an event loop gets to them, and a test body runs none
// of its own. Delivering these events by hand makes replaced widgets vanish before they are
// counted.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The widgets a layout shows now, in order.
template <class W>
std::vector<W*> items(QLayout* layout) {
    flush_deletes();
    std::vector<W*> out;
    for (int i = 0; i < layout->count(); ++i) {
        // A spacer or a nested layout has no widget; the cast of that null pointer, like that of a
        // widget of another class, gives null, and the item is passed over. isHidden() is asked
        // instead of isVisible() because most tests never show the page, and on an unshown page
        // isVisible() is false for each child.
        auto* w = qobject_cast<W*>(layout->itemAt(i)->widget());
        if (w && !w->isHidden()) out.push_back(w);
    }
    return out;
}

// Searches the row's whole widget tree and takes the first label of that object name. The label
// must exist, since the result is used without a check.
QString text_of(QWidget* row, const char* name) { return row->findChild<QLabel*>(name)->text(); }

// Builds a complete page on fakes for each test. The tests change the fakes or the settings, call
// the page's refresh methods directly instead of waiting for its timers, and then read the widgets
// by object name. The helpers taking a bool run the same steps on the upload list (false) or the
// download list (true).
class DashboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object has to exist before the first widget is made.
        testing::gui_app();
        data_dir = tmp.path() / "data";
        fs::create_directories(data_dir);
        sys = std::make_shared<FakeSystemInfo>();
        sys->disks[data_dir.string()] = usage(42.0);
        // Injected before the page is built, because the disk card reads its figures while it is
        // being constructed. The same goes for the RAM setting below, which keeps the memory part
        // off unless a test turns it on.
        set_system_info(sys);
        config = std::make_unique<ConfigManager>(tmp.path() / "cfg");
        config->set("ram_mode_enabled", false);
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", "en");
        page = std::make_unique<DashboardTab>(ctx());
        page->set_controller(&ctrl);
        page->set_download_tab(&dl);
    }
    void TearDown() override {
        // The page goes first, while the configuration, the translator and the injected figures it
        // works with still exist. Taking the fake out afterwards keeps it from reaching the next
        // test.
        page.reset();
        set_system_info(nullptr);
    }
    // Hands out plain pointers to the fixture's members, so a page must not outlive the objects it
    // was built with: a test that replaces the translator has to drop the page first. Without a
    // translator the page shows the text keys themselves.
    PageContext ctx(bool with_translator = true) {
        PageContext c;
        c.config = config.get();
        c.translator = with_translator ? tr.get() : nullptr;
        c.data_dir = data_dir;
        c.dialogs = &dialogs;
        c.desktop = &desktop;
        return c;
    }
    // Expected texts come from the same translator the page uses, so the tests check which text
    // and which values are shown and do not depend on the wording. It follows tr, so after a
    // change of language it answers in the new one.
    QString t(const char* key, const Json& values = Json::object()) const { return QString::fromStdString(tr->t(key, values)); }

    DashUploadView* upload() const { return page->queue_card()->upload_view(); }
    DashDownloadView* download() const { return page->queue_card()->download_view(); }
    DashDiskCard* disk() const { return page->disk_card(); }
    std::vector<DashRow*> upload_rows() const { return upload()->shown_rows(); }
    std::vector<DashRow*> download_rows() const { return download()->shown_rows(); }
    // Waits for the cache measurement under way, then measures once more.
    void measure_cache() {
        // A measurement already running may have looked at the folders before the test wrote its
        // files, so its result is waited out and not used. An ASSERT in a helper only leaves the
        // helper; the calling test goes on after a timeout, with the failure recorded.
        ASSERT_TRUE(testing::wait_until([&] { return !disk()->cache_job_running(); }));
        disk()->_request_cache_size();
        ASSERT_TRUE(testing::wait_until([&] { return !disk()->cache_job_running(); }));
    }
    // The page anew in German, shown in an active window as the user has it (keys reach the
    // focused control), its timers stopped so that only the test refreshes the lists.
    void shown_in_german() {
        // The old page holds a pointer to the translator that the next line replaces, so it has to
        // be gone by then.
        page.reset();
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", "de");
        page = std::make_unique<DashboardTab>(ctx());
        page->set_controller(&ctrl);
        page->set_download_tab(&dl);
        for (QTimer* timer : page->pageTimers()) timer->stop();
        page->resize(1280, 860);
        page->show();
        page->activateWindow();
        // Without an active window QApplication::focusWidget() is null, and key() sends its keys
        // to just that widget.
        ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    }
    // Use the returned reference before adding another task, since a growing list may move its
    // elements. The fake numbers its tasks from 1 in the order they are added, and the tests rely
    // on these ids.
    UploadTaskSnapshot& task(TaskStatus status, const std::string& error = {}) {
        UploadTaskSnapshot& t = ctrl.add_task(status);
        t.error_message = error;
        return t;
    }

    // The upload list (false) or the download list (true), shown, with `count` tasks job1.. of ids
    // 1..count.
    void fill(bool downloads, int count) {
        for (int i = 1; i <= count; ++i) {
            if (downloads) dl.jobs.push_back({i, fmt::format("job{}", i), "/nzb/job.nzb", 1 << 20, std::string("Queued"), {}});
            else task(TaskStatus::PENDING).original_name = fmt::format("job{}", i);
        }
        // The switch has to come before the refresh: the download list ignores a refresh while the
        // upload view is shown, and would stay empty.
        page->queue_card()->_switch_queue_tab(downloads ? 1 : 0);
        refresh(downloads);
    }
    // Reads the fake queue into the rows at once, so a test sees the effect of its change without
    // a timer or an event loop.
    void refresh(bool downloads) {
        if (downloads) download()->_refresh_dl_queue();
        else upload()->_refresh_queue();
    }
    // The task leaves its queue; the list is refreshed.
    void drop(bool downloads, int id) {
        // Only the fake's data is changed here. The list must find out by itself, on the refresh,
        // that the task is gone, and move choice and focus accordingly.
        if (downloads) std::erase_if(dl.jobs, [id](const DownloadJobSnapshot& j) { return j.id == id; });
        else std::erase_if(ctrl.snapshots, [id](const UploadTaskSnapshot& t) { return t.id == id; });
        refresh(downloads);
    }
    // The first two tasks change places; the list is refreshed.
    void swap_first_two(bool downloads) {
        if (downloads) std::swap(dl.jobs[0], dl.jobs[1]);
        else std::swap(ctrl.snapshots[0], ctrl.snapshots[1]);
        refresh(downloads);
    }
    std::vector<DashRow*> rows(bool downloads) const { return downloads ? download_rows() : upload_rows(); }
    std::optional<int> chosen(bool downloads) const {
        return downloads ? download()->selected_task_id() : upload()->selected_task_id();
    }
    // The two views name their buttons differently. In the upload view start_button() starts the
    // chosen task; in the download view single_button() does that, while start_button() starts,
    // pauses or resumes the whole queue.
    QPushButton* single(bool downloads) const {
        return downloads ? download()->single_button() : upload()->start_button();
    }
    // The control after the list.
    QPushButton* after_list(bool downloads) const {
        return downloads ? download()->start_button() : upload()->pause_button();
    }
    // Gives an empty text when nothing was called yet, because back() on an empty vector is
    // undefined; a test then fails with a readable comparison.
    std::string last_call(bool downloads) const {
        const std::vector<std::string>& calls = downloads ? dl.calls : ctrl.calls;
        return calls.empty() ? std::string() : calls.back();
    }

    // Members are destroyed from the last to the first: the page before the objects it points to,
    // and the temporary folder, which holds the data and the settings, after all of them.
    testing::ToolsTempDir tmp;
    fs::path data_dir;
    std::shared_ptr<FakeSystemInfo> sys;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Translator> tr;
    testing::ScriptedDialogService dialogs;
    testing::RecordingDesktopOpener desktop;
    FakeAppController ctrl;
    FakeDownloadQueueView dl;
    std::unique_ptr<DashboardTab> page;
};

TEST_F(DashboardTest, FrameTimersAndKeysWithoutATranslator) {
    // The upload list has its timer from the start. The one for downloads is there once a download
    // queue is set, so the fixture's page has two timers and the bare page below, which gets no
    // queue, has one.
    EXPECT_TRUE(page->refresh_timer()->isActive());
    EXPECT_EQ(page->refresh_timer()->interval(), 3000);
    ASSERT_NE(page->dl_refresh_timer(), nullptr);
    EXPECT_EQ(page->dl_refresh_timer()->interval(), 2000);
    EXPECT_EQ(page->pageTimers().size(), 2);
    // The speed-test button opens the speed-test dialog.
    page->findChild<QPushButton*>("dashSpeedtestBtn")->click();
    EXPECT_EQ(dialogs.calls_of("speedtest").size(), 1u);

    DashboardTab bare(ctx(false));
    EXPECT_EQ(bare.dl_refresh_timer(), nullptr);
    EXPECT_EQ(bare.pageTimers().size(), 1);
    // With no translator in the context the labels show the raw keys, and the page is still built
    // without a failure.
    EXPECT_EQ(bare.findChild<QLabel*>("dashVpnStatus")->text(), "dashboard.vpn_inactive");
    EXPECT_EQ(bare.findChild<QPushButton*>("dashStartBtn")->text(), "dashboard.start_single");
    DashCard untitled;
    // A card adds a title widget only when it gets a title, so an untitled card begins with an
    // empty layout.
    EXPECT_EQ(untitled.card_layout()->count(), 0);
    DashCard titled("Queues");
    EXPECT_EQ(titled.card_layout()->count(), 1);
}

TEST_F(DashboardTest, UploadRowsBadgesAndTheOverflowLine) {
    // What a task's state and error text must turn into: the badge's text, its colour and its
    // minimum width. Width 110 belongs to failures that show their reason in the badge, 90 to
    // badges that show the state.
    struct Case {
        TaskStatus status;
        std::string error;
        QString badge;
        const char* color;
        int width;
    };
    // A failure's reason replaces the word FAILED. Up to 18 characters it is shown whole in
    // capitals; with 19 it is cut to its first 16 plus an ellipsis and keeps its small letters. An
    // error text on a task that has not failed, such as the pending one with a retry note, leaves
    // the badge alone and appears only in the tooltip.
    const Case cases[] = {
        {TaskStatus::PENDING, "", "PENDING", "#ffab00", 90},
        {TaskStatus::FAILED, "", "FAILED", "#ff5252", 90},
        {TaskStatus::FAILED, "Kein Provider konfiguriert", t("dashboard.no_provider"), "#ff5252", 110},
        {TaskStatus::FAILED, "abcdefghijklmnopqr", "ABCDEFGHIJKLMNOPQR", "#ff5252", 110},
        {TaskStatus::FAILED, "abcdefghijklmnopqrs", QString::fromUtf8("abcdefghijklmnop\u2026"), "#ff5252", 110},
        {TaskStatus::PENDING, "retry 2 of 3", "PENDING", "#ffab00", 90},
        {TaskStatus::GENERATING_PAR2, "", "PAR2", "#00d4ff", 90},
        {TaskStatus::UPLOADING, "", "UPLOADING", "#00e676", 90},
        {TaskStatus::DUPLICATE, "", "DUPLICATE", "#ff9800", 90},
        {TaskStatus::WAITING, "", "WAITING", "#8888aa", 90},
        {TaskStatus::QUARANTINED, "", "QUARANTINED", "#8888aa", 90},
    };
    for (const Case& c : cases) task(c.status, c.error);
    ctrl.snapshots[0].file_size = 1536;
    ctrl.snapshots[0].source_path = "/in/<b>odd</b> name";
    // The 11 cases and these 5 make 16, one more than the 15 rows a list shows, so the line for
    // the rest must appear with a count of 1. The cases come first and therefore all have a row.
    for (int i = 0; i < 5; ++i) task(TaskStatus::PENDING);  // 16 tasks
    upload()->_refresh_queue();

    const auto rows = upload_rows();
    ASSERT_EQ(rows.size(), 15u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto* badge = rows[i]->findChild<QLabel*>("dashRowBadge");
        EXPECT_EQ(badge->text(), cases[i].badge) << i;
        EXPECT_TRUE(badge->styleSheet().startsWith(QString("color: ") + cases[i].color)) << i;
        EXPECT_EQ(badge->minimumWidth(), cases[i].width) << i;
        // Holds in both directions: an error text always brings a tooltip, and a badge without one
        // has none, whatever the state is.
        EXPECT_EQ(badge->toolTip().isEmpty(), cases[i].error.empty()) << i;
    }
    EXPECT_TRUE(rows[2]->findChild<QLabel*>("dashRowBadge")->toolTip().contains("Kein Provider konfiguriert"));
    EXPECT_EQ(text_of(rows[0], "dashRowSize"), "1.5 KB");
    // Paths are shown literally in the tooltip.
    EXPECT_TRUE(rows[0]->findChild<QLabel*>("dashRowName")->toolTip().contains("&lt;b&gt;odd"));
    const auto more = items<QLabel>(upload()->container());
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.back()->text(), t("dashboard.more_items", {{"count", 1}}));

    // A longer state in one row moves no other row's size and bar: they stay in one column, and a
    // long name gives way (its text stays whole for the tooltip and the screen reader).
    ctrl.snapshots[1].original_name = std::string(200, 'N');
    // The name of 200 wide letters cannot fit into a page 900 pixels wide, so the row has to
    // shorten what it draws. Positions mean something only after the page was shown and its layout
    // events were processed, hence the steps below.
    upload()->_refresh_queue();
    page->resize(900, 700);
    page->show();
    QApplication::processEvents();
    const auto shown = upload_rows();
    for (size_t i = 1; i < std::size(cases); ++i) {
        // Each x is relative to its own row, so equal values mean one common column. The badges of
        // 90 and 110 pixels in these rows would push the bars apart if the column were not fixed.
        EXPECT_EQ(shown[i]->findChild<NeonProgressBar*>()->x(), shown[0]->findChild<NeonProgressBar*>()->x()) << i;
        EXPECT_LE(shown[i]->findChild<QLabel*>("dashRowName")->geometry().right(), shown[i]->findChild<QLabel*>("dashRowSize")->x()) << i;
    }
    EXPECT_EQ(text_of(shown[1], "dashRowName"), QString(200, 'N'));
    page->hide();

    ctrl.snapshots.clear();
    upload()->_refresh_queue();
    const auto idle = items<QLabel>(upload()->container());
    // Besides the message, the line with the count of further tasks must be gone too, since
    // items() lists each label that is not hidden.
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0]->text(), t("dashboard.idle_msg_upload"));
    // A failing read keeps what the list shows.
    ctrl.snapshots_throw = true;
    upload()->_refresh_queue();
    EXPECT_EQ(items<QLabel>(upload()->container()).size(), 1u);
}

// Tasks 1 to 3 are added, then shrink to task 2 alone and later grow to 2 and 4. The selection is
// kept by task id and not by row, which is what the changing rows try out.
TEST_F(DashboardTest, UploadSelectionTogglesAndLeavesWithItsTask) {
    for (int i = 0; i < 3; ++i) task(TaskStatus::PENDING);
    upload()->_refresh_queue();
    QPushButton* start = upload()->start_button();
    EXPECT_FALSE(start->isEnabled());

    QTest::mousePress(upload_rows()[1], Qt::RightButton);  // any button selects
    EXPECT_EQ(upload()->selected_task_id(), 2);
    EXPECT_TRUE(start->isEnabled());
    auto rows = upload_rows();
    EXPECT_TRUE(rows[1]->is_selected());
    EXPECT_FALSE(rows[0]->is_selected());
    QTest::mousePress(rows[1], Qt::LeftButton);
    EXPECT_EQ(upload()->selected_task_id(), std::nullopt);
    EXPECT_FALSE(start->isEnabled());

    // A choice whose task has left the queue goes at the next refresh.
    QTest::mousePress(upload_rows()[2], Qt::LeftButton);
    ctrl.snapshots.pop_back();
    upload()->_refresh_queue();
    EXPECT_EQ(upload()->selected_task_id(), std::nullopt);
    EXPECT_FALSE(start->isEnabled());

    // A row that shows another task after a refresh selects that task.
    ctrl.snapshots.erase(ctrl.snapshots.begin());
    // Row 0 showed task 1 until now and shows task 2 after this refresh. The press below must
    // therefore choose 2; the second press lets it go again.
    upload()->_refresh_queue();
    QTest::mousePress(upload_rows()[0], Qt::LeftButton);
    EXPECT_EQ(upload()->selected_task_id(), 2);
    QTest::mousePress(upload_rows()[0], Qt::LeftButton);

    // The fake does not give number 3 again, so the new task is 4 and stands in row 1 behind task
    // 2.
    task(TaskStatus::PENDING);
    upload()->_refresh_queue();
    QTest::mousePress(upload_rows()[1], Qt::LeftButton);
    start->click();
    EXPECT_EQ(ctrl.calls.back(), "start_single_task 4");
    EXPECT_EQ(upload()->status_label()->text(), t("dashboard.task_started", {{"id", 4}}));
    // Starting a task ends its selection, and without a selection there is nothing the button
    // could start.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_EQ(upload()->selected_task_id(), std::nullopt);
}

// The button's text has two sources: the controller's signal, which may come from a thread other
// than the GUI's, and the user's click.
TEST_F(DashboardTest, PauseButtonFollowsTheQueueAlsoFromAnotherThread) {
    QPushButton* pause = upload()->pause_button();
    EXPECT_EQ(pause->text(), t("dashboard.start_all"));
    std::thread([this] { Q_EMIT ctrl.global_paused(true); }).join();
    // A signal from another thread is queued for the GUI thread, so the text does not change by
    // the time join() returns. It is waited for, which lets the queued call run.
    ASSERT_TRUE(testing::wait_until([&] { return pause->text() == t("dashboard.resume_all"); }));
    EXPECT_EQ(upload()->status_label()->text(), t("dashboard.paused"));
    std::thread([this] { Q_EMIT ctrl.global_paused(false); }).join();
    ASSERT_TRUE(testing::wait_until([&] { return pause->text() == t("dashboard.pause_all"); }));

    // The click asks the controller for its state and does not go by its own text. The button
    // reads "pause all" here, yet with the controller paused it must call resume_all; the text
    // afterwards offers the opposite of what was just done.
    ctrl.paused = true;
    pause->click();
    EXPECT_EQ(ctrl.calls.back(), "resume_all");
    EXPECT_EQ(pause->text(), t("dashboard.pause_all"));
    ctrl.paused = false;
    pause->click();
    EXPECT_EQ(ctrl.calls.back(), "pause_all");
    EXPECT_EQ(pause->text(), t("dashboard.resume_all"));
}

TEST_F(DashboardTest, StatusLineFromTheStatistics) {
    // Pairs a report of the queue with the line it must give. A key that is absent counts as zero
    // or false.
    struct Case {
        QVariantMap stats;
        QString line;
    };
    // The order of precedence: a pause hides the figures even with 2 tasks active; active tasks
    // come next; tasks without an active one give the pending line, also with 0 pending; an empty
    // report means no tasks.
    const Case cases[] = {
        {{}, t("dashboard.no_tasks")},
        {{{"globally_paused", true}, {"active", 2}, {"total", 5}}, t("dashboard.paused")},
        {{{"active", 2}, {"total", 5}, {"pending", 3}}, t("dashboard.tasks_active", {{"total", 5}, {"active", 2}, {"pending", 3}})},
        {{{"total", 3}, {"pending", 0}}, t("dashboard.tasks_pending", {{"total", 3}, {"pending", 0}})},
    };
    for (const Case& c : cases) {
        Q_EMIT ctrl.queue_stats_updated(c.stats);
        EXPECT_EQ(upload()->status_label()->text(), c.line);
    }
    // The last report has no globally_paused key and so counts as running. The button must offer
    // the pause again, although an earlier case reported a paused queue.
    EXPECT_EQ(upload()->pause_button()->text(), t("dashboard.pause_all"));

    // The same figures again, twice a second: after another message in the line, or a pause that
    // did not take, they show again what they say.
    const QVariantMap same{{"active", 2}, {"total", 5}, {"pending", 3}};
    // Sent once beforehand, so that the two emissions that follow really repeat the figures before
    // them. A page that skipped unchanged reports would leave the foreign texts standing.
    Q_EMIT ctrl.queue_stats_updated(same);
    upload()->status_label()->setText(QStringLiteral("Task 4 started"));
    Q_EMIT ctrl.queue_stats_updated(same);
    EXPECT_EQ(upload()->status_label()->text(), t("dashboard.tasks_active", {{"total", 5}, {"active", 2}, {"pending", 3}}));
    upload()->pause_button()->setText(t("dashboard.resume_all"));
    Q_EMIT ctrl.queue_stats_updated(same);
    EXPECT_EQ(upload()->pause_button()->text(), t("dashboard.pause_all"));

    // A new task shows at once.
    ctrl.add_files({"/in/new.bin"});
    // No refresh is called here and no event loop runs a timer, so the row can only come from the
    // controller's own report of the added file. The queue was empty before, which makes it the
    // one row.
    EXPECT_EQ(upload_rows().size(), 1u);
}

TEST_F(DashboardTest, ClearDoneRemovesOnlyCompletedTasks) {
    task(TaskStatus::COMPLETED);
    task(TaskStatus::FAILED);
    task(TaskStatus::DUPLICATE);
    task(TaskStatus::COMPLETED);
    upload()->clear_button()->click();
    // Tasks 1 and 4 are the completed ones. They are removed one by one through the controller;
    // the failed and the duplicate task stay, as the user may still have to look at them.
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"remove_task 1", "remove_task 4"}));
    EXPECT_EQ(upload_rows().size(), 2u);
    // The button follows the auto-remove setting when the page is shown.
    config->set("auto_remove_completed_uploads", true);
    // The setting is read when the page is shown. It concerns uploads only, so the download list's
    // button stays usable.
    page->show();
    EXPECT_FALSE(upload()->clear_button()->isEnabled());
    EXPECT_TRUE(download()->clear_button()->isEnabled());
}

TEST_F(DashboardTest, DownloadMirrorBadgesLimitAndButtons) {
    // The status is free text from the download queue and may be absent, so the cases are about
    // how it is read.
    struct Case {
        std::optional<std::string> status;
        QString badge;
        const char* color;
    };
    const QString running = t("dashboard.tab_download").toUpper();
    // The comparison ignores case but not blanks: "FAILED" and "failed" are failures, while "
    // failed" is an unknown text. Unknown texts count as a running download and get the tab's name
    // as badge. An absent status counts as pending.
    const Case cases[] = {
        {std::nullopt, "PENDING", "#ffab00"},      {"Completed", "COMPLETED", "#00e676"},
        {"FAILED", "FAILED", "#ff5252"},           {"failed", "FAILED", "#ff5252"},
        {" failed", running, "#00e676"},           {"Fertig", "FERTIG", "#00e676"},
        {"\xE2\x9A\xA0 Extraction", running, "#00e676"}, {"Paused", "PAUSED", "#8888aa"},
        {"Repairing", "REPAIRING", "#00d4ff"},
    };
    int id = 1;
    for (const Case& c : cases) dl.jobs.push_back({id++, "job", "/nzb/job.nzb", 0, c.status, std::nullopt});
    // The first job gets an empty name and keeps its size of 0, which must show as "Unknown" and a
    // dash. The second gets a progress with a fraction, which the bar must keep.
    dl.jobs[0].name.clear();
    dl.jobs[1].progress = 55.5;

    download()->_refresh_dl_queue();  // the upload view is shown: nothing changes
    EXPECT_TRUE(download_rows().empty());
    page->queue_card()->_switch_queue_tab(1);
    download()->_refresh_dl_queue();
    auto rows = download_rows();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        auto* badge = rows[i]->findChild<QLabel*>("dashRowBadge");
        EXPECT_EQ(badge->text(), cases[i].badge) << i;
        EXPECT_TRUE(badge->styleSheet().startsWith(QString("color: ") + cases[i].color)) << i;
    }
    EXPECT_EQ(text_of(rows[0], "dashRowName"), "Unknown");
    EXPECT_EQ(text_of(rows[0], "dashRowSize"), QString::fromUtf8("\u2014"));
    EXPECT_EQ(rows[1]->findChild<NeonProgressBar*>()->value(), 55.5);

    struct Size { long long bytes; const char* text; };
    // Kilobytes are whole, megabytes have one decimal and gigabytes two. 512 bytes are exactly
    // half a kilobyte and round down to the even 0, while 513 round up to 1. The unit is chosen
    // before rounding: one byte below a megabyte reads 1024 KB, one byte below a gigabyte 1024.0
    // MB.
    const Size sizes[] = {{0, "\xE2\x80\x94"}, {512, "0 KB"}, {513, "1 KB"}, {1048575, "1024 KB"}, {1048576, "1.0 MB"},
                          {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"}};
    for (const Size& s : sizes) EXPECT_EQ(DashDownloadView::size_text(s.bytes), QString::fromUtf8(s.text)) << s.bytes;

    // Selecting does not toggle; a single start disables its button.
    QTest::mousePress(rows[2], Qt::LeftButton);
    QTest::mousePress(download_rows()[2], Qt::LeftButton);
    // In the upload list the second press would have let the task go; here it must stay chosen.
    EXPECT_EQ(download()->selected_task_id(), 3);
    EXPECT_TRUE(download_rows()[2]->is_selected());
    download()->single_button()->click();
    EXPECT_EQ(dl.calls.back(), "start_single_task 3");
    EXPECT_FALSE(download()->single_button()->isEnabled());
    // Finished jobs leave the download queue itself.
    download()->clear_button()->click();
    EXPECT_EQ(dl.calls.back(), "remove_finished_jobs");

    // The start button's three states.
    QPushButton* start = download()->start_button();
    // A running job makes the button offer the pause. When the queue is paused it offers to
    // resume, even though a job is still set as active below; with neither, it offers the start.
    dl.active = 4;
    download()->_sync_dl_dash_btn();
    EXPECT_EQ(start->text(), t("dashboard.dl_pause_all"));
    EXPECT_TRUE(start->styleSheet().contains("#ff9800"));
    dl.paused = true;
    start->click();
    EXPECT_EQ(dl.calls.back(), "toggle_queue");
    EXPECT_EQ(start->text(), t("dashboard.dl_resume_all"));
    dl.active.reset();
    dl.paused = false;
    download()->_sync_dl_dash_btn();
    EXPECT_EQ(start->text(), t("dashboard.dl_start_all"));

    // Fifteen rows at most; the count line counts all.
    dl.jobs.clear();
    // Of 40 jobs 15 get a row, which leaves 25 for the last line, while the status line names all
    // 40.
    for (int i = 1; i <= 40; ++i) dl.jobs.push_back({i, fmt::format("j{}", i), "", 1 << 20, std::nullopt, std::nullopt});
    download()->_refresh_dl_queue();
    EXPECT_EQ(download_rows().size(), 15u);
    EXPECT_EQ(items<QLabel>(download()->container()).back()->text(), t("dashboard.more_items", {{"count", 25}}));
    EXPECT_EQ(download()->status_label()->text(), t("dashboard.dl_count", {{"count", 40}}));
}

TEST_F(DashboardTest, VpnLooksAndTheSwitch) {
    DashVpnCard* vpn = page->vpn_card();
    ToggleSwitch* sw = vpn->toggle();
    // A report of the VPN's state, the switch position before it, and the look and switch position
    // it must lead to.
    struct Case {
        QVariantMap status;
        bool switch_before;
        QString label, detail;
        const char* color;
        bool switch_after;
    };
    // An error wins over connected and switches off. Connected wins over connecting and switches
    // on. While only connecting, the switch stays as the user left it, which is why that case runs
    // once with it on and once with it off. An address not known yet is replaced by a text that
    // says so, and an empty report means inactive.
    const Case cases[] = {
        {{{"connected", true}, {"error", "auth <failed> & more"}}, true, t("dashboard.vpn_error"),
         QString::fromUtf8("\u26A0 auth <failed> & more"), "#ff5252", false},
        {{{"connecting", true}, {"type", "wireguard"}}, true, t("dashboard.vpn_connecting"),
         t("dashboard.vpn_detail_connecting", {{"type", "WIREGUARD"}}), "#ffab00", true},
        {{{"connecting", true}, {"type", "openvpn"}}, false, t("dashboard.vpn_connecting"),
         t("dashboard.vpn_detail_connecting", {{"type", "OPENVPN"}}), "#ffab00", false},
        {{{"connecting", true}, {"connected", true}, {"type", "openvpn"}, {"ip", "203.0.113.7 (NL)"}}, false,
         t("dashboard.vpn_active"), t("dashboard.vpn_detail_active", {{"type", "OPENVPN"}, {"ip", "203.0.113.7 (NL)"}}),
         "#00e676", true},
        {{{"connected", true}, {"type", "openvpn"}}, false, t("dashboard.vpn_active"),
         t("dashboard.vpn_detail_active", {{"type", "OPENVPN"}, {"ip", t("dashboard.ip_resolving").toStdString()}}),
         "#00e676", true},
        {{}, true, t("dashboard.vpn_inactive"), t("dashboard.vpn_detail_inactive"), "#8888aa", false},
    };
    for (const Case& c : cases) {
        {
            // Blocks the switch's signals while the starting position is set. Otherwise its
            // handler would run as if the user had clicked, and the check after the loop that no
            // call was made would fail.
            const QSignalBlocker b(sw);
            sw->setChecked(c.switch_before);
        }
        std::thread([&] { Q_EMIT ctrl.vpn_status_changed(c.status); }).join();
        // The detail text differs from one case to the next, so once it matches, this report has
        // arrived and not the one before. The report is held by reference in the thread, which
        // join() ends before the case goes out of scope.
        ASSERT_TRUE(testing::wait_until([&] { return vpn->detail_label()->text() == c.detail; }));
        EXPECT_EQ(vpn->status_label()->text(), c.label);
        // The error text comes from outside and may hold angle brackets and ampersands; as plain
        // text they are shown literally and not read as markup.
        EXPECT_EQ(vpn->detail_label()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(vpn->status_label()->styleSheet().contains(c.color));
        EXPECT_EQ(sw->isChecked(), c.switch_after);
        EXPECT_EQ(sw->position(), c.switch_after ? 1.0 : 0.0);  // drawn where it is
    }
    // A report never reaches the controller or the setting.
    EXPECT_TRUE(ctrl.calls.empty());
    EXPECT_FALSE(config->get_bool("vpn_enabled", false));

    // A refusal resets the switch without running the handler again.
    ctrl.vpn_answer = {{"available", false}, {"reason", "No VPN config file set. Configure in VPN Guard tab."}};
    // Counts the changes the switch announces. The click gives one; setting it back after the
    // refusal must not give a second, which would run the handler once more as a wish to
    // disconnect.
    QSignalSpy changes(sw, &QCheckBox::stateChanged);
    QTest::mouseClick(sw, Qt::LeftButton);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_EQ(vpn->detail_label()->text(), QString::fromUtf8("\u26A0 No VPN config file set. Configure in VPN Guard tab."));
    EXPECT_TRUE(vpn->detail_label()->styleSheet().contains("#1a0000"));
    EXPECT_EQ(vpn->status_label()->text(), t("dashboard.vpn_inactive"));
    EXPECT_TRUE(ctrl.calls.empty());
    // Asks for the type as well, because a setting that was never written would otherwise pass as
    // false. After the refusal it must really be stored as off.
    EXPECT_TRUE(config->get("vpn_enabled").is_boolean() && !config->get_bool("vpn_enabled"));

    ctrl.vpn_answer = {{"available", true}, {"reason", ""}};
    QTest::mouseClick(sw, Qt::LeftButton);
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"vpn_connect"}));
    EXPECT_TRUE(config->get_bool("vpn_enabled"));
    QTest::mouseClick(sw, Qt::LeftButton);
    EXPECT_EQ(ctrl.calls.back(), "vpn_disconnect");
    // The default of true makes a missing setting fail here; only a stored false passes.
    EXPECT_FALSE(config->get_bool("vpn_enabled", true));
}

TEST_F(DashboardTest, WatchFolderSwitches) {
    const fs::path a = tmp.path() / "watch" / "a", b = tmp.path() / "watch" / "b";
    // Folder a is listed twice and gets two rows, since the list is shown as it stands. The
    // disabled list holds a only with a trailing separator, which a / "" appends, and a folder
    // that is not watched.
    config->set("watch_folders", Json::array({a.string(), b.string(), a.string()}));
    config->set("watch_folders_disabled", Json::array({b.string(), (a / "").string(), "/not/listed"}));
    page->refresh_watch_folders();
    // The second call checks that the old rows are replaced: three rows are expected, not six.
    page->refresh_watch_folders();
    DashFoldersCard* card = page->folders_card();
    auto rows = items<QFrame>(card->container());
    ASSERT_EQ(rows.size(), 3u);
    // The rows are kept as plain pointers through the clicks below, which relies on a click not
    // rebuilding the card.
    auto sw = [&](size_t i) { return rows[i]->findChild<ToggleSwitch*>(); };
    EXPECT_TRUE(sw(0)->isChecked());  // a path with a trailing separator is another text
    EXPECT_FALSE(sw(1)->isChecked());
    EXPECT_EQ(rows[1]->findChild<QLabel*>()->text(), QString::fromStdString(b.string()));
    EXPECT_TRUE(ctrl.calls.empty());  // building rows calls no handler

    // Switching a folder off drops its waiting tasks and restarts the watcher at once.
    task(TaskStatus::PENDING).source_path = a / "x.bin";
    task(TaskStatus::PENDING).source_path = a / "y.bin";
    task(TaskStatus::UPLOADING).source_path = a / "z.bin";
    upload()->_refresh_queue();
    QTest::mouseClick(sw(0), Qt::LeftButton);
    // The folder's waiting tasks are taken out before the watcher is reloaded. Tasks 1 and 2 are
    // pending and go; task 3 is being uploaded and keeps its row.
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"remove_tasks_from_folder " + a.string(), "remove_task 1",
                                                    "remove_task 2", "reload_watchdog"}));
    EXPECT_EQ(upload_rows().size(), 1u);
    // The folder is appended as its own text. Entries that have no row of their own, the one with
    // the trailing separator and the unlisted one, are kept in their order.
    EXPECT_EQ(config->get("watch_folders_disabled"),
              Json::array({b.string(), (a / "").string(), "/not/listed", a.string()}));
    ctrl.calls.clear();
    QTest::mouseClick(sw(1), Qt::LeftButton);
    // Switching a folder on removes just its entry from the disabled list and reloads the watcher;
    // no task is touched.
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"reload_watchdog"}));
    EXPECT_EQ(config->get("watch_folders_disabled"), Json::array({(a / "").string(), "/not/listed", a.string()}));

    config->set("watch_folders", Json::array());
    page->refresh_watch_folders();
    const auto hint = items<QLabel>(card->container());
    ASSERT_EQ(hint.size(), 1u);
    EXPECT_EQ(hint[0]->text(), t("dashboard.no_watchfolders"));
}

TEST_F(DashboardTest, DiskFiguresColoursMarkerAndRam) {
    // A used share, the percent text, the whole number the bar takes and the colour.
    struct Case {
        double pct;
        const char* shown;
        int bar;
        const char* color;
    };
    // The text rounds, the bar cuts off, and the colour goes by the exact share. 74.9 therefore
    // reads 75% with the bar at 74 and the colour of the range below 75; 89.6 reads 90% but is not
    // yet red. The limits themselves, 75.0 and 90.0, already belong to the higher range.
    const Case cases[] = {{74.9, "75%", 74, "#00d4ff"}, {75.0, "75%", 75, "#ffab00"}, {89.6, "90%", 89, "#ffab00"},
                          {90.0, "90%", 90, "#ff1744"}};
    auto* percent = disk()->findChild<QLabel*>("dashDiskPercent");
    auto* bar = disk()->findChild<QProgressBar*>("dashDiskBar");
    for (const Case& c : cases) {
        sys->disks[data_dir.string()] = usage(c.pct);
        disk()->_refresh_disk();
        EXPECT_EQ(percent->text(), c.shown) << c.pct;
        EXPECT_EQ(bar->value(), c.bar) << c.pct;
        EXPECT_TRUE(percent->styleSheet().contains(c.color)) << c.pct;
    }
    // The last case left 100 of 1000 MiB free. That is 0.098 GB, shown as 0.1 GB, of 0.977 GB,
    // shown as 1 GB.
    EXPECT_EQ(disk()->findChild<QLabel*>("dashDiskDetail")->text(),
              t("dashboard.disk_detail", {{"free", "0.1 GB"}, {"total", "1 GB"}}));

    // The mark is a thin stripe in a gradient, 0.003 wide on each side of the percentage. At the
    // ends the stops are held within 0 and 1, so at 100 the last two fall together and at 0 the
    // first two do.
    EXPECT_TRUE(DashDiskCard::marker_style(90).contains("stop:0.897 #1a1a2e, stop:0.900 #ff1744, stop:0.903 #1a1a2e"));
    EXPECT_TRUE(DashDiskCard::marker_style(100).contains("stop:0.997 #1a1a2e, stop:1.000 #ff1744, stop:1.000 #1a1a2e"));
    EXPECT_TRUE(DashDiskCard::marker_style(0).contains("stop:0.000 #1a1a2e, stop:0.000 #ff1744, stop:0.003"));
    const QString before = bar->styleSheet();
    // A second refresh with the same figures and settings must leave the style as it is.
    disk()->_refresh_disk();
    EXPECT_EQ(bar->styleSheet(), before);
    config->set("disk_emergency_percent", 80);
    disk()->_refresh_disk();
    EXPECT_TRUE(bar->styleSheet().contains("stop:0.797 #1a1a2e, stop:0.800 #ff1744, stop:0.803"));
    EXPECT_EQ(disk()->findChild<QLabel*>("dashThresholdLabel")->text(), t("dashboard.disk_limit", {{"pct", 80}}));
    EXPECT_TRUE(percent->styleSheet().contains("#ff1744"));  // 90 % is past the new mark

    // RAM capacities: 8 GiB free on /dev/shm with 16 GiB / 10 GiB; 1 GiB with 8 / 2; nothing.
    EXPECT_EQ(DashDiskCard::ram_capacity_text(8.0 * GiB, 16.0 * GiB, 10.0 * GiB), "6.5 GB");
    EXPECT_EQ(DashDiskCard::ram_capacity_text(1.0 * GiB, 8.0 * GiB, 2.0 * GiB), "640 MB");
    EXPECT_EQ(DashDiskCard::ram_capacity_text(256.0 * 1048576, 8.0 * GiB, 2.0 * GiB), "0 MB");
    EXPECT_EQ(DashDiskCard::ram_capacity_text(8.0 * GiB, 8.0 * GiB, 0.5 * GiB), "0 MB");

    auto* ram = disk()->findChild<QLabel*>("dashRamStatus");
    EXPECT_EQ(ram->text(), t("dashboard.ram_inactive"));
    const fs::path shm = tmp.path() / "shm";
    fs::create_directories(shm);
    // Points the card to a folder of the test, so the result does not depend on whether the
    // machine has a memory file system. Half of its 16 GiB is used, hence the bar at 50; with the
    // fake's memory of 16 and 10 GiB this is the first capacity case again.
    disk()->shm_dir = shm;
    sys->disks[shm.string()] = DiskUsage{16 * GiB, 8 * GiB, 8 * GiB};
    config->set("ram_mode_enabled", true);
    disk()->_refresh_disk();
    EXPECT_EQ(ram->text(), t("dashboard.ram_active"));
    EXPECT_EQ(disk()->findChild<QLabel*>("dashRamMax")->text(), t("dashboard.ram_max_file", {{"size", "6.5 GB"}}));
    EXPECT_EQ(disk()->findChild<QProgressBar*>("dashRamBar")->value(), 50);
    // Neither the folder nor its entry in the fake exists, so the mode is switched on but cannot
    // work, which is a third state beside active and inactive.
    disk()->shm_dir = tmp.path() / "no-shm";
    disk()->_refresh_disk();
    EXPECT_EQ(ram->text(), t("dashboard.ram_unavailable"));
    EXPECT_TRUE(ram->styleSheet().contains("#8888aa"));

    // Sizes round halves to even.
    struct Size { long long b; const char* text; };
    // 1536 bytes are 1.5 KB and go up to the even 2, 2560 are 2.5 KB and go down to it. The unit
    // is chosen before rounding, so one byte below a megabyte reads 1024 KB.
    const Size sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {1536, "2 KB"}, {2560, "2 KB"},
                          {1048575, "1024 KB"}, {1048576, "1 MB"}, {1073741823, "1024 MB"}, {1073741824, "1.0 GB"}};
    for (const Size& s : sizes) EXPECT_EQ(DashDiskCard::_format_size(s.b), s.text) << s.b;
}

// A screen reader hears every bar of the dashboard as a progress bar named by what it measures (a
// task, the disk, the RAM mode's memory), with the percentage it shows.
TEST_F(DashboardTest, EveryBarIsHeardByWhatItMeasuresWithItsValue) {
    task(TaskStatus::UPLOADING).original_name = "Nature.S01";
    ctrl.snapshots[0].progress = 42;
    upload()->_refresh_queue();
    dl.jobs.push_back({1, "Film.2024", "/nzb/film.nzb", 0, std::string("Downloading"), std::nullopt});
    dl.jobs[0].progress = 55.5;
    page->queue_card()->_switch_queue_tab(1);
    download()->_refresh_dl_queue();
    sys->disks[data_dir.string()] = usage(42.0);
    disk()->_refresh_disk();

    struct Bar {
        QWidget* bar;
        QString name;
        QString value;
    };
    // The rows' own bars speak one decimal and the percent sign. The RAM bar is at 0 because the
    // fixture has the mode switched off.
    const Bar bars[] = {
        {upload_rows().at(0)->findChild<NeonProgressBar*>(), "Nature.S01", "42.0%"},
        {download_rows().at(0)->findChild<NeonProgressBar*>(), "Film.2024", "55.5%"},
        // Qt's own bars give the figure, the percentage of their range.
        {disk()->findChild<QProgressBar*>("dashDiskBar"), t("a11y.disk_use"), "42"},
        {disk()->findChild<QProgressBar*>("dashRamBar"), t("a11y.ram_use"), "0"},
    };
    for (const Bar& b : bars) {
        SCOPED_TRACE(b.name.toStdString());
        ASSERT_NE(b.bar, nullptr);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(b.bar);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), QAccessible::ProgressBar);
        EXPECT_EQ(face->text(QAccessible::Name), b.name);
        EXPECT_EQ(face->text(QAccessible::Value), b.value);
        // The value interface is what tells assistive programs that there is a number to follow,
        // besides the spoken text.
        ASSERT_NE(face->valueInterface(), nullptr);
    }
    // A row that shows another task is heard with it.
    ctrl.snapshots[0].original_name = "Nature.S02";
    ctrl.snapshots[0].progress = 7.5;
    upload()->_refresh_queue();
    // Asks the bar pointer taken before the refresh, so the row must have been refilled in place:
    // name and value have to follow the new task on the same widget.
    QAccessibleInterface* row_bar = QAccessible::queryAccessibleInterface(bars[0].bar);
    EXPECT_EQ(row_bar->text(QAccessible::Name), "Nature.S02");
    EXPECT_EQ(row_bar->text(QAccessible::Value), "7.5%");
    EXPECT_EQ(row_bar->valueInterface()->currentValue().toDouble(), 7.5);
}

// Every size on the dashboard reads in the user's unit words; its figure stays as in English.
TEST_F(DashboardTest, SizesReadInTheLanguagesUnitWords) {
    struct Case {
        const char* lang;
        const char* upload_row;    // 1536 bytes
        const char* download_row;  // 1.5 GiB
        const char* disk_free;     // 580 MiB
        const char* disk_total;    // 1000 MiB
        const char* ram_max;       // 6.5 GiB
        const char* cache;         // 1536 bytes
    };
    // The same 1536 bytes read 1.5 in the row, which has one decimal, and 2 in the cache line,
    // which rounds to whole kilobytes. The fixture's disk is 42 % full: 580 MiB free are 0.57 GB,
    // shown as 0.6, and 1000 MiB in all are shown as 1. The figure keeps its decimal point in each
    // language.
    const Case cases[] = {
        {"de", "1.5 KB", "1.50 GB", "0.6 GB", "1 GB", "6.5 GB", "2 KB"},
        {"ru", "1.5 КБ", "1.50 ГБ", "0.6 ГБ", "1 ГБ", "6.5 ГБ", "2 КБ"},
        {"fr", "1.5 Ko", "1.50 Go", "0.6 Go", "1 Go", "6.5 Go", "2 Ko"},
    };
    const fs::path shm = tmp.path() / "shm";
    fs::create_directories(shm);
    sys->disks[shm.string()] = DiskUsage{16 * GiB, 8 * GiB, 8 * GiB};
    config->set("ram_mode_enabled", true);
    fs::create_directories(data_dir / "nzb_cache");
    // The stream is a temporary and closes at the end of the statement, so all 1536 bytes are in
    // the file before it is measured. It is the only file in the cache folders.
    std::ofstream(data_dir / "nzb_cache" / "Show.nzb", std::ios::binary) << std::string(1536, 'x');
    task(TaskStatus::PENDING).file_size = 1536;
    dl.jobs.push_back({1, "job", "/nzb/job.nzb", 1610612736LL, std::string("Paused"), std::nullopt});
    for (const Case& c : cases) {
        // Dropped before the translator it points to is replaced.
        page.reset();
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", c.lang);
        page = std::make_unique<DashboardTab>(ctx());
        page->set_controller(&ctrl);
        page->set_download_tab(&dl);
        // The folder is a member of the card, so each new page needs it set again, followed by a
        // refresh to read it.
        disk()->shm_dir = shm;
        disk()->_refresh_disk();
        measure_cache();
        upload()->_refresh_queue();
        page->queue_card()->_switch_queue_tab(1);
        download()->_refresh_dl_queue();

        ASSERT_EQ(upload_rows().size(), 1u) << c.lang;
        EXPECT_EQ(text_of(upload_rows()[0], "dashRowSize"), QString::fromUtf8(c.upload_row)) << c.lang;
        ASSERT_EQ(download_rows().size(), 1u) << c.lang;
        EXPECT_EQ(text_of(download_rows()[0], "dashRowSize"), QString::fromUtf8(c.download_row)) << c.lang;
        EXPECT_EQ(text_of(disk(), "dashDiskDetail"),
                  t("dashboard.disk_detail", {{"free", c.disk_free}, {"total", c.disk_total}})) << c.lang;
        EXPECT_EQ(text_of(disk(), "dashRamMax"), t("dashboard.ram_max_file", {{"size", c.ram_max}})) << c.lang;
        EXPECT_EQ(text_of(disk(), "dashCacheLabel"), t("dashboard.cache_label", {{"size", c.cache}})) << c.lang;
    }
}

TEST_F(DashboardTest, UnreadableDiskFiguresKeepTheCardAsItWas) {
    sys->disks.clear();
    // Capturing starts before the card is made, because the reading that fails happens in its
    // constructor.
    log_capture_start();
    DashDiskCard card(ctx());
    const std::string captured = log_capture_take();
    log_capture_stop();
    EXPECT_NE(captured.find("Disk refresh error: "), std::string::npos);
    // With no figure ever read, the dash the card starts with stays in place of a number.
    EXPECT_EQ(card.findChild<QLabel*>("dashDiskPercent")->text(), QString::fromUtf8("\u2014%"));
}

// ---------------------------------------------------------------------------------- cache

class DashboardCacheTest : public DashboardTest {
protected:
    // Makes the missing parent folders and writes the file, replacing an earlier one of that name.
    // The stream closes within its statement, so the size on disk is final on return. The path is
    // relative to the data folder.
    fs::path put(const std::string& rel, const std::string& data = "x") {
        const fs::path p = data_dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
};

// Fills the cache folders with entries that must go and entries that must stay, answers the
// question once with no and once with yes, and then checks the disk, the log and the button. An
// NZB is protected by the queue file or by the running queue, compared by the file it leads to and
// not by its name.
TEST_F(DashboardCacheTest, ClearingKeepsQueuedNzbsRemovesLinksAsLinksAndCountsEntries) {
    const fs::path outside = tmp.path() / "precious";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    put("dl_temp/job1/part.001", std::string(4000, 'a'));
    put("dl_temp/job1/part.002", std::string(4000, 'b'));
    put("dl_temp/nimbex_dl_ab12.delivery/files/Movie.mkv", "a finished download waiting for its disk");
    put("dl_temp/kept-nimbex_dl_cd34/Show.mkv", "fetched files whose delivery failed");
    put("temp/upload.7z", std::string(1000, 'c'));
    fs::create_directory_symlink(outside, data_dir / "temp" / "link-to-folder");
    const fs::path queued = put("nzb_cache/Show.S01.nzb", "<nzb/>");
    const fs::path linked = put("nzb_cache/Movie.nzb", "<nzb/>");
    const fs::path live = put("nzb_cache/Live.nzb", "<nzb/>");
    put("nzb_cache/Old.nzb", "<nzb/>");
    put("dl_tmp/Show.S01.nzb", "<nzb/>");  // the same name elsewhere protects nothing
    fs::create_directory_symlink(data_dir / "nzb_cache", tmp.path() / "nzb-link");
    // The queue names one NZB through a relative path, one through a link.
    const fs::path rel = fs::relative(queued, fs::current_path());
    std::ofstream(data_dir / "dl_queue.json")
        << Json::array({Json{{"nzb", rel.string()}, {"name", "Show"}}, Json{{"nzb", (tmp.path() / "nzb-link" / "Movie.nzb").string()}},
                        Json{{"nzb", ""}}})
               .dump(2);
    dl.jobs.clear();
    // A running queue that names an NZB the queue file does not hold. Both sources must protect
    // their files.
    struct LiveQueue : FakeDownloadQueueView {
        fs::path nzb;
        std::vector<fs::path> queued_nzb_paths() const override { return {nzb}; }
    } live_queue;
    live_queue.nzb = live;
    page->set_download_tab(&live_queue);

    measure_cache();
    const long long before = disk()->last_cache_size().value_or(0);
    // The two parts of job1 have 8000 bytes and upload.7z has 1000; the small NZB files bring the
    // total above 9000.
    ASSERT_GT(before, 9000);
    auto* clear = disk()->findChild<QPushButton*>("dashCacheClearBtn");
    EXPECT_TRUE(clear->isEnabled());

    // The scripted dialog answers no, so nothing may be deleted. The next question takes the
    // answer pushed after this one.
    dialogs.buttons.push_back(QMessageBox::No);
    disk()->_clear_cache();
    EXPECT_TRUE(fs::exists(data_dir / "temp" / "upload.7z"));

    log_capture_start();
    dialogs.buttons.push_back(QMessageBox::Yes);
    clear->click();
    ASSERT_TRUE(testing::wait_until([&] { return !disk()->cache_job_running(); }));
    const std::string captured = log_capture_take();
    log_capture_stop();
    const auto questions = dialogs.calls_of("message");
    ASSERT_EQ(questions.size(), 2u);
    // The question names the size last measured. It is read from the variable kept above, because
    // the card measures anew after clearing.
    EXPECT_EQ(questions[1].text,
              t("dashboard.cache_clear_msg", {{"size", DashDiskCard::_format_size(before).toStdString()}}));

    EXPECT_TRUE(fs::exists(queued));
    EXPECT_TRUE(fs::exists(linked));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(data_dir / "nzb_cache" / "Old.nzb"));
    EXPECT_FALSE(fs::exists(data_dir / "dl_tmp" / "Show.S01.nzb"));
    EXPECT_FALSE(fs::exists(data_dir / "dl_temp" / "job1"));
    EXPECT_TRUE(fs::exists(data_dir / "dl_temp" / "nimbex_dl_ab12.delivery" / "files" / "Movie.mkv"));
    EXPECT_TRUE(fs::exists(data_dir / "dl_temp" / "kept-nimbex_dl_cd34" / "Show.mkv"));
    EXPECT_FALSE(fs::is_symlink(data_dir / "temp" / "link-to-folder"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));  // the link went, not what it points to
    // The four cache folders themselves must remain; only what is in them goes.
    for (const char* d : {"dl_temp", "temp", "dl_tmp", "nzb_cache"}) EXPECT_TRUE(fs::is_directory(data_dir / d)) << d;
    // job1 (one entry for the folder), upload.7z, the link, Old.nzb and the other Show.S01.nzb.
    EXPECT_NE(captured.find("Cache cleared: 5 item(s), "), std::string::npos) << captured;
    // The three are the NZB named by a relative path, the one named through a link and the one in
    // the running queue.
    EXPECT_NE(captured.find(t("dashboard.cache_nzbs_skipped", {{"count", 3}}).toStdString()), std::string::npos);
    ASSERT_TRUE(testing::wait_until([&] { return !disk()->cache_job_running(); }));
    EXPECT_TRUE(clear->isEnabled());  // the kept NZB files still count
}

TEST_F(DashboardCacheTest, BusyQueuesRefuseAndUndeletableEntriesAreLoggedNotCounted) {
    put("temp/a.bin");
    put("temp/stuck.bin");
    put("dl_tmp/sub/deep/c.bin");
    measure_cache();

    task(TaskStatus::UPLOADING);
    // A single task being uploaded is enough to refuse: one message, no question, nothing deleted.
    // An active download below does the same on its own.
    disk()->_clear_cache();
    ASSERT_EQ(dialogs.calls_of("message").size(), 1u);
    EXPECT_EQ(dialogs.calls_of("message")[0].text, t("dashboard.cache_busy"));
    EXPECT_TRUE(fs::exists(data_dir / "temp" / "a.bin"));
    ctrl.snapshots.clear();
    dl.active = 7;
    disk()->_clear_cache();
    EXPECT_EQ(dialogs.calls_of("message").size(), 2u);
    dl.active.reset();

    // Replaces the deletion of a single entry, with nullopt for success and a text for the error.
    // Only stuck.bin fails; the rest is really deleted. This gives a failure that does not depend
    // on the rights the test runs with.
    disk()->remove_entry = [](const fs::path& p) -> std::optional<std::string> {
        if (p.filename() == "stuck.bin") return "[Errno 1] Operation not permitted: '" + p.string() + "'";
        return dashboard_cache::remove_entry(p);
    };
    log_capture_start();
    dialogs.buttons.push_back(QMessageBox::Yes);
    disk()->_clear_cache();
    ASSERT_TRUE(testing::wait_until([&] { return !disk()->cache_job_running(); }));
    const std::string captured = log_capture_take();
    log_capture_stop();
    EXPECT_NE(captured.find("Cache cleanup: [Errno 1] Operation not permitted"), std::string::npos);
    // The two are a.bin and the folder sub, which counts once with all it holds. The failure of
    // stuck.bin must not stop the entries after it.
    EXPECT_NE(captured.find("Cache cleared: 2 item(s)"), std::string::npos) << captured;
    EXPECT_TRUE(fs::exists(data_dir / "temp" / "stuck.bin"));
    EXPECT_FALSE(fs::exists(data_dir / "dl_tmp" / "sub"));
}

TEST_F(DashboardCacheTest, EmptyFoldersAndALinkedCacheFolder) {
    fs::create_directories(data_dir / "dl_temp" / "empty" / "deeper");
    const fs::path elsewhere = tmp.path() / "elsewhere";
    // The path climbs out of the data folder, so the file and its folder are made beside it, at
    // the place the link below points to.
    put("../elsewhere/own.txt");
    fs::create_directory_symlink(elsewhere, data_dir / "temp");
    measure_cache();
    // Empty folders hold no bytes, and the text file behind the linked folder is not counted.
    EXPECT_EQ(disk()->last_cache_size(), 0);
    EXPECT_FALSE(disk()->findChild<QPushButton*>("dashCacheClearBtn")->isEnabled());
    EXPECT_EQ(disk()->findChild<QLabel*>("dashCacheLabel")->text(), t("dashboard.cache_label", {{"size", "0 B"}}));
    // Called directly, past the disabled button: with nothing to clear there must not even be a
    // question.
    disk()->_clear_cache();
    EXPECT_TRUE(dialogs.calls.empty());
    // A cache folder that is a link is never emptied through it.
    const auto result = dashboard_cache::clear(disk()->_get_cache_dirs(), {});
    EXPECT_TRUE(fs::exists(elsewhere / "own.txt"));
    EXPECT_EQ(result.removed, 1);  // the empty folder tree in dl_temp
    EXPECT_EQ(dashboard_cache::queued_nzbs_from_file(data_dir / "missing.json").size(), 0u);
    // The 3 in the middle is not an object. It must be skipped without losing the entry after it.
    std::ofstream(data_dir / "bad.json") << "[{\"nzb\": \"/a.nzb\"}, 3, {\"nzb\": \"/b.nzb\"}]";
    EXPECT_EQ(dashboard_cache::queued_nzbs_from_file(data_dir / "bad.json"),
              (std::set<std::string>{"/a.nzb", "/b.nzb"}));
}

// --------------------------------------------------------------------------------- screenshot

// A path wider than its card keeps its start and its last folder with "…" between them, the whole
// path in its tooltip; each row's switch is named after its folder.
TEST_F(DashboardTest, ALongWatchFolderPathIsElidedInItsMiddle) {
    const QString path = QStringLiteral("/mnt/media/Series/Documentaries/Nature and Wildlife/2160p Remux/Incoming");
    config->set("watch_folders", Json::array({path.toStdString()}));
    page->refresh_watch_folders();
    page->resize(900, 700);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    auto* label = page->folders_card()->findChild<ElidingLabel*>("dashFolderPath");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), path);
    EXPECT_TRUE(label->toolTip().contains(QStringLiteral("2160p Remux/Incoming")));
    const QString shown = label->shown_text();
    // The premise of the test: the path really is too wide for the label. If it fitted, the checks
    // on the shortened text would say nothing.
    ASSERT_GT(label->fontMetrics().horizontalAdvance(path), label->contentsRect().width());
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/mnt/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/Incoming"))) << shown.toStdString();
    // The shortened text, with the ellipsis counted in, has to fit into the label.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    auto* toggle = page->folders_card()->findChild<ToggleSwitch*>("dashFolderSwitch");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Watch folder: ") + path);
}

// ---------------------------------------------------------------------------------------------
// The task rows by keyboard and screen reader

QAccessibleInterface* face_of(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }
QWidget* focused() { return QApplication::focusWidget(); }
// Sends the key to whatever has the focus, as a real keyboard does, so something must have it. The
// events are processed afterwards so that focus changes, scrolling and queued selections are done
// before the test looks.
void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), k, modifiers);
    QCoreApplication::processEvents();
}

// Each row is a radio button named by the task's name, size, state and whole percent, described by
// a failure's reason; the chosen one is checked.
TEST_F(DashboardTest, RowsAreHeardAsTheirTaskAndTheChosenOneAsChecked) {
    shown_in_german();
    // The two uploads cover a pending task with a fraction in its progress, 42.7, which is heard
    // as 42, and a failed one whose reason goes into the description and not into the name.
    task(TaskStatus::PENDING);
    task(TaskStatus::FAILED, "Kein Upload-Provider konfiguriert");
    ctrl.snapshots[0].original_name = "joba";
    ctrl.snapshots[0].file_size = 2 * 1048576;
    ctrl.snapshots[0].progress = 42.7;
    ctrl.snapshots[1].original_name = "jobb";
    ctrl.snapshots[1].file_size = 1536;
    upload()->_refresh_queue();
    dl.jobs.push_back({7, "Film.2024", "/nzb/film.nzb", 1610612736LL, std::string("\u23F3 waiting for room"), 55.5});
    page->queue_card()->_switch_queue_tab(1);
    download()->_refresh_dl_queue();

    struct Heard {
        DashRow* row;
        const char* name;
        const char* description;
    };
    const Heard heard[] = {
        {upload_rows().at(0), "joba, 2.0 MB, Wartend, 42 %", ""},
        {upload_rows().at(1), "jobb, 1.5 KB, Fehlgeschlagen, 0 %", "Kein Upload-Provider konfiguriert"},
        // The sign in front of the state is not spoken.
        {download_rows().at(0), "Film.2024, 1.50 GB, Wartet auf Platz, 55 %", ""},
    };
    for (const Heard& h : heard) {
        SCOPED_TRACE(h.name);
        QAccessibleInterface* face = face_of(h.row);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), QAccessible::RadioButton);
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), h.name);
        // Only a failure has a description; for the others it is empty, so that nothing is spoken
        // twice.
        EXPECT_EQ(face->text(QAccessible::Description).toStdString(), h.description);
        EXPECT_TRUE(face->state().checkable);
        EXPECT_FALSE(face->state().checked);
        ASSERT_NE(face->actionInterface(), nullptr);
        EXPECT_TRUE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    }
    auto list_name = [](QWidget* view) {
        return face_of(view->findChild<QWidget*>("dashListInner"))->text(QAccessible::Name).toStdString();
    };
    EXPECT_EQ(list_name(upload()), "Upload-Warteschlange");
    EXPECT_EQ(list_name(download()), "Download-Warteschlange");

    // The percent heard is the whole part of what is done, within 0 and 100.
    page->queue_card()->_switch_queue_tab(0);
    // 99.99 is heard as 99, so a task that is not finished is never announced as complete. Values
    // outside the range are held at its ends. NaN needs care of its own, because it fails each
    // comparison a plain limit would make; it counts as 0.
    const std::pair<double, const char*> percents[] = {{99.99, "99"}, {100.0, "100"}, {250.0, "100"}, {-3.0, "0"},
                                                       {std::numeric_limits<double>::quiet_NaN(), "0"}};
    for (const auto& [progress, spoken] : percents) {
        ctrl.snapshots[0].progress = progress;
        upload()->_refresh_queue();
        EXPECT_EQ(face_of(upload_rows()[0])->text(QAccessible::Name).toStdString(),
                  fmt::format("joba, 2.0 MB, Wartend, {} %", spoken)) << progress;
    }
    // Another reason for the same failure is heard as well.
    ctrl.snapshots[1].error_message = "Verbindung abgelehnt";
    // Only the reason changed, while name, size, state and progress are the same, so the refresh
    // has to compare the reason too.
    upload()->_refresh_queue();
    EXPECT_EQ(face_of(upload_rows()[1])->text(QAccessible::Description), "Verbindung abgelehnt");

    // Chosen, the row is checked, and only that one.
    QTest::mousePress(upload_rows()[0], Qt::LeftButton);
    EXPECT_TRUE(face_of(upload_rows()[0])->state().checked);
    EXPECT_FALSE(face_of(upload_rows()[1])->state().checked);
    QTest::mousePress(upload_rows()[1], Qt::LeftButton);
    EXPECT_FALSE(face_of(upload_rows()[0])->state().checked);
    EXPECT_TRUE(face_of(upload_rows()[1])->state().checked);
}

// Tab reaches each list at one row and leaves it with the next Tab; the arrows, Home and End move
// between the rows, Enter, Space and a screen reader select as a click does, and the single start
// then starts the chosen task. The row the keyboard is on shows the focus frame.
TEST_F(DashboardTest, KeysReachTheListMoveInItSelectAndStartTheChosenTask) {
    shown_in_german();
    for (const bool downloads : {false, true}) {
        SCOPED_TRACE(downloads ? "downloads" : "uploads");
        fill(downloads, 4);
        const std::vector<DashRow*> r = rows(downloads);
        ASSERT_EQ(r.size(), 4u);
        // The button in front of the list in the tab order, which gives both rounds the same
        // starting point.
        page->findChild<QPushButton*>("dashDlTabBtn")->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), r[0]);
        EXPECT_TRUE(face_of(r[0])->state().focused);
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), after_list(downloads));
        key(Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(focused(), r[0]);

        // Pairs a key with the row it must lead to, starting at row 0. The fourth Down and the Up
        // after Home stay where they are: the movement stops at the ends and does not wrap round.
        const std::pair<Qt::Key, int> moves[] = {{Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Down, 3},
                                                 {Qt::Key_Down, 3}, {Qt::Key_Home, 0}, {Qt::Key_Up, 0},
                                                 {Qt::Key_End, 3},  {Qt::Key_Up, 2}};
        for (const auto& [k, at] : moves) {
            key(k);
            EXPECT_EQ(focused(), r[at]) << QKeySequence(k).toString().toStdString();
        }
        // A key with a modifier is none of the list's.
        key(Qt::Key_Down, Qt::ControlModifier);
        EXPECT_EQ(focused(), r[2]);

        // The frame inside the row's border, in the accent.
        const QPoint ring(r[2]->width() / 2, 2);
        // The row is painted into an image and the pixel in the middle of its upper edge, two
        // below the top, is compared. There the frame is free of the texts and the bar.
        EXPECT_EQ(r[2]->grab().toImage().pixelColor(ring).name(), "#00d4ff");
        EXPECT_NE(r[1]->grab().toImage().pixelColor(ring).name(), "#00d4ff");

        EXPECT_FALSE(single(downloads)->isEnabled());
        key(Qt::Key_Space);
        // Row 2 shows the task with id 3.
        EXPECT_EQ(chosen(downloads), 3);
        EXPECT_TRUE(face_of(r[2])->state().checked);
        EXPECT_TRUE(single(downloads)->isEnabled());
        EXPECT_EQ(focused(), r[2]);
        // Tab comes back to the row it left.
        key(Qt::Key_Tab);
        key(Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(focused(), r[2]);

        key(Qt::Key_Up);
        key(Qt::Key_Return);
        EXPECT_EQ(chosen(downloads), 2);
        // Again on the chosen row: the upload list lets it go, the download list keeps it, as a click.
        key(Qt::Key_Space);
        EXPECT_EQ(chosen(downloads), downloads ? std::optional<int>(2) : std::nullopt);
        // A screen reader's press on a row the keyboard is not on, once its call has returned.
        face_of(r[3])->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // The screen reader's press is only queued by its call, so the choice has not changed yet.
        // It does with the events processed next.
        EXPECT_NE(chosen(downloads), 4);
        QCoreApplication::processEvents();
        EXPECT_EQ(chosen(downloads), 4);
        // The keyboard stays on its row, and Tab comes back to it; a click does the same.
        EXPECT_EQ(focused(), r[1]);
        // With the keyboard inside the list a click changes the choice only. The way back with Tab
        // still leads to row 1, not to the clicked row 0.
        QTest::mousePress(r[0], Qt::LeftButton);
        key(Qt::Key_Tab);
        key(Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(focused(), r[1]);
        // Task 1 is chosen after the click, so this press chooses task 4 anew. Had 4 still been
        // chosen, the upload list would have let it go.
        face_of(r[3])->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCoreApplication::processEvents();
        // The chosen row framed, the row the keyboard is on ringed.
        testing::save_screenshot(page.get(), downloads ? "focus_dash_row_download" : "focus_dash_row_upload");

        single(downloads)->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
        // Row 3 shows task 4, and the single start takes the chosen task, not the row the keyboard
        // is on, which is row 1.
        EXPECT_EQ(last_call(downloads), "start_single_task 4");
        EXPECT_FALSE(single(downloads)->isEnabled());
    }
}

// The list scrolls to the row the keyboard goes to.
TEST_F(DashboardTest, TheListScrollsToTheRowTheKeyboardIsOn) {
    shown_in_german();
    fill(false, DashListView::MAX_ROWS);
    const std::vector<DashRow*> r = upload_rows();
    ASSERT_EQ(r.size(), 15u);
    QCoreApplication::processEvents();  // the list laid out
    // The premise: the last row lies outside the part of the list that is seen. Without it, the
    // check after End would prove nothing.
    ASSERT_TRUE(r.back()->visibleRegion().isEmpty());
    page->findChild<QPushButton*>("dashDlTabBtn")->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    key(Qt::Key_End);
    EXPECT_EQ(focused(), r.back());
    // The whole row must be seen, not just an edge of it.
    EXPECT_EQ(r.back()->visibleRegion().boundingRect(), r.back()->rect());
    EXPECT_TRUE(r.front()->visibleRegion().isEmpty());
    key(Qt::Key_Home);
    EXPECT_EQ(r.front()->visibleRegion().boundingRect(), r.front()->rect());
}

// The keyboard stays with its task when a refresh moves it, goes to the row in the place of a task
// that left (the last row when the list got shorter) without ever leaving the list, and Tab comes
// back to the task it left, or to the row last pressed.
TEST_F(DashboardTest, TheFocusStaysWithItsTaskAcrossRefreshes) {
    shown_in_german();
    // Sees the events of the whole application and counts each time the focus lands on a widget
    // that is not a row, even for a moment. It returns false, so the events go on to their
    // receivers. Objects that are not widgets, such as the window's own handle, also get such
    // events and are left out.
    struct Watch : QObject {
        int elsewhere = 0;  // focus given to anything but a row
        bool eventFilter(QObject* obj, QEvent* event) override {
            if (event->type() == QEvent::FocusIn && obj->isWidgetType() && !qobject_cast<DashRow*>(obj)) ++elsewhere;
            return false;
        }
    };
    for (const bool downloads : {false, true}) {
        SCOPED_TRACE(downloads ? "downloads" : "uploads");
        fill(downloads, 5);
        // True when the focus is on a visible row that shows this task. It asks for the id,
        // because the same row widget may show another task after a refresh.
        auto on = [&](int id) {
            auto* row = qobject_cast<DashRow*>(focused());
            return row && row->isVisible() && row->task_id() == id;
        };
        QWidget* before = page->findChild<QPushButton*>("dashDlTabBtn");
        before->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Tab);
        key(Qt::Key_Down);
        key(Qt::Key_Down);
        key(Qt::Key_Space);
        ASSERT_TRUE(on(3));
        ASSERT_EQ(chosen(downloads), 3);

        Watch watch;
        qApp->installEventFilter(&watch);
        // Task 3 moves from row 2 to row 1, and both the focus and the checked state must move
        // with it.
        drop(downloads, 1);  // 2 3 4 5
        EXPECT_TRUE(on(3));
        EXPECT_EQ(focused(), rows(downloads)[1]);
        EXPECT_TRUE(face_of(rows(downloads)[1])->state().checked);
        // Now the focused task itself leaves. Row 1 is filled by task 4, which gets the focus.
        drop(downloads, 3);  // 2 4 5
        EXPECT_TRUE(on(4));
        key(Qt::Key_End);
        ASSERT_TRUE(on(5));
        // The last task leaves, so no row remains in its place, and the focus goes to the new last
        // row.
        drop(downloads, 5);  // 2 4
        EXPECT_TRUE(on(4));
        swap_first_two(downloads);  // 4 2
        EXPECT_TRUE(on(4));
        EXPECT_EQ(focused(), rows(downloads)[0]);
        // Removed before the focus is moved out of the list on purpose below, which must not be
        // counted.
        qApp->removeEventFilter(&watch);
        EXPECT_EQ(watch.elsewhere, 0);

        // Away from the list, Tab finds its task after a refresh, and the row a click chose.
        before->setFocus(Qt::TabFocusReason);
        // The list reorders while the focus is elsewhere. Tab must still enter at task 4, now in
        // row 1, and not at the row number it left.
        swap_first_two(downloads);  // 2 4
        key(Qt::Key_Tab);
        EXPECT_TRUE(on(4));
        before->setFocus(Qt::TabFocusReason);
        QTest::mousePress(rows(downloads)[0], Qt::LeftButton);
        // A click chooses a row without taking the focus, but with the keyboard outside the list
        // it sets the row where Tab enters next.
        EXPECT_EQ(focused(), before);
        key(Qt::Key_Tab);
        EXPECT_TRUE(on(2));

        // With no task left the focus goes on to the control after the list.
        drop(downloads, 2);
        drop(downloads, 4);
        EXPECT_TRUE(rows(downloads).empty());
        EXPECT_EQ(focused(), after_list(downloads));
    }
}

TEST_F(DashboardTest, Screenshot) {
    testing::apply_app_style();
    sys->disks[data_dir.string()] = DiskUsage{931 * GiB, 712 * GiB, 219 * GiB};
    const fs::path shm = tmp.path() / "shm";
    fs::create_directories(shm);
    // A folder of the test stands in for the memory file system, so the picture shows the RAM part
    // the same on each machine.
    page->disk_card()->shm_dir = shm;
    sys->disks[shm.string()] = DiskUsage{16 * GiB, 3 * GiB, 13 * GiB};
    config->set("ram_mode_enabled", true);
    config->set("watch_folders", Json::array({"/home/anna/Uploads/Incoming", "/mnt/media/Series/Watch",
                                              "/home/anna/Documents/Scans to archive/2025/Tax office/Receipts and invoices"}));
    config->set("watch_folders_disabled", Json::array({"/mnt/media/Series/Watch"}));
    page->refresh_watch_folders();
    struct Row { const char* name; long long size; TaskStatus status; double progress; const char* error; };
    const Row rows[] = {
        {"Nature.Documentary.S01.2160p.WEB-DL", 19778597437LL, TaskStatus::UPLOADING, 63.4, ""},
        {"Holiday Photos 2024", 3328599654LL, TaskStatus::PACKING, 22.0, ""},
        {"linux-distro-24.04.iso", 6302864998LL, TaskStatus::GENERATING_PAR2, 12.0, ""},
        {"Concert.Live.1080p.mkv", 8482560819LL, TaskStatus::COMPLETED, 100.0, ""},
        {"Backup_Projects_Q3", 956730982LL, TaskStatus::FAILED, 0.0, "Kein Upload-Provider konfiguriert"},
        {"Audiobook - The Long Road", 1288490188LL, TaskStatus::PENDING, 0.0, ""},
        {"Family.Videos.1998-2004", 24696061952LL, TaskStatus::PAUSED, 41.0, ""},
    };
    // The fields are filled through the reference right after the task is added, before the next
    // one is.
    for (const Row& r : rows) {
        UploadTaskSnapshot& s = task(r.status, r.error);
        s.original_name = r.name;
        s.source_path = fs::path("/home/anna/Uploads/Incoming") / r.name;
        s.file_size = r.size;
        s.progress = r.progress;
    }
    upload()->_refresh_queue();
    QTest::mousePress(upload_rows()[1], Qt::LeftButton);
    Q_EMIT ctrl.queue_stats_updated({{"total", 7}, {"active", 3}, {"pending", 2}, {"globally_paused", false}});
    // Emitted from the GUI thread, so the card has its new look as soon as this returns.
    Q_EMIT ctrl.vpn_status_changed({{"connected", true}, {"type", "wireguard"}, {"ip", "185.65.134.77 (Netherlands)"}});
    // Working files of a download and an upload, sparse so they cost no space.
    for (const auto& [rel, size] : {std::pair{"dl_temp/job-14/Nature.part01.rar", 734003200LL},
                                    std::pair{"temp/upload-9/vol.7z.001", 524288000LL}}) {
        fs::create_directories((data_dir / rel).parent_path());
        // resize_file needs a file that exists, so an empty one is made first. Together the two
        // are 700 and 500 MiB, which the cache line shows as 1.2 GB.
        std::ofstream(data_dir / rel).close();
        fs::resize_file(data_dir / rel, static_cast<uintmax_t>(size));
    }
    page->disk_card()->_refresh_disk();
    // The page was built before these files existed, so the size has to be measured again for the
    // picture.
    measure_cache();
    const fs::path shot = testing::save_page_screenshot(page.get(), "dashboard_tab", 1280, 860);
    EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace nimbex
