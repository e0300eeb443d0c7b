#include "src/utils/nzblnk_parser.h"

#include <gtest/gtest.h>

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
        {"nzblnk:?t=100%2525", "100%", "", "", ""},
        {"nzblnk:?t=50%25", "50%", "", "", ""},
        {"nzblnk:?t=x=y", "x=y", "", "", ""},
        {"nzblnk:?t=a;h=b", "a;h=b", "", "", ""},
        {"nzblnk:?t=a#b", "a#b", "", "", ""},
        {"nzblnk:?%74=K&&h=H", "K", "H", "", ""},
        {"nzblnk:?t=%C3%A4", "\xC3\xA4", "", "", ""},
        {"nzblnk:?t=%FF", "\xEF\xBF\xBD", "", "", ""},
        {"  nzblnk:?t=A\n", "A", "", "", ""},
        {"\xC2\xA0nzblnk:?t=A\xE3\x80\x80", "A", "", "", ""},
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

}  // namespace
}  // namespace nimbex
