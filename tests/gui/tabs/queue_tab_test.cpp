// The upload queue page with a fake controller that emits task_added and task_removed inside
// add_files and remove_task: drops and dialogs, the log rules and colours, deleting and clearing
// rows, the toggle button's states, statistics, automatic removal, the output folders, and a
// screenshot with realistic rows.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/gui/tabs/queue_tab.h"
#include "src/gui/widgets/queue_table.h"
#include "src/gui/widgets/speed_indicator.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppController;

// Each test gets a page over a temporary data folder, with scripted dialogs, a recording desktop
// opener and a fake controller in place of the real ones. Input goes in through drop events,
// button clicks or direct calls of the page's slots. What the page asks of the controller is read
// back from ctrl.calls as strings, and the state of its tasks lives in ctrl.snapshots. What the
// page shows is read from its child widgets, which are found by object name, and compared with
// texts from the same locale files.
class QueueTabTest : public ::testing::Test {
protected:
    // gui_app() comes first because Qt allows no widget without an application object, and the
    // configuration and translator must exist before ctx() takes their addresses.
    void SetUp() override {
        testing::gui_app();
        data_dir = tmp.path() / "data";
        fs::create_directories(data_dir);
        config = std::make_unique<ConfigManager>(tmp.path() / "cfg");
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", "en");
        page = std::make_unique<QueueTab>(ctx());
        page->set_controller(&ctrl);
    }
    // The context holds plain pointers into the fixture, so a second page built from it shares the
    // settings, dialogs and desktop with the first. Passing false leaves the translator null.
    PageContext ctx(bool with_translator = true) {
        PageContext c;
        c.config = config.get();
        c.translator = with_translator ? tr.get() : nullptr;
        c.data_dir = data_dir;
        c.dialogs = &dialogs;
        c.desktop = &desktop;
        return c;
    }
    // Expected texts are looked up by key with the same values the page should use, so rewording a
    // locale file does not break a test, while a wrong key or value does.
    QString t(const char* key, const Json& values = Json::object()) const { return QString::fromStdString(tr->t(key, values)); }

    QTextEdit* log() const { return page->findChild<QTextEdit*>("ulLog"); }
    // Splitting an empty text would give one empty string; skipping empty parts makes an empty
    // list mean that nothing was logged.
    QStringList lines() const { return log()->toPlainText().split('\n', Qt::SkipEmptyParts); }
    QString last_line() const { return lines().isEmpty() ? QString() : lines().last(); }
    // Reads the colour of the first piece of text in the last block, that is, of the line logged
    // last.
    QColor last_color() const {
        const QTextBlock block = log()->document()->lastBlock();
        return block.begin().fragment().charFormat().foreground().color();
    }
    QPushButton* button(const char* name) const { return page->findChild<QPushButton*>(name); }
    QLabel* label(const char* name) const { return page->findChild<QLabel*>(name); }

    void drop(const QList<QUrl>& urls) {
        drop_on(page.get(), urls);
    }
    // A drag enters, then drops, as the toolkit delivers a real one.
    static void drop_on(QWidget* target, const QList<QUrl>& urls) {
        // The events only point to this object. It can live on the stack because sendEvent()
        // delivers both of them before the function returns.
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent ev(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &ev);
    }
    // Makes a real file of four bytes below "in" and returns its path. A name such as "Season 1"
    // becomes a plain file too, not a folder.
    fs::path file(const std::string& name) {
        const fs::path p = tmp.path() / "in" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "data";
        return p;
    }
    static QUrl url(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); }

    testing::ToolsTempDir tmp;
    fs::path data_dir;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Translator> tr;
    testing::ScriptedDialogService dialogs;
    testing::RecordingDesktopOpener desktop;
    FakeAppController ctrl;
    // Declared last and therefore destroyed first, while the controller, translator, settings and
    // dialogs it points to still exist.
    std::unique_ptr<QueueTab> page;
};

TEST_F(QueueTabTest, DropOfThreePathsMakesOneCallNestedRowsAndOneCountLine) {
    const fs::path a = file("a.bin"), b = file("b.bin"), c = file("Season 1");
    // This task takes id 1. Its recorded call and its log line are cleared next, so the checks
    // below see the drop alone.
    ctrl.add_files({QString::fromStdString(b.string())});  // queued already: skipped by the controller
    ctrl.calls.clear();
    log()->clear();
    drop({url(a), QUrl("https://example.com/x.nzb"), url(b), url(c)});

    // The fake records one string per path, so a single call with three paths shows up as three
    // entries. The web link in the middle of the drop is left out and the order of the rest is
    // kept.
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"add_files " + a.string(), "add_files " + b.string(),
                                                    "add_files " + c.string()}));
    const QStringList l = lines();
    // Two lines come from task_added, emitted while add_files is still running, and the count line
    // follows once the call has returned. The repeated b.bin writes nothing: three paths less one
    // duplicate make the count of 2.
    ASSERT_EQ(l.size(), 3);
    EXPECT_EQ(l[0], t("upload.added_to_queue", {{"name", "a.bin"}, {"size", "0 B"}}));
    EXPECT_EQ(l[1], t("upload.added_to_queue", {{"name", "Season 1"}, {"size", "0 B"}}));
    // The line counts the tasks made, not the paths dropped.
    EXPECT_EQ(l[2], t("upload.drop_added", {{"count", 2}}));
    EXPECT_EQ(page->table()->task_ids(), (std::vector<int>{1, 2, 3}));

    // A drop of a web link alone passes nothing.
    ctrl.calls.clear();
    drop({QUrl("https://example.com/x.nzb")});
    EXPECT_TRUE(ctrl.calls.empty());
}

TEST_F(QueueTabTest, DragLooksAndDropsBeforeAController) {
    QLabel* hint = label("ulDropHint");
    // The idle look is taken from the widget itself, so the test checks that it comes back,
    // whatever the style is.
    const QString idle = hint->styleSheet();
    QMimeData text;
    // Plain text carries no URLs, so the page must refuse the drag and leave the hint as it was.
    text.setText("just text");
    QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(page.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_EQ(hint->styleSheet(), idle);

    QMimeData files;
    files.setUrls({url(file("x.bin"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(page.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(hint->styleSheet().contains("#00d4ff"));
    // A drag that leaves without dropping must undo the highlight as well, or the hint would stay
    // lit.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(page.get(), &leave);
    EXPECT_EQ(hint->styleSheet(), idle);

    // This page never gets a controller, so there is nobody to hand the path to: the drop writes
    // no line and still ends with the idle hint.
    QueueTab bare(ctx());
    drop_on(&bare, {url(file("y.bin"))});
    EXPECT_EQ(bare.findChild<QLabel*>("ulDropHint")->styleSheet(), idle);
    EXPECT_TRUE(bare.findChild<QTextEdit*>("ulLog")->toPlainText().isEmpty());
}

TEST_F(QueueTabTest, DialogsHandTheirPathsOverInOneCall) {
    // Dialog answers are queued before the call that opens the dialog, because the slot asks and
    // goes on within the same call.
    dialogs.file_lists.push_back({"/x/1.bin", "/x/2.bin"});
    page->_add_files_dialog();
    // An empty list is what a cancelled file dialog returns; no entry for it may appear between
    // 2.bin and the folder.
    dialogs.file_lists.push_back({});
    page->_add_files_dialog();
    // The folder dialog takes its answer from the single-path queue, not from the lists.
    dialogs.files.push_back("/x/folder");
    page->_add_folder_dialog();
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"add_files /x/1.bin", "add_files /x/2.bin", "add_files /x/folder"}));
    EXPECT_EQ(dialogs.calls_of("open_files").at(0).title, t("upload.select_files"));
}

TEST_F(QueueTabTest, DeleteSelectedRemovesThroughTheControllerWithNestedLines) {
    // With no row checked, the page only writes a hint and asks nothing of the controller.
    page->_delete_selected();
    EXPECT_EQ(last_line(), t("upload.none_selected"));
    ctrl.add_files({"/in/1", "/in/2", "/in/3", "/in/4"});
    // Row 3 stays unchecked and must be the only one left.
    for (int id : {1, 2, 4}) page->table()->set_checked(id, true);
    log()->clear();
    ctrl.calls.clear();
    page->_delete_selected();
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"remove_task 1", "remove_task 2", "remove_task 4"}));
    const QStringList l = lines();
    // The controller emits task_removed inside remove_task, so the three removal lines come before
    // the summary: 3 + 1 = 4, with the summary at index 3.
    ASSERT_EQ(l.size(), 4);
    EXPECT_EQ(l[0], t("upload.task_removed", {{"id", 1}}));
    EXPECT_EQ(l[3], t("upload.entries_removed", {{"count", 3}}));
    EXPECT_EQ(page->table()->task_ids(), (std::vector<int>{3}));
}

TEST_F(QueueTabTest, StatusLogRulesAndColours) {
    // The name holds a tag and an ampersand, so a log that took its input as HTML would show
    // something other than the expected line.
    ctrl.add_files({"/in/<b>bold & co.mkv"});
    struct Case {
        QString status;
        QString line;  // empty: no line
        QColor color;
    };
    const QColor green("#00e676"), red("#ff5252"), grey("#8888aa");
    const Json v{{"id", 1}, {"name", "<b>bold & co.mkv"}};
    // The failure line carries the whole status text, so its values need one entry more than the
    // other lines.
    Json failed = v;
    failed["status"] = "Failed: 3 Artikel fehlen";
    // Known words map to a translated line. A status that starts with the check mark is passed on
    // as it is, indented by three spaces, and other words such as "Downloading" write nothing.
    const Case cases[] = {
        {"Completed", t("upload.task_completed", v), green},
        {"completed", "", {}},  // case-sensitive
        {"Failed: 3 Artikel fehlen", t("upload.task_failed", failed), red},
        {"Processing", t("upload.task_processing", v), grey},
        {"Uploading", t("upload.task_uploading", v), grey},
        {"Packing", t("upload.task_packing", v), grey},
        {"Generating PAR2", t("upload.task_par2", v), grey},
        {QString::fromUtf8("\u2705 Upload: 40/40 Artikel"), QString::fromUtf8("   \u2705 Upload: 40/40 Artikel"), grey},
        {"Downloading", "", {}},
    };
    for (const Case& c : cases) {
        // Clearing before each report makes the last line belong to this case, and an empty log
        // prove that the case wrote nothing.
        log()->clear();
        page->_on_task_updated(1, c.status, -1, "");
        if (c.line.isEmpty()) {
            EXPECT_TRUE(lines().isEmpty()) << c.status.toStdString();
            continue;
        }
        // The name is shown as written: markup in it is not interpreted.
        EXPECT_EQ(last_line(), c.line) << c.status.toStdString();
        EXPECT_EQ(last_color(), c.color) << c.status.toStdString();
    }
    // Progress-only reports move the bar and write nothing; an unknown id is named by its number.
    log()->clear();
    page->_on_task_updated(1, "", 42.5, "");
    EXPECT_EQ(page->table()->progress_value(1), 42.5);
    EXPECT_TRUE(lines().isEmpty());
    // No task 77 was ever added, so there is no row to take a name from.
    page->_on_task_updated(77, "Packing", -1, "");
    EXPECT_EQ(last_line(), t("upload.task_packing", {{"id", 77}, {"name", "#77"}}));
    // Only the first character picks the colour.
    page->_log(QString::fromUtf8("\u26A0 warning"));
    EXPECT_EQ(last_color(), red);
    // One leading space is enough to turn the same warning grey. The same rule keeps the indented
    // upload line above grey although it contains a check mark.
    page->_log(QString::fromUtf8(" \u26A0 warning"));
    EXPECT_EQ(last_color(), grey);
}

TEST_F(QueueTabTest, CompletedUploadsLeaveAfterTheDelayWhenTheSettingIsOn) {
    // Shortens the wait before removal so the test need not sit through the normal delay.
    page->auto_remove_delay_ms = 30;
    ctrl.add_files({"/in/a", "/in/b"});
    config->set("auto_remove_completed_uploads", true);
    page->_on_task_updated(1, "Completed", 100, "");
    // Switched off while the removal of row 1 is still pending. That row leaves all the same, so
    // the setting counts at the moment the report arrives, not when the delay ends.
    config->set("auto_remove_completed_uploads", false);
    page->_on_task_updated(2, "Completed", 100, "");
    ASSERT_TRUE(testing::wait_until([&] { return !page->table()->row_of(1); }));
    EXPECT_EQ(last_line(), t("upload.task_removed", {{"id", 1}}));
    // 80 ms is well past the delay of 30 ms, so a removal wrongly planned for row 2 would have
    // happened by now.
    QTest::qWait(80);
    EXPECT_TRUE(page->table()->row_of(2));
    // The task has left the controller too, not just the table.
    EXPECT_EQ(ctrl.snapshots.size(), 1u);
}

TEST_F(QueueTabTest, ToggleButtonStatesFromClicksAndStatistics) {
    QPushButton* toggle = button("ulStartQueueBtn");
    EXPECT_EQ(toggle->text(), t("upload.start_all"));
    // The first click on a queue that was never started counts as a start: it calls resume_all,
    // but logs "started" rather than "resumed".
    toggle->click();
    EXPECT_EQ(ctrl.calls.back(), "resume_all");
    EXPECT_EQ(last_line(), t("upload.queue_started"));
    EXPECT_EQ(toggle->text(), t("upload.pause_all"));
    EXPECT_TRUE(toggle->styleSheet().contains("#ff9800"));
    toggle->click();
    EXPECT_EQ(ctrl.calls.back(), "pause_all");
    EXPECT_EQ(toggle->text(), t("upload.resume_all"));
    EXPECT_TRUE(toggle->styleSheet().contains("#4caf50"));
    // After a pause the same button resumes, and only the log line tells this from the first
    // start.
    toggle->click();
    EXPECT_EQ(last_line(), t("upload.queue_resumed"));

    // A pause made elsewhere reaches the button through the statistics, without a click.
    QueueTab fresh(ctx());
    fresh.set_controller(&ctrl);
    fresh.update_stats({{"globally_paused", false}});
    EXPECT_FALSE(fresh.is_paused());
    EXPECT_EQ(fresh.findChild<QPushButton*>("ulStartQueueBtn")->text(), t("upload.pause_all"));
    // No click has started this page, so a global pause takes its button back to "start all". The
    // page above, which was started by a click, showed "resume all" after its pause.
    fresh.update_stats({{"globally_paused", true}});
    EXPECT_FALSE(fresh.has_started());
    EXPECT_EQ(fresh.findChild<QPushButton*>("ulStartQueueBtn")->text(), t("upload.start_all"));
}

TEST_F(QueueTabTest, StatisticsTexts) {
    // The fraction of a second is cut, not rounded: 125.7 s is 2 min 5 s, where rounding would
    // give 00:02:06. The speed is divided by 1024 twice: 1572864 / 1048576 = 1.5.
    page->update_stats({{"remaining_gb", 1.25}, {"eta_seconds", 125.7}, {"total_speed_bps", 1572864.0},
                        {"globally_paused", true}});
    EXPECT_EQ(label("ulRemainingLabel")->text(), t("upload.remaining", {{"gb", "1.25"}}));
    EXPECT_EQ(label("ulEtaLabel")->text(), t("upload.eta", {{"time", "00:02:05"}}));
    EXPECT_EQ(page->findChild<SpeedIndicator*>("ulSpeed")->text(), "1.5 MB/s");
    // 360000 / 3600 = 100, so hours neither wrap at 24 nor stop at two digits.
    page->update_stats({{"eta_seconds", 360000}});
    EXPECT_EQ(label("ulEtaLabel")->text(), t("upload.eta", {{"time", "100:00:00"}}));
    // Missing values count as zero and a missing pause flag as not paused, so nothing from the
    // earlier reports stays on display.
    page->update_stats({});
    EXPECT_EQ(label("ulRemainingLabel")->text(), t("upload.remaining", {{"gb", "0"}}));
    EXPECT_EQ(label("ulEtaLabel")->text(), t("upload.eta", {{"time", "00:00:00"}}));
    EXPECT_FALSE(page->is_paused());
}

TEST_F(QueueTabTest, ClearingFinishedRowsTakesTheTasksOutOfTheQueue) {
    page->_clear_completed();
    EXPECT_EQ(last_line(), t("upload.no_completed"));
    // The tasks get ids 1, 2 and 3 and sit at snapshots 0, 1 and 2, so the two snapshots marked
    // below belong to ids 1 and 3.
    ctrl.add_files({"/in/a", "/in/b", "/in/c"});
    // The queue has marked them done when their report arrives.
    ctrl.snapshots[0].status = TaskStatus::COMPLETED;
    ctrl.snapshots[2].status = TaskStatus::COMPLETED;
    page->_on_task_updated(1, "Completed", 100, "");
    page->_on_task_updated(3, "Completed", 100, "");
    page->_clear_completed();
    EXPECT_EQ(last_line(), t("upload.cleared_done", {{"count", 2}}));
    EXPECT_EQ(page->table()->task_ids(), (std::vector<int>{2}));
    // Clearing must remove the tasks from the controller as well. If it only took the rows away,
    // the controller would still skip /in/a as a duplicate.
    ASSERT_EQ(ctrl.snapshots.size(), 1u);
    // The same file dropped again is a new task, not a hidden duplicate.
    EXPECT_EQ(ctrl.add_files({"/in/a"}).size(), 1u);
}

// A row is grouped by its task's own state: a status in the user's language or in other words
// neither leaves a failed task glowing as running nor hides a finished one from "clear".
TEST_F(QueueTabTest, RowsFollowTheTasksStateNotItsWords) {
    struct Case {
        // The state goes into the controller's snapshot while the words travel in the report. The
        // two looks and the flag say what the row must show for that state.
        TaskStatus state;
        const char* words;
        ButtonLook play;
        ButtonLook pause;
        bool completed;
    };
    const Case cases[] = {
        {TaskStatus::FAILED, "Kein Upload-Provider konfiguriert", ButtonLook::Default, ButtonLook::Default, false},
        {TaskStatus::COMPLETED, "Fertig", ButtonLook::Default, ButtonLook::Default, true},
        {TaskStatus::UPLOADING, "Wird hochgeladen", ButtonLook::PlayGlow, ButtonLook::Default, false},
        {TaskStatus::PAUSED, "Angehalten", ButtonLook::Default, ButtonLook::PauseGlow, false},
        // Words that read "completed" do not finish a task that is still running.
        {TaskStatus::PACKING, "Packing completed parts", ButtonLook::PlayGlow, ButtonLook::Default, false},
    };
    for (const Case& c : cases) {
        // The words double as the path, which keeps the paths distinct, so no case is skipped as
        // already queued.
        const int id = ctrl.add_files({QString::fromUtf8(c.words)}).front();
        // Each row is first reported as uploading, so a case that expects the default look also
        // shows that the glow goes out again.
        ctrl.snapshots.back().status = TaskStatus::UPLOADING;
        page->_on_task_updated(id, "Uploading", 10, "");
        // The snapshot changes before the report is sent, because the page goes by the task's
        // state when the report reaches it.
        ctrl.snapshots.back().status = c.state;
        page->_on_task_updated(id, QString::fromUtf8(c.words), -1, "");
        EXPECT_EQ(page->table()->play_look(id), c.play) << c.words;
        EXPECT_EQ(page->table()->pause_look(id), c.pause) << c.words;
        // Rows of earlier cases stay in the table, so the list is searched for this id instead of
        // being compared as a whole.
        const std::vector<int> done = page->table()->completed_ids();
        EXPECT_EQ(std::find(done.begin(), done.end(), id) != done.end(), c.completed) << c.words;
    }
}

TEST_F(QueueTabTest, RowActionsAndTheirLines) {
    ctrl.add_files({"/in/a", "/in/b"});
    // Starting one task and lifting its pause are different requests: this one reaches
    // start_single_task, the next one resume_task.
    page->_resume_single_task(1);
    EXPECT_EQ(ctrl.calls.back(), "start_single_task 1");
    EXPECT_EQ(last_line(), t("upload.task_started", {{"id", 1}}));
    page->_unpause_task(1);
    EXPECT_EQ(ctrl.calls.back(), "resume_task 1");
    log()->clear();
    page->_remove_single_task(2);
    // The first line comes from the controller's signal during the removal, the second from the
    // row action once the removal is done.
    EXPECT_EQ(lines(), (QStringList{t("upload.task_removed", {{"id", 2}}), t("upload.task_deleted", {{"id", 2}})}));
    EXPECT_FALSE(page->table()->row_of(2));
    // The table's pause request goes to the controller directly.
    Q_EMIT page->table()->task_pause_requested(1);
    EXPECT_EQ(ctrl.calls.back(), "pause_task 1");
}

TEST_F(QueueTabTest, OutputFoldersAreCreatedAndOnlyFoldersAreOpened) {
    // A setting of nothing but spaces counts as unset, so the folder falls back to "nzb" below the
    // data folder.
    config->set("nzb_output_dir", "   ");
    page->_open_nzb_folder();
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened[0], "folder " + (data_dir / "nzb").string());
    EXPECT_TRUE(fs::is_directory(data_dir / "nzb"));

    // None of the three levels exists yet, so opening the folder has to create the whole chain.
    const fs::path nested = tmp.path() / "out" / "deep" / "maps";
    config->set("mapping_output_dir", nested.string());
    page->_open_mapping_folder();
    EXPECT_EQ(desktop.opened.back(), "folder " + nested.string());
    EXPECT_TRUE(fs::is_directory(nested));

    // A setting that names a file is refused: the desktop would run it.
    const fs::path script = file("run-me.sh");
    config->set("nzb_output_dir", script.string());
    page->_open_nzb_folder();
    // Still the two folders opened above: the refused path never reached the desktop.
    EXPECT_EQ(desktop.opened.size(), 2u);
    EXPECT_EQ(last_line(), t("upload.not_a_folder", {{"path", script.string()}}));
    EXPECT_EQ(last_color(), QColor("#ff5252"));
}

TEST_F(QueueTabTest, ClearButtonFollowsTheAutoRemoveSetting) {
    QPushButton* clear = button("ulClearDoneBtn");
    EXPECT_TRUE(clear->isEnabled());
    config->set("auto_remove_completed_uploads", true);
    // The button picks up the setting when the page is shown. Showing a visible widget again sends
    // no new show event, hence the hide() before the second change.
    page->show();
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_EQ(clear->toolTip(), t("upload.auto_remove_active"));
    page->hide();
    config->set("auto_remove_completed_uploads", false);
    page->show();
    EXPECT_TRUE(clear->isEnabled());
    EXPECT_TRUE(clear->toolTip().isEmpty());

    // Without a translator every text is its key.
    QueueTab bare(ctx(false));
    EXPECT_EQ(bare.findChild<QLabel*>("ulRemainingLabel")->text(), "queue.remaining");
    EXPECT_EQ(bare.findChild<QPushButton*>("ulDeleteSelBtn")->text(), QString::fromUtf8("\U0001F5D1  queue.delete_selected"));
}

TEST_F(QueueTabTest, Screenshot) {
    testing::apply_app_style();
    const char* names[] = {"Nature.Documentary.S01.2160p.WEB-DL", "Holiday Photos 2024", "linux-distro-24.04.iso",
                           "Concert.Live.1080p.mkv", "Backup_Projects_Q3", "Audiobook - The Long Road"};
    const char* sizes[] = {"18.42 GB", "3.1 GB", "5.87 GB", "7.9 GB", "912.4 MB", "1.2 GB"};
    // The rows are added through the page's slot, so the fake controller holds no tasks for these
    // ids.
    for (int i = 0; i < 6; ++i) page->_on_task_added(i + 1, names[i], sizes[i]);
    page->_on_task_updated(1, "Completed", 100.0, QString::fromUtf8("\u2014"));
    page->_on_task_updated(2, "Uploading", 63.4, "42.7 MB/s");
    page->_on_task_updated(3, "Generating PAR2", 12.0, "");
    page->_on_task_updated(4, "Paused", 35.5, "");
    page->_on_task_updated(5, "Failed: Kein Upload-Provider konfiguriert", -1, QString::fromUtf8("\u2014"));
    // 44774195 / 1048576 is about 42.7, which matches the speed in the only uploading row, and
    // 1843 s reads as 00:30:43.
    page->update_stats({{"remaining_gb", 17.85}, {"eta_seconds", 1843}, {"total_speed_bps", 44774195.0},
                        {"globally_paused", false}});
    // Row 6 got no report, so the picture also shows a row as it was added, with its box checked.
    page->table()->set_checked(6, true);
    // The test only asks that the picture was written; its content is not compared with anything.
    const fs::path shot = testing::save_page_screenshot(page.get(), "queue_tab", 1200, 860);
    EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace nimbex
