/*
 * Checks the file-system helpers against real files: whole-file replacement, private folders,
 * emptying a work folder, and the errno and path an OsError carries. Each test builds its own
 * ToolsTempDir, so an entry count sees only what that test made. Modes are read back through
 * mode_of, and links are planted where a helper might follow them, with content behind some that
 * must survive. Some cases depend on the effective user: handing files to another owner needs
 * root, while the refusal of "/" is tried only without it.
 */
#include "src/utils/secure_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/utils/os_error.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is never followed to its target's mode. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a stray one fails a comparison with 0700. If lstat
// fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(SecureFs, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    testing::ToolsTempDir tmp;
    const auto p = tmp / "settings.json";
    // A plain create with 0644 under this mask would end as 0600. The mask belongs to the whole
    // process, so it is put back right after the write.
    const mode_t old_mask = ::umask(077);
    atomic_write_file(p, "first", 0644);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(p), 0644u);  // the mode is set exactly, whatever the umask
    // The length is explicit because a bare literal would end at the nul: 6 + 1 + 8 = 15 bytes.
    // With no mode given, the file must drop from 0644 to 0600.
    atomic_write_file(p, std::string("second\0with nul", 15));
    EXPECT_EQ(read_file(p), std::string("second\0with nul", 15));
    EXPECT_EQ(mode_of(p), 0600u);
    atomic_write_file(p, "");
    EXPECT_EQ(read_file(p), "");
    // Counted before the link case adds more entries: settings.json must be the only one.
    EXPECT_EQ(paths::list_dir(tmp.path()).size(), 1u);

    // A link at the target is replaced, its target left alone.
    const auto target = tmp.write("target", "keep");
    fs::create_symlink(target, tmp / "link");
    atomic_write_file(tmp / "link", "new");
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(paths::is_symlink(tmp / "link"));
}

TEST(SecureFs, AtomicWriteFailuresThrowAndClean) {
    testing::ToolsTempDir tmp;
    EXPECT_THROW(atomic_write_file(tmp / "no" / "such" / "file", "x"), OsError);
    fs::create_directory(tmp / "dir");
    try {
        // The target's parent exists here, so the failure comes late, at the rename, when there is
        // a temporary file to clean up.
        atomic_write_file(tmp / "dir", "x");  // rename over a folder
        FAIL();
    } catch (const OsError& e) {
        EXPECT_EQ(e.err(), EISDIR);
    }
    // The one entry is "dir" itself.
    EXPECT_EQ(paths::list_dir(tmp.path()).size(), 1u);  // no temporary file left
}

TEST(SecureFs, EnsurePrivateDir) {
    testing::ToolsTempDir tmp;
    const auto deep = tmp / "a" / "b" / "c";
    ensure_private_dir(deep);
    EXPECT_EQ(mode_of(deep), 0700u);
    // Parents made on the way down must be private too, not just the last folder.
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    // fs::permissions replaces the mode by default, so this sets 0744 and the next call has group
    // and other bits to remove.
    fs::permissions(deep, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ensure_private_dir(deep);  // existing: tightened
    EXPECT_EQ(mode_of(deep), 0700u);

    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    tmp.write("file", "x");
    // The link is refused even though it leads to a real folder of our own.
    for (const char* bad : {"link", "file"}) {
        try {
            ensure_private_dir(tmp / bad);
            FAIL() << bad;
        } catch (const OsError& e) {
            EXPECT_EQ(e.err(), EEXIST) << bad;
        }
    }
    // Skipped as root, who owns "/": the call could then accept the folder and tighten its mode.
    if (::geteuid() != 0) {
        try {
            ensure_private_dir("/");  // owned by root
            FAIL();
        } catch (const OsError& e) {
            EXPECT_EQ(e.err(), EEXIST);
        }
    }
}

// Only a link we own to a folder we own is followed; every other link stays refused.
TEST(SecureFs, EnsurePrivateDataDirFollowsOnlyOurOwnLink) {
    testing::ToolsTempDir tmp;
    fs::create_directory(tmp / "ours");
    // Mode 0704, so the later check for 0700 proves that the folder behind the link was tightened.
    fs::permissions(tmp / "ours", fs::perms::owner_all | fs::perms::others_read);
    tmp.write("file", "x");
    fs::create_directory(tmp / "theirs");
    // The refusal names its reason.
    struct Case { const char* link; fs::path target; bool ok; const char* reason = ""; };
    std::vector<Case> cases = {{"to-ours", tmp / "ours", true},
                               {"dangling", tmp / "missing", false, "a link to a missing place"},
                               {"to-file", tmp / "file", false, "a link to something that is not a folder"}};
    // Giving a file to another user needs privilege, so these two cases run only as root.
    if (::geteuid() == 0) {
        // Another user's folder, and another user's link to our folder.
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        cases.push_back({"to-theirs", tmp / "theirs", false, "a link to a folder owned by another user"});
        // Same target as "to-ours", so only the owner of the link can cause the refusal.
        cases.push_back({"their-link", tmp / "ours", false, "a link owned by another user"});
    }
    for (const auto& c : cases) {
        fs::create_directory_symlink(c.target, tmp / c.link);
        if (std::string(c.link) == "their-link") {
            // lchown changes the link itself; chown would follow it and give "ours" away instead.
            ASSERT_EQ(::lchown((tmp / c.link).c_str(), 65534, 65534), 0);
        }
        if (c.ok) {
            EXPECT_NO_THROW(ensure_private_data_dir(tmp / c.link)) << c.link;
            EXPECT_EQ(mode_of(c.target), 0700u) << c.link;
        } else {
            try {
                ensure_private_data_dir(tmp / c.link);
                ADD_FAILURE() << c.link;
            } catch (const OsError& e) {
                EXPECT_EQ(e.err(), EEXIST) << c.link;
                // The message starts with the link's own path, not its target's, and ends with the
                // reason from the table.
                EXPECT_EQ(e.what(), (tmp / c.link).string() + " cannot be used: it is " + c.reason);
            }
        }
    }
    // A real folder is handled as ensure_private_dir does.
    ensure_private_data_dir(tmp / "new" / "data");
    EXPECT_EQ(mode_of(tmp / "new" / "data"), 0700u);
}

TEST(SecureFs, MakeFreshPrivateDirEmptiesWithoutFollowingLinks) {
    testing::ToolsTempDir tmp;
    const auto outside = tmp / "outside";
    fs::create_directory(outside);
    tmp.write("outside/precious", "keep");

    // Neither "shm" nor "task" exists yet, so the first call has to create both.
    const auto work = tmp / "shm" / "task";
    make_fresh_private_dir(work);
    EXPECT_TRUE(paths::list_dir(work).empty());
    tmp.write("shm/task/old", "left over");
    fs::create_directory_symlink(outside, work / "escape");
    make_fresh_private_dir(work);
    EXPECT_TRUE(paths::list_dir(work).empty());
    EXPECT_EQ(mode_of(work), 0700u);
    // A delete that walked through "escape" would have taken this file with it.
    EXPECT_EQ(read_file(outside / "precious"), "keep");

    // The folder itself replaced by a link: the link goes, the target stays.
    paths::remove_tree(work);
    fs::create_directory_symlink(outside, work);
    make_fresh_private_dir(work);
    EXPECT_FALSE(paths::is_symlink(work));
    EXPECT_EQ(read_file(outside / "precious"), "keep");
}

TEST(SecureFs, ReadFileErrors) {
    testing::ToolsTempDir tmp;
    try {
        read_file(tmp / "missing");
        FAIL();
    } catch (const OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
        EXPECT_EQ(e.filename(), (tmp / "missing").string());
    }
    // On Linux a folder can be opened for reading and only the read fails, so a successful open
    // must not count as success.
    EXPECT_THROW(read_file(tmp.path()), OsError);
}

}  // namespace
}  // namespace nimbex
