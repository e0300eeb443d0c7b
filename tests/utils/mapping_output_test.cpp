// The per-session mapping export: exact content over several calls, privacy, failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "src/core/logging_manager.h"
#include "src/utils/mapping_output.h"
#include "src/utils/text_format.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::HasSubstr;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

class MappingOutputTest : public ::testing::Test {
protected:
    void SetUp() override { MappingOutput::reset_session_for_tests(); }
    ToolsTempDir dir;
};

TEST_F(MappingOutputTest, ContentOverTwoCalls) {
    // 2026-04-22 19:46:00 local time
    struct tm t {};
    t.tm_year = 126; t.tm_mon = 3; t.tm_mday = 22; t.tm_hour = 19; t.tm_min = 46; t.tm_isdst = -1;
    const double created = static_cast<double>(mktime(&t));
    const double uploaded = created + 65;

    log_capture_start();
    const auto first = MappingOutput::write_archive_export(dir / "a/b", "Film Ä", "x7Kq2", "pw1",
                                                           {"a.b.c", "d.e.f"}, created, uploaded,
                                                           "Film Ä {{ pw1 }}.nzb");
    const std::string name = first.filename().string();
    EXPECT_THAT(name, ::testing::MatchesRegex("nimbex_export_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.txt"));
    auto lines = lines_of(slurp(first));
    ASSERT_EQ(lines.size(), 8u + 9u);
    EXPECT_EQ(lines[0], std::string(60, '='));
    EXPECT_EQ(lines[1], "       NIMBEX DURUDOVO \u2013 ARCHIV EXPORT");
    EXPECT_EQ(lines[2], std::string(60, '='));
    EXPECT_THAT(lines[3], ::testing::StartsWith("  Session Start : "));
    EXPECT_THAT(lines[4], ::testing::StartsWith("  Erstellt      : "));
    EXPECT_EQ(lines[5], "  Eintr\u00e4ge      : 1");
    EXPECT_EQ(lines[6], std::string(60, '='));
    EXPECT_EQ(lines[7], "");
    const std::vector<std::string> block = {
        "  Originalname  : Film Ä",         "  Archivname    : x7Kq2",
        "  Passwort      : pw1",            "  Newsgroup     : a.b.c,d.e.f",
        "  Erstellt      : 2026-04-22 19:46:00", "  Hochgeladen   : 2026-04-22 19:47:05",
        "  NZB-Datei     : Film Ä {{ pw1 }}.nzb", "", ""};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.end()), block);
    // The session stamp in the name is the session start of line 4.
    const std::string stamp = lines[3].substr(18);
    EXPECT_EQ(name, "nimbex_export_" + stamp.substr(0, 10) + "_" + stamp.substr(11, 2) + "-" + stamp.substr(14, 2) +
                        "-" + stamp.substr(17, 2) + ".txt");
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds passwords

    const auto second = MappingOutput::write_archive_export(dir / "a/b", "Show", "Zz9", "", {}, created, uploaded,
                                                            "Show {{  }}.nzb");
    EXPECT_EQ(second, first);
    lines = lines_of(slurp(second));
    ASSERT_EQ(lines.size(), 8u + 2 * 9u);
    EXPECT_EQ(lines[3].substr(18), stamp);
    EXPECT_EQ(lines[5], "  Eintr\u00e4ge      : 2");
    EXPECT_EQ(lines[8], "  Originalname  : Film Ä");
    EXPECT_EQ(lines[17], "  Originalname  : Show");
    EXPECT_EQ(lines[19], "  Passwort      : ");
    EXPECT_EQ(lines[20], "  Newsgroup     : \u2014");
    EXPECT_EQ(lines[24], "");
    EXPECT_EQ(lines[25], "");
    EXPECT_THAT(log_capture_take(), HasSubstr("Archive export updated: 2 entries \u2192 " + name));
}

TEST_F(MappingOutputTest, FailuresKeepOrDropTheEntryAsDocumented) {
    const double now = text::now_epoch();
    dir.write("blocker", "file");
    // The folder cannot be made: nothing recorded.
    EXPECT_ANY_THROW(MappingOutput::write_archive_export(dir / "blocker/sub", "A", "a", "p", {"g"}, now, now, "A.nzb"));
    // A missing time: nothing recorded.
    EXPECT_THROW(MappingOutput::write_archive_export(dir / "ok", "B", "b", "p", {"g"}, std::nan(""), now, "B.nzb"),
                 std::invalid_argument);
    // The file name is taken by a folder: the write fails but the entry stays for the next call.
    const auto path = MappingOutput::write_archive_export(dir / "ok", "C", "c", "p", {"g"}, now, now, "C.nzb");
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_ANY_THROW(MappingOutput::write_archive_export(dir / "ok", "D", "d", "p", {"g"}, now, now, "D.nzb"));
    std::filesystem::remove(path);
    MappingOutput::write_archive_export(dir / "ok", "E", "e", "p", {"g"}, now, now, "E.nzb");
    const auto lines = lines_of(slurp(path));
    EXPECT_EQ(lines[5], "  Eintr\u00e4ge      : 3");
    EXPECT_EQ(lines.size(), 8u + 3 * 9u);
    EXPECT_EQ(lines[8], "  Originalname  : C");
    EXPECT_EQ(lines[17], "  Originalname  : D");
    EXPECT_EQ(lines[26], "  Originalname  : E");
}

TEST_F(MappingOutputTest, NeverOverwritesAnEarlierRunsFile) {
    const double now = text::now_epoch();
    const auto path = MappingOutput::write_archive_export(dir.path(), "A", "a", "p", {}, now, now, "A.nzb");
    // A new run that began in the same second finds the earlier run's file and keeps it.
    MappingOutput::reset_session_for_tests();
    const std::string earlier = slurp(path);
    const auto next = MappingOutput::write_archive_export(dir.path(), "B", "b", "p", {}, now, now, "B.nzb");
    EXPECT_NE(next, path);
    EXPECT_EQ(slurp(path), earlier);
}

}  // namespace
}  // namespace nimbex
