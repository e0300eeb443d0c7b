/*
 * Checks the exact JSON-RPC traffic and the log lines of the NZBGet client against an in-process
 * server. FakeNzbget installs itself as the handler for /jsonrpc, checks the credentials, records
 * the call and answers with the result the test stored for that method. A test therefore stores
 * its results first, then calls the client, then looks at the return value, the recorded call and
 * the captured log. The handler runs on the server thread while the test sets results and reads
 * calls, so a mutex guards that shared state. Routes and log capture are reset by the base fixture
 * before each test.
 */
#include "src/api/nzbget_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <map>
#include <mutex>

#include "tests/api/scripted_routes.h"
#include "tests/support/tools_temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

constexpr const char* kLogger = "src.api.nzbget_api";

// The header value the client must send. With an empty password the colon stays: "nzbget:" becomes
// "Basic bnpiZ2V0Og==".
std::string basic(const std::string& user, const std::string& pass) {
    return "Basic " + QByteArray::fromStdString(user + ":" + pass).toBase64().toStdString();
}

// A faithful stand-in for NZBGet's JSON-RPC endpoint: basic authentication, POST /jsonrpc with
// {"method", "params"}, answers {"version": "1.1", "result": ...}.
class FakeNzbget {
public:
    // The handler captures this, so the fake must stay alive while the client makes calls. A
    // custom handler takes precedence over replies given to set() or queue() for the same path.
    FakeNzbget(test::ScriptedRoutes& routes, std::string user, std::string pass)
        : _auth(basic(user, pass)) {
        routes.on("/jsonrpc", [this](const httplib::Request& req, httplib::Response& res) {
            // Checked before the call is recorded, so last_call() never shows a request with wrong
            // credentials.
            if (req.get_header_value("Authorization") != _auth) {
                res.status = 401;
                res.set_content("Unauthorized", "text/html");
                return;
            }
            Json call = json_parse(req.body);
            std::lock_guard lk(_m);
            _calls.push_back(call);
            const std::string method = call.value("method", "");
            const auto it = _results.find(method);
            // A method without a stored result gets an error object and no "result". No status is
            // set, so it goes out as HTTP 200 and the client has to notice the error from the
            // body.
            if (it == _results.end()) {
                res.set_content(R"({"version": "1.1", "error": {"name": "JSONRPCError", "code": 1, "message": "Invalid procedure"}})",
                                "application/json");
                return;
            }
            Json answer = {{"version", "1.1"}, {"result", it->second}};
            res.set_content(answer.dump(), "application/json");
        });
    }
    void result(const std::string& method, Json value) {
        std::lock_guard lk(_m);
        _results[method] = std::move(value);
    }
    // Returns a copy made under the lock, or a null Json if no call has been accepted yet.
    Json last_call() {
        std::lock_guard lk(_m);
        return _calls.empty() ? Json() : _calls.back();
    }

private:
    std::string _auth;
    std::mutex _m;
    std::map<std::string, Json> _results;
    std::vector<Json> _calls;
};

class NzbgetApiTest : public test::ScriptedServerTest {
protected:
    testing::ToolsTempDir dir;
    std::string line(const char* level, const std::string& m) { return test::log_line(kLogger, level, m); }
};

TEST_F(NzbgetApiTest, CallsAreBarePostsWithBasicAuthentication) {
    FakeNzbget fake(*routes, "nzbget", "");
    fake.result("status", Json{{"DownloadRate", 0}});
    // No user or password is given, so the fake accepts this client only if its defaults are
    // "nzbget" and an empty password. The trailing slash must not turn the path into "//jsonrpc".
    NZBGetAPI api(url("/"));
    ASSERT_TRUE(api._rpc("status"));
    const auto first = routes->last();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/jsonrpc");
    EXPECT_EQ(first.body, R"({"method":"status","params":[]})");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("Authorization"), basic("nzbget", ""));
    // An explicit empty list must give the same body as leaving the parameters out.
    ASSERT_TRUE(api._rpc("status", Json::array()));
    EXPECT_EQ(routes->last().body, first.body);
    EXPECT_EQ(api.get_status()->dump(), R"({"DownloadRate":0})");

    fake.result("version", "21.0");
    EXPECT_TRUE(api.test_connection());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("INFO", "NZBGet: Connected (v21.0)")));
}

TEST_F(NzbgetApiTest, SendNzbAppendsBase64WithTheTenValues) {
    FakeNzbget fake(*routes, "user", "secretPass9");
    NZBGetAPI api(url(), "user", "secretPass9");
    // The warning is logged by the constructor, before any request. Taking it here keeps it out of
    // the later log checks.
    EXPECT_THAT(log_capture_take(), HasSubstr(line("WARNING", "NZBGet: the password is sent over a plain http connection")));
    // The byte 0xff is not valid UTF-8, so the content matches only if the client encodes the raw
    // bytes. The folder "in/" must not show up in the name that is sent.
    const auto nzb = dir.write("in/Show.S01.nzb", "<nzb>\x01\xff</nzb>");

    fake.result("append", 17);
    EXPECT_EQ(api.send_nzb(nzb.string()), 17);
    // The parameters are a bare array, so position alone gives each value its meaning: the
    // category is at index 2, the priority at 3 and the unpack password in the list at 9.
    EXPECT_EQ(fake.last_call().dump(),
              Json({{"method", "append"},
                    {"params", Json::array({"Show.S01.nzb", QByteArray("<nzb>\x01\xff</nzb>").toBase64().toStdString(), "",
                                            0, false, false, "", 0, "SCORE", Json::array()})}})
                  .dump());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("INFO", "NZBGet: NZB sent → ID 17")));

    api.send_nzb(nzb.string(), "tv", "rar-pass", 50);
    const Json params = fake.last_call()["params"];
    EXPECT_EQ(params[2], "tv");
    EXPECT_EQ(params[3], 50);
    EXPECT_EQ(params[9].dump(), R"([{"*Unpack:Password":"rar-pass"}])");

    // Ids of zero or below mean the server did not take the file. The client returns no value and
    // logs nothing.
    for (const Json& refused : {Json(0), Json(-1)}) {
        fake.result("append", refused);
        log_capture_take();
        EXPECT_FALSE(api.send_nzb(nzb.string()));
        EXPECT_EQ(log_capture_take(), "");
    }

    // The unchanged request count shows that the file is read before the server is contacted.
    const size_t before = routes->count();
    EXPECT_FALSE(api.send_nzb((dir / "missing.nzb").string()));
    EXPECT_EQ(routes->count(), before);
    const std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr(line("ERROR", "NZBGet: Send NZB error: [Errno 2] No such file")));
    EXPECT_THAT(log, Not(HasSubstr("secretPass9")));
}

TEST_F(NzbgetApiTest, QueueHistoryAndStatus) {
    FakeNzbget fake(*routes, "nzbget", "pw");
    NZBGetAPI api(url(), "nzbget", "pw");
    Json history = Json::array();
    for (int i = 1; i <= 8; ++i) history.push_back(Json{{"NZBID", i}});
    fake.result("history", history);
    fake.result("listgroups", Json::array({Json{{"NZBID", 3}, {"NZBName", "x"}}}));

    // The request carries [false] and no limit, so the client does the cutting: of ids 1 to 8 it
    // keeps the first five, 1 to 5. A limit of 0 gives an empty list.
    const auto five = api.get_history(5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five[0]["NZBID"], 1);
    EXPECT_EQ(five[4]["NZBID"], 5);
    EXPECT_EQ(fake.last_call()["params"].dump(), "[false]");
    EXPECT_TRUE(api.get_history(0).empty());
    EXPECT_EQ(api.get_history().size(), 8u);
    EXPECT_EQ(api.get_queue().size(), 1u);
    // An error answer without "result" counts like no answer.
    EXPECT_FALSE(api.get_status());
    EXPECT_FALSE(api.test_connection());
}

TEST_F(NzbgetApiTest, RefusedCredentialsAndDeadServers) {
    FakeNzbget fake(*routes, "nzbget", "r1ghtPw");
    fake.result("version", "21.0");
    log_capture_take();
    NZBGetAPI wrong(url(), "nzbget", "wrong");
    EXPECT_FALSE(wrong.test_connection());
    EXPECT_TRUE(wrong.get_queue().empty());
    EXPECT_TRUE(wrong.get_history().empty());
    EXPECT_FALSE(wrong.get_status());
    // Checks for errors alone, since the constructor has already logged its plain http warning for
    // this non-empty password.
    EXPECT_THAT(log_capture_take(), Not(HasSubstr("[ERROR")));

    routes->set("/jsonrpc", 200, "<html>not json</html>", "text/html");
    // An empty handler makes the server fall through to the fixed reply set above. Without this
    // line the fake would go on answering the path.
    routes->on("/jsonrpc", nullptr);
    NZBGetAPI html(url(), "nzbget", "r1ghtPw");
    EXPECT_FALSE(html.get_status());

    NZBGetAPI gone(dead_url(), "nzbget", "r1ghtPw");
    EXPECT_FALSE(gone.get_status());
    const std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr(line("ERROR", "NZBGet RPC error (status): ")));
    EXPECT_THAT(log, Not(HasSubstr("r1ghtPw")));
}

}  // namespace
}  // namespace nimbex
