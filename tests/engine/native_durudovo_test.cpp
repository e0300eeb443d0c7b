#include "src/engine/native_durudovo.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/utils/system_info.h"
#include "tests/engine/upload_test_util.h"
#include "tests/support/fake_nntp_server.h"

using namespace nimbex;
using nimbex::test::FakeNntpOptions;
using nimbex::test::FakeNntpServer;
using nimbex::test::NntpStep;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr int64_t kArticle = 1000;

// Quick retries and polls, generous waits: a busy machine may hold the server's thread for
// seconds. A test of a wait that must give up shortens that wait itself.
UploadTuning fast_tuning() {
    UploadTuning t;
    t.timeouts.connect = nntp::Millis(30000);
    t.timeouts.reply = nntp::Millis(30000);
    t.timeouts.body = nntp::Millis(60000);
    t.retry_pause = 0.02;
    t.connection_wait = 60.0;
    t.worker_join = 60.0;
    t.queue_poll = 0.02;
    t.pool_poll = 0.05;
    return t;
}

UploadArgs args_for(const FakeNntpServer& s, std::vector<std::filesystem::path> files, int conns = 2) {
    UploadArgs a;
    a.input_files = std::move(files);
    a.host = s.host();
    a.port = s.port();
    a.ssl = s.tls();
    a.connections = conns;
    a.article_size = kArticle;
    return a;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

size_t posts(const FakeNntpServer& s) {
    size_t n = 0;
    for (const auto& c : s.commands()) n += c == "POST";
    return n;
}

// Checks every accepted article against the source files; returns how many matched.
size_t verify_articles(const FakeNntpServer& server, const std::map<std::string, std::string>& sources,
                       bool accepted_only = true) {
    size_t ok = 0;
    for (const auto& art : server.articles()) {
        if (accepted_only && !art.accepted) continue;
        auto part = test::decode_article(art.content);
        std::string name = test::field(part.ybegin, "name");
        const std::string& src = sources.at(name);
        int64_t begin = std::stoll(test::field(part.ypart, "begin"));
        int64_t end = std::stoll(test::field(part.ypart, "end"));
        EXPECT_EQ(part.data, src.substr(static_cast<size_t>(begin - 1), static_cast<size_t>(end - begin + 1)));
        EXPECT_EQ(part.pcrc32, test::crc_hex(part.crc));
        EXPECT_EQ(test::field(part.ybegin, "size"), std::to_string(src.size()));
        ++ok;
    }
    return ok;
}

class MemoryScript : public SystemInfo {
public:
    MemoryInfo memory() const override {
        MemoryInfo m;
        m.total = 8ull << 30;
        int n = calls.fetch_add(1);
        m.available = n < low_calls ? (100ull << 20) : (4ull << 30);
        return m;
    }
    mutable std::atomic<int> calls{0};
    int low_calls = 0;
};

}  // namespace

TEST(NativeDurudovo, UploadsFilesAndWritesTheNzb) {
    test::TempDir dir;
    FakeNntpServer server;
    auto exact = dir.file("exact.bin", kArticle, 1);
    auto plus1 = dir.file("plus one.bin", kArticle + 1, 2);
    auto small = dir.file("small.bin", 10, 3);
    auto empty = dir.file("empty.bin", 0, 4);
    auto missing = dir.path() / "missing.bin";
    const auto nzb = dir.path() / "out" / "upload.nzb";

    std::vector<std::pair<double, double>> progress;
    std::mutex pm;
    log_capture_start();
    NativeDurudovo up(nullptr, fast_tuning());
    UploadArgs a = args_for(server, {exact, plus1, missing, small, empty}, 4);
    a.nzb_output = nzb;
    a.progress_callback = [&](double pct, double spd) {
        std::lock_guard lk(pm);
        progress.emplace_back(pct, spd);
    };
    UploadResult r = up.upload(a);
    std::string log = log_capture_take();

    EXPECT_EQ(r.total_segments, 4);
    EXPECT_EQ(r.posted, 4);
    EXPECT_TRUE(r.complete());
    ASSERT_TRUE(r.nzb.has_value());
    EXPECT_EQ(*r.nzb, nzb);
    EXPECT_EQ(up.pool().total(), 0);
    EXPECT_EQ(up.active_uploads(), 0);
    EXPECT_GT(up.last_transfer_elapsed(), 0.0);

    std::map<std::string, std::string> sources = {{"exact.bin", test::read_all(exact)},
                                                  {"plus one.bin", test::read_all(plus1)},
                                                  {"small.bin", test::read_all(small)}};
    EXPECT_EQ(verify_articles(server, sources), 4u);

    // Subjects keep the numbers of missing and empty files; the default group; a random poster.
    std::set<std::string> subjects;
    for (const auto& art : server.articles()) {
        auto part = test::decode_article(art.content);
        subjects.insert(part.headers["Subject"]);
        EXPECT_EQ(part.headers["Newsgroups"], "alt.binaries.boneless");
        EXPECT_EQ(part.headers["From"].find('@'), 12u);
        // The body ends with an empty line before the terminator.
        EXPECT_EQ(art.wire.substr(art.wire.size() - 4), "\r\n\r\n");
    }
    EXPECT_EQ(subjects, (std::set<std::string>{"[1/5] - \"exact.bin\" yEnc (1/1) 1000",
                                               "[2/5] - \"plus one.bin\" yEnc (1/2) 1001",
                                               "[2/5] - \"plus one.bin\" yEnc (2/2) 1001",
                                               "[4/5] - \"small.bin\" yEnc (1/1) 10"}));

    ASSERT_EQ(progress.size(), 4u);
    double last = 0;
    for (auto [pct, spd] : progress) {
        EXPECT_GE(pct, last);
        EXPECT_GT(spd, 0.0);
        last = pct;
    }
    EXPECT_DOUBLE_EQ(last, 100.0);

    std::string doc = test::read_all(nzb);
    EXPECT_EQ(count_of(doc, "<segment "), 4u);
    EXPECT_EQ(count_of(doc, "<file "), 3u);

    EXPECT_THAT(log, HasSubstr("Native NNTP: Uploading 5 file(s) to 127.0.0.1:" + std::to_string(server.port()) +
                               " (4 conns, SSL=False), total 0.0 MB"));
    EXPECT_THAT(log, HasSubstr("Connection pool: 4 total, 4 available (+4 new in "));
    EXPECT_THAT(log, HasSubstr("Upload pipeline: 4 workers started ("));
    EXPECT_THAT(log, HasSubstr("Encoder memory thresholds: pause < "));
    EXPECT_THAT(log, HasSubstr("All uploads done \u2014 connection pool closed (4 connections released)"));
    EXPECT_THAT(log, HasSubstr("Upload done: 4/4 articles in "));
    EXPECT_THAT(log, HasSubstr("NZB generated: upload.nzb"));
    EXPECT_THAT(log, HasSubstr("Native NNTP: Upload completed successfully."));
}

TEST(NativeDurudovo, ArticlesLeaveTheEncoderInFileOrderAndABadHeaderStopsIt) {
    test::TempDir dir;
    auto a1 = dir.file("a.bin", 7 * kArticle + 5, 1);
    auto b1 = dir.file("b.bin", 5 * kArticle, 2);
    {
        FakeNntpServer server;
        NativeDurudovo up(nullptr, fast_tuning());
        UploadResult r = up.upload(args_for(server, {a1, b1}, 1));  // one connection posts in queue order
        EXPECT_EQ(r.posted, 13);
        std::vector<std::string> subjects;
        for (const auto& art : server.articles()) subjects.push_back(test::decode_article(art.content).headers["Subject"]);
        ASSERT_EQ(subjects.size(), 13u);
        for (int i = 0; i < 13; ++i) {
            const bool first = i < 8;
            EXPECT_EQ(subjects[static_cast<size_t>(i)],
                      fmt::format("[{}/2] - \"{}\" yEnc ({}/{}) {}", first ? 1 : 2, first ? "a.bin" : "b.bin",
                                  first ? i + 1 : i - 7, first ? 8 : 5, first ? 7 * kArticle + 5 : 5 * kArticle));
        }
    }
    FakeNntpServer server;
    NativeDurudovo up(nullptr, fast_tuning());
    UploadArgs a = args_for(server, {a1}, 2);
    a.from_email = "me@x.invalid\r\nX-Injected: 1";
    log_capture_start();
    UploadResult r = up.upload(a);
    EXPECT_THAT(log_capture_take(), HasSubstr("Encoder error: poster holds CR, LF or NUL"));
    EXPECT_EQ(r.posted, 0);
    EXPECT_EQ(r.total_segments, 8);
    EXPECT_TRUE(server.articles().empty());
}

TEST(NativeDurudovo, PosterAndGroupsFromTheArguments) {
    struct Case {
        std::optional<std::string> email, name;
        bool random;
        std::string expected;  // "" = random form
    };
    const Case cases[] = {
        {"me@x.invalid", "Me", true, "Me <me@x.invalid>"},
        {"me@x.invalid", std::nullopt, true, "me@x.invalid"},
        {std::nullopt, "Me", false, kDefaultPoster},
        {std::nullopt, std::nullopt, true, ""},
    };
    test::TempDir dir;
    auto f = dir.file("f.bin", 10);
    for (const auto& c : cases) {
        FakeNntpServer server;
        NativeDurudovo up(nullptr, fast_tuning());
        UploadArgs a = args_for(server, {f});
        a.from_email = c.email;
        a.poster_name = c.name;
        a.random_email = c.random;
        a.newsgroups = {"alt.binaries.test", "alt.binaries.boneless"};
        a.nzb_output = dir.path() / "p.nzb";
        up.upload(a);
        auto part = test::decode_article(server.articles().at(0).content);
        if (c.expected.empty())
            EXPECT_EQ(part.headers["From"].find('@'), 12u);
        else
            EXPECT_EQ(part.headers["From"], c.expected);
        EXPECT_EQ(part.headers["Newsgroups"], "alt.binaries.test,alt.binaries.boneless");
        std::string doc = test::read_all(dir.path() / "p.nzb");
        EXPECT_THAT(doc, HasSubstr("<group>alt.binaries.test</group>"));
    }
}

TEST(NativeDurudovo, BudgetIsRequestedAndReleased) {
    test::TempDir dir;
    FakeNntpServer server;
    ConnectionBudget budget;
    log_capture_start();
    NativeDurudovo up(&budget, fast_tuning());
    up.upload(args_for(server, {dir.file("f.bin", 2500)}, 3));
    std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr("Upload budget: 3/3 connections (usage=both)"));
    EXPECT_THAT(log, HasSubstr("ConnectionBudget: upload released budget on 127.0.0.1"));
    EXPECT_FALSE(budget.is_other_mode_active("127.0.0.1", "download"));
}

TEST(NativeDurudovo, NoConnectionFailsAndReleasesTheBudget) {
    test::TempDir dir;
    FakeNntpServer server;
    server.set_default("connect", NntpStep::drop());
    ConnectionBudget budget;
    log_capture_start();
    // Giving up is the point: the server is waited for one second, not a minute.
    UploadTuning t = fast_tuning();
    t.connection_wait = 1.0;
    NativeDurudovo up(&budget, t);
    try {
        up.upload(args_for(server, {dir.file("f.bin", 10)}, 3));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not establish any connections to 127.0.0.1:" + std::to_string(server.port()));
    }
    std::string log = log_capture_take();
    for (int i = 1; i <= 3; ++i) EXPECT_THAT(log, HasSubstr("Connection #" + std::to_string(i) + " failed: "));
    EXPECT_THAT(log, HasSubstr("ConnectionBudget: upload released budget on 127.0.0.1"));
    EXPECT_EQ(up.active_uploads(), 0);
    EXPECT_FALSE(budget.is_other_mode_active("127.0.0.1", "download"));
}

// A server that cannot be reached when the upload begins is waited for, like a download waits:
// a doubling pause, one line per attempt; back within the wait, it gets the upload. One that stays
// away, or refuses the log-in (at once), ends the run with the connection error.
TEST(NativeDurudovo, UploadWaitsForItsServer) {
    struct Case {
        const char* name;
        bool away;          // the server refuses connections at the start
        const char* back;   // it serves again once the log holds this ("": it stays away)
        double wait;
        const char* user_password;  // the server wants "u" / "right"
        bool completes;
        std::vector<std::string> lines;
    };
    // The server comes back after two attempts failed, whatever time setting the upload up took
    // (seconds, on a busy machine).
    const Case cases[] = {
        {"back after two attempts", true, "next attempt in 1.0 s", 60.0, "right", true,
         {"(attempt 1: ", "next attempt in 0.5 s", "(attempt 2: ", "next attempt in 1.0 s",
          " after 3 attempt(s)"}},
        {"stays away", true, "", 1.0, "right", false, {"(attempt 1: ", "giving up"}},
        {"refuses the log-in", false, "", 60.0, "wrong", false, {"refused the connection: 481"}},
    };
    test::TempDir dir;
    auto f = dir.file("f.bin", 3 * kArticle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpOptions opts;
        opts.username = "u";
        opts.password = "right";
        FakeNntpServer server(opts);
        if (c.away) server.begin_outage(std::chrono::hours(1), test::OutageMode::Refuse);
        UploadTuning t = fast_tuning();
        t.connection_wait = c.wait;
        t.reconnect_pause = 0.5;
        t.reconnect_pause_max = 5.0;
        NativeDurudovo up(nullptr, t);
        UploadArgs a = args_for(server, {f}, 2);
        a.username = "u";
        a.password = c.user_password;
        a.nzb_output = dir.path() / "wait.nzb";
        log_capture_start();
        std::string log;
        std::thread comeback;
        if (*c.back) {
            comeback = std::thread([&] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (log.find(c.back) == std::string::npos && std::chrono::steady_clock::now() < end) {
                    log += log_capture_take();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                server.end_outage();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        if (c.completes) {
            UploadResult r = up.upload(a);
            EXPECT_TRUE(r.complete());
            EXPECT_EQ(r.posted, 3);
        } else {
            try {
                up.upload(a);
                ADD_FAILURE() << "no error";
            } catch (const UploadConnectionError& e) {
                const std::string want = fmt::format("Could not establish any connections to 127.0.0.1:{}{}",
                                                     server.port(), c.away ? "" : ": 481 Authentication failed");
                EXPECT_EQ(std::string(e.what()), want);
            }
            // A refusal does not wait out the bound.
            if (c.wait > 10) {
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
            }
        }
        if (comeback.joinable()) comeback.join();
        log += log_capture_take();
        for (const auto& l : c.lines) EXPECT_THAT(log, HasSubstr(l));
        EXPECT_EQ(up.active_uploads(), 0);
    }
}

// A stop (the program quitting) ends the posting between articles: the run returns soon with what
// was posted, writes no NZB, and posts nothing more. The stop comes from the report of an article,
// so the other worker may be inside a post it began before: that one may end, no new one begins.
TEST(NativeDurudovo, StopEndsThePostingBetweenArticles) {
    test::TempDir dir;
    FakeNntpServer server;
    server.set_default("POST", NntpStep::drip(4, std::chrono::milliseconds(50)));  // about 0.4 s an article
    NativeDurudovo up(nullptr, fast_tuning());
    UploadArgs a = args_for(server, {dir.file("f.bin", 40 * kArticle)}, 2);
    a.nzb_output = dir.path() / "stopped.nzb";
    std::atomic<bool> stop{false};
    a.stop_requested = [&] { return stop.load(); };
    std::atomic<int> reports{0};
    size_t posts_at_stop = 0;
    std::chrono::steady_clock::time_point stopped_at;
    a.progress_callback = [&](double, double) {
        if (++reports != 3) return;
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
        // A POST the other worker sent just before the stop reaches the server meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        posts_at_stop = posts(server);
    };
    log_capture_start();
    UploadResult r = up.upload(a);
    const auto ended = std::chrono::steady_clock::now();
    // A worker the run left behind would post on after it returned.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // One article in flight per worker, then a second of grace: well within ten of the code's bound.
    EXPECT_LT(ended - stopped_at, std::chrono::seconds(10));
    EXPECT_EQ(posts(server), posts_at_stop);
    EXPECT_FALSE(r.complete());
    EXPECT_LT(r.posted, 40);
    EXPECT_FALSE(r.nzb.has_value());
    EXPECT_FALSE(std::filesystem::exists(*a.nzb_output));
    const std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr("Native NNTP: Upload stopped after "));
    EXPECT_THAT(log, Not(HasSubstr("did not end in time")));
    EXPECT_EQ(up.active_uploads(), 0);
}

// A stop that comes once every article is posted (here from the report of the last one) finds a
// finished upload: it is complete and its NZB is written, whichever worker posted the last article.
// A report may take its time (the window is busy): the run waits only a second for a worker once
// stopped, and the last article is on record all the same.
TEST(NativeDurudovo, StopAfterTheLastArticleStillWritesTheNzb) {
    struct Case {
        int conns;
        std::chrono::milliseconds report;
    };
    for (const Case& c : {Case{1, std::chrono::milliseconds(0)}, Case{3, std::chrono::milliseconds(0)},
                          Case{1, std::chrono::milliseconds(1500)}}) {
        SCOPED_TRACE(::testing::Message() << c.conns << " connection(s), report " << c.report.count() << " ms");
        test::TempDir dir;
        FakeNntpServer server;
        NativeDurudovo up(nullptr, fast_tuning());
        UploadArgs a = args_for(server, {dir.file("a.bin", 5 * kArticle), dir.file("b.bin", kArticle / 2)}, c.conns);
        a.nzb_output = dir.path() / "done.nzb";
        std::atomic<bool> stop{false};
        a.stop_requested = [&] { return stop.load(); };
        a.progress_callback = [&stop, report = c.report](double pct, double) {
            if (pct < 100.0) return;
            stop = true;
            std::this_thread::sleep_for(report);
        };
        log_capture_start();
        UploadResult r = up.upload(a);
        const std::string log = log_capture_take();
        std::this_thread::sleep_for(c.report);  // a report the run did not wait for ends before the next case
        EXPECT_TRUE(stop.load());
        EXPECT_TRUE(r.complete());
        EXPECT_EQ(r.posted, 6);
        ASSERT_TRUE(r.nzb.has_value());
        const std::string nzb = test::read_all(*a.nzb_output);
        EXPECT_EQ(count_of(nzb, "<segment "), 6u);
        EXPECT_EQ(count_of(nzb, "<file "), 2u);
        EXPECT_THAT(log, HasSubstr("Native NNTP: Upload completed successfully."));
        EXPECT_THAT(log, Not(HasSubstr("Upload stopped after")));
    }
}

// The fault table: each server misbehaviour ends within its bound with the right counts.
TEST(NativeDurudovo, ServerFaultTable) {
    struct Case {
        const char* name;
        std::function<void(FakeNntpServer&)> script;
        int64_t posted;     // of 1 article
        size_t post_commands;
        std::vector<std::string> lines;  // expected in the log
        bool stalls = false;             // the reply never comes: its wait is short
    };
    const std::vector<Case> cases = {
        {"reset mid-article",
         [](FakeNntpServer& s) { s.push("article", NntpStep::drop()); }, 1, 2, {}},
        {"441 not unique after a reconnect",
         [](FakeNntpServer& s) {
             s.push("article", NntpStep::drop());
             s.push("article", NntpStep::reply("441 435 Duplicate: message-id not unique"));
         },
         1, 2, {}},
        {"440 twice then success",
         [](FakeNntpServer& s) {
             s.push("POST", NntpStep::reply("440 Posting not permitted now"));
             s.push("POST", NntpStep::reply("440 Posting not permitted now"));
         },
         1, 3, {}},
        {"235 after the article is retried",
         [](FakeNntpServer& s) { s.push("article", NntpStep::reply("235 Article transferred")); }, 1, 2, {}},
        {"502 every time",
         [](FakeNntpServer& s) { s.set_default("POST", NntpStep::reply("502 No posting")); },
         0, 4,
         {"Upload seg 1 failed (requeue #1): 502 No posting", "Upload seg 1 failed (requeue #2): 502 No posting",
          "Upload seg 1 failed (requeue #3): 502 No posting",
          "Upload seg 1 permanently failed after 4 requeues: 502 No posting",
          "Native NNTP: Upload completed (no NZB requested)."}},
        {"unexpected 200 to POST",
         [](FakeNntpServer& s) { s.set_default("POST", NntpStep::reply("200 what")); }, 0, 4,
         {"permanently failed after 4 requeues: 200 what"}},
        {"stalled once",
         [](FakeNntpServer& s) { s.push("article", NntpStep::stall()); }, 1, 2,
         {">: timed out waiting for a reply after 1 s; posting it again on a new connection (attempt 2 of 4)"}, true},
    };
    test::TempDir dir;
    auto f = dir.file("f.bin", 100);
    const auto source = test::read_all(f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        c.script(server);
        log_capture_start();
        UploadTuning t = fast_tuning();
        if (c.stalls) t.timeouts.reply = nntp::Millis(1000);
        NativeDurudovo up(nullptr, t);
        UploadArgs a = args_for(server, {f}, 1);
        a.nzb_output = dir.path() / (std::string("fault-") + std::to_string(&c - cases.data()) + ".nzb");
        const auto start = std::chrono::steady_clock::now();
        UploadResult r = up.upload(a);
        // No case waits out a generous wait; the stalled reply ends after its short one.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        std::string log = log_capture_take();
        EXPECT_EQ(r.total_segments, 1);
        EXPECT_EQ(r.posted, c.posted);
        EXPECT_EQ(r.complete(), c.posted == 1);
        EXPECT_EQ(r.nzb.has_value(), c.posted == 1);
        EXPECT_EQ(std::filesystem::exists(*a.nzb_output), c.posted == 1);
        EXPECT_EQ(posts(server), c.post_commands);
        for (const auto& l : c.lines) EXPECT_THAT(log, HasSubstr(l));
        if (c.posted == 1) {
            EXPECT_GE(verify_articles(server, {{"f.bin", source}}, false), 1u);
        }
        EXPECT_EQ(up.pool().total(), 0);
        EXPECT_EQ(up.active_uploads(), 0);
    }
}

// A POST whose acknowledgement is lost (the connection drops after the server stored the
// article) is posted again; whatever the server calls the duplicate, the article counts once,
// with its own record, and nothing the server lacks is counted.
TEST(NativeDurudovo, LostAcknowledgementTable) {
    struct Case {
        const char* name;
        std::optional<std::string> duplicate_reply;
        std::function<void(FakeNntpServer&)> script;
        int64_t articles;       // in the file
        int64_t posted;
        size_t post_commands;
        size_t stat_commands;
        std::vector<std::string> lines;  // expected in the program log
    };
    const std::vector<Case> cases = {
        {"441 435 Duplicate", "441 435 Duplicate",
         [](FakeNntpServer& s) { s.push("article", NntpStep::lose_ack()); }, 3, 3, 4, 1,
         {"acknowledgement lost, the repeat was refused (441 435 Duplicate) and STAT confirms the server holds it"}},
        {"441 not unique", "441 Article not unique",
         [](FakeNntpServer& s) { s.push("article", NntpStep::lose_ack()); }, 3, 3, 4, 0,
         {"acknowledgement lost, the server calls the repeat a duplicate (441 Article not unique)"}},
        {"reposts refused until given up", std::nullopt,
         [](FakeNntpServer& s) {
             s.push("POST", NntpStep::reply("340 Send it"));
             s.push("article", NntpStep::lose_ack());
             s.set_default("POST", NntpStep::reply("440 Posting not permitted now"));
         },
         1, 1, 16, 1, {"counted as posted", "Upload seg 1 failed (requeue #3): 440 Posting not permitted now"}},
        {"441 for an article the server lacks", std::nullopt,
         [](FakeNntpServer& s) { s.set_default("article", NntpStep::reply("441 435 Duplicate")); }, 1, 0, 16, 16,
         {"Upload seg 1 permanently failed after 4 requeues: 441 435 Duplicate"}},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpOptions opts;
        opts.duplicate_reply = c.duplicate_reply;
        FakeNntpServer server(opts);
        c.script(server);
        auto f = dir.file(fmt::format("lost{}.bin", &c - cases.data()), static_cast<size_t>(c.articles * kArticle),
                          static_cast<uint32_t>(&c - cases.data()));
        NativeDurudovo up(nullptr, fast_tuning());
        UploadArgs a = args_for(server, {f}, 1);
        a.nzb_output = dir.path() / fmt::format("lost{}.nzb", &c - cases.data());
        log_capture_start();
        UploadResult r = up.upload(a);
        const std::string log = log_capture_take();
        EXPECT_EQ(r.total_segments, c.articles);
        EXPECT_EQ(r.posted, c.posted);
        EXPECT_EQ(posts(server), c.post_commands);
        EXPECT_EQ(server.commands_starting("STAT <"), c.stat_commands);
        for (const auto& l : c.lines) EXPECT_THAT(log, HasSubstr(l));
        // The server holds each article once; the NZB names each once.
        std::map<std::string, int> held;
        for (const auto& art : server.articles()) held[art.message_id] += art.accepted;
        size_t on_server = 0;
        for (const auto& [id, n] : held) {
            EXPECT_LE(n, 1) << id;
            on_server += n == 1;
        }
        EXPECT_EQ(on_server, static_cast<size_t>(c.posted));
        if (c.posted > 0) {
            ASSERT_TRUE(r.nzb.has_value());
            const std::string doc = test::read_all(*r.nzb);
            EXPECT_EQ(count_of(doc, "<segment "), static_cast<size_t>(c.posted));
            for (const auto& [id, n] : held) {
                if (n == 1) {
                    EXPECT_EQ(count_of(doc, ">" + id + "</segment>"), 1u) << id;
                }
            }
            EXPECT_EQ(verify_articles(server, {{f.filename().string(), test::read_all(f)}}), static_cast<size_t>(c.posted));
        }
    }
}

TEST(NativeDurudovo, RefusedReconnectsGiveTheArticleUpWithinTheBound) {
    test::TempDir dir;
    FakeNntpServer server;
    UploadTuning t = fast_tuning();
    t.connection_wait = 1.0;
    NativeDurudovo up(nullptr, t);
    UploadArgs a = args_for(server, {dir.file("f.bin", 3 * kArticle)}, 1);
    // The first connection is made; from then on the server takes nothing.
    server.push("article", NntpStep::drop());
    server.push("connect", NntpStep::reply(""));  // the pool's connection
    server.set_default("connect", NntpStep::drop());
    log_capture_start();
    const auto start = std::chrono::steady_clock::now();
    UploadResult r = up.upload(a);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20 * std::chrono::duration<double>(t.connection_wait));
    std::string log = log_capture_take();
    EXPECT_EQ(r.total_segments, 3);
    EXPECT_EQ(r.posted, 0);
    EXPECT_FALSE(r.complete());
    EXPECT_THAT(log, HasSubstr("Upload seg 1 failed (requeue #1): "));
    EXPECT_THAT(log, HasSubstr("given up: no connection to 127.0.0.1:"));
    EXPECT_GE(up.pool().total(), 0);
    EXPECT_EQ(up.active_uploads(), 0);
}

TEST(NativeDurudovo, PutBackNeverBlocksOnAFullQueue) {
    test::TempDir dir;
    FakeNntpServer server;
    // Every attempt of the first two hand-overs fails while the encoder keeps the queue full.
    for (int i = 0; i < 8; ++i) server.push("POST", NntpStep::reply("440 Posting not permitted now"));
    NativeDurudovo up(nullptr, fast_tuning());
    log_capture_start();
    UploadResult r = up.upload(args_for(server, {dir.file("f.bin", 6 * kArticle)}, 1));
    std::string log = log_capture_take();
    EXPECT_EQ(r.posted, 6);
    EXPECT_EQ(r.total_segments, 6);
    EXPECT_THAT(log, HasSubstr("failed (requeue #1): 440 Posting not permitted now"));
}

TEST(NativeDurudovo, FailingProgressCallbackDoesNotRepostTheArticle) {
    test::TempDir dir;
    FakeNntpServer server;
    NativeDurudovo up(nullptr, fast_tuning());
    UploadArgs a = args_for(server, {dir.file("f.bin", 2 * kArticle)}, 1);
    a.progress_callback = [](double, double) { throw std::runtime_error("callback broke"); };
    log_capture_start();
    UploadResult r = up.upload(a);
    EXPECT_EQ(r.posted, 2);
    EXPECT_EQ(posts(server), 2u);
    EXPECT_THAT(log_capture_take(), HasSubstr("Progress callback error: callback broke"));
}

TEST(NativeDurudovo, WorkerThatOutlivesItsJoinDoesNotPostIntoTheFinishedRun) {
    test::TempDir dir;
    auto f = dir.file("f.bin", 10);
    UploadResult r;
    {
        FakeNntpServer server;
        server.push("article", NntpStep::stall());
        // The join is long enough for the worker to connect and post on a busy machine; the
        // reply's wait outlasts it.
        UploadTuning t = fast_tuning();
        t.worker_join = 3.0;
        t.timeouts.reply = nntp::Millis(6000);
        auto up = std::make_unique<NativeDurudovo>(nullptr, t);
        r = up->upload(args_for(server, {f}, 1));
        EXPECT_EQ(up->active_uploads(), 0);
        ASSERT_EQ(posts(server), 1u);
        // The shutdown learns that a thread still runs; it is no clean end yet.
        EXPECT_GE(NativeDurudovo::threads_left_running(), 1);
        up.reset();  // the uploader goes away while its worker still waits for the reply
        // Nothing may follow once the reply's wait has run out (no event to wait for).
        std::this_thread::sleep_for(t.timeouts.reply + std::chrono::milliseconds(2500));
        EXPECT_EQ(posts(server), 1u);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (NativeDurudovo::threads_left_running() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(NativeDurudovo::threads_left_running(), 0);
    }
    EXPECT_EQ(r.posted, 0);
    EXPECT_EQ(r.total_segments, 1);
}

TEST(NativeDurudovo, OverlappingRunsShareThePoolAndTheLastClosesIt) {
    test::TempDir dir;
    FakeNntpServer server;
    ConnectionBudget budget;
    NativeDurudovo up(&budget, fast_tuning());
    auto f1 = dir.file("one.bin", 20 * kArticle, 1);
    auto f2 = dir.file("two.bin", 20 * kArticle, 2);
    log_capture_start();
    UploadResult r1, r2;
    std::thread t1([&] { r1 = up.upload(args_for(server, {f1}, 2)); });
    std::thread t2([&] { r2 = up.upload(args_for(server, {f2}, 3)); });
    t1.join();
    t2.join();
    std::string log = log_capture_take();
    EXPECT_EQ(r1.posted, 20);
    EXPECT_EQ(r2.posted, 20);
    EXPECT_EQ(up.pool().total(), 0);
    EXPECT_EQ(up.active_uploads(), 0);
    EXPECT_EQ(count_of(log, "All uploads done"), count_of(log, "Native NNTP: Uploading") -
                                                     count_of(log, "upload(s) still active"));
    EXPECT_EQ(count_of(log, "ConnectionBudget: upload released budget on 127.0.0.1"),
              count_of(log, "All uploads done"));
}

TEST(NativeDurudovo, EncoderPausesUnderMemoryPressure) {
    test::TempDir dir;
    FakeNntpServer server;
    auto mem = std::make_shared<MemoryScript>();
    mem->low_calls = 3;  // thresholds read, then low twice
    set_system_info(mem);
    NativeDurudovo up(nullptr, fast_tuning());
    log_capture_start();
    UploadResult r = up.upload(args_for(server, {dir.file("f.bin", 2 * kArticle)}, 1));
    std::string log = log_capture_take();
    set_system_info(nullptr);
    EXPECT_EQ(r.posted, 2);
    EXPECT_EQ(count_of(log, "Memory pressure: 100 MB free \u2014 encoder pausing (threshold: 655 MB)"), 1u);
    EXPECT_EQ(count_of(log, "Memory pressure resolved \u2014 encoder resuming"), 1u);
}

TEST(NativeDurudovo, NicenessAppliesToTheRunsThreads) {
    test::TempDir dir;
    FakeNntpServer server;
    NativeDurudovo up(nullptr, fast_tuning());
    int base = 0, seen = -100;
    std::thread t([&] {
        base = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        UploadArgs a = args_for(server, {dir.file("f.bin", 10)}, 1);
        a.niceness = 2;
        a.progress_callback = [&](double, double) {
            seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        };
        up.upload(a);
    });
    t.join();
    EXPECT_EQ(seen, std::min(base + 2, 19));
}

TEST(NativeDurudovo, UploadsOverTls) {
    test::TempDir dir;
    FakeNntpOptions o;
    o.tls = true;
    o.username = "bob";
    o.password = "s3cret-pw";
    FakeNntpServer server(o);
    UploadTuning t = fast_tuning();
    t.tls_context = FakeNntpServer::client_tls_context();
    NativeDurudovo up(nullptr, t);
    UploadArgs a = args_for(server, {dir.file("f.bin", 3 * kArticle + 5)}, 2);
    a.username = "bob";
    a.password = "s3cret-pw";
    log_capture_start();
    UploadResult r = up.upload(a);
    std::string log = log_capture_take();
    EXPECT_EQ(r.posted, 4);
    EXPECT_THAT(log, HasSubstr("SSL=True"));
    EXPECT_THAT(log, Not(HasSubstr("s3cret-pw")));

    // Without the test CA the server is not trusted: no connection, a clear failure (after a
    // second's wait for a server that might yet be trusted, not a minute's).
    UploadTuning untrusting = fast_tuning();
    untrusting.connection_wait = 1.0;
    NativeDurudovo strict(nullptr, untrusting);
    EXPECT_THROW(strict.upload(a), std::runtime_error);
}

TEST(NativeDurudovo, CleanupClosesIdleConnectionsAndCanRepeat) {
    log_capture_start();
    NativeDurudovo up;
    up.cleanup();
    up.cleanup();
    EXPECT_EQ(count_of(log_capture_take(), "Shared connection pool closed."), 2u);
}
