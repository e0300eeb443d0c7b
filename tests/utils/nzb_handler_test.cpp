// The password tag in the NZB file name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/utils/nzb_handler.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

TEST(NZBHandler, TaggedNamesTable) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"movie.nzb", "s3cret", "movie {{ s3cret }}.nzb"},
        {"movie.nzb", "", "movie {{  }}.nzb"},
        {"movie.nzb", "with blank #+=", "movie {{ with blank #+= }}.nzb"},
        {"x.part1.nzb", "pw", "x.part1 {{ pw }}.nzb"},
        {"a.b.nzb", "pw", "a.b {{ pw }}.nzb"},
    };
    for (const auto& [name, pw, expected] : cases) EXPECT_EQ(NZBHandler::tagged_name(name, pw), expected);
}

TEST(NZBHandler, MovesIntoNewFolderReplacingAndLogsMasked) {
    ToolsTempDir dir;
    const auto nzb = dir.write("in/movie.nzb", "<nzb/>");
    dir.write("out/deep/movie {{ pw#1 }}.nzb", "old");
    log_capture_start();
    const auto dest = NZBHandler::tag_with_password(nzb, "pw#1", dir / "out/deep");
    const std::string logged = log_capture_take();
    EXPECT_EQ(dest, dir / "out/deep/movie {{ pw#1 }}.nzb");
    EXPECT_EQ(slurp(dest), "<nzb/>");
    EXPECT_FALSE(std::filesystem::exists(nzb));
    EXPECT_THAT(logged, HasSubstr("NZB tagged: movie {{ *** }}.nzb"));
    EXPECT_THAT(logged, Not(HasSubstr("pw#1")));

    // In its own folder the move is a rename in place; a brand-new folder is created with parents.
    const auto local = dir.write("in/show.nzb", "s");
    EXPECT_EQ(NZBHandler::tag_with_password(local, "x", dir / "in"), dir / "in/show {{ x }}.nzb");
    const auto other = dir.write("in/other.nzb", "o");
    EXPECT_TRUE(std::filesystem::exists(NZBHandler::tag_with_password(other, "x", dir / "new/a/b")));
}

TEST(NZBHandler, RefusedPasswordsAndMissingFilesLeaveTheNzb) {
    ToolsTempDir dir;
    const auto nzb = dir.write("movie.nzb", "n");
    log_capture_start();
    EXPECT_THROW(NZBHandler::tag_with_password(nzb, "a/b", dir / "out"), std::invalid_argument);
    EXPECT_THROW(NZBHandler::tag_with_password(nzb, std::string("a\0b", 3), dir / "out"), std::invalid_argument);
    EXPECT_EQ(log_capture_take(), "");
    EXPECT_TRUE(std::filesystem::exists(nzb));
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    EXPECT_ANY_THROW(NZBHandler::tag_with_password(dir / "missing.nzb", "pw", dir / "out"));
    dir.write("file-not-dir", "x");
    EXPECT_ANY_THROW(NZBHandler::tag_with_password(nzb, "pw", dir / "file-not-dir/sub"));
    EXPECT_TRUE(std::filesystem::exists(nzb));
}

TEST(NZBHandler, MovesAcrossFileSystems) {
    // /dev/shm is a tmpfs: a different file system from the usual temporary folder.
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    ToolsTempDir shm("/dev/shm");
    ToolsTempDir dir;
    const auto nzb = shm.write("movie.nzb", "content");
    dir.write("movie {{ pw }}.nzb", "older");
    const auto dest = NZBHandler::tag_with_password(nzb, "pw", dir.path());
    EXPECT_EQ(slurp(dest), "content");
    EXPECT_FALSE(std::filesystem::exists(nzb));
}

}  // namespace
}  // namespace nimbex
