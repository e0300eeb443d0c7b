/*
 * Checks how file names are sorted into PAR2 files, archive volumes and later RAR parts, and how
 * volume names are split into base and digits. The first test runs each short name through the
 * functions and through regular expressions and expects the same answer. The second uses names of
 * several hundred thousand characters, where the expected answers are written out by hand because
 * the expressions could not be run on them.
 */
#include "src/engine/archive_names.h"

#include <regex>

#include <gtest/gtest.h>

namespace nimbex {
namespace {

namespace an = archive_names;

// The suffix tests give what the download's name patterns always meant; the patterns serve as
// the oracle on short names.
TEST(ArchiveNames, AgreeWithThePatternsOnShortNames) {
    const std::regex par2(R"(\.par2$|\.vol\d+.*\.par2$)", std::regex::icase);
    const std::regex volume(R"(\.(7z|7z\.\d+|rar|r\d+|part\d+\.rar|zip|z\d+)$)", std::regex::icase);
    const std::regex sevenz(R"(\.7z\.(\d+)$)", std::regex::icase);
    const std::regex rar(R"(\.part(\d+)\.rar$)", std::regex::icase);
    const std::regex rar_first(R"(\.part0*1\.rar$)", std::regex::icase);
    // Most names sit just beside a pattern: a missing digit, a letter among digits, upper case, a
    // suffix in the middle, or nothing but the suffix.
    const char* names[] = {
        "a.par2", "A.PAR2", "a.vol00+01.par2", "My.Volume.par2", "a.par2.txt", "par2", ".par2", "a.par",
        "b.7z", "b.7Z", "b.7z.001", "b.7z.1", "b.7z.", "b.7z.0x1", "x.7z.001.par2", "c.rar", "c.RAR", "c.r00",
        "c.r", "c.r0a", "c.part01.rar", "c.part1.rar", "c.part001.rar", "c.PART10.RAR", "c.part.rar",
        "c.part0.rar", "c.part00.rar", "d.zip", "d.z01", "d.z", "e.001", "f.rar.txt", "rar", "7z", ".7z.001",
        "k3x9.7z.0001", "movie.mkv", "", ".", "a.b.c.z99999999999999999999",
    };
    for (const std::string name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(an::is_par2(name), std::regex_search(name, par2));
        EXPECT_EQ(an::is_archive_volume(name), std::regex_search(name, volume));
        EXPECT_EQ(an::is_intermediate(name), std::regex_search(name, par2) || std::regex_search(name, volume));
        std::smatch m;
        auto v7 = an::split_7z_volume(name);
        // This search also fills m for the comparisons below. The assertion ends the test on a
        // mismatch, so m holds a match whenever v7 has a value.
        ASSERT_EQ(v7.has_value(), std::regex_search(name, m, sevenz));
        if (v7) {
            EXPECT_EQ(std::string(v7->digits), m[1].str());
            EXPECT_EQ(std::string(v7->base), m.prefix().str());
        }
        auto vr = an::split_rar_part(name);
        ASSERT_EQ(vr.has_value(), std::regex_search(name, m, rar));
        if (vr) {
            EXPECT_EQ(std::string(vr->digits), m[1].str());
            EXPECT_EQ(std::string(vr->base), m.prefix().str());
        }
        // "Later" means any part number but 1, with leading zeros ignored: c.part001.rar is not
        // later, c.PART10.RAR is, and so is c.part00.rar.
        EXPECT_EQ(an::is_later_rar_part(name), vr.has_value() && !std::regex_search(name, rar_first));
    }
}

TEST(ArchiveNames, VeryLongNamesAreJudgedWithoutRecursion) {
    // A pattern engine that recurses per character overflows the stack on names like these.
    const std::string long_name(400000, 'x');
    EXPECT_TRUE(an::is_par2(long_name + ".vol" + std::string(1000, '1') + ".par2"));
    EXPECT_TRUE(an::is_archive_volume(long_name + ".7z." + std::string(200000, '9')));
    auto v = an::split_rar_part(long_name + ".part" + std::string(200000, '0') + "1.rar");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->base.size(), long_name.size());
    EXPECT_FALSE(an::is_later_rar_part(long_name + ".part" + std::string(200000, '0') + "1.rar"));
    EXPECT_FALSE(an::is_intermediate(long_name));
}

}  // namespace
}  // namespace nimbex
