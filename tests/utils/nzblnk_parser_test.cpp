#include "src/utils/nzblnk_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "src/automation/forum_engines/base.h"
#include "src/core/logging_manager.h"

namespace nimbex {
namespace {

TEST(NzblnkParser, AcceptedFormsAndDecoding) {
    struct Case {
        std::string in;
        std::string title, header, password, group;
    };
    const Case cases[] = {
        {"NZBLNK:?t=A", "A", "", "", ""},
        {"nzblnk:t=A&h=B", "A", "B", "", ""},
        {"nzblnk:?t=A&h=B", "A", "B", "", ""},
        {"nzblnk://?t=A&h=B", "A", "B", "", ""},
        {"nzblnk://t=A&h=B", "A", "B", "", ""},
        {"nzblnk:??t=A&h=B&p=pw&g=alt.bin", "A", "B", "pw", "alt.bin"},
        {"nzblnk:?t=A&t=B", "A", "", "", ""},
        {"nzblnk:?h=X&p=", "", "X", "", ""},
        {"nzblnk:?t=a+b", "a b", "", "", ""},
        {"nzblnk:?t=a%2Bb", "a+b", "", "", ""},
        // Decoded once, as every NZBLNK reader decodes: an escape written for the value stays.
        {"nzblnk:?t=100%2525", "100%25", "", "", ""},
        {"nzblnk:?t=50%25", "50%", "", "", ""},
        {"nzblnk:?h=H&p=p%2541", "", "H", "p%41", ""},
        {"nzblnk:?t=x=y", "x=y", "", "", ""},
        {"nzblnk:?t=a;h=b", "a;h=b", "", "", ""},
        {"nzblnk:?t=a#b", "a#b", "", "", ""},
        {"nzblnk:?%74=K&&h=H", "K", "H", "", ""},
        {"nzblnk:?t=%C3%A4", "\xC3\xA4", "", "", ""},
        {"nzblnk:?t=%FF", "\xEF\xBF\xBD", "", "", ""},
        {"  nzblnk:?t=A\n", "A", "", "", ""},
        {"\xC2\xA0nzblnk:?t=A\xE3\x80\x80", "A", "", "", ""},
        // Names show no control character; the password is as written.
        {"nzblnk:?t=two%0Alines%E2%80%AE&h=a%00b%7F&p=p%0Aw", "two_lines_", "a_b_", "p\nw", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_nzblnk(c.in);
        ASSERT_TRUE(r.has_value()) << c.in;
        EXPECT_EQ(r->title, c.title) << c.in;
        EXPECT_EQ(r->header, c.header) << c.in;
        EXPECT_EQ(r->password, c.password) << c.in;
        EXPECT_EQ(r->group, c.group) << c.in;
    }
}

TEST(NzblnkParser, RejectsAndWarnsWithoutThePassword) {
    for (const char* in : {"", "   ", "nzb:?t=A", "nzblnk:///?t=A", "nzblnk:?T=A", "nzblnk:?t=&h=&p=&g=", "nzblnk:?"})
        EXPECT_FALSE(parse_nzblnk(in).has_value()) << in;

    log_capture_start();
    std::string longlink = "nzblnk:?p=topsecret&x=" + std::string(100, 'y');
    EXPECT_FALSE(parse_nzblnk(longlink).has_value());
    EXPECT_TRUE(parse_nzblnk("nzblnk:?h=X&p=hidden").has_value());
    std::string logged = log_capture_take();
    EXPECT_EQ(logged.find("topsecret"), std::string::npos);
    EXPECT_EQ(logged.find("hidden"), std::string::npos);
    EXPECT_NE(logged.find("NZBLNK: Missing both title and header in: nzblnk:?p=***&x=yyy"), std::string::npos);
    EXPECT_EQ(logged.find(std::string(80, 'y')), std::string::npos);  // cut at 80 characters
    EXPECT_NE(logged.find("NZBLNK parsed: title='', header='X...', password=***"), std::string::npos);

    // Every form of the password key, with or without "?", never reaches the log.
    for (const char* in : {"nzblnk:p=topsecret1&x=1", "nzblnk://p=topsecret2", "nzblnk:?%70=topsecret3",
                           "nzblnk:?x=1&p=top secret4&y=2", "NZBLNK:?%70=topsecret5"}) {
        EXPECT_FALSE(parse_nzblnk(in).has_value()) << in;
        logged = log_capture_take();
        EXPECT_EQ(logged.find("topsecret"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("secret4"), std::string::npos) << logged;
        EXPECT_NE(logged.find("=***"), std::string::npos) << logged;
    }
    log_capture_stop();
}

// A link the posting template renders reads back exactly what went in, whatever the values hold
// ("%" with hex digits, "+", "&", "=", "#", blanks, non-ASCII).
TEST(NzblnkParser, RenderedLinksReadBackWhatWasRendered) {
    static const std::vector<std::string> pieces = {"%", "%41", "%2", "+", "&", "=", "#", "?", " ", "a", "Z", "9",
                                                    "{{", "}}", ".", "/", "\xC3\xA4", "\xE2\x82\xAC", "p=", "%%"};
    std::mt19937 rng(42);
    auto value = [&](size_t min_len) {
        std::string v;
        const size_t n = min_len + rng() % 8;
        for (size_t i = 0; i < n; ++i) v += pieces[rng() % pieces.size()];
        return v;
    };
    for (int round = 0; round < 500; ++round) {
        // Blanks at the ends of the whole link are trimmed by readers: the values start and end inside.
        const std::string title = fmt::format("t{}t", value(0)), header = fmt::format("h{}h", value(0)),
                          password = value(1);
        const std::string link = BaseForumEngine::render_template("[nzblnk]nzblnk:?t={title}&h={header}&p={password}[/nzblnk]",
                                                                  Json{{"title", title}, {"header", header}, {"password", password}});
        const size_t start = link.find("nzblnk:"), end = link.find("[/nzblnk]");
        const auto r = parse_nzblnk(link.substr(start, end - start));
        ASSERT_TRUE(r.has_value()) << link;
        EXPECT_EQ(r->title, title) << link;
        EXPECT_EQ(r->header, header) << link;
        EXPECT_EQ(r->password, password) << link;
    }
}

}  // namespace
}  // namespace nimbex
