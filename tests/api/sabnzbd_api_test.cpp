/*
 * Tests the SABnzbd client against scripted replies on the single path /api, where the mode
 * parameter in the query selects the operation. Each test sets a reply, calls the client and then
 * compares the full request target, the return value and the captured log. Because the targets are
 * compared as whole strings, the order of the query parameters is part of what is checked.
 * Failures fall into two groups: replies in which the server refuses are quiet, while unreadable
 * replies, dead servers and missing files log an error.
 */
#include "src/api/sabnzbd_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/api/scripted_routes.h"
#include "tests/support/tools_temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

// The key travels in the query of each request, so an error text that quoted the URL would reveal
// it. The dead-server test checks that the log does not contain it.
constexpr const char* kKey = "sabKey5150";
constexpr const char* kLogger = "src.api.sabnzbd_api";

class SabnzbdApiTest : public test::ScriptedServerTest {
protected:
    // Built anew for each test, before SetUp starts the log capture. The shared server is already
    // running then, so url() is valid. The extra slashes must not reach the request path.
    SABnzbdAPI api{url("//"), kKey};
    testing::ToolsTempDir dir;
    std::string line(const char* level, const std::string& m) { return test::log_line(kLogger, level, m); }
};

TEST_F(SabnzbdApiTest, ConnectionTest) {
    routes->set("/api", 200, R"({"version": "4.2.1"})", "application/json");
    EXPECT_TRUE(api.test_connection());
    EXPECT_EQ(routes->last().target, std::string("/api?mode=version&apikey=") + kKey + "&output=json");
    EXPECT_THAT(log_capture_take(), HasSubstr(line("INFO", "SABnzbd: Connected (v4.2.1)")));

    routes->set("/api", 200, R"({"other": true})", "application/json");
    // A JSON reply without a version still counts as connected; the log then shows "unknown" after
    // the fixed "v".
    EXPECT_TRUE(api.test_connection());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("INFO", "SABnzbd: Connected (vunknown)")));

    // The body would pass as a good answer with status 200, so these cases show that the status is
    // checked first.
    for (int status : {401, 403}) {
        routes->set("/api", status, R"({"version": "4"})", "application/json");
        EXPECT_FALSE(api.test_connection());
        EXPECT_TRUE(api.get_queue().empty());
        EXPECT_TRUE(api.get_history().empty());
        EXPECT_EQ(log_capture_take(), "");
    }

    // A login page comes with status 200 too, so it is the failed JSON parse that exposes it, and
    // this is logged as an error.
    routes->set("/api", 200, "<html>login</html>", "text/html");
    EXPECT_FALSE(api.test_connection());
    EXPECT_TRUE(api.get_queue().empty());
    EXPECT_THAT(log_capture_take(), HasSubstr(line("ERROR", "SABnzbd: Connection error: ")));

    // A reply nested deeper than any real one is a malformed reply, not a crash.
    routes->set("/api", 200, std::string(80000, '{') + std::string(80000, '}'), "application/json");
    // The 257th brace would open level 257, one over the limit of 256, which gives byte 257 in the
    // message. Two opening braces in a row are already bad JSON at byte 2, so the depth must be
    // checked ahead of the grammar.
    EXPECT_FALSE(api.test_connection());
    EXPECT_TRUE(api.get_queue().empty());
    EXPECT_THAT(log_capture_take(), HasSubstr("SABnzbd: Connection error: [json.exception.parse_error.101] parse error at "
                                              "byte 257: syntax error: nesting deeper than 256 levels"));

    SABnzbdAPI gone(dead_url(), kKey);
    EXPECT_FALSE(gone.test_connection());
    const std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr(line("ERROR", "SABnzbd: Connection error: ")));
    EXPECT_THAT(log, Not(HasSubstr(kKey)));
}

TEST_F(SabnzbdApiTest, SendNzbUploadsTheFileWithItsOptions) {
    // The folder and the space are there to show that the upload is named by the last path part
    // alone, unchanged.
    const auto nzb = dir.write("sub/My Release.nzb", "<nzb>data</nzb>");
    routes->set("/api", 200, R"({"status": true, "nzo_ids": ["SABnzbd_nzo_1", "SABnzbd_nzo_2"]})", "application/json");
    // The reply lists two ids; the client returns and logs the first.
    EXPECT_EQ(api.send_nzb(nzb.string()), "SABnzbd_nzo_1");
    auto req = routes->last();
    EXPECT_EQ(req.method, "POST");
    // The file goes into the multipart body, while the mode, the key and the options stay in the
    // query. Without a category or password, neither parameter is sent.
    EXPECT_EQ(req.target, std::string("/api?mode=addfile&apikey=") + kKey + "&output=json");
    ASSERT_EQ(req.files.count("nzbfile"), 1u);
    EXPECT_EQ(req.files.find("nzbfile")->second.filename, "My Release.nzb");
    EXPECT_EQ(req.files.find("nzbfile")->second.content, "<nzb>data</nzb>");
    EXPECT_THAT(log_capture_take(), HasSubstr(line("INFO", "SABnzbd: NZB sent → SABnzbd_nzo_1")));

    api.send_nzb(nzb.string(), "movies hd", "p@ss word");
    EXPECT_EQ(routes->last().target,
              std::string("/api?mode=addfile&apikey=") + kKey + "&output=json&cat=movies+hd&password=p%40ss+word");

    // This refusal arrives with status 200 and shows only in the "status" field. Like the 500
    // below, it gives no value and no log line.
    routes->set("/api", 200, R"({"status": false, "error": "bad nzb"})", "application/json");
    log_capture_take();
    EXPECT_FALSE(api.send_nzb(nzb.string()));
    routes->set("/api", 500, "oops");
    EXPECT_FALSE(api.send_nzb(nzb.string()));
    EXPECT_EQ(log_capture_take(), "");

    const size_t before = routes->count();
    EXPECT_FALSE(api.send_nzb((dir / "missing.nzb").string()));
    // No new request was recorded, so the missing file is noticed before anything is sent.
    EXPECT_EQ(routes->count(), before);
    EXPECT_THAT(log_capture_take(), HasSubstr(line("ERROR", "SABnzbd: Send NZB error: [Errno 2] No such file")));
}

TEST_F(SabnzbdApiTest, QueueAndHistoryPassSlotsThrough) {
    // A queued reply is used up by one request, so it serves just the get_queue() call below.
    routes->queue("/api", {200, R"({"queue": {"slots": [{"nzo_id": "a", "mb": "12.5"}, {"nzo_id": "b"}]}})",
                           "application/json", {}});
    const auto queue = api.get_queue();
    ASSERT_EQ(queue.size(), 2u);
    // The slot comes back as it was sent: "mb" stays a string and is not turned into a number.
    EXPECT_EQ(queue[0].dump(), R"({"nzo_id":"a","mb":"12.5"})");
    EXPECT_EQ(routes->last().target, std::string("/api?mode=queue&apikey=") + kKey + "&output=json");

    routes->set("/api", 200, R"({"history": {"slots": [{"name": "x"}]}})", "application/json");
    EXPECT_EQ(api.get_history().size(), 1u);
    // The limit of 20 is the client's default and is sent to the server, which is left to do the
    // cutting.
    EXPECT_EQ(routes->last().target, std::string("/api?mode=history&apikey=") + kKey + "&output=json&limit=20");
    api.get_history(5);
    EXPECT_THAT(routes->last().target, ::testing::EndsWith("&limit=5"));

    // The bodies cover a missing key, a missing "slots", values of the wrong type and a list at
    // the top level. All must read as empty, since callers get a plain list with no error value.
    for (const char* body : {"{}", R"({"queue": {}, "history": {}})", R"({"queue": [], "history": 3})", "[]"}) {
        routes->set("/api", 200, body, "application/json");
        EXPECT_TRUE(api.get_queue().empty()) << body;
        EXPECT_TRUE(api.get_history().empty()) << body;
    }
}

}  // namespace
}  // namespace nimbex
