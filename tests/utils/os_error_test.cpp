#include "src/utils/os_error.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace nimbex {
namespace {

TEST(OsError, TextHasTheFamiliarForm) {
    struct Case { int err; std::string f1, f2; const char* want; };
    const Case cases[] = {
        {ENOENT, "/in/a.bin", "", "[Errno 2] No such file or directory: '/in/a.bin'"},
        {EXDEV, "/a", "/b", "[Errno 18] Invalid cross-device link: '/a' -> '/b'"},
        {EACCES, "", "", "[Errno 13] Permission denied"},
        {ENOENT, "it's", "", "[Errno 2] No such file or directory: \"it's\""},
        {ENOENT, "a'\"b", "", "[Errno 2] No such file or directory: 'a\\'\"b'"},
        {ENOENT, "new\nline\\", "", "[Errno 2] No such file or directory: 'new\\nline\\\\'"},
        {EEXIST, "/x", "", "[Errno 17] File exists: '/x'"},
    };
    for (const auto& c : cases) {
        const OsError e(c.err, c.f1, c.f2);
        EXPECT_STREQ(e.what(), c.want);
        EXPECT_EQ(e.err(), c.err);
        EXPECT_EQ(e.filename(), c.f1);
    }
    EXPECT_EQ(OsError(ENOSPC).strerror_text(), "No space left on device");
}

TEST(OsError, FromErrnoAndFromFilesystemError) {
    errno = ENOTDIR;
    const OsError a = OsError::from_errno("/p");
    EXPECT_STREQ(a.what(), "[Errno 20] Not a directory: '/p'");

    try {
        std::filesystem::rename("/nonexistent-nimbex/x", "/nonexistent-nimbex/y");
        FAIL() << "rename should fail";
    } catch (const std::filesystem::filesystem_error& fe) {
        const OsError b = OsError::from(fe);
        EXPECT_EQ(b.err(), ENOENT);
        EXPECT_STREQ(b.what(),
                     "[Errno 2] No such file or directory: '/nonexistent-nimbex/x' -> '/nonexistent-nimbex/y'");
    }
}

}  // namespace
}  // namespace nimbex
