/*
 * Builds Usenet articles from a spec and a piece of data and checks what would go over the wire.
 * The tests decode the finished article again and compare its headers, its yEnc lines and its data
 * with the spec, so an error in either the text or the encoding shows. The helpers for subjects,
 * Latin-1 text, dot stuffing, addresses and dates are also checked alone. Subject and filename
 * stay UTF-8 in the returned item, while the article itself carries Latin-1.
 */
#include "src/engine/article_builder.h"

#include <gtest/gtest.h>

#include <set>

#include "src/engine/yenc_encoder.h"
#include "tests/engine/upload_test_util.h"

using namespace nimbex;

namespace {

ArticleSpec spec_for(int64_t file_num, int64_t total_files, int64_t seg, int64_t segs, int64_t size) {
    ArticleSpec s;
    s.poster = "Poster <p@example.invalid>";
    s.newsgroups = {"alt.binaries.test", "alt.binaries.boneless"};
    s.filename = "vol.7z.001";
    s.file_num = file_num;
    s.total_files = total_files;
    s.seg_num = seg;
    s.file_segments = segs;
    s.file_size = size;
    return s;
}

// Accepts lower case only, and an empty text passes, so the caller checks the length first.
bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

}  // namespace

TEST(ArticleBuilder, SubjectCountersArePaddedToTheirTotals) {
    struct Case {
        int64_t file_num, total_files, seg, segs;
        const char* counters;
    };
    // Each counter is as wide as its total: file 3 of 12 becomes 03, segment 7 of 150 becomes 007,
    // and 1 of 9 stays one digit. The number at the end is the size of the whole file.
    const Case cases[] = {
        {3, 12, 7, 150, "[03/12] - \"vol.7z.001\" yEnc (007/150) 5"},
        {1, 9, 1, 1, "[1/9] - \"vol.7z.001\" yEnc (1/1) 5"},
        {1, 100, 10, 10, "[001/100] - \"vol.7z.001\" yEnc (10/10) 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_subject(spec_for(c.file_num, c.total_files, c.seg, c.segs, 5)), c.counters);
}

TEST(ArticleBuilder, WireFormOfOneArticle) {
    // yEnc adds 42, so 4 becomes 46, the dot. Escaping adds another 64, which gives 110, the
    // letter n, hence the "=n" looked for below.
    std::string chunk = "hello\x04world";  // byte 4 shifts to "." and is escaped
    ArticleSpec s = spec_for(2, 3, 2, 2, 1000 + static_cast<int64_t>(chunk.size()));
    // The offset counts from zero and the =ypart line from one, both ends included: 11 bytes from
    // offset 1000 are begin=1001 end=1011.
    s.offset = 1000;
    ArticleItem item = build_article(s, chunk);

    EXPECT_EQ(item.bytes, static_cast<int64_t>(item.article.size()));
    EXPECT_EQ(item.raw_bytes, static_cast<int64_t>(chunk.size()));
    EXPECT_EQ(item.number, 2);
    EXPECT_EQ(item.filename, "vol.7z.001");
    ASSERT_EQ(item.message_id.size(), 32u + 1 + 12);
    EXPECT_TRUE(is_hex(item.message_id.substr(0, 32)));
    EXPECT_EQ(item.message_id.substr(32), "@nimbex.local");
    // In a UUID written without dashes, the digit at index 12 is the version.
    EXPECT_EQ(item.message_id[12], '4');  // version 4

    auto part = test::decode_article(item.article);
    const std::vector<std::string> order = {"From", "Newsgroups", "Subject", "Message-ID", "Date", "User-Agent"};
    EXPECT_EQ(part.header_order, order);
    EXPECT_EQ(part.headers["From"], "Poster <p@example.invalid>");
    EXPECT_EQ(part.headers["Newsgroups"], "alt.binaries.test,alt.binaries.boneless");
    EXPECT_EQ(part.headers["Subject"], "[2/3] - \"vol.7z.001\" yEnc (2/2) 1011");
    EXPECT_EQ(part.headers["Message-ID"], "<" + item.message_id + ">");
    EXPECT_EQ(part.headers["User-Agent"], "Nimbex/1.0");
    const std::string& date = part.headers["Date"];
    // The date is that of the run, so only its length and ending are compared.
    EXPECT_EQ(date.size(), std::string("Wed, 16 Dec 2026 19:20:00 GMT").size()) << date;
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
    EXPECT_EQ(part.ybegin, "=ybegin part=2 total=2 line=128 size=1011 name=vol.7z.001");
    EXPECT_EQ(part.ypart, "=ypart begin=1001 end=1011");
    EXPECT_EQ(part.yend, "=yend size=11 part=2 pcrc32=" + test::crc_hex(part.crc));
    EXPECT_EQ(part.data, chunk);
    // The article ends with the CR LF of the =yend line.
    EXPECT_EQ(item.article.substr(item.article.size() - 2), "\r\n");
    EXPECT_NE(item.article.find("=n"), std::string::npos);

    ArticleItem other = build_article(s, chunk);
    EXPECT_NE(other.message_id, item.message_id);
}

TEST(ArticleBuilder, HeaderTextIsLatin1WithQuestionMarksForOtherCharacters) {
    ArticleSpec s = spec_for(1, 1, 1, 1, 3);
    s.filename = "caf\xc3\xa9 \xe6\x97\xa5.bin";  // "café 日.bin"
    ArticleItem item = build_article(s, "abc");
    EXPECT_EQ(item.filename, s.filename);
    EXPECT_NE(item.subject.find("caf\xc3\xa9"), std::string::npos);
    auto part = test::decode_article(item.article);
    EXPECT_EQ(part.headers["Subject"], "[1/1] - \"caf\xe9 ?.bin\" yEnc (1/1) 3");
    EXPECT_EQ(test::field(part.ybegin, "name"), "caf\xe9 ?.bin");

    // Each invalid byte gives one question mark, while the four bytes of the emoji in the next
    // line are one character and give just one.
    EXPECT_EQ(to_latin1("a\xff\xfe"), "a??");  // invalid UTF-8 bytes
    EXPECT_EQ(to_latin1("\xc2\xa0\xf0\x9f\x98\x80"), "\xa0?");
}

TEST(ArticleBuilder, RefusesHeaderValuesThatWouldChangeTheHeader) {
    // The plus turns each lambda into a plain function pointer, which gives the list a single
    // element type. A bare line feed, as in the poster, has to be refused just like CR LF.
    for (auto change : {+[](ArticleSpec& s) { s.filename = "a\r\nX-Evil: 1"; },
                        +[](ArticleSpec& s) { s.poster = "p\n"; },
                        +[](ArticleSpec& s) { s.newsgroups = {"alt.test\r\n.."}; }}) {
        ArticleSpec s = spec_for(1, 1, 1, 1, 3);
        change(s);
        EXPECT_THROW(build_article(s, "abc"), std::invalid_argument);
    }
}

TEST(ArticleBuilder, DotStuffingDoublesLeadingDotsOnly) {
    struct Case {
        std::string in, out;
    };
    // In NNTP a line with a single dot ends the article, so a dot at the start of a line is
    // doubled: "." becomes ".." and ".." becomes "...". Dots elsewhere in a line stay as they are.
    const Case cases[] = {
        {"a\r\n.b\r\n", "a\r\n..b\r\n"},
        {"a.b\r\nc.\r\n", "a.b\r\nc.\r\n"},
        {"x\r\n..\r\n.\r\n", "x\r\n...\r\n..\r\n"},
        {"", ""},
    };
    // Copied on purpose, since dot_stuff changes its argument in place.
    for (auto c : cases) {
        dot_stuff(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(ArticleBuilder, RandomEmailAndDate) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string e = random_email();
        size_t at = e.find('@');
        ASSERT_EQ(at, 12u) << e;
        EXPECT_EQ(e.substr(0, 12).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
        std::string domain = e.substr(13);
        EXPECT_EQ(std::count(domain.begin(), domain.end(), '.'), 1) << domain;
        seen.insert(e);
    }
    // Asks for clearly varying addresses but allows a few repeats among the 50.
    EXPECT_GT(seen.size(), 45u);
    EXPECT_EQ(rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(rfc5322_date(1798225200), "Fri, 25 Dec 2026 19:00:00 GMT");
}
