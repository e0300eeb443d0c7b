#include "src/utils/instance_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// Instances sharing one base keep their own folders; a sweep removes only what an ended instance
// left (its lock free, or its lock file gone) and nothing else in the base.
TEST(InstanceFolder, SweepRemovesOnlyFoldersWhoseOwnerIsGone) {
    testing::ToolsTempDir tmp;
    const fs::path base = tmp.path();
    auto live = std::make_unique<InstanceFolder>(base);
    InstanceFolder other(base);
    EXPECT_NE(live->path(), other.path());
    EXPECT_EQ(live->path().parent_path(), base);
    struct stat st {};
    ASSERT_EQ(::lstat(live->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    tmp.write(fs::relative(live->path() / "task_1" / "a.7z.001", base).string(), "live volume");

    fs::path ended_path;
    {
        InstanceFolder ended(base);  // a crash: the lock goes, the folder stays
        tmp.write(fs::relative(ended.path() / "task_1" / "a.7z.001", base).string(), "left over");
        ended.leave();
        ended_path = ended.path();
    }
    fs::create_directories(base / "run-nolockfile" / "task_2");
    fs::create_directories(base / "kept" / "Show");
    fs::create_directories(base / "task_3");
    tmp.write("run-abc.txt", "not ours to judge");

    const auto removed = InstanceFolder::sweep_orphans(base);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_FALSE(fs::exists(ended_path));
    EXPECT_FALSE(fs::exists(ended_path.string() + ".lock"));
    EXPECT_FALSE(fs::exists(base / "run-nolockfile"));
    EXPECT_TRUE(fs::exists(live->path() / "task_1" / "a.7z.001"));
    EXPECT_TRUE(fs::exists(other.path()));
    for (const char* stays : {"kept/Show", "task_3", "run-abc.txt"}) EXPECT_TRUE(fs::exists(base / stays)) << stays;

    // The owner's end takes its folder and lock file with it.
    const fs::path live_path = live->path();
    live.reset();
    EXPECT_FALSE(fs::exists(live_path));
    EXPECT_FALSE(fs::exists(live_path.string() + ".lock"));
    EXPECT_TRUE(InstanceFolder::sweep_orphans(base).empty());
}

}  // namespace
}  // namespace nimbex
