// The download page without a news server: the queue file, the outcome of a finished run, the
// disk guard, editing, formatting, the log, the web import and NZBLNK resolution against local
// HTTPS fixtures, the clipboard, and the page's picture.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/http_client.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "tests/gui/tabs/download_tab_test.h"
#include "tests/support/held_delivery_step.h"
#include "tests/support/https_test_server.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/test_ca.h"

namespace nimbex::testing {
namespace {

namespace fs = std::filesystem;
using Probe = DownloadTabProbe;
using test::RecordingHttpServer;
using test::shared_test_ca;

// ---------------------------------------------------------------------------- queue file

TEST_F(DownloadPageTest, QueueFileIsExactPrivateAndHoldsOnlyWaitingJobs) {
    const fs::path in = dir / "in";
    const fs::path a = write_nzb(in / "Zo\u00eb {{ p\u00e4ss }}.nzb", {100});
    const fs::path b = write_nzb(in / "plain.nzb", {});
    auto& tab = make_page();
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string())));
    // The name's password went with the job; the name lost its tag.
    ASSERT_EQ(tab.queue().size(), 1u);
    EXPECT_EQ(tab.queue()[0].name, "Zo\u00eb");
    EXPECT_EQ(tab.queue()[0].password, "p\u00e4ss");
    // A file handed over is no job of the fields: what the user typed stays for the user's own.
    Probe::pw_field(tab)->setText("  typed  ");
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(b.string())));
    EXPECT_EQ(tab.queue()[1].password, "");
    EXPECT_EQ(Probe::pw_field(tab)->text(), "  typed  ");
    EXPECT_TRUE(Probe::nzb_field(tab)->text().isEmpty());

    const std::string cache = (dir / "nzb_cache").string(), out = (dir / "out").string();
    const std::string want = "[\n  {\n    \"nzb\": \"" + cache +
                             "/Zo\\u00eb {{ p\\u00e4ss }}.nzb\",\n    \"name\": \"Zo\\u00eb\",\n    \"output_dir\": \"" +
                             out + "\",\n    \"password\": \"p\\u00e4ss\"\n  },\n  {\n    \"nzb\": \"" + cache +
                             "/plain.nzb\",\n    \"name\": \"plain\",\n    \"output_dir\": \"" + out +
                             "\",\n    \"password\": \"\"\n  }\n]";
    const fs::path file = dir / "dl_queue.json";
    EXPECT_EQ(read_file(file), want);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Finished jobs are not written: a restart never downloads them again.
    Probe::job(tab, 0).status = DL_COMPLETED;
    Probe::job(tab, 1).status = DL_EXTRACT_WARN;
    tab._save_dl_queue();
    EXPECT_EQ(read_file(file), "[]");
}

TEST_F(DownloadPageTest, RestoreOfAGoodQueueWritesAndSaysNothing) {
    const fs::path a = write_nzb(dir / "keep" / "a.nzb", {1073741824LL});
    const fs::path c = write_nzb(dir / "keep" / "c {{ pw }}.nzb", {});
    std::ofstream(dir / "keep" / "c {{ pw }}.nzb", std::ios::app) << std::string(524288 - 300, ' ');
    const std::string file = json_dump(Json::array({
        Json{{"nzb", a.string()}, {"name", "\u00c4rger\n\u202E"}, {"output_dir", ""}, {"password", "s\u00e9cret"}},
        Json{{"nzb", c.string()}, {"name", ""}, {"output_dir", "/else/where"}},
    }));
    atomic_write_file(dir / "dl_queue.json", file);
    auto& tab = make_page();
    ASSERT_EQ(tab.queue().size(), 2u);
    EXPECT_EQ(tab.queue()[0].id, 1);
    EXPECT_EQ(tab.queue()[0].name, "\u00c4rger__");  // a stored name shows no control character
    EXPECT_EQ(tab.queue()[0].password, "s\u00e9cret");
    EXPECT_EQ(tab.queue()[0].output_dir, (dir / "out").string());
    EXPECT_EQ(tab.queue()[0].size, 1073741824LL);
    EXPECT_EQ(tab.queue()[1].id, 2);
    EXPECT_EQ(tab.queue()[1].name, "c");  // the stem without its password tag
    EXPECT_EQ(tab.queue()[1].output_dir, "/else/where");
    EXPECT_FALSE(tab.queue()[1].status.has_value());
    EXPECT_EQ(tab.next_id(), 3);
    EXPECT_EQ(tab.table()->task_count(), 2);
    EXPECT_EQ(tab.table()->status_text(1), "Pending");
    // Restoring writes nothing and says nothing in the page log.
    EXPECT_EQ(read_file(dir / "dl_queue.json"), file);
    EXPECT_EQ(log_text(), "");

    page.reset();
    atomic_write_file(dir / "dl_queue.json", "[]");
    EXPECT_TRUE(make_page().queue().empty());
}

// Entries that cannot become jobs: every usable job still comes back, the file as read is kept
// aside (their passwords with it), each is named in a WARNING, and only then is the queue saved.
TEST_F(DownloadPageTest, RestoreTakesEveryUsableJobAndKeepsTheRestAsideByName) {
    const fs::path a = write_nzb(dir / "keep" / "a.nzb", {100});
    const fs::path c = write_nzb(dir / "keep" / "c {{ tagpw }}.nzb", {});
    const struct {
        Json entry;
        const char* why;  // "" for a usable job
    } cases[] = {
        {Json{{"nzb", a.string()}, {"name", "A"}, {"output_dir", ""}, {"password", "pa"}}, ""},
        {Json(5), "not an object"},
        {Json::array({a.string()}), "not an object"},
        {Json{{"name", "no nzb"}, {"password", "p3"}}, "no NZB path"},
        {Json{{"nzb", ""}, {"password", "p4"}}, "no NZB path"},
        {Json{{"nzb", 7}, {"password", "p5"}}, "the NZB path is not text"},
        {Json{{"nzb", c.string()}, {"password", 12}}, "password is not text"},
        {Json{{"nzb", c.string()}, {"output_dir", Json::array()}}, "output_dir is not text"},
        {Json{{"nzb", (dir / "gone.nzb").string()}, {"password", "p8"}}, "its NZB file is gone"},
        {Json{{"nzb", c.string()}, {"name", ""}, {"output_dir", "/else/where"}, {"password", "pc"}}, ""},
    };
    Json saved = Json::array();
    for (const auto& k : cases) saved.push_back(k.entry);
    const std::string file = json_dump(saved);
    atomic_write_file(dir / "dl_queue.json", file);
    log_capture_start();
    auto& tab = make_page();
    const std::string program_log = log_capture_take();
    log_capture_stop();

    ASSERT_EQ(tab.queue().size(), 2u);
    EXPECT_EQ(tab.queue()[0].name, "A");
    EXPECT_EQ(tab.queue()[0].password, "pa");
    EXPECT_EQ(tab.queue()[1].id, 2);
    EXPECT_EQ(tab.queue()[1].name, "c");
    EXPECT_EQ(tab.queue()[1].password, "pc");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string line = "Saved download job " + std::to_string(i + 1) + " cannot be restored (" +
                                 cases[i].why + ")";
        EXPECT_EQ(program_log.find(line) != std::string::npos, *cases[i].why != '\0') << line << "\n" << program_log;
    }
    EXPECT_NE(program_log.find("WARNING"), std::string::npos);
    // The tag of an NZB name is no place for a password in the log either.
    EXPECT_EQ(program_log.find("tagpw"), std::string::npos) << program_log;
    std::vector<fs::path> copies;
    for (const auto& e : paths::list_dir(dir.path()))
        if (e.filename().string().rfind("dl_queue.json.bad-", 0) == 0) copies.push_back(e);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), file);
    const Json now = json_parse(read_file(dir / "dl_queue.json"));
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(json_str(now[0], "password"), "pa");
    EXPECT_EQ(json_str(now[1], "nzb"), c.string());

    // A file that is no list at all is kept aside whole, as before.
    page.reset();
    atomic_write_file(dir / "dl_queue.json", "{\"nzb\": 1}");
    EXPECT_TRUE(make_page().queue().empty());
    EXPECT_FALSE(fs::exists(dir / "dl_queue.json"));
}

// A stop between the restore's two steps (its copy of a file with unusable entries made, the
// usable queue not yet saved): the file still holds every good job and the copy the file as read.
// The line that names the copy says what the file held, not that it was unreadable.
TEST_F(DownloadPageTest, AStopInTheRestoreLeavesTheGoodJobsAndTheFileAsRead) {
    const fs::path a = write_nzb(dir / "keep" / "a.nzb", {100});
    const std::string file = json_dump(Json::array({Json{{"nzb", a.string()}, {"name", "A"}, {"password", "pa"}},
                                                    Json{{"nzb", 7}, {"password", "p-bad"}}}));
    atomic_write_file(dir / "dl_queue.json", file);
    struct Stop {};
    DownloadTab::restore_step_hook = [] { throw Stop{}; };
    log_capture_start();
    EXPECT_THROW(make_page(), Stop);
    const std::string program_log = log_capture_take();
    log_capture_stop();
    DownloadTab::restore_step_hook = nullptr;
    auto copies = [&] {
        std::vector<fs::path> out;
        for (const auto& e : paths::list_dir(dir.path()))
            if (e.filename().string().rfind("dl_queue.json.bad-", 0) == 0) out.push_back(e);
        return out;
    };
    EXPECT_EQ(read_file(dir / "dl_queue.json"), file);
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(read_file(copies()[0]), file);
    EXPECT_NE(program_log.find("The download queue " + (dir / "dl_queue.json").string() +
                               " held 1 saved job(s) that cannot be restored; the file as read is kept as " +
                               copies()[0].string()),
              std::string::npos)
        << program_log;
    EXPECT_EQ(program_log.find("Unreadable"), std::string::npos) << program_log;

    // The next start does both steps.
    ASSERT_EQ(make_page().queue().size(), 1u);
    const Json now = json_parse(read_file(dir / "dl_queue.json"));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(json_str(now[0], "password"), "pa");
}

// Webhooks for both download notices, at `hooks`.
void hook_downloads(ConfigManager& config, const RecordingHttpServer& hooks) {
    config.set("webhooks", Json::array({Json{{"id", "h"}, {"provider", "Custom"}, {"url", hooks.base_url() + "/hook"},
                                             {"enabled", true},
                                             {"events", Json::array({"download_done", "download_failed"})},
                                             {"data_fields", Json::array({"filename", "filesize", "nzb_name",
                                                                          "status"})}}}));
}

// Waits, without handling any event, until the page's keeper has no try under way or queued: what
// it reports is still queued for the page.
bool wait_deliveries_unseen(const DownloadTab& tab) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tab.deliveries_busy() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !tab.deliveries_busy();
}

// The history rows of downloads, newest first.
std::vector<DbRow> history(Database& db) { return db.get_recent_downloads(20); }

// A job whose results began to move before the program stopped is downloaded: it is not fetched
// again, the move it left is finished into one copy once its folder is there, and then the job is
// recorded done, once.
TEST_F(DownloadPageTest, AJobDeliveredBeforeAStopIsNotQueuedAgain) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const fs::path b = write_nzb(dir / "in" / "b.nzb", {100});
    // The same NZB queued twice: one delivery stands for one of the two jobs.
    const std::string queue_file =
        json_dump(Json::array({Json{{"nzb", a.string()}, {"name", "a"}, {"output_dir", ""}},
                               Json{{"nzb", b.string()}, {"name", "b"}, {"output_dir", ""}},
                               Json{{"nzb", a.string()}, {"name", "a2"}, {"output_dir", ""}}}));
    atomic_write_file(dir / "dl_queue.json", queue_file);
    const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x1");
    fs::create_directories(temp);
    std::ofstream(temp / "a.bin") << "fetched";
    const fs::path out = dir / "out";
    const Delivery d =
        UsenetDownloader::_begin_delivery(temp, out / "a", a.string(), out, true, {true, "a", 3.0, 7}, "key-a");
    // A run whose end the page heard of, stopped before its record went: moved, never recorded again.
    const fs::path heard = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x2");
    fs::create_directories(heard);
    std::ofstream(heard / "c.bin") << "heard";
    UsenetDownloader::_begin_delivery(heard, out / "c", (dir / "in" / "c.nzb").string(), out, true,
                                      {true, "c", 3.0, 5}, "key-c");

    // The output folder is missing (a disk not plugged in): the job waits for it, and none is
    // made in its place.
    auto& tab = make_page();
    ASSERT_EQ(tab.queue().size(), 3u);
    EXPECT_EQ(tab.queue()[0].name, "a");
    EXPECT_TRUE(tab.queue()[0].delivering());
    EXPECT_EQ(tab.queue()[1].name, "b");
    EXPECT_TRUE(tab.queue()[1].startable());
    EXPECT_EQ(tab.queue()[2].name, "a2");
    EXPECT_TRUE(tab.queue()[2].startable());
    EXPECT_TRUE(logged("dl.delivered_before_stop", {{"name", "a"}})) << log_text();
    EXPECT_EQ(read_file(dir / "dl_queue.json"), queue_file);
    ASSERT_TRUE(wait_until([&] { return tab.queue()[0].status == std::string(DL_WAITING_FOLDER); }));
    // The row shows the state in the page's language.
    EXPECT_EQ(tab.table()->model()->index(0, 3).data().toString().toStdString(), tr_text("task_status.waiting_folder"));
    EXPECT_TRUE(logged("dl.delivery_waiting_folder",
                       {{"name", "a"}, {"path", (d.dir / "files").string()}, {"folder", out.string()}}))
        << log_text();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(read_file(d.dir / "files" / "a.bin"), "fetched");
    // The history shows it waiting, with where its files are; nothing is announced yet.
    auto rows = history(*db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "status"), DOWNLOAD_WAITING);
    EXPECT_NE(json_str(rows[0], "error_message").find((d.dir / "files").string()), std::string::npos);
    // Starting the queue starts b, never a again: a's start is one more try to move its files.
    tab._start_single_task(1);
    EXPECT_TRUE(logged("dl.delivery_again", {{"name", "a"}}));
    EXPECT_FALSE(tab.download_running());

    // The folder comes back while the program runs: the files land, the job is noted done once.
    fs::create_directories(out);
    ASSERT_TRUE(wait_until([&] { return tab.queue().size() == 2; })) << log_text();
    EXPECT_EQ(read_file(out / "a" / "a.bin"), "fetched");
    EXPECT_EQ(paths::list_dir(out / "a").size(), 1u);
    EXPECT_FALSE(fs::exists(d.dir));
    EXPECT_TRUE(logged("dl.delivery_landed", {{"name", "a"}, {"folder", (out / "a").string()}})) << log_text();
    rows = history(*db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "content_name"), "a");
    EXPECT_EQ(json_int(rows[0], "download_size"), 7);
    EXPECT_EQ(json_str(rows[0], "status"), "completed");
    ASSERT_TRUE(hooks.wait_for_requests(1));
    const Json saved = json_parse(read_file(dir / "dl_queue.json"));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(json_str(saved[1], "name"), "a2");

    // The next start finishes the delivery no job stands for, and notes nothing of it.
    page.reset();
    auto& next = make_page();
    EXPECT_EQ(next.queue().size(), 2u);
    ASSERT_TRUE(wait_until([&] { return !next.deliveries_busy() && paths::list_dir(dir / "dl_temp").empty(); }));
    EXPECT_EQ(read_file(out / "c" / "c.bin"), "heard");
    QCoreApplication::processEvents();
    EXPECT_EQ(history(*db).size(), 1u);

    // The start after finds nothing left to do.
    page.reset();
    EXPECT_EQ(make_page().queue().size(), 2u);
    EXPECT_FALSE(page->deliveries_busy());
    QCoreApplication::processEvents();
    EXPECT_EQ(paths::list_dir(out / "a").size(), 1u);
    EXPECT_EQ(history(*db).size(), 1u);
    EXPECT_EQ(hooks.requests().size(), 1u);
}

// At the start after a stop, a delivered job is noted done as its run's end would have noted it,
// by how that run ended and with the job the queue file holds (its password included); a quit
// before then leaves it to the start after, and nothing is noted twice.
TEST_F(DownloadPageTest, ADeliveredJobIsNotedDoneByHowItsRunEnded) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    config->set("dl_delete_junk", true);
    config->set("dl_rename_nzb", true);
    const struct {
        const char* label;
        bool ok;
        std::string content;
        long long bytes;
        const char* status;        // of the history record
        const char* content_name;  // of the history record
        long long size;            // of the history record
        const char* event;         // "" for none
        bool tidied;               // junk removed, NZB renamed
    } cases[] = {
        {"completed", true, "Film", 7340032, "completed", "Film", 7340032, "download_done", true},
        {"warning", true, std::string(EXTRACT_WARN_PREFIX) + "Film", 2048, "extract_warning", "Film", 2048, "", false},
        {"data_missing", false, "", 2048, "failed", "Movie", 0, "download_failed", false},
    };
    const fs::path out = dir / "out";
    size_t posts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        page.reset();
        db->_cursor([](DbCursor& cur) { cur.execute("DELETE FROM downloads"); });
        paths::remove_tree(out);
        const fs::path nzb = write_nzb(dir / "in" / c.label / "Movie {{pw}}.nzb", {4096});
        atomic_write_file(dir / "dl_queue.json", json_dump(Json::array({Json{{"nzb", nzb.string()},
                                                                            {"name", "Movie"},
                                                                            {"output_dir", out.string()},
                                                                            {"password", "pw"}}})));
        // The run left one folder (its result folder is the output folder itself) and a junk file in it.
        const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + c.label);
        fs::create_directories(temp / "Film");
        std::ofstream(temp / "Film" / "movie.mkv") << "film";
        std::ofstream(temp / "Film" / "info.nfo") << "junk";
        fs::create_directories(out);
        const Delivery d = UsenetDownloader::_begin_delivery(temp, out, nzb.string(), out, true,
                                                             {c.ok, c.content, 4.0, c.bytes}, std::string("k-") + c.label);

        // Moved, then quit before the page heard of it: nothing is recorded, the record stays.
        auto& first = make_page();
        ASSERT_EQ(first.queue().size(), 1u);
        EXPECT_TRUE(first.queue()[0].delivering());
        ASSERT_TRUE(wait_deliveries_unseen(first));
        first.shutdown();
        QCoreApplication::processEvents();
        page.reset();
        EXPECT_TRUE(fs::exists(out / "Film" / "movie.mkv"));
        EXPECT_TRUE(history(*db).empty());
        ASSERT_TRUE(fs::exists(d.dir / "record.json"));
        struct stat st {};
        ASSERT_EQ(::stat((d.dir / "record.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        auto& next = make_page();
        ASSERT_TRUE(wait_until([&] { return !history(*db).empty() && next.queue().size() == (*c.event ? 0u : 1u); }));
        EXPECT_FALSE(fs::exists(d.dir));
        const auto rows = history(*db);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(json_str(rows[0], "status"), c.status);
        EXPECT_EQ(json_str(rows[0], "content_name"), c.content_name);
        EXPECT_EQ(json_str(rows[0], "nzb_name"), "Movie.nzb");
        EXPECT_EQ(json_int(rows[0], "download_size"), c.size);
        if (*c.event) {
            ASSERT_TRUE(hooks.wait_for_requests(++posts));
            const std::string body = hooks.requests().back().body;
            EXPECT_NE(body.find(c.event), std::string::npos) << body;
            EXPECT_EQ(body.find("pw"), std::string::npos) << body;
        }
        EXPECT_NE(fs::exists(out / "Film" / "info.nfo"), c.tidied);
        EXPECT_TRUE(fs::exists(out / "Film" / "movie.mkv"));
        // The NZB takes the content's name and the job's password, in the spaced tag form.
        EXPECT_EQ(fs::exists(nzb.parent_path() / "Film {{ pw }}.nzb"), c.tidied);
        EXPECT_NE(fs::exists(nzb), c.tidied);
        EXPECT_EQ(read_file(dir / "dl_queue.json"), "[]");

        // The start after has nothing left to note.
        page.reset();
        EXPECT_TRUE(make_page().queue().empty());
        EXPECT_FALSE(page->deliveries_busy());
        QCoreApplication::processEvents();
        EXPECT_EQ(history(*db).size(), 1u);
    }
    EXPECT_EQ(hooks.requests().size(), posts);
}

// The queue file holds one job `a`, whose fetched file has begun to move into `<dir>/out/a`: what a
// stop during the move leaves.
Delivery queued_and_delivering(const fs::path& dir, const fs::path& a) {
    atomic_write_file(dir / "dl_queue.json",
                      json_dump(Json::array({Json{{"nzb", a.string()}, {"name", "a"}, {"output_dir", ""}}})));
    const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x1");
    fs::create_directories(temp);
    std::ofstream(temp / "a.bin") << "fetched";
    const fs::path out = dir / "out";
    fs::create_directories(out);
    return UsenetDownloader::_begin_delivery(temp, out / "a", a.string(), out, true, {true, "a", 1.0, 7}, "key-a");
}

// A stop of the keeper while it moves a delivery of several files (a quit, a factory reset): the
// pass stops after the file it moves, stop() returns only once it has, and the rest waits under
// the record; the next start lands the rest, once, and notes the job done once.
TEST_F(DownloadPageTest, AStopDuringAPassEndsItBetweenFilesAndTheNextStartLandsTheRest) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    atomic_write_file(dir / "dl_queue.json",
                      json_dump(Json::array({Json{{"nzb", a.string()}, {"name", "a"}, {"output_dir", ""}}})));
    const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x1");
    fs::create_directories(temp);
    for (int i = 0; i < 6; ++i) std::ofstream(temp / ("f" + std::to_string(i) + ".bin")) << "fetched " << i;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const Delivery d = UsenetDownloader::_begin_delivery(temp, out / "a", a.string(), out, true, {true, "a", 1.0, 7},
                                                         "key-a");
    {
        test::HeldDeliveryStep held;
        make_page();
        ASSERT_TRUE(held.wait_held());
        // The pass holds its file: the stop waits for it.
        held.expect_stop_waits([&] { keeper->stop(); });
        EXPECT_EQ(held.steps(), 1);
    }
    EXPECT_FALSE(keeper->busy());
    // One file moved, the rest under the record, nothing noted.
    EXPECT_TRUE(fs::exists(d.dir / "record.json"));
    EXPECT_EQ(paths::list_dir(d.dir / "files").size(), 5u);
    QCoreApplication::processEvents();
    EXPECT_TRUE(history(*db).empty());
    page->shutdown();

    auto& next = make_page();
    ASSERT_TRUE(wait_until([&] { return next.queue().empty() && !fs::exists(d.dir); })) << log_text();
    EXPECT_EQ(paths::list_dir(out).size(), 1u);
    ASSERT_EQ(paths::list_dir(out / "a").size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(read_file(out / "a" / ("f" + std::to_string(i) + ".bin")), "fetched " + std::to_string(i));
    ASSERT_TRUE(hooks.wait_for_requests(1));
    QTest::qWait(200);
    EXPECT_EQ(history(*db).size(), 1u);
    EXPECT_EQ(hooks.requests().size(), 1u);
}

// The same NZB added again while another delivery is being moved: the pass under way gives way
// after the file it moves, and the delivery that answers the NZB lands first.
TEST_F(DownloadPageTest, TheSameNzbAddedAgainLandsAtOnceWhateverElseIsMoved) {
    const fs::path y = write_nzb(dir / "in" / "y.nzb", {100});
    const fs::path x = write_nzb(dir / "in" / "x.nzb", {200});
    atomic_write_file(dir / "dl_queue.json",
                      json_dump(Json::array({Json{{"nzb", y.string()}, {"name", "y"}, {"output_dir", ""}}})));
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const auto record = [&](const std::string& id, const fs::path& nzb, int files, const std::string& key) {
        const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + id);
        fs::create_directories(temp);
        for (int i = 0; i < files; ++i) std::ofstream(temp / (id + std::to_string(i) + ".bin")) << id << i;
        return UsenetDownloader::_begin_delivery(temp, out / id, nzb.string(), out, true, {true, id, 1.0, 7}, key);
    };
    const Delivery dy = record("y", y, 6, "key-y");
    // x's job was taken off the list while its files waited: its history row waits.
    const Delivery dx = record("x", x, 1, "key-x");
    ASSERT_TRUE(db->note_download("key-x", "x", "x.nzb", 7, DOWNLOAD_WAITING, "waits", std::nullopt));
    // Each step: how many of y's files are still to move, and whether x has begun.
    std::vector<std::pair<size_t, bool>> seen;
    {
        test::HeldDeliveryStep held(1, [&] {
            seen.emplace_back(paths::list_dir(dy.dir / "files").size(), !fs::exists(dx.dir / "files"));
        });
        auto& tab = make_page();
        ASSERT_TRUE(held.wait_held());
        EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(x.string())));
        EXPECT_TRUE(logged("dl.delivery_again", {{"name", "x"}})) << log_text();
        held.let_go();
        ASSERT_TRUE(wait_until([&] { return tab.queue().empty() && !fs::exists(dy.dir) && !fs::exists(dx.dir); }))
            << log_text();
    }
    // x's one file moved while five of y's still waited.
    const auto first_of_x = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.second; });
    ASSERT_NE(first_of_x, seen.end());
    EXPECT_EQ(first_of_x->first, 5u);
    EXPECT_EQ(read_file(out / "x" / "x0.bin"), "x0");
    EXPECT_EQ(paths::list_dir(out / "y").size(), 6u);
    EXPECT_EQ(history(*db).size(), 2u);
}

// A job whose files wait answers its NZB only when it is added for the same folder; for another
// folder it is a job of its own.
TEST_F(DownloadPageTest, AWaitingJobAnswersItsNzbOnlyForTheSameFolder) {
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const Delivery d = queued_and_delivering(dir.path(), a);
    paths::remove_tree(dir / "out");
    auto& tab = make_page();
    ASSERT_TRUE(wait_until([&] { return tab.queue()[0].status == std::string(DL_WAITING_FOLDER); })) << log_text();
    const fs::path elsewhere = dir / "elsewhere";
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string()), QString::fromStdString(elsewhere.string())));
    ASSERT_EQ(tab.queue().size(), 2u);
    EXPECT_TRUE(tab.queue()[1].startable());
    EXPECT_EQ(tab.queue()[1].output_dir, elsewhere.string());
    EXPECT_FALSE(logged("dl.delivery_again", {{"name", "a"}})) << log_text();
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string()), QString::fromStdString((dir / "out").string())));
    EXPECT_EQ(tab.queue().size(), 2u);
    EXPECT_TRUE(logged("dl.delivery_again", {{"name", "a"}})) << log_text();

    // The same once its job is off the list: the delivery alone answers, for its own folder only.
    const auto answers = [&] {
        const std::string line = tr_text("dl.delivery_again", {{"name", "a"}}), text = log_text();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    tab._remove_dl_task(tab.queue()[0].id);
    ASSERT_EQ(tab.queue().size(), 1u);
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string()), QString::fromStdString((dir / "third").string())));
    EXPECT_EQ(tab.queue().size(), 2u);
    EXPECT_EQ(answers(), 1u);
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string()), QString::fromStdString((dir / "out").string())));
    EXPECT_EQ(tab.queue().size(), 2u);
    EXPECT_EQ(answers(), 2u);
    EXPECT_TRUE(fs::exists(d.dir / "files" / "a.bin"));
}

// A job taken out of the queue while its files wait for their folder: they stay under their
// record, and the start that finds the folder lands them and brings the job's waiting history row
// to its end, announced once.
TEST_F(DownloadPageTest, AJobRemovedWhileItsFilesWaitIsNotedWhenTheyLand) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const Delivery d = queued_and_delivering(dir.path(), a);
    paths::remove_tree(dir / "out");
    auto& tab = make_page();
    ASSERT_TRUE(wait_until([&] { return tab.queue()[0].status == std::string(DL_WAITING_FOLDER); })) << log_text();
    ASSERT_EQ(history(*db).size(), 1u);
    tab._remove_dl_task(tab.queue()[0].id);
    EXPECT_TRUE(logged("dl.removed_files_stay", {{"name", "a"}, {"path", (d.dir / "files").string()}})) << log_text();
    EXPECT_EQ(read_file(dir / "dl_queue.json"), "[]");
    page.reset();
    EXPECT_EQ(read_file(d.dir / "files" / "a.bin"), "fetched");

    fs::create_directories(dir / "out");
    EXPECT_TRUE(make_page().queue().empty());
    ASSERT_TRUE(wait_until([&] { return !fs::exists(d.dir) && !history(*db).empty() &&
                                        json_str(history(*db)[0], "status") == "completed"; }))
        << log_text();
    EXPECT_EQ(read_file(dir / "out" / "a" / "a.bin"), "fetched");
    ASSERT_TRUE(hooks.wait_for_requests(1));
    page.reset();
    make_page();
    QTest::qWait(200);
    EXPECT_EQ(history(*db).size(), 1u);
    EXPECT_EQ(hooks.requests().size(), 1u);
}

// The same NZB added again after its waiting job was taken off the list: its files are moved,
// not fetched again, and the job is noted done and announced once.
TEST_F(DownloadPageTest, TheSameNzbAddedAfterItsWaitingJobWasRemovedIsNotFetchedAgain) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    ASSERT_TRUE(make_page().add_nzb_file(QString::fromStdString(a.string())));
    const DownloadTask queued = page->queue()[0];
    ASSERT_NE(queued.nzb, a.string());  // the run is given the cached copy
    page.reset();
    const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x1");
    fs::create_directories(temp);
    std::ofstream(temp / "a.bin") << "fetched";
    const fs::path out = queued.output_dir;
    const Delivery d = UsenetDownloader::_begin_delivery(temp, out / "a", queued.nzb, out, true, {true, "a", 1.0, 7},
                                                         "key-a");
    paths::remove_tree(out);
    auto& tab = make_page();
    ASSERT_TRUE(wait_until([&] { return tab.queue()[0].status == std::string(DL_WAITING_FOLDER); })) << log_text();
    tab._remove_dl_task(tab.queue()[0].id);
    ASSERT_TRUE(wait_deliveries_unseen(tab));

    fs::create_directories(out);
    // Taken: a feed that brought it marks its item seen.
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string())));
    EXPECT_TRUE(logged("dl.delivery_again", {{"name", "a"}})) << log_text();
    EXPECT_TRUE(tab.queue().empty());
    ASSERT_TRUE(wait_until([&] { return !fs::exists(d.dir) && !history(*db).empty() &&
                                        json_str(history(*db)[0], "status") == "completed"; }))
        << log_text();
    EXPECT_EQ(paths::list_dir(out), std::vector<fs::path>{out / "a"});
    EXPECT_EQ(read_file(out / "a" / "a.bin"), "fetched");
    EXPECT_TRUE(logged("dl.delivery_landed", {{"name", "a"}, {"folder", (out / "a").string()}})) << log_text();
    ASSERT_TRUE(hooks.wait_for_requests(1));
    QTest::qWait(200);
    EXPECT_EQ(history(*db).size(), 1u);
    EXPECT_EQ(hooks.requests().size(), 1u);
    EXPECT_EQ(read_file(dir / "dl_queue.json"), "[]");
}

// A run whose files could not land has ended, and the page has not heard of it yet: the same
// NZB added then is a job of its own, and the run's delivery stays its job's to finish.
TEST_F(DownloadPageTest, TheSameNzbAddedBeforeARunsEndIsHeardLeavesItsDeliveryAlone) {
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string())));
    const DownloadTask job = tab.queue()[0];
    Probe::set_active(tab, job.id);
    const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x1");
    fs::create_directories(temp);
    std::ofstream(temp / "a.bin") << "fetched";
    const fs::path out = job.output_dir;
    fs::create_directories(out);
    const Delivery d = UsenetDownloader::_begin_delivery(temp, out / "a", job.nzb, out, true, {true, "a", 1.0, 7},
                                                         "run-a");
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(a.string())));
    EXPECT_EQ(tab.queue().size(), 2u);
    ASSERT_TRUE(wait_deliveries_unseen(tab));
    QTest::qWait(100);
    EXPECT_EQ(read_file(d.dir / "files" / "a.bin"), "fetched");
    EXPECT_TRUE(paths::list_dir(out).empty());
    EXPECT_TRUE(history(*db).empty());
}

// Two starts of the same user on one data folder (two sessions) find one pending delivery: one of
// them takes and finishes it, the other leaves it to that one, and the job is noted and announced
// once.
TEST_F(DownloadPageTest, TwoStartsFinishOnePendingDeliveryOnce) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const Delivery d = queued_and_delivering(dir.path(), a);
    auto& first = make_page();
    ASSERT_TRUE(wait_deliveries_unseen(first));
    log_capture_start();
    DownloadTab second(ctx);
    second.remove_delay_ms = 50;
    const auto second_keeper = new_keeper();
    second.set_delivery_keeper(second_keeper);
    ASSERT_EQ(second.queue().size(), 1u);
    EXPECT_TRUE(second.queue()[0].delivering());
    ASSERT_TRUE(wait_deliveries_unseen(second));
    const std::string program_log = log_capture_take();
    log_capture_stop();
    EXPECT_NE(program_log.find("Delivery " + d.dir.string() + " is being finished by another taker; left to it."),
              std::string::npos)
        << program_log;
    ASSERT_TRUE(wait_until([&] { return first.queue().empty() && second.queue().empty(); }));
    EXPECT_FALSE(fs::exists(d.dir));
    EXPECT_EQ(paths::list_dir(dir / "out" / "a").size(), 1u);
    ASSERT_TRUE(hooks.wait_for_requests(1));
    QTest::qWait(200);
    EXPECT_EQ(history(*db).size(), 1u);
    EXPECT_EQ(hooks.requests().size(), 1u);
    second.shutdown();
    second_keeper->stop();
}

// A record that cannot be released when its move has finished: the job is noted done then, and
// the later start that can release it notes nothing more.
TEST_F(DownloadPageTest, ADeliveryThatCannotBeReleasedIsNotedByALaterStart) {
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const Delivery d = queued_and_delivering(dir.path(), a);
    auto& tab = make_page();
    ASSERT_TRUE(wait_deliveries_unseen(tab));
    // The record turns unreadable before the page hears of the move.
    const fs::path record = d.dir / "record.json", aside = dir / "record.json";
    fs::rename(record, aside);
    fs::create_directory(record);
    ASSERT_TRUE(wait_until([&] { return !history(*db).empty(); }));
    EXPECT_TRUE(fs::exists(d.dir));
    page.reset();

    fs::remove(record);
    fs::rename(aside, record);
    make_page();
    ASSERT_TRUE(wait_until([&] { return !fs::exists(d.dir); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(history(*db).size(), 1u);
}

// No store file is written meanwhile.
struct StoresClosed {
    StoresClosed() { _FACTORY_RESET_DONE = true; }
    ~StoresClosed() { _FACTORY_RESET_DONE = false; }
};

// A start that cannot rewrite the queue file keeps the record of a delivered job: the file still
// names the job, and the next start must neither fetch it again nor note it twice.
TEST_F(DownloadPageTest, ADeliveryWhoseJobTheQueueFileStillNamesIsKept) {
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const Delivery d = queued_and_delivering(dir.path(), a);
    {
        const StoresClosed closed;
        auto& tab = make_page();
        ASSERT_TRUE(wait_until([&] { return !tab.deliveries_busy() && !history(*db).empty(); }));
        EXPECT_EQ(read_file(dir / "out" / "a" / "a.bin"), "fetched");
        EXPECT_TRUE(fs::exists(d.dir / "record.json"));
        page.reset();
    }
    EXPECT_NE(read_file(dir / "dl_queue.json").find("a.nzb"), std::string::npos);

    auto& next = make_page();
    ASSERT_TRUE(wait_until([&] { return next.queue().empty(); }));
    EXPECT_EQ(read_file(dir / "dl_queue.json"), "[]");
    EXPECT_FALSE(fs::exists(d.dir));
    EXPECT_EQ(paths::list_dir(dir / "out" / "a").size(), 1u);
    EXPECT_EQ(history(*db).size(), 1u);
}

// The queued `job` has run under the key "run-a" and delivered its one file into
// <output folder>/a through `keeper`, as a run does; the page has not heard of its end yet. With
// `other` given, another taker took the delivery between its begin and its landing.
Delivery delivered_run(DownloadTask& job, const fs::path& dir, DeliveryKeeper& keeper,
                       std::shared_ptr<DeliveryLock>* other = nullptr) {
    job.run_key = "run-a";
    const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x1");
    fs::create_directories(temp);
    std::ofstream(temp / "a.bin") << "fetched";
    fs::create_directories(job.output_dir);
    const Delivery d = keeper.begin(temp, fs::path(job.output_dir) / "a", job.nzb, job.output_dir, true,
                                    {true, "a", 1.0, 7}, job.run_key);
    if (other) *other = UsenetDownloader::lock_delivery(d.dir);
    const DeliveryKeeper::Landing landing = keeper.land(d, [](const std::string&) {});
    EXPECT_EQ(landing.landed, other == nullptr);
    EXPECT_EQ(landing.held, other != nullptr);
    return d;
}

// A run's end that cannot rewrite the queue file (a folder stands in its place) keeps its delivery
// record: the file still names the job, and the next start must not fetch it again. The job is
// noted and announced once, whatever the file did, and the failed save is not forgotten at quit.
TEST_F(DownloadPageTest, ARunEndThatCannotSaveTheQueueKeepsItsDeliveryRecord) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "a.nzb", {100}).string())));
    EXPECT_FALSE(DownloadTab::queue_unsaved());
    DownloadTask& job = Probe::job(tab, 0);
    const Delivery d = delivered_run(job, dir.path(), *keeper);
    Probe::set_active(tab, job.id);
    Probe::set_single(tab, true);
    Probe::set_delivery(tab, d.dir);
    const fs::path file = dir / "dl_queue.json", kept = dir / "kept_queue.json";
    fs::rename(file, kept);
    fs::create_directories(file / "in the way");
    tab._on_finished(true, "", 1.0, 7.0);  // no content name: the NZB keeps its name
    EXPECT_TRUE(fs::exists(d.dir / "record.json"));
    EXPECT_TRUE(DownloadTab::queue_unsaved());
    ASSERT_TRUE(hooks.wait_for_requests(1));
    EXPECT_EQ(history(*db).size(), 1u);
    page.reset();
    EXPECT_TRUE(DownloadTab::queue_unsaved());  // the quit's own save failed too

    paths::remove_tree(file);
    fs::rename(kept, file);
    auto& next = make_page();
    EXPECT_TRUE(logged("dl.delivered_before_stop", {{"name", "a"}})) << log_text();
    ASSERT_TRUE(wait_until([&] { return next.queue().empty() && !fs::exists(d.dir); }));
    EXPECT_FALSE(DownloadTab::queue_unsaved());
    EXPECT_EQ(read_file(file), "[]");
    QTest::qWait(200);
    EXPECT_EQ(history(*db).size(), 1u);
    EXPECT_EQ(json_str(history(*db)[0], "status"), "completed");
    EXPECT_EQ(hooks.requests().size(), 1u);
}

// A run whose delivery another taker holds when it would land (a start of another instance that
// shares the temporary folder): the job waits for that taker and notes nothing; once the hold is
// gone, the keeper's next try lands it, and the job is noted done and announced, once.
TEST_F(DownloadPageTest, ARunEndWhoseDeliveryAnotherTakerHoldsWaitsForIt) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "a.nzb", {100}).string())));
    DownloadTask& job = Probe::job(tab, 0);
    std::shared_ptr<DeliveryLock> other;
    const Delivery d = delivered_run(job, dir.path(), *keeper, &other);
    ASSERT_TRUE(other);
    Probe::set_active(tab, job.id);
    Probe::set_delivery(tab, d.dir);
    Probe::set_waiting(tab, "", d.dir / "files");
    tab._on_finished(false, DELIVERY_WAITING_MARKER, 1.0, 7.0);
    ASSERT_EQ(tab.queue().size(), 1u);
    EXPECT_TRUE(tab.queue()[0].delivering());
    EXPECT_TRUE(fs::exists(d.dir / "record.json"));
    QTest::qWait(300);  // tries while the other taker holds it change nothing
    EXPECT_TRUE(tab.queue()[0].delivering());
    EXPECT_TRUE(history(*db).empty());

    other.reset();
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty() && !fs::exists(d.dir); })) << log_text();
    ASSERT_TRUE(hooks.wait_for_requests(1));
    QTest::qWait(200);
    ASSERT_EQ(history(*db).size(), 1u);
    EXPECT_EQ(json_str(history(*db)[0], "status"), "completed");
    EXPECT_EQ(hooks.requests().size(), 1u);
}

// Records whose jobs were already noted done (their files still to move): one stands for no job
// of the queue file, even of its NZB, and none is noted done again.
TEST_F(DownloadPageTest, ADeliveryNotedDoneIsNeitherAQueuedJobNorNotedAgain) {
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const Delivery noted = queued_and_delivering(dir.path(), a);
    ASSERT_TRUE(UsenetDownloader::release_delivery(noted.dir));
    const fs::path temp = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + "x2");
    fs::create_directories(temp);
    std::ofstream(temp / "b.bin") << "fetched";
    const Delivery other = UsenetDownloader::_begin_delivery(temp, dir / "out" / "b", "/in/b.nzb", dir / "out", true,
                                                             {true, "b", 1.0, 7}, "key-b");
    ASSERT_TRUE(UsenetDownloader::release_delivery(other.dir));

    auto& tab = make_page();
    ASSERT_EQ(tab.queue().size(), 1u);
    EXPECT_EQ(tab.queue()[0].nzb, a.string());
    EXPECT_TRUE(tab.queue()[0].startable());
    ASSERT_TRUE(wait_until([&] { return !tab.deliveries_busy(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(history(*db).empty());
    EXPECT_EQ(read_file(dir / "out" / "a" / "a.bin"), "fetched");
    EXPECT_EQ(read_file(dir / "out" / "b" / "b.bin"), "fetched");
    EXPECT_TRUE(paths::list_dir(dir / "dl_temp").empty());
}

// A delivery record as the version before wrote it: the NZB by its path, the job's note (its
// password included), no key and no landing mark; `taken` when that version had taken the job out
// of its queue file.
fs::path older_record(const fs::path& dir, const std::string& id, const fs::path& nzb, const std::string& name,
                      bool taken) {
    const fs::path record = dir / "dl_temp" / (std::string(DL_TEMP_PREFIX) + id + ".delivery");
    fs::create_directories(record / "files");
    std::ofstream(record / "files" / (name + ".bin")) << "fetched " + name;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    Json j{{"nzb", nzb.string()},
           {"output_dir", out.string()},
           {"final_dir", (out / name).string()},
           {"staging", (out / name / ("." + std::string(DL_TEMP_PREFIX) + id + ".delivery")).string()},
           {"keep_archives", true},
           {"result", {{"ok", true}, {"content", name}, {"seconds", 2.0}, {"bytes", 9}}},
           {"job", {{"name", name}, {"size", 100}, {"password", "pw"}, {"rename_nzb", false}}}};
    if (taken) j["taken"] = true;
    atomic_write_file(record / "record.json", json_dump(j), 0600);
    return record;
}

// Records of the version before: one whose job the queue file still holds stands for that job; one
// whose job that version had taken out of the file stands for no job of it, even one of the same
// NZB, and its job is noted done from what the record kept. Each lands once and is noted once.
TEST_F(DownloadPageTest, RecordsOfTheVersionBeforeAreRead) {
    RecordingHttpServer hooks;
    hook_downloads(*config, hooks);
    const fs::path a = write_nzb(dir / "in" / "a.nzb", {100});
    const fs::path b = write_nzb(dir / "in" / "b.nzb", {100});
    // `a` was queued twice; the first of the two had been delivered and taken out of the file.
    atomic_write_file(dir / "dl_queue.json",
                      json_dump(Json::array({Json{{"nzb", b.string()}, {"name", "b"}, {"output_dir", ""}},
                                             Json{{"nzb", a.string()}, {"name", "a2"}, {"output_dir", ""}}})));
    const fs::path taken = older_record(dir.path(), "x1", a, "a", true);
    const fs::path held = older_record(dir.path(), "x2", b, "b", false);

    auto& tab = make_page();
    ASSERT_EQ(tab.queue().size(), 2u);
    EXPECT_TRUE(tab.queue()[0].delivering());
    EXPECT_EQ(tab.queue()[1].name, "a2");
    EXPECT_TRUE(tab.queue()[1].startable());
    ASSERT_TRUE(wait_until([&] { return tab.queue().size() == 1u && !fs::exists(taken) && !fs::exists(held); }))
        << log_text();
    EXPECT_EQ(tab.queue()[0].name, "a2");
    EXPECT_EQ(read_file(dir / "out" / "a" / "a.bin"), "fetched a");
    EXPECT_EQ(read_file(dir / "out" / "b" / "b.bin"), "fetched b");
    ASSERT_TRUE(hooks.wait_for_requests(2));
    auto rows = history(*db);
    ASSERT_EQ(rows.size(), 2u);
    std::set<std::string> names;
    for (const auto& r : rows) {
        EXPECT_EQ(json_str(r, "status"), "completed");
        names.insert(json_str(r, "content_name"));
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));

    page.reset();
    EXPECT_EQ(make_page().queue().size(), 1u);
    QTest::qWait(200);
    EXPECT_EQ(history(*db).size(), 2u);
    EXPECT_EQ(hooks.requests().size(), 2u);
}

TEST_F(DownloadPageTest, SizeEstimateAndRowSizeText) {
    struct Case {
        std::string doc;
        long long want;
    };
    const std::string head = "<?xml version=\"1.0\"?>";
    const Case cases[] = {
        {head + "<nzb><file><segments><segment bytes=\"10\"/><segment bytes=\" 5 \"/><segment/></segments></file></nzb>", 15},
        {head + "<n:nzb xmlns:n=\"urn:x\"><n:segment bytes=\"7\"/><n:subsegment bytes=\"3\"/></n:nzb>", 10},
        {head + "<nzb><segment bytes=\"10\"/><segment bytes=\"1.5\"/></nzb>", 0},
        {head + "<nzb><segment bytes=\"10\"/>", 0},
        {"<!DOCTYPE x [<!ENTITY a \"1\">]><nzb><segment bytes=\"10\"/></nzb>", 0},
    };
    for (const Case& c : cases) {
        std::ofstream(dir / "e.nzb", std::ios::binary | std::ios::trunc) << c.doc;
        EXPECT_EQ(DownloadTab::_estimate_download_size(dir / "e.nzb"), c.want) << c.doc;
    }
    EXPECT_EQ(DownloadTab::_estimate_download_size(dir / "missing.nzb"), 0);
    std::ofstream(dir / "half.nzb", std::ios::binary | std::ios::trunc) << std::string(524288, 'x');
    EXPECT_EQ(DownloadTab::_size_text(1073741824LL, dir / "half.nzb"), "1.00 GB");
    EXPECT_EQ(DownloadTab::_size_text(1073741823LL, dir / "half.nzb"), "1024.0 MB");
    EXPECT_EQ(DownloadTab::_size_text(0, dir / "half.nzb"), "0.5 MB");
}

// ---------------------------------------------------------------------------- formatting

TEST(DownloadFormat, Tables) {
    struct S {
        long long b;
        const char* want;
    };
    for (const S& c : {S{0, "0 B"}, S{1023, "1023 B"}, S{1024, "1.0 KB"}, S{1048575, "1024.0 KB"}, S{1048576, "1.0 MB"},
                       S{1073741823, "1024.0 MB"}, S{1073741824, "1.00 GB"}, S{1610612736, "1.50 GB"},
                       S{5497558138880LL, "5120.00 GB"}})
        EXPECT_EQ(DownloadTab::_format_dl_size(c.b), c.want) << c.b;
    struct V {
        double bytes, secs;
        const char* want;
    };
    for (const V& c : {V{0, 1, "\u2014"}, V{1, 0, "\u2014"}, V{512, 1, "0.5 KB/s"}, V{100, 3, "0.0 KB/s"},
                       V{1048575, 1, "1024.0 KB/s"}, V{1048576, 1, "1.0 MB/s"}, V{10485760, 4, "2.5 MB/s"}})
        EXPECT_EQ(DownloadTab::_format_dl_speed(c.bytes, c.secs), c.want) << c.bytes << "/" << c.secs;
    struct D {
        double s;
        const char* want;
    };
    for (const D& c : {D{0, "\u2014"}, D{-3, "\u2014"}, D{0.4, "0s"}, D{1.5, "2s"}, D{2.5, "2s"}, D{59.6, "60s"},
                       D{60, "1m 0s"}, D{125.9, "2m 5s"}, D{3599.9, "59m 59s"}, D{3600, "1h 0m"}, D{90061, "25h 1m"}})
        EXPECT_EQ(DownloadTab::_format_dl_duration(c.s), c.want) << c.s;
    for (const V& c : {V{0, 0, "0 B/s"}, V{1024, 0, "1024 B/s"}, V{1025, 0, "1 KB/s"}, V{1048576, 0, "1024 KB/s"},
                       V{1048577, 0, "1.0 MB/s"}, V{5242880, 0, "5.0 MB/s"}})
        EXPECT_EQ(DownloadTab::_live_speed_text(c.bytes), c.want) << c.bytes;
    EXPECT_EQ(DownloadTab::_now_str().size(), 19);
}

// ---------------------------------------------------------------------------- the log

TEST_F(DownloadPageTest, LogColourByFirstCodePointAndPlainText) {
    struct C {
        const char* msg;
        const char* color;
    };
    for (const C& c : {C{"\u274C no", "#ff1744"}, C{"\u26A0\uFE0F warn", "#ff1744"}, C{"\u2705 ok", "#00e676"},
                       C{"\u2B07 a", "#00d4ff"}, C{"\U0001F4CE b", "#00d4ff"}, C{"\U0001F511 c", "#00d4ff"},
                       C{"\U0001F4C4 d", "#00d4ff"}, C{"\u26A1 e", "#00d4ff"}, C{"\U0001F517 f", "#00d4ff"},
                       C{"\U0001F4CA g", "#00d4ff"}, C{"\U0001F527 h", "#00d4ff"}, C{" \u274C blank first", "#8888aa"},
                       C{"\U0001F512 lock", "#8888aa"}, C{"\U0001F4E6 box", "#8888aa"}, C{"x \u274C", "#8888aa"},
                       C{"", "#8888aa"}})
        EXPECT_STREQ(DownloadTab::_log_color(QString::fromUtf8(c.msg)), c.color) << c.msg;
    auto& tab = make_page();
    tab._log("<b>x</b> & \"y\"\n  second");
    EXPECT_EQ(log_text(), "<b>x</b> & \"y\"\n  second");
}

// ---------------------------------------------------------------------------- outcomes

struct Outcome {
    const char* label;
    bool success;
    std::string content;
    double secs, bytes;
    const char* row;
    std::optional<std::string> status;
    std::optional<double> progress;
    std::optional<std::string> db_status;  // history row
    int failed_stats;                       // downloads_failed added
    const char* event;                      // webhook or ""
    const char* log_key;
    bool removed;                           // leaves the list after the delay
};

TEST_F(DownloadPageTest, OutcomeOfAFinishedRun) {
    RecordingHttpServer hooks;
    config->set("webhooks", Json::array({Json{{"id", "h"}, {"provider", "Custom"}, {"url", hooks.base_url() + "/hook"},
                                              {"enabled", true},
                                              {"events", Json::array({"download_done", "download_failed"})},
                                              {"data_fields", Json::array({"filename", "filesize", "nzb_name", "duration",
                                                                           "speed", "status", "error_details"})}}}));
    const Outcome cases[] = {
        {"warn", true, std::string(EXTRACT_WARN_PREFIX) + "Movie", 4, 2048, "\u26A0 Extraction", DL_EXTRACT_WARN, 100.0,
         "extract_warning", 0, "", "dl.extract_warn", false},
        {"extract_failed", false, EXTRACT_FAILED_MARKER, 4, 2048, "\u274C Extraction", DL_FAILED, 37.0, "failed", 1, "",
         "dl.mirror_extract_fail", true},
        {"completed", true, "Movie", 4, 10485760, "Completed", DL_COMPLETED, 100.0, "completed", 0, "download_done",
         "dl.completed", true},
        {"disk_guard", false, DISK_GUARD_MARKER, 0, 0, "\u23F8 Disk Guard", DL_QUEUED, 0.0, std::nullopt, 0, "",
         "dl.disk_guard_stop", false},
        {"failed", false, "", 0, 0, "Failed", DL_FAILED, 37.0, "failed", 1, "download_failed", "dl.failed", true},
    };
    int expected_posts = 0;
    for (const Outcome& c : cases) {
        SCOPED_TRACE(c.label);
        page.reset();
        fs::remove(dir / "dl_queue.json");
        fs::remove_all(dir / "nzb_cache");
        const fs::path nzb = write_nzb(dir / "in" / "Movie {{ s3cret }}.nzb", {4096});
        auto& tab = make_page();
        tab.disk_retry_ms = 600000;
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
        Probe::set_active(tab, 1);
        Probe::job(tab, 0).progress = 37.0;
        const auto before = db->get_total_stats();
        tab._on_finished(c.success, QString::fromStdString(c.content), c.secs, c.bytes);
        EXPECT_EQ(tab.table()->status_text(1), QString::fromUtf8(c.row));
        EXPECT_EQ(tab.queue()[0].status, c.status);
        EXPECT_EQ(tab.queue()[0].progress, c.progress);
        EXPECT_TRUE(logged(c.log_key));
        EXPECT_FALSE(tab.dl_active_id().has_value());
        const auto after = db->get_total_stats();
        EXPECT_EQ(json_int(after, "total_dl_failed") - json_int(before, "total_dl_failed"), c.failed_stats);
        const auto rows = db->get_recent_downloads(1);
        if (c.db_status) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(json_str(rows[0], "status"), *c.db_status);
            EXPECT_EQ(json_str(rows[0], "nzb_name"), "Movie.nzb");  // without the password
            EXPECT_EQ(json_str(rows[0], "content_name"), "Movie");
            db->_cursor([](DbCursor& cur) { cur.execute("DELETE FROM downloads"); });
        } else {
            EXPECT_TRUE(rows.empty());
        }
        if (*c.event) {
            ++expected_posts;
            ASSERT_TRUE(hooks.wait_for_requests(static_cast<size_t>(expected_posts)));
            const std::string body = hooks.requests().back().body;
            EXPECT_NE(body.find(c.event), std::string::npos) << body;
            EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
            EXPECT_NE(body.find("\"filename\": \"Movie\""), std::string::npos) << body;
        }
        // The disk guard waits for its retry; the others go on (here: nothing left, so idle).
        if (std::string(c.label) == "disk_guard") {
            EXPECT_TRUE(tab.disk_retry_timer()->isActive());
            EXPECT_EQ(Probe::status(tab)->text().toStdString(), tr_text("dl.disk_guard_retry"));
        }
        QTest::qWait(150);
        EXPECT_EQ(tab.queue().empty(), c.removed);
        EXPECT_EQ(tab.table()->task_count(), c.removed ? 0 : 1);
    }
    // The completed payload: formatted size, duration, speed.
    bool seen = false;
    for (const auto& r : hooks.requests()) {
        if (r.body.find("download_done") == std::string::npos) continue;
        seen = true;
        EXPECT_NE(r.body.find("\"filesize\": \"10.0 MB\""), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("\"speed\": \"2.5 MB/s\""), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("\"duration\": \"4s\""), std::string::npos) << r.body;
    }
    EXPECT_TRUE(seen);
}

TEST_F(DownloadPageTest, HowTheQueueGoesOnAfterARun) {
    struct Mode {
        bool single, paused;
        const char* button;
        const char* status;
    };
    for (const Mode& m : {Mode{true, false, "download.start_queue", "download.status_ready"},
                          Mode{false, true, "download.resume_all", "download.status_paused"}}) {
        page.reset();
        fs::remove(dir / "dl_queue.json");
        auto& tab = make_page();
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "a.nzb", {1}).string())));
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "b.nzb", {1}).string())));
        Probe::set_active(tab, 1);
        Probe::set_single(tab, m.single);
        Probe::set_paused(tab, m.paused);
        tab._on_finished(false, "", 0, 0);
        EXPECT_FALSE(tab.download_running());  // the waiting job b is not started
        EXPECT_FALSE(tab.single_mode());
        EXPECT_EQ(Probe::start_btn(tab)->text().toStdString(), tr_text(m.button));
        EXPECT_EQ(Probe::status(tab)->text().toStdString(), tr_text(m.status));
    }
}

TEST_F(DownloadPageTest, AfterResumeAllOneClickOnTheRowPauses) {
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "a.nzb", {1}).string())));
    const int id = Probe::job(tab, 0).id;
    // The active job's download, held and let go through its flags only (nothing is fetched).
    auto downloader = std::make_shared<UsenetDownloader>();
    Probe::set_active(tab, id);
    Probe::set_downloader(tab, downloader);
    QueueTable* table = tab.table();
    table->update_task_row(id, DL_DOWNLOADING);
    tab.resize(1400, 900);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));

    tab._toggle_queue();  // pause all
    EXPECT_TRUE(downloader->is_paused());
    EXPECT_TRUE(table->is_paused_flag(id));
    EXPECT_EQ(table->pause_look(id), ButtonLook::PauseGlow);
    tab._toggle_queue();  // resume all
    EXPECT_FALSE(downloader->is_paused());
    EXPECT_EQ(table->status_text(id), DL_DOWNLOADING);
    EXPECT_FALSE(table->is_paused_flag(id));
    EXPECT_EQ(table->pause_look(id), ButtonLook::Default);

    // The row's pause button, clicked once as a user would, pauses the download.
    const QRect button = table->action_button_rect(*table->row_of(id), QueueTable::ActionButton::Pause);
    ASSERT_TRUE(button.isValid());
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, button.center());
    ASSERT_TRUE(wait_until([&] { return downloader->is_paused(); }));
    EXPECT_EQ(table->status_text(id), "Paused");
    EXPECT_EQ(table->pause_look(id), ButtonLook::PauseGlow);
    EXPECT_TRUE(logged("dl.paused"));

    tab.hide();
    Probe::set_downloader(tab, nullptr);
    Probe::set_active(tab, std::nullopt);
}

// ---------------------------------------------------------------------------- disk guard

TEST_F(DownloadPageTest, DiskGuardEdges) {
    auto info = std::make_shared<FixedDiskInfo>();
    set_system_info(info);
    config->set("dl_disk_guard_enabled", true);
    set_provider("127.0.0.1", 1);  // nothing listens: a started run fails at once
    struct Edge {
        uint64_t used, free;
        bool postponed;
    };
    for (const Edge& e : {Edge{800 * GiB, 200 * GiB, true}, Edge{790 * GiB, 210 * GiB, false},
                          Edge{1 * GiB, 10 * GiB, false}, Edge{1 * GiB, 10 * GiB - GiB / 100, true}}) {
        SCOPED_TRACE(std::to_string(e.used) + "/" + std::to_string(e.free));
        page.reset();
        fs::remove(dir / "dl_queue.json");
        info->usage = DiskUsage{e.used + e.free, e.used, e.free};
        auto& tab = make_page();
        tab.disk_retry_ms = 600000;
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "a.nzb", {1}).string())));
        tab._start_queue();
        EXPECT_EQ(tab.dl_active_id().has_value(), !e.postponed);
        EXPECT_EQ(tab.disk_retry_timer()->isActive(), e.postponed);
        if (e.postponed) {
            EXPECT_NE(log_text().find("(limits 80% and 10 GB)"), std::string::npos) << log_text();
            // A job started by hand meanwhile stops the retry: one download at a time.
            info->usage = DiskUsage{1000 * GiB, 100 * GiB, 900 * GiB};
            tab._start_single_task(1);
            EXPECT_TRUE(tab.dl_active_id().has_value());
            EXPECT_FALSE(tab.disk_retry_timer()->isActive());
        }
        tab._cancel_download();
        ASSERT_TRUE(wait_idle());
    }
    // 80.0 % exactly, with its text.
    page.reset();
    fs::remove(dir / "dl_queue.json");
    info->usage = DiskUsage{1000 * GiB, 800 * GiB, 200 * GiB};
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "a.nzb", {1}).string())));
    tab._start_queue();
    EXPECT_TRUE(logged("dl.disk_guard_log", {{"pct", "80.0"}, {"free", "200.0"}, {"max", "80"}, {"min", "10"}}));
    EXPECT_EQ(Probe::status(tab)->text().toStdString(), tr_text("download.status_disk_guard", {{"pct", "80"}}));
    // The retry measures again and starts once the disk has room.
    info->usage = DiskUsage{1000 * GiB, 100 * GiB, 900 * GiB};
    tab.disk_retry_timer()->start(10);
    ASSERT_TRUE(wait_until([&] { return tab.dl_active_id().has_value(); }));
    EXPECT_TRUE(logged("dl.started", {{"name", "a"}}));
    tab._cancel_download();
    ASSERT_TRUE(wait_idle());
}

// ---------------------------------------------------------------------------- editing

TEST_F(DownloadPageTest, EditingTheQueue) {
    auto& tab = make_page();
    for (const char* n : {"a", "b", "c"})
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / (std::string(n) + ".nzb"), {1}).string())));
    // Removed jobs stay removed: the file is rewritten at once.
    tab._remove_dl_task(2);
    EXPECT_EQ(tab.queue().size(), 2u);
    EXPECT_EQ(read_file(dir / "dl_queue.json").find("b.nzb"), std::string::npos);
    EXPECT_TRUE(logged("dl.removed", {{"id", 2}}));

    // Delete ticked: the active job is refused and not counted.
    Probe::set_active(tab, 1);
    tab.table()->set_checked(1, true);
    tab.table()->set_checked(3, true);
    tab._delete_selected();
    EXPECT_TRUE(logged("dl.task_active", {{"id", 1}}));
    EXPECT_TRUE(logged("dl.entries_removed.one", {{"count", 1}}));
    ASSERT_EQ(tab.queue().size(), 1u);
    EXPECT_EQ(tab.queue()[0].id, 1);
    // The running job's own button only asks its run to stop (none runs here: nothing happens).
    tab._remove_dl_task(1);
    EXPECT_EQ(tab.queue().size(), 1u);
    Probe::set_active(tab, std::nullopt);

    // Password: cancelled changes nothing; blanks remove it; the context menu shows it masked.
    dialogs.texts.push_back(std::nullopt);
    dialogs.texts.push_back(QString("  new-pass  "));
    dialogs.texts.push_back(QString("   "));
    tab._edit_task_password(1);
    EXPECT_EQ(tab.queue()[0].password, "");
    tab._edit_task_password(1);
    EXPECT_EQ(tab.queue()[0].password, "new-pass");
    EXPECT_TRUE(logged("dl.pw_set", {{"name", "a"}}));
    EXPECT_NE(read_file(dir / "dl_queue.json").find("new-pass"), std::string::npos);
    tab._edit_task_password(1);
    EXPECT_TRUE(logged("dl.pw_removed", {{"name", "a"}}));
    tab._edit_task_password(99);  // unknown id: no dialog
    EXPECT_EQ(dialogs.calls_of("text").size(), 3u);
    EXPECT_EQ(log_text().find("new-pass"), std::string::npos);

    // Clear finished rows: only rows, "Failed" stays.
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "d.nzb", {1}).string())));
    tab.table()->update_task_row(1, "Completed");
    tab.table()->update_task_row(4, "Failed");
    tab._clear_completed_downloads();
    EXPECT_TRUE(logged("dl.cleared_done.one", {{"count", 1}}));
    EXPECT_EQ(tab.table()->task_count(), 1);
    EXPECT_EQ(tab.queue().size(), 2u);
    tab._clear_completed_downloads();
    EXPECT_TRUE(logged("dl.no_completed"));

    // Run controls that do not apply.
    tab._start_single_task(42);
    EXPECT_TRUE(logged("dl.task_not_found", {{"id", 42}}));
}

// Every password form of an NZB name stays out of the job's name, the queue file's names, the table
// and the log; the job has the password.
TEST_F(DownloadPageTest, EveryPasswordFormStaysOutOfNameStoreAndLog) {
    auto& tab = make_page();
    const std::pair<const char*, const char*> cases[] = {
        {"Show {{ Pw-dbl-1 }}.nzb", "Pw-dbl-1"},   {"Show {Pw-sgl-2}.nzb", "Pw-sgl-2"},
        {"Show [Pw-brk-3].nzb", "Pw-brk-3"},       {"Show (pw=Pw-par-4).nzb", "Pw-par-4"},
        {"Show (pass Pw-pas-5).nzb", "Pw-pas-5"},  {"Show.pw-Pwdot6.x.nzb", "Pwdot6"},
        {"Show_pass=Pwdps7.nzb", "Pwdps7"},        {"Show-passPwDsh8.nzb", "PwDsh8"},
        {"Show%20%7B%7BPw-pct-9%7D%7D.nzb", "Pw-pct-9"},
    };
    for (const auto& [file, pw] : cases) {
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / file, {1}).string()))) << file;
        EXPECT_EQ(tab.queue().back().password, pw) << file;
        EXPECT_EQ(tab.queue().back().name.find(pw), std::string::npos) << tab.queue().back().name;
    }
    const Json stored = json_parse(read_file(dir / "dl_queue.json"));
    ASSERT_EQ(stored.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = stored[i]["name"].get<std::string>();
        EXPECT_EQ(name.find(cases[i].second), std::string::npos) << name;
        const QString row = tab.table()->get_task_name(tab.queue()[i].id).value_or(QString());
        EXPECT_FALSE(row.isEmpty());
        EXPECT_FALSE(row.contains(QString::fromUtf8(cases[i].second))) << row.toStdString();
    }
    for (const auto& [file, pw] : cases) EXPECT_EQ(log_text().find(pw), std::string::npos) << pw << "\n" << log_text();
}

TEST_F(DownloadPageTest, ContextMenuOffersThePasswordMasked) {
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "a {{ secret }}.nzb", {1}).string())));
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "b.nzb", {1}).string())));
    tab.resize(1000, 800);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    QueueTable* table = tab.table();
    // A right click on a row opens its menu: the job's password entry first, then the row's actions.
    auto entry_at = [&](int row, bool choose) {
        const int y = row < 0 ? table->viewport()->height() - 2 : table->visualRect(table->model()->index(row, 1)).center().y();
        const QPoint at(10, y);
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(table->viewport(), &click);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return std::string();
        const QString text = menu->actions().value(0)->text();
        EXPECT_EQ(menu->actions().size(), 6);  // the entry, a separator and the row's four actions
        if (choose) menu->actions().value(0)->trigger();
        menu->close();
        QCoreApplication::processEvents();
        return text.toStdString();
    };
    EXPECT_EQ(entry_at(0, false), tr_text("download.change_password", {{"pw", "s****t"}}));
    EXPECT_EQ(entry_at(1, false), tr_text("download.set_password_ctx"));
    EXPECT_EQ(entry_at(-1, false), "");  // below the last row: no menu
    dialogs.texts.push_back(std::nullopt);
    entry_at(0, true);
    ASSERT_EQ(dialogs.calls_of("text").size(), 1u);
    EXPECT_EQ(tab.queue()[0].password, "secret");  // cancelled: unchanged
    tab.hide();
}

TEST_F(DownloadPageTest, EnqueueRefusalsAndCopies) {
    auto& tab = make_page();
    tab._add_to_queue();
    EXPECT_TRUE(logged("dl.no_nzb"));
    Probe::nzb_field(tab)->setText(QString::fromStdString((dir / "nope.nzb").string()));
    tab._add_to_queue();
    EXPECT_TRUE(logged("dl.nzb_not_found"));

    const fs::path x = write_nzb(dir / "in" / "X.nzb", {1});
    write_nzb(dir / "nzb_cache" / "X.nzb", {2});
    write_nzb(dir / "nzb_cache" / "X (1).nzb", {2});
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(x.string())));
    EXPECT_EQ(tab.queue().back().name, "X (2)");
    // A file that already lies in the NZB folder is used where it is.
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString((dir / "nzb_cache" / "X.nzb").string())));
    EXPECT_EQ(tab.queue().back().nzb, (dir / "nzb_cache" / "X.nzb").string());
    // A feed's folder goes with its job; the setting is left alone.
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(x.string()), "~/feed"));
    EXPECT_EQ(tab.queue().back().output_dir, std::string(std::getenv("HOME")) + "/feed");
    EXPECT_EQ(config->get_str("download_dir"), (dir / "out").string());

    config->set("providers", Json::array({Json{{"host", "h"}, {"usage", "upload"}}}));
    const int next = tab.next_id();
    Probe::pw_field(tab)->setText("kept");
    EXPECT_FALSE(tab.add_nzb_file(QString::fromStdString(x.string())));
    EXPECT_TRUE(logged("dl.no_dl_provider"));
    EXPECT_EQ(tab.next_id(), next);
    EXPECT_EQ(Probe::pw_field(tab)->text(), "kept");
    config->set("providers", Json::array({Json{{"host", ""}}, Json{{"host", "h2"}}}));
    EXPECT_FALSE(tab.add_nzb_file(QString::fromStdString(x.string())));
    EXPECT_TRUE(logged("dl.no_provider"));
}

TEST_F(DownloadPageTest, TidyRenameAndJunkOnlyThisRunsResults) {
    auto& tab = make_page();
    // Junk: an older folder of the same name keeps its files; a link is never followed.
    const fs::path out = dir / "out";
    fs::create_directories(out / "Show" / "sub");
    std::ofstream(out / "Show" / "old.txt") << "older download";
    std::ofstream(out / "Show" / "new.nfo") << "x";
    std::ofstream(out / "Show" / "sub" / "deep.HTM") << "x";
    std::ofstream(out / "Show" / "keep.txt.bak") << "x";
    std::ofstream(out / "Show" / ".nfo") << "x";
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "victim.txt") << "x";
    fs::create_directory_symlink(dir / "elsewhere", out / "Show" / "link");
    tab._delete_junk_files(out / "Show", {"new.nfo", "sub", "keep.txt.bak", ".nfo", "link", ".."}, out);
    EXPECT_TRUE(fs::exists(out / "Show" / "old.txt"));
    EXPECT_FALSE(fs::exists(out / "Show" / "new.nfo"));
    EXPECT_FALSE(fs::exists(out / "Show" / "sub" / "deep.HTM"));
    EXPECT_TRUE(fs::exists(out / "Show" / "keep.txt.bak"));
    EXPECT_TRUE(fs::exists(out / "Show" / ".nfo"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "victim.txt"));
    EXPECT_TRUE(logged("dl.junk_deleted.other", {{"count", 2}}));

    // Rename: the job's password wins over the name's; a taken name gets a counter.
    const fs::path cache = dir / "nzb_cache";
    DownloadTask t;
    t.nzb = write_nzb(cache / "abc {{old}}.nzb", {1}).string();
    t.rename_nzb = true;
    t.nzb_password = true;
    t.password = "new";
    write_nzb(cache / "My_Show_ 2024 {{ new }}.nzb", {1});
    tab._rename_nzb_to_content(t, " My:Show* (2024) ");
    EXPECT_TRUE(fs::exists(cache / "My_Show_ 2024 {{ new }} (1).nzb"));
    EXPECT_FALSE(fs::exists(t.nzb));
    // Keeping the name, the tag is written in its spaced form; a "/" in the password refuses.
    t.nzb = write_nzb(cache / "Plain {{pw}}.nzb", {1}).string();
    t.rename_nzb = false;
    t.password = "";
    tab._rename_nzb_to_content(t, "ignored");
    EXPECT_TRUE(fs::exists(cache / "Plain {{ pw }}.nzb"));
    t.nzb = (cache / "Plain {{ pw }}.nzb").string();
    t.password = "a/b";
    tab._rename_nzb_to_content(t, "ignored");
    EXPECT_TRUE(fs::exists(t.nzb));
    EXPECT_NE(log_text().find(tr_text("dl.nzb_rename_fail", {{"err", ""}}).substr(0, 10)), std::string::npos);
}

// ---------------------------------------------------------------------------- drops, chooser, folder

TEST_F(DownloadPageTest, DropsChooserAndFolder) {
    auto& tab = make_page();
    const fs::path in = dir / "in";
    const fs::path one = write_nzb(in / "one {{ pw1 }}.nzb", {1}), two = write_nzb(in / "TWO.NZB", {1}),
                   three = write_nzb(in / "three [pw3].nzb", {1});
    std::ofstream(in / "notes.txt") << "x";
    fs::create_directories(in / "folder.nzb");
    auto mime = [](const std::vector<fs::path>& files, bool web) {
        auto* m = new QMimeData;
        QList<QUrl> urls;
        for (const auto& f : files) urls << QUrl::fromLocalFile(QString::fromStdString(f.string()));
        if (web) urls << QUrl("https://host/x.nzb");
        m->setUrls(urls);
        return m;
    };
    // Web links alone, or other files alone, are refused.
    {
        std::unique_ptr<QMimeData> m(mime({in / "notes.txt"}, true));
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, m.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&tab, &enter);
        EXPECT_FALSE(enter.isAccepted());
    }
    std::unique_ptr<QMimeData> m(mime({in / "notes.txt", one, two, in / "folder.nzb", three}, true));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, m.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&tab, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(tab.findChild<QLabel*>("dlDropZone")->text().toStdString(), tr_text("download.drop_active"));
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, m.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&tab, &drop);
    EXPECT_EQ(tab.findChild<QLabel*>("dlDropZone")->text().toStdString(), tr_text("download.drop_hint"));
    // Three jobs in the drag's order, each with the password of its own name.
    ASSERT_EQ(tab.queue().size(), 3u);
    EXPECT_EQ(tab.queue()[0].password, "pw1");
    EXPECT_EQ(tab.queue()[1].name, "TWO");
    EXPECT_EQ(tab.queue()[1].password, "");
    EXPECT_EQ(tab.queue()[2].password, "pw3");
    EXPECT_TRUE(logged("dl.pw_detected", {{"pw", "p*1"}}));

    // The chooser fills the field; the Add button follows what it holds (no file is read).
    dialogs.files.push_back(QString::fromStdString(one.string()));
    tab._browse_nzb();
    EXPECT_EQ(Probe::nzb_field(tab)->text().toStdString(), one.string());
    EXPECT_TRUE(Probe::add_btn(tab)->isEnabled());
    Probe::nzb_field(tab)->setText(QString::fromStdString(two.string()));
    EXPECT_FALSE(Probe::add_btn(tab)->isEnabled());  // capitals in the extension
    Probe::nzb_field(tab)->setText("HTTPS://HOST/GET?F=X.NZB");
    EXPECT_TRUE(Probe::add_btn(tab)->isEnabled());
    Probe::nzb_field(tab)->setText("https://host/page.html");
    EXPECT_FALSE(Probe::add_btn(tab)->isEnabled());

    // The download folder is created and handed to the desktop; a failure is logged.
    tab._open_download_dir();
    EXPECT_TRUE(fs::is_directory(dir / "out"));
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0], "folder " + (dir / "out").string());
    opener.result = false;
    tab._open_download_dir();
    EXPECT_NE(log_text().find(tr_text("dl.folder_open_error", {{"err", (dir / "out").string()}})), std::string::npos);
}

// ---------------------------------------------------------------------------- web import

class DownloadWebTest : public DownloadPageTest {
protected:
    DownloadWebTest() : server(shared_test_ca().localhost_cert()) {
        HttpClient::set_extra_ca_file(shared_test_ca().cert_path().string());
        const std::string nzb = "<?xml version=\"1.0\"?>\n<nzb><file><segments><segment bytes=\"5\">a@b</segment>"
                                "</segments></file></nzb>\n";
        auto& r = server.routes();
        r.Get("/files/My%20File.NZB", [nzb](const httplib::Request&, httplib::Response& res) { res.set_content(nzb, "application/x-nzb"); });
        r.Get(R"(/files/.*)", [nzb](const httplib::Request&, httplib::Response& res) { res.set_content(nzb, "application/x-nzb"); });
        // Two addresses that end in one name; each answers with its own NZB.
        r.Get(R"(/(one|two)/.*)", [nzb](const httplib::Request& req, httplib::Response& res) {
            res.set_content(nzb + "<!-- " + req.matches[1].str() + " -->", "application/x-nzb");
        });
        r.Get("/missing.nzb", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("gone", "text/plain");
        });
        r.Get("/redir.nzb", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
        r.Get("/b49.nzb", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(49, 'x'), "text/plain"); });
        r.Get("/b50.nzb", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(50, 'x'), "text/plain"); });
        r.Get("/stall.nzb", [this](const httplib::Request&, httplib::Response& res) {
            server.stopping().wait_seconds(20);
            res.set_content("late", "text/plain");
        });
        server.start();
    }
    ~DownloadWebTest() override { HttpClient::set_extra_ca_file(""); }

    // Types the address, presses Add and waits for the fetch.
    void import(DownloadTab& tab, const std::string& path) {
        Probe::nzb_field(tab)->setText(QString::fromStdString(server.url(path)));
        tab._add_to_queue();
        ASSERT_TRUE(wait_until([&] { return !tab.fetch_busy(); }, std::chrono::seconds(20)));
    }

    test::HttpTestServer server;
};

TEST(DownloadUrlName, Table) {
    struct C {
        const char* url;
        const char* want;
    };
    for (const C& c : {C{"https://h/a/My%20File.nzb", "My File.nzb"}, C{"https://h/get/12345?x=1.nzb", "12345.nzb"},
                       C{"https://h/a/B.NZB", "B.NZB"}, C{"https://h/dir/", "download.nzb"},
                       C{"https://h/%2E%2E", "download.nzb"}, C{"https://h/x/..%2F..%2Fetc%2Fpasswd", "passwd.nzb"},
                       C{"https://h/.hidden.nzb", "download.nzb"}, C{"https://h", "download.nzb"},
                       C{"https://h/a%2Fb%2Fc.nzb#frag", "c.nzb"},
                       // Decoded once only: what is left of an escape is no escape, nor is a control.
                       C{"https://h/x/%252E%252E%252Fescaped%252Fpwned", "_2E_2E_2Fescaped_2Fpwned.nzb"},
                       C{"https://h/rlo%E2%80%AEtxt%0A.nzb", "rlo_txt_.nzb"}})
        EXPECT_EQ(DownloadTab::_url_file_name(c.url), c.want) << c.url;
    EXPECT_EQ(DownloadTab::_query_file_name("Foo Bar: Part 1/2"), "Foo_Bar__Part_1_2.nzb");
    EXPECT_EQ(DownloadTab::_query_file_name(std::string(80, 'a')), std::string(60, 'a') + ".nzb");
    EXPECT_EQ(DownloadTab::_query_file_name("Caf\u00e9 \u0661\u0662"), "Caf\u00e9_\u0661\u0662.nzb");
    EXPECT_EQ(DownloadTab::_query_file_name(".."), "download.nzb");
    EXPECT_EQ(DownloadTab::_query_file_name("a {{x\u202Ey}}"), "a_{{x_y}}.nzb");
}

TEST_F(DownloadWebTest, FetchOutcomes) {
    auto& tab = make_page();
    tab.fetch_wait = std::chrono::seconds(1);
    import(tab, "/files/My%20File.NZB");
    ASSERT_EQ(tab.queue().size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "dl_tmp" / "My File.NZB"));
    EXPECT_EQ(tab.queue()[0].name, "My File");
    EXPECT_TRUE(Probe::nzb_field(tab)->text().isEmpty());

    struct C {
        const char* path;
        const char* key;
    };
    for (const C& c : {C{"/missing.nzb", "dl.http_error"}, C{"/redir.nzb", "dl.nzb_dl_failed"},
                       C{"/b49.nzb", "dl.nzb_empty"}, C{"/stall.nzb", "dl.nzb_dl_failed"}}) {
        SCOPED_TRACE(c.path);
        DownloadTabProbe::log_view(tab)->clear();
        import(tab, c.path);
        EXPECT_EQ(tab.queue().size(), 1u);
        const std::string prefix = tr_text(c.key, {{"code", 404}, {"reason", "Not Found"}, {"err", "@"}});
        EXPECT_NE(log_text().find(prefix.substr(0, prefix.find('@'))), std::string::npos) << log_text();
        // The address stays for another try.
        EXPECT_EQ(Probe::nzb_field(tab)->text().toStdString(), server.url(c.path));
    }
    import(tab, "/b50.nzb");
    EXPECT_EQ(tab.queue().size(), 2u);
}

// Two web addresses ending in the same name (with a password tag) give two jobs with a file each,
// and the activity log shows the addresses and names without the password.
TEST_F(DownloadWebTest, SameNameFromTwoAddressesAndNoPasswordInTheActivityLog) {
    auto& tab = make_page();
    const std::string name = "Film%20%7B%7BWeb-pw-88%7D%7D.nzb";
    import(tab, "/one/" + name);
    import(tab, "/two/" + name);
    ASSERT_EQ(tab.queue().size(), 2u);
    EXPECT_NE(tab.queue()[0].nzb, tab.queue()[1].nzb);
    EXPECT_NE(read_file(tab.queue()[0].nzb).find("<!-- one -->"), std::string::npos);
    EXPECT_NE(read_file(tab.queue()[1].nzb).find("<!-- two -->"), std::string::npos);
    EXPECT_EQ(fs::path(tab.queue()[0].nzb).filename(), "Film {{Web-pw-88}}.nzb");
    EXPECT_EQ(tab.queue()[0].name, "Film");
    const std::string shown = log_text();
    EXPECT_EQ(shown.find("Web-pw-88"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Film%20%7B%7B***%7D%7D.nzb"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Film {{***}}.nzb"), std::string::npos) << shown;
}

// ---------------------------------------------------------------------------- NZBLNK

class NzblnkTest : public DownloadPageTest {
protected:
    NzblnkTest() : html(shared_test_ca().localhost_cert()), rss(shared_test_ca().localhost_cert()),
                   indexer(shared_test_ca().localhost_cert()) {
        HttpClient::set_extra_ca_file(shared_test_ca().cert_path().string());
        nzb = "<?xml version=\"1.0\"?>\n<nzb><file><segments><segment bytes=\"9\">q@r</segment></segments></file></nzb>\n";
        html.routes().Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
            record("html " + req.get_param_value("q"));
            {
                std::unique_lock lk(gate_m);
                gate_cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate_open; });
            }
            res.set_content(html_hits ? "<a href=\"/details/AbC_1-=\">x</a><a href=\"/details/zzz\">" : "<p>none</p>",
                            "text/html");
        });
        html.routes().Get("/nzb", [this](const httplib::Request& req, httplib::Response& res) {
            record("html-nzb " + req.get_param_value("id"));
            res.set_content(nzb, "application/x-nzb");
        });
        rss.routes().Get("/rss", [this](const httplib::Request& req, httplib::Response& res) {
            record("rss " + req.get_param_value("q") + " max=" + req.get_param_value("max"));
            res.set_content("<rss><link>https://elsewhere.test/download/1.nzb</link><link>" + rss.url("/download/7/x.nzb") +
                                "</link></rss>",
                            "application/rss+xml");
        });
        rss.routes().Get(R"(/download/.*)", [this](const httplib::Request&, httplib::Response& res) {
            record("rss-nzb");
            res.set_content("\xEF\xBB\xBF  " + nzb, "application/x-nzb");
        });
        indexer.routes().Get("/api", [this](const httplib::Request& req, httplib::Response& res) {
            record("indexer " + req.get_param_value("t"));
            if (req.get_param_value("t") == "get") return res.set_content(nzb, "application/x-nzb");
            res.status = indexer_status;
            res.set_content(indexer_answer, "application/json");
        });
        html.start();
        rss.start();
        indexer.start();
        DownloadTab::set_search_sites(html.url(""), rss.url(""));
    }
    ~NzblnkTest() override {
        open_gate();
        HttpClient::set_extra_ca_file("");
    }
    void record(const std::string& what) {
        std::lock_guard lk(m);
        calls.push_back(what);
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return calls;
    }
    void open_gate() {
        std::lock_guard lk(gate_m);
        gate_open = true;
        gate_cv.notify_all();
    }

    test::HttpTestServer html, rss, indexer;
    std::string nzb;
    bool html_hits = true;
    std::string indexer_answer = R"({"channel": {"item": []}})";
    std::atomic<int> indexer_status{200};
    std::mutex m;
    std::vector<std::string> calls;
    std::mutex gate_m;
    std::condition_variable gate_cv;
    bool gate_open = true;
};

TEST_F(NzblnkTest, SourcesInOrderFirstHitWinsLinkPasswordWins) {
    auto& tab = make_page();
    // Indexer without hits, then the HTML site finds it: the RSS site is not asked.
    config->set("newznab_url", indexer.url(""));
    tab.add_nzblnk(NzbLink{"My Title", "my.header.name", "linkpw", ""});
    EXPECT_TRUE(Probe::pw_field(tab)->text().isEmpty());
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(seen(), (std::vector<std::string>{"indexer search", "html my.header.name", "html-nzb AbC_1-="}));
    ASSERT_EQ(tab.queue().size(), 1u);
    EXPECT_EQ(tab.queue()[0].password, "linkpw");
    EXPECT_TRUE(fs::exists(dir / "nzb_cache" / "my.header.name.nzb"));
    EXPECT_TRUE(logged("dl.nzblnk_received", {{"title", "My Title"}, {"header", "my.header.name..."}}));

    // The indexer's hit (by guid) wins; nothing else is asked.
    calls.clear();
    indexer_answer = R"({"channel": {"item": {"title": "Hit", "guid": "g-1", "link": ""}}})";
    tab.add_nzblnk(NzbLink{"T", "", "", ""});
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(seen(), (std::vector<std::string>{"indexer search", "indexer get"}));
    EXPECT_EQ(tab.queue().size(), 2u);

    // No indexer, no HTML hit: the RSS site, with its own host's link only.
    calls.clear();
    config->set("newznab_url", "");
    html_hits = false;
    tab.add_nzblnk(NzbLink{"", "hdr {{ namepw }}", "", ""});
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(seen(), (std::vector<std::string>{"html hdr {{ namepw }}", "rss hdr {{ namepw }} max=10", "rss-nzb"}));
    EXPECT_EQ(tab.queue().size(), 3u);
}

TEST_F(NzblnkTest, AnIndexerThatFailsIsAnErrorWithItsReasonNeverNothingFound) {
    auto& tab = make_page();
    config->set("newznab_url", indexer.url(""));
    const std::string error_start = tr_text("dl.newznab_error", {{"err", ""}});
    // An answer other than 200, then no answer at all (the indexer refuses connections).
    indexer_status = 503;
    tab.add_nzblnk(NzbLink{"", "first", "", ""});
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(logged("dl.newznab_error", {{"err", "HTTP status 503"}})) << log_text();
    indexer.stop();
    tab.add_nzblnk(NzbLink{"", "second", "", ""});
    ASSERT_TRUE(wait_idle());
    const std::string log = log_text();
    const size_t second_error = log.rfind(error_start);
    ASSERT_NE(second_error, std::string::npos);
    const std::string reason = log.substr(second_error + error_start.size(), log.find('\n', second_error) - second_error - error_start.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason, "HTTP status 503");
    for (const char* query : {"first", "second"}) EXPECT_FALSE(logged("dl.newznab_no_results", {{"query", query}}));
    // The other sources are still asked, and find both.
    EXPECT_EQ(tab.queue().size(), 2u);
}

TEST_F(NzblnkTest, NotFoundReportAndNoHeader) {
    auto& tab = make_page();
    html_hits = false;
    rss.stop();
    tab.add_nzblnk(NzbLink{"", "", "pw", ""});
    EXPECT_TRUE(logged("dl.nzblnk_no_header"));
    EXPECT_TRUE(Probe::pw_field(tab)->text().isEmpty());
    tab.add_nzblnk(NzbLink{"Title", "0123456789012345678901234", "secretpw", ""});
    ASSERT_TRUE(wait_idle());
    const std::string want = tr_text("dl.nzblnk_not_found", {{"query", "0123456789012345678901234"}}) +
                             "\n  \U0001F4C4 " + tr_text("dl.nzblnk_title_label") + ": Title\n  \U0001F511 Header: " +
                             "0123456789012345678901234\n  \U0001F512 " + tr_text("download.password") + ": " +
                             tr_text("dl.pw_set_label") + "\n  " + tr_text("dl.nzblnk_fallback");
    EXPECT_NE(log_text().find(want), std::string::npos) << log_text();
    EXPECT_TRUE(logged("dl.nzblnk_received", {{"title", "Title"}, {"header", "01234567890123456789..."}}));
    EXPECT_EQ(log_text().find("secretpw"), std::string::npos);
    EXPECT_TRUE(Probe::pw_field(tab)->text().isEmpty());
    EXPECT_TRUE(tab.queue().empty());
}

// The password field shows dots; a link's password goes with the link's job only, a failed search
// leaves nothing behind for the next job, and files handed over never read the field.
TEST_F(NzblnkTest, ThePasswordFieldBelongsToTheUsersOwnJob) {
    auto& tab = make_page();
    QLineEdit* field = Probe::pw_field(tab);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);

    // A failed search: the link's password is in no field and no later job.
    html_hits = false;
    rss.stop();
    tab.add_nzblnk(NzbLink{"T", "lost.header", "Link-pw-1", ""});
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(logged("dl.nzblnk_not_found", {{"query", "lost.header"}}));
    EXPECT_TRUE(field->text().isEmpty());
    const fs::path feed = write_nzb(dir / "in" / "feed.nzb", {1});
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(feed.string()), "~/feed"));
    EXPECT_EQ(tab.queue().back().password, "");
    Probe::nzb_field(tab)->setText(QString::fromStdString(write_nzb(dir / "in" / "own.nzb", {1}).string()));
    tab._add_to_queue();
    EXPECT_EQ(tab.queue().back().password, "");

    // A found link takes its own password while the user has typed another one; the field keeps it.
    html_hits = true;
    field->setText("Typed-pw-2");
    tab.add_nzblnk(NzbLink{"T", "found.header", "Link-pw-3", ""});
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(tab.queue().back().name, "found.header");
    EXPECT_EQ(tab.queue().back().password, "Link-pw-3");
    EXPECT_EQ(field->text(), "Typed-pw-2");
    // Handed-over files (a feed, the watch folder, another start) take their name's password or none.
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / "fed {Name-pw-4}.nzb", {1}).string())));
    EXPECT_EQ(tab.queue().back().password, "Name-pw-4");
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(feed.string())));
    EXPECT_EQ(tab.queue().back().password, "");
    EXPECT_EQ(field->text(), "Typed-pw-2");
    // The user's own job takes the field.
    Probe::nzb_field(tab)->setText(QString::fromStdString(write_nzb(dir / "in" / "mine.nzb", {1}).string()));
    tab._add_to_queue();
    EXPECT_EQ(tab.queue().back().password, "Typed-pw-2");
    EXPECT_TRUE(field->text().isEmpty());
    for (const char* pw : {"Link-pw-1", "Typed-pw-2", "Link-pw-3", "Name-pw-4"})
        EXPECT_EQ(log_text().find(pw), std::string::npos) << pw;
}

TEST_F(NzblnkTest, TwoLinksResolveInTurnWhileTheWindowKeepsWorking) {
    auto& tab = make_page();
    gate_open = false;
    tab.add_nzblnk(NzbLink{"", "first", "", ""});
    tab.add_nzblnk(NzbLink{"", "second", "", ""});
    // The window handles events while the first search stalls; the second waits its turn.
    bool ticked = false;
    QTimer::singleShot(10, [&] { ticked = true; });
    ASSERT_TRUE(wait_until([&] { return ticked && seen().size() == 1; }));
    QTest::qWait(100);
    EXPECT_EQ(seen(), std::vector<std::string>{"html first"});
    open_gate();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(seen(), (std::vector<std::string>{"html first", "html-nzb AbC_1-=", "html second", "html-nzb AbC_1-="}));
    ASSERT_EQ(tab.queue().size(), 2u);
    EXPECT_EQ(tab.queue()[0].name, "first");
    EXPECT_EQ(tab.queue()[1].name, "second");
}

TEST_F(NzblnkTest, ClipboardMonitor) {
    auto& tab = make_page();
    html_hits = false;
    rss.stop();
    QClipboard* cb = QApplication::clipboard();
    cb->setText("  NZBLNK:?t=Clip&h=cliphdr&p=cpw  ");
    QTest::qWait(20);
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(logged("dl.clipboard_nzblnk"));
    EXPECT_EQ(seen(), std::vector<std::string>{"html cliphdr"});
    cb->setText("unrelated");
    cb->setText("NZBLNK:?t=Clip&h=cliphdr&p=cpw");
    QTest::qWait(20);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(seen().size(), 1u);  // acted once
    cb->setText("HTTPS://HOST/FILE.NZB?key=abcdef");
    QTest::qWait(20);
    EXPECT_EQ(Probe::nzb_field(tab)->text(), "HTTPS://HOST/FILE.NZB?key=abcdef");
    EXPECT_TRUE(Probe::add_btn(tab)->isEnabled());
    EXPECT_EQ(log_text().find("abcdef"), std::string::npos);  // the key is masked in the log
    config->set("dl_clipboard_monitor", false);
    cb->setText("https://host/other.nzb");
    QTest::qWait(20);
    EXPECT_EQ(Probe::nzb_field(tab)->text(), "HTTPS://HOST/FILE.NZB?key=abcdef");
}

// ---------------------------------------------------------------------------- picture

TEST_F(DownloadPageTest, Screenshot) {
    const fs::path in = dir / "in";
    for (const auto& [name, sizes] : std::vector<std::pair<std::string, long long>>{
             {"Nature.Documentary.2160p {{ b1rd }}", 4718592000LL},
             {"Linux.Distribution.ISO.Collection", 7516192768LL},
             {"Holiday.Photos.2025.Archive", 734003200LL}}) {
        write_nzb(in / (name + ".nzb"), {sizes});
    }
    Json saved = Json::array();
    for (const char* n : {"Nature.Documentary.2160p {{ b1rd }}", "Linux.Distribution.ISO.Collection", "Holiday.Photos.2025.Archive"})
        saved.push_back(Json{{"nzb", (in / (std::string(n) + ".nzb")).string()}, {"name", ""}, {"output_dir", ""}, {"password", ""}});
    atomic_write_file(dir / "dl_queue.json", json_dump(saved));
    auto& tab = make_page();
    tab.table()->update_task_row(1, DL_DOWNLOADING, 42.5, "38.2 MB/s");
    tab.table()->update_task_row(2, "Pending");
    Probe::status(tab)->setText(QString::fromUtf8("\u2B07 Nature.Documentary.2160p.part03.7z \u2014 42.5%"));
    Probe::speed(tab)->setText(QString::fromUtf8("\u26A1 38.2 MB/s"));
    Probe::start_btn(tab)->setText(QString::fromStdString(tr_text("download.pause_all")));
    Probe::start_btn(tab)->setStyleSheet(Probe::pause_style(tab));
    tab._log(QString::fromStdString(tr_text("dl.added_queue", {{"name", "Holiday.Photos.2025.Archive"}})));
    tab._log(QString::fromStdString(tr_text("dl.started", {{"name", "Nature.Documentary.2160p"}})));
    tab._log(QString::fromUtf8("\U0001F511 Passwort erkannt: b**d"));
    tab._log(QString::fromUtf8("\u26A1 1842 Segmente, 4500.0 MB | Decoder: SIMD"));
    tab._log(QString::fromUtf8("\u2705 Nature.Documentary.2160p.part01.7z (500.0 MB)"));
    tab._log(QString::fromUtf8("\u26A0 CRC32-Pr\u00fcfung: 1 Segment(e) fehlgeschlagen"));
    save_page_picture(&tab, QSize(1100, 1040), "download");
}

}  // namespace
}  // namespace nimbex::testing
