// Copying the user's static files into an upload's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "src/automation/auto_inject.h"
#include "src/core/logging_manager.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

// The constructor filters the list once and keeps its order.
TEST(AutoInject, KeepsOnlyExistingFilesAndLinksToThem) {
    ToolsTempDir d;
    const auto nfo = d.write("static/info.nfo", "nfo");
    std::filesystem::create_directories(d / "static/folder");
    std::filesystem::create_symlink(nfo, d / "static/link.nfo");
    std::filesystem::create_symlink(d / "static/gone", d / "static/dangling");
    AutoInject inj({nfo.string(), (d / "static/missing").string(), (d / "static/folder").string(),
                    (d / "static/link.nfo").string(), (d / "static/dangling").string(), nfo.string()});
    // Of six paths three remain: info.nfo, link.nfo and info.nfo again. The missing path, the
    // folder and the dangling link drop out; duplicates do not.
    ASSERT_EQ(inj.files().size(), 3u);
    // The link keeps its own path rather than the target's, so the copy will later bear the link's
    // name.
    EXPECT_EQ(inj.files()[1], d / "static/link.nfo");

    log_capture_start();
    EXPECT_TRUE(AutoInject().inject(d.path()).empty());
    EXPECT_EQ(log_capture_take(), "");
}

// Three files go into a folder that already has a readme.txt. The two others are copied with mode
// and times, and the upload's own file wins over the injected one.
TEST(AutoInject, CopiesWithMetadataAndNeverReplaces) {
    ToolsTempDir d;
    const auto nfo = d.write("static/info.nfo", "nfo");
    const auto readme = d.write("static/readme.txt", "read me");
    const auto linked = d.write("static/real.txt", "linked");
    std::filesystem::create_symlink(linked, d / "static/links.txt");
    ::chmod(nfo.c_str(), 0640);
    // The two times differ, so a copy that mixed up access and modification time would be noticed.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    ::utimensat(AT_FDCWD, nfo.c_str(), times, 0);
    d.write("Movie.2024/readme.txt", "user's own readme");  // a file of the upload itself

    AutoInject inj({nfo.string(), readme.string(), (d / "static/links.txt").string()});
    log_capture_start();
    const auto copied = inj.inject(d / "Movie.2024");
    const std::string logged = log_capture_take();

    // The result lists destination paths of successful copies only, in the order of the list;
    // readme.txt is therefore absent.
    EXPECT_EQ(copied, (std::vector<std::filesystem::path>{d / "Movie.2024/info.nfo", d / "Movie.2024/links.txt"}));
    EXPECT_EQ(slurp(d / "Movie.2024/readme.txt"), "user's own readme");
    EXPECT_EQ(slurp(d / "Movie.2024/links.txt"), "linked");
    // A link is followed when copying: the upload gets a real file with the content, not a link to
    // a path outside it.
    EXPECT_FALSE(std::filesystem::is_symlink(d / "Movie.2024/links.txt"));
    struct stat st {};
    ASSERT_EQ(::stat((d / "Movie.2024/info.nfo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_THAT(logged, HasSubstr("Injected: info.nfo"));
    // Errno 17 is EEXIST: an existing destination is an error for that file and never a reason to
    // overwrite.
    EXPECT_THAT(logged, HasSubstr("Inject failed for readme.txt: [Errno 17] File exists: '" +
                                  (d / "Movie.2024/readme.txt").string() + "'"));
    EXPECT_THAT(logged, HasSubstr("Auto-injected 2 file(s) into Movie.2024"));

    // The same file named twice: the second copy meets the first and fails.
    AutoInject twice({nfo.string(), nfo.string()});
    // A missing target folder is not created, so no copy succeeds.
    EXPECT_EQ(twice.inject(d / "static/folder-not-there").size(), 0u);
    std::filesystem::create_directories(d / "twice");
    EXPECT_EQ(twice.inject(d / "twice").size(), 1u);
}

// Each failure costs one file and one warning, and the remaining files are still tried.
TEST(AutoInject, FailuresAreWarningsPerFile) {
    ToolsTempDir d;
    const auto a = d.write("static/a.nfo", "a");
    const auto b = d.write("static/b.nfo", "b");
    AutoInject inj({a.string(), b.string()});
    std::filesystem::remove(a);  // vanished after the list was set
    std::filesystem::create_directories(d / "target");
    log_capture_start();
    // a.nfo passed the constructor's check and fails only at the copy, while b.nfo after it still
    // arrives.
    EXPECT_EQ(inj.inject(d / "target"), std::vector<std::filesystem::path>{d / "target/b.nfo"});
    EXPECT_THAT(log_capture_take(), HasSubstr("Inject failed for a.nfo: [Errno 2] No such file or directory"));

    // A target that is a file, or missing: every copy fails, no INFO line.
    const auto file_target = d.write("plain-file", "x");
    log_capture_start();
    EXPECT_TRUE(inj.inject(file_target).empty());
    EXPECT_TRUE(inj.inject(d / "missing").empty());
    const std::string logged = log_capture_take();
    // A plain file used as a folder in a path makes the system answer ENOTDIR, whose text is
    // looked for here.
    EXPECT_THAT(logged, HasSubstr("Not a directory"));
    EXPECT_THAT(logged, Not(HasSubstr("Auto-injected")));
    EXPECT_FALSE(std::filesystem::exists(d / "missing"));

    // A source already in the target is its own destination: refused, file untouched.
    AutoInject self({(d / "target/b.nfo").string()});
    EXPECT_TRUE(self.inject(d / "target").empty());
    // Opening the destination for writing with truncation would have emptied the source, so the
    // content is checked as well as the result.
    EXPECT_EQ(slurp(d / "target/b.nfo"), "b");
}

}  // namespace
}  // namespace nimbex
