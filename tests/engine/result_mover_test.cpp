#include <gtest/gtest.h>

#include <set>

#include "src/engine/usenet_downloader.h"
#include "tests/engine/download_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

TEST(ResultMover, SafeDestinationNames) {
    testing::ToolsTempDir out;
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"movie.mkv", {"movie.mkv", "movie (1).mkv", "movie (2).mkv"}},
        {"README", {"README", "README (1)"}},
        {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
        {"Show.S01", {"Show.S01", "Show (1).S01"}},
        {".hidden", {".hidden", ".hidden (1)"}},
    };
    for (const auto& [name, seq] : cases) {
        for (const auto& want : seq) {
            auto p = UsenetDownloader::_safe_dest(out.path(), name);
            EXPECT_EQ(p.filename().string(), want);
            test::write_file(p, "x");
        }
    }
}

TEST(ResultMover, StandInsForLongNamesStillFitTheFileSystem) {
    // 2-byte characters, so an odd byte budget would cut one in half.
    std::string umlauts;
    while (umlauts.size() < 250) umlauts += "\xc3\xa4";
    testing::ToolsTempDir out;
    for (const std::string& name : {umlauts.substr(0, 250) + ".mkv", umlauts.substr(0, 190) + ".x" + std::string(60, 'e')}) {
        std::set<std::string> seen;
        for (int k = 0; k < 12; ++k) {
            auto p = UsenetDownloader::_safe_dest(out.path(), name);
            const std::string got = p.filename().string();
            EXPECT_LE(got.size(), 255u) << got;
            EXPECT_EQ(got.find("\xc3 "), std::string::npos);  // no character cut in half before the counter
            if (name.size() - name.rfind('.') < 32) {
                EXPECT_EQ(got.substr(got.size() - 4), ".mkv");
            }
            EXPECT_TRUE(seen.insert(got).second);
            test::write_file(p, "x");
            ASSERT_TRUE(fs::exists(p)) << "not written: " << got.size() << " bytes";
        }
    }
}

TEST(ResultMover, MovesResultsDropsIntermediatesAndNeverOverwrites) {
    const std::vector<std::string> names = {"a.part01.rar", "a.par2", "a.vol00+01.par2", "b.7z.001", "c.zip", "c.z01",
                                            "d.r00", "e.001", "f.rar.txt", "MOVIE.RAR", "movie.mkv", ".nzbinfo"};
    for (bool keep : {false, true}) {
        testing::ToolsTempDir tmp, out;
        for (const auto& n : names) test::write_file(tmp / n, "new " + n);
        fs::create_directory(tmp / "x.rar");
        test::write_file(out / "movie.mkv", "old");
        std::vector<std::string> lines;
        auto moved = UsenetDownloader::_move_results(tmp.path(), out.path(), [&](const std::string& l) { lines.push_back(l); }, keep);
        EXPECT_FALSE(fs::exists(tmp.path()));
        EXPECT_EQ(test::read_all(out / "movie.mkv"), "old");
        EXPECT_EQ(test::read_all(out / "movie (1).mkv"), "new movie.mkv");
        EXPECT_TRUE(fs::is_directory(out / "x.rar"));
        // A hidden file is a result like any other: delivered, and named in the run log.
        EXPECT_EQ(test::read_all(out / ".nzbinfo"), "new .nzbinfo");
        const std::string hidden_line = "ℹ Versteckte Datei übernommen: .nzbinfo";
        if (!keep) {
            EXPECT_EQ(moved, (std::vector<std::string>{".nzbinfo", "e.001", "f.rar.txt", "movie (1).mkv", "x.rar"}));
            EXPECT_EQ(lines, (std::vector<std::string>{hidden_line, "⚠ Duplikat: movie.mkv → movie (1).mkv",
                                                       "🗑 8 Zwischendatei(en) bereinigt."}));
        } else {
            EXPECT_EQ(moved.size(), 13u);
            EXPECT_TRUE(fs::exists(out / "a.part01.rar"));
            EXPECT_EQ(lines, (std::vector<std::string>{hidden_line, "⚠ Duplikat: movie.mkv → movie (1).mkv"}));
        }
    }
    UsenetDownloader::_cleanup_temp_dir("/nonexistent/nimbex/temp");  // gone already: nothing happens
}

}  // namespace
}  // namespace nimbex
