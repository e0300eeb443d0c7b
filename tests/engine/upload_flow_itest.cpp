// A whole upload without a window, with real parts: the stability check, real 7zz (split,
// password, hidden names), our parpar, the upload to the INN test server, the tagged NZB, the
// mapping export and the database rows, in sequential and pipelined mode. Every article of the
// NZB is read back from INN, the volumes decoded, verified with par2, extracted with the
// password from the NZB name and compared with the source.
#include <QCoreApplication>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "src/app/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/engine/native_durudovo.h"
#include "src/engine/nntp_transport.h"
#include "src/engine/nzb_reader.h"
#include "src/engine/pipeline.h"
#include "src/engine/processor.h"
#include "src/engine/processor_stages.h"
#include "src/engine/quarantine.h"
#include "src/engine/queue_manager.h"
#include "src/engine/yenc_decoder.h"
#include "src/utils/mapping_output.h"
#include "src/utils/paths.h"
#include "src/utils/store_file.h"
#include "src/utils/process_runner.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

const fs::path kAppRoot = NIMBEX_TEST_APP_ROOT;

int inn_port() {
    const char* v = std::getenv("NIMBEX_TEST_NNTP_PORT");
    return v ? std::atoi(v) : 11119;
}

using testing::qt_app;
using testing::slurp;
using testing::wait_until;

void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    // Older than the stability window, so the I/O check passes at once.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

ProcessRunner::Result run(const std::vector<std::string>& argv, const std::string& input = {}) {
    ProcessOptions o;
    if (!input.empty()) {
        o.stdin_mode = StdinMode::Pipe;
        o.stdin_data = input;
    }
    return ProcessRunner::run(argv, o, std::chrono::seconds(120));
}

// The flow's environment: settings, database, queue and a processor with the stage bodies.
struct Flow {
    testing::ToolsTempDir tmp;  // first, so the folder goes after everything that uses it
    fs::path root, data_dir, source;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Database> db;
    std::unique_ptr<QueueManager> queue;
    std::unique_ptr<PipelineManager> pipeline;
    std::unique_ptr<QuarantineManager> quarantine;
    std::unique_ptr<Processor> processor;

    Flow(const std::string& mode, const std::string& host, int port) {
        qt_app();
        root = tmp.path();
        data_dir = root / "data";
        fs::create_directories(data_dir);
        config = std::make_unique<ConfigManager>(root / "config");
        config->set("data_dir", data_dir.string());
        config->set("processing_mode", mode);
        config->set("providers", Json::array({Json{{"name", "inn"}, {"host", host}, {"port", port},
                                                   {"ssl", false}, {"connections", 4}, {"usage", "both"},
                                                   {"enabled", true}}}));
        config->set("newsgroups", "alt.binaries.test");
        config->set("article_size", 200000);
        config->set("custom_part_size_mb", 1);
        config->set("ram_mode_enabled", false);
        config->set("disk_guard_enabled", false);
        config->set("par_redundancy", 10);
        db = std::make_unique<Database>(data_dir);
        queue = std::make_unique<QueueManager>(1);
        pipeline = std::make_unique<PipelineManager>();
        quarantine = std::make_unique<QuarantineManager>(data_dir / "_Quarantine_", db.get());
        processor = std::make_unique<Processor>(queue.get(), pipeline.get(), quarantine.get(), kAppRoot, db.get(),
                                                config.get());
        install_stage_bodies(*processor);
        MappingOutput::reset_session_for_tests();
    }
    ~Flow() { processor.reset(); }

    fs::path make_source() {
        source = root / "in" / "Show";
        write_file(source / "big.bin", random_bytes(2'600'000, 1));  // over the 1 MiB volume size
        write_file(source / "notes.txt", "episode notes\n");
        write_file(source / "sub" / "extra.dat", random_bytes(300'000, 2));
        return source;
    }

    // Runs one task to an end state; returns it.
    TaskStatus run_task(const fs::path& src, std::optional<fs::path> watch_root = std::nullopt) {
        const int id = queue->add_task(src, 0, std::nullopt, std::move(watch_root));
        if (!processor->is_running()) {
            queue->global_resume();
            processor->start();
        }
        wait_until(
            [&] {
                auto t = queue->get_task(id);
                if (!t) return true;
                const TaskStatus s = t->status.load();
                return s == TaskStatus::COMPLETED || s == TaskStatus::FAILED || s == TaskStatus::DUPLICATE ||
                       s == TaskStatus::QUARANTINED;
            },
            std::chrono::seconds(240));
        auto t = queue->get_task(id);
        last_id = id;
        return t ? t->status.load() : TaskStatus::CANCELLED;
    }
    int last_id = 0;
};

// Reads every article of the NZB back from INN and writes the files into `out`.
void fetch_nzb(const fs::path& nzb, const fs::path& out, int port) {
    fs::create_directories(out);
    nntp::ServerParams sp;
    sp.host = "127.0.0.1";
    sp.port = static_cast<uint16_t>(port);
    auto conn = nntp::NntpConnection::open(sp);
    for (const NZBFile& f : parse_nzb(nzb)) {
        ASSERT_FALSE(f.filename.empty());
        ASSERT_TRUE(paths::is_safe_component(f.filename)) << f.filename;
        std::string data;
        for (const NZBSegment& seg : f.segments) {
            const std::string reply = conn->command("BODY <" + seg.message_id + ">");
            ASSERT_EQ(reply.substr(0, 3), "222") << reply;
            const DecodedArticle a = decode_article(conn->read_body());
            EXPECT_TRUE(a.crc_ok) << f.filename << " segment " << seg.number;
            data += a.data;
        }
        std::ofstream(out / f.filename, std::ios::binary) << data;
    }
    conn->quit();
}

// status, nzb_path, header_name and original_name of every row of `uploads`.
std::vector<std::vector<std::string>> upload_rows(const fs::path& db_file) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status, nzb_path, header_name, original_name FROM uploads ORDER BY id", -1,
                           &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < 4; ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) m[fs::relative(e.path(), dir).generic_string()] = slurp(e.path());
    return m;
}

class UploadFlowTest : public ::testing::TestWithParam<std::string> {};

// Extracts the volumes kept of the flow's last task, with its password, into `out`.
void extract_kept(Flow& flow, const fs::path& out) {
    const std::string password = *flow.queue->get_task(flow.last_id)->_password();
    std::string first;
    for (const auto& e : fs::recursive_directory_iterator(flow.data_dir / "temp" / "kept"))
        if (e.path().filename().string().ends_with(".7z.001")) first = e.path().string();
    ASSERT_FALSE(first.empty());
    auto ex = run({(kAppRoot / "resources/bin/linux/7zz").string(), "x", "-y", "-o" + out.string(), "--", first},
                  password + "\n");
    ASSERT_EQ(ex.exit_code, 0) << ex.output;
}

TEST_P(UploadFlowTest, FolderGoesToUsenetAndComesBackIntact) {
    const int port = inn_port();
    Flow flow(GetParam(), "127.0.0.1", port);
    const fs::path src = flow.make_source();

    ASSERT_EQ(flow.run_task(src), TaskStatus::COMPLETED)
        << flow.queue->get_task(flow.last_id)->error_message();
    auto task = flow.queue->get_task(flow.last_id);
    ASSERT_TRUE(task->_header_name().has_value());
    ASSERT_TRUE(task->_password().has_value());
    const std::string header = *task->_header_name();
    const std::string password = *task->_password();
    EXPECT_NE(header, "Show");  // obfuscated
    EXPECT_GT(task->_upload_elapsed.load(), 0.0);

    // The tagged NZB, the only one, names the password.
    const fs::path nzb = flow.data_dir / "nzb" / ("Show {{ " + password + " }}.nzb");
    ASSERT_TRUE(fs::is_regular_file(nzb));
    EXPECT_FALSE(fs::exists(flow.data_dir / "nzb" / "Show.nzb"));
    // The working folder is gone, the source stays.
    EXPECT_FALSE(fs::exists(flow.processor->_disk_work_dir(flow.last_id)));
    EXPECT_TRUE(fs::exists(src / "big.bin"));

    // Mapping export: one entry naming the archive and the NZB file.
    bool found_export = false;
    for (const auto& e : fs::directory_iterator(flow.data_dir / "mappings")) {
        const std::string text = slurp(e.path());
        found_export = text.find(header) != std::string::npos &&
                       text.find(nzb.filename().string()) != std::string::npos;
    }
    EXPECT_TRUE(found_export);

    // Database: the completed row makes the same source a duplicate.
    std::string digest = flow.processor->_compute_hash(src);
    EXPECT_TRUE(flow.db->is_duplicate(digest, "Show"));
    const auto rows = upload_rows(flow.db->path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"completed", nzb.string(), header, "Show"}));  // NZB as it exists

    // Read everything back: volumes and PAR2 files.
    const fs::path back = flow.root / "back";
    fetch_nzb(nzb, back, port);
    std::vector<std::string> volumes, pars;
    for (const auto& e : fs::directory_iterator(back)) {
        const std::string n = e.path().filename().string();
        if (n.find(".7z.") != std::string::npos) volumes.push_back(e.path().string());
        if (n.ends_with(".par2")) pars.push_back(e.path().string());
    }
    std::sort(volumes.begin(), volumes.end());
    std::sort(pars.begin(), pars.end());
    ASSERT_GE(volumes.size(), 3u);  // 2.9 MB in 1 MiB volumes
    ASSERT_FALSE(pars.empty());
    EXPECT_EQ(fs::path(volumes[0]).filename().string(), header + ".7z.001");

    // par2 verifies the volumes.
    std::string index;
    for (const auto& p : pars)
        if (p.find(".vol") == std::string::npos) index = p;
    ASSERT_FALSE(index.empty());
    std::vector<std::string> verify = {"par2", "verify", "-q", "--", index};
    auto v = run(verify);
    EXPECT_EQ(v.exit_code, 0) << v.output;

    // The password from the NZB name extracts the archive (given on standard input).
    const std::string nzb_name = nzb.filename().string();
    const auto open = nzb_name.find(" {{ "), close = nzb_name.rfind(" }}.nzb");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && close >= open + 4);
    const std::string pw_from_name = nzb_name.substr(open + 4, close - open - 4);
    EXPECT_EQ(pw_from_name, password);
    // Without the password the file names stay hidden.
    auto listed = run({(kAppRoot / "resources/bin/linux/7zz").string(), "l", "--", volumes[0]}, "wrong\n");
    EXPECT_EQ(listed.output.find("big.bin"), std::string::npos);
    const fs::path x = flow.root / "x";
    auto ex = run({(kAppRoot / "resources/bin/linux/7zz").string(), "x", "-y", "-o" + x.string(), "--", volumes[0]},
                  pw_from_name + "\n");
    ASSERT_EQ(ex.exit_code, 0) << ex.output;
    EXPECT_EQ(tree(x / "Show"), tree(src));

    // A second run of the same folder is a duplicate: nothing is posted again.
    EXPECT_EQ(flow.run_task(src), TaskStatus::DUPLICATE);
    flow.processor->stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, UploadFlowTest, ::testing::Values("sequential", "pipelined"));

// A server that refuses every article: the task fails with the incomplete text, no completed
// row, and the source and the volumes are kept.
TEST(UploadFlowIncomplete, RefusedArticlesFailTheTaskAndKeepEverything) {
    test::FakeNntpServer server;
    server.set_default("POST", test::NntpStep::reply("441 posting failed"));
    for (int i = 0; i < 2; ++i) server.push("POST", test::NntpStep::reply("340 send article"));
    Flow flow("sequential", server.host(), server.port());
    const fs::path src = flow.root / "in" / "Small";
    write_file(src / "one.bin", random_bytes(50'000, 3));

    log_capture_start();
    ASSERT_EQ(flow.run_task(src), TaskStatus::FAILED);
    const std::string log = log_capture_take();
    auto task = flow.queue->get_task(flow.last_id);
    EXPECT_TRUE(task->error_message().starts_with("Upload incomplete: 2 of ")) << task->error_message();
    EXPECT_TRUE(fs::is_empty(flow.data_dir / "nzb"));  // the partial NZB is not among the finished ones
    EXPECT_FALSE(task->_header_name().has_value());
    EXPECT_TRUE(fs::exists(src / "one.bin"));
    EXPECT_FALSE(flow.db->is_duplicate(flow.processor->_compute_hash(src), "Small"));
    // The volumes were moved out of the removed working folder.
    bool kept_nzb = false;
    fs::path first_volume;
    if (fs::exists(flow.data_dir / "temp" / "kept"))
        for (const auto& e : fs::recursive_directory_iterator(flow.data_dir / "temp" / "kept")) {
            if (e.path().filename().string().ends_with(".7z.001")) first_volume = e.path();
            kept_nzb |= e.path().filename() == "Small.nzb";
        }
    ASSERT_FALSE(first_volume.empty());
    EXPECT_TRUE(kept_nzb);
    EXPECT_FALSE(fs::exists(flow.processor->_disk_work_dir(flow.last_id)));
    // The volumes' password lies beside them, private, and the log says where (never what).
    const fs::path password_file = first_volume.parent_path() / Processor::KEPT_PASSWORD_FILE;
    struct stat st {};
    ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string password_line = slurp(password_file);
    EXPECT_THAT(log, ::testing::HasSubstr("archives kept in " + first_volume.parent_path().string() +
                                          "; their password is in " + password_file.string()));
    ASSERT_TRUE(password_line.ends_with("\n"));
    const std::string password = password_line.substr(0, password_line.size() - 1);
    EXPECT_EQ(log.find(password), std::string::npos);
    // It opens them.
    const fs::path x = flow.root / "x";
    auto ex = run({(kAppRoot / "resources/bin/linux/7zz").string(), "x", "-y", "-o" + x.string(), "--",
                   first_volume.string()},
                  password_line);
    ASSERT_EQ(ex.exit_code, 0) << ex.output;
    EXPECT_EQ(tree(x / "Small"), tree(src));
    flow.processor->stop();
}

// A single file with inject files: both go into the archive (the file through a link, not a
// copy). From a watch folder, where 7-Zip follows no link, the file goes in all the same.
TEST(UploadFlowInject, SingleFileIsPackedWithItsInjectFiles) {
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watch-folder item" : "added by hand");
        Flow flow("sequential", "127.0.0.1", inn_port());
        const fs::path file = flow.root / "in" / "movie.mkv";
        write_file(file, random_bytes(120'000, 4));
        const fs::path nfo = flow.root / "extras" / "info.nfo";
        write_file(nfo, "about\n");
        flow.config->set("include_files", Json::array({nfo.string()}));
        flow.config->set("cleanup_archives", false);  // the volumes are kept for the look inside
        ASSERT_EQ(flow.run_task(file, watched ? std::optional<fs::path>(file.parent_path()) : std::nullopt),
                  TaskStatus::COMPLETED)
            << flow.queue->get_task(flow.last_id)->error_message();
        const fs::path x = flow.root / "x";
        ASSERT_NO_FATAL_FAILURE(extract_kept(flow, x));
        EXPECT_FALSE(fs::is_symlink(x / "movie" / "movie.mkv"));
        EXPECT_EQ(slurp(x / "movie" / "movie.mkv"), slurp(file));
        EXPECT_EQ(slurp(x / "movie" / "info.nfo"), "about\n");
        EXPECT_FALSE(fs::exists(file.parent_path() / "info.nfo"));  // nothing put beside the user's file
        flow.processor->stop();
    }
}

// A watch-folder item whose link points to a place below it inside the item goes up with the
// link, and the recipient's 7-Zip gets the link back. An item with a link to its neighbour in the
// watch folder would reach the recipient as an empty file: it is refused before packing, naming
// the link, as the item's own failure (the third quarantines it); nothing of it is posted.
TEST(UploadFlowWatchLinks, LinkToTheNeighbourIsRefusedALinkInsideStaysALink) {
    test::FakeNntpServer server;
    Flow flow("sequential", server.host(), server.port());
    flow.config->set("cleanup_archives", false);  // the volumes are kept for the look inside
    const fs::path watch = flow.root / "watch";
    write_file(watch / "Neighbour" / "n.bin", "neighbour");
    const fs::path inside = watch / "Inside";
    write_file(inside / "sub" / "f.bin", random_bytes(20'000, 10));
    fs::create_symlink("sub/f.bin", inside / "down");
    ASSERT_EQ(flow.run_task(inside, watch), TaskStatus::COMPLETED) << flow.queue->get_task(flow.last_id)->error_message();
    const fs::path x = flow.root / "x";
    ASSERT_NO_FATAL_FAILURE(extract_kept(flow, x));
    ASSERT_TRUE(fs::is_symlink(x / "Inside" / "down"));
    EXPECT_EQ(fs::read_symlink(x / "Inside" / "down"), "sub/f.bin");
    EXPECT_EQ(slurp(x / "Inside" / "down"), slurp(inside / "sub" / "f.bin"));

    const fs::path item = watch / "Item";
    write_file(item / "a.bin", random_bytes(20'000, 11));
    fs::create_symlink(watch / "Neighbour" / "n.bin", item / "n.bin");
    const size_t posted_before = server.article_count();
    for (int run_no = 1; run_no <= 3; ++run_no) {
        const TaskStatus want = run_no < 3 ? TaskStatus::FAILED : TaskStatus::QUARANTINED;
        flow.run_task(item, watch);
        wait_until([&] { return flow.queue->get_task(flow.last_id)->status.load() == want; }, std::chrono::seconds(30));
        EXPECT_EQ(flow.queue->get_task(flow.last_id)->status.load(), want) << "run " << run_no;
        EXPECT_EQ(flow.queue->get_task(flow.last_id)->error_message(),
                  "Not uploaded: the link Item/n.bin points outside its item, to Neighbour/n.bin in the watch folder");
    }
    EXPECT_EQ(server.article_count(), posted_before);
    EXPECT_FALSE(fs::exists(item));
    EXPECT_TRUE(fs::exists(watch / "Neighbour" / "n.bin"));
    flow.processor->stop();
}

// The server is away when the upload stage begins and back 3 s later: the upload waits for it
// (instead of failing and throwing the packing away) and completes.
TEST(UploadFlowOutage, ServerBackAfterThreeSecondsGetsTheUpload) {
    test::FakeNntpServer server;
    server.begin_outage(std::chrono::hours(1), test::OutageMode::Reset);
    std::thread back([&] {
        // From the upload's first attempt on, the server stays away 3 s more.
        if (server.wait_until([&] { return server.turned_away() >= 1; }, std::chrono::seconds(240)))
            server.begin_outage(std::chrono::seconds(3), test::OutageMode::Reset);
    });
    Flow flow("sequential", server.host(), server.port());
    const fs::path src = flow.root / "in" / "Back";
    write_file(src / "one.bin", random_bytes(300'000, 5));
    log_capture_start();
    const TaskStatus status = flow.run_task(src);
    back.join();
    const std::string log = log_capture_take();
    ASSERT_EQ(status, TaskStatus::COMPLETED) << flow.queue->get_task(flow.last_id)->error_message();
    EXPECT_THAT(log, ::testing::HasSubstr("(attempt 1: "));
    EXPECT_THAT(log, ::testing::HasSubstr("Upload: connected to 127.0.0.1:"));
    EXPECT_GT(server.article_count(), 0u);
    flow.processor->stop();
}

// The program quits while an upload posts (a signal or a confirmed quit stop the processor the
// same way): the posting stops between articles, no thread outlives its wait, the working folders
// go with their instance folders and locks (RAM and disk), and the task is pending again; the next
// start uploads it whole.
TEST(UploadFlowStop, QuitDuringPostingStopsAtOnceAndTheTaskRunsAgain) {
    test::FakeNntpServer server;
    server.set_default("POST", test::NntpStep::drip(4, std::chrono::milliseconds(50)));  // about 0.75 s an article
    Flow flow("sequential", server.host(), server.port());
    const fs::path shm = flow.root / "shm";
    fs::create_directories(shm);
    flow.processor->set_shm_path(shm);
    flow.config->set("ram_mode_enabled", true);
    flow.config->set("article_size", 20000);
    const fs::path src = flow.root / "in" / "Posting";
    write_file(src / "one.bin", random_bytes(600'000, 8));
    const int id = flow.queue->add_task(src, 0);
    flow.queue->global_resume();
    flow.processor->start();
    ASSERT_TRUE(server.wait_until([&] { return server.article_count() >= 3; }, std::chrono::seconds(240)));
    ASSERT_EQ(flow.queue->get_task(id)->status.load(), TaskStatus::UPLOADING);

    log_capture_start();
    flow.processor->stop();
    const std::string log = log_capture_take();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("did not end within its wait")));
    EXPECT_EQ(flow.queue->get_task(id)->status.load(), TaskStatus::PENDING);
    for (const fs::path& base : {shm / ("nimbex-" + std::to_string(::getuid())), flow.data_dir / "temp"}) {
        if (!fs::exists(base)) continue;
        for (const auto& e : fs::directory_iterator(base))
            EXPECT_NE(e.path().filename().string().rfind("run-", 0), 0u) << e.path();
    }
    EXPECT_TRUE(fs::is_empty(flow.data_dir / "nzb"));  // a stopped upload names nothing

    server.set_default("POST", std::nullopt);
    flow.queue->global_resume();
    flow.processor->start();
    wait_until([&] { return flow.queue->get_task(id)->status.load() == TaskStatus::COMPLETED; },
               std::chrono::seconds(240));
    EXPECT_EQ(flow.queue->get_task(id)->status.load(), TaskStatus::COMPLETED)
        << flow.queue->get_task(id)->error_message();
    flow.processor->stop();
}

// The program quits just as the last article is accepted (the row shows every article posted): the
// upload is complete, so its NZB is written and the task completes; nothing is kept aside, and the
// task is neither pending again nor posted a second time.
TEST(UploadFlowStop, QuitAfterTheLastArticleFinishesTheTask) {
    for (const std::string mode : {"sequential", "pipelined"}) {
        SCOPED_TRACE(mode);
        test::FakeNntpServer server;
        Flow flow(mode, server.host(), server.port());
        const fs::path src = flow.root / "in" / "Last";
        write_file(src / "one.bin", random_bytes(500'000, 9));
        const int id = flow.queue->add_task(src, 0);
        std::atomic<bool> quit{false};
        std::thread stopper;
        QObject::connect(
            flow.processor.get(), &Processor::task_progress, flow.processor.get(),
            [&](int tid, double pct) {
                if (tid != id || pct < 100.0 || quit.exchange(true)) return;
                // The quit of the window, from its own thread; the report waits until it took effect.
                stopper = std::thread([&] { flow.processor->stop(); });
                while (flow.processor->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            Qt::DirectConnection);
        log_capture_start();
        flow.queue->global_resume();
        flow.processor->start();
        ASSERT_TRUE(wait_until([&] { return quit.load(); }, std::chrono::seconds(240)));
        stopper.join();
        const std::string log = log_capture_take();
        auto task = flow.queue->get_task(id);
        EXPECT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
        ASSERT_TRUE(task->_password().has_value());
        const fs::path nzb = flow.data_dir / "nzb" / ("Last {{ " + *task->_password() + " }}.nzb");
        ASSERT_TRUE(fs::is_regular_file(nzb));
        size_t segments = 0;
        for (const NZBFile& f : parse_nzb(nzb)) segments += f.segments.size();
        EXPECT_EQ(server.article_count(), segments);  // each article once
        EXPECT_FALSE(fs::exists(flow.data_dir / "temp" / "kept"));
        EXPECT_THAT(log, ::testing::HasSubstr("Native NNTP: Upload completed successfully."));
        EXPECT_EQ(upload_rows(flow.db->path()).size(), 1u);
    }
}

// A factory reset while the last articles go out: the upload that ends after it stores nothing
// with its password again (no tagged NZB, no mapping, no kept password), where the reset deleted.
TEST(UploadFlowReset, AnUploadEndingAfterAResetStoresNothing) {
    struct StoresReopened {  // the reset closes them for the rest of the process
        ~StoresReopened() { _FACTORY_RESET_DONE = false; }
    } reopened;
    test::FakeNntpServer server;
    Flow flow("sequential", server.host(), server.port());
    const fs::path src = flow.root / "in" / "Late";
    write_file(src / "one.bin", random_bytes(500'000, 11));
    const int id = flow.queue->add_task(src, 0);
    std::atomic<bool> reset{false};
    QObject::connect(
        flow.processor.get(), &Processor::task_progress, flow.processor.get(),
        [&](int tid, double pct) {
            if (tid != id || pct < 100.0 || reset.exchange(true)) return;
            AdminLock::factory_reset(flow.data_dir, flow.config.get(), flow.root / "ram");
        },
        Qt::DirectConnection);
    flow.queue->global_resume();
    flow.processor->start();
    ASSERT_TRUE(wait_until([&] { return reset.load(); }, std::chrono::seconds(240)));
    ASSERT_TRUE(wait_until([&] {
        const TaskStatus s = flow.queue->get_task(id)->status.load();
        return s == TaskStatus::FAILED || s == TaskStatus::COMPLETED || s == TaskStatus::PENDING;
    }, std::chrono::seconds(60)));
    flow.processor->stop();
    for (const char* folder : {"nzb", "mappings"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(!fs::exists(flow.data_dir / folder) || paths::list_dir(flow.data_dir / folder).empty());
    }
    if (fs::exists(flow.data_dir)) {
        for (const auto& e : fs::recursive_directory_iterator(flow.data_dir)) {
            EXPECT_NE(e.path().filename(), "password.txt") << e.path();
            EXPECT_EQ(e.path().filename().string().find("{{"), std::string::npos) << e.path();  // a password tag
        }
    }
}

// Only a failure of the item itself counts towards quarantine: three failures in a row for a
// server that stays away, or for a full working disk, leave the source where it is; articles the
// server refuses count, and the third such failure quarantines.
TEST(UploadFlowStrikes, OnlyTheItemsOwnFailuresCount) {
    struct Case {
        const char* name;
        bool full_disk;
        std::function<void(test::FakeNntpServer&)> script;
        const char* error_start;
        TaskStatus third;
    };
    const Case cases[] = {
        {"server away", false,
         [](test::FakeNntpServer& s) { s.begin_outage(std::chrono::hours(1), test::OutageMode::Refuse); },
         "Could not establish any connections to 127.0.0.1:", TaskStatus::FAILED},
        {"working disk full", true, [](test::FakeNntpServer&) {}, "7-Zip: errno=28 : No space left on device",
         TaskStatus::FAILED},
        {"articles refused", false,
         [](test::FakeNntpServer& s) { s.set_default("POST", test::NntpStep::reply("441 posting failed")); },
         "Upload incomplete: 0 of ", TaskStatus::QUARANTINED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeNntpServer server;
        c.script(server);
        Flow flow("sequential", server.host(), server.port());
        UploadTuning tuning;
        tuning.connection_wait = 1.0;
        tuning.reconnect_pause = 0.2;
        tuning.retry_pause = 0.02;
        flow.processor->set_uploader(std::make_unique<NativeDurudovo>(&flow.processor->connection_budget(), tuning));
        const fs::path small = flow.root / "small";
        struct Unmount {
            fs::path p;
            bool mounted = false;
            ~Unmount() {
                if (mounted) ::umount2(p.c_str(), MNT_DETACH);
            }
        } unmount{small};
        if (c.full_disk) {
            fs::create_directories(small);
            if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0) {
                std::cout << "[  SKIPPED ] " << c.name << ": needs root to mount a small tmpfs\n";
                continue;
            }
            unmount.mounted = true;
            flow.config->set("temp_dir", small.string());
        }
        const fs::path src = flow.root / "in" / "Item";
        write_file(src / "one.bin", random_bytes(c.full_disk ? 2'000'000 : 50'000, 6));
        for (int run_no = 1; run_no <= 3; ++run_no) {
            flow.run_task(src);
            // A strike's move into quarantine comes right after the failed status.
            const TaskStatus want = run_no < 3 ? TaskStatus::FAILED : c.third;
            wait_until([&] { return flow.queue->get_task(flow.last_id)->status.load() == want; },
                       std::chrono::seconds(30));
            EXPECT_EQ(flow.queue->get_task(flow.last_id)->status.load(), want) << "run " << run_no;
            const std::string error = flow.queue->get_task(flow.last_id)->error_message();
            EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        }
        const bool quarantined = c.third == TaskStatus::QUARANTINED;
        EXPECT_EQ(fs::exists(src / "one.bin"), !quarantined);
        EXPECT_EQ(fs::is_empty(flow.data_dir / "_Quarantine_"), !quarantined);
        flow.processor->stop();
    }
}

}  // namespace
}  // namespace nimbex
