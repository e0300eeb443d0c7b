// Contract of the 7-Zip wrapper against a fake 7zz that records its argv, standard input and
// niceness and plays back scripted output and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/wrappers/seven_zip.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

const std::filesystem::path kFake = std::filesystem::path(NIMBEX_FAKE_TOOL_DIR) / "fake_7zz";

// Each piece ends at its NUL, so bytes after the last NUL are dropped: "a\0b\0" gives {"a", "b"},
// while "a\0b" gives {"a"}. Two NULs in a row give an empty string, so an empty argument keeps its
// place in the list.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// Tests talk to the fake through files in `script`: the helpers write what it is to play back, and
// after a run the tests read its records "argv", "stdin" and "nice" from the same directory.
// `work` holds the sources and the output.
class SevenZipTest : public ::testing::Test {
protected:
    // The tool is a child process and finds the directory through this inherited variable. The
    // last argument 1 replaces a value already set in the environment.
    void SetUp() override { ::setenv("NIMBEX_FAKE_7ZZ_DIR", script.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("NIMBEX_FAKE_7ZZ_DIR"); }

    // argv after the tool path
    std::vector<std::string> args() const {
        // The first record is the tool path itself. The check for an empty list matters because
        // erasing begin() of an empty vector is undefined, so a run without records gives an empty
        // list and a readable mismatch.
        auto all = split_nul(slurp(script / "argv"));
        if (!all.empty()) all.erase(all.begin());
        return all;
    }
    void script_output(const std::string& bytes) const { script.write("output", bytes); }
    void script_exit(int code) const { script.write("exit", std::to_string(code)); }
    // Writes full paths below `out`, one per line, for the fake to create during its run. A name
    // must therefore hold no line feed.
    void script_create(const std::vector<std::string>& names) const {
        std::string text;
        for (const auto& n : names) text += (out / n).string() + "\n";
        script.write("create", text);
    }

    ToolsTempDir script;
    ToolsTempDir work;
    // Initialized from `work`, so it has to stay declared after it. The directory is not created
    // here; a test that needs it beforehand makes it itself.
    std::filesystem::path out = work / "out";
};

// truncate() sets the length without writing data, so a 60 GB source takes almost no space on a
// file system with sparse files. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
std::filesystem::path sparse_file(const ToolsTempDir& dir, const std::string& name, off_t size) {
    auto p = dir.write(name);
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
}

// The whole argument list is compared, so the order counts as well as the content. The archive
// name defaults to the source name without its last extension: Movie.2020.mkv becomes
// Movie.2020.7z.
TEST_F(SevenZipTest, CommandLineTable) {
    const auto src = work.write("src/Movie.2020.mkv", "data");
    const std::string abs_out = std::filesystem::absolute(out).string();
    struct Case {
        const char* what;
        SevenZip::Options opts;
        std::string password;
        std::vector<std::string> expected;
    };
    SevenZip::Options level5;
    level5.compression_level = 5;
    level5.method = "PPMd";
    // The expected argument is -md=64m: the trailing blank, the capitals and the B all have to go.
    level5.dictionary_size = "64MB ";
    level5.word_size = 64;
    level5.part_size_mb = 100;
    SevenZip::Options plain;
    plain.solid_blocks = false;
    // Plain headers show as a missing -mhe argument, whereas solid_blocks = false is spelled out
    // as -ms=off.
    plain.encrypt_headers = false;
    plain.part_size_mb = 7;
    plain.archive_name = "x7Kq2";
    // The 4-byte source explains -v50m where no size is given. An empty password removes -p alone;
    // -mhe=on stays in the list. The method, dictionary and word size arguments are expected in
    // the level 5 row, not in the level 0 rows.
    const std::vector<Case> cases = {
        {"defaults", {}, "pw",
         {"a", "-t7z", "-mx=0", "-ms=on", "-mhe=on", "-p", "-v50m", "-bsp1", "-spd", "--",
          abs_out + "/Movie.2020.7z", src.string()}},
        {"level 5", level5, "pw",
         {"a", "-t7z", "-mx=5", "-m0=PPMd", "-md=64m", "-mfb=64", "-ms=on", "-mhe=on", "-p", "-v100m", "-bsp1",
          "-spd", "--", abs_out + "/Movie.2020.7z", src.string()}},
        {"solid off, headers plain, named", plain, "pw",
         {"a", "-t7z", "-mx=0", "-ms=off", "-p", "-v7m", "-bsp1", "-spd", "--", abs_out + "/x7Kq2.7z", src.string()}},
        {"empty password: no encryption", {}, "",
         {"a", "-t7z", "-mx=0", "-ms=on", "-mhe=on", "-v50m", "-bsp1", "-spd", "--", abs_out + "/Movie.2020.7z",
          src.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Tells the fake to read its standard input, which the check at the end of the loop
        // compares. With a password that is the password and one line feed; without one it is
        // empty.
        script.write("read_stdin");
        SevenZip(kFake).compress(src, out, c.password, c.opts);
        EXPECT_EQ(args(), c.expected);
        // The password only ever travels on standard input.
        EXPECT_EQ(slurp(script / "stdin"), c.password.empty() ? "" : c.password + "\n");
    }
}

// The word "blanks" occurs in the password and in none of the other inputs, so finding it in an
// argument or in the log means a leak. The password is sent as one line, which is why one with a
// line feed is refused with invalid_argument: the tool would take "two" as the whole password.
TEST_F(SevenZipTest, PasswordGoesToStdinNeverArgvOrLog) {
    const auto src = work.write("a.bin", "x");
    script.write("read_stdin");
    log_capture_start();
    SevenZip(kFake).compress(src, out, "pw with blanks #+=");
    const std::string logged = log_capture_take();
    EXPECT_EQ(slurp(script / "stdin"), "pw with blanks #+=\n");
    for (const auto& a : args()) EXPECT_THAT(a, Not(HasSubstr("blanks")));
    EXPECT_THAT(logged, Not(HasSubstr("blanks")));
    EXPECT_THROW(SevenZip(kFake).compress(src, out, "two\nlines"), std::invalid_argument);
}

// A trailing "mb" is shortened to "m" in either case, so 1536MB becomes 1536m. The other texts go
// through as given, including "64kb", which keeps its b.
TEST_F(SevenZipTest, DictionaryTexts) {
    const auto src = work.write("a.bin", "x");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"32mb", "-md=32m"}, {"1536MB", "-md=1536m"}, {"32m", "-md=32m"}, {"1g", "-md=1g"}, {"64kb", "-md=64kb"}};
    for (const auto& [dict, expected] : cases) {
        SevenZip::Options o;
        o.compression_level = 9;
        o.dictionary_size = dict;
        o.part_size_mb = 1;
        SevenZip(kFake).compress(src, out, "pw", o);
        EXPECT_THAT(args(), ::testing::Contains(expected)) << dict;
    }
}

// Without options the size steps up at 2, 10 and 50 GiB, and a source exactly on a limit already
// gets the larger volumes: 2147483647 bytes give 50 MB, one byte more gives 100 MB. With
// part_count the size is divided and rounded up: 1048576000 bytes are 1000 MiB, so 3 parts need
// 334 MB. 100 MiB in 2000 parts would round to nothing, hence the floor of 1 MB. Counts of 1 and 0
// do not split, so part_size_mb applies.
TEST_F(SevenZipTest, VolumeSizeFromSourceSize) {
    struct Case {
        off_t size;
        std::optional<long long> part_count;
        std::optional<long long> part_size_mb;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, {}, {}, "-v50m"},
        {2147483647LL, {}, {}, "-v50m"},
        {2147483648LL, {}, {}, "-v100m"},
        {10737418240LL, {}, {}, "-v250m"},
        {53687091200LL, {}, {}, "-v500m"},
        {60000000000LL, {}, {}, "-v500m"},
        {1048576000LL, 4, {}, "-v250m"},
        {1048576000LL, 3, {}, "-v334m"},
        {104857600LL, 2000, {}, "-v1m"},
        {1048576000LL, 5, 100, "-v200m"},  // part_count wins over part_size_mb
        {1048576000LL, 1, 100, "-v100m"},
        {1048576000LL, 0, 100, "-v100m"},
    };
    for (const Case& c : cases) {
        // The same file is resized for each case. truncate() both grows and shrinks it, so the
        // length is exact whatever the case before left.
        const auto src = sparse_file(work, "big.bin", c.size);
        SevenZip::Options o;
        o.part_count = c.part_count;
        o.part_size_mb = c.part_size_mb;
        SevenZip(kFake).compress(src, out, "pw", o);
        EXPECT_THAT(args(), ::testing::Contains(c.expected)) << c.size;
    }
    // An empty folder split in two gives 1 MB volumes; a given size never measures the source.
    std::filesystem::create_directories(work / "empty");
    SevenZip::Options two;
    two.part_count = 2;
    SevenZip(kFake).compress(work / "empty", out, "pw", two);
    EXPECT_THAT(args(), ::testing::Contains("-v1m"));
    SevenZip::Options fixed;
    fixed.part_size_mb = 100;
    SevenZip(kFake).compress(work / "does-not-exist", out, "pw", fixed);
    EXPECT_THAT(args(), ::testing::Contains("-v100m"));

    EXPECT_EQ(SevenZip::_auto_part_size(0), 50);
    // Takes bytes and returns megabytes. One byte below 50 GiB still belongs to the 250 MB step.
    EXPECT_EQ(SevenZip::_auto_part_size(53687091199ULL), 250);
}

// The folder sum is 10 + 32 + 10 = 52, where the second 10 is the link counted with the size of
// its target. A missing path gives 0 instead of an exception, so a caller cannot tell it from an
// empty source by the size.
TEST_F(SevenZipTest, GetSizeOfFolderTree) {
    work.write("tree/a", std::string(10, 'a'));
    work.write("tree/sub/b", std::string(32, 'b'));
    std::filesystem::create_symlink(work / "tree/a", work / "tree/link");  // counts with its target
    EXPECT_EQ(SevenZip::_get_size(work / "tree"), 52u);
    EXPECT_EQ(SevenZip::_get_size(work / "tree/sub/b"), 32u);
    EXPECT_EQ(SevenZip::_get_size(work / "missing"), 0u);
}

TEST_F(SevenZipTest, RelativeSourceBecomesAbsolute) {
    work.write("rel/in.bin", "x");
    const auto old = std::filesystem::current_path();
    // The current directory belongs to the whole process. It is set back before the assertions, so
    // a failing ASSERT, which returns at once, does not leave later tests in this temporary
    // directory.
    std::filesystem::current_path(work.path());
    SevenZip(kFake).compress("rel/in.bin", "out", "pw");
    std::filesystem::current_path(old);
    const auto a = args();
    ASSERT_GE(a.size(), 2u);
    // The source is the last argument and the archive the one before it. Both were given relative
    // and must arrive resolved against the directory that was current during the call.
    EXPECT_EQ(a[a.size() - 1], (work / "rel/in.bin").string());
    EXPECT_EQ(a[a.size() - 2], (work / "out/in.7z").string());
}

TEST_F(SevenZipTest, ProgressFromCrLfAndBackspaces) {
    const auto src = work.write("a.bin", "x");
    // 7zz rewrites its percentage with backspaces; CR and LF end lines too.
    script_output(
        "\n7-Zip (z) 26.02\n  0%\b\b\b\b    \b\b\b\b 45% 3 + movie.mkv\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b"
        " 67%\r\n12.5%\n%\nno number here\n100%\rEverything is Ok\n");
    std::vector<double> seen;
    SevenZip::Options o;
    o.progress_callback = [&](double p) { seen.push_back(p); };
    SevenZip(kFake).compress(src, out, "pw", o);
    // Backspaces separate pieces just as CR and LF do, so 0, 45 and 67 are found although two of
    // them share a line with other text. Nothing is reported for "12.5%", which is no whole
    // number, for a lone "%", for text without a percentage, or for the version 26.02 in the
    // banner.
    EXPECT_THAT(seen, ElementsAre(0.0, 45.0, 67.0, 100.0));
    // Without a callback the lines are only collected.
    SevenZip(kFake).compress(src, out, "pw");
}

// Of 25 lines the last ten, 16 to 25, follow the heading. Each is followed by a blank line in the
// output; if blanks counted, just five of the numbered lines would fit.
TEST_F(SevenZipTest, FailureCarriesLastTenLines) {
    const auto src = work.write("a.bin", "x");
    std::string output;
    for (int i = 1; i <= 25; ++i) output += "line " + std::to_string(i) + "\n\n";  // blanks are not lines
    script_output(output);
    script_exit(2);
    try {
        SevenZip(kFake).compress(src, out, "pw");
        FAIL() << "no error";
    } catch (const SevenZipError& e) {
        std::string expected = "7-Zip failed (exit code 2):";
        for (int i = 16; i <= 25; ++i) expected += "\nline " + std::to_string(i);
        EXPECT_EQ(std::string(e.what()), expected);
    }
    script_output("partial\n");
    // The negative code has to reach the message with its sign. With fewer than ten lines of
    // output, the message holds what there is.
    script_exit(-9);
    try {
        SevenZip(kFake).compress(src, out, "pw");
        FAIL() << "no error";
    } catch (const SevenZipError& e) {
        EXPECT_EQ(std::string(e.what()), "7-Zip failed (exit code -9):\npartial");
    }
}

// 7zz reports a full disk as its last lines, after banner and progress: the line with the cause
// comes first in the failure text (a queue row shows only its start), and the failure says the
// disk, not the data, is at fault. Other failures carry no such mark.
TEST_F(SevenZipTest, FailureNamesTheErrorLineFirstAndAFullDisk) {
    const auto src = work.write("a.bin", "x");
    struct Case {
        std::string output;
        std::string first_line;
        bool disk_full;
    };
    // In the first row the bare heading "System ERROR:" is passed over for the errno line below
    // it, which names the cause. In the second the ERROR line wins although another line follows
    // it. The third has no line that looks like a cause, so the usual heading comes first.
    const Case cases[] = {
        {"7-Zip (z) 23.01 (x64)\n 64-bit locale=C.UTF-8 Threads:8\nScanning the drive:\n1 file, 5000000 bytes\n"
         "Creating archive: /w/x.7z\nAdd new data to archive: 1 file\nEnter password (will not be echoed):\n"
         "  0%\r  5%\r 12%\r 31%\nSystem ERROR:\nerrno=28 : No space left on device\n",
         "7-Zip: errno=28 : No space left on device", true},
        {"Scanning\nERROR: /w/a.bin : Can not open the file\nline\n", "7-Zip: ERROR: /w/a.bin : Can not open the file",
         false},
        {"line 1\nline 2\n", "7-Zip failed (exit code 2):", false},
    };
    for (const auto& c : cases) {
        script_output(c.output);
        script_exit(2);
        try {
            SevenZip(kFake).compress(src, out, "pw");
            FAIL() << "no error";
        } catch (const SevenZipError& e) {
            const std::string text = e.what();
            // Without a line feed find() returns npos and substr() yields the whole text, so a
            // one-line message compares correctly too.
            EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
            EXPECT_EQ(e.disk_full(), c.disk_full) << c.first_line;
            EXPECT_THAT(text, HasSubstr("7-Zip failed (exit code 2):\n"));
        }
    }
}

// A stop (the program quitting) ends a running 7zz at once instead of waiting for it.
TEST_F(SevenZipTest, StopEndsTheToolAtOnce) {
    const auto src = work.write("a.bin", "x");
    script.write("sleep", "60");
    // Written by the stopper thread and read by the callback during compress(), hence atomic.
    std::atomic<bool> stop{false};
    SevenZip::Options o;
    o.stop_requested = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT, so that join() below is reached even when the check fails:
    // destroying a std::thread that is still joinable ends the whole program.
    EXPECT_THROW(SevenZip(kFake).compress(src, out, "pw", o), SevenZipError);
    stopper.join();
    // The tool is looked at five times a second: far below the 60 s it would have run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(SevenZipTest, CollectsVolumesByExactPrefix) {
    const auto src = work.write("a.bin", "x");
    struct Case {
        std::string archive;
        std::vector<std::string> created;
        std::vector<std::string> expected;
    };
    // Numbered volumes are returned sorted by name, and a bare x.7z beside them is left out. When
    // the bare file is the sole match, it is the result. No match gives an empty list and no
    // error. In the last row the brackets, star and question mark must match literally, not as a
    // pattern.
    const std::vector<Case> cases = {
        {"x", {"x.7z.002", "x.7z.001", "x.7z.003", "x.7z", "y.7z.001", "xx.7z.001"},
         {"x.7z.001", "x.7z.002", "x.7z.003"}},
        {"only", {"only.7z"}, {"only.7z"}},
        {"none", {}, {}},
        {"we[ir]d*?", {"we[ir]d*?.7z.001", "weid*?.7z.001", "werd.7z.001"}, {"we[ir]d*?.7z.001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        // Starts each case with an empty directory, so that files of an earlier case cannot be
        // counted.
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        script_create(c.created);
        SevenZip::Options o;
        o.archive_name = c.archive;
        o.part_size_mb = 1;
        log_capture_start();
        const auto parts = SevenZip(kFake).compress(src, out, "pw", o);
        std::vector<std::string> names;
        for (const auto& p : parts) names.push_back(p.filename().string());
        EXPECT_EQ(names, c.expected);
        EXPECT_THAT(log_capture_take(),
                    HasSubstr("7-Zip: Created " + std::to_string(c.expected.size()) + " archive part(s)."));
    }
}

// The line shows the settings as given: the dictionary appears as 32mb, not in the shortened form
// used for the argument. LZMA2 is the method when none is set.
TEST_F(SevenZipTest, InfoLineShowsSettings) {
    work.write("Show/ep1.mkv", "x");
    SevenZip::Options o;
    o.archive_name = "x7Kq2";
    o.compression_level = 5;
    o.part_size_mb = 100;
    o.dictionary_size = "32mb";
    log_capture_start();
    SevenZip(kFake).compress(work / "Show", out, "pw", o);
    EXPECT_THAT(log_capture_take(),
                HasSubstr("7-Zip: Compressing Show \u2192 x7Kq2.7z (level=5, method=LZMA2, parts=100MB, dict=32mb)"));
}

TEST_F(SevenZipTest, NicenessIsAppliedInTheChild) {
    const auto src = work.write("a.bin", "x");
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    SevenZip::Options o;
    o.niceness = 10;
    SevenZip(kFake).compress(src, out, "pw", o);
    // The niceness is added to the one the test itself runs at and stops at 19, the lowest
    // priority: from 0 it becomes 10, from 12 it becomes 19.
    EXPECT_EQ(std::stoi(slurp(script / "nice")), std::min(base + 10, 19));
    // A refused priority raise is ignored: the run goes on at the inherited (or granted) priority.
    o.niceness = -5;
    EXPECT_NO_THROW(SevenZip(kFake).compress(src, out, "pw", o));
    const int got = std::stoi(slurp(script / "nice"));
    // Raising the priority normally needs root. An ordinary user therefore sees the old value,
    // while root may also see it lowered by 5, down to -20 at most.
    EXPECT_TRUE(got == base || (geteuid() == 0 && got == std::max(base - 5, -20))) << got;
}

// The checks run in the constructor, before anything is compressed. A directory at the given path
// is refused in the same way as a missing file.
TEST_F(SevenZipTest, ToolFileChecks) {
    try {
        SevenZip(work / "no-7zz");
        FAIL() << "no error";
    } catch (const ToolNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "7zz binary not found: " + (work / "no-7zz").string());
    }
    std::filesystem::create_directories(work / "dir-7zz");
    EXPECT_THROW(SevenZip(work / "dir-7zz"), ToolNotFoundError);
    // A tool that is not executable is made executable; an executable one keeps its bits.
    const auto plain = work.write("7zz", "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0600);
    SevenZip made(plain);
    // The struct keyword is required because stat also names the function called below.
    struct stat st {};
    ::stat(plain.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ::chmod(plain.c_str(), 0700);
    SevenZip kept(plain);
    ::stat(plain.c_str(), &st);
    // The file can be run by its owner alone, and that is enough: its mode is not widened to 0755.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace nimbex
