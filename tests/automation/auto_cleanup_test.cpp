// Post-upload cleanup: volumes, originals (never through links), old log files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "src/automation/auto_cleanup.h"
#include "src/core/logging_manager.h"
#include "src/utils/text_format.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

// Passes one list with every kind of path: a file named twice, a folder, a link, a missing path, a
// name that cannot be looked up, and a last file. Only files and the link itself may go.
TEST(AutoCleanup, ArchivesDeletesFilesOnlyAndLinksNotTargets) {
    ToolsTempDir d;
    const auto v1 = d.write("tmp/movie.7z.001", "1");
    const auto v2 = d.write("tmp/movie.7z.002", "2");
    const auto target = d.write("keep/target.par2", "t");
    std::filesystem::create_symlink(target, d / "tmp/link.par2");
    std::filesystem::create_directories(d / "tmp/folder");
    // 300 characters exceed the 255 bytes a Linux file name may have, so even asking for the
    // file's kind fails with errno 36.
    const std::string long_name(300, 'x');  // the kind test fails: a warning, then the next path

    log_capture_start();
    // v2 stands behind the failing name on purpose: its removal shows that one error does not end
    // the loop.
    AutoCleanup().cleanup_archives({v1, v1, d / "tmp/folder", d / "tmp/link.par2", d / "tmp/missing",
                                    d / "tmp" / long_name, v2});
    const std::string logged = log_capture_take();
    EXPECT_FALSE(std::filesystem::exists(v1));
    EXPECT_FALSE(std::filesystem::exists(v2));
    // is_symlink looks at the link itself, whereas exists() would follow it to the target and
    // still say yes.
    EXPECT_FALSE(std::filesystem::is_symlink(d / "tmp/link.par2"));
    EXPECT_EQ(slurp(target), "t");
    EXPECT_TRUE(std::filesystem::is_directory(d / "tmp/folder"));
    EXPECT_THAT(logged, HasSubstr("Cleaned: movie.7z.001"));
    EXPECT_THAT(logged, HasSubstr("Cleaned: movie.7z.002"));
    EXPECT_THAT(logged, HasSubstr("Cleanup failed: " + long_name + ": [Errno 36] File name too long"));
    // A path that is already gone is passed over without a line, which also covers the second
    // mention of v1.
    EXPECT_THAT(logged, Not(HasSubstr("missing")));

    log_capture_start();
    AutoCleanup().cleanup_archives({});
    EXPECT_EQ(log_capture_take(), "");
}

// Deletes a source folder or a single file, but only with the flag set. The link inside Show
// points to a folder outside it; recursive removal must drop the link and leave precious.bin with
// its content "p".
TEST(AutoCleanup, OriginalsOnlyWhenAskedAndNeverThroughLinks) {
    ToolsTempDir d;
    const auto outside = d.write("outside/precious.bin", "p");
    d.write("Show/ep1.mkv", "1");
    d.write("Show/sub/ep2.mkv", "2");
    std::filesystem::create_symlink(d / "outside", d / "Show/link-to-outside");
    const auto single = d.write("Film.mkv", "f");

    log_capture_start();
    // With the flag off nothing is touched or logged, whether the path exists or not.
    AutoCleanup(false).cleanup_originals(d / "Show");
    AutoCleanup(false).cleanup_originals(d / "nothing-here");
    EXPECT_EQ(log_capture_take(), "");
    EXPECT_TRUE(std::filesystem::exists(d / "Show/ep1.mkv"));

    log_capture_start();
    AutoCleanup(true).cleanup_originals(d / "Show");
    AutoCleanup(true).cleanup_originals(single);
    AutoCleanup(true).cleanup_originals(d / "gone");  // nothing deleted: nothing reported
    std::string logged = log_capture_take();
    EXPECT_FALSE(std::filesystem::exists(d / "Show"));
    EXPECT_FALSE(std::filesystem::exists(single));
    EXPECT_EQ(slurp(outside), "p");
    EXPECT_THAT(logged, HasSubstr("Original deleted: Show"));
    EXPECT_THAT(logged, HasSubstr("Original deleted: Film.mkv"));
    EXPECT_THAT(logged, Not(HasSubstr("Original deleted: gone")));

    // A link to a folder is refused and nothing behind it is touched.
    std::filesystem::create_symlink(d / "outside", d / "linked-source");
    log_capture_start();
    AutoCleanup(true).cleanup_originals(d / "linked-source");
    logged = log_capture_take();
    EXPECT_THAT(logged, HasSubstr("Original cleanup failed: "));
    EXPECT_THAT(logged, Not(HasSubstr("Original deleted")));
    EXPECT_EQ(slurp(outside), "p");
}

// Files are aged around a retention of 7 days: 8 and 30 days are due, 6 days is not. Only files
// directly in the folder count, so the 30-day-old file in sub stays.
TEST(AutoCleanup, OldLogsByRetention) {
    ToolsTempDir d;
    const double now = text::now_epoch();
    const auto set_age = [&](const std::filesystem::path& p, double days) {
        const time_t t = static_cast<time_t>(now - days * 86400);
        // Access and modification time get the same value, for example 8 * 86400 = 691200 seconds
        // before now.
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    const auto old_log = d.write("logs/old.log", "o");
    const auto hidden = d.write("logs/.old-hidden", "h");
    const auto recent = d.write("logs/recent.log", "r");
    const auto nested = d.write("logs/sub/older.log", "n");
    set_age(old_log, 8);
    set_age(hidden, 30);
    set_age(recent, 6);
    set_age(nested, 30);
    // The folder is aged last, because creating a file in it renews its modification time. Being
    // old too, it can only be spared for being a folder.
    set_age(d / "logs/sub", 30);

    log_capture_start();
    AutoCleanup(false, 7).cleanup_old_logs(d / "logs");
    // old.log and .old-hidden make the 2; a leading dot gives no protection.
    EXPECT_THAT(log_capture_take(), HasSubstr("Cleaned 2 old log/temp file(s)."));
    EXPECT_FALSE(std::filesystem::exists(old_log));
    EXPECT_FALSE(std::filesystem::exists(hidden));
    EXPECT_TRUE(std::filesystem::exists(recent));
    EXPECT_TRUE(std::filesystem::exists(nested));

    // A second run finds nothing due, and neither that nor a missing folder writes a line.
    log_capture_start();
    AutoCleanup(false, 7).cleanup_old_logs(d / "logs");
    AutoCleanup(false, 7).cleanup_old_logs(d / "no-such-folder");
    EXPECT_EQ(log_capture_take(), "");
}

}  // namespace
}  // namespace nimbex
