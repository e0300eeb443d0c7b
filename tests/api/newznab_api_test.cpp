/*
 * Exercises the Newznab client against a scripted HTTP server: request parameters, search hits,
 * connection status, NZB files and categories. These operations all use the path `/api` and differ
 * in their query, so tests replace that one route between steps. Failures show up in the return
 * value, in the log and, for searches, in an optional reason string. Reading the captured log
 * empties it, which is why it is read before a step whose output is checked.
 */
#include "src/api/newznab_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/api/scripted_routes.h"
#include "tests/support/name_controls.h"
#include "tests/support/tools_temp_dir.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// Distinctive enough to be searched for in logs and error reasons, where it must not appear.
constexpr const char* kKey = "idxKey4242";
constexpr const char* kLogger = "src.api.newznab_api";

class NewznabApiTest : public test::ScriptedServerTest {
protected:
    // The base URL is given with surplus slashes; the client strips them, so `api.url()` equals
    // the bare server URL and request paths begin with a single slash.
    NewznabAPI api{url("//"), kKey};
    testing::ToolsTempDir dir;
};

TEST_F(NewznabApiTest, RequestsCarryTheirParametersInOrder) {
    routes->set("/api", 200, R"({"channel": {}})", "application/json");
    EXPECT_EQ(api.url(), url());
    // The space becomes `+` and the ampersand `%26`; a raw `&` would end the query value and start
    // a new parameter. An empty category leaves `cat` out altogether.
    api.search("a b&c", "", 5);
    EXPECT_EQ(routes->last().target, std::string("/api?t=search&q=a+b%26c&apikey=") + kKey + "&o=json&limit=5");
    // Without a limit argument 25 is sent, and `cat` follows as the last parameter.
    api.search("x", "2000");
    EXPECT_EQ(routes->last().target, std::string("/api?t=search&q=x&apikey=") + kKey + "&o=json&limit=25&cat=2000");
    api.test_connection();
    EXPECT_EQ(routes->last().target, std::string("/api?t=caps&apikey=") + kKey + "&o=json");
    // Unlike the connection test, this request leaves out `o=json`, since the categories are
    // parsed from XML.
    api.get_categories();
    EXPECT_EQ(routes->last().target, std::string("/api?t=caps&apikey=") + kKey);
    api.download_nzb("id 1", dir.path().string());
    EXPECT_EQ(routes->last().target, std::string("/api?t=get&id=id+1&apikey=") + kKey);
}

TEST_F(NewznabApiTest, SearchTurnsAnswersIntoHits) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Comparing dumped text fixes the key order and the value types too: a size from the
        // enclosure stays the string "12345", a missing one is the number 0.
        std::vector<std::string> hits;  // each hit dumped
        // Whether an ERROR line is expected. It is false for the 204 and 404 cases, which give a
        // reason but log nothing.
        bool error_line;
    };
    // The size comes only from the enclosure's attributes, so B's own `size` of 9 is ignored and
    // yields 0; unknown fields such as `extra` are dropped. The 404 case carries a valid item to
    // show that the status decides before the body counts. The deeply nested body has to end as an
    // ordinary error instead of exhausting the stack.
    const std::vector<Case> cases = {
        {"one item object", 200,
         R"({"channel": {"item": {"title": "T", "guid": "G", "link": "http://l", "category": "2000", "pubDate": "d",)"
         R"( "enclosure": {"@attributes": {"length": "12345", "url": "u"}}, "extra": 1}}})",
         {R"({"title":"T","guid":"G","link":"http://l","size":"12345","category":"2000","pubDate":"d"})"},
         false},
        {"list without enclosure", 200, R"({"channel": {"item": [{"title": "A"}, {"title": "B", "size": 9}]}})",
         {R"({"title":"A","guid":"","link":"","size":0,"category":"","pubDate":""})",
          R"({"title":"B","guid":"","link":"","size":0,"category":"","pubDate":""})"},
         false},
        {"no channel", 200, R"({"other": 1})", {}, false},
        {"channel without item", 200, R"({"channel": {"title": "x"}})", {}, false},
        {"no content", 204, "", {}, false},
        {"not found", 404, R"({"channel": {"item": {"title": "A"}}})", {}, false},
        {"not json", 200, "<html>", {}, true},
        {"top-level list", 200, "[1, 2]", {}, true},
        {"channel is text", 200, R"({"channel": "x"})", {}, true},
        {"item is a number", 200, R"({"channel": {"item": [5]}})", {}, true},
        {"attributes are text", 200, R"({"channel": {"item": {"enclosure": {"@attributes": "x"}}}})", {}, true},
        {"nested 80,000 levels deep", 200, std::string(80000, '[') + std::string(80000, ']'), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes->set("/api", c.status, c.body, "application/json");
        log_capture_take();
        std::vector<std::string> got;
        // Filled beforehand, so the check for an empty reason passes only if a successful search
        // clears the string.
        std::string why = "left from before";
        for (const auto& hit : api.search("q", "", 25, &why)) got.push_back(hit.dump());
        EXPECT_EQ(got, c.hits);
        // A failure says so, an answer without hits does not: "nothing found" is only the latter.
        if (c.status != 200)
            EXPECT_EQ(why, "HTTP status " + std::to_string(c.status));
        else
            EXPECT_EQ(why.empty(), !c.error_line) << why;
        const std::string log = log_capture_take();
        if (c.error_line)
            EXPECT_THAT(log, HasSubstr(test::log_line(kLogger, "ERROR", "Newznab: Search error: ")));
        else
            EXPECT_EQ(log, "");
    }
}

TEST_F(NewznabApiTest, ConnectionTestLooksAtTheStatusOnly) {
    // An error document sent with status 200 still counts as connected, because the body is not
    // examined.
    routes->set("/api", 200, R"(<error code="100" description="Incorrect user credentials"/>)", "application/xml");
    EXPECT_TRUE(api.test_connection());
    EXPECT_THAT(log_capture_take(), HasSubstr(test::log_line(kLogger, "INFO", "Newznab: Connected to " + url())));
    routes->set("/api", 401, "denied");
    EXPECT_FALSE(api.test_connection());
    EXPECT_EQ(log_capture_take(), "");

    // With no server answering, each operation returns its empty or false value and logs an error
    // under its own prefix. The key is part of the request URL, so neither the reason nor the log
    // may quote that URL.
    NewznabAPI gone(dead_url(), kKey);
    EXPECT_FALSE(gone.test_connection());
    std::string why;
    EXPECT_TRUE(gone.search("q", "", 25, &why).empty());
    EXPECT_FALSE(why.empty());
    EXPECT_THAT(why, Not(HasSubstr(kKey)));
    EXPECT_TRUE(gone.get_categories().empty());
    EXPECT_FALSE(gone.download_nzb("x", dir.path().string()));
    const std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr(test::log_line(kLogger, "ERROR", "Newznab: Connection error: ")));
    EXPECT_THAT(log, HasSubstr(test::log_line(kLogger, "ERROR", "Newznab: Search error: ")));
    EXPECT_THAT(log, HasSubstr(test::log_line(kLogger, "ERROR", "Newznab: Categories error: ")));
    EXPECT_THAT(log, HasSubstr(test::log_line(kLogger, "ERROR", "Newznab: Download error: ")));
    EXPECT_THAT(log, Not(HasSubstr(kKey)));
}

TEST_F(NewznabApiTest, DownloadWritesOnePrivateFileInsideTheFolder) {
    routes->set("/api", 200, "<nzb>1</nzb>", "application/x-nzb");
    // The test does not create this folder; the download does.
    const fs::path out = dir / "cache";
    const auto first = api.download_nzb("abc/../../etc/x", out.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), out);
    // Each slash of the id becomes an underscore while dots stay, so the id cannot lead out of the
    // folder.
    EXPECT_EQ(first->filename(), "abc_.._.._etc_x.nzb");
    EXPECT_THAT(log_capture_take(),
                HasSubstr(test::log_line(kLogger, "INFO", "Newznab: Downloaded NZB → abc_.._.._etc_x.nzb")));
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    routes->set("/api", 200, "<nzb>2</nzb>", "application/x-nzb");
    // The same id maps to the same path, and the second download replaces the content.
    EXPECT_EQ(api.download_nzb("abc/../../etc/x", out.string()), first);
    EXPECT_EQ(testing::slurp(*first), "<nzb>2</nzb>");

    // With the suffix added, `..` becomes the plain file name `...nzb` and no longer means the
    // parent folder.
    EXPECT_EQ(api.download_nzb("..", out.string())->filename(), "...nzb");
    EXPECT_EQ(api.download_nzb("a\nb", out.string())->filename(), "a_b.nzb");
    // Escapes stay no escapes: nothing in the name decodes into a separator, a dot or a line break later.
    EXPECT_EQ(api.download_nzb("%2E%2E%2F..%2F%2Fguid-pwned", out.string())->filename(), "_2E_2E_2F.._2F_2Fguid-pwned.nzb");
    // U+202E takes three bytes in UTF-8 but is replaced as one character. Its underscore and the
    // one for the following `%` make the pair before `5C`.
    EXPECT_EQ(api.download_nzb("a%0Ab\u202E%5C", out.string())->filename(), "a_0Ab__5C.nzb");
    for (const auto& c : testing::name_controls())
        EXPECT_EQ(api.download_nzb("g" + c.utf8 + "x", out.string())->filename(), "g_x.nzb") << c.label;

    routes->set("/api", 404, "gone");
    log_capture_take();
    // A refused download returns nothing, logs nothing and leaves no file behind.
    EXPECT_FALSE(api.download_nzb("missing", out.string()));
    EXPECT_EQ(log_capture_take(), "");
    EXPECT_FALSE(fs::exists(out / "missing.nzb"));
}

TEST_F(NewznabApiTest, CategoriesListEveryCategoryElement) {
    routes->set("/api", 200,
                R"(<caps><categories><category id="2000" name="Movies"><subcat id="2010" name="Foreign"/>)"
                R"(<category id="2040" name="HD"/></category><category id="5000"/></categories></caps>)",
                "application/xml");
    std::vector<std::string> got;
    for (const auto& c : api.get_categories()) got.push_back(c.id + "=" + c.name);
    // Categories are found at any depth and listed in document order, so 2040 appears although it
    // sits inside 2000. The `subcat` element is skipped, and a missing name becomes an empty
    // string.
    EXPECT_THAT(got, ElementsAre("2000=Movies", "2040=HD", "5000="));

    // The first text is not XML. The second is well-formed, with `&b;` standing for three times
    // `aaaa`, 12 characters, but it ends in the same error and an empty list.
    for (const std::string& bad : {std::string("{\"caps\": 1}"),
                                  std::string(R"(<!DOCTYPE c [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;">]><c>&b;</c>)")}) {
        routes->set("/api", 200, bad, "application/xml");
        log_capture_take();
        EXPECT_TRUE(api.get_categories().empty());
        EXPECT_THAT(log_capture_take(), HasSubstr(test::log_line(kLogger, "ERROR", "Newznab: Categories error: ")));
    }
}

}  // namespace
}  // namespace nimbex
