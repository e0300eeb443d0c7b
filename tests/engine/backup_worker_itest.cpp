// Backup and restore workers end to end: real 7zz and our parpar, the real news server for the
// round trip, the scriptable fake server where posts must fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include <expat.h>

#include "src/core/config_manager.h"
#include "src/engine/backup_worker.h"
#include "src/utils/process_runner.h"
#include "src/wrappers/seven_zip.h"
#include "tests/engine/download_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ToolsTempDir;

// The root comes from a macro set by the build. The 7zz path is derived from it, so the two
// constants must stay in this order to be initialised correctly.
const fs::path kAppRoot = NIMBEX_TEST_APP_ROOT;
const fs::path k7zz = kAppRoot / "resources/bin/linux/7zz";

// An unset or empty variable gives port 11119. Text that is not a number becomes 0 through atoi.
int inn_port() {
    const char* p = std::getenv("NIMBEX_TEST_NNTP_PORT");
    return p && *p ? std::atoi(p) : 11119;
}

// Every signal of a worker, in order, as "kind:args".
struct Recorder {
    // Events are added on the worker's thread while the test may read them, so the methods lock
    // this mutex. Tests read `events` directly only after the worker has ended.
    std::mutex m;
    std::vector<std::string> events;
    // Runs on the worker's thread for each log line, after the line is recorded and the lock is
    // released, so a handler may call the recorder again. Set it before the worker starts.
    std::function<void(const std::string&)> on_log;
    void add(std::string e) {
        std::lock_guard lk(m);
        events.push_back(std::move(e));
    }
    // Returns copies of the events of one kind, in order and without the "kind:" prefix. The
    // prefix is matched only at the start, so the same text inside a message does not count.
    std::vector<std::string> of(const std::string& kind) {
        std::lock_guard lk(m);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(kind + ":", 0) == 0) out.push_back(e.substr(kind.size() + 1));
        return out;
    }
    std::string all() {
        std::lock_guard lk(m);
        std::string s;
        for (const auto& e : events) s += e + "\n";
        return s;
    }
};

void record(BackupWorker& w, Recorder& r) {
    // The worker object belongs to the test's thread, which blocks in wait() and runs no event
    // loop. Queued signals would not arrive in time, so direct connections run each slot at once
    // on the emitting thread.
    const auto d = Qt::DirectConnection;
    QObject::connect(&w, &BackupWorker::log, &w, [&r](const QString& l) {
        r.add("log:" + l.toStdString());
        if (r.on_log) r.on_log(l.toStdString());
    }, d);
    QObject::connect(&w, &BackupWorker::finished_ok, &w, [&r](const QString& u, const QString& n, const QString& s) {
        r.add("ok:" + u.toStdString() + "|" + n.toStdString() + "|" + s.toStdString());
    }, d);
    QObject::connect(&w, &BackupWorker::finished_err, &w, [&r](const QString& u, const QString& e, const QString&) {
        r.add("err:" + u.toStdString() + "|" + e.toStdString());
    }, d);
    QObject::connect(&w, &BackupWorker::source_done, &w, [&r](const QString& s, backup::SnapshotPtr snap) {
        // A missing snapshot is recorded as 0 entries, the same as an empty one.
        r.add("done:" + s.toStdString() + "|" + std::to_string(snap ? snap->size() : 0));
    }, d);
}

void record(RestoreWorker& w, Recorder& r) {
    const auto d = Qt::DirectConnection;
    QObject::connect(&w, &RestoreWorker::log, &w, [&r](const QString& l) { r.add("log:" + l.toStdString()); }, d);
    QObject::connect(&w, &RestoreWorker::finished_ok, &w, [&r](const QString& f) { r.add("ok:" + f.toStdString()); }, d);
    QObject::connect(&w, &RestoreWorker::finished_err, &w, [&r](const QString& e) { r.add("err:" + e.toStdString()); }, d);
    QObject::connect(&w, &RestoreWorker::extract_failed, &w,
                     [&r](const QString& f) { r.add("extract_failed:" + f.toStdString()); }, d);
}

// Waits at most five minutes. The ASSERT ends only this helper, so on a timeout the test is marked
// as failed but its caller goes on.
void run_to_end(QThread& w) {
    w.start();
    ASSERT_TRUE(w.wait(QDeadlineTimer(300000)));
}

// One plain-text provider whose usage "both" makes it eligible for posting and for fetching, so
// the same settings serve backup and restore.
Json provider(const std::string& host, int port) {
    return Json::array({Json{{"host", host}, {"port", port}, {"ssl", false}, {"connections", 2}, {"usage", "both"}}});
}

// The file names in the subjects of an NZB.
std::vector<std::string> nzb_subjects(const fs::path& nzb) {
    std::vector<std::string> out;
    const std::string doc = test::read_all(nzb);
    // Quotes inside a subject are written as &quot; in the XML, so the first real quote ends the
    // attribute. The raw string needs its own delimiter because the pattern contains a closing
    // bracket followed by a quote.
    std::regex re(R"re(subject="([^"]*)")re");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Every regular file below `root` with its contents, keyed by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Only regular files are kept, so an empty folder missing after a restore would not show as a
    // difference.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::read_all(e.path());
    return out;
}

TEST(BackupRoundTrip, IndividualFoldersPostedUnderRandomNamesAndRestoredByteForByte) {
    ToolsTempDir t;
    const fs::path src = t / "Geheimes Archiv";
    // Random bytes hardly compress, so the archive of this unit stays at about 1.3 MB.
    const std::string big = test::random_data(1300000, 7);
    t.write("Geheimes Archiv/b/Übersicht–2024.txt", "b-Inhalt ✓\n");
    t.write("Geheimes Archiv/A/Fotos/Straße.jpg", big);
    t.write("Geheimes Archiv/A/leer.txt", "");
    // "a" and "A" differ only in case and must become two separate units, which needs a file
    // system that tells them apart. The loose file below belongs to no subfolder, so only three
    // units are expected.
    t.write("Geheimes Archiv/a/Ночь.md", "ночь\n");
    t.write("Geheimes Archiv/lose Datei.txt", "not in any unit");
    ConfigManager cfg(t / "cfg");
    cfg.set("providers", provider("127.0.0.1", inn_port()));
    const fs::path data = t / "data";
    const std::string password = "Bk-" + std::to_string(::getpid()) + "-Geheim!";

    // "Ordner einzeln" makes every direct subfolder a unit of its own. The empty argument before
    // it is the folder for the NZB files, and without one they go to "backup_nzb" below the data
    // folder.
    BackupWorker w({QString::fromStdString(src.string())}, QString::fromStdString(password), &cfg,
                   QString::fromStdString(kAppRoot.string()), "Normal", 1, true, {}, "Ordner einzeln",
                   QString::fromStdString(data.string()));
    Recorder r;
    record(w, r);
    run_to_end(w);
    const std::string all = r.all();
    ASSERT_TRUE(r.of("err").empty()) << all;
    const auto oks = r.of("ok");
    ASSERT_EQ(oks.size(), 3u) << all;
    std::vector<std::string> units;
    std::vector<fs::path> nzbs;
    for (const auto& ok : oks) {
        units.push_back(ok.substr(0, ok.find('|')));
        // The text between the first and the last bar is the NZB path. For "A|/n/A.nzb|/s" the
        // bars are at 1 and 10, so 10 - 1 - 1 = 8 characters are taken from position 2.
        nzbs.push_back(ok.substr(ok.find('|') + 1, ok.rfind('|') - ok.find('|') - 1));
        EXPECT_EQ(ok.substr(ok.rfind('|') + 1), src.string());
    }
    // Units come in byte order, where capitals sort before small letters.
    EXPECT_EQ(units, (std::vector<std::string>{"A", "a", "b"}));
    // The source is reported once, after all its units, and not once for each unit.
    EXPECT_EQ(r.of("done").size(), 1u);
    EXPECT_EQ(r.of("log").front(), "📂 Geheimes Archiv → 3 subfolders");
    EXPECT_EQ(r.of("log").back(), "__KEY__bk.all_done");
    // A posted name is 24 letters or digits followed by a volume or par2 ending. Nothing of the
    // unit or the source folder may appear in it.
    const std::regex random_name(R"([A-Za-z0-9]{24}(\.7z\.\d{3}|.*\.par2))");
    for (size_t i = 0; i < nzbs.size(); ++i) {
        EXPECT_EQ(nzbs[i].parent_path(), data / "backup_nzb");
        EXPECT_EQ(nzbs[i].filename().string().rfind(units[i] + "_", 0), 0u);
        for (const auto& subject : nzb_subjects(nzbs[i])) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(subject, m, std::regex(R"(&quot;([^&]*)&quot;)"))) << subject;
            EXPECT_TRUE(std::regex_match(m[1].str(), random_name)) << subject;
            EXPECT_EQ(subject.find("Archiv"), std::string::npos);
        }
    }
    // is_empty throws for a missing path, so this requires the temporary folder to remain but hold
    // nothing.
    EXPECT_TRUE(fs::is_empty(data / "backup_temp"));

    // Each NZB restores its folder byte for byte.
    for (size_t i = 0; i < nzbs.size(); ++i) {
        const fs::path dest = t / "restore";
        RestoreWorker rw(QString::fromStdString(nzbs[i].string()), QString::fromStdString(password),
                         QString::fromStdString(dest.string()), &cfg, QString::fromStdString(kAppRoot.string()),
                         QString::fromStdString(data.string()));
        Recorder rr;
        record(rw, rr);
        run_to_end(rw);
        // All three restores share one destination, and each gets its own folder named after its
        // NZB. The archive holds the unit folder itself, which is why the trees are compared one
        // level deeper.
        const fs::path folder = dest / nzbs[i].stem();
        ASSERT_EQ(rr.of("ok"), std::vector<std::string>{folder.string()}) << rr.all();
        EXPECT_EQ(tree(folder / units[i]), tree(src / units[i])) << rr.all();
        // Checks every recorded signal, log lines included, for the password.
        EXPECT_EQ(rr.all().find(password), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(data / "dl_temp"));

    // Without the password the archive shows nothing: a wrong password keeps the volumes, and 7zz
    // cannot even list them.
    const fs::path wrong_dest = t / "wrong";
    RestoreWorker rw(QString::fromStdString(nzbs[0].string()), "not-the-password",
                     QString::fromStdString(wrong_dest.string()), &cfg, QString::fromStdString(kAppRoot.string()),
                     QString::fromStdString(data.string()));
    Recorder rr;
    record(rw, rr);
    run_to_end(rw);
    EXPECT_EQ(rr.of("extract_failed").size(), 1u) << rr.all();
    EXPECT_TRUE(rr.of("ok").empty());
    std::vector<fs::path> volumes;
    // A volume set has exactly one file ending in .001, so this counts sets and not volumes.
    for (auto& e : fs::recursive_directory_iterator(wrong_dest))
        if (e.path().extension() == ".001") volumes.push_back(e.path());
    ASSERT_EQ(volumes.size(), 1u) << rr.all();
    // The file list is encrypted along with the contents, so listing with the wrong password must
    // fail and must not print a file name from the unit.
    const auto listing = ProcessRunner::run({k7zz.string(), "l", "-pnot-the-password", "--", volumes[0].string()});
    EXPECT_NE(listing.exit_code, 0);
    EXPECT_EQ(listing.output.find("Straße"), std::string::npos) << listing.output;
}

TEST(BackupHonesty, RefusedPostsFailTheUnitAndTheNextUnitStillRuns) {
    test::FakeNntpServer server;
    ToolsTempDir t;
    t.write("src/one/data.bin", test::random_data(1500000, 1));
    t.write("src/two/data.bin", test::random_data(200000, 2));
    ConfigManager cfg(t / "cfg");
    cfg.set("providers", provider(server.host(), server.port()));
    // The first article goes through, every later one of unit "one" is refused.
    // Volumes left by an interrupted run are never posted again.
    t.write("data/backup_temp/two/stale.7z.001", "stale volume");
    // The pushed reply is used up by the first article, after which the default answers. Exactly
    // one article of unit "one" is therefore accepted.
    server.push("article", test::NntpStep::reply("240 article posted"));
    server.set_default("article", test::NntpStep::reply("441 posting failed"));

    BackupWorker w({QString::fromStdString((t / "src").string())}, "pw", &cfg,
                   QString::fromStdString(kAppRoot.string()), "Keine", 1, true,
                   QString::fromStdString((t / "nzb").string()), "Ordner einzeln",
                   QString::fromStdString((t / "data").string()));
    UploadTuning tuning;
    // Refused posts are tried again, and a very short pause keeps the test quick.
    tuning.retry_pause = 0.01;
    w.set_upload_tuning(tuning);
    Recorder r;
    // The handler runs inside the worker's own log call, so the refusal is lifted before the
    // worker goes on with unit "two". Unit "one" is over by then and has failed.
    r.on_log = [&](const std::string& l) {
        if (l.rfind("📤 two", 0) == 0) server.set_default("article", std::nullopt);
    };
    record(w, r);
    run_to_end(w);
    const std::string all = r.all();
    const auto errs = r.of("err");
    ASSERT_EQ(errs.size(), 1u) << all;
    // Only the 1 is fixed by the script. The total depends on how many volumes and parity files
    // the archive produces.
    EXPECT_TRUE(std::regex_match(errs[0], std::regex(R"(one\|Upload incomplete: 1 of \d+ articles posted)"))) << all;
    const auto oks = r.of("ok");
    ASSERT_EQ(oks.size(), 1u) << all;
    EXPECT_EQ(oks[0].rfind("two|", 0), 0u);
    EXPECT_TRUE(r.of("done").empty()) << "a source with a failed unit is not backed up";
    // The closing line comes last even when a unit has failed.
    EXPECT_EQ(r.events.back(), "log:__KEY__bk.all_done");
    // Only the good unit left an index; nothing is left in the temporary folder.
    std::vector<std::string> nzbs;
    for (auto& e : fs::directory_iterator(t / "nzb")) nzbs.push_back(e.path().filename().string());
    ASSERT_EQ(nzbs.size(), 1u);
    EXPECT_EQ(nzbs[0].rfind("two_", 0), 0u);
    for (const auto& subject : nzb_subjects(t / "nzb" / nzbs[0])) EXPECT_EQ(subject.find("stale"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(t / "data" / "backup_temp"));

    // A second run of the same unit on the same day keeps the first index.
    BackupWorker again({QString::fromStdString((t / "src/two").string())}, "pw", &cfg,
                       QString::fromStdString(kAppRoot.string()), "Keine", 1, true,
                       QString::fromStdString((t / "nzb").string()), "Alle zusammen",
                       QString::fromStdString((t / "data").string()));
    Recorder r2;
    record(again, r2);
    run_to_end(again);
    ASSERT_EQ(r2.of("ok").size(), 1u) << r2.all();
    // The first run already left an index for "two" in this folder. The new one gets " (2)" before
    // its ending, so the earlier file is not overwritten.
    EXPECT_NE(r2.of("ok")[0].find(" (2).nzb"), std::string::npos) << r2.all();
    EXPECT_EQ(r2.of("done").size(), 1u);
}

TEST(BackupHonesty, WholeRunFailuresComeAloneAndCreateNothing) {
    ToolsTempDir t;
    ConfigManager cfg(t / "cfg");
    // Neither entry can take an upload: the first is for downloads only, and the second has no
    // host.
    cfg.set("providers", Json::parse(R"([{"host": "h", "usage": "download"}, {"usage": "Both"}])"));
    {
        BackupWorker w({"/nowhere"}, "pw", &cfg, QString::fromStdString((t / "no-root").string()), "Normal", 100,
                       true, {}, "Ordner einzeln", QString::fromStdString((t / "data").string()));
        Recorder r;
        record(w, r);
        run_to_end(w);
        // The whole event list is compared, so one error under the name "ALL" must be the only
        // signal, with no log line and no closing message. The providers are just as unusable
        // here, which shows that the 7zz check comes first.
        EXPECT_EQ(r.events, (std::vector<std::string>{"err:ALL|7zz binary not found: " +
                                                      (t / "no-root/resources/bin/linux/7zz").string()}));
    }
    BackupWorker w({"/nowhere"}, "pw", &cfg, QString::fromStdString(kAppRoot.string()), "Normal", 100, true, {},
                   "Ordner einzeln", QString::fromStdString((t / "data").string()));
    Recorder r;
    record(w, r);
    run_to_end(w);
    EXPECT_EQ(r.events, std::vector<std::string>{"err:ALL|__KEY__bk.no_upload_provider"});
    // Both runs were given this data folder, so neither may create it before its checks have
    // passed.
    EXPECT_FALSE(fs::exists(t / "data"));

}

TEST(RestoreHonesty, HostileArchiveEntriesWriteNothingOutsideTheDestination) {
    test::FakeNntpServer server;
    ToolsTempDir t;
    // An archive whose entries climb out ("../x") or are absolute.
    fs::create_directories(t / "craft/work");
    // Both planted files begin their text with "evil-", the mark the final scan looks for.
    t.write("craft/x", "evil-relative");
    const fs::path abs_target = t / "abs_escape.txt";
    t.write("abs_escape.txt", "evil-absolute");
    // The -spf switch makes 7zz store the paths as given, where it would normally drop the leading
    // parts. With craft/work as the working folder, "../x" names craft/x. Header encryption hides
    // these names until the password is supplied.
    auto made = ProcessRunner::run({k7zz.string(), "a", "-spf", "-pHostile1", "-mhe=on", "--",
                                    (t / "craft/evil.7z").string(), "../x", abs_target.string()},
                                   [&] {
                                       ProcessOptions o;
                                       o.cwd = t / "craft/work";
                                       return o;
                                   }());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The originals must go first, otherwise the checks at the end would find them and not what
    // the restore wrote.
    fs::remove(t / "craft/x");
    fs::remove(abs_target);

    ConfigManager cfg(t / "cfg");
    cfg.set("providers", provider(server.host(), server.port()));
    UploadArgs up;
    // The prepared archive is posted directly, without the backup worker, which would build an
    // archive of its own.
    up.input_files = {t / "craft/evil.7z"};
    up.host = server.host();
    up.port = server.port();
    up.ssl = false;
    up.nzb_output = t / "evil.nzb";
    NativeDurudovo uploader;
    ASSERT_TRUE(uploader.upload(up).complete());
    uploader.cleanup();
    fs::remove(t / "craft/evil.7z");

    RestoreWorker rw(QString::fromStdString((t / "evil.nzb").string()), "Hostile1",
                     QString::fromStdString((t / "dest").string()), &cfg, QString::fromStdString(kAppRoot.string()),
                     QString::fromStdString((t / "data").string()));
    Recorder r;
    record(rw, r);
    run_to_end(rw);
    EXPECT_FALSE(fs::exists(abs_target)) << r.all();
    for (auto& e : fs::recursive_directory_iterator(t.path())) {
        // Skips everything inside the destination. Seen from there, a file in the data folder is
        // "../data/x", so a leading ".." marks the files that must be searched. Whether the
        // restore succeeds or fails is left open.
        if (!e.is_regular_file() || fs::relative(e.path(), t / "dest").string().rfind("..", 0) != 0) continue;
        const std::string body = test::read_all(e.path());
        EXPECT_EQ(body.find("evil-"), std::string::npos) << e.path() << "\n" << r.all();
    }
}

}  // namespace
}  // namespace nimbex
