/*
 * Tests that pin down the contract of the path helpers: splitting and cleaning names, testing
 * containment, expanding the home folder, and moving, renaming, listing and removing entries on
 * disk. The text-only helpers run over tables of input and wanted output, mostly streaming the
 * input into the failure message so that a bad row can be found. The disk tests build their own
 * tree in a ToolsTempDir, and several helpers then check each other's results. Two things reach
 * beyond that folder: the move test also writes to /dev/shm under names carrying the process id,
 * and the last test changes HOME for the whole process.
 */
#include "src/utils/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/utils/os_error.h"
#include "src/utils/secure_fs.h"
#include "tests/support/name_controls.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::paths {
namespace {

using nimbex::testing::ToolsTempDir;

// The last dot splits stem from suffix, except where it begins or ends the name, so ".bashrc" and
// "a." have no suffix. Trailing slashes and "." parts are dropped first: "a/./" is named "a". In
// each row stem plus suffix gives the name back.
TEST(Paths, NameStemSuffix) {
    struct Case { const char* p; const char* name; const char* stem; const char* suffix; };
    const Case cases[] = {
        {"dir/", "dir", "dir", ""},
        {"/a/b/file.tar.gz", "file.tar.gz", "file.tar", ".gz"},
        {"/", "", "", ""},
        {"", "", "", ""},
        {".bashrc", ".bashrc", ".bashrc", ""},
        {"a.", "a.", "a.", ""},
        {"x/..", "..", "..", ""},
        {"a/./", "a", "a", ""},
        {"Movie.2024.mkv", "Movie.2024.mkv", "Movie.2024", ".mkv"},
        {"noext", "noext", "noext", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name(c.p), c.name) << c.p;
        EXPECT_EQ(stem(c.p), c.stem) << c.p;
        EXPECT_EQ(suffix(c.p), c.suffix) << c.p;
    }
}

// exists, is_file and is_dir follow a link to its target, while is_symlink looks at the entry
// itself. For "dangling" that gives exists false and is_symlink true, so code asking whether a
// name is taken must check both.
TEST(Paths, KindChecksTreatDanglingLinksAsMissing) {
    ToolsTempDir tmp;
    const auto file = tmp.write("f", "x");
    std::filesystem::create_directory(tmp / "d");
    std::filesystem::create_symlink(file, tmp / "link_f");
    std::filesystem::create_symlink(tmp / "d", tmp / "link_d");
    std::filesystem::create_symlink(tmp / "gone", tmp / "dangling");
    struct Case { const char* n; bool exists, file, dir, link; };
    const Case cases[] = {
        {"f", true, true, false, false},       {"d", true, false, true, false},
        {"link_f", true, true, false, true},   {"link_d", true, false, true, true},
        {"dangling", false, false, false, true}, {"missing", false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto p = tmp / c.n;
        // The qualifier is needed: with a std::filesystem::path argument, lookup also finds the
        // std functions called exists and is_symlink. is_file and is_dir have no namesake there.
        EXPECT_EQ(paths::exists(p), c.exists) << c.n;
        EXPECT_EQ(is_file(p), c.file) << c.n;
        EXPECT_EQ(is_dir(p), c.dir) << c.n;
        EXPECT_EQ(paths::is_symlink(p), c.link) << c.n;
    }
    EXPECT_FALSE(paths::exists(""));
}

// The same-folder part comes first because it can run anywhere. GTEST_SKIP leaves the test body,
// so everything after the two skips can rely on /dev/shm being there and on another device.
TEST(Paths, MoveWithinAndAcrossFileSystems) {
    ToolsTempDir tmp;
    tmp.write("a", "data a");
    move_path(tmp / "a", tmp / "b");
    EXPECT_FALSE(paths::exists(tmp / "a"));
    EXPECT_EQ(read_file(tmp / "b"), "data a");
    EXPECT_THROW(move_path(tmp / "missing", tmp / "c"), OsError);

    // Across file systems (a tmpfs): a tree with a link is copied, links kept, source gone.
    if (!is_dir("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    struct stat a {}, b {};
    ASSERT_EQ(::stat(tmp.path().c_str(), &a), 0);
    ASSERT_EQ(::stat("/dev/shm", &b), 0);
    // rename(2) works only within one file system. With equal device numbers the move could be a
    // plain rename and the copying checked below would not be exercised.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
    std::filesystem::create_directories(tmp / "tree" / "sub");
    tmp.write("tree/sub/f", "inner");
    ::chmod((tmp / "tree" / "sub" / "f").c_str(), 0640);
    // The target is relative, so it still resolves after the tree has moved. The check on
    // read_symlink below wants the same text back, not a path rewritten to the old or new place.
    std::filesystem::create_symlink("sub/f", tmp / "tree" / "rel_link");
    const std::filesystem::path dst = std::filesystem::path("/dev/shm") / ("nimbex-kit-move-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left. A missing path is fine
    // here, since remove_tree reports success for it.
    remove_tree(dst);
    move_path(tmp / "tree", dst);
    EXPECT_FALSE(paths::exists(tmp / "tree"));
    EXPECT_EQ(read_file(dst / "sub" / "f"), "inner");
    EXPECT_TRUE(paths::is_symlink(dst / "rel_link"));
    EXPECT_EQ(std::filesystem::read_symlink(dst / "rel_link"), "sub/f");
    struct stat fs {};
    ASSERT_EQ(::stat((dst / "sub" / "f").c_str(), &fs), 0);
    EXPECT_EQ(fs.st_mode & 0777, 0640u);
    // And one file back, replacing nothing left behind.
    move_path(dst / "sub" / "f", tmp / "back");
    EXPECT_EQ(read_file(tmp / "back"), "inner");
    EXPECT_EQ(list_dir(tmp.path()).size(), 2u);  // b and back, no temporary names
    EXPECT_TRUE(remove_tree(dst));

    // A file with a hole (a download that lacks a part) keeps the hole: no zeros are written.
    const std::filesystem::path sparse_dst =
        std::filesystem::path("/dev/shm") / ("nimbex-kit-sparse-" + std::to_string(::getpid()));
    remove_tree(sparse_dst);
    {
        const int fd = ::open((tmp / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Makes a 256 MiB file without writing data. The three bytes written next, at 100 MiB,
        // leave a hole on both sides, so the copy has to find data in the middle and also keep the
        // length past the last byte written.
        ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
        ASSERT_EQ(::pwrite(fd, "mid", 3, 100 << 20), 3);
        ::close(fd);
    }
    move_path(tmp / "sparse", sparse_dst);
    struct stat sp {};
    ASSERT_EQ(::stat(sparse_dst.c_str(), &sp), 0);
    EXPECT_EQ(sp.st_size, 256 << 20);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. The limit of
    // 1 MiB is 2048 units; a copy that wrote the zeros out would take 524288.
    EXPECT_LT(sp.st_blocks * 512LL, 1LL << 20);
    EXPECT_EQ(sp.st_mode & 0777, 0600u);
    std::string mid(3, '\0');
    const int fd = ::open(sparse_dst.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, mid.data(), 3, 100 << 20), 3);
    ::close(fd);
    EXPECT_EQ(mid, "mid");
    EXPECT_TRUE(remove_tree(sparse_dst));

    // A stop ends a copy also between entries that hold no data (a folder of links and an empty
    // file): nothing of it is left, the source stays whole.
    std::filesystem::create_directories(tmp / "links" / "sub");
    tmp.write("links/sub/empty", "");
    std::filesystem::create_symlink("sub/empty", tmp / "links" / "l");
    int asked = 0;
    try {
        // The callback answers false twice and true from the third call on, so move_path must ask
        // at least three times in a tree without a byte of data. If it asked only while copying
        // file contents, the move would finish and reach ADD_FAILURE. That macro does not leave
        // the test, so the checks on leftovers still run.
        move_path(tmp / "links", dst, {}, [&] { return ++asked > 2; });
        ADD_FAILURE() << "the copy was not stopped";
    } catch (const OsError& e) {
        EXPECT_EQ(e.err(), ECANCELED);
    }
    EXPECT_FALSE(paths::exists(dst));
    // Searches for dst's name anywhere in an entry's name, which also catches a temporary name
    // built by adding a prefix or suffix to it.
    for (const auto& p : list_dir("/dev/shm"))
        EXPECT_EQ(p.filename().string().find(dst.filename().string()), std::string::npos) << p;
    EXPECT_TRUE(paths::is_symlink(tmp / "links" / "l"));
    EXPECT_TRUE(paths::is_file(tmp / "links" / "sub" / "empty"));
}

// The limit counts bytes, not characters. The extension's length is taken off first: 255 minus the
// 4 bytes of ".mkv" leaves 251 for the stem. An overlong extension is treated as part of the name
// and cut with it.
TEST(Paths, FitNameCutsAtACharacterAndKeepsTheExtension) {
    // Builds 150 characters of two bytes each, so every odd offset falls inside a character. With
    // ".bin" the stem may have 251 bytes and drops to 250; without an extension, 255 drops to 254.
    std::string e300;
    while (e300.size() < 300) e300 += "\xc3\xa9";
    struct Case {
        std::string name;
        size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"short.mkv", 255, "short.mkv"},
        {std::string(300, 'a') + ".mkv", 255, std::string(251, 'a') + ".mkv"},
        {e300 + ".bin", 255, e300.substr(0, 250) + ".bin"},  // 251 would cut a character
        {e300 + "." + std::string(40, 'x'), 255, e300.substr(0, 254)},  // no extension that long
        {std::string(300, 'a'), 10, std::string(10, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_name(c.name, c.max), c.want) << c.name.size();
    // When not even the first character fits, the result is empty rather than half a character.
    EXPECT_EQ(utf8_byte_prefix("\xc3\xa9x", 1), "");
    EXPECT_EQ(utf8_byte_prefix("\xc3\xa9x", 2), "\xc3\xa9");
}

// A plain rename(2) would silently replace the target. Here a taken name must give EEXIST and
// leave both files with their contents, so a caller can try another name with the same source.
TEST(Paths, RenameNoReplace) {
    ToolsTempDir tmp;
    tmp.write("src", "new");
    tmp.write("dst", "old");
    try {
        rename_noreplace(tmp / "src", tmp / "dst");
        FAIL();
    } catch (const OsError& e) {
        EXPECT_EQ(e.err(), EEXIST);
    }
    EXPECT_EQ(read_file(tmp / "dst"), "old");
    EXPECT_EQ(read_file(tmp / "src"), "new");
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
    // paths::exists reports false for this name, so a check with it before the rename would not
    // notice the link.
    EXPECT_THROW(rename_noreplace(tmp / "src", tmp / "dangling"), OsError);  // a dangling link is a name too
    rename_noreplace(tmp / "src", tmp / "free");
    EXPECT_EQ(read_file(tmp / "free"), "new");
    EXPECT_FALSE(paths::exists(tmp / "src"));
}

// A link met during removal is deleted as an entry and its target is left alone. The links sit at
// the top of the tree, inside a read-only folder and on a plain file, all pointing into "outside",
// whose files must survive.
TEST(Paths, RemoveTreeNeverFollowsLinks) {
    ToolsTempDir tmp;
    std::filesystem::create_directories(tmp / "outside" / "deep");
    tmp.write("outside/deep/precious", "keep");
    tmp.write("outside/top", "keep");
    std::filesystem::create_directories(tmp / "work" / "a" / "b" / "c");
    tmp.write("work/a/b/c/f", "x");
    tmp.write("work/a/g", "x");
    std::filesystem::create_directory_symlink(tmp / "outside", tmp / "work" / "dirlink");
    std::filesystem::create_directory_symlink(tmp / "outside" / "deep", tmp / "work" / "a" / "b" / "deeplink");
    std::filesystem::create_symlink(tmp / "outside" / "top", tmp / "work" / "filelink");
    ::chmod((tmp / "work" / "a" / "b").c_str(), 0500);  // a read-only folder of ours

    // Deleting an entry needs write permission on the folder holding it. For an ordinary user, "c"
    // and "deeplink" inside the 0500 folder can go only once remove_tree has made that folder
    // writable.
    EXPECT_TRUE(remove_tree(tmp / "work"));
    // exists alone would also be false for a dangling link left at this path, hence the second
    // check.
    EXPECT_FALSE(paths::is_symlink(tmp / "work") || paths::exists(tmp / "work"));
    EXPECT_EQ(read_file(tmp / "outside" / "deep" / "precious"), "keep");
    EXPECT_EQ(read_file(tmp / "outside" / "top"), "keep");

    // The path itself a link to a folder: only the link goes.
    std::filesystem::create_directory_symlink(tmp / "outside", tmp / "toplink");
    EXPECT_TRUE(remove_tree(tmp / "toplink"));
    EXPECT_FALSE(paths::is_symlink(tmp / "toplink"));
    EXPECT_TRUE(paths::exists(tmp / "outside" / "top"));

    // The result tells whether the path is gone, not whether something was deleted, so a missing
    // path counts as success. A plain file is accepted as well as a folder.
    EXPECT_TRUE(remove_tree(tmp / "missing"));
    EXPECT_TRUE(remove_tree(tmp / "outside" / "top"));
    EXPECT_FALSE(paths::exists(tmp / "outside" / "top"));
}

// Cleaning either yields a usable single component or nothing. Nothing is returned when the
// trimmed text is empty, "." or "..", since replacing characters cannot make a name of these;
// "..." is an ordinary name and stays.
TEST(Paths, SafeComponent) {
    struct Case { std::string in; std::optional<std::string> want; };
    // Trimming comes before replacing: the tab ending "  padded name \t" vanishes instead of
    // becoming "_". A name of one control between spaces is trimmed to that control and then
    // becomes "_". Strings with a NUL byte are built with an explicit length, because the
    // constructor from a literal alone would stop at the NUL.
    const Case cases[] = {
        {"movie.mkv", "movie.mkv"},
        {"  padded name \t", "padded name"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"a\\b", "a_b"},
        {std::string("nul\0x", 5), "nul_x"},
        {"bell\x07", "bell_"},
        {"del\x7f", "del_"},
        {"/", "_"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {" .. ", std::nullopt},
        {"...", "..."},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // Every control, multi-byte ones included, is one "_"; a name of controls alone is a name.
        {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
        {"two\u2028lines\u2029x\u0085y\u009Bz", "two_lines_x_y_z"},
        {"\uFEFFbom\u200Bzw\u200Dj\u200C", "_bom_zw_j_"},
        {" \u202E ", "_"},
        {"\u2028..", "_.."},
        // Invisible and format characters, and the Hangul fillers, are "_" too.
        {"Wj\u2060x Shy\u00ADx Tag\U000E0001\U000E0041\U000E007Fx", "Wj_x Shy_x Tag___x"},
        {"\u3164\u115F\u1160\uFFA0", "____"},
        // Bytes that are not UTF-8 are U+FFFD, as an address decodes them: a lone C1 byte, a cut
        // separator, an overlong form.
        {"lone\x85\x9b", "lone\uFFFD\uFFFD"},
        {"cut\xe2\x80", "cut\uFFFD"},
        {"long\xe0\x80\x8a", "long\uFFFD\uFFFD\uFFFD"},
        {"u+2027\u2027 u+202F\u202F u+2070\u2070 u+00A0\u00A0 u+3165\u3165",
         "u+2027\u2027 u+202F\u202F u+2070\u2070 u+00A0\u00A0 u+3165\u3165"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_component(c.in), c.want) << c.in;
        // is_safe_component must agree with safe_component: a name is safe exactly when cleaning
        // returns it unchanged. A row that wants nullopt is therefore unsafe.
        EXPECT_EQ(is_safe_component(c.in), c.want && *c.want == c.in) << c.in;
    }
}

// One rule for every name: each code point a name must not carry becomes "_", bytes that are not
// UTF-8 U+FFFD, every other code point stays, in a name to show and in a path component alike.
TEST(Paths, EveryControlAndNothingElseIsReplaced) {
    for (char32_t code = 1; code <= 0x10FFFF; ++code) {
        // Surrogates are not characters of their own and have no valid UTF-8 form, so they cannot
        // be part of this round.
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        const std::string ch = testing::utf8_of(code);
        const bool control = testing::is_name_control(code);
        // The letters on both sides keep the tested character away from the ends, where
        // safe_component would trim a space instead of keeping it.
        const std::string name = "a" + ch + "b";
        // ASSERT stops at the first wrong code point; EXPECT could print a failure for each of
        // more than a million. The cast makes the stream show the code as a hex number.
        ASSERT_EQ(replace_controls(name), control ? "a_b" : name) << std::hex << uint32_t(code);
        // safe_component also turns both separators into "_", so the control rule alone does not
        // predict its result for them.
        if (code == '/' || code == '\\') continue;
        ASSERT_EQ(safe_component(name), control ? "a_b" : name) << std::hex << uint32_t(code);
        ASSERT_EQ(is_safe_component(name), !control) << std::hex << uint32_t(code);
    }
    for (const auto& bad : testing::not_utf8()) {
        const std::string name = "a" + bad.bytes + "b";
        EXPECT_EQ(replace_controls(name), "a" + bad.shown + "b") << bad.label;
        EXPECT_EQ(safe_component(name), "a" + bad.shown + "b") << bad.label;
        EXPECT_FALSE(is_safe_component(name)) << bad.label;
    }
}

// Each code point becomes one "_", however many bytes it takes: the four embedding controls in the
// second row are twelve bytes and give four underscores. An empty string stays empty here, where
// safe_component returns nullopt.
TEST(Paths, BidiControlsNeverReachALocalName) {
    const std::pair<std::string, std::string> cases[] = {
        {"invoice\u202Efdp.exe", "invoice_fdp.exe"},                      // right-to-left override
        {"a\u202A\u202B\u202C\u202Db", "a____b"},                          // embeddings and pop
        {"\u2066x\u2067y\u2068z\u2069", "_x_y_z_"},                        // isolates
        {"l\u200Er\u200Fm\u061C", "l_r_m_"},                              // marks
        {"caf\u00e9 \u2014 \u20ac \u2028.txt", "caf\u00e9 \u2014 \u20ac _.txt"},  // other characters stay
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(replace_controls(in), want) << in;
}

// A name to show or to start a file name with breaks no line and reorders none.
TEST(Paths, ControlsNeverReachAShownName) {
    // Neighbouring controls are not merged, so "\r\t" gives two underscores. Ordinary spaces stay,
    // and percent escapes are not decoded, so "%0A" remains three harmless-looking characters of
    // text.
    const std::pair<std::string, std::string> cases[] = {
        {"two\nlines\r\tx", "two_lines__x"},
        {std::string("nul\0x", 5), "nul_x"},
        {"del\x7f \x1f\x01", "del_ __"},
        {"rlo\u202Etxt.exe", "rlo_txt.exe"},
        {"caf\u00e9 %0A ..%2F\\ \u2028", "caf\u00e9 %0A ..%2F\\ _"},  // escapes stay as written
        {"nel\u0085csi\u009B\uFEFF\u200D", "nel_csi___"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(replace_controls(in), want) << in;
}

// The answer comes from the text of the paths; none of them is created here. Dots are resolved
// first, so "a/../../b" becomes "../b" and lies outside ".". Comparison goes by whole components,
// which keeps "/w/inbox" out of "/w/in", and a folder counts as inside itself.
TEST(Paths, IsInside) {
    struct Case { const char* p; const char* folder; bool want; };
    const Case cases[] = {
        {"/w/in/x", "/w/in", true},
        {"/w/inbox", "/w/in", false},
        {"/w/in/../out/x", "/w/in", false},
        {"/w/in/./a/../b", "/w/in/", true},
        {"/w/in", "/w/in", true},
        {"/w", "/w/in", false},
        {"a/b", "a", true},
        {"a/../../b", ".", false},
        {"", "/w", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_inside(c.p, c.folder), c.want) << c.p << " in " << c.folder;
}

// The name is cleaned as safe_component does it, so "../x" becomes the plain file name ".._x", and
// a name that cleans to nothing gives nullopt. An entry already there is then judged by where it
// leads, which a check of the text alone could not tell.
TEST(Paths, JoinInside) {
    ToolsTempDir tmp;
    std::filesystem::create_directories(tmp / "in" / "sub");
    std::filesystem::create_directory(tmp / "out");
    std::filesystem::create_directory_symlink(tmp / "out", tmp / "in" / "escape");
    std::filesystem::create_directory_symlink(tmp / "in" / "sub", tmp / "in" / "ok_link");
    const auto in = tmp / "in";
    EXPECT_EQ(join_inside(in, "file.bin"), in / "file.bin");
    EXPECT_EQ(join_inside(in, "../x"), in / ".._x");
    EXPECT_EQ(join_inside(in, ".."), std::nullopt);
    EXPECT_EQ(join_inside(in, ""), std::nullopt);
    EXPECT_EQ(join_inside(in, "escape"), std::nullopt);  // an existing link that leads out
    // The link stays within the folder, so it is accepted, and the result is the path of the link
    // itself, not of its target.
    EXPECT_EQ(join_inside(in, "ok_link"), in / "ok_link");
}

// Relative paths are taken from the home folder, not from the working directory; expand_home,
// tested last, leaves them as they are. "~other" is not looked up as another user's home but
// treated as a folder name. An empty string stays empty instead of becoming the home folder.
TEST(Paths, ExpandUserStartsAtTheHomeFolder) {
    const fs::path home = home_dir();
    EXPECT_EQ(expand_user(""), fs::path());
    EXPECT_EQ(expand_user("~"), home);
    EXPECT_EQ(expand_user("~/Downloads/FTP"), home / "Downloads/FTP");
    EXPECT_EQ(expand_user("Downloads"), home / "Downloads");
    EXPECT_EQ(expand_user("/srv/in"), fs::path("/srv/in"));
    EXPECT_EQ(expand_user("~other/x"), home / "~other/x");
}

TEST(Paths, UniquePathAndListDir) {
    ToolsTempDir tmp;
    EXPECT_EQ(unique_path(tmp.path(), "a", ".nzb"), tmp / "a.nzb");
    tmp.write("a.nzb", "");
    tmp.write("a (2).nzb", "");
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "a (3).nzb");  // a dangling link still takes the name
    // Numbering starts at 2 and takes the first free number: the plain name and 2 are files, 3 is
    // a dangling link, so 4 is next.
    EXPECT_EQ(unique_path(tmp.path(), "a", ".nzb"), tmp / "a (4).nzb");
    EXPECT_EQ(unique_path(tmp.path(), "b", ""), tmp / "b");

    const auto listed = list_dir(tmp.path());
    // Three entries also show that unique_path only proposes a name and creates nothing. The order
    // is sorted by name, and a space sorts before a dot, so "a (2).nzb" comes ahead of "a.nzb".
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].filename(), "a (2).nzb");
    EXPECT_EQ(listed[1].filename(), "a (3).nzb");
    EXPECT_EQ(listed[2].filename(), "a.nzb");
    // A missing folder gives an empty list instead of an error, so an empty result does not prove
    // that the folder exists.
    EXPECT_TRUE(list_dir(tmp / "missing").empty());
}

TEST(Paths, ExpandHomeReplacesOnlyALeadingTilde) {
    const char* old = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer returned by getenv.
    const std::string saved = old ? old : "";
    ::setenv("HOME", "/home/anna", 1);
    const std::pair<const char*, const char*> cases[] = {
        {"~", "/home/anna"},          {"~/", "/home/anna"},     {"~/Videos", "/home/anna/Videos"},
        {"~other/x", "~other/x"},     {"/srv/~/x", "/srv/~/x"}, {"", ""},
        {"rel/~", "rel/~"},
    };
    // EXPECT rather than ASSERT matters here: a fatal failure would leave the test before HOME is
    // put back, and later tests in this process would see the made-up folder.
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_home(in), out) << in;
    // home_dir has to follow the HOME set above; a value remembered from an earlier call would
    // fail here.
    EXPECT_EQ(home_dir(), "/home/anna");
    ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace nimbex::paths
