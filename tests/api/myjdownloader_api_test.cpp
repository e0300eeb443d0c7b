/*
 * Drives the MyJDownloader client against a local scripted server: tests set the answer for a
 * path, call the client, then check the return value, the recorded request and the captured log.
 * The session token links the steps: a successful login stores it, the queries send it in their
 * query string, and a disconnect drops it. Reading the captured log also empties it, so a read
 * just before a step limits the next log check to what follows.
 */
#include "src/api/myjdownloader_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/api/scripted_routes.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

constexpr const char* kLogger = "src.api.myjdownloader_api";
// A distinctive value, so that finding it in a log can only mean that the token was written there.
constexpr const char* kToken = "tok3nMyJd";

class MyJDownloaderApiTest : public test::ScriptedServerTest {
protected:
    // Runs before the first fixture object is built, which matters because the `api` member asks
    // for the server's URL in its initializer. The tests of this suite share the server, while
    // `api` is new for each test and starts without a token.
    static void SetUpTestSuite() { start_server(true); }
    std::string line(const char* level, const std::string& m) { return test::log_line(kLogger, level, m); }
    MyJDownloaderAPI api{"me@example.test", "myjPassw0rd", url("/")};
    // The login answer stays scripted afterwards, so a test that needs another one must replace
    // it. A failed assertion here leaves only this function; the calling test goes on.
    void login() {
        routes->set("/my/connect", 200, std::string(R"({"sessiontoken": ")") + kToken + R"(", "regaintoken": "r"})",
                    "application/json");
        ASSERT_TRUE(api.connect());
    }
};

TEST_F(MyJDownloaderApiTest, NothingIsSentWithoutAToken) {
    EXPECT_STREQ(MYJ_API_BASE, "https://api.jdownloader.org");
    EXPECT_FALSE(api.is_connected());
    EXPECT_TRUE(api.get_devices().empty());
    EXPECT_TRUE(api.get_completed_links("d").empty());
    EXPECT_TRUE(api.get_packages("d").empty());
    api.disconnect();
    EXPECT_EQ(routes->count(), 0u);
}

TEST_F(MyJDownloaderApiTest, LoginDevicesAndDeviceQueriesOverTls) {
    login();
    const auto req = routes->requests().front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/my/connect");
    EXPECT_EQ(req.body, R"({"email":"me@example.test","password":"myjPassw0rd"})");
    EXPECT_TRUE(api.is_connected());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("INFO", "MyJDownloader: Connected.")));

    routes->set("/my/listdevices", 200, R"({"list": [{"id": "dev/1", "name": "JD"}], "rid": 1})", "application/json");
    const auto devices = api.get_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["id"], "dev/1");
    EXPECT_EQ(routes->last().target, std::string("/my/listdevices?sessiontoken=") + kToken);

    // The route is keyed by the decoded path, while `target` holds the raw one. The id `dev/1` has
    // to travel as `dev%2F1`, or its slash would split it into two path segments.
    routes->set("/device/dev/1/downloadsV2/queryLinks", 200, R"({"data": [{"name": "a.rar", "finished": true}]})",
                "application/json");
    EXPECT_EQ(api.get_completed_links("dev/1").size(), 1u);
    EXPECT_EQ(routes->last().target, std::string("/device/dev%2F1/downloadsV2/queryLinks?sessiontoken=") + kToken);
    // Compared as plain text, so a changed key order or added spaces fail here as well as a
    // changed value.
    EXPECT_EQ(routes->last().body, R"({"finished":true,"running":false,"bytesTotal":true,"saveTo":true})");

    routes->set("/device/d/downloadsV2/queryPackages", 200, R"({"data": [{"name": "p1"}, {"name": "p2"}]})",
                "application/json");
    EXPECT_EQ(api.get_packages("d").size(), 2u);
    EXPECT_EQ(routes->last().body, R"({"finished":true,"saveTo":true,"bytesTotal":true})");

    // A valid answer that lacks `data` or `list` counts as an empty result.
    routes->set("/device/d/downloadsV2/queryPackages", 200, R"({"rid": 2})", "application/json");
    routes->set("/my/listdevices", 200, "{}", "application/json");
    EXPECT_TRUE(api.get_packages("d").empty());
    EXPECT_TRUE(api.get_devices().empty());
    routes->set("/device/d/downloadsV2/queryPackages", 500, "{}", "application/json");
    // Emptied before both calls below, so the expected error line stems from the 500 answer or
    // from the list where an object is needed.
    log_capture_take();
    EXPECT_TRUE(api.get_packages("d").empty());
    routes->set("/device/d/downloadsV2/queryPackages", 200, "[1]", "application/json");
    EXPECT_TRUE(api.get_packages("d").empty());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("ERROR", "MyJDownloader: Packages error: ")));

    // Disconnecting posts the token once more and then forgets it. This test scripts no answer for
    // that path, and the client still ends up disconnected.
    api.disconnect();
    EXPECT_FALSE(api.is_connected());
    EXPECT_EQ(routes->last().target, std::string("/my/disconnect?sessiontoken=") + kToken);
    EXPECT_EQ(routes->last().method, "POST");
    const std::string log = log_capture_take();
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
    EXPECT_THAT(log, Not(HasSubstr("myjPassw0rd")));
}

TEST_F(MyJDownloaderApiTest, TokenStatesAfterOddLogins) {
    login();
    // A refused login keeps the earlier token.
    routes->set("/my/connect", 401, R"({"type": "AUTH_FAILED"})", "application/json");
    // The two results differ on purpose: `connect()` reports this attempt, `is_connected()`
    // whether a token value is held from any attempt.
    EXPECT_FALSE(api.connect());
    EXPECT_TRUE(api.is_connected());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("WARNING", "MyJDownloader: Login failed (401)")));
    routes->set("/my/listdevices", 200, R"({"list": []})", "application/json");
    api.get_devices();
    EXPECT_EQ(routes->last().target, std::string("/my/listdevices?sessiontoken=") + kToken);

    // An empty token: not connected for the queries, yet a value is held.
    routes->set("/my/connect", 200, R"({"sessiontoken": ""})", "application/json");
    EXPECT_FALSE(api.connect());
    EXPECT_TRUE(api.is_connected());
    // Counted after the login, which is itself a request. An equal count later shows that neither
    // the query nor the disconnect sent the empty token.
    const size_t before = routes->count();
    EXPECT_TRUE(api.get_devices().empty());
    api.disconnect();
    EXPECT_EQ(routes->count(), before);
    EXPECT_FALSE(api.is_connected());

    // No token at all drops the earlier one.
    login();
    routes->set("/my/connect", 200, "{}", "application/json");
    log_capture_take();
    EXPECT_FALSE(api.connect());
    EXPECT_FALSE(api.is_connected());
    // The status is logged as received, so a 200 answer without a token reads as a failed login
    // with 200.
    EXPECT_THAT(log_capture_take(), HasSubstr(line("WARNING", "MyJDownloader: Login failed (200)")));
}

TEST_F(MyJDownloaderApiTest, FailuresAreLoggedWithoutSecrets) {
    // A server of its own, because this test stops it halfway and the suite's shared one must keep
    // running.
    test::HttpTestServer other(test::shared_test_ca().localhost_cert());
    test::ScriptedRoutes other_routes(other);
    other_routes.set("/my/connect", 200, std::string(R"({"sessiontoken": ")") + kToken + "\"}", "application/json");
    other.start();
    MyJDownloaderAPI flaky("me@example.test", "myjPassw0rd", other.url());
    ASSERT_TRUE(flaky.connect());
    other.stop();
    log_capture_take();
    EXPECT_TRUE(flaky.get_devices().empty());
    EXPECT_TRUE(flaky.get_completed_links("d").empty());
    // No answer arrives at all here, and like a refused login this leaves the held token in place.
    // The disconnect that follows cannot reach the server either, yet it drops the token.
    EXPECT_FALSE(flaky.connect());
    EXPECT_TRUE(flaky.is_connected());
    flaky.disconnect();
    EXPECT_FALSE(flaky.is_connected());
    const std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr(line("ERROR", "MyJDownloader: Devices error: ")));
    EXPECT_THAT(log, HasSubstr(line("ERROR", "MyJDownloader: Links error: ")));
    EXPECT_THAT(log, HasSubstr(line("ERROR", "MyJDownloader: Connection error: ")));
    // The token is part of the request URL, so an error text that quoted the URL would reveal it.
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
    EXPECT_THAT(log, Not(HasSubstr("myjPassw0rd")));
    EXPECT_THAT(log, Not(HasSubstr("me@example.test")));

    // A server whose certificate the client does not trust is refused.
    test::TestCa stranger("Stranger CA");
    test::HttpTestServer untrusted(stranger.localhost_cert());
    test::ScriptedRoutes untrusted_routes(untrusted);
    untrusted.start();
    MyJDownloaderAPI refused("me@example.test", "myjPassw0rd", untrusted.url());
    EXPECT_FALSE(refused.connect());
    // The connection fails during the TLS handshake, before any request, so the address and
    // password are never sent.
    EXPECT_EQ(untrusted_routes.count(), 0u);
    untrusted.stop();
}

}  // namespace
}  // namespace nimbex
