// Cloud backup records and rules: stored forms, snapshots and the change comparison, schedules,
// retention and provider choice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "src/core/config_manager.h"
#include "src/engine/backup_records.h"
#include "src/utils/text_format.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::backup {
namespace {

namespace fs = std::filesystem;
using testing::ToolsTempDir;

// Sets access and modification time together, down to the nanosecond. The ASSERT leaves only this
// helper, so after a failure the calling test runs on, already marked as failed.
void set_mtime(const fs::path& p, long sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(BackupSources, MixedStoredFormsKeepTheUsableOnesAndWarnAboutTheRest) {
    // Seven stored elements cover both accepted forms, a bare path string and an object with a
    // non-empty path, plus five that give no usable path: a missing path, a number, null, an empty
    // path and an array.
    const Json stored = Json::parse(R"([
        "/data/old",
        {"path": "/data/new", "schedule": "Alle 24h", "volume_mb": "lots", "extra": 1,
         "snapshot": {"a.txt": {"size": 3, "mtime": 1700000000.123456789}, "bad": 5},
         "changed_subs": ["x", 7], "has_changes": true, "change_count": 4},
        {"schedule": "Monatlich"},
        42, null, {"path": ""}, ["nested"]
    ])");
    std::vector<std::string> warnings;
    const auto s = sources_from_json(stored, &warnings);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].path, "/data/old");
    EXPECT_EQ(s[0].schedule, "Manuell");
    EXPECT_EQ(s[0].mode, "Ordner einzeln");
    EXPECT_EQ(s[0].volume_mb, 100);
    EXPECT_FALSE(s[0].has_snapshot());
    EXPECT_EQ(s[1].schedule, "Alle 24h");
    EXPECT_EQ(s[1].volume_mb, 100) << "a wrongly typed field takes its default";
    ASSERT_TRUE(s[1].has_snapshot());
    // The "bad" entry is dropped because its value is a number instead of a size and time record.
    // Only that entry is lost, and the rest of the snapshot stays usable.
    EXPECT_EQ(s[1].snapshot->size(), 1u);
    EXPECT_EQ(s[1].changed_subs, std::vector<std::string>{"x"});
    EXPECT_TRUE(s[1].has_changes);
    EXPECT_EQ(s[1].change_count, 4);
    // Five matches the five rejected elements. The faults inside the kept object (text for the
    // volume, a bad snapshot entry, the 7 among the changed subfolders) are repaired without
    // adding to the count.
    EXPECT_EQ(warnings.size(), 5u);

    // Saved in the eleven-field form; the extra field is gone.
    const Json back = sources_to_json(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : back[0].items()) keys.push_back(k);
    // The vectors are compared in order, and this order is not alphabetical, so the test also
    // requires Json to keep keys as they were inserted. Record 0 began as a bare string and is
    // still written with every field.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "schedule", "last_backup", "mode", "type", "compression",
                                              "volume_mb", "snapshot", "has_changes", "changed_subs",
                                              "change_count"}));
    EXPECT_FALSE(back[1].contains("extra"));
    // A stored value that is an object where a list is expected gives no sources and does not
    // throw.
    EXPECT_TRUE(sources_from_json(Json::object(), &warnings).empty());
}

TEST(BackupHistory, HandEditedEntriesReadWithDefaultsAndReplaceKeepsThePlace) {
    std::vector<std::string> warnings;
    // "C" is the one entry dropped, with the one warning, because it is not an object. "D" stays:
    // its numeric date reads as unset while its muted flag is kept, and that repair adds no
    // warning.
    History h = history_from_json(Json::parse(R"({"A": {"date": "2025-01-01T10:00:00", "nzb": "/n/A.nzb"},
        "B": {}, "C": "junk", "D": {"date": 5, "muted": true}})"), &warnings);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_FALSE(h.find("A")->muted);
    EXPECT_FALSE(h.find("B")->date);
    EXPECT_FALSE(h.find("D")->date);
    EXPECT_TRUE(h.find("D")->muted);
    // Putting an existing name replaces the value where it stands. "A" must stay at index 0 and
    // not move behind "D".
    h.put("A", {std::string("2025-02-01T10:00:00"), std::string("/n/A2.nzb"), false});
    EXPECT_EQ(h.items()[0].first, "A");
    EXPECT_EQ(*h.items()[0].second.nzb, "/n/A2.nzb");
    // The result of erase tells whether the name was there, so a second call for the same name
    // returns false.
    EXPECT_TRUE(h.erase("B"));
    EXPECT_FALSE(h.erase("B"));
}

TEST(BackupSnapshot, RecordsFilesAndLinksToFilesOnlyAndReadsBackIdenticalThroughTheStore) {
    ToolsTempDir t;
    const fs::path src = t / "src";
    t.write("src/a.txt", "abc");
    t.write("src/sub/deep/b.bin", std::string(1000, 'x'));
    t.write("src/.hidden", "h");
    fs::create_directories(src / "empty");
    t.write("outside/target.txt", "target!");
    t.write("outside/dir/inner.txt", "never seen");
    fs::create_symlink(t / "outside/target.txt", src / "link_to_file");
    fs::create_symlink(t / "outside/dir", src / "link_to_dir");
    fs::create_symlink(t / "nowhere", src / "broken");
    // A time with nine decimals shows whether the fraction of a second survives being turned into
    // a double, written to the store and read back.
    set_mtime(src / "a.txt", 1700000000, 123456789);

    const Snapshot s = create_snapshot(src);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s) keys.push_back(k);
    // The empty folder, the link to a folder and the broken link leave no key. A link to a file is
    // recorded under the link's own name, and nested files use their path relative to the root.
    EXPECT_EQ(keys, (std::vector<std::string>{".hidden", "a.txt", "link_to_file", "sub/deep/b.bin"}));
    // Seven is the length of "target!", so the size is that of the file the link points to, not of
    // the link itself.
    EXPECT_EQ(*s.at("link_to_file").size, 7);
    // Doubles near 1.7e9 lie about 0.24 microseconds apart, so the nanoseconds are rounded.
    // EXPECT_DOUBLE_EQ accepts a difference of four such steps, roughly one microsecond.
    EXPECT_DOUBLE_EQ(*s.at("a.txt").mtime, 1700000000.123456789);
    // A missing root and a root that is a plain file both give an empty snapshot instead of an
    // exception.
    EXPECT_TRUE(create_snapshot(t / "missing").empty());
    EXPECT_TRUE(create_snapshot(src / "a.txt").empty());

    // Save and load through the real settings store: every mtime reads back as the same double.
    {
        // This manager is destroyed at the end of the block, so the second one can get the records
        // only from what was stored in the cfg folder.
        ConfigManager cfg(t / "cfg");
        Source rec;
        rec.path = src.string();
        rec.snapshot = std::make_shared<const Snapshot>(s);
        cfg.set("backup_sources", sources_to_json({rec}));
    }
    ConfigManager again(t / "cfg");
    const auto loaded = sources_from_json(again.get("backup_sources"));
    ASSERT_EQ(loaded.size(), 1u);
    // The stored snapshot is compared with a fresh scan of the untouched tree. Any rounding of an
    // mtime on its way through the store would show up here as a changed file.
    const auto r = compare_snapshots(*loaded[0].snapshot, create_snapshot(src), true, "(main)");
    EXPECT_FALSE(r.has_changes);
}

TEST(BackupChangeScan, ComparesEveryKindOfChangeAgainstTheStoredBaseline) {
    using Change = std::function<void(const fs::path&)>;
    // Each case changes a fresh copy of the same small tree. `count` is the total of changed
    // files, and `subs` lists the top-level folders they belong to, with "(main)" standing for
    // files directly in the root.
    struct Case {
        const char* what;
        Change change;
        long long count;
        std::vector<std::string> subs;
    };
    auto write = [](const fs::path& p, const std::string& data) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << data;
    };
    // A rename counts as one deleted and one new path, hence 2. Folders and links to folders never
    // enter a snapshot, so adding them changes nothing.
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, 0, {}},
        {"touch: same size, new time", [](const fs::path& r) { set_mtime(r / "a/touch.txt", 1600000000, 1); }, 1, {"a"}},
        {"rename counts twice", [](const fs::path& r) { fs::rename(r / "b/old.txt", r / "b/new.txt"); }, 2, {"b"}},
        {"hidden file", [&](const fs::path& r) { write(r / "a/.x", "x"); }, 1, {"a"}},
        {"empty folder", [](const fs::path& r) { fs::create_directories(r / "c/d"); }, 0, {}},
        {"link to a file", [](const fs::path& r) { fs::create_symlink(r / "top.txt", r / "a/l"); }, 1, {"a"}},
        {"link to a folder", [](const fs::path& r) { fs::create_symlink(r / "a", r / "ld"); }, 0, {}},
        {"contents changed, size and time restored",
         [&](const fs::path& r) {
             // The old time is read before the write, because writing sets a new one. "TOP" has
             // the same three bytes' length as "top", so with the time put back neither compared
             // field differs and the edit goes unnoticed.
             struct stat st {};
             ::stat((r / "top.txt").c_str(), &st);
             write(r / "top.txt", "TOP");
             set_mtime(r / "top.txt", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
         },
         0, {}},
        {"new deep files, deleted top file",
         [&](const fs::path& r) {
             // Both new files count for "a", however deep they lie, and the deleted root file
             // counts for "(main)". That makes three changes in two groups.
             write(r / "a/x", "x");
             write(r / "a/b/y", "y");
             fs::remove(r / "gone.txt");
         },
         3, {"(main)", "a"}},
    };
    for (const auto& c : cases) {
        ToolsTempDir t;
        const fs::path root = t / "src";
        t.write("src/a/keep.txt", "k");
        t.write("src/a/touch.txt", "t");
        t.write("src/b/old.txt", "o");
        t.write("src/top.txt", "top");
        t.write("src/gone.txt", "g");
        // The baseline must be taken before the change runs. Taken afterwards, both snapshots
        // would match and every expected count would have to be 0.
        const Snapshot base = create_snapshot(root);
        c.change(root);
        const auto r = compare_snapshots(base, create_snapshot(root), true, "(main)");
        EXPECT_EQ(r.change_count, c.count) << c.what;
        EXPECT_EQ(r.has_changes, c.count > 0) << c.what;
        EXPECT_EQ(r.changed_subs, c.subs) << c.what;
    }
}

TEST(BackupChangeScan, AttributesPerSubfolderOnlyForIndividualSources) {
    // Entries are {size, mtime}. "z" exists only in the stored side and is a deletion in the root,
    // "a/x" and "a/b/y" are new, and "a/keep" is equal on both sides, so the total is 3.
    Snapshot stored{{"z", {1, 1.0}}, {"a/keep", {1, 1.0}}};
    Snapshot current{{"a/keep", {1, 1.0}}, {"a/x", {1, 1.0}}, {"a/b/y", {1, 1.0}}};
    auto r = compare_snapshots(stored, current, true, "Hauptordner");
    EXPECT_EQ(r.change_count, 3);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].name, "Hauptordner");
    EXPECT_EQ(r.entries[0].deleted_files, 1);
    EXPECT_EQ(r.entries[1].name, "a");
    EXPECT_EQ(r.entries[1].new_files, 2);
    // With the flag off, the totals are still counted, but no subfolder is named.
    r = compare_snapshots(stored, current, false, "Hauptordner");
    EXPECT_TRUE(r.changed_subs.empty());
    EXPECT_EQ(r.new_files, 2);
    EXPECT_EQ(r.deleted_files, 1);
    // A field missing on one side differs from any value.
    EXPECT_TRUE(compare_snapshots({{"f", {std::nullopt, 1.0}}}, {{"f", {1, 1.0}}}, false, "").has_changes);
}

TEST(BackupSchedule, DueByWallClockIntervalFromTheLastBackup) {
    // All times here are naive, without a zone. Where clocks went forward on 30 March 2025, only
    // 167 real hours separate 24 March 12:00 from this moment, yet the weekly case is due because
    // the wall clock shows a full 168.
    const double now = *text::parse_iso_naive("2025-03-31T12:00:00");
    // Schedule names must match exactly, so "alle 24h" and the unknown "Täglich" are never due.
    // With a known interval, an empty or unreadable last backup counts as due. The limit is
    // inclusive: 604800 seconds make a week due, and 604799.5 do not.
    struct Case {
        const char* schedule;
        const char* last;
        bool due;
    } cases[] = {
        {"Manuell", "", false},
        {"Täglich", "", false},
        {"alle 24h", "", false},
        {"Alle 24h", "", true},
        {"Alle 24h", "gestern", true},
        {"Alle 24h", "2025-03-30T12:00:01", false},  // 23:59:59 ago
        {"Alle 24h", "2025-03-30T12:00:00", true},   // exactly 24 h
        {"Alle 24h", "2025-04-01T12:00:00", false},  // in the future
        {"Wöchentlich", "2025-03-24T12:00:00", true},
        {"Wöchentlich", "2025-03-24T12:00:00.5", false},
        {"Monatlich", "2025-03-01T12:00:00", true},  // 30 days in a 31-day month
        {"Monatlich", "2025-03-01T12:00:01", false},
    };
    for (const auto& c : cases) {
        Source s;
        s.schedule = c.schedule;
        s.last_backup = c.last;
        EXPECT_EQ(schedule_due(s, now), c.due) << c.schedule << " / " << c.last;
    }
}

TEST(BackupRetention, WarnsWithinThirtyDaysAndAfterExpiry) {
    const double now = *text::parse_iso_naive("2030-01-01T00:00:00");
    // Turns an age in days into the stored date text. With a retention of 5000 days, an age of
    // 4970 leaves exactly 30.
    auto at = [&](double days_ago) { return text::iso_naive(now - days_ago * 86400.0); };
    History h;
    // This entry has 30 days and 1 hour left and gives no notice. The limit is therefore checked
    // with the fraction included, since cutting it off first would give 30 and let it through.
    h.put("silent", {at(4969 + 23.0 / 24), std::string("/n/s.nzb"), false});
    h.put("thirty", {at(4970), std::string("/n/t.nzb"), false});
    h.put("half_day", {at(4999.5), std::string("/n/h.nzb"), false});
    h.put("expired", {at(5010.5), std::nullopt, false});
    // Muting suppresses the notice even though this entry is long past its retention. The next two
    // entries are passed over because no age can be worked out without a readable date.
    h.put("muted", {at(6000), std::string("/n/m.nzb"), true});
    h.put("undated", {std::nullopt, std::string("/n/u.nzb"), false});
    h.put("garbled", {std::string("soon"), std::string("/n/g.nzb"), false});
    const auto n = retention_notices(h, 5000, now);
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].name, "thirty");
    EXPECT_FALSE(n[0].expired);
    EXPECT_EQ(n[0].days, 30);
    EXPECT_EQ(n[0].backup_date, text::strftime_naive("%d.%m.%Y", now - 4970 * 86400.0));
    // Half a day is left, which is cut to 0 whole days, and 0 already counts as expired. For the
    // next entry `days` is the time since expiry: 10.5 days past becomes 10.
    EXPECT_EQ(n[1].name, "half_day");
    EXPECT_TRUE(n[1].expired);
    EXPECT_EQ(n[1].days, 0);
    EXPECT_EQ(n[2].name, "expired");
    EXPECT_EQ(n[2].days, 10);
    EXPECT_EQ(n[2].nzb, "?");

    // The history table's figure floors the elapsed days.
    EXPECT_EQ(days_left(now - 3600, now, 30), 30);
    // 29 days and 23 hours have elapsed, floored to 29, so 30 - 29 = 1. This differs from the
    // notices above, where less than one remaining day gives 0.
    EXPECT_EQ(days_left(now - (29 * 86400.0 + 23 * 3600), now, 30), 1);
    EXPECT_EQ(days_left(now - 30 * 86400.0, now, 30), 0);
    // A backup dated five hours ahead has elapsed -0.2 days. Flooring gives -1 and so 31 days,
    // where cutting towards zero would give 30.
    EXPECT_EQ(days_left(now + 5 * 3600, now, 30), 31);
}

TEST(BackupRules, CompressionProvidersUnitNamesAndPasswords) {
    EXPECT_EQ(compression_level("Keine"), 0);
    EXPECT_EQ(compression_level("Ultra"), 9);
    // Any name that is not known, the empty one included, falls back to level 5.
    EXPECT_EQ(compression_level("Max"), 5);
    EXPECT_EQ(compression_level(""), 5);

    const Json providers = Json::parse(R"([{"host": "d", "usage": "download"}, {"host": "b", "usage": "Beides"},
                                           {"host": "n"}])");
    // The download-only entry is passed over although it comes first.
    EXPECT_EQ((*upload_provider(providers))["host"], "b");
    EXPECT_EQ((*download_provider(providers))["host"], "d");
    // An entry without a host is not usable, whatever its usage says.
    EXPECT_FALSE(upload_provider(Json::parse(R"([{"usage": "Both"}])")));
    // A missing usage does not rule out a provider for downloads.
    EXPECT_EQ((*download_provider(Json::parse(R"([{"usage": "Upload"}, {"host": "x"}])")))["host"], "x");
    EXPECT_FALSE(download_provider(Json::parse(R"([{"usage": "Upload"}, {"usage": "Both"}])")));
    EXPECT_FALSE(upload_provider(Json::array()));
    EXPECT_FALSE(upload_provider(Json("junk")));

    // The unit name is the last path component. A trailing slash is ignored, the root has no name,
    // and a line break becomes an underscore.
    EXPECT_EQ(*unit_name("/home/u/Photos/"), "Photos");
    EXPECT_FALSE(unit_name("/"));
    EXPECT_EQ(*unit_name("/x/a\nb"), "a_b");

    // Passwords are random, so several are drawn to make a character from outside the alphabet
    // more likely to show up.
    for (int i = 0; i < 20; ++i) {
        const std::string pw = generate_password();
        ASSERT_EQ(pw.size(), 24u);
        EXPECT_EQ(pw.find_first_not_of(PASSWORD_ALPHABET), std::string::npos);
    }
    EXPECT_EQ(std::string(PASSWORD_ALPHABET).size(), 73u);
}

}  // namespace
}  // namespace nimbex::backup
