#include "src/engine/usenet_downloader.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/engine/connection_budget.h"
#include "src/par2/par2_creator.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/i18n/translator.h"
#include "src/utils/system_info.h"
#include "tests/engine/download_test_util.h"
#include "tests/support/name_controls.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using test::FakeNntpServer;

class FixedDisk : public SystemInfo {
public:
    FixedDisk(uint64_t used, uint64_t free) : _used(used), _free(free) {}
    std::optional<DiskUsage> disk_usage(const fs::path& p) const override {
        if (!fs::exists(p)) return std::nullopt;
        DiskUsage u;
        u.used = _used;
        u.free = _free;
        u.total = _used + _free;
        return u;
    }

private:
    uint64_t _used, _free;
};

constexpr uint64_t GiB = 1073741824ULL;

DownloadOptions no_password() {
    DownloadOptions o;
    o.password = std::string();
    return o;
}

DownloadOptions no_extract() {
    DownloadOptions o = no_password();
    o.auto_extract = false;
    return o;
}

fs::path locales_dir() { return fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales"; }

// no_extract(), its run log in the language of `tr`.
DownloadOptions translated(const Translator& tr) {
    DownloadOptions o = no_extract();
    o.translate = [&tr](const std::string& key, const Json& values) { return tr.t(key, values); };
    return o;
}

TEST(UsenetDownloaderFlags, PauseResumeCancelAndSevenZipPath) {
    testing::ToolsTempDir dir;
    test::write_file(dir / "7zz", "x");
    EXPECT_FALSE(UsenetDownloader().seven_zip().has_value());
    EXPECT_FALSE(UsenetDownloader(dir / "missing").seven_zip().has_value());
    EXPECT_FALSE(UsenetDownloader(dir.path()).seven_zip().has_value());
    EXPECT_EQ(UsenetDownloader(dir / "7zz").seven_zip(), (dir / "7zz").string());

    UsenetDownloader d;
    EXPECT_FALSE(d.is_paused());
    d.pause();
    d.pause();
    EXPECT_TRUE(d.is_paused());
    d.resume();
    EXPECT_FALSE(d.is_paused());
    d.pause();
    d.cancel();
    EXPECT_FALSE(d.is_paused());
}

TEST(UsenetDownloaderDiskGuard, MessagesAndLimits) {
    testing::ToolsTempDir dir;
    struct Case {
        std::optional<Json> cfg;
        uint64_t used, free;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, 99 * GiB, 1 * GiB, std::nullopt},
        {Json::object(), 99 * GiB, 1 * GiB, std::nullopt},
        {Json{{"enabled", false}}, 99 * GiB, 1 * GiB, std::nullopt},
        {Json{{"max_percent", 90}}, 95 * GiB, 5 * GiB, "Disk 95.0% belegt (Limit: 90%) — 5.0 GB frei"},
        {Json{{"enabled", true}}, 85 * GiB, 15 * GiB, "Disk 85.0% belegt (Limit: 80%) — 15.0 GB frei"},
        {Json{{"enabled", true}}, 20 * GiB, 8 * GiB, "Nur 8.0 GB frei (Minimum: 10 GB) — Disk 71.4% belegt"},
        {Json{{"enabled", true}}, 80 * GiB, 20 * GiB, "Disk 80.0% belegt (Limit: 80%) — 20.0 GB frei"},
        {Json{{"enabled", true}}, 5 * GiB, 10 * GiB, std::nullopt},
        {Json{{"enabled", true}}, 95 * GiB, 2 * GiB, "Disk 97.9% belegt (Limit: 80%) — 2.0 GB frei"},
        {Json{{"enabled", true}}, 0, 0, "Nur 0.0 GB frei (Minimum: 10 GB) — Disk 0.0% belegt"},
    };
    for (const auto& c : cases) {
        set_system_info(std::make_shared<FixedDisk>(c.used, c.free));
        UsenetDownloader d(std::nullopt, nullptr, nullptr, c.cfg);
        EXPECT_EQ(d._check_disk_space(dir.path()), c.want) << (c.cfg ? c.cfg->dump() : "none");
        EXPECT_EQ(d._check_disk_space(dir / "missing"), std::nullopt);
    }
    set_system_info(nullptr);
}

// Generous waits for the fake server's replies (a busy machine may hold its thread for seconds)
// and quick reconnects.
const FetchTimeouts kPatient{std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(60),
                             std::chrono::milliseconds(20)};

class DownloadRunTest : public ::testing::Test {
protected:
    DownloadResult run(UsenetDownloader& d, const fs::path& nzb, const Json& provider, DownloadOptions o = {}) {
        o.temp_base_dir = (_dir / "tmpbase").string();
        o.log_cb = [this](const std::string& l) { _log.push_back(l); };
        o.progress_cb = [this](double p, double, const std::string& t) { _progress.emplace_back(p, t); };
        d.set_timeouts(kPatient);
        return d.download(nzb, _dir / "out", provider, o);
    }
    bool logged(const std::string& prefix) const {
        for (const auto& l : _log)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    bool temp_base_empty() const { return fs::is_empty(_dir / "tmpbase"); }

    testing::ToolsTempDir _dir;
    std::vector<std::string> _log;
    std::vector<std::pair<double, std::string>> _progress;
};

TEST_F(DownloadRunTest, DownloadsFilesIntoAFolderNamedAfterTheNzb) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    std::string a = test::random_data(25000, 1), b = test::random_data(3000, 2);
    post.add_file("a.bin", a, 4000);
    post.add_file("b.dat", b, 4000);
    auto nzb = post.write_nzb(_dir / "My Post.nzb");
    auto budget = std::make_shared<ConnectionBudget>();
    UsenetDownloader d(std::nullopt, budget);
    auto r = run(d, nzb, test::provider_for(server, 3), no_extract());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.content, "My Post");
    EXPECT_EQ(r.net_bytes, 28000);
    EXPECT_EQ(test::read_all(_dir / "out" / "My Post" / "a.bin"), a);
    EXPECT_EQ(test::read_all(_dir / "out" / "My Post" / "b.dat"), b);
    EXPECT_TRUE(temp_base_empty());
    EXPECT_FALSE(budget->is_other_mode_active(server.host(), "upload"));  // the download is no longer registered
    ASSERT_FALSE(_progress.empty());
    EXPECT_EQ(_progress.back(), std::make_pair(100.0, std::string("Fertig")));
    EXPECT_TRUE(logged("✓ CRC32-Prüfung: Alle Segmente OK"));
    EXPECT_TRUE(logged("📂 2 Datei(en) → "));
}

TEST_F(DownloadRunTest, ACancelBeforeTheRunHoldsAndCreatesNothing) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(5000, 4), 4000);
    auto nzb = post.write_nzb(_dir / "Early.nzb");
    UsenetDownloader d;
    d.cancel();
    auto r = run(d, nzb, test::provider_for(server, 2), no_extract());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.content, "");
    EXPECT_TRUE(r.moved.empty());
    EXPECT_FALSE(fs::exists(_dir / "tmpbase"));
    EXPECT_FALSE(fs::exists(_dir / "out"));
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(DownloadRunTest, TheResultNamesItsFolderAndWhatItMovedThere) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(3000, 6), 4000);
    auto nzb = post.write_nzb(_dir / "Named {{ Rec-pw1 }}.nzb");
    // An older folder of the same name: its file is not among this run's results.
    fs::create_directories(_dir / "out" / "Named");
    test::write_file(_dir / "out" / "Named" / "older.txt", "x");
    UsenetDownloader d;
    auto r = run(d, nzb, test::provider_for(server, 2), no_extract());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.folder, _dir / "out" / "Named");
    EXPECT_EQ(r.moved, std::vector<std::string>{"a.bin"});
    // Unasked, the run drops its delivery record itself.
    EXPECT_TRUE(r.delivery.empty());
    EXPECT_TRUE(temp_base_empty());

    // Asked to keep it, the run leaves the record until its caller has noted the job done: with
    // how the run ended, its key and the names given, and privately.
    DownloadOptions keep = no_extract();
    keep.password = "Job-pw2";
    keep.keep_delivery_record = true;
    keep.run_key = "run-7";
    UsenetDownloader again;
    r = run(again, nzb, test::provider_for(server, 2), keep);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.moved, std::vector<std::string>{"a (1).bin"});
    const auto ended = UsenetDownloader::ended_deliveries(_dir / "tmpbase");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].dir, r.delivery);
    EXPECT_EQ(ended[0].key, "run-7");
    EXPECT_EQ(ended[0].nzb_id, UsenetDownloader::delivery_nzb_id(nzb.string()));
    EXPECT_EQ(ended[0].output_dir, _dir / "out");
    EXPECT_EQ(ended[0].final_dir, r.folder);
    EXPECT_TRUE(ended[0].result.ok);
    EXPECT_EQ(ended[0].result.content, r.content);
    EXPECT_EQ(ended[0].result.net_bytes, r.net_bytes);
    EXPECT_GT(ended[0].result.net_bytes, 0);
    EXPECT_DOUBLE_EQ(ended[0].result.elapsed, r.elapsed);
    EXPECT_EQ(UsenetDownloader::delivered_names(r.delivery), r.moved);
    // Neither the job's password, nor the NZB's name with its password tag, is in the record.
    const std::string record = test::read_all(r.delivery / "record.json");
    for (const char* secret : {"Job-pw2", "Rec-pw1", "{{", ".nzb"}) EXPECT_EQ(record.find(secret), std::string::npos) << record;
    struct stat st {};
    ASSERT_EQ(::stat((r.delivery / "record.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(r.delivery.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {}).empty());
    EXPECT_TRUE(UsenetDownloader::drop_delivery(r.delivery));
    EXPECT_TRUE(temp_base_empty());
}

TEST_F(DownloadRunTest, SameNamesAndHostileNamesStayApartAndInside) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    std::string a1 = test::random_data(5000, 3), a2 = test::random_data(6000, 4), h = test::random_data(100, 5);
    post.add_file("a.bin", a1, 2000);
    post.add_file("a.bin", a2, 2000);
    post.add_file("x", h, 2000, "\"..\" yEnc (1/1)");
    // A subject with a control character (C0 ones as XML writes them, "&#10;"; ESC no XML holds).
    std::map<std::string, std::string> controlled;
    for (const auto& c : testing::name_controls()) {
        if (c.code == 0x1B) continue;
        const std::string label = std::string("ctl-") + c.label;
        post.add_file(label, label, 2000, "\"" + label + c.utf8 + "x.bin\" yEnc (1/1)");
        controlled[label + "_x.bin"] = label;
    }
    auto nzb = post.write_nzb(_dir / "../dlrun_evil.nzb");
    UsenetDownloader d;
    auto r = run(d, nzb, test::provider_for(server, 2), no_extract());
    fs::remove(nzb);
    EXPECT_TRUE(r.ok);
    auto folder = _dir / "out" / "dlrun_evil";
    EXPECT_EQ(test::read_all(folder / "a.bin"), a1);
    EXPECT_EQ(test::read_all(folder / "a (1).bin"), a2);
    EXPECT_EQ(test::read_all(folder / "file_3"), h);
    for (const auto& [name, data] : controlled) EXPECT_EQ(test::read_all(folder / name), data) << name;
    // No control in a file name, a progress text or a line of the run log.
    for (const auto& e : fs::recursive_directory_iterator(_dir / "out"))
        EXPECT_FALSE(testing::has_name_control(e.path().filename().string())) << e.path();
    for (const auto& [percent, name] : _progress) EXPECT_FALSE(testing::has_name_control(name)) << name;
    for (const auto& line : _log) EXPECT_FALSE(testing::has_name_control(line)) << line;
    EXPECT_TRUE(logged("✅ ctl-LF_x.bin ("));
}

TEST_F(DownloadRunTest, HostileNamesAreShortenedOrDeliveredNeverDropped) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    // Names of about 100 KB (2-byte characters) that agree in their first 255 bytes (and look
    // like PAR2 volumes up to their end), and a name that starts with a dot.
    std::string head = "post.vol01";
    while (head.size() < 100000) head += "\xc3\xa9";
    const std::string a = test::random_data(3000, 31), b = test::random_data(2000, 32), h = test::random_data(500, 33);
    post.add_file("a", a, 2000, "\"" + head + "-a.bin\" yEnc (1/2)");
    post.add_file("b", b, 2000, "\"" + head + "-b.bin\" yEnc (1/1)");
    post.add_file(".hidden.nfo", h, 2000);
    auto nzb = post.write_nzb(_dir / "names.nzb");
    UsenetDownloader d;
    auto r = run(d, nzb, test::provider_for(server, 2), no_extract());
    EXPECT_TRUE(r.ok);
    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(_dir / "out" / "names")) got[e.path().filename().string()] = test::read_all(e.path());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[".hidden.nfo"], h);
    EXPECT_TRUE(logged("ℹ Versteckte Datei übernommen: .hidden.nfo"));
    std::set<std::string> contents;
    for (const auto& [name, data] : got) {
        if (name == ".hidden.nfo") continue;
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name.substr(name.size() - 4), ".bin");
        EXPECT_EQ(name.find("\xc3."), std::string::npos) << "a character cut in half";
        contents.insert(data);
    }
    EXPECT_EQ(contents, (std::set<std::string>{a, b}));
}

TEST_F(DownloadRunTest, AClaimedSizeCountsOnlyWhenTheDataCoversIt) {
    // One byte of data in an article that announces a 1 TiB file.
    const std::string body = test::yenc_article("x", "big.bin", 1, 1, 1, 1LL << 40, true, false);
    struct Case {
        const char* name;
        std::string segment_attrs;  // with or without the NZB's size of the article
        const char* log_line;
    };
    const Case cases[] = {
        {"the NZB gives the article's size", fmt::format("bytes=\"{}\" ", body.size()), "❌ Keine Segmente empfangen"},
        {"the NZB is silent on sizes", "", "⚠ Daten fehlen: big.bin → big.bin.incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        server.add_article("big@test", "Message-ID: <big@test>\r\n\r\n" + body);
        test::PostBuilder post(&server);
        post.add_raw_file_xml("<file subject=\"&quot;big.bin&quot; yEnc (1/1)\"><segments><segment " + c.segment_attrs +
                              "number=\"1\">big@test</segment></segments></file>");
        auto nzb = post.write_nzb(_dir / "big.nzb");
        _log.clear();
        UsenetDownloader d;
        auto r = run(d, nzb, test::provider_for(server, 1), no_extract());
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(logged(c.log_line));
        EXPECT_FALSE(fs::exists(_dir / "out" / "big" / "big.bin"));
        // A kept damaged file keeps its hole: no terabyte of zeros on the disk.
        for (const auto& e : paths::list_dir(_dir / "out" / "big")) {
            struct stat st {};
            ASSERT_EQ(::stat(e.c_str(), &st), 0);
            EXPECT_LT(st.st_blocks * 512LL, 1LL << 20) << e;
        }
        EXPECT_TRUE(temp_base_empty());
        fs::remove_all(_dir / "out");
    }
}

// The index file of a PAR2 set of another file than any of a download's.
std::string foreign_index(const fs::path& dir) {
    fs::create_directories(dir);
    test::write_file(dir / "other.bin", test::random_data(100, 3));
    par2::CreateOptions o;
    o.files = {(dir / "other.bin").string()};
    o.base_dir = dir.string();
    o.out = (dir / "set").string();
    o.slice_size = 4;
    o.recovery_slices = 1;
    par2::create_set(o);
    return test::read_all(dir / "set.par2");
}

TEST_F(DownloadRunTest, MissingDataOrNothingAtAllFailsTheRun) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    std::string a = test::random_data(9000, 6), c = test::random_data(9000, 9);
    post.add_file("a.bin", a, 3000);
    post.add_raw_file_xml("<file subject=\"&quot;b.bin&quot; yEnc (1/1)\"><segments><segment number=\"1\">gone@test</segment></segments></file>");
    // c.bin lacks its middle segment; the NZB's PAR2 set describes another file, so a repair that
    // reports success mends nothing of it.
    test::PostBuilder c_post(nullptr);
    auto c_ids = c_post.add_file("c.bin", c, 3000);
    for (size_t k : {0, 2}) server.add_article(c_ids[k], "Message-ID: <" + c_ids[k] + ">\r\n\r\n" + c_post.bodies[c_ids[k]]);
    post.add_raw_file_xml(c_post.files_xml());
    post.add_file("set.par2", foreign_index(_dir / "other"), 3000);
    auto nzb = post.write_nzb(_dir / "partial.nzb");
    UsenetDownloader::set_par2_program("/bin/true");
    UsenetDownloader d;
    auto r = run(d, nzb, test::provider_for(server, 2));
    UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(logged("⚠ b.bin: 0/1 unvollständig"));
    EXPECT_TRUE(logged("✅ PAR2 Reparatur erfolgreich!"));
    EXPECT_TRUE(logged("⚠ Daten fehlen: b.bin"));
    EXPECT_TRUE(logged("❌ Daten fehlen auch nach der Reparatur — Download fehlgeschlagen."));
    EXPECT_FALSE(logged("📂"));  // kept, but nothing is announced as delivered
    // What did arrive is kept; the damaged file under a name that says so.
    EXPECT_EQ(test::read_all(_dir / "out" / "partial" / "a.bin"), a);
    EXPECT_TRUE(logged("⚠ Daten fehlen: c.bin → c.bin.incomplete"));
    EXPECT_FALSE(fs::exists(_dir / "out" / "partial" / "c.bin"));
    std::string kept = test::read_all(_dir / "out" / "partial" / "c.bin.incomplete");
    EXPECT_EQ(kept.substr(0, 3000), c.substr(0, 3000));
    EXPECT_EQ(kept.substr(3000, 3000), std::string(3000, '\0'));
    EXPECT_TRUE(temp_base_empty());

    test::PostBuilder empty(nullptr);
    empty.add_file("c.bin", a, 3000);
    auto nzb2 = empty.write_nzb(_dir / "nothing.nzb");
    _log.clear();
    auto r2 = run(d, nzb2, test::provider_for(server, 2));
    EXPECT_FALSE(r2.ok);
    EXPECT_TRUE(logged("❌ Keine Segmente empfangen"));
    EXPECT_TRUE(temp_base_empty());
}

// A repair writes the files its PAR2 set names, and the set comes from outside too: a name with a
// control (or bytes that are not UTF-8) that a repair made is renamed by the rule every outside
// name follows before delivery.
TEST_F(DownloadRunTest, FilesARepairNamesReachTheResultsOnlyAsSafeNames) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(3000, 7), 3000);
    post.add_raw_file_xml("<file subject=\"&quot;b.bin&quot; yEnc (1/1)\"><segments><segment number=\"1\">gone@test</segment></segments></file>");
    post.add_file("set.par2", foreign_index(_dir / "other"), 3000);
    auto nzb = post.write_nzb(_dir / "repaired.nzb");
    // A par2 that rebuilds, in the folder it runs in, one file of each control's name.
    std::string script = "#!/bin/sh\n";
    for (const auto& c : testing::name_controls())
        script += "printf x > 'r-" + std::string(c.label) + c.utf8 + "x.bin'\n";
    for (const auto& bad : testing::not_utf8())
        script += "printf x > 'r-" + std::string(bad.label) + bad.bytes + "x.bin'\n";
    const fs::path par2 = _dir / "par2";
    test::write_file(par2, script);
    fs::permissions(par2, fs::perms::owner_all);
    UsenetDownloader::set_par2_program(par2);
    UsenetDownloader d;
    run(d, nzb, test::provider_for(server, 2), no_extract());
    UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2"));
    ASSERT_TRUE(logged("✅ PAR2 Reparatur erfolgreich!"));
    for (const auto& c : testing::name_controls())
        EXPECT_TRUE(fs::exists(_dir / "out" / "repaired" / ("r-" + std::string(c.label) + "_x.bin"))) << c.label;
    for (const auto& bad : testing::not_utf8())
        EXPECT_TRUE(fs::exists(_dir / "out" / "repaired" / ("r-" + std::string(bad.label) + bad.shown + "x.bin")))
            << bad.label;
    for (const auto& e : fs::recursive_directory_iterator(_dir / "out"))
        EXPECT_FALSE(testing::has_name_control(e.path().filename().string())) << e.path();
    for (const auto& line : _log) EXPECT_FALSE(testing::has_name_control(line)) << line;
}

TEST_F(DownloadRunTest, EarlyExitsCleanUpAndGiveTheBudgetBack) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(100, 7), 3000);
    auto nzb = post.write_nzb(_dir / "g.nzb");
    test::write_file(_dir / "bad.nzb", "<nzb><file");
    auto budget = std::make_shared<ConnectionBudget>();

    UsenetDownloader plain(std::nullopt, budget);
    auto bad = run(plain, _dir / "bad.nzb", test::provider_for(server));
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(logged("❌ NZB-Fehler: "));
    EXPECT_TRUE(temp_base_empty());

    set_system_info(std::make_shared<FixedDisk>(99 * GiB, 1 * GiB));
    UsenetDownloader guarded(std::nullopt, budget, nullptr, Json{{"enabled", true}});
    auto g = run(guarded, nzb, test::provider_for(server));
    set_system_info(nullptr);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.content, DISK_GUARD_MARKER);
    EXPECT_TRUE(logged("🛑 Disk Guard: Disk 99.0% belegt"));
    EXPECT_TRUE(temp_base_empty());
    EXPECT_FALSE(budget->is_other_mode_active(server.host(), "upload"));
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(DownloadRunTest, PasswordDetectionLogsOnlyMaskedPasswords) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(100, 8), 3000);
    auto nzb = post.write_nzb(_dir / "Film {{ geheim123 }}.nzb", "<head><meta type=\"password\">meta456</meta></head>");
    UsenetDownloader d;
    log_capture_start();
    auto r = run(d, nzb, test::provider_for(server));
    std::string program_log = log_capture_take();
    EXPECT_TRUE(r.ok);
    // The folder and the content name leave the tag out: the password never becomes a name.
    EXPECT_EQ(r.content, std::string(EXTRACT_WARN_PREFIX) + "Film");  // no 7zz here
    EXPECT_TRUE(fs::is_directory(_dir / "out" / "Film"));
    EXPECT_TRUE(logged("🔑 Passwort erkannt: g*******3"));
    for (const auto& l : _log) EXPECT_EQ(l.find("geheim123"), std::string::npos) << l;
    EXPECT_EQ(program_log.find("geheim123"), std::string::npos);

    auto nzb2 = post.write_nzb(_dir / "Film.nzb", "<head><meta type=\"password\">meta456</meta></head>");
    _log.clear();
    run(d, nzb2, test::provider_for(server));
    EXPECT_TRUE(logged("🔑 Passwort aus NZB-Meta: m*****6"));
    _log.clear();
    run(d, nzb2, test::provider_for(server), no_password());
    EXPECT_FALSE(logged("🔑"));
}

// Every password form of an NZB name: the job finds the password, the result folder and every log
// line leave it out.
TEST_F(DownloadRunTest, EveryPasswordFormStaysOutOfFolderAndLog) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(100, 9), 3000);
    struct Case {
        const char* nzb;
        const char* password;
        const char* folder;
        const char* masked;
    };
    const Case cases[] = {
        {"Film1 {{ Pw-dbl-1 }}.nzb", "Pw-dbl-1", "Film1", "P******1"},
        {"Film2 {Pw-sgl-2}.nzb", "Pw-sgl-2", "Film2", "P******2"},
        {"Film3 [Pw-brk-3].nzb", "Pw-brk-3", "Film3", "P******3"},
        {"Film4 (pw=Pw-par-4).nzb", "Pw-par-4", "Film4", "P******4"},
        {"Film5-passPwDsh5.nzb", "PwDsh5", "Film5", "P****5"},
        {"Pct6%20%7B%7BPw-pct-6%7D%7D.nzb", "Pw-pct-6", "Pct6", "P******6"},
    };
    UsenetDownloader d;
    for (const auto& c : cases) {
        auto nzb = post.write_nzb(_dir / c.nzb);
        _log.clear();
        log_capture_start();
        auto r = run(d, nzb, test::provider_for(server));
        const std::string program_log = log_capture_take();
        EXPECT_TRUE(r.ok) << c.nzb;
        EXPECT_TRUE(fs::is_directory(_dir / "out" / c.folder)) << c.nzb;
        EXPECT_TRUE(logged(std::string("🔑 Passwort erkannt: ") + c.masked)) << c.nzb;
        for (const auto& l : _log) EXPECT_EQ(l.find(c.password), std::string::npos) << l;
        EXPECT_EQ(program_log.find(c.password), std::string::npos) << program_log;
    }
}

// A download onto a disk that fills up: the missing segments are named "disk full", not
// "damaged". (A small tmpfs stands in for the full disk; mounting one needs root.)
TEST_F(DownloadRunTest, AFullDiskIsCalledSo) {
    const fs::path small = _dir / "small";
    fs::create_directories(small);
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(400000, 12), 20000);
    auto nzb = post.write_nzb(_dir / "full.nzb");
    Translator tr(locales_dir(), "en");
    DownloadOptions o = translated(tr);
    o.temp_base_dir = small.string();
    o.log_cb = [this](const std::string& l) { _log.push_back(l); };
    UsenetDownloader d;
    d.set_timeouts(kPatient);
    auto r = d.download(nzb, _dir / "out", test::provider_for(server, 2), o);
    EXPECT_FALSE(r.ok);
    std::string missing;
    for (const auto& l : _log)
        if (l.find(" segments missing: ") != std::string::npos) missing = l;
    EXPECT_NE(missing.find(" not written: disk full"), std::string::npos) << missing;
    EXPECT_EQ(missing.find("damaged"), std::string::npos) << missing;
    // No room even for a delivery record: what arrived still reaches the result folder.
    EXPECT_EQ(r.moved, std::vector<std::string>{"a.bin.incomplete"});
    EXPECT_TRUE(fs::exists(_dir / "out" / "full" / "a.bin.incomplete"));
    EXPECT_TRUE(paths::list_dir(small).empty());
}

// The run log tells the truth about missing segments:// The run log tells the truth about missing segments: the all-clear only when every segment
// arrived and passed, otherwise one line with how many are missing and why.
TEST_F(DownloadRunTest, RunLogNamesMissingSegmentsAndWhy) {
    struct Case {
        const char* name;
        const char* language;
        std::function<void(FakeNntpServer&, std::vector<std::string>&)> script;
        std::vector<std::string> want;     // lines the log holds
        bool all_clear;
    };
    const auto gone = [](std::vector<std::string>& ids, std::initializer_list<size_t> which) {
        for (size_t k : which) ids[k] = fmt::format("gone{}@test", k);
    };
    const std::vector<Case> cases = {
        {"complete", "de", [](FakeNntpServer&, std::vector<std::string>&) {}, {}, true},
        {"two not on the server", "de",
         [&](FakeNntpServer&, std::vector<std::string>& ids) { gone(ids, {1, 4}); },
         {"⚠ 2 von 6 Segmenten fehlen: 2 nicht auf dem Server"}, false},
        {"not found and a CRC failure, in English", "en",
         [&](FakeNntpServer& s, std::vector<std::string>& ids) {
             gone(ids, {0});
             std::string bad = test::yenc_article(std::string(2000, 'q'), "a.bin", 3, 6, 4001, 12000, true, false);
             bad.replace(bad.find("pcrc32=") + 7, 8, "deadbeef");
             s.add_article("crcbad@test", "Message-ID: <crcbad@test>\r\n\r\n" + bad);
             ids[2] = "crcbad@test";
         },
         {"⚠ CRC32-Prüfung: 1 Segment(e) fehlgeschlagen",
          "⚠ 2 of 6 segments missing: 1 not found on the server, 1 failed the CRC32 check"},
         false},
        {"server gone for good mid-run", "de",
         [](FakeNntpServer& s, std::vector<std::string>&) {
             s.outage_at("BODY", 3, std::chrono::hours(1), test::OutageMode::Refuse);
         },
         {"⚠ 4 von 6 Segmenten fehlen: 4 ohne Verbindung zum Server", "❌ Daten fehlen — Download fehlgeschlagen."},
         false},
        {"server down from the start", "de",
         [](FakeNntpServer& s, std::vector<std::string>&) {
             s.begin_outage(std::chrono::hours(1), test::OutageMode::Refuse);
         },
         {"❌ 0/1 Verbindungen.", "⚠ 6 von 6 Segmenten fehlen: 6 ohne Verbindung zum Server"}, false},
        {"every article refused", "en",
         [](FakeNntpServer& s, std::vector<std::string>&) {
             s.set_default("BODY", test::NntpStep::reply("502 Access denied"));
         },
         {"✅ 1/1 Verbindungen.", "⚠ 6 of 6 segments missing: 6 refused by the server (502 Access denied)"}, false},
        {"nothing at all", "de",
         [&](FakeNntpServer&, std::vector<std::string>& ids) { gone(ids, {0, 1, 2, 3, 4, 5}); },
         {"⚠ 6 von 6 Segmenten fehlen: 6 nicht auf dem Server", "❌ Keine Segmente empfangen — Download fehlgeschlagen."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        test::PostBuilder served(&server);
        const std::string data = test::random_data(12000, 9);
        std::vector<std::string> ids = served.add_file("a.bin", data, 2000);
        c.script(server, ids);
        // The NZB names the (possibly replaced) message-ids.
        std::string xml = "<file subject=\"&quot;a.bin&quot; yEnc (1/6)\"><segments>";
        for (size_t k = 0; k < ids.size(); ++k)
            xml += fmt::format("<segment bytes=\"2100\" number=\"{}\">{}</segment>", k + 1, ids[k]);
        test::PostBuilder nzb_only(nullptr);
        nzb_only.add_raw_file_xml(xml + "</segments></file>");
        auto nzb = nzb_only.write_nzb(_dir / fmt::format("log{}.nzb", &c - cases.data()));

        Translator tr(locales_dir(), c.language);
        DownloadOptions o = translated(tr);
        UsenetDownloader d;
        // A server that is gone is given up after 0.3 s without a connection; replies of one that
        // answers are waited for as long as a busy machine needs.
        FetchTimeouts t = kPatient;
        t.reconnect_pause_max = std::chrono::milliseconds(100);
        t.connection_wait = std::chrono::milliseconds(300);
        d.set_timeouts(t);
        _log.clear();
        o.temp_base_dir = (_dir / "tmpbase").string();
        o.log_cb = [this](const std::string& l) { _log.push_back(l); };
        auto r = d.download(nzb, _dir / "out", test::provider_for(server, 1), o);
        EXPECT_EQ(r.ok, c.all_clear);
        EXPECT_EQ(logged("✓ CRC32-Prüfung: Alle Segmente OK"), c.all_clear);
        for (const auto& line : c.want) EXPECT_TRUE(logged(line)) << line;
        // No repair ran here, and a failure announces no delivery.
        EXPECT_FALSE(logged("❌ Daten fehlen auch nach der Reparatur"));
        if (!c.all_clear) {
            EXPECT_FALSE(logged("📂"));
        }
        size_t missing_lines = 0;
        for (const auto& l : _log)
            missing_lines += l.find(" Segmenten fehlen: ") != std::string::npos || l.find(" segments missing: ") != std::string::npos;
        EXPECT_EQ(missing_lines, c.all_clear ? 0u : 1u);
    }
}

// The server goes away at the first BODY while every connection sits open and idle: the segment
// in flight is handed from one dead connection to the next, which is no answer about it. It waits
// for a working connection, and the small download completes once the server is back.
TEST_F(DownloadRunTest, AnOutageAtTheFirstBodyWhileTheConnectionsSitIdleRidesThrough) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    const std::string a = test::random_data(9000, 41), b = test::random_data(5000, 42);
    post.add_file("a.bin", a, 3000);
    post.add_file("b.bin", b, 3000);
    auto nzb = post.write_nzb(_dir / "Small.nzb");
    server.outage_at("BODY", 1, std::chrono::seconds(2), test::OutageMode::Reset);
    UsenetDownloader d;
    // Paused, the connections open and wait; the outage meets all five idle.
    d.pause();
    std::thread resumer([&] {
        server.wait_until([&] { return server.commands_starting("MODE READER") >= 5; }, std::chrono::seconds(60));
        d.resume();
    });
    log_capture_start();
    const auto start = std::chrono::steady_clock::now();
    auto r = run(d, nzb, test::provider_for(server, 5), no_extract());
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string program_log = log_capture_take();
    resumer.join();
    EXPECT_TRUE(r.ok) << program_log;
    EXPECT_GE(took, std::chrono::seconds(2));  // it did wait for the server
    EXPECT_TRUE(test::read_all(_dir / "out" / "Small" / "a.bin") == a);
    EXPECT_TRUE(test::read_all(_dir / "out" / "Small" / "b.bin") == b);
    EXPECT_EQ(program_log.find("given up"), std::string::npos) << program_log;
    EXPECT_TRUE(temp_base_empty());
}

// A stop while the server holds a read that never ends: the run ends at once (its connections are
// closed, not waited out), its temporary folder and lock are gone, and it no longer counts as
// running.
TEST_F(DownloadRunTest, ACancelDuringAStallThatNeverEndsStopsAtOnceAndLeavesNoFolder) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    post.add_file("a.bin", test::random_data(40000, 43), 2000);
    auto nzb = post.write_nzb(_dir / "Stalled.nzb");
    server.set_default("BODY", test::NntpStep::stall());
    UsenetDownloader d;
    std::vector<fs::path> running;
    std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
    std::thread canceller([&] {
        server.wait_until([&] { return server.commands_starting("BODY") >= 1; }, std::chrono::seconds(60));
        running = UsenetDownloader::runs_in_progress();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the read is held now
        cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
        d.cancel();
    });
    // kPatient waits 30 s for a reply.
    auto r = run(d, nzb, test::provider_for(server, 3), no_extract());
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    const std::chrono::steady_clock::time_point cancelled{std::chrono::steady_clock::duration(cancelled_at.load())};
    EXPECT_LT(returned - cancelled, std::chrono::seconds(5));
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].parent_path(), _dir / "tmpbase");
    EXPECT_FALSE(fs::exists(running[0]));
    EXPECT_TRUE(temp_base_empty());  // the lock file too
    EXPECT_TRUE(UsenetDownloader::runs_in_progress().empty());
}

// The result folder cannot be made: the fetched files are kept beside the temporary folders under
// a name no sweep takes, the run log says where, and the run fails with the error.
TEST_F(DownloadRunTest, AResultFolderThatCannotBeMadeKeepsTheFetchedFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& blocked)> block;
    };
    const Case cases[] = {
        {"a file of that name", [](const fs::path& p) { test::write_file(p, "mine"); }},
        {"a link of that name that leads nowhere", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }},
    };
    Translator tr(locales_dir(), "en");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        test::PostBuilder post(&server);
        const std::string a = test::random_data(7000, 44), b = test::random_data(3000, 45);
        post.add_file("a.bin", a, 2000);
        post.add_file("b.bin", b, 2000);
        auto nzb = post.write_nzb(_dir / "Blocked.nzb");
        fs::remove_all(_dir / "out");
        fs::remove_all(_dir / "tmpbase");
        fs::create_directories(_dir / "out");
        c.block(_dir / "out" / "Blocked");
        _log.clear();
        UsenetDownloader d;
        log_capture_start();
        EXPECT_THROW(run(d, nzb, test::provider_for(server, 2), translated(tr)), std::exception);
        const std::string program_log = log_capture_take();
        const std::vector<fs::path> left = paths::list_dir(_dir / "tmpbase");
        ASSERT_EQ(left.size(), 1u);
        const fs::path kept = left.front();
        EXPECT_EQ(kept.filename().string().rfind(std::string("kept-") + DL_TEMP_PREFIX, 0), 0u) << kept;
        EXPECT_TRUE(test::read_all(kept / "a.bin") == a);
        EXPECT_TRUE(test::read_all(kept / "b.bin") == b);
        EXPECT_TRUE(logged("⚠ The downloaded files could not be moved to the target folder; they were kept in " +
                           kept.string()));
        EXPECT_NE(program_log.find("files kept in " + kept.string()), std::string::npos) << program_log;
        // A start's sweep leaves the kept files alone; what blocked the folder is untouched.
        UsenetDownloader::sweep_temp_dirs(_dir / "tmpbase");
        EXPECT_TRUE(fs::exists(kept / "a.bin"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(_dir / "out" / "Blocked")));
        EXPECT_FALSE(fs::is_directory(_dir / "out" / "Blocked"));
    }
}

// A temporary disk too full for the delivery record, and a result folder that then refuses the
// move: without a record nothing would tell a start where the files go (it would take them for a
// run stopped before its delivery, and remove them), so they are kept like those of a move that
// had not begun.
TEST_F(DownloadRunTest, AMoveWithoutItsRecordThatFailsKeepsTheFiles) {
    const test::OtherFileSystem temp("size=1m,mode=0700"), result("size=1m,mode=0700");
    if (!temp.mounted() || !result.mounted()) {
        GTEST_SKIP() << "needs root to mount small tmpfs folders";
    }
    const fs::path out = result.path() / "out";
    fs::create_directories(out);
    ASSERT_TRUE(result.remount("size=1m", true));
    FakeNntpServer server;
    test::PostBuilder post(&server);
    const std::string a = test::random_data(200000, 52);
    post.add_file("a.bin", a, 50000);
    const auto nzb = post.write_nzb(_dir / "Tight.nzb");
    DownloadOptions keep = no_extract();
    keep.keep_delivery_record = true;
    keep.temp_base_dir = temp.path().string();
    // Once everything is fetched, the temporary disk fills up.
    keep.log_cb = [&](const std::string& line) {
        if (line.rfind("📊", 0) != 0) return;
        std::ofstream filler(temp.path() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    };
    UsenetDownloader d;
    d.set_timeouts(kPatient);
    EXPECT_THROW(d.download(nzb, out, test::provider_for(server, 2), keep), std::exception);
    fs::remove(temp.path() / "filler");
    EXPECT_TRUE(UsenetDownloader::ended_deliveries(temp.path()).empty());
    std::vector<fs::path> kept;
    for (const auto& e : paths::list_dir(temp.path()))
        if (e.filename().string().rfind("kept-", 0) == 0) kept.push_back(e);
    ASSERT_EQ(kept.size(), 1u) << paths::list_dir(temp.path()).size();
    EXPECT_TRUE(test::read_all(kept[0] / "a.bin") == a);
    EXPECT_EQ(paths::list_dir(temp.path()).size(), 1u);
}

// A result folder without room, or read-only, at the move: a run whose caller keeps its record
// ends waiting for room or for the folder, its files whole under the record and nothing of them
// (no result folder, no hidden staging folder) in the output folder; they land once it can take
// them.
TEST_F(DownloadRunTest, AResultFolderWithoutRoomOrWritingEndsTheRunWaiting) {
    for (bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "no room");
        const test::OtherFileSystem small("size=64k,mode=0700");
        if (!small.mounted()) {
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        }
        const fs::path out = small.path() / "out";
        fs::create_directories(out);
        if (read_only) {
            ASSERT_TRUE(small.remount("size=64k", true));
        }
        FakeNntpServer server;
        test::PostBuilder post(&server);
        const std::string a = test::random_data(200000, 51);
        post.add_file("a.bin", a, 50000);
        const auto nzb = post.write_nzb(_dir / "Mid.nzb");
        fs::remove_all(_dir / "tmpbase");
        DownloadOptions keep = no_extract();
        keep.keep_delivery_record = true;
        keep.run_key = "run-mid";
        keep.temp_base_dir = (_dir / "tmpbase").string();
        UsenetDownloader d;
        d.set_timeouts(kPatient);
        const DownloadResult r = d.download(nzb, out, test::provider_for(server, 2), keep);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.content, DELIVERY_WAITING_MARKER);
        EXPECT_EQ(r.waiting_for, read_only ? DELIVERY_WAITS_FOR_FOLDER : DELIVERY_WAITS_FOR_ROOM);
        EXPECT_EQ(r.kept, r.delivery / "files");
        EXPECT_TRUE(test::read_all(r.kept / "a.bin") == a);
        EXPECT_TRUE(paths::list_dir(out).empty()) << paths::list_dir(out).front();
        const auto ended = UsenetDownloader::ended_deliveries(_dir / "tmpbase");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].key, "run-mid");
        EXPECT_TRUE(ended[0].result.ok);
        EXPECT_EQ(ended[0].result.content, "Mid");

        ASSERT_TRUE(small.remount("size=8m"));
        UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
        EXPECT_TRUE(UsenetDownloader::drop_delivery(ended[0].dir));
        EXPECT_TRUE(test::read_all(out / "Mid" / "a.bin") == a);
        EXPECT_EQ(paths::list_dir(out).size(), 1u);
        EXPECT_TRUE(temp_base_empty());
    }
}

// A move into the result folder that fails once it has begun: the rest waits under the delivery
// record, the run log says where, and the next start's finish brings every file out once.
TEST_F(DownloadRunTest, AMoveThatFailsMidwayWaitsUnderItsDeliveryRecord) {
    FakeNntpServer server;
    test::PostBuilder post(&server);
    const std::string a = test::random_data(3000, 46), b = test::random_data(3000, 47);
    post.add_file("a.bin", a, 2000);
    post.add_file("b.bin", b, 2000);
    const auto nzb = post.write_nzb(_dir / "Moved.nzb");
    UsenetDownloader::set_delivery_hook([] { throw std::runtime_error("stopped moving"); });
    Translator tr(locales_dir(), "en");
    UsenetDownloader d;
    EXPECT_THROW(run(d, nzb, test::provider_for(server, 2), translated(tr)), std::runtime_error);
    UsenetDownloader::set_delivery_hook(nullptr);
    const auto ended = UsenetDownloader::ended_deliveries(_dir / "tmpbase");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(logged("⚠ The downloaded files could not be moved to the target folder; they were kept in " +
                       (ended[0].dir / "files").string()));
    UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
    EXPECT_TRUE(UsenetDownloader::drop_delivery(ended[0].dir));
    EXPECT_TRUE(test::read_all(_dir / "out" / "Moved" / "a.bin") == a);
    EXPECT_TRUE(test::read_all(_dir / "out" / "Moved" / "b.bin") == b);
    EXPECT_EQ(paths::list_dir(_dir / "out" / "Moved").size(), 2u);
    EXPECT_TRUE(temp_base_empty());
}

}  // namespace
}  // namespace nimbex
