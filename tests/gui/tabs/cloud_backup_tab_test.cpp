// The cloud backup page offscreen: run control, settings through the real store, source rows,
// status labels, change scans, schedules, history table, restore checks and the screenshot.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/gui/tabs/cloud_backup_tab.h"
#include "src/i18n/translator.h"
#include "src/utils/text_format.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedDialogService;
using testing::ToolsTempDir;

// The real locale files, found from the test source folder, so expected texts come from the same
// tables the page uses.
const fs::path kLocales = fs::path(NIMBEX_TEST_SOURCE_DIR) / ".." / "src" / "i18n" / "locales";

// A backup worker that runs until the test lets it go.
class BlockingWorker : public BackupWorker {
public:
    BlockingWorker() : BackupWorker({}, {}, nullptr, {}) {}
    // Atomic because the test thread sets it while the worker thread reads it.
    std::atomic<bool> release{false};

protected:
    // Looks at release alone, every 10 ms, and never at a stop request. A test that starts this
    // worker must set release, or the thread never ends.
    void run() override {
        while (!release) msleep(10);
    }
};

// Builds the page on a real settings store in a temporary folder, with scripted dialog answers and
// a clock the tests move by hand. Tests put stored settings into cfg before make_page() when they
// check loading, then call the page's handlers directly and read its log. Work on other threads
// has to be waited for with wait_idle() before its results are read.
class CloudBackupPage : public ::testing::Test {
protected:
    // Widgets need the application object first, so it is set up before a test can build a page.
    void SetUp() override { testing::gui_app(); }

    std::unique_ptr<CloudBackupTab> make_page() {
        PageContext c;
        c.config = &cfg;
        c.translator = &tr;
        c.app_root = tmp / "app";  // no tools: a started run fails at once with "ALL"
        c.data_dir = tmp / "data";
        c.dialogs = &dialogs;
        auto page = std::make_unique<CloudBackupTab>(c);
        // The clock reads now at each call, so a test moves the page's time by changing the
        // member. The page must not outlive the fixture, whose address is captured.
        page->set_clock([this] { return now; });
        return page;
    }
    QString t(const char* key, const Json& v = Json::object()) { return QString::fromStdString(tr.t(key, v)); }
    // Empty lines are dropped, so indexes count lines with text. Calling back() on the result
    // needs at least one such line.
    static QStringList log_lines(CloudBackupTab& p) { return p._log_output->toPlainText().split('\n', Qt::SkipEmptyParts); }
    // Gives null when the widget at i is not a source row, as after the last source is removed. An
    // item must exist at i, since its widget is read unchecked.
    static SourceRow* row(CloudBackupTab& p, int i) {
        return qobject_cast<SourceRow*>(p._sources_container->itemAt(i)->widget());
    }
    // Waits for the scan, backup and restore threads, then lets their queued results reach the
    // page, and only then writes the settings, so that those results are in the file. On a timeout
    // the assert leaves this helper but not the calling test, which runs on and is marked failed.
    static void wait_idle(CloudBackupTab& p) {
        ASSERT_TRUE(testing::wait_until([&] { return !p.scan_running() && !p.backup_running() && !p.restore_running(); }));
        QCoreApplication::processEvents();
        p._flush_settings();
    }
    backup::Source source(const fs::path& path) {
        backup::Source s;
        s.path = path.string();
        return s;
    }

    // tmp must stay before cfg: members are built in this order, and cfg opens a folder inside it.
    ToolsTempDir tmp;
    ConfigManager cfg{tmp / "cfg"};
    Translator tr{kLocales, std::getenv("NIMBEX_TEST_LANG") ? std::getenv("NIMBEX_TEST_LANG") : "en"};
    ScriptedDialogService dialogs;
    // A fixed noon, so ages and dates come out the same on any day the tests run.
    double now = *text::parse_iso_naive("2026-06-15T12:00:00");
};

// Each refusal is met by mending just the cause of the one before: a running worker, no sources,
// none ticked, a blank password, two that differ. That fixes the order of the checks, not merely
// their presence.
TEST_F(CloudBackupPage, StartRefusesInOrderAndAsksBeforeAnotherPassword) {
    auto page = make_page();
    auto* blocker = new BlockingWorker;
    // Put in as the page's own worker, so the page takes a backup to be running without starting
    // one.
    page->_backup_worker = blocker;
    blocker->start();
    page->_start_backup();
    EXPECT_EQ(log_lines(*page).back(), t("bk.already_running"));
    blocker->release = true;
    // The thread must have ended before the next start, which would otherwise be refused again as
    // already running.
    blocker->wait();

    page->_start_backup();
    EXPECT_EQ(log_lines(*page).back(), t("bk.no_sources"));
    fs::create_directories(tmp / "one");
    fs::create_directories(tmp / "two");
    page->_backup_sources = {source(tmp / "one"), source(tmp / "two")};
    page->_backup_sources[0].compression = "Ultra";
    page->_refresh_sources();
    row(*page, 0)->_bk_checkbox->setChecked(false);
    row(*page, 1)->_bk_checkbox->setChecked(false);
    page->_start_backup();
    EXPECT_EQ(log_lines(*page).back(), t("bk.no_selected"));
    // From here "two" is the one ticked source, which is why the start line further down counts 1
    // and names that folder.
    row(*page, 1)->_bk_checkbox->setChecked(true);
    // Three blanks count as no password, and this is found before the two fields are compared.
    page->_bk_password->setText("   ");
    page->_bk_password2->setText("x");
    page->_start_backup();
    EXPECT_EQ(log_lines(*page).back(), t("bk.no_password"));
    // The blanks around the first entry are not the cause of the mismatch, the capital S is:
    // "secret" in the second field passes later with the blanks still there.
    page->_bk_password->setText(" secret ");
    page->_bk_password2->setText("Secret");
    page->_start_backup();
    EXPECT_EQ(log_lines(*page).back(), t("bk.pw_mismatch"));
    EXPECT_TRUE(cfg.get("backup_sources").is_null()) << "a refusal saves nothing";

    // A stored password, another one typed, three backups: the question comes; No cancels.
    cfg.set("backup_password", "old");
    // Three history entries give the count of 3 in the question, which warns that older backups
    // used another password.
    for (const char* n : {"a", "b", "c"}) page->_backup_history.put(n, {std::string("2026-01-01T00:00:00"), {}, false});
    page->_bk_password2->setText("secret");
    // Answers are queued before the call that opens the dialog, as the scripted service replies at
    // once.
    dialogs.buttons.push_back(QMessageBox::No);
    page->_start_backup();
    ASSERT_EQ(dialogs.calls_of("message").size(), 1u);
    EXPECT_EQ(dialogs.calls_of("message")[0].title, t("bk.pw_confirm_title"));
    EXPECT_EQ(dialogs.calls_of("message")[0].text, t("bk.pw_confirm_msg", {{"count", 3}}));
    EXPECT_EQ(log_lines(*page).back(), t("bk.backup_cancelled"));
    EXPECT_FALSE(page->backup_running());

    dialogs.buttons.push_back(QMessageBox::Yes);
    page->_start_backup();
    wait_idle(*page);
    const QStringList lines = log_lines(*page);
    // The start line is looked up because earlier refusals are still in the log; the folder, the
    // failure and its reason must follow it in this order.
    const int start = static_cast<int>(lines.indexOf(t("bk.starting", {{"count", 1}})));
    ASSERT_GE(start, 0) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[start + 1], "  📁 " + QString::fromStdString((tmp / "two").string()));
    EXPECT_EQ(lines[start + 2], t("bk.backup_failed", {{"name", "ALL"}}));
    EXPECT_TRUE(lines[start + 3].startsWith("  7zz binary not found: "));
    // The failed run leaves the older history entries in place.
    EXPECT_TRUE(page->_backup_history.find("a"));
}

// Settings go in before the page is built, since loading is what is tested; reading them back
// through new ConfigManager objects checks the file and not the page's memory.
TEST_F(CloudBackupPage, LoadsOldAndMixedFormsBuildsMissingSnapshotsAndSavesInOneForm) {
    tmp.write("docs/a.txt", "a");
    tmp.write("pics/2024/p.jpg", "jpg");
    tmp.write("pics/2025/q.jpg", "jpg");
    // Four entries of which two survive: a bare path string and an object with a path. The number
    // and the object without a path are dropped.
    cfg.set("backup_sources", Json::array({(tmp / "docs").string(),
                                            Json{{"path", (tmp / "pics").string()}, {"mode", "Ordner einzeln"}},
                                            42, Json{{"schedule", "Monatlich"}}}));
    // The key is the name of a subfolder of pics, so its date counts as the last backup of pics
    // itself.
    cfg.set("backup_history", Json{{"2025", {{"date", "2026-05-01T10:00:00"}, {"nzb", "/n/2025.nzb"}}}});
    cfg.set("backup_password", "kept");
    auto page = make_page();
    ASSERT_EQ(page->_backup_sources.size(), 2u);
    EXPECT_EQ(page->_bk_password->text(), "kept");
    EXPECT_EQ(page->_bk_password2->text(), "kept");
    EXPECT_EQ(page->_rs_password->text(), "kept");
    EXPECT_TRUE(page->_bk_save_pw->isChecked());
    EXPECT_EQ(page->_backup_sources[1].last_backup, "2026-05-01T10:00:00") << "taken from its subfolder's history";
    // The missing snapshot is built by a walk in the background, so it is there only after the
    // wait. It holds the two pictures; docs has no last backup and gets none.
    wait_idle(*page);
    ASSERT_TRUE(page->_backup_sources[1].has_snapshot());
    EXPECT_EQ(page->_backup_sources[1].snapshot->size(), 2u);
    EXPECT_FALSE(page->_backup_sources[0].has_snapshot()) << "never backed up: no baseline";

    // The walk's result was saved in the eleven-field form, the history whole.
    ConfigManager again(tmp / "cfg");
    // The bare path string is now an object like the other entry, so both old forms end in one.
    const Json stored = again.get("backup_sources");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].size(), 11u);
    EXPECT_EQ(stored[1]["snapshot"].size(), 2u);

    // A removed history entry stays removed after the next save.
    dialogs.buttons.push_back(QMessageBox::Yes);
    page->_remove_history_entry("2025");
    page->_flush_settings();
    EXPECT_TRUE(ConfigManager(tmp / "cfg").get("backup_history").empty());
    page->_bk_save_pw->setChecked(false);
    page->_save_config();
    page->_flush_settings();
    // The default "?" tells a key that is missing from one stored as an empty string: the password
    // must be overwritten with nothing.
    EXPECT_EQ(ConfigManager(tmp / "cfg").get_str("backup_password", "?"), "");
}

TEST_F(CloudBackupPage, RowsShowStoredValuesAndHandlersPassItemData) {
    backup::Source s = source(tmp / "Fotos");
    s.schedule = "Alle 24h";
    s.compression = "Max";  // unknown: the first entry shows, the record keeps it
    // Above the 2000 the spin box can show. The row shows 2000 while the record keeps 5000 until
    // the user changes the value.
    s.volume_mb = 5000;
    cfg.set("backup_sources", Json::array({backup::source_to_json(s)}));
    // Taken before the page exists. If filling the widgets set off their change handlers, the 2000
    // and the first compression entry would replace the stored values, and the comparison below
    // would fail.
    const std::string before = cfg.get("backup_sources").dump();
    auto page = make_page();
    SourceRow* r = row(*page, 0);
    EXPECT_EQ(r->_bk_schedule->currentIndex(), 1);
    EXPECT_EQ(r->_bk_compression->currentIndex(), 0);
    EXPECT_EQ(r->_bk_compression->currentText(), t("backup.comp_none"));
    EXPECT_EQ(r->_bk_volume->value(), 2000);
    page->_flush_settings();
    EXPECT_EQ(cfg.get("backup_sources").dump(), before) << "building rows saves nothing";
    EXPECT_TRUE(log_lines(*page).isEmpty());
    EXPECT_EQ(page->_backup_sources[0].compression, "Max");
    EXPECT_EQ(page->_backup_sources[0].volume_mb, 5000);

    r->_bk_schedule->setCurrentIndex(2);
    // The record takes the item's stored value, a fixed German word, and not its position or
    // translated label.
    EXPECT_EQ(page->_backup_sources[0].schedule, "Wöchentlich");
    EXPECT_EQ(log_lines(*page).back(), t("bk.schedule_changed", {{"name", "Fotos"}, {"label", "Wöchentlich"}}));
    // The first entry is logged by its translated label, since it stands for no schedule.
    r->_bk_schedule->setCurrentIndex(0);
    EXPECT_EQ(log_lines(*page).back(),
              t("bk.schedule_changed", {{"name", "Fotos"}, {"label", t("bk.sched_disabled").toStdString()}}));
    r->_bk_mode->setCurrentIndex(1);
    r->_bk_compression->setCurrentIndex(2);
    r->_bk_volume->setValue(250);
    EXPECT_EQ(page->_backup_sources[0].mode, "Alle zusammen");
    EXPECT_EQ(page->_backup_sources[0].compression, "Ultra");
    // Changes reach the file with the flush; the new manager below then reads what was really
    // written.
    page->_flush_settings();
    const Json stored = ConfigManager(tmp / "cfg").get("backup_sources")[0];
    EXPECT_EQ(stored["volume_mb"], 250);
    EXPECT_EQ(stored["mode"], "Alle zusammen");

    // The gear opens and closes this row's panel only.
    auto* gear = r->findChild<QPushButton*>("bkGearBtn");
    gear->click();
    // isHidden() tells the panel's own state. isVisible() would be false even for an open panel,
    // because the page itself is never shown here.
    EXPECT_FALSE(r->_bk_panel->isHidden());
    gear->click();
    EXPECT_TRUE(r->_bk_panel->isHidden());
}

TEST_F(CloudBackupPage, StatusLabelsAndTheirTooltipsShowOutsideNamesLiterally) {
    auto page = make_page();
    backup::Source changed = source(tmp / "a");
    // 77 changed files in 50 subfolders: the label gives the 50, and the tooltip lists the
    // subfolders and gives the 77 as the total.
    changed.has_changes = true;
    changed.change_count = 77;
    for (int i = 0; i < 49; ++i) changed.changed_subs.push_back("sub" + std::to_string(i));
    changed.changed_subs.push_back("<b>bold</b>");
    backup::Source whole = source(tmp / "b");
    // Changes flagged with a count of 0 and no subfolder: the label falls back to the file count.
    // Its last backup does not matter, as changes go before "backed up".
    whole.has_changes = true;
    whole.change_count = 0;
    whole.last_backup = "2026-01-01T00:00:00";
    backup::Source done = source(tmp / "c");
    done.last_backup = "2026-01-01T00:00:00";
    backup::Source fresh = source(tmp / "d");
    // An empty date is set but counts as never backed up, so this source shows ready and not
    // backed up.
    fresh.last_backup = "";
    page->_backup_sources = {changed, whole, done, fresh};
    page->_refresh_sources();
    struct Expect {
        QString text, tooltip;
        bool orange;
    };
    const std::vector<Expect> expected = {
        {t("bk.folder_count", {{"count", 50}}), {}, true},
        {t("bk.change_count", {{"count", 0}}), t("backup.tooltip_files_changed.other", {{"count", 0}}), true},
        {t("backup.status_backed_up"), t("backup.tooltip_no_changes"), false},
        {t("backup.status_ready"), t("backup.tooltip_no_backup_yet"), false},
    };
    for (int i = 0; i < 4; ++i) {
        QLabel* status = row(*page, i)->_bk_status;
        EXPECT_EQ(status->text(), expected[i].text) << i;
        // An empty expected tooltip means that the row's tooltip is checked piece by piece after
        // the loop, as for the first row.
        if (!expected[i].tooltip.isEmpty()) {
            EXPECT_EQ(status->toolTip(), expected[i].tooltip) << i;
        }
        EXPECT_EQ(status->styleSheet().contains("#ffab40"), expected[i].orange) << i;
    }
    const QString tip = row(*page, 0)->_bk_status->toolTip();
    EXPECT_TRUE(tip.contains("&lt;b&gt;bold&lt;/b&gt;")) << "escaped, so Qt shows it as text";
    // One bullet for each of the 50 subfolders, so the list is not shortened.
    EXPECT_EQ(tip.count(QStringLiteral("  • ")), 50);
    EXPECT_TRUE(tip.contains(t("backup.tooltip_files_total.other", {{"count", 77}}).toHtmlEscaped()));

    // The status refresh finds rows by their path; a row whose record went shows ready.
    page->_backup_sources.erase(page->_backup_sources.begin() + 2);
    page->_update_source_status_labels();
    EXPECT_EQ(row(*page, 2)->_bk_status->text(), t("backup.status_ready"));
}

TEST_F(CloudBackupPage, RemoveButtonDeletesItsOwnRowLater) {
    auto page = make_page();
    page->_backup_sources = {source(tmp / "x"), source(tmp / "y")};
    page->_refresh_sources();
    // A QPointer turns null when its object is destroyed, which lets the test see the moment of
    // deletion.
    QPointer<SourceRow> first = row(*page, 0);
    first->findChild<QPushButton*>("bkRemoveSource")->click();
    // The button belongs to the row, so deleting the row during the click would destroy the sender
    // while its signal is still running. The row leaves the layout at once and is deleted later.
    EXPECT_FALSE(first.isNull()) << "still alive inside its own click";
    ASSERT_EQ(page->_sources_container->count(), 1);
    EXPECT_EQ(row(*page, 0)->_bk_path, QString::fromStdString((tmp / "y").string()));
    EXPECT_EQ(log_lines(*page).back(), t("bk.folder_removed", {{"path", (tmp / "x").string()}}));
    // Deferred deletes are sent by name, because processEvents() does not carry them out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    row(*page, 0)->findChild<QPushButton*>("bkRemoveSource")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // With no source left the container still holds one widget, which is not a source row, and
    // asking for the selected sources must cope with it.
    ASSERT_EQ(page->_sources_container->count(), 1);
    EXPECT_FALSE(qobject_cast<SourceRow*>(page->_sources_container->itemAt(0)->widget()));
    EXPECT_TRUE(page->_get_selected_sources().isEmpty());
}

TEST_F(CloudBackupPage, ChangeScanRunsOffTheGuiThreadAndLogsOnlyOnFirstDetection) {
    tmp.write("src/a/one.txt", "1");
    tmp.write("src/top.txt", "t");
    backup::Source s = source(tmp / "src");
    // The baseline is taken before the files change, so the later scan has something to compare
    // with.
    s.snapshot = std::make_shared<const backup::Snapshot>(backup::create_snapshot(tmp / "src"));
    s.last_backup = "2026-06-01T00:00:00";
    // Its folder does not exist, so a scan cannot tell what changed; the stored flag and the count
    // of 9 have to stay.
    backup::Source gone = source(tmp / "missing");
    gone.snapshot = std::make_shared<const backup::Snapshot>(backup::Snapshot{{"f", {1, 1.0}}});
    gone.has_changes = true;
    gone.change_count = 9;
    cfg.set("backup_sources", backup::sources_to_json({s, gone}));
    auto page = make_page();
    // Lets any work begun by building the page finish before the files change, so the scan under
    // test is the one asked for below.
    wait_idle(*page);
    tmp.write("src/a/new.txt", "n");
    fs::remove(tmp / "src/top.txt");
    page->_check_folder_changes();
    // The scan may still run or may be done already; both are right, as its speed is not fixed.
    EXPECT_TRUE(page->scan_running() || page->_backup_sources[0].has_changes);
    wait_idle(*page);
    const auto& rec = page->_backup_sources[0];
    EXPECT_TRUE(rec.has_changes);
    // One file added in a and one removed at the top make 2. The removed one counts for the main
    // folder, which is listed before the subfolder.
    EXPECT_EQ(rec.change_count, 2);
    const std::string main = tr.t("bk.main_folder");
    EXPECT_EQ(rec.changed_subs, (std::vector<std::string>{main, "a"}));
    QStringList lines = log_lines(*page);
    // One line for each changed place: the main folder first, then a, whose line is checked in
    // full.
    ASSERT_EQ(lines.size(), 2);
    const std::string one_new = tr.t("bk.new_files", {{"count", 1}}) + " " + tr.t("bk.files_label");
    EXPECT_EQ(lines[1], t("bk.changes_sub", {{"parent", "src"}, {"sub", "a"}, {"detail", one_new}}));
    EXPECT_EQ(row(*page, 0)->_bk_status->text(), t("bk.folder_count", {{"count", 2}}));
    EXPECT_EQ(page->_backup_sources[1].change_count, 9) << "a missing folder is skipped";
    EXPECT_EQ(ConfigManager(tmp / "cfg").get("backup_sources")[0]["change_count"], 2);

    tmp.write("src/a/more.txt", "m");
    page->_check_folder_changes();
    wait_idle(*page);
    EXPECT_EQ(log_lines(*page).size(), 2) << "known changes are not logged again";
    // new.txt, more.txt and the removed top.txt: the count goes on rising although nothing more is
    // logged.
    EXPECT_EQ(page->_backup_sources[0].change_count, 3);
}

// The order of the sources decides: the manual one is passed over, then the first due source goes,
// although the next is due as well.
TEST_F(CloudBackupPage, SchedulerStartsOnlyTheFirstDueSourceAndWaitsAnHourAfterAFailure) {
    auto page = make_page();
    backup::Source manual = source(tmp / "m");
    manual.schedule = "Manuell";
    backup::Source first = source(tmp / "first");
    first.schedule = "Alle 24h";
    // Exactly 24 hours old, so the limit itself counts as due.
    first.last_backup = text::iso_naive(now - 24 * 3600);
    backup::Source second = source(tmp / "second");
    second.schedule = "Wöchentlich";
    page->_backup_sources = {manual, first, second};
    page->_check_scheduled_backups();
    // Compares the whole log: one line, so the second due source is not even mentioned while the
    // password is missing.
    EXPECT_EQ(log_lines(*page), QStringList{t("bk.sched_due_no_pw", {{"name", "first"}})});

    page->_bk_password->setText("pw");
    // The clock has not moved: the missing password did not count as a failure, or this source
    // would now have to wait.
    page->_check_scheduled_backups();
    EXPECT_EQ(log_lines(*page).back(), t("bk.sched_starting", {{"name", "first"}, {"schedule", "Alle 24h"}}));
    wait_idle(*page);  // no tools: the run fails with "ALL"
    page->_check_scheduled_backups();
    EXPECT_EQ(log_lines(*page).back(), t("bk.sched_starting", {{"name", "second"}, {"schedule", "Wöchentlich"}}))
        << "the failed source waits, the next due one goes";
    wait_idle(*page);
    now += 1800;
    const qsizetype before = log_lines(*page).size();
    page->_check_scheduled_backups();
    EXPECT_EQ(log_lines(*page).size(), before) << "both wait their hour";
    // 1800 and 1801 seconds make 3601, just past the hour. Both are due again and the earlier one
    // in the list goes first.
    now += 1801;
    page->_check_scheduled_backups();
    EXPECT_EQ(log_lines(*page).back(), t("bk.sched_starting", {{"name", "first"}, {"schedule", "Alle 24h"}}));
    wait_idle(*page);
}

TEST_F(CloudBackupPage, HistoryTableSortsSizesStatusesAndButtonsActOnTheirOwnUnit) {
    auto write_nzb = [&](const char* name, size_t bytes) { return tmp.write(name, std::string(bytes, 'x')).string(); };
    auto at = [&](double seconds_ago) { return text::iso_naive(now - seconds_ago); };
    // The entries are placed around this limit of 30 days, and their files around the rounding of
    // sizes to whole KB.
    cfg.set("backup_retention_days", 30);
    auto page = make_page();
    page->_backup_history.put("hour", {at(3600), write_nzb("h.nzb", 0), false});
    page->_backup_history.put("undated", {std::nullopt, write_nzb("u.nzb", 512), false});
    page->_backup_history.put("almost", {at(29 * 86400.0 + 23 * 3600), write_nzb("a.nzb", 1536), true});
    page->_backup_history.put("thirty", {at(30 * 86400.0), write_nzb("t.nzb", 2560), false});
    // Dated five hours ahead, as after a clock change, and its file is never written, so the size
    // shows a dash.
    page->_backup_history.put("ahead", {at(-5 * 3600), (tmp / "gone.nzb").string(), false});
    page->_backup_history.put("garbled", {std::string("someday"), std::nullopt, false});
    page->_refresh_history_table();
    QTableWidget* tbl = page->_bk_table;
    ASSERT_EQ(tbl->rowCount(), 6);
    auto cell = [&](int r, int c) { return tbl->item(r, c)->text(); };
    QStringList names;
    for (int r = 0; r < 6; ++r) names << cell(r, 0);
    // Newest first, with the unreadable date ahead of the real ones and the missing date at the
    // end.
    EXPECT_EQ(names, (QStringList{"garbled", "ahead", "hour", "almost", "thirty", "undated"}));
    EXPECT_EQ(cell(2, 1), "0 KB");
    EXPECT_EQ(cell(5, 1), "0 KB");
    // 1536 bytes are 1.5 KB and 2560 are 2.5 KB, and both show 2, since a half goes to the even
    // number. By the same rule 512 bytes show 0.
    EXPECT_EQ(cell(3, 1), "2 KB");
    EXPECT_EQ(cell(4, 1), "2 KB");
    EXPECT_EQ(cell(1, 1), "—");
    EXPECT_EQ(cell(0, 2), "?");
    EXPECT_EQ(cell(0, 3), "?");
    // Days left are the limit less the full days of age: an hour old gives 30 - 0 = 30, 29 days
    // and 23 hours give 30 - 29 = 1, and exactly 30 days give 0, which is expired.
    EXPECT_EQ(cell(2, 3), t("bk.days_left", {{"days", 30}}));
    EXPECT_EQ(cell(3, 3), t("bk.days_left", {{"days", 1}}));
    EXPECT_EQ(cell(4, 3), t("backup.status_expired"));
    EXPECT_EQ(cell(1, 3), t("backup.status_safe")) << "a few hours ahead: 31 days left";
    EXPECT_EQ(cell(2, 4), "100%");
    EXPECT_EQ(cell(2, 2), QString::fromStdString(text::strftime_naive("%d.%m.%Y %H:%M", now - 3600)));

    // Looks the button up at each call, as a pointer kept across a refresh could belong to a row
    // that is gone.
    auto button = [&](int r, const char* name) { return tbl->cellWidget(r, 5)->findChild<QPushButton*>(name); };
    EXPECT_EQ(button(3, "bkMuteBtn")->text(), "🔇");
    EXPECT_EQ(button(3, "bkMuteBtn")->toolTip(), t("backup.unmute_warning"));
    button(3, "bkMuteBtn")->click();  // "almost"
    EXPECT_FALSE(page->_backup_history.find("almost")->muted);
    EXPECT_EQ(log_lines(*page).back(), t("bk.unmuted", {{"name", "almost"}}));
    // After that refresh, a row's buttons still name their own unit.
    button(2, "bkMuteBtn")->click();  // "hour"
    EXPECT_TRUE(page->_backup_history.find("hour")->muted);
    EXPECT_FALSE(page->_backup_history.find("almost")->muted);
    dialogs.buttons.push_back(QMessageBox::No);
    button(4, "bkDelHistBtn")->click();  // "thirty", declined
    EXPECT_TRUE(page->_backup_history.find("thirty"));
    dialogs.buttons.push_back(QMessageBox::Yes);
    button(4, "bkDelHistBtn")->click();
    EXPECT_FALSE(page->_backup_history.find("thirty"));
    EXPECT_TRUE(fs::exists(tmp / "t.nzb")) << "the NZB file stays";
    // Six entries less the deleted "thirty".
    EXPECT_EQ(tbl->rowCount(), 5);
}

TEST_F(CloudBackupPage, RetentionLogAndRestoreChecks) {
    auto page = make_page();
    // 4970 days old with 30 left in the warning, so the limit with nothing set is 5000 days. The
    // date in the line is that of the backup, not of its expiry.
    page->_backup_history.put("old", {text::iso_naive(now - 4970 * 86400.0), std::string("/n/old.nzb"), false});
    page->_check_retention_warnings();
    const std::string date = text::strftime_naive("%d.%m.%Y", now - 4970 * 86400.0);
    EXPECT_EQ(log_lines(*page).back(), t("bk.retention_log", {{"name", "old"}, {"days", 30}, {"date", date}}));
    EXPECT_TRUE(log_lines(*page).back().startsWith("⚠"));
    page->_mute_retention("old");
    // Counted after muting, so a line that muting itself logs is not taken for a warning.
    const qsizetype n = log_lines(*page).size();
    page->_check_retention_warnings();
    EXPECT_EQ(log_lines(*page).size(), n);

    // As with the backup, each call mends one cause: no NZB file, then a blank password, then no
    // target folder.
    page->_start_restore();
    EXPECT_EQ(log_lines(*page).back(), t("bk.no_nzb"));
    page->_rs_nzb->setText(" /x/Docs_2026-01-01.nzb ");
    page->_rs_password->setText("   ");
    page->_start_restore();
    EXPECT_EQ(log_lines(*page).back(), t("bk.no_decrypt_pw"));
    page->_rs_password->setText("pw");
    page->_start_restore();
    EXPECT_EQ(log_lines(*page).back(), t("bk.no_dest"));
    page->_rs_dest->setText(QString::fromStdString((tmp / "restore").string()));
    page->_start_restore();
    wait_idle(*page);
    const QStringList lines = log_lines(*page);
    // The name comes from the path without the blanks typed around it.
    EXPECT_TRUE(lines.contains(t("bk.restore_started", {{"name", "Docs_2026-01-01.nzb"}})));
    // With the fields filled the restore does start, and it ends at the missing provider, so the
    // last line is read after the wait.
    EXPECT_EQ(lines.back(), "❌ " + t("bk.no_dl_provider")) << "no provider set up";
}

TEST_F(CloudBackupPage, PasswordGenerationAsksBeforeReplacingAndLogColoursFollowTheFirstSign) {
    cfg.set("backup_password", "stored");
    auto page = make_page();
    // One history entry together with the stored password is enough to make the page ask before
    // replacing it.
    page->_backup_history.put("x", {std::string("2026-01-01T00:00:00"), {}, false});
    dialogs.buttons.push_back(QMessageBox::No);
    page->_generate_password();
    EXPECT_EQ(page->_bk_password->text(), "stored");
    EXPECT_EQ(log_lines(*page).back(), t("bk.pw_change_cancelled"));
    dialogs.buttons.push_back(QMessageBox::Yes);
    page->_generate_password();
    EXPECT_EQ(page->_bk_password->text().size(), 24);
    // The second field is emptied, so the new password cannot pass as confirmed before it is typed
    // again, and the first shows it in plain text to be copied.
    EXPECT_TRUE(page->_bk_password2->text().isEmpty());
    EXPECT_EQ(page->_bk_password->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(page->_log_output->toPlainText().contains(page->_bk_password->text()));

    page->_log_output->clear();
    // The markup must come out as text: log lines are shown as HTML, so names with such signs have
    // to be escaped.
    page->_log("✅ ok <b>&</b>");
    // The blanks before the sign must not hide it from the choice of colour.
    page->_log("  ❌ indented");
    page->_log("⚠️ warn");
    // The prefix marks a translation key, and the page logs its text instead of the key.
    page->_log("__KEY__bk.all_done");
    const QString html = page->_log_output->toHtml();
    EXPECT_TRUE(page->_log_output->toPlainText().contains("✅ ok <b>&</b>"));
    EXPECT_EQ(log_lines(*page)[3], t("bk.all_done"));
    EXPECT_TRUE(html.contains("#00e676"));
    EXPECT_TRUE(html.contains("#ff5252"));
}

TEST_F(CloudBackupPage, ClosingThePageNeverDestroysARunningWorker) {
    auto page = make_page();
    auto* blocker = new BlockingWorker;  // ignores the stop request, like a unit still uploading
    // Shows whether the worker still exists after the page is gone; the bare pointer could not
    // tell.
    QPointer<BlockingWorker> alive(blocker);
    page->_backup_worker = blocker;
    blocker->start();
    // The worker is still running here. Destroying a running QThread ends the program, so the page
    // must leave it alive and have it deleted when it finishes.
    page.reset();  // waits its bound, then leaves the thread to end on its own
    ASSERT_FALSE(alive.isNull());
    EXPECT_TRUE(blocker->isRunning());
    blocker->release = true;
    EXPECT_TRUE(testing::wait_until([&] { return alive.isNull(); })) << "deleted once it ended";
}

TEST_F(CloudBackupPage, Screenshot) {
    testing::apply_app_style();
    for (const char* d : {"Dokumente/Verträge", "Fotos/2024", "Fotos/2025", "Projekte"}) fs::create_directories(tmp / d);
    backup::Source docs = source(tmp / "Dokumente");
    docs.last_backup = text::iso_naive(now - 86400);
    docs.schedule = "Wöchentlich";
    backup::Source fotos = source(tmp / "Fotos");
    fotos.last_backup = text::iso_naive(now - 3 * 86400);
    fotos.has_changes = true;
    fotos.changed_subs = {"2024", "2025"};
    fotos.change_count = 14;
    fotos.schedule = "Alle 24h";
    fotos.snapshot = std::make_shared<const backup::Snapshot>(backup::Snapshot{{"2024/a.jpg", {1, 1.0}}});
    backup::Source proj = source(tmp / "Projekte");
    cfg.set("backup_sources", backup::sources_to_json({docs, fotos, proj}));
    Json hist = Json::object();
    // units and ages belong together by index: "Projekte" is 40 days old and muted, and
    // "Rechnungen", at 4985 of 5000 days, has 15 left and brings up the retention warning.
    const char* units[] = {"Verträge", "2024", "2025", "Projekte", "Rechnungen"};
    const double ages[] = {86400, 3 * 86400, 3 * 86400 + 600, 40 * 86400, 4985 * 86400.0};
    for (int i = 0; i < 5; ++i) {
        const std::string nzb = tmp.write(std::string(units[i]) + ".nzb", std::string(3000 + i * 41000, 'x')).string();
        hist[units[i]] = {{"date", text::iso_naive(now - ages[i])}, {"nzb", nzb}, {"muted", i == 3}};
    }
    cfg.set("backup_history", hist);
    cfg.set("backup_retention_days", 5000);
    auto page = make_page();
    page->_refresh_history_table();
    page->_log(t("bk.starting", {{"count", 2}}));
    page->_log("  📁 " + QString::fromStdString((tmp / "Dokumente").string()));
    page->_log("🔐 Verträge...");
    page->_log(t("bk.backup_done", {{"name", "Verträge"}}));
    page->_log(t("bk.backup_failed", {{"name", "Projekte"}}));
    page->_log("  Upload incomplete: 41 of 57 articles posted");
    page->_check_retention_warnings();
    // In the window's page stack, as the user sees it.
    QStackedWidget stack;
    // This makes the stack the page's parent, although the unique_ptr still owns it; the end of
    // the test has to undo that.
    stack.addWidget(page.get());
    stack.resize(1000, 1420);
    stack.show();
    QCoreApplication::processEvents();
    const fs::path shot = testing::save_screenshot(&stack, "cloud_backup");
    EXPECT_TRUE(fs::exists(shot));
    // In the default window the page scrolls; the log and the history keep their full heights.
    stack.resize(1180, 800);
    QCoreApplication::processEvents();
    EXPECT_EQ(page->_log_output->height(), 180);
    EXPECT_EQ(page->_bk_table->height(), 220);
    stack.removeWidget(page.get());
    // removeWidget() leaves the stack as parent. The stack is destroyed before the unique_ptr and
    // would delete the page with it, and then the page would be deleted twice.
    page->setParent(nullptr);
    // Background work started by the page ends before the page and the temporary folder go.
    wait_idle(*page);
}

}  // namespace
}  // namespace nimbex
