// The update checker against a local HTTPS server with a signing key made at test time: versions,
// manifests and the cache, the signed download, the install with its backup and rollback, and the
// restart's exec step.
#include "src/core/update_checker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "src/core/logging_manager.h"
#include "src/core/security_manager.h"
#include "src/core/update_archive.h"
#include "src/utils/paths.h"
#include "src/utils/system_utils.h"
#include "src/utils/text_format.h"
#include "tests/support/tools_temp_dir.h"
#include "tests/support/update_fixture.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::ToolsTempDir;
using namespace nimbex::test;

// Parsing yields a list of at most three numbers, and a text with any unusable part yields {0, 0,
// 0} as a whole. The comparison then works on those lists, so a remote version that cannot be read
// never looks newer than a normal running one.
TEST(UpdateVersion, ParsingAndComparison) {
    struct Case {
        const char* text;
        std::vector<long long> tuple;
    };
    // Leading lower-case v's are dropped, but a capital V makes the text unreadable. Missing parts
    // are not filled in ("1.1" stays {1, 1}), a fourth part is cut off, and blanks or a plus sign
    // around a number are accepted. 99999999999999999999 does not fit a long long and gives the
    // zero list instead of a wrapped value.
    for (const Case& c : std::vector<Case>{{"v1.2.0", {1, 2, 0}},
                                           {"vv1.2.0", {1, 2, 0}},
                                           {"1.2.0", {1, 2, 0}},
                                           {"V1.2.0", {0, 0, 0}},
                                           {"1.2.0-beta", {0, 0, 0}},
                                           {"1.1", {1, 1}},
                                           {"1.1.0.9", {1, 1, 0}},
                                           {" 1. +2 .3", {1, 2, 3}},
                                           {"", {0, 0, 0}},
                                           {"1..2", {0, 0, 0}},
                                           {"99999999999999999999.1", {0, 0, 0}}})
        EXPECT_EQ(UpdateChecker::_parse_version(c.text), c.tuple) << c.text;

    ToolsTempDir dir;
    struct Newer {
        const char* running;
        const char* remote;
        bool newer;
    };
    // Lists are compared number by number, so 1.10.0 beats 1.9.0 although it sorts lower as text.
    // When one list is the start of the other, the shorter is the smaller: a running 1.1 is
    // offered 1.1.0, but a running 1.1.0 is not offered 1.1. An unreadable running version counts
    // as {0, 0, 0}, so even 0.0.1 is newer.
    for (const Newer& n : std::vector<Newer>{{"1.1.0", "1.2.0", true},
                                             {"1.1.0", "1.1.0", false},
                                             {"1.1.0", "1.1", false},
                                             {"1.1.0", "1.1.0.9", false},
                                             {"1.9.0", "1.10.0", true},
                                             {"1.1", "1.1.0", true},
                                             {"1.1.0", "garbage", false},
                                             {"garbage", "0.0.1", true}}) {
        UpdateChecker checker(n.running, dir.path(), dir.path());
        EXPECT_EQ(checker._is_newer(n.remote), n.newer) << n.running << " vs " << n.remote;
    }
}

TEST(UpdateVersion, SizeText) {
    // The unit is chosen before rounding, so 1048575 bytes, one short of a megabyte, reads "1024
    // KB" and not "1.0 MB". Kilobytes have no decimals and halves go to the even number: 1536 /
    // 1024 = 1.5 becomes 2, and 2560 / 1024 = 2.5 becomes 2 as well.
    for (const auto& [bytes, text] : std::vector<std::pair<long long, std::string>>{
             {0, "0 B"},
             {1023, "1023 B"},
             {1024, "1 KB"},
             {1536, "2 KB"},
             {2560, "2 KB"},
             {1048575, "1024 KB"},
             {1048576, "1.0 MB"},
             {5242880, "5.0 MB"},
             {1073741823, "1024.0 MB"},
             {1073741824, "1.0 GB"},
             {1610612736, "1.5 GB"}}) {
        UpdateInfo info;
        info.size_bytes = bytes;
        EXPECT_EQ(info.size_str(), text) << bytes;
    }
}

// A checker whose one endpoint is a local HTTPS route answering as each case says.
class ManifestTest : public ::testing::Test {
protected:
    // The CA is trusted and the route registered before the server starts, so the first request
    // already finds both in place. The handler reads the fixture's members at request time, which
    // lets a test change body, status or stall between checks without a new route.
    ManifestTest() : server(shared_test_ca().localhost_cert()) {
        trust_test_ca();
        server.routes().Get("/api/update.json", [this](const httplib::Request& req, httplib::Response& res) {
            // The headers are stored before the answer is filled in, so a test can look at them
            // once check_now has returned.
            seen_accept = req.get_header_value("Accept");
            seen_agent = req.get_header_value("User-Agent");
            if (stall) {
                server.stopping().wait_for(std::chrono::seconds(60));  // held until the server stops
                return;
            }
            res.status = status;
            res.set_content(body, "application/json");
        });
        server.start();
    }
    // Members declared after the server are destroyed before it, and the handler uses them through
    // this. Stopping the server here, while they still exist, also releases a handler held in the
    // stall branch.
    ~ManifestTest() override { server.stop(); }

    // The wait for the manifest is generous (a busy machine, a sanitizer build); the test of a
    // stalled server gives a short one.
    UpdateChecker make(const std::string& running = "1.1.0",
                       std::chrono::milliseconds manifest_timeout = std::chrono::seconds(30)) {
        UpdateChecker::Options o;
        // With a single endpoint there is nothing to fall back to, so one bad answer is already a
        // failure of all endpoints.
        o.endpoints = {server.url("/api/update.json")};
        o.manifest_timeout = manifest_timeout;
        return UpdateChecker(running, dir.path(), dir.path(), o);
    }
    fs::path cache() const { return dir / "update_cache.json"; }

    ToolsTempDir dir;
    HttpTestServer server;
    std::string body;
    int status = 200;
    // Atomic because the test writes it while a server thread may be reading it in the handler.
    std::atomic<bool> stall{false};
    std::string seen_accept, seen_agent;
};

TEST_F(ManifestTest, AnswersAndWhatTheCacheKeeps) {
    struct Case {
        const char* name;
        std::string body;
        bool record;
    };
    // A record is kept only when the manifest is an object whose version is newer than the running
    // 1.1.0. The last case shows that fields of the wrong type do not spoil the rest: a usable
    // version alone is enough for a record.
    const std::vector<Case> cases = {
        {"newer", R"({"version": "1.2.0", "changelog": "# Neu\n- schöner", "download_url": "https://x/u.zip",
                      "published": "2026-01-02", "size_bytes": 5242880, "mandatory": true, "sha256": "ab",
                      "signature": "c2ln"})",
         true},
        {"same", R"({"version": "1.1.0"})", false},
        {"older", R"({"version": "v1.0.9"})", false},
        {"no version", R"({"changelog": "x"})", false},
        {"array", R"([{"version": "9.9.9"}])", false},
        {"wrong types", R"({"version": "1.3.0", "size_bytes": "big", "mandatory": "yes", "changelog": 5})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a record left by the case before could be taken for the result of this one.
        fs::remove(cache());
        body = c.body;
        UpdateChecker checker = make();
        log_capture_start();
        const auto info = checker.check_now();
        const std::string logged = log_capture_take();
        log_capture_stop();
        ASSERT_EQ(info.has_value(), c.record);
        EXPECT_EQ(seen_accept, "application/json");
        // The agent text carries the running version, here the 1.1.0 that make() passes by
        // default.
        EXPECT_EQ(seen_agent, "NimbexDurudovo/1.1.0 (Linux)");
        const Json doc = json_parse(slurp(cache()));
        EXPECT_EQ(doc.contains("version"), c.record);
        EXPECT_EQ(mode_of(cache()), 0600u);
        if (std::string(c.name) == "array") {
            EXPECT_NE(logged.find("Update parse error: "), std::string::npos);
        }
        // An answer without an update still writes the cache, but with last_check as its one key.
        // That is what spaces out the checks even when nothing new is found.
        if (!c.record) {
            EXPECT_EQ(doc.size(), 1u);
            EXPECT_NE(logged.find("No update available. Current: 1.1.0"), std::string::npos);
        }
    }
    // The full record goes through the cache unchanged, the file itself is pure ASCII.
    body = cases[0].body;
    fs::remove(cache());
    ASSERT_TRUE(make().check_now());
    const std::string text = slurp(cache());
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80);
    // These 18 characters are the brace, the line break, two blanks of indent, the 12 characters
    // of the quoted key, and the colon with its blank. They fix last_check as the first key.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"last_check\": ");
    EXPECT_NE(text.find("\\u00f6"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    // A second checker has only the file to go by, so what it returns has really passed through
    // the cache and not through memory.
    UpdateChecker reloaded = make();
    const auto cached = reloaded.get_cached();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->changelog, "# Neu\n- schöner");
    EXPECT_EQ(cached->size_bytes, 5242880);
    EXPECT_TRUE(cached->is_mandatory);
    EXPECT_EQ(cached->signature, "c2ln");
    // The check above has just stamped last_check, so the next one is not due yet.
    EXPECT_FALSE(reloaded.should_check());
    // Once the running program has that version the cached record is not offered.
    EXPECT_FALSE(make("1.2.0").get_cached());
}

TEST_F(ManifestTest, AFailingEndpointLeavesTheCacheByteForByte) {
    // The cache is written in a layout of its own, on one line, so a rewrite with the same data
    // would still show up in the byte comparison.
    dir.write("update_cache.json", R"({"last_check": 1.5, "version": "1.5.0", "download_url": "https://x/y.zip"})");
    const std::string before = slurp(cache());
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool stall;
    };
    // The cases cover a bad status with a valid body, a good status with unreadable bodies, and no
    // answer at all. The manifests among them name 2.0.0, so a result of 1.5.0 proves that the
    // refused body was not used.
    for (const Case& c : std::vector<Case>{{"500", R"({"version": "2.0.0"})", 500, false},
                                           {"invalid utf-8", "{\"version\": \"2.0.0\", \"changelog\": \"\xff\xfe\"}", 200, false},
                                           {"not json", "<html>", 200, false},
                                           {"stalled", "", 200, true}}) {
        SCOPED_TRACE(c.name);
        body = c.body;
        status = c.status;
        stall = c.stall;
        // The stalled case has to run into the timeout, so it waits two seconds instead of the
        // thirty that protect the others on a slow machine.
        UpdateChecker checker = c.stall ? make("1.1.0", std::chrono::seconds(2)) : make();
        EXPECT_TRUE(checker.should_check());  // last_check 1.5 lies far back
        log_capture_start();
        const auto info = checker.check_now();
        const std::string logged = log_capture_take();
        log_capture_stop();
        ASSERT_TRUE(info);  // the cached record, still newer than 1.1.0
        EXPECT_EQ(info->version, "1.5.0");
        EXPECT_NE(logged.find("Update check failed ("), std::string::npos);
        EXPECT_NE(logged.find("All update endpoints failed."), std::string::npos);
        // The comparison includes last_check: a failed check does not count as done, so the next
        // one stays due.
        EXPECT_EQ(slurp(cache()), before);
    }
    stall = false;
}

TEST_F(ManifestTest, ScheduleFromTheCache) {
    const double now = text::now_epoch();
    struct Case {
        const char* name;
        std::string content;
        bool due;
        bool record;
    };
    // The interval is six hours, 21600 seconds. The ages 21500 and 21700 lie 100 seconds to either
    // side, which leaves room for the time the test itself takes. A stamp in the future gives a
    // negative age and is not due. Being due and having a record are separate answers: the last
    // case has both, and an empty version counts as no record.
    for (const Case& c : std::vector<Case>{{"none", "", true, false},
                                           {"one second ago", "{\"last_check\": " + text::py_float(now - 1) + "}", false, false},
                                           {"almost six hours", "{\"last_check\": " + text::py_float(now - 21500) + "}", false, false},
                                           {"over six hours", "{\"last_check\": " + text::py_float(now - 21700) + "}", true, false},
                                           {"in the future", "{\"last_check\": " + text::py_float(now + 3600) + "}", false, false},
                                           {"cut short", "{\"last_check\": 17", true, false},
                                           {"not an object", "[1]", true, false},
                                           {"empty version", "{\"last_check\": 1, \"version\": \"\"}", true, false},
                                           {"record", "{\"last_check\": 1, \"version\": \"3.0.0\"}", true, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(cache());
        if (*c.name != 'n') dir.write("update_cache.json", c.content);
        UpdateChecker checker = make();
        EXPECT_EQ(checker.should_check(), c.due);
        EXPECT_EQ(checker.get_cached().has_value(), c.record);
    }
    // A cache that is not even a file is passed over quietly.
    fs::remove(cache());
    // A directory under the cache's name exists but cannot be read as a file; the checker must
    // treat that like a missing cache and report a check as due.
    fs::create_directory(cache());
    EXPECT_TRUE(make().should_check());
}

// Downloads from a release server, signed with a key made here.
class UpdateDownloadTest : public ::testing::Test {
protected:
    // No endpoints are needed, because these tests hand their UpdateInfo straight to
    // download_update. The key is a parameter so that a test can also try a wrong or an empty one.
    UpdateChecker make(const std::string& key) {
        UpdateChecker::Options o;
        o.endpoints = {};
        o.public_key = key;
        o.download_timeout = std::chrono::seconds(30);
        return UpdateChecker("1.1.0", dir / "data", dir / "app", o);
    }
    UpdateDownloadTest() {
        // Data and application get separate folders here, so a download or a backup in one can be
        // told from an installed file in the other.
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "app");
    }

    ToolsTempDir dir;
    UpdateSigner signer;
    ReleaseServer releases;
};

TEST_F(UpdateDownloadTest, ASignedArchiveIsKeptAndReported) {
    // Progress is reported per chunk of 65536 bytes: after the first, 65536 of 131072 are in,
    // which gives 50.0, and after the second 100.0.
    const std::string body(131072, 'z');  // two whole chunks
    const UpdateInfo info = releases.publish("/rel/nimbex-1.2.0.zip", body, "1.2.0", signer);
    UpdateChecker checker = make(signer.public_key_base64());
    std::vector<double> progress;
    const auto path = checker.download_update(info, [&](double p) { progress.push_back(p); });
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "data" / "updates" / "nimbex-1.2.0.zip");
    EXPECT_EQ(slurp(*path), body);
    EXPECT_EQ(progress, (std::vector<double>{50.0, 100.0}));
    EXPECT_EQ(mode_of(dir / "data" / "updates"), 0700u);
    // An upper-case digest is the same digest.
    UpdateInfo upper = info;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The signature is made over the lower-case digest while the record carries the upper-case
    // one, so the checker has to bring the digest to one form before it verifies either.
    upper.signature = signer.sign("1.2.0", info.sha256);
    EXPECT_TRUE(checker.download_update(upper));
}

TEST_F(UpdateDownloadTest, RefusedDownloadsLeaveNoFile) {
    const UpdateInfo good = releases.publish("/u.zip", "archive bytes", "1.2.0", signer);
    UpdateSigner other;
    struct Case {
        const char* name;
        UpdateInfo info;
        std::string key;
        // False means the checker must refuse from the record alone, before any byte of the
        // archive is requested.
        bool fetched;  // the archive was asked for
    };
    UpdateInfo changed_digest = good;
    changed_digest.sha256 = sha256_hex("something else");
    // Signed afresh so that the signature holds for the false digest. The refusal can then come
    // only from hashing the received bytes, which is why this case does fetch the archive.
    changed_digest.signature = signer.sign("1.2.0", changed_digest.sha256);
    // Signed correctly, but for 1.0.0, which is older than the running 1.1.0: a valid signature
    // does not permit a step back.
    UpdateInfo older = releases.publish("/old.zip", "old bytes", "1.0.0", signer);
    UpdateInfo no_digest = good;
    no_digest.sha256.clear();
    // The signature covers the version together with the digest, so changing only the version
    // field makes it invalid although the archive is the same.
    UpdateInfo relabelled = good;  // a signature made for another version
    relabelled.version = "1.3.0";
    UpdateInfo plain_http = good;
    // The signature is valid here too, which leaves the scheme of the address as the reason for
    // the refusal.
    plain_http.download_url = "http://127.0.0.1:1/u.zip";
    plain_http.signature = signer.sign("1.2.0", good.sha256);
    UpdateInfo missing = releases.publish("/gone.zip", "x", "1.2.0", signer);
    missing.download_url = releases.url("/nothing-here.zip");
    const std::string key = signer.public_key_base64();
    for (const Case& c : std::vector<Case>{{"wrong key", good, other.public_key_base64(), false},
                                           {"no key in this build", good, "", false},
                                           {"changed digest", changed_digest, key, true},
                                           {"older version", older, key, false},
                                           {"no digest", no_digest, key, false},
                                           {"signature of another version", relabelled, key, false},
                                           {"plain http", plain_http, key, false},
                                           {"404", missing, key, true}}) {
        SCOPED_TRACE(c.name);
        UpdateChecker checker = make(c.key);
        // The counters run on across the cases, so each case compares with the count taken just
        // before its own download.
        const int before = releases.requests("/u.zip") + releases.requests("/old.zip");
        log_capture_start();
        EXPECT_FALSE(checker.download_update(c.info));
        EXPECT_NE(log_capture_take().find("Update download failed: "), std::string::npos);
        log_capture_stop();
        if (!c.fetched) {
            EXPECT_EQ(releases.requests("/u.zip") + releases.requests("/old.zip"), before);
        }
        // Holds for the fetched cases as well: bytes that fail the check must not stay behind
        // under a name that looks like a finished download.
        EXPECT_TRUE(paths::list_dir(dir / "data" / "updates").empty());
    }
    // A record without an address is handled apart from the failures above and has a message of
    // its own.
    UpdateInfo empty = good;
    empty.download_url.clear();
    log_capture_start();
    EXPECT_FALSE(make(key).download_update(empty));
    EXPECT_NE(log_capture_take().find("No download URL in update info."), std::string::npos);
    log_capture_stop();
}

TEST_F(UpdateDownloadTest, RedirectsToHttpAndCutBodiesFail_NoLengthMeansNoProgress) {
    // The plain server sends the very bytes that were signed, so digest and signature would fit;
    // the download must fail because the redirect leaves HTTPS.
    HttpTestServer plain;
    plain.routes().Get("/u.zip", [](const httplib::Request&, httplib::Response& res) { res.set_content("archive", "x/y"); });
    plain.start();
    const std::string body = "archive";
    UpdateInfo info = releases.publish("/u.zip", body, "1.2.0", signer);
    const std::string redirect_to = plain.url("/u.zip");
    releases.route("/redirect.zip", [redirect_to](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(redirect_to);
    });
    releases.route("/chunked.zip", [body](const httplib::Request&, httplib::Response& res) {
        // Chunked transfer sends no length. The first call, at offset 0, writes the 7 bytes, and
        // the next one, at offset 7, ends the body.
        res.set_chunked_content_provider("application/zip", [body](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) sink.write(body.data(), body.size());
            else sink.done();
            return true;
        });
    });
    releases.route("/cut.zip", [body](const httplib::Request&, httplib::Response& res) {
        // The header promises 107 bytes but 7 are sent, so the body ends 100 bytes early.
        res.set_content_provider(body.size() + 100, "application/zip", [body](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) sink.write(body.data(), body.size());
            return offset == 0;  // then the connection ends short
        });
    });
    UpdateChecker checker = make(signer.public_key_base64());
    UpdateInfo redirected = info;
    redirected.download_url = releases.url("/redirect.zip");
    EXPECT_FALSE(checker.download_update(redirected));
    UpdateInfo cut = info;
    cut.download_url = releases.url("/cut.zip");
    EXPECT_FALSE(checker.download_update(cut));
    UpdateInfo chunked = info;
    chunked.download_url = releases.url("/chunked.zip");
    int calls = 0;
    const auto path = checker.download_update(chunked, [&](double) { ++calls; });
    ASSERT_TRUE(path);
    // A percentage needs a total, and without a length there is none; the callback is left out
    // while the download itself succeeds.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(slurp(*path), body);
    plain.stop();
}

// An installed program under a temporary root, and releases to install into it.
class UpdateApplyTest : public UpdateDownloadTest {
protected:
    // Sets up one file in each area an update replaces, src, resources and the program file, with
    // "old" contents that can be told from the "new" ones of payload().
    UpdateApplyTest() {
        dir.write("app/src/i18n/locales/en.json", "old texts");
        dir.write("app/resources/styles/dark.qss", "old style");
        dir.write("app/nimbex-durudovo", "old program");
        fs::permissions(dir / "app/nimbex-durudovo", fs::perms(0755));
    }
    // Publishes, downloads and returns the verified archive.
    fs::path fetch(UpdateChecker& checker, ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
        // The name matters because apply_update tells the format from its ending. The checker is
        // passed in so that a test applies the archive with the same object that verified it.
        const std::string name = kind == ArchiveKind::Zip ? "u.zip" : "u.tar.gz";
        const fs::path local = write_update_archive(dir / name, kind, entries);
        const UpdateInfo info = releases.publish("/" + name, slurp(local), "1.2.0", signer);
        const auto path = checker.download_update(info);
        // Throws because the fatal gtest assertions can be used only in functions that return
        // void; the exception fails the test all the same.
        if (!path) throw std::runtime_error("download failed");
        return *path;
    }
    // Every file under the application root with its content.
    std::map<std::string, std::string> snapshot() const {
        // Paths are relative to the application root, so two snapshots compare directly. Modes and
        // empty folders do not appear in it.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir / "app"))
            if (e.is_regular_file()) out[fs::relative(e.path(), dir / "app").string()] = slurp(e.path());
        return out;
    }
    // The top argument is put in front of each path: "nimbex-1.2.0/" gives an archive wrapped in
    // one folder, and "" gives one with src, resources and the program at its root.
    static std::vector<ArchiveEntry> payload(const std::string& top) {
        return {{top + "src/i18n/locales/en.json", "new texts"},
                {top + "resources/styles/dark.qss", "new style"},
                {top + "nimbex-durudovo", "new program", ArchiveEntry::Type::File, 0755}};
    }
};

TEST_F(UpdateApplyTest, WrappedAndUnwrappedArchivesInstallWithABackup) {
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
        for (const std::string top : {"nimbex-1.2.0/", ""}) {
            SCOPED_TRACE(top + (kind == ArchiveKind::Zip ? "zip" : "tar.gz"));
            // The round before has installed the new files; without putting the old ones back, the
            // backup would hold "new program" and the checks on it would fail.
            dir.write("app/src/i18n/locales/en.json", "old texts");
            dir.write("app/nimbex-durudovo", "old program");
            UpdateChecker checker = make(signer.public_key_base64());
            const fs::path archive = fetch(checker, kind, payload(top));
            ASSERT_TRUE(checker.apply_update(archive));
            EXPECT_EQ(slurp(dir / "app/src/i18n/locales/en.json"), "new texts");
            EXPECT_EQ(slurp(dir / "app/resources/styles/dark.qss"), "new style");
            EXPECT_EQ(slurp(dir / "app/nimbex-durudovo"), "new program");
            EXPECT_EQ(mode_of(dir / "app/nimbex-durudovo"), 0755u);
            EXPECT_EQ(slurp(dir / "data/update_backup/nimbex-durudovo"), "old program");
            EXPECT_EQ(slurp(dir / "data/update_backup/src/i18n/locales/en.json"), "old texts");
            EXPECT_FALSE(fs::exists(archive));
            // The folder used for unpacking must be gone after a success, along with the archive
            // itself.
            EXPECT_FALSE(fs::exists(dir / "data/update_extract"));
            // The same archive twice: it is gone, and only what this process verified installs.
            EXPECT_FALSE(checker.apply_update(archive));
        }
    }
    // The backup puts everything back, the program file included.
    UpdateChecker checker = make(signer.public_key_base64());
    // The backup is the one from the last round. This checker made none itself, so the rollback
    // has to work from the folder it is given.
    checker._rollback(dir / "data/update_backup");
    EXPECT_EQ(slurp(dir / "app/nimbex-durudovo"), "old program");
}

TEST_F(UpdateApplyTest, HostileOrEmptyArchivesChangeNothing) {
    using T = ArchiveEntry::Type;
    const auto base = payload("");
    // Adds one bad entry to a payload that would install by itself. The refusal is then due to
    // that entry, and it shows that the archive is refused as a whole instead of the entry being
    // skipped.
    auto with = [&](ArchiveEntry extra) {
        auto v = base;
        v.push_back(std::move(extra));
        return v;
    };
    struct Case {
        const char* name;
        ArchiveKind kind;
        std::vector<ArchiveEntry> entries;
    };
    // Seen from the application root, src/../../escape.txt leads one level above app, which is
    // where the check for escape.txt looks. The file-then-folder case needs en.json to be a file
    // and a folder at once. The last two cases hold only ordinary entries and fail for what they
    // lack: the program file, or anything that can be installed.
    const std::vector<Case> cases = {
        {"dot-dot", ArchiveKind::TarGz, with({"src/../../escape.txt", "x"})},
        {"absolute", ArchiveKind::TarGz, with({"/tmp/nimbex-abs-escape.txt", "x"})},
        {"tar symlink", ArchiveKind::TarGz, with({"src/link", "/etc/passwd", T::Symlink})},
        {"zip symlink", ArchiveKind::Zip, with({"src/link", "../../outside", T::Symlink, 0777})},
        {"hard link", ArchiveKind::TarGz, with({"src/hard", "nimbex-durudovo", T::Hardlink})},
        {"device", ArchiveKind::TarGz, with({"src/null", "", T::CharDevice})},
        {"fifo", ArchiveKind::TarGz, with({"src/pipe", "", T::Fifo})},
        {"control character", ArchiveKind::TarGz, with({"src/esc\x1b[2J.txt", "x"})},
        {"right-to-left override", ArchiveKind::Zip, with({"src/invoice\u202Efdp.exe", "x"})},
        {"line separator and C1", ArchiveKind::TarGz, with({"src/two\u2028lines\u0085.txt", "x"})},
        {"invisible folder name", ArchiveKind::Zip, with({"src/\uFEFF\u200D/x.txt", "x"})},
        {"file then folder of the same name", ArchiveKind::TarGz, with({"src/i18n/locales/en.json/x", "x"})},
        {"resources without the program", ArchiveKind::Zip,
         {{"src/i18n/locales/en.json", "x"}, {"resources/styles/dark.qss", "evil"}}},
        {"nothing to install", ArchiveKind::Zip, {{"README.txt", "hello"}, {"docs/a.txt", "x"}}},
    };
    // Taken once for all cases, so a change left by an early case would also show in the later
    // ones.
    const auto before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateChecker checker = make(signer.public_key_base64());
        // The archives are signed like real releases and download without complaint, so the
        // refusal must come from the look inside them in apply_update.
        const fs::path archive = fetch(checker, c.kind, c.entries);
        log_capture_start();
        EXPECT_FALSE(checker.apply_update(archive));
        EXPECT_NE(log_capture_take().find("Update apply failed: "), std::string::npos);
        log_capture_stop();
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(fs::exists(dir / "escape.txt"));
        EXPECT_FALSE(fs::exists("/tmp/nimbex-abs-escape.txt"));
        EXPECT_FALSE(fs::exists(dir / "data/update_backup"));  // refused before any backup
    }
}

TEST_F(UpdateApplyTest, SetIdBitsAreDroppedAndOddNamesRefused) {
    auto entries = payload("");
    // 06755 is set-user-id (04000) and set-group-id (02000) on top of 0755; just 0755 may arrive
    // on disk.
    entries.push_back({"resources/bin/linux/tool", "#!/bin/sh\n", ArchiveEntry::Type::File, 06755});
    // Write permission for group and others is dropped too, which turns 0666 into 0644.
    entries.push_back({"src/data.bin", "x", ArchiveEntry::Type::File, 0666});
    UpdateChecker checker = make(signer.public_key_base64());
    ASSERT_TRUE(checker.apply_update(fetch(checker, ArchiveKind::TarGz, entries)));
    EXPECT_EQ(mode_of(dir / "app/resources/bin/linux/tool"), 0755u);
    EXPECT_EQ(mode_of(dir / "app/src/data.bin"), 0644u);
    // A name the archive's own format cannot be told from (an unknown ending) is no archive.
    UpdateChecker again = make(signer.public_key_base64());
    // The download checks signature and digest but not the ending, so this file arrives and is
    // turned away only when it is to be installed.
    const UpdateInfo info = releases.publish("/u.tar.bz2", "bytes", "1.2.0", signer);
    const auto path = again.download_update(info);
    ASSERT_TRUE(path);
    log_capture_start();
    EXPECT_FALSE(again.apply_update(*path));
    EXPECT_NE(log_capture_take().find("Unknown archive format: "), std::string::npos);
    log_capture_stop();
}

TEST_F(UpdateApplyTest, ABrokenCopyRestoresTheBackupAndAFailedCleanUpKeepsTheInstall) {
    const auto before = snapshot();
    UpdateChecker checker = make(signer.public_key_base64());
    const fs::path archive = fetch(checker, ArchiveKind::Zip, payload("pkg/"));
    // The hook is called with the name of a step, and an exception from it acts like a failure of
    // that step. Here the installation breaks off at the resources, after the backup has been
    // made.
    checker.set_fault_hook([](std::string_view step) {
        if (step == "resources") throw std::runtime_error("disk full");
    });
    log_capture_start();
    EXPECT_FALSE(checker.apply_update(archive));
    EXPECT_NE(log_capture_take().find("Rollback completed."), std::string::npos);
    log_capture_stop();
    // Equal snapshots mean that no new file stays behind and no old one is missing, so the program
    // is never left as a mix of two versions.
    EXPECT_EQ(snapshot(), before);

    UpdateChecker second = make(signer.public_key_base64());
    const fs::path again = fetch(second, ArchiveKind::Zip, payload("pkg/"));
    // By the clean-up the new files are already in place. A failure there is logged, but the
    // result stays true and nothing is rolled back, since undoing a working install would be worse
    // than leaving some files behind.
    second.set_fault_hook([](std::string_view step) {
        if (step == "cleanup") throw std::runtime_error("busy");
    });
    log_capture_start();
    EXPECT_TRUE(second.apply_update(again));
    EXPECT_NE(log_capture_take().find("Update clean-up failed: busy"), std::string::npos);
    log_capture_stop();
    EXPECT_EQ(slurp(dir / "app/nimbex-durudovo"), "new program");
}

TEST_F(UpdateApplyTest, AnUpdatedTreePassesTheToolCheck) {
    // The application root of the build: its tool programs, as an update brings them.
    const fs::path build_tools = fs::path(NIMBEX_TEST_APP_ROOT) / "resources" / "bin" / "linux";
    // Clears the old resources, so the tools checked at the end can only have come from the
    // archive.
    paths::remove_tree(dir / "app/resources");
    std::vector<ArchiveEntry> entries = payload("");
    for (const auto& tool : paths::list_dir(build_tools))
        entries.push_back({"resources/bin/linux/" + paths::name(tool), slurp(tool), ArchiveEntry::Type::File, 0755});
    UpdateChecker checker = make(signer.public_key_base64());
    // The tools make the whole way through packing, download, unpacking and copying before the
    // security check looks at them, so a change to their bytes on that way would show up there.
    ASSERT_TRUE(checker.apply_update(fetch(checker, ArchiveKind::TarGz, entries)));
    SecurityManager security(dir / "app");
    EXPECT_NO_THROW(security.verify_all());
}

TEST(UpdateArchive, OverTheLimitsNothingIsUnpacked) {
    ToolsTempDir dir;
    const fs::path many = write_update_archive(dir / "many.tar.gz", ArchiveKind::TarGz,
                                               {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
    // The two files hold 1 + 6 = 7 bytes, over the limit of 5 set below, though the first would
    // fit alone.
    const fs::path big = write_update_archive(dir / "big.zip", ArchiveKind::Zip, {{"small", "1"}, {"large", "123456"}});
    UpdateArchiveLimits entries;
    entries.max_entries = 3;
    UpdateArchiveLimits bytes;
    bytes.max_bytes = 5;
    // Each archive is paired with the one limit it breaks: four entries against three, or seven
    // bytes against five.
    for (const auto& [archive, format, limits] :
         {std::tuple{many, UpdateArchiveFormat::TarGz, entries}, std::tuple{big, UpdateArchiveFormat::Zip, bytes}}) {
        const fs::path out = dir / ("out-" + paths::name(archive));
        fs::create_directory(out);
        EXPECT_THROW(extract_update_archive(archive, format, out, limits), UpdateArchiveError);
        // Not even the entries within the limit may remain, so a caller never finds a partly
        // unpacked tree after the exception.
        EXPECT_TRUE(paths::list_dir(out).empty());
    }
    UpdateArchiveLimits roomy;
    // Exactly as many entries as the archive has: the limit is the highest number allowed, not the
    // first one refused.
    roomy.max_entries = 4;
    fs::create_directory(dir / "fits");
    extract_update_archive(many, UpdateArchiveFormat::TarGz, dir / "fits", roomy);
    EXPECT_EQ(slurp(dir / "fits" / "d"), "4");
    // Endings are compared without regard to case, and .tgz means the same as .tar.gz. An unknown
    // ending gives an empty result instead of an exception.
    EXPECT_EQ(update_archive_format("BUILD.TGZ"), UpdateArchiveFormat::TarGz);
    EXPECT_EQ(update_archive_format("UPDATE.ZIP"), UpdateArchiveFormat::Zip);
    EXPECT_FALSE(update_archive_format("u.tar.bz2"));
}

TEST(UpdateRestart, NeedsAnExecutableLauncherThenHandsOverToTheWindow) {
    ToolsTempDir dir;
    UpdateChecker checker("1.1.0", dir.path(), dir.path());
    int asked = 0;
    // Stands in for the window and agrees to the restart. The counter shows whether restart_app
    // got as far as asking.
    checker.set_restart_hook([&] {
        ++asked;
        return true;
    });
    EXPECT_FALSE(checker.restart_app());  // no launcher
    dir.write("nimbex-durudovo", "#!/bin/sh\n");
    fs::permissions(dir / "nimbex-durudovo", fs::perms(0644));
    EXPECT_FALSE(checker.restart_app());  // not executable
    // Both refusals came before the hook: the window must not be asked to close for a launcher
    // that could not start afterwards.
    EXPECT_EQ(asked, 0);
    fs::permissions(dir / "nimbex-durudovo", fs::perms(0755));
    EXPECT_TRUE(checker.restart_app());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(checker.launcher_path(), dir / "nimbex-durudovo");
}

TEST(UpdateRestart, TheExecStepKeepsProcessIdAndArguments) {
    ToolsTempDir dir;
    // The "launcher": prints its process id and its arguments.
    const fs::path launcher = dir.write("nimbex-durudovo", "#!/bin/sh\necho \"$$|$0|$1|$2\"\n");
    // The system runs the script directly through its #! line, which needs the execute bit.
    fs::permissions(launcher, fs::perms(0755));
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Replacing the process ends the program that asks for it, so it happens in a child and the
    // test itself lives on to read the output.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        // On success this does not return. If it does, _exit(99) ends the child without running
        // the test program's exit handlers, and the status check below fails.
        system_utils::replace_process(launcher, {"nimbex-durudovo", "a b.nzb", "nzblnk:?t=x"});
        ::_exit(99);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[256];
    // The loop ends when read returns 0, which needs every write end closed; had the parent kept
    // its own open, it would wait here forever. Reading before waitpid also keeps the child from
    // blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The process id equals the one fork returned, so the launcher took over the process instead
    // of starting as a new one. $0 is the script's path, because a #! script receives its path in
    // place of the given first argument. The blank in "a b.nzb" and the ? in the link arrive
    // intact, so no shell has split or expanded them.
    EXPECT_EQ(out, std::to_string(child) + "|" + launcher.string() + "|a b.nzb|nzblnk:?t=x\n");
}

}  // namespace
}  // namespace nimbex
