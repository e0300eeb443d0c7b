/*
 * Checks the parts of the forum engines that need no server: splitting a forum address into base
 * and forum id, filling post templates, and finding an engine by name. The first two are called as
 * static functions of BaseForumEngine with tables of input and expected output. Filled links are
 * also read back through parse_nzblnk, so template encoding and link parser have to change
 * together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "src/automation/forum_engines/base.h"
#include "src/automation/forum_engines/registry.h"
#include "src/automation/forum_engines/vbulletin3.h"
#include "src/utils/nzblnk_parser.h"

using namespace nimbex;

namespace {

TEST(ParseForumUrl, SplitsLikeUrlsplitAndParseQs) {
    struct Case {
        std::string url;
        std::string base;
        std::string id;
    };
    // A last path part without a slash counts as a file, so "/forum" is dropped while "/forum/"
    // stays. Without a scheme the whole text is path, hence the base starting with "://". Tabs and
    // line breaks vanish inside the address, which turns "1\t0\r" into "10", and bytes that are
    // not UTF-8 become U+FFFD.
    const std::vector<Case> cases = {
        {"https://board.example/board/forumdisplay.php?f=89", "https://board.example/board", "89"},
        {"http://h/forum/", "http://h/forum", ""},
        {"http://h/forum", "http://h", ""},
        {"http://h/", "http://h", ""},
        {"http://h", "http://h", ""},
        {"http://h/f.php?f=12&page=2", "http://h", "12"},
        {"http://h/f.php?f=3&f=4", "http://h", "3"},
        {"http://h/f.php?f=", "http://h", ""},
        {"http://h/f.php?F=3", "http://h", ""},
        {"http://h/f.php?f=1+2", "http://h", "1 2"},
        {"http://h/f.php?f=5#f=6", "http://h", "5"},
        {"http://h/f.php#x?f=6", "http://h", ""},
        {"http://h/f.php?f=&f=7", "http://h", "7"},
        {"http://h/f.php?a&f=8", "http://h", "8"},
        {"http://h/f.php?%66=9", "http://h", "9"},
        {"http://h/f.php?f=%C3%A4%FF", "http://h", "ä\xEF\xBF\xBD"},
        {"http://anna:pw@h:8080/x/y.php?f=1", "http://anna:pw@h:8080/x", "1"},
        {"HTTPS://Board.Example/X/y.php?f=1", "https://Board.Example/X", "1"},
        {"board.example/forum/forumdisplay.php?f=9", "://board.example/forum", "9"},
        {" \t\x01 http://h/a/b.php?f=89 ", "http://h/a", "89 "},
        {"http://h/a\n/b.php?f=1\t0\r", "http://h/a", "10"},
        {"http://[::1]:8080/f/x.php?f=2", "http://[::1]:8080/f", "2"},
        {"http://[fe80::1%25eth0]/f/x.php?f=2", "http://[fe80::1%25eth0]/f", "2"},
        {"http://[v1.fe]/f/x.php", "http://[v1.fe]/f", ""},
        {"", "://", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto [base, id] = BaseForumEngine::parse_forum_url(c.url);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(id, c.id);
    }
    // Brackets must pair up and hold an IPv6 address or a well-formed "v" form. An IPv4 address,
    // other text or an empty zone after "%" throws instead of giving a doubtful base.
    for (const char* bad : {"http://[::1/x", "http://::1]/x", "http://[127.0.0.1]/x", "http://[zz]/x", "http://[vz.x]/x",
                            "http://[fe80::1%]/x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(BaseForumEngine::parse_forum_url(bad), std::invalid_argument);
    }
}

// The values are awkward on purpose: title and filename contain text that looks like placeholders,
// and the password has characters with a meaning in URLs.
Json post_data() {
    Json d = Json::object();
    d["title"] = "Big Movie & Co {filename}";
    d["filename"] = "movie{password}.mkv";
    d["password"] = "p+w#=&x %41";
    d["header"] = "abc123";
    d["filesize"] = "1.5 GB";
    return d;
}

TEST(RenderTemplate, FillsInOnePass) {
    struct Case {
        std::string tpl;
        Json data;
        std::string out;
    };
    // Covers values that are not strings; null and true are expected as "None" and "True".
    Json numbers = Json::object();
    numbers["n"] = 5;
    numbers["f"] = 2.5;
    numbers["z"] = nullptr;
    numbers["b"] = true;
    // Unknown names, other letter case and blanks inside the braces leave the text as it stands.
    // In "{{title}}" only the inner pair is a placeholder, so the outer braces survive around the
    // value.
    const std::vector<Case> cases = {
        {"{title} {x}", Json::object(), "{title} {x}"},
        {"{{title}}", post_data(), "{Big Movie & Co {filename}}"},
        {"{Title} { title } {title }", post_data(), "{Title} { title } {title }"},
        // Inserted values are never filled again, whatever they hold.
        {"[b]{title}[/b] {filename}", post_data(), "[b]Big Movie & Co {filename}[/b] movie{password}.mkv"},
        {"{n}|{f}|{z}|{b}|{missing}", numbers, "5|2.5|None|True|{missing}"},
        {"no placeholders [b]x[/b]", post_data(), "no placeholders [b]x[/b]"},
        {"{header}{header}{", post_data(), "abc123abc123{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tpl);
        EXPECT_EQ(BaseForumEngine::render_template(c.tpl, c.data), c.out);
    }
}

// The same value is written in two ways: raw in the post's text, percent-encoded inside a link.
// The password stays "p+w#=&x %41" in the size tag but becomes "p%2Bw%23%3D%26x%20%2541" in the
// link, where a bare "&" or "#" would cut it short.
TEST(RenderTemplate, ValuesInsideNzblnkLinksArePercentEncodedAndReadBack) {
    const std::string tpl =
        "[hide][size=2]{password}[/size]\n[center][nzblnk]nzblnk:?t={title}&h={header}&p={password}[/nzblnk]\n"
        "NZBLNK:?t={header} {title} <a href=\"nzblnk:?p={password}\">x</a>";
    const std::string out = BaseForumEngine::render_template(tpl, post_data());
    // A link ends at a blank, a bracket or a quote. That is why the title after "NZBLNK:?t=abc123
    // " is inserted raw, although it is on the same line.
    EXPECT_EQ(out,
              "[hide][size=2]p+w#=&x %41[/size]\n"
              "[center][nzblnk]nzblnk:?t=Big%20Movie%20%26%20Co%20%7Bfilename%7D&h=abc123&p=p%2Bw%23%3D%26x%20%2541"
              "[/nzblnk]\n"
              "NZBLNK:?t=abc123 Big Movie & Co {filename} <a href=\"nzblnk:?p=p%2Bw%23%3D%26x%20%2541\">x</a>");
    // Our own reader gets the values back (it unquotes twice, so a literal "%41" cannot survive it).
    Json d = post_data();
    d["password"] = "p+w#=&x ü";
    const std::string link = BaseForumEngine::render_template("nzblnk:?t={title}&h={header}&p={password}", d);
    const auto parsed = parse_nzblnk(link);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->title, "Big Movie & Co {filename}");
    EXPECT_EQ(parsed->header, "abc123");
    EXPECT_EQ(parsed->password, "p+w#=&x ü");
}

// Each call builds a new engine that is not logged in, so two users of the registry share no
// session. The name has to match exactly, including case and blanks.
TEST(GetEngine, OnlyVBulletinByExactName) {
    auto a = get_engine("vBulletin");
    auto b = get_engine("vBulletin");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(dynamic_cast<VBulletin3Engine*>(a.get()), nullptr);
    EXPECT_EQ(a->engine_name(), "vBulletin");
    EXPECT_FALSE(a->is_logged_in());
    EXPECT_FALSE(b->is_logged_in());
    for (const char* name : {"vbulletin", "XenForo", " vBulletin", ""}) {
        try {
            get_engine(name);
            // Reached only if get_engine returned; the exception is caught by hand because its
            // text is compared too.
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown forum engine: ") + name);
        }
    }
}

}  // namespace
