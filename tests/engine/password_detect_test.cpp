#include "src/engine/nzb_reader.h"
#include "src/engine/password_detect.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nimbex {
namespace {

TEST(PasswordDetect, NamePatternsInOrder) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/x/Movie.2020 {{ s3cr3t }}.nzb", "s3cr3t"},
        {"a {first} b {{second}}.nzb", "second"},
        {"show [1080p].nzb", std::nullopt},
        {"show [2021].nzb", std::nullopt},
        {"show [1080P].nzb", "1080P"},
        {"show [ 2021 ].nzb", "2021"},
        {"show [x264-GRP].nzb", "x264-GRP"},
        {"show [tag] more.nzb", std::nullopt},
        {"film (PW=abc).nzb", "abc"},
        {"film (pw_abc).nzb", "abc"},
        {"film (pw: abc).nzb", std::nullopt},
        {"film (Pass - x y).nzb", "x y"},
        {"film.pw=secret.more.nzb", "secret"},
        {"film_PASS-word1 x.nzb", "word1"},
        {"film-passAb1!.nzb", "Ab1!"},
        {"film-passAb1.nzb", std::nullopt},
        {"film-PASSAb1!.nzb", std::nullopt},
        {"film {{   }}.nzb", ""},
        {"plain.nzb", std::nullopt},
        // A tag that runs into a link's password is none; one that holds the word alone is.
        {"/in/Show [secret nzblnk:?p=x].nzb", std::nullopt},
        {"/in/Show%20%5Bsecret%20nzblnk%3A%3Fp%3Dx%5D.nzb", std::nullopt},
        {"/in/Show {2024 nzblnk:?t=a&p=pass}word.nzb", std::nullopt},
        {"/in/Show [secret nzblnk:x].nzb", "secret nzblnk:x"},
        // The file name of an address with no path holds its user info, which starts before the last "/".
        {"https://bob:pa{ss@idx}.nzb", std::nullopt},
        {"https://bob%3Apa{ss@idx}.nzb", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(detect_password(path), want) << path;
}

TEST(PasswordDetect, CandidatesCollectEveryPattern) {
    EXPECT_EQ(password_candidates_from_name("a {{one}} [two].nzb"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(password_candidates_from_name("a {{ }}.nzb").empty());
    // The name decoded once first, then as written: a password may hold a "%".
    EXPECT_EQ(password_candidates_from_name("a {{p%41}}.nzb"), (std::vector<std::string>{"pA", "p%41"}));
    // Neither reading offers a tag that runs into a link's password.
    EXPECT_TRUE(password_candidates_from_name("a {x nzblnk:?p=y} {{z}}.nzb").empty());
    EXPECT_TRUE(password_candidates_from_name("a %7Bx nzblnk%3A%3Fp%3Dy%7D {{z}}.nzb").empty());
}

TEST(PasswordDetect, TagsLeaveTheNameTheResultFolderGets) {
    const std::pair<const char*, const char*> cases[] = {
        {"Show {{ pw }}", "Show"},
        {"Show {{pw}} Part 2", "Show Part 2"},
        {"A \t{{x}} B {{y}}", "A B"},
        {"{{}}Name", "}Name"},
        {"Show {{ a}}b }}", "Showb }}"},
        {"Show {{ open", "Show {{ open"},
        {"Show { pw }", "Show"},
        {"Show [x264-GRP]", "Show"},
        {"Show (pw=abc) 2", "Show 2"},
        {"Show.pw=abc.x", "Show.x"},
        {"Show-passAb1!", "Show"},
        {"Pct%20%7B%7Bsecret%7D%7D", "Pct"},
        // Controls become "_": what a line break kept from being a tag goes as one.
        {"Show {{ p\nw }} x", "Show x"},
        {"Line\nbreak\x7f \u202Etxt", "Line_break_ _txt"},
        {"Sep\u2028Par\u2029Nel\u0085Csi\u009BBom\uFEFFZwj\u200D", "Sep_Par_Nel_Csi_Bom_Zwj_"},
        {"Show {{ p\u2028w }} x {{\u0085}}", "Show x"},
        // Cut where each tag stands as written: nothing decoded is left.
        {"..%2F..%2Fx %7B%7B..%2Fpw%7D%7D", "..%2F..%2Fx"},
        {"Dbl%20%257B%257BPw%257D%257D", "Dbl%20%257B%257BPw%257D%257D"},
        {"a%0A%7B%7Bb%7D%7D c", "a c"},
        // What a link's password holds stays: no tag ends in it.
        {"Show [secret nzblnk:?p=x]", "Show [secret nzblnk:?p=x]"},
        {"Show %7Bx nzblnk%3A%3Fp%3Dy%7D {{z}}", "Show %7Bx nzblnk%3A%3Fp%3Dy%7D {{z}}"},
        {"Show [secret nzblnk:x]", "Show"},
    };
    for (const auto& [stem, want] : cases) EXPECT_EQ(strip_password_tags(stem), want) << stem;
}

TEST(PasswordDetect, HeadMetaAndMask) {
    auto dir = std::filesystem::temp_directory_path() / ("pwdetect_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.nzb") << "<nzb><head><meta type=\"Password\">m3ta</meta></head></nzb>";
    std::ofstream(dir / "bad.nzb") << "<nzb><head>";
    EXPECT_EQ(nzb_meta_password(dir / "a.nzb"), "m3ta");
    EXPECT_EQ(nzb_meta_password(dir / "bad.nzb"), std::nullopt);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(_mask_pw(std::nullopt), "***");
    EXPECT_EQ(_mask_pw(""), "***");
    EXPECT_EQ(_mask_pw("ab"), "***");
    EXPECT_EQ(_mask_pw("abc"), "a*c");
    EXPECT_EQ(_mask_pw("pässwort"), "p******t");
}

}  // namespace
}  // namespace nimbex
