/*
 * Tests the qBittorrent client's login session, torrent queries and error handling against
 * scripted HTTP replies. SetUp prepares a successful login that hands out a session cookie, and
 * each test replaces the replies it needs before calling the client. The results are judged three
 * ways: by the return value, by the last request the server recorded and by the captured log.
 * Taking the log empties it, so the order of calls decides which lines a check sees.
 */
#include "src/api/qbittorrent_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/api/scripted_routes.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

constexpr const char* kLogger = "src.api.qbittorrent_api";
// The space and the ampersand would break an unencoded form body, so the login must send them as
// "qbPa+ss%269".
constexpr const char* kPass = "qbPa ss&9";

class QbittorrentApiTest : public test::ScriptedServerTest {
protected:
    // The base SetUp clears all routes, so it has to run before the login reply is added.
    void SetUp() override {
        ScriptedServerTest::SetUp();
        // The cookie carries attributes on purpose: later requests must send back
        // "SID=s3ss10nCookie" alone, without HttpOnly or path.
        routes->set("/api/v2/auth/login", test::Reply{200, "Ok.", "text/plain", {{"Set-Cookie", "SID=s3ss10nCookie; HttpOnly; path=/"}}});
    }
    std::string line(const char* level, const std::string& m) { return test::log_line(kLogger, level, m); }
};

TEST_F(QbittorrentApiTest, LoginKeepsTheCookieForLaterCalls) {
    QBittorrentAPI api(url("///"), "admin", kPass);
    // Constructing the client does not log in; that takes a call to connect().
    EXPECT_FALSE(api.is_connected());
    EXPECT_TRUE(api.connect());
    EXPECT_TRUE(api.is_connected());
    const auto login = routes->last();
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.path, "/api/v2/auth/login");
    EXPECT_EQ(login.body, "username=admin&password=qbPa+ss%269");
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr(line("INFO", "qBittorrent: Connected.")));

    routes->set("/api/v2/torrents/info", 200, R"([{"hash": "h1", "name": "A", "progress": 1}])", "application/json");
    const auto done = api.get_completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].dump(), R"({"hash":"h1","name":"A","progress":1})");
    EXPECT_EQ(routes->last().target, "/api/v2/torrents/info?filter=completed");
    EXPECT_EQ(routes->last().header("Cookie"), "SID=s3ss10nCookie");

    api.disconnect();
    EXPECT_FALSE(api.is_connected());
    EXPECT_EQ(routes->last().path, "/api/v2/auth/logout");
    EXPECT_EQ(routes->last().method, "POST");
    log = log_capture_take();
    // This short prefix is found in both the plain and the form-encoded password, so one check
    // covers both.
    EXPECT_THAT(log, Not(HasSubstr("qbPa")));
    EXPECT_THAT(log, Not(HasSubstr("s3ss10nCookie")));
}

TEST_F(QbittorrentApiTest, FailedLogins) {
    QBittorrentAPI api(url(), "admin", kPass);
    // A login can fail with status 200, where the body alone tells the difference. The 403 case
    // below sends "Ok.", so success needs both the status and the text.
    routes->set("/api/v2/auth/login", 200, "Fails.");
    EXPECT_FALSE(api.connect());
    EXPECT_FALSE(api.is_connected());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("WARNING", "qBittorrent: Login failed (200)")));
    routes->set("/api/v2/auth/login", 403, "Ok.");
    EXPECT_FALSE(api.connect());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("WARNING", "qBittorrent: Login failed (403)")));

    // A transport failure after a good login leaves the state as it was.
    test::HttpTestServer other;
    // A second server is used because this test stops it, while the shared one must keep running
    // for the other tests in the suite. Its login reply has no cookie, and connect() still
    // succeeds.
    test::ScriptedRoutes other_routes(other);
    other_routes.set("/api/v2/auth/login", 200, "Ok.");
    other.start();
    QBittorrentAPI flaky(other.url(), "admin", kPass);
    ASSERT_TRUE(flaky.connect());
    other.stop();
    // Drops the line about the good login, so the next check sees what the failed attempt logged.
    log_capture_take();
    EXPECT_FALSE(flaky.connect());
    EXPECT_TRUE(flaky.is_connected());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("ERROR", "qBittorrent: Connection error: ")));
    // The logout request cannot reach the stopped server, but the client still counts as
    // disconnected and logs nothing.
    flaky.disconnect();  // fails quietly
    EXPECT_FALSE(flaky.is_connected());
    EXPECT_EQ(log_capture_take(), "");
}

TEST_F(QbittorrentApiTest, TorrentQueries) {
    // No connect() is called here: the queries send their requests without a login and leave it to
    // the server to refuse them.
    QBittorrentAPI api(url(), "admin", kPass);
    routes->set("/api/v2/torrents/files", 200, R"([{"name": "Show/ep1.mkv", "size": 1}, {"name": "Show/ep2.mkv"}])",
                "application/json");
    // The second entry has no size, which is fine because the name is what gets returned. The
    // space in the hash is sent as "+".
    EXPECT_THAT(api.get_content_paths("h 1"), ElementsAre("Show/ep1.mkv", "Show/ep2.mkv"));
    EXPECT_EQ(routes->last().target, "/api/v2/torrents/files?hash=h+1");

    routes->set("/api/v2/torrents/info", 200, R"([{"hash": "h", "save_path": "/data/done/"}])", "application/json");
    EXPECT_EQ(api.get_save_path("h"), "/data/done/");
    EXPECT_EQ(routes->last().target, "/api/v2/torrents/info?hashes=h");
    routes->set("/api/v2/torrents/info", 200, R"([{"hash": "h"}])", "application/json");
    // Callers can tell two cases apart: a torrent listed without save_path gives an empty string,
    // while an empty list, meaning no such torrent, gives no value.
    EXPECT_EQ(api.get_save_path("h"), "");
    routes->set("/api/v2/torrents/info", 200, "[]", "application/json");
    EXPECT_EQ(api.get_save_path("h"), std::nullopt);
    EXPECT_TRUE(api.get_completed().empty());

    log_capture_take();
    // HTTP error statuses give empty results without a log line, unlike the malformed replies with
    // status 200 below.
    routes->set("/api/v2/torrents/info", 403, "Forbidden");
    routes->set("/api/v2/torrents/files", 404, "Not Found");
    EXPECT_TRUE(api.get_completed().empty());
    EXPECT_TRUE(api.get_content_paths("h").empty());
    EXPECT_EQ(api.get_save_path("h"), std::nullopt);
    EXPECT_EQ(log_capture_take(), "");

    // The first body does not parse; the second is valid JSON but an object where a list is
    // expected. Both must end as an empty result with an error line, not as an exception in the
    // caller.
    for (const char* body : {"not json", R"({"hash": "h"})"}) {
        routes->set("/api/v2/torrents/info", 200, body, "application/json");
        routes->set("/api/v2/torrents/files", 200, body, "application/json");
        EXPECT_TRUE(api.get_completed().empty()) << body;
        EXPECT_TRUE(api.get_content_paths("h").empty()) << body;
        EXPECT_EQ(api.get_save_path("h"), std::nullopt) << body;
        const std::string log = log_capture_take();
        EXPECT_THAT(log, HasSubstr(line("ERROR", "qBittorrent: Error fetching torrents: ")));
        EXPECT_THAT(log, HasSubstr(line("ERROR", "qBittorrent: Error fetching content: ")));
    }
    // Here the list itself is well formed, but its entry has no name, which is also reported as an
    // error.
    routes->set("/api/v2/torrents/files", 200, R"([{"size": 1}])", "application/json");
    EXPECT_TRUE(api.get_content_paths("h").empty());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("ERROR", "qBittorrent: Error fetching content: ")));
}

}  // namespace
}  // namespace nimbex
