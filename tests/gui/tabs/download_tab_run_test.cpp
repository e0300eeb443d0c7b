// The download page running real downloads: NZBs made by the upload engine (7zz volumes with a
// password, PAR2 from Debian's par2) are served by the fake news server; the queue runs them,
// records, announces and tidies. Cancels at each stage, a run that throws, and a row removed by
// its own button.
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "src/app/app_controller.h"
#include "src/engine/newznab_poller.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/utils/secure_fs.h"
#include "src/wrappers/seven_zip.h"
#include "tests/engine/download_test_util.h"
#include "tests/gui/tabs/download_tab_test.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/held_delivery_step.h"
#include "tests/support/recording_http_server.h"

namespace nimbex::testing {
namespace {

namespace fs = std::filesystem;
using Probe = DownloadTabProbe;
using test::FakeNntpServer;
using test::NntpStep;
using test::RecordingHttpServer;

const fs::path k7zz = fs::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux/7zz";

std::string random_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Posts every file of `inputs` to the server, two connections at a time; the NZB's path.
fs::path post(FakeNntpServer& server, std::vector<fs::path> inputs, const fs::path& nzb) {
    return test::post_files(server, std::move(inputs), nzb, 2);
}

class DownloadRunTest : public DownloadPageTest {
protected:
    DownloadRunTest() {
        ctx.app_root = NIMBEX_TEST_APP_ROOT;
        set_provider(server.host(), server.port());
    }

    // A folder packed into password-protected 7z volumes with PAR2, posted; the NZB carries the
    // password in its name.
    fs::path post_show(const std::string& password) {
        const fs::path src = dir / "src" / "Show";
        fs::create_directories(src);
        std::ofstream(src / "episode.mkv", std::ios::binary) << random_bytes(300000, 7);
        std::ofstream(src / "readme.txt") << "notes\n";
        const fs::path pack = dir / "pack";
        fs::create_directories(pack);
        SevenZip::Options o;
        o.part_size_mb = 1;
        auto vols = SevenZip(k7zz).compress(src, pack, password, o);
        std::vector<std::string> par = {"par2", "create", "-q", "-s65536", "-r10", "-n1", (pack / "Show.par2").string()};
        for (const auto& v : vols) par.push_back(v.string());
        EXPECT_EQ(ProcessRunner::run(par).exit_code, 0);
        std::vector<fs::path> inputs;
        for (auto& e : fs::directory_iterator(pack)) inputs.push_back(e.path());
        return post(server, inputs, dir / "posted" / ("Show {{ " + password + " }}.nzb"));
    }

    // Webhooks for both download notices at `hooks`, sending `fields`.
    void hook_downloads(const RecordingHttpServer& hooks, const Json& fields = Json::array({"filename", "status"})) {
        config->set("webhooks", Json::array({Json{{"provider", "Custom"}, {"url", hooks.base_url() + "/hook"},
                                                  {"events", Json::array({"download_done", "download_failed"})},
                                                  {"data_fields", fields}}}));
    }

    // One file of 250,000 bytes posted as `name`.nzb, run on a new page whose download folder is
    // `out`, which has no room for it: the run ends with its files waiting for room.
    struct Waiting {
        fs::path nzb;
        std::string bytes;
    };
    Waiting run_until_waiting(const fs::path& out, const std::string& name, unsigned seed) {
        fs::create_directories(out);
        config->set("download_dir", out.string());
        Waiting w{{}, random_bytes(250000, seed)};
        const fs::path data = dir / "data.bin";
        std::ofstream(data, std::ios::binary) << w.bytes;
        w.nzb = post(server, {data}, dir / "posted" / (name + ".nzb"));
        auto& tab = make_page();
        EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(w.nzb.string())));
        tab._start_queue();
        EXPECT_TRUE(wait_until([&] { return !tab.download_running() && tab.queue()[0].delivering(); },
                               std::chrono::seconds(60)))
            << log_text();
        return w;
    }

    FakeNntpServer server;
};

TEST_F(DownloadRunTest, TwoJobsEndToEnd) {
    RecordingHttpServer hooks;
    config->set("webhooks", Json::array({Json{{"provider", "Custom"}, {"url", hooks.base_url() + "/hook"},
                                              {"events", Json::array({"download_done", "download_failed"})},
                                              {"data_fields", Json::array({"filename", "filesize", "nzb_name", "status"})}}}));
    config->set("dl_delete_junk", true);
    const std::string password = "Pw-" + std::to_string(::getpid());
    const fs::path nzb = post_show(password);
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    ASSERT_EQ(tab.queue().size(), 2u);
    EXPECT_EQ(tab.queue()[0].name, "Show");
    EXPECT_EQ(tab.queue()[1].name, "Show (1)");
    EXPECT_EQ(tab.table()->get_task_name(2), "Show (1)");
    EXPECT_EQ(tab.queue()[0].password, password);

    QSignalSpy stats(&tab, &DownloadTab::dl_stats_updated);
    tab._start_queue();
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty() && !tab.download_running(); }, std::chrono::seconds(120)))
        << log_text();
    // Both downloads delivered the folder; the second under a free name; its junk went.
    const fs::path out = dir / "out";
    EXPECT_EQ(read_file(out / "Show" / "episode.mkv"), random_bytes(300000, 7)) << log_text();
    EXPECT_TRUE(fs::exists(out / "Show (1)" / "episode.mkv")) << log_text();
    EXPECT_FALSE(fs::exists(out / "Show" / "readme.txt"));
    EXPECT_EQ(tab.table()->task_count(), 0);
    EXPECT_EQ(read_file(dir / "dl_queue.json"), "[]");
    // Noted done, the runs' delivery records went.
    EXPECT_TRUE(paths::list_dir(dir / "dl_temp").empty());
    const auto rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(json_str(r, "status"), "completed");
    ASSERT_TRUE(hooks.wait_for_requests(2));
    for (const auto& r : hooks.requests()) {
        EXPECT_NE(r.body.find("download_done"), std::string::npos);
        EXPECT_EQ(r.body.find(password), std::string::npos) << r.body;
    }
    EXPECT_EQ(log_text().find(password), std::string::npos);
    EXPECT_TRUE(logged("dl.completed"));
    ASSERT_FALSE(stats.isEmpty());
    const QVariantMap last = stats.back().at(0).toMap();
    EXPECT_EQ(last.value("pending").toLongLong(), 0);
    EXPECT_EQ(Probe::status(tab)->text().toStdString(), tr_text("download.status_ready"));
}

TEST_F(DownloadRunTest, CancelBeforeAndDuringTheFetch) {
    const fs::path data = dir / "data.bin";
    std::ofstream(data, std::ios::binary) << random_bytes(250000, 3);
    const fs::path nzb = post(server, {data}, dir / "posted" / "data.nzb");
    auto& tab = make_page();
    // Before the run: the job's engine is cancelled as it starts.
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    tab._start_queue();
    tab._remove_dl_task(1);  // the active row's own button: a cancel, nothing removed yet
    EXPECT_EQ(tab.queue().size(), 1u);
    EXPECT_TRUE(logged("dl.cancel_requested"));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(tab.queue()[0].status, DL_FAILED);
    EXPECT_FALSE(fs::exists(dir / "out" / "data"));

    // During the fetch: the server holds back every article.
    server.set_default("BODY", NntpStep::stall());
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    tab._start_single_task(2);
    ASSERT_TRUE(server.wait_until(
        [&] {
            for (const auto& c : server.commands())
                if (c.rfind("BODY", 0) == 0) return true;
            return false;
        },
        std::chrono::seconds(20)));
    tab._cancel_download();
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty(); }));
    EXPECT_FALSE(fs::exists(dir / "out" / "data"));
    EXPECT_EQ(db->get_recent_downloads(5).size(), 2u);
}

TEST_F(DownloadRunTest, CancelDuringExtractionStopsTheSlow7zz) {
    // A fake 7zz that sleeps long: the cancel must stop it.
    const fs::path root = dir / "app";
    fs::create_directories(root / "resources" / "bin" / "linux");
    fs::create_symlink(fs::path(NIMBEX_FAKE_TOOL_DIR) / "fake_7zz", root / "resources" / "bin" / "linux" / "7zz");
    const fs::path script = dir / "fake7z";
    fs::create_directories(script);
    std::ofstream(script / "sleep") << "120";
    ::setenv("NIMBEX_FAKE_7ZZ_DIR", script.c_str(), 1);
    ctx.app_root = root;
    const fs::path archive = dir / "movie.7z";
    std::ofstream(archive, std::ios::binary) << random_bytes(120000, 5);
    const fs::path nzb = post(server, {archive}, dir / "posted" / "movie.nzb");
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    tab._start_queue();
    ASSERT_TRUE(wait_until([&] { return fs::exists(script / "argv"); }, std::chrono::seconds(30))) << log_text();
    tab._cancel_download();
    ASSERT_TRUE(wait_idle(std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty(); }));
    EXPECT_TRUE(logged("dl.failed"));
    EXPECT_FALSE(fs::exists(dir / "out" / "movie"));
    ::unsetenv("NIMBEX_FAKE_7ZZ_DIR");
}

TEST_F(DownloadRunTest, EngineLinesWithAKeyReachTheLogTranslated) {
    const fs::path data = dir / "data.bin";
    std::ofstream(data, std::ios::binary) << random_bytes(250000, 4);
    const fs::path nzb = post(server, {data}, dir / "posted" / "data.nzb");
    server.push("BODY", NntpStep::reply("430 No Such Article"));
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    tab._start_queue();
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty() && !tab.download_running(); }, std::chrono::seconds(60)))
        << log_text();
    EXPECT_NE(log_text().find(tr_text("download.missing.not_found", {{"count", 1}})), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("download.segments_missing"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("download.missing."), std::string::npos) << log_text();
}

TEST_F(DownloadRunTest, AThrowingRunFailsAndTheQueueGoesOn) {
    const fs::path data = dir / "data.bin";
    std::ofstream(data, std::ios::binary) << random_bytes(1000, 9);
    const fs::path nzb = post(server, {data}, dir / "posted" / "data.nzb");
    // An output folder below a file cannot be made: the engine throws.
    std::ofstream(dir / "blocker") << "x";
    config->set("download_dir", (dir / "blocker" / "out").string());
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    tab._start_queue();
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty() && !tab.download_running(); }, std::chrono::seconds(30)));
    const std::string err_line = tr_text("dl.run_error", {{"err", "@"}});
    size_t count = 0;
    for (size_t p = 0; (p = log_text().find(err_line.substr(0, err_line.find('@')), p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, 2u) << log_text();
    EXPECT_EQ(db->get_recent_downloads(5).size(), 2u);
}

TEST_F(DownloadRunTest, RowRemovedByItsOwnButton) {
    auto& tab = make_page();
    for (const char* n : {"a", "b"})
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(write_nzb(dir / "in" / (std::string(n) + ".nzb"), {1}).string())));
    tab.resize(1000, 800);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    QueueTable* table = tab.table();
    const QRect button = table->action_button_rect(1, QueueTable::ActionButton::Delete);
    ASSERT_FALSE(button.isEmpty());
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, button.center());
    ASSERT_TRUE(wait_until([&] { return tab.queue().size() == 1; }));
    EXPECT_EQ(tab.queue()[0].name, "a");
    EXPECT_EQ(table->task_count(), 1);
    EXPECT_EQ(read_file(dir / "dl_queue.json").find("b.nzb"), std::string::npos);
    tab.hide();
}

TEST_F(DownloadRunTest, QuitCancelsAndRecordsNothing) {
    server.set_default("BODY", NntpStep::stall());
    const fs::path data = dir / "data.bin";
    std::ofstream(data, std::ios::binary) << random_bytes(1000, 2);
    const fs::path nzb = post(server, {data}, dir / "posted" / "data.nzb");
    config->set("dl_temp_dir", (dir / "dl_temp").string());
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    tab._start_queue();
    ASSERT_TRUE(tab.download_running());
    // The server holds the read, and would hold it for ever: the quit closes the connection
    // rather than waiting out the reply's bound, and the run's temporary folder goes with it.
    ASSERT_TRUE(server.wait_until(
        [&] {
            for (const auto& c : server.commands())
                if (c.rfind("BODY", 0) == 0) return true;
            return false;
        },
        std::chrono::seconds(30)));
    const auto quit_at = std::chrono::steady_clock::now();
    tab.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(10));
    EXPECT_TRUE(fs::is_empty(dir / "dl_temp"));
    QTest::qWait(100);
    // The job waits in the file; nothing of the run is recorded.
    EXPECT_NE(read_file(dir / "dl_queue.json").find("data.nzb"), std::string::npos);
    EXPECT_TRUE(db->get_recent_downloads(5).empty());
    EXPECT_FALSE(tab.queue()[0].status.has_value());
}

// The bodies of the webhook requests that name `event`.
size_t events(const RecordingHttpServer& hooks, const std::string& event) {
    size_t n = 0;
    for (const auto& r : hooks.requests()) n += r.body.find(event) != std::string::npos;
    return n;
}

// A result folder too small for the download, then room while the program runs, with the same
// NZB added while its delivery waits; then a result folder read-only at the move and writable at
// the next start: every run is fetched once, lands once, and is noted done and announced once.
TEST_F(DownloadRunTest, ADeliveryThatCannotLandWaitsAndLandsOnce) {
    const test::OtherFileSystem small("size=64k,mode=0700");
    if (!small.mounted()) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    RecordingHttpServer hooks;
    hook_downloads(hooks);
    const fs::path out = small.path() / "out";
    const auto [nzb, bytes] = run_until_waiting(out, "Mid", 8);
    auto& tab = *page;
    ASSERT_EQ(tab.queue().size(), 1u);
    const DownloadTask waiting = tab.queue()[0];
    EXPECT_EQ(waiting.status, DL_WAITING_ROOM);
    EXPECT_TRUE(logged("dl.delivery_waiting_room",
                       {{"name", "Mid"}, {"path", waiting.kept_in}, {"folder", out.string()}}))
        << log_text();
    EXPECT_FALSE(logged("dl.failed"));
    EXPECT_TRUE(test::read_all(fs::path(waiting.kept_in) / "data.bin") == bytes);
    // Nothing of it in the full folder: no result folder, no hidden staging folder.
    EXPECT_TRUE(paths::list_dir(out).empty());
    EXPECT_NE(read_file(dir / "dl_queue.json").find("Mid.nzb"), std::string::npos);
    auto rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "status"), DOWNLOAD_WAITING);
    EXPECT_NE(json_str(rows[0], "error_message").find(waiting.kept_in), std::string::npos);
    const auto fetched = server.commands().size();

    // The same NZB again: no second job and no fetch, its delivery is tried instead (and the
    // NZB counts as taken).
    EXPECT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    EXPECT_TRUE(logged("dl.delivery_again", {{"name", "Mid"}}));
    EXPECT_EQ(tab.queue().size(), 1u);

    // Room while the program runs: the files land, once.
    ASSERT_TRUE(small.remount("size=8m"));
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty(); }, std::chrono::seconds(60))) << log_text();
    EXPECT_TRUE(test::read_all(out / "Mid" / "data.bin") == bytes);
    EXPECT_EQ(paths::list_dir(out).size(), 1u);
    EXPECT_TRUE(paths::list_dir(dir / "dl_temp").empty());
    EXPECT_EQ(server.commands().size(), fetched);
    EXPECT_TRUE(logged("dl.delivery_landed", {{"name", "Mid"}, {"folder", (out / "Mid").string()}})) << log_text();
    rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "status"), "completed");
    ASSERT_TRUE(hooks.wait_for_requests(1));
    EXPECT_EQ(events(hooks, "download_done"), 1u);
    EXPECT_EQ(read_file(dir / "dl_queue.json"), "[]");

    // Read-only at the move; writable at the next start.
    paths::remove_tree(out / "Mid");
    ASSERT_TRUE(small.remount("size=8m", true));
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    tab._start_queue();
    ASSERT_TRUE(wait_until([&] { return !tab.download_running() && tab.queue()[0].delivering(); },
                           std::chrono::seconds(60)))
        << log_text();
    EXPECT_EQ(tab.queue()[0].status, DL_WAITING_FOLDER);
    const auto fetched_twice = server.commands().size();
    page.reset();
    ASSERT_TRUE(small.remount("size=8m"));
    auto& next = make_page();
    ASSERT_EQ(next.queue().size(), 1u);
    EXPECT_TRUE(next.queue()[0].delivering());
    ASSERT_TRUE(wait_until([&] { return next.queue().empty(); }, std::chrono::seconds(60))) << log_text();
    EXPECT_EQ(paths::list_dir(out).size(), 1u);
    EXPECT_TRUE(paths::list_dir(dir / "dl_temp").empty());
    EXPECT_EQ(server.commands().size(), fetched_twice);
    rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(json_str(r, "status"), "completed");
    ASSERT_TRUE(hooks.wait_for_requests(2));
    QTest::qWait(200);
    EXPECT_EQ(events(hooks, "download_done"), 2u);
    EXPECT_EQ(events(hooks, "download_failed"), 0u);
}

// `count` small files posted as one NZB, and what each holds.
struct SmallFiles {
    fs::path nzb;
    std::map<std::string, std::string> bytes;
};

SmallFiles post_small_files(FakeNntpServer& server, const fs::path& dir, const std::string& name, int count) {
    SmallFiles out;
    std::vector<fs::path> inputs;
    for (int i = 0; i < count; ++i) {
        const std::string file = fmt::format("f{:03}.txt", i);
        out.bytes[file] = random_bytes(300, static_cast<unsigned>(i + 1));
        inputs.push_back(dir / "small" / file);
        fs::create_directories(inputs.back().parent_path());
        std::ofstream(inputs.back(), std::ios::binary) << out.bytes[file];
    }
    out.nzb = post(server, inputs, dir / "posted" / (name + ".nzb"));
    return out;
}

// Each file of `files` is in `folder`, whole, and nothing else is.
void expect_files(const fs::path& folder, const SmallFiles& files) {
    EXPECT_EQ(paths::list_dir(folder).size(), files.bytes.size()) << folder;
    for (const auto& [name, bytes] : files.bytes) EXPECT_TRUE(test::read_all(folder / name) == bytes) << name;
}

// Many small files for a disk whose bytes would take them and whose blocks would not: the run's
// files wait for room with nothing of them in the folder; with room they land whole, once.
TEST_F(DownloadRunTest, ManySmallFilesWaitForRoomCountedInBlocks) {
    const test::OtherFileSystem small("size=1m,mode=0700");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    RecordingHttpServer hooks;
    hook_downloads(hooks);
    const fs::path out = small.path() / "out";
    fs::create_directories(out);
    config->set("download_dir", out.string());
    const SmallFiles files = post_small_files(server, dir.path(), "Many", 300);  // 90 KB, 1.2 MB of blocks
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(files.nzb.string())));
    tab._start_queue();
    ASSERT_TRUE(wait_until([&] { return !tab.download_running() && tab.queue()[0].delivering(); },
                           std::chrono::seconds(120)))
        << log_text();
    EXPECT_EQ(tab.queue()[0].status, DL_WAITING_ROOM) << log_text();
    EXPECT_TRUE(paths::list_dir(out).empty());
    expect_files(fs::path(tab.queue()[0].kept_in), files);

    ASSERT_TRUE(small.remount("size=8m"));
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty(); }, std::chrono::seconds(60))) << log_text();
    expect_files(out / "Many", files);
    const auto rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "status"), "completed");
    ASSERT_TRUE(hooks.wait_for_requests(1));
    EXPECT_EQ(events(hooks, "download_done"), 1u);
}

// A delivery stopped part way (its staged part in a folder that says what it is), then the user
// deletes the result folder: the rest lands, and the job is incomplete, never completed, with what
// is missing named in the page, the history and the notice.
TEST_F(DownloadRunTest, AResultThatLostItemsIsIncompleteWithWhatIsMissingNamed) {
    RecordingHttpServer hooks;
    hook_downloads(hooks, Json::array({"filename", "status", "error_details"}));
    const SmallFiles files = post_small_files(server, dir.path(), "Lost", 12);
    auto& tab = make_page();
    keeper->set_retry_interval(std::chrono::hours(1));
    // The landing stops after its fifth file, as at a quit.
    int steps = 0;
    UsenetDownloader::set_delivery_hook([&] {
        if (++steps == 5) throw DeliveryStopped();
    });
    struct NoHook {
        ~NoHook() { UsenetDownloader::set_delivery_hook(nullptr); }
    } no_hook;
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(files.nzb.string())));
    tab._start_queue();
    ASSERT_TRUE(wait_until([&] { return !tab.download_running() && tab.queue()[0].delivering(); },
                           std::chrono::seconds(60)))
        << log_text();
    const fs::path result = dir / "out" / "Lost";
    std::vector<std::string> there;
    for (const auto& e : paths::list_dir(result)) there.push_back(e.filename().string());
    ASSERT_EQ(there.size(), 1u);
    EXPECT_NE(there[0].find("incomplete"), std::string::npos) << there[0];
    EXPECT_EQ(paths::list_dir(result / there[0]).size(), 5u);
    paths::remove_tree(result);
    UsenetDownloader::set_delivery_hook(nullptr);

    tab._start_single_task(tab.queue()[0].id);  // one more try, now
    ASSERT_TRUE(wait_until([&] { return tab.queue().empty(); }, std::chrono::seconds(60))) << log_text();
    EXPECT_EQ(paths::list_dir(result).size(), 7u);
    const std::vector<std::string> lost{"f000.txt", "f001.txt", "f002.txt", "f003.txt", "f004.txt"};
    EXPECT_TRUE(logged("dl.delivery_incomplete", {{"name", "Lost"},
                                                  {"missing", 5},
                                                  {"count", 12},
                                                  {"folder", result.string()},
                                                  {"names", "f000.txt, f001.txt, f002.txt, f003.txt, f004.txt"}}))
        << log_text();
    EXPECT_FALSE(logged("dl.completed"));
    const auto rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "status"), "incomplete");
    for (const auto& name : lost) EXPECT_NE(json_str(rows[0], "error_message").find(name), std::string::npos);
    ASSERT_TRUE(hooks.wait_for_requests(1));
    QTest::qWait(200);
    EXPECT_EQ(events(hooks, "download_done"), 0u);
    ASSERT_EQ(events(hooks, "download_failed"), 1u);
    EXPECT_NE(hooks.requests()[0].body.find(tr_text("dl.status_incomplete_label")), std::string::npos)
        << hooks.requests()[0].body;
    EXPECT_NE(hooks.requests()[0].body.find("f004.txt"), std::string::npos);
}

// The result folder on a disk that is unplugged after a stop in the middle of the delivery: the
// stop returns once the move has stopped, the next start before the disk is back makes nothing
// on the disk below its mount point and says where the files wait (part of them on the absent
// disk); once the disk is back they land there, once.
TEST_F(DownloadRunTest, AStopThenAMountPointWithNothingMountedWaitsForItsDisk) {
    test::BoundDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount";
    RecordingHttpServer hooks;
    hook_downloads(hooks);
    const fs::path out = disk.point();
    config->set("download_dir", out.string());
    const SmallFiles files = post_small_files(server, dir.path(), "Disk", 8);
    {
        test::HeldDeliveryStep held(3);
        auto& tab = make_page();
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(files.nzb.string())));
        tab._start_queue();
        ASSERT_TRUE(held.wait_held(std::chrono::seconds(120))) << log_text();
        // The quit: the keeper's stop waits for the file being moved, then the move stops.
        held.expect_stop_waits([&] { keeper->stop(); });
        EXPECT_EQ(held.steps(), 3);
    }
    quit_program();
    const auto fetched = server.commands().size();
    disk.unplug();
    ASSERT_TRUE(fs::is_empty(out));

    auto& next = make_page();
    ASSERT_EQ(next.queue().size(), 1u);
    EXPECT_TRUE(logged("dl.delivered_before_stop", {{"name", "Disk"}})) << log_text();
    ASSERT_TRUE(wait_until([&] { return next.queue()[0].status == std::string(DL_WAITING_FOLDER); },
                           std::chrono::seconds(60)))
        << log_text();
    QTest::qWait(300);  // tries every 100 ms meanwhile
    EXPECT_TRUE(fs::is_empty(out));
    const DownloadTask waiting = next.queue()[0];
    EXPECT_NE(waiting.kept_in.find(" (incomplete - still being moved here)"), std::string::npos) << waiting.kept_in;
    EXPECT_TRUE(logged("dl.delivery_waiting_folder",
                       {{"name", "Disk"}, {"path", waiting.kept_in}, {"folder", out.string()}}))
        << log_text();
    EXPECT_TRUE(db->get_recent_downloads(5).size() == 1u &&
                json_str(db->get_recent_downloads(5)[0], "status") == DOWNLOAD_WAITING);

    ASSERT_TRUE(disk.plug());
    ASSERT_TRUE(wait_until([&] { return next.queue().empty(); }, std::chrono::seconds(60))) << log_text();
    EXPECT_EQ(paths::list_dir(out).size(), 1u);
    expect_files(out / "Disk", files);
    EXPECT_EQ(server.commands().size(), fetched);
    const auto rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "status"), "completed");
    ASSERT_TRUE(hooks.wait_for_requests(1));
    QTest::qWait(200);
    EXPECT_EQ(events(hooks, "download_done"), 1u);
}

// A quit while the run moves its results: the page's quit stops the move after the file it moves
// (it waits for that one), and the next start lands the rest, once.
TEST_F(DownloadRunTest, AQuitDuringTheRunsLandingStopsItBetweenFiles) {
    const SmallFiles files = post_small_files(server, dir.path(), "Quit", 4);
    {
        test::HeldDeliveryStep held;
        auto& tab = make_page();
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(files.nzb.string())));
        tab._start_queue();
        ASSERT_TRUE(held.wait_held()) << log_text();
        // The first file goes on once the quit has begun to stop the deliveries.
        std::thread releaser([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!keeper->stopped() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            held.let_go();
        });
        tab.shutdown();
        releaser.join();
        EXPECT_EQ(held.steps(), 1);
        EXPECT_FALSE(Probe::thread(tab) && Probe::thread(tab)->isRunning());
    }
    const auto records = paths::list_dir(dir / "dl_temp");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(paths::list_dir(records[0] / "files").size(), 3u);
    EXPECT_TRUE(db->get_recent_downloads(5).empty());
    const auto fetched = server.commands().size();

    auto& next = make_page();
    ASSERT_TRUE(wait_until([&] { return next.queue().empty(); }, std::chrono::seconds(60))) << log_text();
    expect_files(dir / "out" / "Quit", files);
    EXPECT_TRUE(paths::list_dir(dir / "dl_temp").empty());
    EXPECT_EQ(server.commands().size(), fetched);
    const auto rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "status"), "completed");
}

// A feed brings, under another item, the NZB of a download whose files wait for room and whose
// job was taken off the list: the waiting delivery answers it (nothing is fetched, no job is
// added), so the feed marks the item seen and never offers it again.
TEST_F(DownloadRunTest, AFeedItemAWaitingDeliveryAnswersIsMarkedSeen) {
    const test::OtherFileSystem small("size=64k,mode=0700");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path out = small.path() / "out";
    const auto [nzb, bytes] = run_until_waiting(out, "Feed", 11);
    auto& tab = *page;
    ASSERT_EQ(tab.queue().size(), 1u);
    tab._remove_dl_task(tab.queue()[0].id);
    ASSERT_TRUE(tab.queue().empty());
    const auto fetched = server.commands().size();

    RecordingHttpServer feed_server;
    const std::string rss = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>F</title>)"
                            "<item><title>Feed.Again</title><guid>g2</guid><enclosure url=\"" +
                            feed_server.base_url() +
                            "/nzb/g2\" length=\"250000\" type=\"application/x-nzb\"/></item></channel></rss>";
    feed_server.script("/feed", test::ScriptedAnswer(200, rss, "application/rss+xml"));
    feed_server.script("/nzb/g2", test::ScriptedAnswer(200, read_file(nzb), "application/x-nzb"));
    AppControllerTiming timing;
    timing.first_tick_ms = timing.tick_ms = timing.stats_ms = 3600000;
    AppController controller(NIMBEX_TEST_APP_ROOT, dir.path(), config.get(), db.get(), nullptr, nullptr, timing);
    controller.set_download_target(&tab);
    const Json feed = {{"name", "R"}, {"url", feed_server.base_url() + "/feed"}, {"dl_dir", out.string()}};
    std::atomic<bool> polled{false};
    std::thread poll([&] {
        controller._poll_rss_feed(feed);
        polled = true;
    });
    const bool ended = wait_until([&] { return polled.load(); }, std::chrono::seconds(60));
    poll.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(logged("dl.delivery_again", {{"name", "Feed.Again"}})) << log_text();
    EXPECT_TRUE(tab.queue().empty());
    EXPECT_EQ(NewznabPoller(dir.path(), Json::object(), RSS_HISTORY_FILE).seen(),
              std::unordered_set<std::string>{"g2"});

    ASSERT_TRUE(small.remount("size=8m"));
    ASSERT_TRUE(wait_until([&] { return !db->get_recent_downloads(5).empty() &&
                                        json_str(db->get_recent_downloads(5)[0], "status") == "completed"; },
                           std::chrono::seconds(60)))
        << log_text();
    EXPECT_TRUE(test::read_all(out / "Feed" / "data.bin") == bytes);
    EXPECT_EQ(server.commands().size(), fetched);
    EXPECT_EQ(db->get_recent_downloads(5).size(), 1u);
    controller.stop();
}

// A quit that comes after the run moved its results but before the page noted the job done (the
// run's end still waits in the event queue): the next start knows the job was delivered, fetches
// nothing, leaves one copy, and notes the job done as the run's end would have, once.
TEST_F(DownloadRunTest, AQuitRightAfterTheDeliveryLeavesOneCopyAndNoSecondFetch) {
    RecordingHttpServer hooks;
    config->set("webhooks", Json::array({Json{{"provider", "Custom"}, {"url", hooks.base_url() + "/hook"},
                                              {"events", Json::array({"download_done", "download_failed"})},
                                              {"data_fields", Json::array({"filename", "filesize", "nzb_name"})}}}));
    config->set("dl_delete_junk", true);
    const fs::path data = dir / "data.bin", notes = dir / "notes.txt";
    const std::string bytes = random_bytes(250000, 6);
    std::ofstream(data, std::ios::binary) << bytes;
    std::ofstream(notes) << "notes\n";
    const fs::path nzb = post(server, {data, notes}, dir / "posted" / "data {{pw}}.nzb");
    auto& tab = make_page();
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(nzb.string())));
    // The job's own password, set by the user, goes into the NZB's new name rather than its tag's.
    Probe::job(tab, 0).password = "Pw2";
    tab._start_queue();
    QThread* run = Probe::thread(tab);
    ASSERT_NE(run, nullptr);
    // No event is handled meanwhile: the run's result never reaches the page.
    ASSERT_TRUE(run->wait(120000));
    ASSERT_TRUE(fs::exists(dir / "out" / "data" / "data.bin"));
    tab.shutdown();
    EXPECT_NE(read_file(dir / "dl_queue.json").find("data {{pw}}.nzb"), std::string::npos);
    const auto fetched = server.commands().size();

    page.reset();
    auto& next = make_page();
    // The job is back only to be noted done once its files are in place: nothing is fetched.
    ASSERT_EQ(next.queue().size(), 1u);
    EXPECT_TRUE(next.queue()[0].delivering());
    EXPECT_TRUE(logged("dl.delivered_before_stop", {{"name", "data"}})) << log_text();
    ASSERT_TRUE(wait_until([&] { return next.queue().empty() && !db->get_recent_downloads(5).empty(); }));
    EXPECT_EQ(read_file(dir / "dl_queue.json"), "[]");
    next._start_queue();
    EXPECT_TRUE(logged("dl.queue_empty"));
    EXPECT_EQ(server.commands().size(), fetched);
    EXPECT_EQ(paths::list_dir(dir / "out").size(), 1u);
    EXPECT_EQ(read_file(dir / "out" / "data" / "data.bin"), bytes);
    EXPECT_TRUE(paths::list_dir(dir / "dl_temp").empty());
    // Recorded as the run ended: its size, its notice, its junk gone, its NZB renamed.
    const auto rows = db->get_recent_downloads(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_str(rows[0], "content_name"), "data");
    EXPECT_EQ(json_str(rows[0], "nzb_name"), "data.nzb");
    EXPECT_EQ(json_str(rows[0], "status"), "completed");
    EXPECT_EQ(json_int(rows[0], "download_size"), static_cast<long long>(bytes.size() + 6));
    ASSERT_TRUE(hooks.wait_for_requests(1));
    EXPECT_NE(hooks.requests()[0].body.find("download_done"), std::string::npos);
    EXPECT_NE(hooks.requests()[0].body.find("\"filename\": \"data\""), std::string::npos) << hooks.requests()[0].body;
    EXPECT_FALSE(fs::exists(dir / "out" / "data" / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir / "nzb_cache" / "data {{ Pw2 }}.nzb")) << log_text();
    EXPECT_FALSE(fs::exists(dir / "nzb_cache" / "data {{pw}}.nzb"));

    // The start after notes nothing more.
    page.reset();
    make_page();
    EXPECT_FALSE(page->deliveries_busy());
    QCoreApplication::processEvents();
    EXPECT_EQ(db->get_recent_downloads(5).size(), 1u);
    EXPECT_EQ(hooks.requests().size(), 1u);
}

}  // namespace
}  // namespace nimbex::testing
