/*
 * Runs the renaming of split archive volumes on real files in a temporary folder and compares the
 * resulting names, their order and the log lines. Volumes of one kind take the stem of the
 * lowest-numbered one and keep their own number, so that a set with differing names becomes one
 * series. The result lists other files first, then the .7z volumes, then the RAR parts, with
 * volumes sorted by number.
 */
#include <gtest/gtest.h>

#include "src/engine/usenet_downloader.h"
#include "tests/engine/download_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

struct SplitCase {
    const char* what;
    std::vector<std::string> files;  // in input order; each holds its own name as content
    std::vector<std::string> want;   // result names, in result order
    std::vector<std::string> lines;  // log lines
};

// In "never over an existing file", r2.7z.002 becomes r1.7z.002; r3.7z.001 and r4.7z.002 would
// need r1.7z.001 and r1.7z.002, both taken, so they keep their names and 1 rename is logged. In
// "long numbers", 0001 shrinks to 001 but 1000 keeps four digits: three is a minimum width, and
// for RAR parts it is two.
TEST(SplitNames, RenamesVolumesToTheFirstStem) {
    const SplitCase cases[] = {
        {"empty", {}, {}, {}},
        {"single volume", {"a.7z.001"}, {"a.7z.001"}, {}},
        {"obfuscated set", {"z.7z.003", "y.7z.002", "x.7z.001", "n.nfo"},
         {"n.nfo", "x.7z.001", "x.7z.002", "x.7z.003"}, {"🔄 2 Split-Parts umbenannt (→ x.7z.*)"}},
        {"consistent set", {"movie.7z.002", "movie.7z.001"}, {"movie.7z.001", "movie.7z.002"}, {}},
        {"widths", {"a.7z.1", "b.7z.2"}, {"a.7z.001", "a.7z.002"}, {"🔄 2 Split-Parts umbenannt (→ a.7z.*)"}},
        {"long numbers", {"v.7z.0001", "v.7z.1000"}, {"v.7z.001", "v.7z.1000"}, {"🔄 1 Split-Parts umbenannt (→ v.7z.*)"}},
        {"gap stays", {"a.7z.001", "b.7z.003"}, {"a.7z.001", "a.7z.003"}, {"🔄 1 Split-Parts umbenannt (→ a.7z.*)"}},
        {"case of the ending", {"A.7Z.001", "B.7Z.002"}, {"A.7z.001", "A.7z.002"}, {"🔄 2 Split-Parts umbenannt (→ A.7z.*)"}},
        {"rar", {"k.part1.rar", "m.part2.rar", "v.x"}, {"v.x", "k.part01.rar", "k.part02.rar"},
         {"🔄 2 RAR-Parts umbenannt (→ k.part*.rar)"}},
        {"both kinds", {"r.part2.rar", "s.7z.002", "q.part1.rar", "t.7z.001"},
         {"t.7z.001", "t.7z.002", "q.part01.rar", "q.part02.rar"},
         {"🔄 1 Split-Parts umbenannt (→ t.7z.*)", "🔄 2 RAR-Parts umbenannt (→ q.part*.rar)"}},
        {"never over an existing file", {"r1.7z.001", "r2.7z.002", "r3.7z.001", "r4.7z.002"},
         {"r1.7z.001", "r3.7z.001", "r1.7z.002", "r4.7z.002"}, {"🔄 1 Split-Parts umbenannt (→ r1.7z.*)"}},
        {"not volumes", {"x.7z.001.par2", "y.r00", "z.rar"}, {"x.7z.001.par2", "y.r00", "z.rar"}, {}},
    };
    for (const auto& c : cases) {
        // Each case gets a new folder, since names such as a.7z.001 come back in several cases and
        // a leftover would block a rename.
        testing::ToolsTempDir dir;
        std::vector<fs::path> in;
        for (const auto& n : c.files) {
            test::write_file(dir / n, n);
            in.push_back(dir / n);
        }
        std::vector<std::string> lines;
        auto out = UsenetDownloader::_fix_split_names(in, [&](const std::string& l) { lines.push_back(l); });
        std::vector<std::string> names;
        for (const auto& p : out) {
            names.push_back(p.filename().string());
            EXPECT_TRUE(fs::exists(p)) << c.what << " " << p;
        }
        EXPECT_EQ(names, c.want) << c.what;
        EXPECT_EQ(lines, c.lines) << c.what;
        // No file lost: every original content is still somewhere.
        size_t count = 0;
        for (auto& e : fs::directory_iterator(dir.path())) count += fs::is_regular_file(e) ? 1 : 0;
        // A rename that overwrote another volume would leave fewer files than were written.
        EXPECT_EQ(count, c.files.size()) << c.what;
    }
}

TEST(SplitNames, AVanishedVolumeKeepsItsPath) {
    testing::ToolsTempDir dir;
    test::write_file(dir / "a.7z.001", "1");
    test::write_file(dir / "c.7z.003", "3");
    std::vector<fs::path> in = {dir / "a.7z.001", dir / "b.7z.002", dir / "c.7z.003"};
    auto out = UsenetDownloader::_fix_split_names(in, [](const std::string&) {});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], dir / "b.7z.002");
    // The missing 002 does not stop the set: 003 still takes the stem of 001.
    EXPECT_EQ(out[2], dir / "a.7z.003");
}

}  // namespace
}  // namespace nimbex
