/*
 * Runs the Newznab poller through its whole cycle: the seen history, feed and search addresses,
 * RSS parsing, polling, NZB downloads and the indexer check. Fixture tests set a route on a
 * scripted local server, call the poller, then compare the result, the files in a temporary folder
 * and the captured log. Entries flow from a route's body through poll into a FeedResult, and from
 * there into download_nzb. A guid becomes seen through mark_seen and reaches the disk through
 * _save_history, so a second poller on the same folder shows what a restart would know.
 * log_capture_take also empties the capture, so it is called just before a step whose log lines
 * matter.
 */
#include "src/engine/newznab_poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QString>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>


#include "src/core/logging_manager.h"
#include "src/utils/paths.h"
#include "tests/api/scripted_routes.h"
#include "tests/support/name_controls.h"
#include "tests/support/tools_temp_dir.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using testing::mode_of;
using testing::slurp;
using testing::ToolsTempDir;

// Distinctive enough that searching a log or an error text for it shows whether the key leaked
// there.
constexpr const char* kKey = "k3yNewznab77";

// Binds the newznab prefix that the attribute elements in the items rely on. The head can be
// swapped so that a test may declare another encoding.
std::string rss(const std::string& items, const std::string& head = R"(<?xml version="1.0" encoding="UTF-8"?>)") {
    return head +
           R"(<rss version="2.0" xmlns:newznab="http://www.newznab.com/DTD/2010/feeds/attributes/"><channel><title>Feed</title>)" +
           items + "</channel></rss>";
}

// Pastes its values in unescaped. That lets a test pass raw bytes of another encoding, but a title
// or address with a bare "&" or "<" would make the feed malformed.
std::string item(const std::string& title, const std::string& guid, const std::string& url, long size = 100) {
    return "<item><title>" + title + "</title><guid>" + guid + "</guid><enclosure url=\"" + url + "\" length=\"" +
           std::to_string(size) + "\" type=\"application/x-nzb\"/></item>";
}

// An item of a feed on this machine: its NZB may come from this machine too.
NewznabItem local_item(std::string title, std::string url, std::string guid, int64_t size = 0) {
    NewznabItem item(std::move(title), std::move(url), std::move(guid), size);
    // The constructor leaves this unset, and such an item is refused any address on this machine,
    // as the "no feed known" case further down shows. Without the flag, downloads from the
    // scripted server would fail.
    item.from_local_feed = true;
    return item;
}

// Keeps order and duplicates, so an ElementsAre on the result checks count and order as well as
// the titles.
std::vector<std::string> titles(const std::vector<NewznabItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
}

// The start of a log line of this module: "[INFO    ] src.engine.newznab_poller      │ <msg>".
std::string L(const char* level, const std::string& msg) { return test::log_line("src.engine.newznab_poller", level, msg); }

class PollerTest : public test::ScriptedServerTest {
protected:
    void SetUp() override {
        ScriptedServerTest::SetUp();
        // A poll that finds nothing new reports it at DEBUG, and a test below expects that line in
        // the capture.
        set_logger_level("src.engine.newznab_poller", LogLevel::Debug);
    }

    // GoogleTest builds a new fixture object for each test, so no history or download carries over
    // from one test to the next.
    ToolsTempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Items

TEST(NewznabItemTest, SizeTextAndRepr) {
    // Whole units are rounded, with halves going to the even number: 1536 / 1024 = 1.5 gives "2
    // KB", and 2560 / 1024 = 2.5 gives "2 KB" too. The unit is chosen before rounding, so one byte
    // below a gigabyte still reads "1024 MB". From a gigabyte on there is one decimal.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1 KB"},          {1536, "2 KB"},
        {2560, "2 KB"},      {1048576, "1 MB"},      {1073741823, "1024 MB"}, {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"}};
    for (const auto& [size, text] : cases) EXPECT_EQ(NewznabItem("t", "u", "g", size).size_str(), text) << size;
    EXPECT_EQ(NewznabItem("Some.Release", "u", "g", 1536).repr(), "<NewznabItem: Some.Release (2 KB)>");
}

// ---------------------------------------------------------------------------------------------
// History

TEST_F(PollerTest, HistoryStartsEmptyAndFirstSaveWritesTheExactPrivateLayout) {
    // With no history file, constructing a poller neither creates one nor logs anything.
    NewznabPoller p(dir.path());
    EXPECT_TRUE(p.seen().empty());
    EXPECT_EQ(log_capture_take(), "");
    EXPECT_FALSE(fs::exists(dir / "newznab_history.json"));

    p.mark_seen("a");
    p.mark_seen("caf\xC3\xA9 \xF0\x9F\x98\x80");
    ASSERT_TRUE(p._save_history());
    // Compared byte for byte, so the two-space indent and the missing final line break are part of
    // the format.
    EXPECT_EQ(slurp(dir / "newznab_history.json"),
              "{\n  \"seen\": [\n    \"a\",\n    \"caf\\u00e9 \\ud83d\\ude00\"\n  ]\n}");
    // Readable and writable by the owner alone.
    EXPECT_EQ(mode_of(dir / "newznab_history.json"), 0600u);

    // Reading must turn the escapes back into the very same UTF-8 bytes, or a guid seen before the
    // restart would be offered again.
    NewznabPoller again(dir.path());
    EXPECT_TRUE(again.is_seen("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_THAT(log_capture_take(), HasSubstr("Feed history loaded: 2 seen items (newznab_history.json)."));

    // Clearing rewrites the file by itself; no _save_history is called here, yet the empty list is
    // on disk.
    again.clear_history();
    EXPECT_TRUE(again.seen().empty());
    EXPECT_EQ(slurp(dir / "newznab_history.json"), "{\n  \"seen\": []\n}");
    EXPECT_THAT(log_capture_take(), HasSubstr(L("INFO", "Feed history cleared.")));
}

TEST_F(PollerTest, HistoryFilesThatCannotBeUsedStartEmptyAndAreKeptAside) {
    struct Case {
        const char* name;
        std::string content;
        // True when the content counts as damaged and is moved aside; false when it is a valid
        // history that happens to hold nothing.
        bool error_line;
    };
    // A missing "seen" key is an empty history, but a "seen" of the wrong type is damage, null
    // included. One wrong element is enough to reject the whole list, so the "a" beside the object
    // is not rescued.
    const std::vector<Case> cases = {
        {"object without seen", R"({"other": 1})", false},
        {"array", R"(["a", "b"])", true},
        {"empty file", "", true},
        {"not json", "seen: a", true},
        {"seen is null", R"({"seen": null})", true},
        {"seen is a number", R"({"seen": 5})", true},
        {"seen holds an object", R"({"seen": ["a", {"x": 1}]})", true},
        {"invalid utf-8", "{\"seen\": [\"\xff\xfe\"]}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary, closed at the end of this statement, so the poller below
        // reads the complete content. Truncating matters after the first case, whose file stays in
        // place.
        std::ofstream(dir / "rss_history.json", std::ios::binary | std::ios::trunc) << c.content;
        log_capture_take();
        NewznabPoller p(dir.path(), Json::object(), RSS_HISTORY_FILE);
        EXPECT_TRUE(p.seen().empty());
        const std::string log = log_capture_take();
        // A damaged file is kept aside whole, so that the next save never writes over it.
        if (c.error_line) {
            // Only the start of the new name is compared; what follows "bad-" is left open.
            EXPECT_THAT(log, HasSubstr(test::log_line("src.utils.store_file", "WARNING",
                                                      "Unreadable feed history kept as " +
                                                          (dir / "rss_history.json.bad-").string())));
            EXPECT_FALSE(fs::exists(dir / "rss_history.json"));
        } else {
            EXPECT_THAT(log, HasSubstr("Feed history loaded: 0 seen items (rss_history.json)."));
        }
    }
    // A folder in the file's place is no history, and no error either.
    fs::remove(dir / "rss_history.json");
    // The constructor must cope with a path that exists but cannot be read as a file.
    fs::create_directory(dir / "rss_history.json");
    log_capture_take();
    NewznabPoller p(dir.path(), Json::object(), RSS_HISTORY_FILE);
    EXPECT_TRUE(p.seen().empty());
    EXPECT_EQ(log_capture_take(), "");
}

TEST_F(PollerTest, HistoryCollapsesDuplicatesAndKeepsTheNewestFiveThousand) {
    std::ofstream(dir / "newznab_history.json") << R"({"seen": ["x", "x", "y"]})";
    NewznabPoller p(dir.path());
    // "x" is listed twice in the file but held once.
    EXPECT_EQ(p.seen().size(), 2u);

    for (int i = 0; i < 5000; ++i) {
        std::string id = "g";
        id += std::to_string(i);
        p.mark_seen(id);
    }
    // Two loaded guids plus 5000 new ones. The limit does not apply in memory, so the count is the
    // same again after the save.
    ASSERT_EQ(p.seen().size(), 5002u);
    ASSERT_TRUE(p._save_history());
    EXPECT_EQ(p.seen().size(), 5002u);
    const Json doc = json_parse(slurp(dir / "newznab_history.json"));
    // The limit applies to what is written: 5002 - 5000 = 2 guids are left out, "x" and "y", which
    // makes "g0" the first one in the file. This depends on the guids keeping the order in which
    // they were marked.
    ASSERT_EQ(doc["seen"].size(), 5000u);
    // The oldest ones fall out first.
    EXPECT_EQ(doc["seen"].front(), "g0");
    EXPECT_EQ(doc["seen"].back(), "g4999");
}

TEST_F(PollerTest, SavesOfTwoPollersOfOneFileMergeAndAFailedSaveRaisesNothing) {
    NewznabPoller a(dir.path());
    // Both pollers exist before either saves, so b has never loaded "from-a". Its save has to take
    // in what the file holds by then; writing just its own guids would lose those of a.
    NewznabPoller b(dir.path());
    a.mark_seen("from-a");
    ASSERT_TRUE(a._save_history());
    b.mark_seen("from-b");
    ASSERT_TRUE(b._save_history());
    NewznabPoller c(dir.path());
    EXPECT_TRUE(c.is_seen("from-a"));
    EXPECT_TRUE(c.is_seen("from-b"));

    // The folder does not exist, so the write fails. The save answers false and throws nothing,
    // and the guid stays seen in memory for as long as this poller lives.
    NewznabPoller lost(dir / "missing");
    lost.mark_seen("x");
    log_capture_take();
    EXPECT_FALSE(lost._save_history());
    EXPECT_TRUE(lost.is_seen("x"));
    EXPECT_THAT(log_capture_take(), HasSubstr("Feed history save error: "));
}

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(NewznabAddressTest, FeedAndSearchAddresses) {
    // Both trailing slashes of the base address go, so that "//rss" never appears. Without
    // categories the cat parameter is left out rather than sent empty.
    EXPECT_EQ(NewznabPoller::build_rss_feed_url("https://idx.test//", "KEY"),
              "https://idx.test/rss?t=-2&dl=1&i=1&r=KEY&num=100");
    // The commas between categories stay as they are, unlike special characters in the key, which
    // are percent-encoded.
    EXPECT_EQ(NewznabPoller::build_rss_feed_url("https://idx.test//", "KEY", "2000,5000,7000", 50),
              "https://idx.test/rss?t=-2&dl=1&i=1&r=KEY&num=50&cat=2000,5000,7000");
    EXPECT_EQ(NewznabPoller::build_rss_url("https://idx.test//", "KEY"),
              "https://idx.test/api?t=search&apikey=KEY&limit=100&o=json");
    EXPECT_EQ(NewznabPoller::build_rss_url("https://idx.test", "KEY", "2000,5000,7000"),
              "https://idx.test/api?t=search&apikey=KEY&limit=100&o=json&cat=2000,5000,7000");
    // A key cannot smuggle in another parameter.
    EXPECT_EQ(NewznabPoller::build_rss_feed_url("https://idx.test", "a&num=1"),
              "https://idx.test/rss?t=-2&dl=1&i=1&r=a%26num%3D1&num=100");
}

// ---------------------------------------------------------------------------------------------
// Reading RSS

TEST_F(PollerTest, ParseRssReadsEntriesAndNewznabAttributes) {
    const std::string items =
        // enclosure length wins over a "size" attribute; the last category wins
        R"(<item><title>A</title><guid isPermaLink="true">g-a</guid><pubDate>Mon, 01 Jan 2024 10:00:00 +0000</pubDate>)"
        R"(<enclosure url="http://127.0.0.1/a.nzb" length="500"/>)"
        R"(<newznab:attr name="size" value="123"/><newznab:attr name="category" value="2000"/>)"
        R"(<newznab:attr name="category" value="2040"/></item>)"
        // no guid: derived; empty enclosure url: the link; zero length: the first non-zero size attribute
        R"(<item><title>B</title><link>http://127.0.0.1/b</link><enclosure url="" length="0"/>)"
        R"(<newznab:attr name="size" value="0"/><newznab:attr name="size" value="77"/></item>)"
        // a length of letters gives 0; only the text before the first child counts
        R"(<item><title>C<b>bold</b>tail</title><guid>g-c</guid><enclosure url="http://127.0.0.1/c" length="abc"/></item>)"
        // dropped: empty title, and no address at all
        R"(<item><title></title><guid>g-d</guid><enclosure url="http://127.0.0.1/d"/></item>)"
        R"(<item><title>E</title><guid>g-e</guid></item>)"
        // another prefix bound to the Newznab namespace counts, another namespace does not
        R"(<item xmlns:nn="http://www.newznab.com/DTD/2010/feeds/attributes/" xmlns:x="urn:other">)"
        R"(<title> F </title><guid>g-f</guid><link>http://127.0.0.1/f</link>)"
        R"(<x:attr name="size" value="5"/><nn:attr name="size" value="9"/><attr name="category" value="1"/></item>)"
        // white space around the length is fine
        R"(<item><title>G</title><guid>g-g</guid><enclosure url="http://127.0.0.1/g" length=" 42 "/></item>)";
    NewznabPoller p(dir.path());
    // Parsing is called directly here, so neither the network nor the seen history has a part in
    // the result.
    const FeedResult r = p._parse_rss(rss(items));
    ASSERT_TRUE(r.ok) << r.error;
    // D and E are gone without failing the feed, so index 3 is F. Its title keeps the spaces
    // around it: the parser does not trim.
    ASSERT_THAT(titles(r.items), ElementsAre("A", "B", "C", " F ", "G"));
    const auto& a = r.items[0];
    EXPECT_EQ(a.guid, "g-a");
    EXPECT_EQ(a.nzb_url, "http://127.0.0.1/a.nzb");
    EXPECT_EQ(a.size, 500);
    EXPECT_EQ(a.category, "2040");
    EXPECT_EQ(a.pub_date, "Mon, 01 Jan 2024 10:00:00 +0000");
    const auto& b = r.items[1];
    EXPECT_EQ(b.nzb_url, "http://127.0.0.1/b");
    EXPECT_EQ(b.guid, "9d2e891cb25900bd0627597a02839c61");  // MD5 of "B" + "http://127.0.0.1/b"
    // The empty enclosure gives no size, and the first size attribute is 0, so the search goes on
    // to the second.
    EXPECT_EQ(b.size, 77);
    EXPECT_EQ(r.items[2].size, 0);
    // 9 comes from the nn prefix. Matching goes by namespace and not by prefix, so the 5 under x
    // is passed over.
    EXPECT_EQ(r.items[3].size, 9);
    // An attr element without a prefix is in no namespace here, so its category does not count.
    EXPECT_EQ(r.items[3].category, "");
    EXPECT_EQ(r.items[4].size, 42);
}

// A feed's titles reach the window and every masking of them: a hostile megabyte is cut, and a tag
// the cut would split goes whole.
TEST_F(PollerTest, ParseRssCapsTitlesWithoutAPieceOfAPassword) {
    // The cut at kMaxTitleBytes would fall after " {{ ", four bytes into the 15 that follow the
    // a's. The whole tag has to go then, and only the space before it stays.
    const std::string split = std::string(NewznabPoller::kMaxTitleBytes - 4, 'a') + " {{ Pw-cap-1 }}";
    // Here the tag starts far behind the limit, so a plain cut already leaves it out.
    const std::string huge = std::string(1 << 20, 'b') + " {{ Pw-cap-2 }}";
    NewznabPoller p(dir.path());
    const FeedResult r = p._parse_rss(rss(item(split, "g1", "http://127.0.0.1/1") + item(huge, "g2", "http://127.0.0.1/2")));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].title, std::string(NewznabPoller::kMaxTitleBytes - 4, 'a') + " ");
    EXPECT_EQ(r.items[1].title, std::string(NewznabPoller::kMaxTitleBytes, 'b'));
    // Cutting the title must not touch the guid, since that is what the history compares.
    EXPECT_EQ(r.items[0].guid, "g1");
}

TEST_F(PollerTest, ParseRssUnderstandsDeclaredEncodingsAndIgnoresAPlainDoctype) {
    NewznabPoller p(dir.path());
    // In windows-1252 byte E9 is U+00E9 and byte 80 is the euro sign U+20AC. The second one tells
    // this encoding from Latin-1, where 80 is a control character. Items always leave the parser
    // as UTF-8.
    const FeedResult latin =
        p._parse_rss(rss(item("Caf\xE9 \x80", "g1", "http://127.0.0.1/1"),
                         R"(<?xml version="1.0" encoding="windows-1252"?>)"));
    ASSERT_TRUE(latin.ok) << latin.error;
    ASSERT_EQ(latin.items.size(), 1u);
    EXPECT_EQ(latin.items[0].title, "Caf\xC3\xA9 \xE2\x82\xAC");

    // This doctype names an external DTD but declares no entity, which is the difference from the
    // refused documents in the next test. Old RSS feeds carry such a line, so refusing each
    // doctype would lose them.
    const FeedResult doctype = p._parse_rss(
        R"(<?xml version="1.0"?><!DOCTYPE rss PUBLIC "-//Netscape Communications//DTD RSS 0.91//EN" )"
        R"("http://127.0.0.1:1/rss-0.91.dtd"><rss version="0.91"><channel>)" +
        item("T", "g", "http://127.0.0.1/t") + "</channel></rss>");
    ASSERT_TRUE(doctype.ok) << doctype.error;
    EXPECT_THAT(titles(doctype.items), ElementsAre("T"));
}

TEST_F(PollerTest, MalformedFeedsGiveClearErrorsWithoutCrashOrLostHistory) {
    const std::string good = rss(item("A", "g-a", "http://127.0.0.1/a") + item("B", "g-b", "http://127.0.0.1/b"));
    std::string deep;
    // None of the 5000 elements is closed. The expected error is the one about depth, so the limit
    // must stop the parser before it gets to complain about the missing end tags.
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    // Each level repeats the one before ten times: a has 10 characters, b 100, and so on to f with
    // 1,000,000. The title uses f six times, so less than a kilobyte of XML would grow to
    // 6,000,000 characters. The declaration itself is refused, so no expansion takes place.
    const std::string laughs =
        R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
        R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">)"
        R"(<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">]>)"
        R"(<rss><channel><item><title>&f;&f;&f;&f;&f;&f;</title><link>http://x/</link></item></channel></rss>)";
    struct Case {
        const char* name;
        std::string body;
        const char* error_part;
    };
    const std::vector<Case> cases = {
        {"truncated", good.substr(0, good.size() / 2), "line 1"},
        {"empty body", "", "no element found"},
        {"blank body", "  \n ", "no element found"},
        {"html page", "<html><body>Bad gateway<br></body></html>", "mismatched tag"},
        {"json answer", R"({"error": "bad key"})", "invalid token"},
        {"latin-1 bytes declared as utf-8", rss(item("Caf\xE9", "g", "http://127.0.0.1/c")), "invalid token"},
        {"unknown encoding", rss(item("A", "g", "http://x/"), R"(<?xml version="1.0" encoding="x-nimbex-none"?>)"),
         "encoding"},
        {"multi-byte encoding", rss(item("A", "g", "http://x/"), R"(<?xml version="1.0" encoding="Shift_JIS"?>)"),
         "encoding"},
        {"entity bomb", laughs, "entity declarations are not allowed"},
        {"external entity",
         R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]><rss><channel><item>)"
         R"(<title>&x;</title><link>http://x/</link></item></channel></rss>)",
         "entity declarations are not allowed"},
        {"parameter entity",
         R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY % p SYSTEM "http://127.0.0.1:1/x.dtd"> %p;]><rss/>)",
         "entity declarations are not allowed"},
        {"deep nesting", deep, "nested deeper"},
        {"indexer error document", R"(<?xml version="1.0"?><error code="100" description="Incorrect user credentials"/>)",
         "API error 100: Incorrect user credentials"},
        {"atom feed", R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><title>x</title></entry></feed>)",
         "no channel"},
    };

    // Puts a real history on disk first, so that each failing feed below has something it could
    // damage.
    NewznabPoller seed(dir.path());
    seed.mark_seen("kept");
    ASSERT_TRUE(seed._save_history());
    const std::string history = slurp(dir / "newznab_history.json");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same body is served over HTTP, so each case goes through _parse_rss directly and
        // through the complete poll.
        routes->set("/rss", 200, c.body, "application/rss+xml");
        log_capture_take();
        NewznabPoller p(dir.path());
        const FeedResult direct = p._parse_rss(c.body);
        EXPECT_FALSE(direct.ok);
        EXPECT_THAT(direct.error, HasSubstr(c.error_part));
        // A failed parse hands out no items, not even those read before the error, as in the
        // truncated feed.
        EXPECT_TRUE(direct.items.empty());
        const FeedResult polled = p.poll(url(), kKey);
        EXPECT_FALSE(polled.ok);
        EXPECT_FALSE(polled.error.empty());
        // An empty message matches just the start of the line: level and module, whatever the
        // error says.
        EXPECT_THAT(log_capture_take(), HasSubstr(L("ERROR", "")));
        // Equal bytes show that a failed poll neither rewrites the history nor moves it aside.
        EXPECT_EQ(slurp(dir / "newznab_history.json"), history);
        EXPECT_TRUE(p.is_seen("kept"));
    }

    // Entries that lack what is needed are dropped one by one; the rest of the feed stands.
    NewznabPoller p(dir.path());
    // The first entry has a guid but no title or address, the second an address but no title.
    // Neither spoils the result for "Z".
    const FeedResult partial = p._parse_rss(
        rss("<item><guid>only-guid</guid></item><item><link>http://x/</link></item>" + item("Z", "g-z", "http://x/z")));
    ASSERT_TRUE(partial.ok);
    EXPECT_THAT(titles(partial.items), ElementsAre("Z"));
}

// ---------------------------------------------------------------------------------------------
// Polling

TEST_F(PollerTest, PollReportsNewEntriesAndOnlyTakenOnesBecomeSeen) {
    // The third entry repeats the guid of the first under another title. Within one feed the first
    // entry of a guid wins, so the poll gives two items while the log still counts three.
    routes->set("/rss", 200,
                rss(item("One", "g1", url("/n1")) + item("Two", "g2", url("/n2")) + item("One again", "g1", url("/n1"))),
                "application/rss+xml");
    NewznabPoller p(dir.path());
    const FeedResult first = p.poll(url("//"), kKey, "2000,5000");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_THAT(titles(first.items), ElementsAre("One", "Two"));
    const auto req = routes->last();
    // The request has one slash before "rss" although the base address ended in two.
    EXPECT_EQ(req.target, std::string("/rss?t=-2&dl=1&i=1&r=") + kKey + "&num=100&cat=2000,5000");
    EXPECT_EQ(req.header("User-Agent"), "NimbexDurudovo/2.0");
    std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr("Newznab polling: " + url("//")));
    EXPECT_THAT(log, HasSubstr("Newznab: 2 neue Items gefunden (von 3 gesamt)."));
    // The address is logged, but the key that is added to it must not be.
    EXPECT_THAT(log, Not(HasSubstr(kKey)));

    // Nothing was taken yet: a later poll offers both again.
    EXPECT_FALSE(fs::exists(dir / "newznab_history.json"));
    // A new poller has only the file to go by, and there is none, so polling alone has marked
    // nothing.
    EXPECT_THAT(titles(NewznabPoller(dir.path()).poll(url(), kKey).items), ElementsAre("One", "Two"));

    // The caller took "One" only (say the NZB of "Two" failed to download).
    p.mark_seen(first.items[0].guid);
    ASSERT_TRUE(p._save_history());
    EXPECT_THAT(titles(NewznabPoller(dir.path()).poll(url(), kKey).items), ElementsAre("Two"));

    // Loads g1 from the file and adds g2, so the saved history then covers the whole feed.
    NewznabPoller all(dir.path());
    all.mark_seen("g2");
    all._save_history();
    log_capture_take();
    const FeedResult none = NewznabPoller(dir.path()).poll(url(), kKey);
    // Finding nothing new is a success with an empty list. Callers must tell it from a failed poll
    // by ok, not by the number of items.
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.items.empty());
    EXPECT_THAT(log_capture_take(), HasSubstr(L("DEBUG", "Newznab: Keine neuen Items (3 gesamt).")));
}

TEST_F(PollerTest, FailedPollsAreFailuresAndLeaveTheHistoryAlone) {
    NewznabPoller seed(dir.path());
    seed.mark_seen("kept");
    ASSERT_TRUE(seed._save_history());
    const std::string history = slurp(dir / "newznab_history.json");

    const std::string gone_url = dead_url();

    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string api_url;
    };
    // The server error carries a valid feed, so the status alone must make the poll fail. In the
    // last three cases the route would answer with a readable, empty feed, so the failure comes
    // from the address and not from the content.
    const std::vector<Case> cases = {
        {"unauthorised", 401, "denied", url()},
        {"server error", 500, rss(item("A", "g", "http://x/")), url()},
        {"huge answer", 200, std::string(33u * 1024 * 1024, 'x'), url()},
        {"no scheme", 200, rss(""), "127.0.0.1:1"},
        {"refused", 200, rss(""), gone_url},
        {"file scheme", 200, rss(""), "file:///etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes->set("/rss", c.status, c.body);
        log_capture_take();
        NewznabPoller p(dir.path());
        const FeedResult r = p.poll(c.api_url, kKey);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        // The key is part of the requested address, so an error text that quotes the address in
        // full would give it away. The log is held to the same rule below.
        EXPECT_THAT(r.error, Not(HasSubstr(kKey)));
        const std::string log = log_capture_take();
        EXPECT_THAT(log, HasSubstr(L("ERROR", "Newznab poll error: ")));
        EXPECT_THAT(log, Not(HasSubstr(kKey)));
        EXPECT_EQ(slurp(dir / "newznab_history.json"), history);
    }
}

// ---------------------------------------------------------------------------------------------
// NZB download

TEST(NzbFileNameTest, TitlesBecomeOneSafeName) {
    // Spaces at the ends are trimmed, but a tab is first turned into "_" and so stays. The
    // extension is added unless the title already ends in it, in any case of letters:
    // "Release.NZB" is kept, while ".nzb.txt" gets another ".nzb". An empty title gives just
    // ".nzb", and ".." gives "...nzb", which no longer means the parent folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Movie: Part 1/2", "Movie_ Part 1_2.nzb"},
        {"  Some Title  ", "Some Title.nzb"},
        {"Ends in tab\t", "Ends in tab_.nzb"},
        {"Release.NZB", "Release.NZB"},
        {"", ".nzb"},
        {"..", "...nzb"},
        {"a\\b\x01" "c", "a_b_c.nzb"},
        {"Ça (été) [x] 2\xE2\x82\x82 \xD0\x96", "Ça (été) [x] 2\xE2\x82\x82 \xD0\x96.nzb"},  // letters and numerals of any script
        {"a&b*c?.nzb.txt", "a_b_c_.nzb.txt.nzb"},
        // A password tag stays as written, so the download finds its password; only what no file
        // name can hold is replaced in it.
        {"Film 2024 {{ pw!#1 }}", "Film 2024 {{ pw!#1 }}.nzb"},
        {"Film: x {{a/b\\c}} y?", "Film_ x {{a_b_c}} y_.nzb"},
        {"Film {{a\u202Eb\x7f}}", "Film {{a_b_}}.nzb"},
        {"Film {{ no\nclose }} {pw}", "Film __ no_close __ {pw}.nzb"},
        // Every password form stays, also one written with escapes.
        {"Film {p!w} x", "Film {p!w} x.nzb"},
        {"Film [Pw!2]", "Film [Pw!2].nzb"},
        {"Film (pw=a!b) x", "Film (pw=a!b) x.nzb"},
        {"Film %7B%7Bp!w%7D%7D", "Film %7B%7Bp!w%7D%7D.nzb"},
    };
    // A line break ends the protection of a tag: in "{{ no\nclose }}" the braces are replaced like
    // other characters, giving "__ no_close __", while "{pw}" after it is still a valid form and
    // stays.
    for (const auto& [title, name] : cases) EXPECT_EQ(NewznabPoller::nzb_file_name(title), name) << title;
    // A title too long for a file name is cut, at a character boundary.
    std::string title(191, 'a');
    // The title has 191 + 20 * 2 = 231 bytes. Names are cut to 200 bytes before the extension:
    // four of the two-byte characters reach 199, and a fifth would end at 201.
    for (int i = 0; i < 20; ++i) title += "\xC3\xA9";
    const std::string name = NewznabPoller::nzb_file_name(title);
    EXPECT_EQ(name, std::string(191, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.nzb");
    // QString replaces malformed UTF-8 when it decodes, so the text only survives the round trip
    // unchanged if no character was split.
    EXPECT_EQ(QString::fromUtf8(name.c_str()).toUtf8().toStdString(), name);
    // A long title keeps its tag whole; a tag that cannot fit leaves no piece of its password.
    EXPECT_EQ(NewznabPoller::nzb_file_name(std::string(300, 'b') + " {{ Pw-long }} tail"),
              std::string(200 - 14, 'b') + " {{ Pw-long }}.nzb");
    // This tag alone is longer than the limit. It goes completely, with the space before it, and
    // the name is what is left: "t".
    EXPECT_EQ(NewznabPoller::nzb_file_name("t {{ " + std::string(300, 'p') + " }}"), "t.nzb");
}

// A feed item whose title carries a password tag: the NZB keeps the tag (the download finds the
// password), a second one gets its number before the tag, and the log shows no password.
TEST_F(PollerTest, ATitlesPasswordTagSurvivesIntoTheFileNameAndNeverIntoTheLog) {
    routes->set("/nzb", 200, "<nzb/>", "application/x-nzb");
    NewznabPoller p(dir.path());
    // Both downloads use the same title and folder, so the second one finds its name taken.
    const auto first = p.download_nzb(local_item("Show.S01 {{ Tag-pw-9 }}", url("/nzb"), "g", 2048), dir / "c");
    const auto second = p.download_nzb(local_item("Show.S01 {{ Tag-pw-9 }}", url("/nzb"), "g", 2048), dir / "c");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "Show.S01 {{ Tag-pw-9 }}.nzb");
    // The tag stays last in the name, so the number goes between the title and the tag.
    EXPECT_EQ(second->filename(), "Show.S01 (1) {{ Tag-pw-9 }}.nzb");
    const std::string log = log_capture_take();
    // The size in the log is the one the feed stated, 2048 bytes, not that of the six bytes the
    // route serves.
    EXPECT_THAT(log, HasSubstr(L("INFO", "NZB downloaded: Show.S01 {{ *** }}.nzb (2 KB)")));
    EXPECT_THAT(log, Not(HasSubstr("Tag-pw-9")));
}

// An NZB address from a feed, and every redirect it leads to, reaches this machine or a private
// network only when the feed was fetched from there too: a local indexer keeps working. Locality
// is decided once, from the address the feed came from, so a feed name whose answer changes
// between the poll and the NZB download gets nothing local.
TEST_F(PollerTest, AFeedsAddressesReachThisMachineOnlyWhenTheFeedCameFromIt) {
    // The two servers answer with different bodies, "here" and "there", so the saved file shows
    // which of them was reached.
    routes->set("/nzb", 200, "<nzb>here</nzb>", "application/x-nzb");
    // "Another host": a server on 127.0.0.2 that the client counts as public in this test.
    httplib::Server other;
    std::string other_feed;
    std::mutex other_m;
    // Sends the client from the other server back to this one, so the address check has to be
    // repeated for the redirect and not just made for the first address.
    other.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect(url("/nzb")); });
    other.Get("/nzb", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<nzb>there</nzb>", "application/x-nzb");
    });
    other.Get("/rss", [&](const httplib::Request&, httplib::Response& res) {
        // The server thread reads the feed while the test thread replaces it between cases.
        std::lock_guard lk(other_m);
        res.set_content(other_feed, "application/rss+xml");
    });
    // Binding comes before the thread starts, because the chosen port is needed for the addresses
    // below.
    const int port = other.bind_to_any_port("127.0.0.2");
    ASSERT_GT(port, 0);
    std::thread serving([&] { other.listen_after_bind(); });
    HttpClient::set_test_public_addresses({"127.0.0.2"});
    // "feed.test" answers as `answer` says when asked.
    std::string answer;
    std::mutex answer_m;
    // Only "feed.test" gets an answer from here; for other names the list is empty. The lock keeps
    // a lookup from reading the answer while it is being changed.
    HttpClient::set_test_resolver([&](const std::string& host) {
        std::lock_guard lk(answer_m);
        return host == "feed.test" ? std::vector<std::string>{answer} : std::vector<std::string>{};
    });
    const auto set_answer = [&](std::string a) {
        std::lock_guard lk(answer_m);
        answer = std::move(a);
    };
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(port);
    const std::string here_port = std::to_string(server->port());
    // Says where the poll is served from. In the two Name cases the feed is polled as "feed.test",
    // and the name changes its address between the poll and the download. None means no poll at
    // all: the item is built by hand.
    enum Feed { None, Here, Elsewhere, NameElsewhereThenHere, NameHereThenElsewhere };
    // An empty body means that the download must be refused.
    struct Case { const char* name; Feed feed; std::string nzb_url, body; };
    const Case cases[] = {
        {"feed elsewhere, NZB here", Elsewhere, url("/nzb"), ""},
        {"feed elsewhere, NZB by name here", Elsewhere, "http://localhost:" + here_port + "/nzb", ""},
        {"feed elsewhere, redirect to here", Elsewhere, elsewhere + "/moved", ""},
        {"feed elsewhere, NZB in a private network", Elsewhere, "http://10.20.30.40/x.nzb", ""},
        {"feed elsewhere, NZB in the shared address space", Elsewhere, "http://100.64.0.1/x.nzb", ""},
        {"feed elsewhere, cloud metadata", Elsewhere, "http://169.254.169.254/latest/", ""},
        {"feed elsewhere, NZB elsewhere", Elsewhere, elsewhere + "/nzb", "<nzb>there</nzb>"},
        {"no feed known, NZB here", None, url("/nzb"), ""},
        {"feed here, NZB here", Here, url("/nzb"), "<nzb>here</nzb>"},
        {"feed here, redirect to here", Here, elsewhere + "/moved", "<nzb>here</nzb>"},
        // The feed's name answered with a public address for the poll and this machine later.
        {"feed name rebound to here, NZB here", NameElsewhereThenHere, url("/nzb"), ""},
        {"feed name rebound to here, NZB by the feed's name", NameElsewhereThenHere,
         "http://feed.test:" + here_port + "/nzb", ""},
        // And the other way round: the feed came from this machine, its NZB may too.
        {"feed name from here, moved elsewhere", NameHereThenElsewhere, url("/nzb"), "<nzb>here</nzb>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string feed = rss(item("Item", c.name, c.nzb_url));
        // For None this item is used as it is, with no feed to vouch for it. In the other cases
        // the polled one replaces it.
        NewznabItem taken("Item", c.nzb_url, "g");
        if (c.feed != None) {
            routes->set("/rss", 200, feed, "application/rss+xml");
            {
                std::lock_guard lk(other_m);
                other_feed = feed;
            }
            std::string feed_url = c.feed == Here ? url() : elsewhere;
            if (c.feed == NameElsewhereThenHere || c.feed == NameHereThenElsewhere) {
                set_answer(c.feed == NameElsewhereThenHere ? "127.0.0.2" : "127.0.0.1");
                // The port has to belong to the server at the address the name gives at the time
                // of the poll, or the poll itself would fail.
                feed_url = "http://feed.test:" + (c.feed == NameElsewhereThenHere ? std::to_string(port) : here_port);
            }
            const FeedResult polled = NewznabPoller(dir.path()).poll(feed_url, kKey);
            ASSERT_TRUE(polled.ok) << polled.error;
            ASSERT_EQ(polled.items.size(), 1u);
            // The item takes the verdict on its feed's origin along from the poll.
            taken = polled.items.front();
            // The name moves to the other address after the poll and before the download. Cases
            // that do not use the name are not affected.
            set_answer(c.feed == NameElsewhereThenHere ? "127.0.0.1" : "127.0.0.2");
        }
        // Counted after the poll, since a feed served from here has already raised the number.
        const size_t asked_here = routes->count();
        log_capture_take();
        // A different poller does the download, so the verdict has to come with the item and
        // cannot be remembered by the poller. A folder per case keeps the file names from
        // clashing.
        const auto got = NewznabPoller(dir.path()).download_nzb(taken, dir / c.name);
        if (c.body.empty()) {
            EXPECT_FALSE(got);
            // A refusal has to come before the request is sent. With the redirect the other server
            // is asked, but this one must not be.
            EXPECT_EQ(routes->count(), asked_here) << "this machine was asked";
            EXPECT_THAT(log_capture_take(), HasSubstr("Address refused: "));
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(slurp(*got), c.body);
        }
    }
    // The hooks are static and would stay in force for later tests. The resolver also refers to
    // local variables by reference, so it must be gone before they are.
    HttpClient::set_test_resolver({});
    HttpClient::set_test_public_addresses({});
    // stop() makes listen_after_bind return, which lets the join finish. Destroying the thread
    // without joining it would end the process.
    other.stop();
    serving.join();
}

TEST_F(PollerTest, DownloadPicksAFreeNameAndWritesAPrivateFile) {
    routes->set("/nzb", 200, "<nzb>content</nzb>", "application/x-nzb");
    // Neither level exists yet; the download has to create both.
    const fs::path dest = dir / "nzb_cache" / "deeper";
    NewznabPoller p(dir.path());

    const auto first = p.download_nzb(local_item("Release.NZB", url("/nzb"), "g", 1536), dest);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "Release.NZB");
    EXPECT_EQ(slurp(*first), "<nzb>content</nzb>");
    EXPECT_EQ(mode_of(*first), 0600u);
    EXPECT_THAT(log_capture_take(), HasSubstr(L("INFO", "NZB downloaded: Release.NZB (2 KB)")));
    // The number goes before the extension, which is written as ".nzb" from then on, whatever its
    // letters were in the title.
    EXPECT_EQ(p.download_nzb(local_item("Release.NZB", url("/nzb"), "g"), dest)->filename(), "Release (1).nzb");

    std::ofstream(dest / "Show (2020).nzb") << "x";
    // A number in brackets at the end counts as the name's own counter. It is replaced and not
    // extended, so "Show (2020)" is followed by "Show (1)" and not by "Show (2020) (1)".
    EXPECT_EQ(p.download_nzb(local_item("Show (2020)", url("/nzb"), "g"), dest)->filename(), "Show (1).nzb");
    EXPECT_EQ(p.download_nzb(local_item("Show (2020)", url("/nzb"), "g"), dest)->filename(), "Show (2).nzb");

    EXPECT_EQ(p.download_nzb(local_item("", url("/nzb"), "g"), dest)->filename(), ".nzb");
    // A name that is nothing but ".nzb" has no extension by the rules of std::filesystem, so the
    // number is put behind all of it.
    EXPECT_EQ(p.download_nzb(local_item("", url("/nzb"), "g"), dest)->filename(), ".nzb (1).nzb");

    fs::create_directory(dest / "Taken.nzb");  // a folder of that name counts as taken
    EXPECT_EQ(p.download_nzb(local_item("Taken", url("/nzb"), "g"), dest)->filename(), "Taken (1).nzb");

    routes->set("/empty", 200, "");
    // An empty answer with status 200 counts as a finished download and not as a failure.
    const auto empty = p.download_nzb(local_item("Empty", url("/empty"), "g"), dest);
    ASSERT_TRUE(empty);
    EXPECT_EQ(fs::file_size(*empty), 0u);

    // Nothing but finished files is left in the folder.
    for (const auto& e : fs::directory_iterator(dest))
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("download")));
}

// A title with a character no name may carry (the Hangul fillers, which count as letters,
// among them) is fetched under a name with "_" in its place, never refused.
TEST_F(PollerTest, TitlesWithControlsAreFetchedUnderSafeNames) {
    routes->set("/nzb", 200, "<nzb/>", "application/x-nzb");
    NewznabPoller p(dir.path());
    for (const auto& c : testing::name_controls()) {
        // The label becomes part of the expected name, so its "+" is replaced beforehand;
        // otherwise the sanitizing would change the label as well.
        std::string label = c.label;
        std::replace(label.begin(), label.end(), '+', '_');  // the name keeps letters, digits and " ._-()[]"
        const auto got = p.download_nzb(local_item("Show " + label + c.utf8 + "x", url("/nzb"), c.label), dir / "nzb");
        ASSERT_TRUE(got) << c.label;
        // Each control gives exactly one "_", even if it takes several bytes in UTF-8.
        EXPECT_EQ(got->filename().string(), "Show " + label + "_x.nzb") << c.label;
    }
}

TEST_F(PollerTest, DownloadFailuresLeaveNoFile) {
    routes->set("/missing", 404, "not here");
    const fs::path dest = dir / "nzb_cache";
    NewznabPoller p(dir.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"404", url("/missing")},
        {"file scheme", "file:///etc/passwd"},
        {"ftp scheme", "ftp://127.0.0.1/x.nzb"},
        {"no scheme", "127.0.0.1/x.nzb"},
    };
    for (const auto& [name, address] : cases) {
        SCOPED_TRACE(name);
        const size_t before = routes->count();
        log_capture_take();
        // The line break in the title shows up as a space in the log, so a title cannot start a
        // log line of its own.
        EXPECT_FALSE(p.download_nzb(local_item("Film\nInjected", address, "g"), dest));
        const std::string log = log_capture_take();
        EXPECT_THAT(log, HasSubstr(L("ERROR", "NZB download error (Film Injected): ")));
        // Only the 404 case reaches the server. The other addresses are turned down by their
        // scheme, or the lack of one, before a request is made.
        if (name != "404") {
            EXPECT_EQ(routes->count(), before);  // not even asked for
        }
    }
    // is_empty throws for a path that does not exist, so this also requires the folder to have
    // been created although no download succeeded.
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(PollerTest, ConcurrentDownloadsOfOneTitleNeverShareAFile) {
    // Echoes the caller's number, so each thread can recognise its own content later.
    routes->on("/nzb", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<nzb id=\"" + req.get_param_value("n") + "\"/>", "application/x-nzb");
    });
    const fs::path dest = dir / "nzb_cache";
    constexpr int kThreads = 8;
    // Sized before the threads start. Each one writes to its own element, so the vector needs no
    // lock.
    std::vector<std::optional<fs::path>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // One poller per thread, so distinct names cannot depend on the state of a single
            // poller object.
            NewznabPoller p(dir.path());
            got[i] = p.download_nzb(local_item("Same", url("/nzb?n=" + std::to_string(i)), "g"), dest);
        });
    for (auto& t : threads) t.join();
    std::set<fs::path> names;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(got[i]);
        names.insert(*got[i]);
        // Checks the content too: separate names alone would not show that no thread wrote into
        // another's file.
        EXPECT_EQ(slurp(*got[i]), "<nzb id=\"" + std::to_string(i) + "\"/>");
    }
    EXPECT_EQ(names.size(), size_t(kThreads));
}

// ---------------------------------------------------------------------------------------------
// Indexer test

TEST_F(PollerTest, ConnectionTestVerdicts) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool ok;
        std::string message;
    };
    // An error element counts wherever it stands, even beside a valid server title. A missing code
    // is shown as "?", and a missing description or title gets a default text. A valid answer
    // without a server element still passes, with a plain success message.
    const std::vector<Case> cases = {
        {"server with title", 200, R"(<caps><server title="My Indexer"/><limits max="100"/></caps>)", true,
         "Verbunden mit: My Indexer"},
        {"server without title", 200, "<caps><server/></caps>", true, "Verbunden mit: Unbekannt"},
        {"neither", 200, "<caps><limits/></caps>", true, "Verbindung erfolgreich!"},
        {"error root", 200, R"(<error code="100" description="Incorrect user credentials"/>)", false,
         "API-Fehler 100: Incorrect user credentials"},
        {"error below root", 200, R"(<caps><server title="x"/><error code="101"/></caps>)", false,
         "API-Fehler 101: Unbekannter Fehler"},
        {"bare error", 200, "<error/>", false, "API-Fehler ?: Unbekannter Fehler"},
        {"forbidden", 403, "no", false, "HTTP-Fehler: 403"},
    };
    NewznabPoller p(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes->set("/api", c.status, c.body, "application/xml");
        const auto [ok, message] = p.test_connection(url("//"), kKey);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(message, c.message);
        // The request asks for the capabilities and not for a feed, and again only one slash is
        // left of the two.
        EXPECT_EQ(routes->last().target, std::string("/api?t=caps&apikey=") + kKey);
        EXPECT_EQ(routes->last().header("User-Agent"), "NimbexDurudovo/2.0");
    }
    // Status 200 is not enough: the answer also has to be readable as XML.
    routes->set("/api", 200, R"({"caps": {}})", "application/json");
    auto [ok, message] = p.test_connection(url(), kKey);
    EXPECT_FALSE(ok);
    EXPECT_THAT(message, ::testing::StartsWith("Fehler: "));

    // An address without a scheme gives a verdict with a message and does not throw.
    std::tie(ok, message) = p.test_connection("127.0.0.1:1", kKey);
    EXPECT_FALSE(ok);
    EXPECT_THAT(message, ::testing::StartsWith("Fehler: "));
    // The message is meant to be shown to the user, so the key must not appear in it, even though
    // it is part of the address.
    EXPECT_THAT(message, Not(HasSubstr(kKey)));
    EXPECT_EQ(log_capture_take(), "");  // the test writes nothing to the log
}

}  // namespace
}  // namespace nimbex
