#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/engine/usenet_downloader.h"
#include "tests/engine/download_test_util.h"

namespace nimbex {
namespace {

using test::FakeNntpServer;
using test::NntpStep;

struct FetchRun {
    FetchState state;
    std::vector<std::string> log_lines;
    std::vector<double> percents;
    int connected_line_ok = 0;
};

class SegmentFetchTest : public ::testing::Test {
protected:
    // Serves one file of `nseg` parts and fetches it over `nconn` connections.
    FetchRun fetch(FakeNntpServer& server, int nconn, std::vector<std::string> ids_override = {},
                   bool crc_check = true, const std::string& user = "", const std::string& pass = "",
                   const std::function<bool()>& stop_check = nullptr) {
        FetchRun run;
        SegmentSink sink;
        size_t fi = sink.add_file(_dir / "f.bin", "f.bin", _ids.size());
        std::deque<FetchItem> items;
        for (size_t k = 0; k < _ids.size(); ++k) {
            NZBSegment seg;
            seg.number = static_cast<long long>(k + 1);
            seg.message_id = ids_override.empty() ? _ids[k] : ids_override[k];
            items.push_back({fi, k, seg, 0});
        }
        run.state.t0 = monotonic_seconds();
        _dl.set_timeouts(_timeouts);
        _dl._fetch_all(std::move(items), sink, server.host(), server.port(), false, user, pass, nconn,
                       static_cast<long long>(_ids.size()), run.state,
                       [&](double pct, double, const std::string&) { run.percents.push_back(pct); },
                       [&](const std::string& l) { run.log_lines.push_back(l); }, crc_check, stop_check);
        _stored = sink.files()[0].stored_count;
        return run;
    }

    void serve(FakeNntpServer& server, size_t nseg, size_t part = 1000) {
        test::PostBuilder post(&server);
        _data = test::random_data(nseg * part - 17, 99);
        _ids = post.add_file("f.bin", _data, part);
        _bodies = post.bodies;
    }

    std::string written() { return test::read_all(_dir / "f.bin"); }

    testing::ToolsTempDir _dir;
    UsenetDownloader _dl;
    // Generous waits (a busy machine may hold the server's thread for seconds) and quick
    // reconnects; a test of a wait that must give up shortens that wait itself.
    FetchTimeouts _timeouts{std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(60),
                            std::chrono::milliseconds(20)};
    std::string _data;
    std::vector<std::string> _ids;
    std::map<std::string, std::string> _bodies;
    size_t _stored = 0;
};

TEST_F(SegmentFetchTest, FetchesEverySegmentIntoPlaceOverSeveralConnections) {
    FakeNntpServer server;
    serve(server, 57);
    auto run = fetch(server, 3);
    EXPECT_EQ(run.state.done, 57);
    EXPECT_EQ(run.state.errors, 0);
    EXPECT_EQ(run.state.bytes, static_cast<long long>(_data.size()));
    EXPECT_FALSE(run.state.crc_fail.has_value());
    EXPECT_EQ(written(), _data);
    ASSERT_FALSE(run.percents.empty());  // the first stored segment always reports
    EXPECT_EQ(run.log_lines.back(), "✅ 3/3 Verbindungen.");
    // Pipelined: the BODY commands of a batch arrive back to back, at most 20 per batch.
    EXPECT_EQ(server.commands_starting("BODY <"), 57u);
}

TEST_F(SegmentFetchTest, ManyConnectionsWritingTwoFilesOutOfOrderGiveTheExactFiles) {
    // The segments of two files in random order over eight connections: the decode threads hand
    // the segments of a file that another thread is writing over to that writer. Four parts that
    // lie beyond their file are refused by whichever thread writes them, and lose nothing else.
    FakeNntpServer server;
    test::PostBuilder post(&server);
    const size_t part = 128 * 1024;
    const std::string a = test::random_data(150 * part - 5, 1), b = test::random_data(60 * part + 9, 2);
    const std::vector<std::string> ids_a = post.add_file("a.bin", a, part), ids_b = post.add_file("b.bin", b, part);
    SegmentSink sink;
    const size_t fa = sink.add_file(_dir / "a.bin", "a.bin", ids_a.size());
    const size_t fb = sink.add_file(_dir / "b.bin", "b.bin", ids_b.size());
    std::deque<FetchItem> items;
    auto add = [&](size_t file, size_t index, const std::string& id) {
        NZBSegment seg;
        seg.number = static_cast<long long>(items.size() + 1);
        seg.message_id = id;
        items.push_back({file, index, seg, 0});
    };
    for (size_t k = 0; k < ids_a.size(); ++k) add(fa, k, ids_a[k]);
    for (size_t k = 0; k < ids_b.size(); ++k) add(fb, k, ids_b[k]);
    for (int k = 0; k < 4; ++k) {
        const std::string id = fmt::format("beyond{}@test", k);
        const std::string body = test::yenc_article(std::string(part, 'x'), "a.bin", k + 1, 150,
                                                    static_cast<long long>(a.size()) + 1 + k,
                                                    static_cast<long long>(a.size()), true, false);
        server.add_article(id, "Message-ID: <" + id + ">\r\n\r\n" + body);
        add(fa, static_cast<size_t>(k), id);
    }
    std::shuffle(items.begin(), items.end(), std::mt19937(8));
    FetchState state;
    state.t0 = monotonic_seconds();
    _dl.set_timeouts(_timeouts);
    _dl._fetch_all(std::move(items), sink, server.host(), server.port(), false, "", "", 8,
                   static_cast<long long>(ids_a.size() + ids_b.size() + 4), state, nullptr, [](const std::string&) {});
    EXPECT_EQ(state.done, static_cast<long long>(ids_a.size() + ids_b.size()));
    EXPECT_EQ(state.errors, 4);
    EXPECT_EQ(state.bytes, static_cast<long long>(a.size() + b.size()));
    EXPECT_TRUE(sink.complete(fa));
    EXPECT_TRUE(sink.complete(fb));
    EXPECT_TRUE(test::read_all(_dir / "a.bin") == a);
    EXPECT_TRUE(test::read_all(_dir / "b.bin") == b);
}

TEST_F(SegmentFetchTest, ConnectionFaultsLoseNoSegment) {
    struct Case {
        const char* what;
        std::function<void(FakeNntpServer&)> script;
        bool stalls = false;  // the reply never comes: its wait is short
    };
    const Case cases[] = {
        {"drop mid-batch", [](FakeNntpServer& s) { s.push("BODY", NntpStep::drop()); }},
        {"drop twice", [](FakeNntpServer& s) {
             s.push("BODY", NntpStep::drop());
             s.push("BODY", NntpStep::drop());
         }},
        {"stall", [](FakeNntpServer& s) { s.push("BODY", NntpStep::stall()); }, true},
        {"502 greeting", [](FakeNntpServer& s) { s.push("greeting", NntpStep::reply("502 Service unavailable")); }},
        {"480 mid-batch", [](FakeNntpServer& s) { s.push("BODY", NntpStep::reply("480 Authentication required")); }},
        {"502 mid-batch", [](FakeNntpServer& s) { s.push("BODY", NntpStep::reply("502 Access denied")); }},
        {"connection refused before greeting", [](FakeNntpServer& s) { s.push("connect", NntpStep::drop()); }},
        {"reply cut after 500 bytes", [](FakeNntpServer& s) { s.push("BODY", NntpStep::cut(500)); }},
        {"reply cut inside the status line", [](FakeNntpServer& s) { s.push("BODY", NntpStep::cut(3)); }},
        {"400 greeting", [](FakeNntpServer& s) { s.push("greeting", NntpStep::reply("400 Restarting")); }},
        {"400 to BODY", [](FakeNntpServer& s) { s.push("BODY", NntpStep::reply("400 Server going down")); }},
    };
    const FetchTimeouts generous = _timeouts;
    for (const auto& c : cases) {
        FakeNntpServer server;
        serve(server, 45);
        c.script(server);
        _timeouts.reply = c.stalls ? std::chrono::milliseconds(800) : generous.reply;
        auto run = fetch(server, 2);
        EXPECT_EQ(run.state.done, 45) << c.what;
        EXPECT_TRUE(written() == _data) << c.what;
    }
}

TEST_F(SegmentFetchTest, PerArticleFailuresAreCountedAndKeepThePipelineInStep) {
    FakeNntpServer server;
    serve(server, 30);
    // 430 for two ids, an empty body for one, a corrupt CRC for one.
    std::vector<std::string> ids = _ids;
    ids[3] = "missing1@test";
    ids[17] = "missing2@test";
    std::string bad = _bodies[_ids[8]];
    bad.replace(bad.find("pcrc32=") + 7, 8, "deadbeef");
    server.add_article("crcbad@test", "Message-ID: <crcbad@test>\r\n\r\n" + bad);
    ids[8] = "crcbad@test";
    server.add_article("empty@test", "Message-ID: <empty@test>\r\n\r\n");
    ids[12] = "empty@test";
    // A body over the 4 MiB limit is given up; the connection that carried it is replaced.
    std::string huge;
    while (huge.size() <= (4u << 20)) huge += std::string(126, 'x') + "\r\n";
    server.add_article("huge@test", "Message-ID: <huge@test>\r\n\r\n" + huge);
    ids[20] = "huge@test";
    auto run = fetch(server, 1, ids);
    EXPECT_EQ(run.state.done, 25);
    EXPECT_EQ(run.state.errors, 5);
    EXPECT_EQ(run.state.crc_fail, 1);
    EXPECT_EQ(run.state.not_found, 2);
    EXPECT_EQ(run.state.damaged, 2);
    EXPECT_EQ(run.state.lost, 0);
    // Every other segment sits at its own offset; the missing ones are holes.
    std::string got = written();
    ASSERT_EQ(got.size(), _data.size());
    for (size_t k = 0; k < 30; ++k) {
        std::string want = (k == 3 || k == 17 || k == 8 || k == 12 || k == 20) ? std::string(std::min<size_t>(1000, _data.size() - k * 1000), '\0')
                                                                     : _data.substr(k * 1000, 1000);
        EXPECT_EQ(got.substr(k * 1000, 1000), want) << k;
    }
}

// An error reply to one BODY costs that article an attempt, never the connection: with every 10th
// BODY answered so, the download is whole and no connection was given up. A reply that comes for
// every attempt leaves the article missing with that reply as its reason; "no such article" is not
// asked for again.
TEST_F(SegmentFetchTest, ErrorRepliesCostTheArticleAnAttemptNotTheConnection) {
    struct Case {
        const char* reply;
        size_t every;
        long long done, refused, not_found;
        size_t bodies;  // BODY commands the server saw
    };
    const Case cases[] = {
        {"502 Too many commands", 10, 262, 0, 0, 0},
        {"503 Program fault", 10, 262, 0, 0, 0},
        {"480 Authentication required", 10, 262, 0, 0, 0},
        {"500 What?", 10, 262, 0, 0, 0},
        {"502 Access denied", 1, 0, 262, 0, 262 * 5},
        {"430 No such article", 1, 0, 0, 262, 262},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeNntpServer server;
        serve(server, 262, 500);
        server.set_every("BODY", c.every, NntpStep::reply(c.reply));
        auto run = fetch(server, 3);
        EXPECT_EQ(run.state.done, c.done);
        EXPECT_EQ(run.state.refused, c.refused);
        EXPECT_EQ(run.state.not_found, c.not_found);
        EXPECT_EQ(run.state.errors, 262 - c.done);
        EXPECT_EQ(run.state.lost, 0);
        EXPECT_EQ(server.connections_accepted(), 3u);  // every connection lived to the end
        if (c.done == 262) {
            EXPECT_EQ(written(), _data);
        } else {
            EXPECT_EQ(server.commands_starting("BODY <"), c.bodies);
        }
        if (c.refused > 0) {
            EXPECT_EQ(run.state.refused_reply, c.reply);
            EXPECT_NE(missing_segments_line(run.state, 262, 262, nullptr).find(c.reply), std::string::npos);
        }
    }
}

TEST_F(SegmentFetchTest, CrcCheckOffStoresDamagedData) {
    FakeNntpServer server;
    serve(server, 3);
    std::string bad = _bodies[_ids[1]];
    bad.replace(bad.find("pcrc32=") + 7, 8, "deadbeef");
    server.add_article("crcbad@test", "Message-ID: <crcbad@test>\r\n\r\n" + bad);
    auto run = fetch(server, 1, {_ids[0], "crcbad@test", _ids[2]}, false);
    EXPECT_EQ(run.state.done, 3);
    EXPECT_FALSE(run.state.crc_fail.has_value());
}

TEST_F(SegmentFetchTest, HostileMessageIdsNeverReachTheServer) {
    FakeNntpServer server;
    serve(server, 4);
    auto run = fetch(server, 1, {_ids[0], "x>\r\nQUIT\r\nBODY <y", "a b@c", _ids[3]});
    EXPECT_EQ(run.state.done, 2);
    EXPECT_EQ(run.state.errors, 2);
    for (const auto& c : server.commands()) EXPECT_EQ(c.find("QUIT"), std::string::npos) << c;
}

TEST_F(SegmentFetchTest, RefusedLogInEndsEveryConnectionQuickly) {
    test::FakeNntpOptions opts;
    opts.username = "u";
    opts.password = "right";
    FakeNntpServer server(opts);
    serve(server, 5);
    auto run = fetch(server, 3, {}, true, "u", "wrong");
    EXPECT_EQ(run.state.done, 0);
    EXPECT_EQ(run.log_lines.back(), "❌ 0/3 Verbindungen.");
    // With the right password one refused connection does not stop the others.
    server.push("AUTHINFO PASS", NntpStep::reply("481 Authentication failed"));
    auto run2 = fetch(server, 2, {}, true, "u", "right");
    EXPECT_EQ(run2.state.done, 5);
}

TEST_F(SegmentFetchTest, HostileOffsetsAreRefusedAndZeroConnectionsFetchNothing) {
    FakeNntpServer server;
    serve(server, 2);
    std::string body = test::yenc_article("abc", "f.bin", 1, 2, (1LL << 42), 10, true, false);
    server.add_article("far@test", "Message-ID: <far@test>\r\n\r\n" + body);
    auto run = fetch(server, 1, {"far@test", _ids[1]});
    EXPECT_EQ(run.state.done, 1);
    EXPECT_EQ(run.state.errors, 1);

    auto none = fetch(server, 0);
    EXPECT_EQ(none.state.done, 0);
    EXPECT_EQ(none.log_lines.back(), "❌ 0/0 Verbindungen.");
}

TEST_F(SegmentFetchTest, PauseHoldsTheWorkersAndCancelStopsThem) {
    FakeNntpServer server;
    serve(server, 40);
    _dl.pause();
    EXPECT_TRUE(_dl.is_paused());
    std::thread resumer([&] {
        // The workers connect and wait; nothing is requested while paused.
        server.wait_until([&] { return server.connections_accepted() >= 2; }, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(server.commands_starting("BODY"), 0u);
        _dl.resume();
    });
    auto run = fetch(server, 2);
    resumer.join();
    EXPECT_EQ(run.state.done, 40);

    _dl.pause();
    _dl.cancel();
    EXPECT_FALSE(_dl.is_paused());
    auto cancelled = fetch(server, 2);
    EXPECT_EQ(cancelled.state.done, 0);
}

TEST_F(SegmentFetchTest, FinishedFetchDoesNotWaitForPendingSetUps) {
    FakeNntpServer server;
    serve(server, 10);
    // One connection's greeting is held; the other fetches everything.
    server.push("greeting", NntpStep::stall());
    _timeouts.login = std::chrono::seconds(120);
    const auto start = std::chrono::steady_clock::now();
    auto run = fetch(server, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, _timeouts.login / 2);
    EXPECT_EQ(run.state.done, 10);
    EXPECT_EQ(written(), _data);
    EXPECT_EQ(run.log_lines.back(), "✅ 1/2 Verbindungen.");
}

// A server that does not come back: the segments are given up once no connection has worked
// for the whole bound, with an ERROR line, and counted as lost.
TEST_F(SegmentFetchTest, ServerThatStaysAwayIsGivenUpAfterTheBound) {
    struct Case {
        const char* name;
        bool at_start;
        long long done;
    };
    for (const Case& c : {Case{"mid-run", false, 4}, Case{"from the start", true, 0}}) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        serve(server, 30);
        if (c.at_start)
            server.begin_outage(std::chrono::hours(1), test::OutageMode::Refuse);
        else
            server.outage_at("BODY", 5, std::chrono::hours(1), test::OutageMode::Refuse);
        _timeouts.connection_wait = std::chrono::milliseconds(500);
        log_capture_start();
        auto run = fetch(server, 1);
        const std::string log = log_capture_take();
        EXPECT_EQ(run.state.done, c.done);
        EXPECT_EQ(run.state.lost, 30 - c.done);
        EXPECT_EQ(run.state.errors, 30 - c.done);
        const size_t at = log.find(fmt::format("No connection to 127.0.0.1:{} for ", server.port()));
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
        EXPECT_NE(line.find("[ERROR"), std::string::npos) << line;
        EXPECT_NE(line.find(fmt::format(": {} segment(s) given up", 30 - c.done)), std::string::npos) << line;
        // Each attempt leaves a trace, so the wait does not look like a hang.
        for (const char* attempt : {"\u2014 reconnect attempt 1 after 0.0 s, connection(s) waiting: 0\n",
                                    "\u2014 reconnect attempt 2 after 0.0 s, connection(s) waiting: 0\n"})
            EXPECT_NE(log.find(attempt), std::string::npos) << attempt << "\n" << log;
        // How long the connections took to become ready is said only when one did.
        const std::string ready = fmt::format("Connections to 127.0.0.1:{}: ", server.port());
        EXPECT_EQ(log.find(ready) == std::string::npos, c.at_start) << log;
        if (!c.at_start) {
            EXPECT_NE(log.find(ready + "1/1 ready, the first after "), std::string::npos) << log;
        }
    }
}

// A server that stays away is tried again in rounds: the connections that failed together wait
// out one pause and make one attempt, and the log has one line per attempt naming them, not one
// per connection.
TEST_F(SegmentFetchTest, EachReconnectAttemptIsOneLineNamingTheConnectionsWaiting) {
    FakeNntpServer server;
    serve(server, 12);
    server.begin_outage(std::chrono::hours(1), test::OutageMode::Refuse);
    _timeouts.reconnect_pause = std::chrono::milliseconds(300);
    _timeouts.reconnect_pause_max = std::chrono::milliseconds(300);
    // The fetch ends once the fourth attempt is logged, not by the bound on waiting for the server,
    // which counts from the fetch's start: on a busy machine setting the fetch up can take most of
    // a short bound before the first attempt is made.
    log_capture_start();
    std::string log;
    auto run = fetch(server, 4, {}, true, "", "", [&] {
        log += log_capture_take();
        return log.find("reconnect attempt 4 ") != std::string::npos;
    });
    log += log_capture_take();
    EXPECT_EQ(run.state.done, 0);
    EXPECT_EQ(run.state.not_fetched, 12);
    const std::regex attempt_line(R"(reconnect attempt (\d+) after 0\.3 s, connection\(s\) waiting: ([0-9, ]+))");
    std::map<int, int> lines_per_attempt;
    std::string first_waiting;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), attempt_line); it != std::sregex_iterator(); ++it) {
        ++lines_per_attempt[std::stoi((*it)[1])];
        if (first_waiting.empty()) first_waiting = (*it)[2];
    }
    ASSERT_GE(lines_per_attempt.size(), 3u) << log;
    for (const auto& [attempt, lines] : lines_per_attempt) EXPECT_EQ(lines, 1) << "attempt " << attempt << "\n" << log;
    EXPECT_EQ(lines_per_attempt.rbegin()->first, static_cast<int>(lines_per_attempt.size())) << log;
    // The four connections were refused together at the start and waited together.
    EXPECT_EQ(first_waiting, "0, 1, 2, 3") << log;
}

// Once a reconnect has worked, the next outage starts again with the short pause: the pause
// doubles only while attempts go on failing.
TEST_F(SegmentFetchTest, TheReconnectPauseStartsShortAgainAfterAWorkingReconnect) {
    FakeNntpServer server;
    serve(server, 80);
    // Slow answers, so the outages below meet a fetch still under way.
    server.set_every("BODY", 1, NntpStep::drip(250, std::chrono::milliseconds(5)));
    _timeouts.reconnect_pause = std::chrono::milliseconds(100);
    _timeouts.reconnect_pause_max = std::chrono::milliseconds(800);
    std::thread outages([&] {
        for (size_t at : {5u, 45u}) {
            server.wait_until([&] { return server.commands_starting("BODY <") >= at; }, std::chrono::seconds(60));
            server.begin_outage(std::chrono::milliseconds(1000), test::OutageMode::Refuse);
        }
    });
    log_capture_start();
    auto run = fetch(server, 1);
    const std::string log = log_capture_take();
    outages.join();
    EXPECT_EQ(run.state.done, 80);
    EXPECT_EQ(written(), _data);
    size_t short_first = 0;
    for (size_t p = 0; (p = log.find("reconnect attempt 1 after 0.1 s", p)) != std::string::npos; ++p) ++short_first;
    EXPECT_EQ(short_first, 2u) << log;
    EXPECT_NE(log.find("reconnect attempt 4 after 0.8 s"), std::string::npos) << log;
}

// A stop (the disk guard during a fetch) does not wait for a read the server holds: the
// connections close at once, and what was not fetched is counted so, not as lost.
TEST_F(SegmentFetchTest, AStopDuringAStallEndsTheFetchAtOnce) {
    FakeNntpServer server;
    serve(server, 10);
    server.set_default("BODY", NntpStep::stall());
    std::atomic<bool> stop{false};
    std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
    std::thread stopper([&] {
        server.wait_until([&] { return server.commands_starting("BODY") >= 1; }, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the read is held now
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        stop = true;
    });
    // The reply wait is 30 s.
    auto run = fetch(server, 2, {}, true, "", "", [&] { return stop.load(); });
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    const std::chrono::steady_clock::time_point stopped{std::chrono::steady_clock::duration(stopped_at.load())};
    EXPECT_LT(returned - stopped, std::chrono::seconds(5));
    EXPECT_EQ(run.state.done, 0);
    EXPECT_EQ(run.state.lost, 0);
    EXPECT_EQ(run.state.not_fetched, 10);
}

TEST_F(SegmentFetchTest, CancelEndsTheWaitForAServerThatIsAway) {
    FakeNntpServer server;
    serve(server, 10);
    server.begin_outage(std::chrono::hours(1), test::OutageMode::Reset);
    std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
    std::thread canceller([&] {
        server.wait_until([&] { return server.turned_away() >= 2; }, std::chrono::seconds(30));
        cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
        _dl.cancel();
    });
    auto run = fetch(server, 2);
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    // The run would wait five minutes for the server; the cancel ends it at once.
    const std::chrono::steady_clock::time_point cancelled{std::chrono::steady_clock::duration(cancelled_at.load())};
    EXPECT_LT(returned - cancelled, std::chrono::seconds(30));
    EXPECT_EQ(run.state.done, 0);
    EXPECT_EQ(run.state.lost, 0);  // a cancelled run gives nothing up
}

// Every connection drops (mid-article) or none is taken, for a while: the workers reconnect
// with growing pauses and the run completes, each segment written once.
struct OutageCase {
    int seconds;
    bool at_start;
    test::OutageMode mode;
};

class SegmentFetchOutageTest : public SegmentFetchTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(SegmentFetchOutageTest, RidesOutTheOutage) {
    const OutageCase c = GetParam();
    FakeNntpServer server;
    serve(server, 60);
    const std::chrono::milliseconds outage = std::chrono::seconds(c.seconds);
    if (c.at_start)
        server.begin_outage(outage, c.mode);
    else
        server.outage_at("BODY", 25, outage, c.mode, 300);
    _timeouts.reconnect_pause = std::chrono::milliseconds(100);
    _timeouts.reconnect_pause_max = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    auto run = fetch(server, 4);
    // It really waited for the server.
    EXPECT_GE(std::chrono::steady_clock::now() - start, outage - std::chrono::milliseconds(100));
    EXPECT_EQ(run.state.done, 60);
    EXPECT_EQ(_stored, 60u);
    EXPECT_EQ(run.state.errors, 0);
    EXPECT_EQ(run.state.bytes, static_cast<long long>(_data.size()));
    EXPECT_EQ(written(), _data);
    // (A loaded machine may hold the server's thread through a short outage.)
    if (c.mode == test::OutageMode::Reset && c.seconds >= 3) {
        EXPECT_GT(server.turned_away(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outages, SegmentFetchOutageTest,
    ::testing::Values(OutageCase{1, false, test::OutageMode::Refuse}, OutageCase{3, false, test::OutageMode::Reset},
                      OutageCase{10, false, test::OutageMode::Refuse}, OutageCase{1, true, test::OutageMode::Reset},
                      OutageCase{3, true, test::OutageMode::Refuse}, OutageCase{10, true, test::OutageMode::Reset}),
    [](const ::testing::TestParamInfo<OutageCase>& i) {
        return fmt::format("{}s_{}_{}", i.param.seconds, i.param.at_start ? "AtStart" : "MidRun",
                           i.param.mode == test::OutageMode::Reset ? "Reset" : "Refused");
    });

}  // namespace
}  // namespace nimbex
