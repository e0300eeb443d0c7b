/*
 * Runs QuarantineManager against real files below a temporary folder. Failures are counted per
 * path, the third one moves the source into the quarantine folder under a name prefixed with the
 * time, and restore takes an item out again by that name. The tests drive these calls and then
 * compare what is on disk with the retry count, the captured log and, in one test, the database
 * row. Log capture has to start before the call whose text is checked.
 */
#include "src/engine/quarantine.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the data is flushed and the file closed when the statement ends; a
// following read or move sees it whole. An existing file is truncated.
void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
// A file that cannot be opened reads as an empty string, so a match with real content also proves
// that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SetUp creates only src. The data folder and qdir are left to the objects under test.
struct QuarantineFixture : ::testing::Test {
    nimbex::testing::ToolsTempDir tmp;
    fs::path base, qdir, src;
    void SetUp() override {
        base = tmp.path();
        qdir = base / "data" / "_Quarantine_";
        src = base / "in";
        fs::create_directories(src);
    }
};

}  // namespace

TEST_F(QuarantineFixture, ThirdFailureMovesTheSourceAndWritesARow) {
    Database db(base / "data");
    QuarantineManager q(qdir, &db);
    // Masking drops the set-id and sticky bits, so this compares the plain mode with 0700.
    EXPECT_EQ(fs::status(qdir).permissions() & fs::perms::all, fs::perms::owner_all);
    const fs::path file = src / "movie.mkv";
    write(file, "payload");
    log_capture_start();
    EXPECT_FALSE(q.record_failure(file, "first"));
    EXPECT_FALSE(q.record_failure(file, "second"));
    EXPECT_EQ(q.get_retry_count(file), 2);
    // Two clock readings around the call bound the time prefix, so a second that ticks over in
    // between does no harm.
    const long long before = now_secs();
    EXPECT_TRUE(q.record_failure(file, "7zz exited with 2"));
    const long long after = now_secs();
    std::string logged = log_capture_take();

    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(q.get_retry_count(file), 0);
    auto items = q.list_quarantined();
    ASSERT_EQ(items.size(), 1u);
    const std::string name = items[0].filename().string();
    // Names look like 1700000000_movie.mkv. The first underscore ends the prefix, since the
    // original name may hold more of them.
    const auto cut = name.find('_');
    ASSERT_NE(cut, std::string::npos);
    const long long secs = std::stoll(name.substr(0, cut));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_EQ(name.substr(cut + 1), "movie.mkv");
    EXPECT_EQ(read(items[0]), "payload");
    EXPECT_NE(logged.find("Failure #1/3 for: movie.mkv — first"), std::string::npos) << logged;
    // The record's line break is shown escaped: one record, one line.
    EXPECT_NE(logged.find("QUARANTINED: movie.mkv → " + items[0].string() + "\\n  Reason: 7zz exited with 2"),
              std::string::npos)
        << logged;
    auto rows = db.get_quarantine();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["original_name"], "movie.mkv");
    EXPECT_EQ(rows[0]["original_path"], file.string());
    EXPECT_EQ(rows[0]["quarantine_path"], items[0].string());
    EXPECT_EQ(rows[0]["reason"], "7zz exited with 2");
    // The row keeps the count that led to the move, although the live count is already back at 0.
    EXPECT_EQ(rows[0]["retry_count"], 3);
    // A new source at the same path starts counting again.
    write(file, "again");
    EXPECT_FALSE(q.record_failure(file, "x"));
    EXPECT_EQ(q.get_retry_count(file), 1);
}

TEST_F(QuarantineFixture, FolderMovesWithItsTree) {
    QuarantineManager q(qdir);
    fs::create_directories(src / "show.s01" / "sub");
    write(src / "show.s01" / "sub" / "e01.mkv", "e1");
    EXPECT_TRUE(q.quarantine(src / "show.s01", "r"));
    auto items = q.list_quarantined();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].filename().string().substr(items[0].filename().string().find('_') + 1), "show.s01");
    EXPECT_EQ(read(items[0] / "sub" / "e01.mkv"), "e1");
}

TEST_F(QuarantineFixture, MissingSourceIsNotReportedAsQuarantined) {
    QuarantineManager q(qdir);
    const fs::path file = src / "gone.bin";
    q.record_failure(file);
    q.record_failure(file);
    log_capture_start();
    EXPECT_FALSE(q.record_failure(file, "boom"));
    EXPECT_NE(log_capture_take().find("Source no longer exists, cannot quarantine: " + file.string()),
              std::string::npos);
    // The count is kept at 3, not reset, so that the very next failure reaches the limit again.
    EXPECT_EQ(q.get_retry_count(file), 3);
    // The next failure tries again; now the source is there.
    write(file, "x");
    EXPECT_TRUE(q.record_failure(file, "boom"));
    EXPECT_EQ(q.list_quarantined().size(), 1u);
}

TEST_F(QuarantineFixture, FailedMoveIsNotReportedAsQuarantined) {
    QuarantineManager q(qdir);
    // A plain file in place of the folder makes the move fail for root too, which a permission
    // change would not.
    fs::remove(qdir);
    write(qdir, "a file where the folder was");
    const fs::path file = src / "a.bin";
    write(file, "x");
    q.record_failure(file);
    q.record_failure(file);
    log_capture_start();
    EXPECT_FALSE(q.record_failure(file, "boom"));
    EXPECT_NE(log_capture_take().find("Failed to quarantine a.bin: "), std::string::npos);
    EXPECT_TRUE(fs::exists(file));
    // Unlike a missing source, a failed move starts the count afresh.
    EXPECT_EQ(q.get_retry_count(file), 0);
}

TEST_F(QuarantineFixture, SameNameInTheSameSecondNeverOverwrites) {
    QuarantineManager q(qdir);
    const long long t = now_secs();
    // The names of this second and of the next are both taken, so the clash happens even if the
    // clock moves on by one before the call.
    for (long long s : {t, t + 1}) write(qdir / (std::to_string(s) + "_a.txt"), "old");
    write(src / "a.txt", "new");
    EXPECT_TRUE(q.quarantine(src / "a.txt", "r"));
    auto items = q.list_quarantined();
    ASSERT_EQ(items.size(), 3u);
    int olds = 0, news = 0;
    for (const auto& p : items) (read(p) == "old" ? olds : news)++;
    EXPECT_EQ(olds, 2);
    EXPECT_EQ(news, 1);
}

TEST_F(QuarantineFixture, RestoreTakesOneNameAndNeverReplaces) {
    QuarantineManager q(qdir);
    EXPECT_TRUE(q.list_quarantined().empty());
    write(src / "a.txt", "quarantined");
    ASSERT_TRUE(q.quarantine(src / "a.txt", "r"));
    const std::string name = q.list_quarantined()[0].filename().string();
    // Lies beside qdir, where ../precious would lead from inside it.
    write(base / "data" / "precious", "keep");

    for (const char* bad : {"", ".", "..", "../precious", "x/../../precious", "/etc/passwd"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(q.restore(bad, base / "out"));
    }
    EXPECT_TRUE(fs::exists(base / "data" / "precious"));
    log_capture_start();
    EXPECT_FALSE(q.restore("no-such-item", base));
    EXPECT_NE(log_capture_take().find("Quarantine item not found: no-such-item"), std::string::npos);

    write(base / "taken", "other");
    EXPECT_FALSE(q.restore(name, base / "taken"));
    EXPECT_EQ(read(base / "taken"), "other");

    fs::create_directories(base / "back");
    // An existing folder as target receives the item under its quarantine name, time prefix
    // included.
    EXPECT_TRUE(q.restore(name, base / "back"));
    EXPECT_EQ(read(base / "back" / name), "quarantined");
    EXPECT_TRUE(q.list_quarantined().empty());
}
