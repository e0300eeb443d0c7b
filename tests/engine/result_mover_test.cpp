#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "src/engine/usenet_downloader.h"
#include "src/utils/instance_folder.h"
#include "src/utils/paths.h"
#include "src/utils/store_file.h"
#include "src/utils/system_info.h"
#include "tests/engine/download_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

TEST(ResultMover, SafeDestinationNames) {
    testing::ToolsTempDir out;
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"movie.mkv", {"movie.mkv", "movie (1).mkv", "movie (2).mkv"}},
        {"README", {"README", "README (1)"}},
        {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
        {"Show.S01", {"Show.S01", "Show (1).S01"}},
        {".hidden", {".hidden", ".hidden (1)"}},
    };
    for (const auto& [name, seq] : cases) {
        for (const auto& want : seq) {
            auto p = UsenetDownloader::_safe_dest(out.path(), name);
            EXPECT_EQ(p.filename().string(), want);
            test::write_file(p, "x");
        }
    }
}

TEST(ResultMover, StandInsForLongNamesStillFitTheFileSystem) {
    // 2-byte characters, so an odd byte budget would cut one in half.
    std::string umlauts;
    while (umlauts.size() < 250) umlauts += "\xc3\xa4";
    testing::ToolsTempDir out;
    for (const std::string& name : {umlauts.substr(0, 250) + ".mkv", umlauts.substr(0, 190) + ".x" + std::string(60, 'e')}) {
        std::set<std::string> seen;
        for (int k = 0; k < 12; ++k) {
            auto p = UsenetDownloader::_safe_dest(out.path(), name);
            const std::string got = p.filename().string();
            EXPECT_LE(got.size(), 255u) << got;
            EXPECT_EQ(got.find("\xc3 "), std::string::npos);  // no character cut in half before the counter
            if (name.size() - name.rfind('.') < 32) {
                EXPECT_EQ(got.substr(got.size() - 4), ".mkv");
            }
            EXPECT_TRUE(seen.insert(got).second);
            test::write_file(p, "x");
            ASSERT_TRUE(fs::exists(p)) << "not written: " << got.size() << " bytes";
        }
    }
}

TEST(ResultMover, MovesResultsDropsIntermediatesAndNeverOverwrites) {
    const std::vector<std::string> names = {"a.part01.rar", "a.par2", "a.vol00+01.par2", "b.7z.001", "c.zip", "c.z01",
                                            "d.r00", "e.001", "f.rar.txt", "MOVIE.RAR", "movie.mkv", ".nzbinfo"};
    for (bool keep : {false, true}) {
        testing::ToolsTempDir tmp, out;
        for (const auto& n : names) test::write_file(tmp / n, "new " + n);
        fs::create_directory(tmp / "x.rar");
        test::write_file(out / "movie.mkv", "old");
        std::vector<std::string> lines;
        auto moved = UsenetDownloader::_move_results(tmp.path(), out.path(), [&](const std::string& l) { lines.push_back(l); }, keep);
        EXPECT_FALSE(fs::exists(tmp.path()));
        EXPECT_EQ(test::read_all(out / "movie.mkv"), "old");
        EXPECT_EQ(test::read_all(out / "movie (1).mkv"), "new movie.mkv");
        EXPECT_TRUE(fs::is_directory(out / "x.rar"));
        // A hidden file is a result like any other: delivered, and named in the run log.
        EXPECT_EQ(test::read_all(out / ".nzbinfo"), "new .nzbinfo");
        const std::string hidden_line = "ℹ Versteckte Datei übernommen: .nzbinfo";
        if (!keep) {
            EXPECT_EQ(moved, (std::vector<std::string>{".nzbinfo", "e.001", "f.rar.txt", "movie (1).mkv", "x.rar"}));
            EXPECT_EQ(lines, (std::vector<std::string>{hidden_line, "⚠ Duplikat: movie.mkv → movie (1).mkv",
                                                       "🗑 8 Zwischendatei(en) bereinigt."}));
        } else {
            EXPECT_EQ(moved.size(), 13u);
            EXPECT_TRUE(fs::exists(out / "a.part01.rar"));
            EXPECT_EQ(lines, (std::vector<std::string>{hidden_line, "⚠ Duplikat: movie.mkv → movie (1).mkv"}));
        }
    }
    UsenetDownloader::_cleanup_temp_dir("/nonexistent/nimbex/temp");  // gone already: nothing happens
}

using test::OtherFileSystem;

void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    test::write_file(p, data);
}

// A fetched download in its temporary folder under `base`, bound for `out`, which already holds a
// movie.mkv of its own: a file of that name, a folder, a hidden file and a PAR2 file to drop.
struct Fetched {
    fs::path base, temp, out;
    std::string big;

    Fetched(const fs::path& base_, const fs::path& out_, size_t big_size = 3000)
        : base(base_), temp(base_ / (std::string(DL_TEMP_PREFIX) + "abc123")), out(out_),
          big(test::random_data(big_size, 9)) {
        put(temp / "movie.mkv", big);
        put(temp / "Extras" / "a.txt", "extra");
        put(temp / ".nfo", "info");
        put(temp / "a.par2", "par");
        put(out / "movie.mkv", "old");
    }
    Delivery begin() const {
        return UsenetDownloader::_begin_delivery(temp, out, "/nzb/Show.nzb", out.parent_path(), false);
    }
    // Exactly one copy of every result beside what was there, and nothing of the delivery left.
    void expect_one_copy() const {
        std::vector<std::string> names;
        for (const auto& e : paths::list_dir(out)) names.push_back(e.filename().string());
        EXPECT_EQ(names, (std::vector<std::string>{".nfo", "Extras", "movie (1).mkv", "movie.mkv"}));
        EXPECT_EQ(test::read_all(out / "movie.mkv"), "old");
        EXPECT_TRUE(test::read_all(out / "movie (1).mkv") == big);
        EXPECT_EQ(test::read_all(out / "Extras" / "a.txt"), "extra");
        EXPECT_TRUE(paths::list_dir(base).empty()) << paths::list_dir(base).front();
    }
};

struct Stop {};

// A stop after any step of the move (same file system, and across file systems where a tmpfs can
// be mounted): the next start finds the record, finishes the move and the job has one copy.
TEST(Delivery, AStopAfterAnyStepIsFinishedIntoOneCopy) {
    OtherFileSystem other;
    for (bool across : {false, true}) {
        if (across && !other.mounted()) continue;
        SCOPED_TRACE(across ? "across file systems" : "one file system");
        int steps = 0;
        for (int stop_at = 0;; ++stop_at) {
            SCOPED_TRACE(stop_at);
            testing::ToolsTempDir tmp;
            const fs::path out = (across ? other.path() : tmp.path()) / "out" / "Show";
            paths::remove_tree(out.parent_path());
            const Fetched f(tmp / "base", out);
            const Delivery started = f.begin();
            EXPECT_FALSE(UsenetDownloader::drop_delivery(started.dir));  // nothing moved yet
            // The record is written once, at the begin: whatever step a stop follows, it is the
            // very file (no rewrite, no sync of the disk) until it goes.
            const auto record_now = [&] {
                struct stat st {};
                ::stat((started.dir / "record.json").c_str(), &st);
                return std::make_pair(test::read_all(started.dir / "record.json"), st.st_ino);
            };
            const auto as_begun = record_now();
            int step = 0;
            UsenetDownloader::set_delivery_hook([&] {
                if (step++ == stop_at) throw Stop{};
            });
            bool stopped = false;
            try {
                UsenetDownloader::finish_delivery(started, [](const std::string&) {});
            } catch (const Stop&) {
                stopped = true;
            }
            UsenetDownloader::set_delivery_hook(nullptr);
            // Every name the delivery gave, whichever call gave it (tidying touches these only).
            const std::vector<std::string> given{".nfo", "Extras", "movie (1).mkv"};
            if (!stopped) {
                steps = step;
                EXPECT_EQ(UsenetDownloader::delivered_names(started.dir), given);
                // A line a crash cut short, or spoilt, is left out; the others are read.
                std::ofstream(started.dir / "moved", std::ios::app) << "\"bro\n\"ken";
                EXPECT_EQ(UsenetDownloader::delivered_names(started.dir), given);
                EXPECT_TRUE(UsenetDownloader::drop_delivery(started.dir));
                f.expect_one_copy();
                break;
            }
            EXPECT_EQ(record_now(), as_begun);
            const auto ended = UsenetDownloader::ended_deliveries(f.base);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_TRUE(ended[0].recorded);
            EXPECT_EQ(ended[0].nzb_id, UsenetDownloader::delivery_nzb_id("/nzb/Show.nzb"));
            EXPECT_EQ(ended[0].final_dir, out);
            // Never dropped while anything is left to move.
            EXPECT_FALSE(UsenetDownloader::drop_delivery(ended[0].dir));
            UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
            EXPECT_EQ(UsenetDownloader::delivered_names(ended[0].dir), given);
            EXPECT_EQ(record_now(), as_begun);
            EXPECT_TRUE(UsenetDownloader::missing_items(ended[0]).empty());
            EXPECT_TRUE(UsenetDownloader::drop_delivery(ended[0].dir));
            f.expect_one_copy();
        }
        EXPECT_EQ(steps, 7);  // four staged (one of them dropped), three renamed out
    }
}

// A delivery still held by its run is not touched; one stopped before its record was written
// delivered nothing and goes whole, leaving the result folder as it was.
TEST(Delivery, HeldOrUnrecordedDeliveries) {
    testing::ToolsTempDir tmp;
    const fs::path base = tmp / "base";
    fs::create_directories(base);
    {
        InstanceFolder run(base, DL_TEMP_PREFIX);
        put(run.path() / "a.bin", "a");
        UsenetDownloader::_begin_delivery(run.path(), tmp / "out", "/n.nzb", tmp.path(), true);
        EXPECT_TRUE(UsenetDownloader::ended_deliveries(base).empty());
    }
    ASSERT_EQ(UsenetDownloader::ended_deliveries(base).size(), 1u);
    // The start's sweep of ended runs' temporary folders leaves a delivery to be finished.
    UsenetDownloader::sweep_temp_dirs(base);
    ASSERT_EQ(UsenetDownloader::ended_deliveries(base).size(), 1u);
    paths::remove_tree(base);

    const fs::path unrecorded = base / (std::string(DL_TEMP_PREFIX) + "def456.delivery");
    put(unrecorded / "files" / "a.bin", "a");
    fs::create_directories(tmp / "out2");
    const auto ended = UsenetDownloader::ended_deliveries(base);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].recorded);
    EXPECT_TRUE(UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {}).empty());
    EXPECT_FALSE(fs::exists(unrecorded));
    EXPECT_TRUE(fs::is_empty(tmp / "out2"));

    // A record whose staging folder lies outside its result folder, or is one of its visible
    // entries, is none of ours: left alone.
    const fs::path odd = base / (std::string(DL_TEMP_PREFIX) + "ghi789.delivery");
    put(odd / "files" / "a.bin", "a");
    for (const fs::path& staging : {tmp / ".elsewhere", tmp / "out2" / "visible"}) {
        put(odd / "record.json", json_dump(Json{{"nzb", "/n.nzb"},
                                                {"output_dir", tmp.path().string()},
                                                {"final_dir", (tmp / "out2").string()},
                                                {"staging", staging.string()}}));
        EXPECT_TRUE(UsenetDownloader::ended_deliveries(base).empty()) << staging;
        EXPECT_TRUE(fs::exists(odd / "files" / "a.bin"));
    }
}

// Only a folder of this user's, named as a delivery, is one: a file or a link of such a name, or
// another user's folder, never tells where files go.
TEST(Delivery, OnlyOwnFoldersOfItsNameAreDeliveries) {
    testing::ToolsTempDir tmp;
    const std::string prefix = DL_TEMP_PREFIX;
    const fs::path own = tmp / (prefix + "a.delivery"), file = tmp / (prefix + "b.delivery"),
                   link = tmp / (prefix + "c.delivery"), other = tmp / (prefix + "d.delivery");
    fs::create_directories(own);
    put(file, "x");
    fs::create_directory_symlink(own, link);
    fs::create_directories(other);
    const bool chowned = ::geteuid() == 0 && ::chown(other.c_str(), 65534, 65534) == 0;
    put(tmp / "x.delivery" / "record.json", "{}");
    put(tmp / (prefix + "e") / "record.json", "{}");
    EXPECT_TRUE(UsenetDownloader::is_delivery_folder(own));
    for (const fs::path& p : {file, link, tmp / "x.delivery", tmp / (prefix + "e")})
        EXPECT_FALSE(UsenetDownloader::is_delivery_folder(p)) << p;
    if (chowned) {
        EXPECT_FALSE(UsenetDownloader::is_delivery_folder(other));
    }
}

// A folder copied whole into staging before a stop, its source only half removed: the next start
// drops what is left of the source instead of copying it again.
// A record of the version before holds the job's password: finishing it does not write it again
// to note its folder's disk (one more copy of the password on the disk), and it lands.
TEST(Delivery, ARecordOfTheVersionBeforeIsNotRewrittenToNoteItsDisk) {
    testing::ToolsTempDir tmp;
    const fs::path base = tmp / "base", out = tmp / "out";
    const fs::path dir = base / (std::string(DL_TEMP_PREFIX) + "old1.delivery");
    put(dir / "files" / "a.bin", "fetched");
    fs::create_directories(out);
    const std::string bytes = json_dump(Json{
        {"nzb", "/nzb/Show.nzb"},
        {"output_dir", out.string()},
        {"final_dir", (out / "Show").string()},
        {"staging", (out / "Show" / ("." + std::string(DL_TEMP_PREFIX) + "old1.delivery")).string()},
        {"keep_archives", true},
        {"job", {{"name", "Show"}, {"password", "pw-Secret1"}}}});
    put(dir / "record.json", bytes);
    auto ended = UsenetDownloader::ended_deliveries(base);
    ASSERT_EQ(ended.size(), 1u);
    std::vector<std::string> seen;  // the record at each step of the landing
    UsenetDownloader::set_delivery_hook([&] { seen.push_back(test::read_all(dir / "record.json")); });
    UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
    UsenetDownloader::set_delivery_hook(nullptr);
    ASSERT_FALSE(seen.empty());
    for (const std::string& r : seen) EXPECT_FALSE(json_parse(r).contains("device")) << r;
    EXPECT_EQ(test::read_all(out / "Show" / "a.bin"), "fetched");
}

TEST(Delivery, ACopyThatLandedBeforeItsSourceWentIsNotCopiedAgain) {
    testing::ToolsTempDir tmp;
    const Fetched f(tmp / "base", tmp / "out" / "Show");
    const Delivery d = f.begin();
    fs::create_directories(d.staging);
    paths::copy_tree(d.dir / "files" / "Extras", d.staging / "Extras");
    put(d.dir / "files" / "Extras" / "b.txt", "half");
    UsenetDownloader::finish_delivery(d, [](const std::string&) {});
    EXPECT_TRUE(UsenetDownloader::drop_delivery(d.dir));
    f.expect_one_copy();
    EXPECT_FALSE(fs::exists(f.out / "Extras" / "b.txt"));
}

// A temporary disk too full for the record: the results still reach their folder, only without
// the record (a tmpfs filled to the last page stands in for it).
TEST(Delivery, ATemporaryDiskTooFullForTheRecordStillDelivers) {
    testing::ToolsTempDir tmp;
    const OtherFileSystem small("size=64k");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path& base = small.path();
    const Fetched f(base, tmp / "out" / "Show");
    {
        std::ofstream filler(base / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
        }
    }
    const Delivery d = f.begin();
    EXPECT_FALSE(d.recorded);
    UsenetDownloader::finish_delivery(d, [](const std::string&) {});
    EXPECT_TRUE(UsenetDownloader::drop_delivery(d.dir));
    fs::remove(base / "filler");
    f.expect_one_copy();
}

// A kill at any moment of a copy across file systems, mid-file included: one whole copy after the
// next start.
TEST(Delivery, AKillDuringACopyAcrossFileSystemsEndsInOneWholeCopy) {
    OtherFileSystem other;
    if (!other.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    for (int delay_ms : {0, 2, 8, 20, 60}) {
        SCOPED_TRACE(delay_ms);
        testing::ToolsTempDir tmp;
        const fs::path out = other.path() / "out" / "Show";
        paths::remove_tree(out.parent_path());
        const Fetched f(tmp / "base", out, 48u << 20);
        const Delivery started = f.begin();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UsenetDownloader::finish_delivery(started, [](const std::string&) {});
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const auto ended = UsenetDownloader::ended_deliveries(f.base);
        ASSERT_EQ(ended.size(), 1u);
        UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
        EXPECT_TRUE(UsenetDownloader::drop_delivery(ended[0].dir));
        f.expect_one_copy();
    }
}

// A stop during a copy into another file system leaves a piece of it beside the empty staging
// folder. The next try counts the room without that piece: it lands where the piece alone was in
// the way, and where the room really lacks, it waits with nothing of itself in the user's folder.
TEST(Delivery, APieceOfACopyCutShortNeitherTakesItsRoomNorWaitsInTheFolder) {
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "room without the piece" : "no room");
        const OtherFileSystem small(room ? "size=320k,mode=0700" : "size=128k,mode=0700");
        if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
        testing::ToolsTempDir tmp;
        const Fetched f(tmp / "base", small.path() / "Show", 200000);
        const Delivery d = f.begin();
        fs::create_directory(d.staging);
        const fs::path part = d.staging.parent_path() / ("." + d.staging.filename().string() + ".part");
        put(part / "movie.mkv", f.big.substr(0, room ? 150000 : 60000));
        if (room) {
            UsenetDownloader::finish_delivery(d, [](const std::string&) {});
            EXPECT_TRUE(UsenetDownloader::drop_delivery(d.dir));
            f.expect_one_copy();
            continue;
        }
        try {
            UsenetDownloader::finish_delivery(d, [](const std::string&) {});
            ADD_FAILURE() << "the delivery landed";
        } catch (const std::exception& e) {
            EXPECT_STREQ(delivery_wait_of(e), DELIVERY_WAITS_FOR_ROOM) << e.what();
        }
        std::vector<std::string> names;
        for (const auto& e : paths::list_dir(f.out)) names.push_back(e.filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"movie.mkv"});
        EXPECT_TRUE(test::read_all(d.dir / "files" / "movie.mkv") == f.big);
    }
}

// The disk's own figures, but as much free space as a full disk may still claim (its reserve, a
// quota): only the copy itself finds that the room is not there.
class ClaimsRoom : public SystemInfo {
public:
    std::optional<DiskUsage> disk_usage(const fs::path&) const override {
        DiskUsage u;
        u.total = u.free = 1ULL << 40;
        return u;
    }
};

// Names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : paths::list_dir(dir)) names.push_back(e.filename().string());
    return names;
}

// A result folder without room (too small, or claiming room it has not) or read-only at the move:
// the delivery waits under its record, for room or for its folder, and leaves nothing of itself
// in the user's folder but whole entries (not the result folder it made, when nothing reached it);
// once the folder can take it, it lands once.
TEST(Delivery, AResultFolderWithoutRoomOrWritingWaitsAndLandsOnceItCan) {
    const struct {
        const char* label;
        bool claims_room;  // the disk reports room it has not
        bool read_only;
        const char* waits_for;
        bool full = false;  // the result folder is the delivery's to make, on a disk without a byte left
    } cases[] = {
        {"too small", false, false, DELIVERY_WAITS_FOR_ROOM},
        {"claims room", true, false, DELIVERY_WAITS_FOR_ROOM},
        {"read-only", false, true, DELIVERY_WAITS_FOR_FOLDER},
        {"claims room, full", true, false, DELIVERY_WAITS_FOR_ROOM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::ToolsTempDir tmp;
        const OtherFileSystem small("size=96k,mode=0700");
        if (!small.mounted()) {
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        }
        const Fetched f(tmp / "base", small.path() / "Show", 200000);
        if (c.full) {
            paths::remove_tree(f.out);
            std::ofstream filler(small.path() / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size()) && filler.flush()) {
            }
        }
        if (c.read_only) {
            ASSERT_TRUE(small.remount("size=96k", true));
        }
        if (c.claims_room) set_system_info(std::make_shared<ClaimsRoom>());
        const Delivery d = f.begin();
        try {
            UsenetDownloader::finish_delivery(d, [](const std::string&) {});
            ADD_FAILURE() << "the delivery landed";
        } catch (const std::exception& e) {
            EXPECT_STREQ(delivery_wait_of(e), c.waits_for) << e.what();
        }
        set_system_info(nullptr);
        // No empty folder of the delivery and no piece of a copy in the user's folder; what
        // reached it before the room ran out is whole and waits in staging.
        const std::vector<std::string> outside = names_in(f.out);
        if (c.full) {
            EXPECT_EQ(names_in(small.path()), std::vector<std::string>{"filler"});
            fs::remove(small.path() / "filler");
            put(f.out / "movie.mkv", "old");
        } else if (c.claims_room) {
            // What reached the folder waits in a staging folder that says what it is.
            const std::string staging = f.temp.filename().string() + ".delivery (incomplete - still being moved here)";
            EXPECT_EQ(outside, (std::vector<std::string>{"movie.mkv", staging}));
            EXPECT_EQ(names_in(d.staging), (std::vector<std::string>{".nfo", "Extras"}));
            EXPECT_EQ(UsenetDownloader::kept_places(d), (std::vector<fs::path>{d.dir / "files", d.staging}));
        } else {
            EXPECT_EQ(outside, std::vector<std::string>{"movie.mkv"});
        }
        EXPECT_FALSE(UsenetDownloader::drop_delivery(d.dir));
        EXPECT_TRUE(test::read_all(d.dir / "files" / "movie.mkv") == f.big);

        // Room again (or the folder writable again): the next try lands it, once.
        ASSERT_TRUE(small.remount("size=8m"));
        const auto ended = UsenetDownloader::ended_deliveries(f.base);
        ASSERT_EQ(ended.size(), 1u);
        UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
        EXPECT_TRUE(UsenetDownloader::drop_delivery(ended[0].dir));
        f.expect_one_copy();
    }
}

// A stop between staging and the last rename, then a start that finds the result folder's disk
// not there (a USB disk not mounted yet): the record stays, nothing is made in the folder's place,
// and a start that finds the folder lands the rest once.
TEST(Delivery, AResultFolderNotThereAtTheNextStartKeepsItsRecord) {
    for (int stop_at : {3, 4, 6}) {  // all staged; one renamed out; all renamed out
        SCOPED_TRACE(stop_at);
        testing::ToolsTempDir tmp;
        const fs::path disk = tmp / "disk", unplugged = tmp / "unplugged";
        const Fetched f(tmp / "base", disk / "out" / "Show");
        const Delivery started = f.begin();
        int step = 0;
        UsenetDownloader::set_delivery_hook([&] {
            if (step++ == stop_at) throw Stop{};
        });
        EXPECT_THROW(UsenetDownloader::finish_delivery(started, [](const std::string&) {}), Stop);
        UsenetDownloader::set_delivery_hook(nullptr);
        fs::rename(disk, unplugged);
        fs::create_directories(disk);  // the mount point stays

        auto ended = UsenetDownloader::ended_deliveries(f.base);
        ASSERT_EQ(ended.size(), 1u);
        try {
            UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
            ADD_FAILURE() << "finished without its folder";
        } catch (const std::exception& e) {
            EXPECT_STREQ(delivery_wait_of(e), DELIVERY_WAITS_FOR_FOLDER) << e.what();
        }
        EXPECT_FALSE(UsenetDownloader::drop_delivery(ended[0].dir));
        EXPECT_FALSE(UsenetDownloader::release_delivery(ended[0].dir) && !fs::exists(ended[0].dir));
        EXPECT_TRUE(fs::is_empty(disk));

        fs::remove(disk);
        fs::rename(unplugged, disk);
        ended = UsenetDownloader::ended_deliveries(f.base);
        ASSERT_EQ(ended.size(), 1u);
        UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
        EXPECT_TRUE(UsenetDownloader::drop_delivery(ended[0].dir));
        f.expect_one_copy();
    }
}

// The file system's blocks and file entries, not the bytes: many small files fill a disk long
// before their bytes do. A delivery that would not fit is not begun (nothing of it in the folder,
// no result folder made) and waits for room; with room it lands whole.
TEST(Delivery, RoomIsCountedInBlocksAndFileEntries) {
    const struct {
        const char* label;
        const char* small;
        const char* roomy;
        int files;
    } cases[] = {
        {"blocks", "size=1m,mode=0700", "size=8m", 400},              // 120 KB of bytes, 1.6 MB of blocks
        {"file entries", "size=8m,nr_inodes=64,mode=0700", "size=8m,nr_inodes=100000", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const OtherFileSystem disk(c.small);
        if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
        testing::ToolsTempDir tmp;
        const fs::path temp = tmp / "base" / (std::string(DL_TEMP_PREFIX) + "many");
        for (int i = 0; i < c.files; ++i) put(temp / fmt::format("f{:03}.txt", i), std::string(300, 'a' + i % 26));
        const fs::path out = disk.path() / "out";
        fs::create_directories(out);
        const Delivery d = UsenetDownloader::_begin_delivery(temp, out / "Many", "/nzb/Many.nzb", out, true);
        ASSERT_EQ(d.items.size(), static_cast<size_t>(c.files));
        try {
            UsenetDownloader::finish_delivery(d, [](const std::string&) {});
            ADD_FAILURE() << "the delivery began";
        } catch (const std::exception& e) {
            EXPECT_STREQ(delivery_wait_of(e), DELIVERY_WAITS_FOR_ROOM) << e.what();
        }
        EXPECT_TRUE(paths::list_dir(out).empty());
        EXPECT_EQ(paths::list_dir(d.dir / "files").size(), static_cast<size_t>(c.files));
        EXPECT_EQ(UsenetDownloader::kept_places(d), std::vector<fs::path>{d.dir / "files"});

        ASSERT_TRUE(disk.remount(c.roomy));
        UsenetDownloader::finish_delivery(d, [](const std::string&) {});
        EXPECT_EQ(paths::list_dir(out / "Many").size(), static_cast<size_t>(c.files));
        EXPECT_TRUE(UsenetDownloader::missing_items(d).empty());
        EXPECT_TRUE(UsenetDownloader::drop_delivery(d.dir));
    }
}

// A stop during the delivery into a disk's own folder, then a start before the disk is there
// again (its mount point with nothing mounted): the delivery waits for its folder, makes nothing
// on the disk below, says where its files are (partly on the absent disk), and once the disk is
// there again lands the rest, once.
TEST(Delivery, AMountPointWithNothingMountedIsNotItsFolder) {
    for (int stop_at : {1, 3, 5}) {  // staging; all staged; one renamed out
        SCOPED_TRACE(stop_at);
        test::BoundDisk disk;
        if (!disk.mounted()) GTEST_SKIP() << "needs root to mount";
        testing::ToolsTempDir tmp;
        const fs::path out = disk.point();
        const Fetched f(tmp / "base", out);
        const Delivery started = UsenetDownloader::_begin_delivery(f.temp, out, "/nzb/Show.nzb", out, false);
        int step = 0;
        UsenetDownloader::set_delivery_hook([&] {
            if (step++ == stop_at) throw Stop{};
        });
        EXPECT_THROW(UsenetDownloader::finish_delivery(started, [](const std::string&) {}), Stop);
        UsenetDownloader::set_delivery_hook(nullptr);
        disk.unplug();
        ASSERT_TRUE(fs::is_empty(out));

        auto ended = UsenetDownloader::ended_deliveries(f.base);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_FALSE(UsenetDownloader::output_folder_present(ended[0]));
        try {
            UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
            ADD_FAILURE() << "finished on the disk below";
        } catch (const std::exception& e) {
            EXPECT_STREQ(delivery_wait_of(e), DELIVERY_WAITS_FOR_FOLDER) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(out));
        EXPECT_FALSE(UsenetDownloader::drop_delivery(ended[0].dir));
        const auto kept = UsenetDownloader::kept_places(ended[0]);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back(), ended[0].staging);  // something reached the absent disk

        ASSERT_TRUE(disk.plug());
        ended = UsenetDownloader::ended_deliveries(f.base);
        ASSERT_EQ(ended.size(), 1u);
        UsenetDownloader::finish_delivery(ended[0], [](const std::string&) {});
        EXPECT_TRUE(UsenetDownloader::missing_items(ended[0]).empty());
        EXPECT_TRUE(UsenetDownloader::drop_delivery(ended[0].dir));
        f.expect_one_copy();
    }
}

// A landing checks what its record names against its result folder: items that went meanwhile
// (the result folder deleted while part of it waited in staging, a delivered file cut short) are
// named; while it waits, its staging folder says what it is.
TEST(Delivery, ALandingThatLostItemsNamesThem) {
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "result folder deleted" : "a file cut short");
        testing::ToolsTempDir tmp;
        const Fetched f(tmp / "base", tmp / "out" / "Show");
        const Delivery d = f.begin();
        if (deleted) {
            int step = 0;
            UsenetDownloader::set_delivery_hook([&] {
                if (step++ == 1) throw Stop{};  // .nfo and Extras staged (a.par2 dropped first)
            });
            EXPECT_THROW(UsenetDownloader::finish_delivery(d, [](const std::string&) {}), Stop);
            UsenetDownloader::set_delivery_hook(nullptr);
            EXPECT_EQ(names_in(f.out), (std::vector<std::string>{
                                           "movie.mkv", f.temp.filename().string() +
                                                            ".delivery (incomplete - still being moved here)"}));
            paths::remove_tree(f.out);
        }
        UsenetDownloader::finish_delivery(*UsenetDownloader::read_delivery(d.dir), [](const std::string&) {});
        if (!deleted) {
            std::ofstream(f.out / "movie (1).mkv", std::ios::trunc) << "cut";
        }
        const auto missing = UsenetDownloader::missing_items(*UsenetDownloader::read_delivery(d.dir));
        const std::vector<std::string> lost = deleted ? std::vector<std::string>{".nfo", "Extras"}
                                                      : std::vector<std::string>{"movie.mkv"};
        EXPECT_EQ(missing, lost);
        EXPECT_TRUE(UsenetDownloader::drop_delivery(d.dir));
    }
}

// A stop asked for by the caller ends a delivery between two files, and inside the copy of a big
// file into another file system: nothing of a piece is left, the rest waits under the record, and
// the next try lands one copy.
TEST(Delivery, AStopEndsAMoveBetweenFilesAndInsideACopy) {
    OtherFileSystem other;
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "inside a copy" : "between files");
        if (inside && !other.mounted()) continue;
        testing::ToolsTempDir tmp;
        const fs::path out = (inside ? other.path() : tmp.path()) / "out" / "Show";
        paths::remove_tree(out.parent_path());
        const Fetched f(tmp / "base", out, inside ? 48u << 20 : 3000);
        const Delivery d = f.begin();
        bool stop_now = false;
        UsenetDownloader::set_delivery_hook([&] { stop_now = !inside; });
        // Across file systems: once a piece of the big file's copy is written.
        const fs::path part = d.staging.parent_path() / ("." + d.staging.filename().string() + ".part");
        const auto stop = [&] {
            if (stop_now) return true;
            for (const fs::path& piece : paths::list_dir(part)) {
                std::error_code ec;
                if (fs::is_regular_file(piece, ec) && fs::file_size(piece, ec) >= (1u << 20)) return true;
            }
            return false;
        };
        EXPECT_THROW(UsenetDownloader::finish_delivery(d, [](const std::string&) {}, stop), DeliveryStopped);
        UsenetDownloader::set_delivery_hook(nullptr);
        EXPECT_TRUE(test::read_all(d.dir / "files" / "movie.mkv") == f.big);
        EXPECT_FALSE(fs::exists(d.staging / "movie.mkv"));
        EXPECT_FALSE(fs::exists(part));
        UsenetDownloader::finish_delivery(*UsenetDownloader::read_delivery(d.dir), [](const std::string&) {});
        EXPECT_TRUE(UsenetDownloader::drop_delivery(d.dir));
        f.expect_one_copy();
    }
}

// Where a waiting delivery's files are, as the page says it: its record's folder only while that
// holds a file (not when it holds an empty folder), its staging folder once something reached it.
TEST(Delivery, KeptPlacesNameWhereTheFilesAre) {
    const struct {
        const char* label;
        int stop_at;           // -1: nothing moved
        bool empty_folder;     // the record's folder keeps only an empty folder
        bool files, staging;   // the places named
    } cases[] = {
        {"nothing moved", -1, false, true, false},
        {"part staged", 1, false, true, true},
        {"all staged", 3, false, false, true},
        {"all staged but an empty folder", 3, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::ToolsTempDir tmp;
        const Fetched f(tmp / "base", tmp / "out" / "Show");
        const Delivery d = f.begin();
        if (c.stop_at >= 0) {
            int step = 0;
            UsenetDownloader::set_delivery_hook([&] {
                if (step++ == c.stop_at) throw Stop{};
            });
            EXPECT_THROW(UsenetDownloader::finish_delivery(d, [](const std::string&) {}), Stop);
            UsenetDownloader::set_delivery_hook(nullptr);
        }
        if (c.empty_folder) fs::create_directories(d.dir / "files" / "Left");
        std::vector<fs::path> want;
        if (c.files) want.push_back(d.dir / "files");
        if (c.staging) want.push_back(d.staging);
        EXPECT_EQ(UsenetDownloader::kept_places(*UsenetDownloader::read_delivery(d.dir)), want);
    }
}

// Two takers of one delivery, as two processes or two threads of one: while one holds it, the
// other cannot take it; once it is finished and dropped, nobody can.
TEST(Delivery, TwoTakersFinishItOnce) {
    testing::ToolsTempDir tmp;
    const Fetched f(tmp / "base", tmp / "out" / "Show");
    const Delivery d = f.begin();
    std::mutex m;
    std::condition_variable cv;
    bool in_move = false, go_on = false;
    UsenetDownloader::set_delivery_hook([&] {
        std::unique_lock lk(m);
        in_move = true;
        cv.notify_all();
        cv.wait(lk, [&] { return go_on; });
    });
    std::thread first([&] {
        const auto lock = UsenetDownloader::lock_delivery(d.dir);
        if (!lock) return;
        UsenetDownloader::finish_delivery(d, [](const std::string&) {});
        UsenetDownloader::drop_delivery(d.dir);
    });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return in_move; }));
    }
    // Another thread of this process, and another process.
    EXPECT_EQ(UsenetDownloader::lock_delivery(d.dir), nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(UsenetDownloader::lock_delivery(d.dir) ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        std::lock_guard lk(m);
        go_on = true;
    }
    cv.notify_all();
    first.join();
    UsenetDownloader::set_delivery_hook(nullptr);
    f.expect_one_copy();
    EXPECT_EQ(UsenetDownloader::lock_delivery(d.dir), nullptr);
}

// Once the stores are closed (a factory reset), nothing of a record is written: no record, no
// mark and no delivered name.
// A program started while a delivery is held (a tool of another run) does not hold it too: once
// its taker lets go, the next taker takes it.
TEST(Delivery, ATakersLockStaysWithItsTaker) {
    testing::ToolsTempDir tmp;
    const Fetched f(tmp / "base", tmp / "out" / "Show");
    const Delivery d = f.begin();
    auto lock = UsenetDownloader::lock_delivery(d.dir);
    ASSERT_TRUE(lock);
    const testing::SleepingChild tool;
    ASSERT_GT(tool.pid(), 0);
    lock.reset();
    EXPECT_TRUE(UsenetDownloader::lock_delivery(d.dir));
}

TEST(Delivery, NothingOfTheRecordIsWrittenOnceTheStoresAreClosed) {
    struct StoresClosed {
        StoresClosed() { _FACTORY_RESET_DONE = true; }
        ~StoresClosed() { _FACTORY_RESET_DONE = false; }
    };
    testing::ToolsTempDir tmp;
    const Fetched f(tmp / "base", tmp / "out" / "Show");
    {
        const StoresClosed closed;
        EXPECT_THROW(f.begin(), std::runtime_error);
        EXPECT_EQ(names_in(f.base), std::vector<std::string>{f.temp.filename().string()});
    }
    const Delivery d = f.begin();
    const std::string record = test::read_all(d.dir / "record.json");
    {
        // It still lands: a landing writes nothing of its record.
        const StoresClosed closed;
        EXPECT_FALSE(UsenetDownloader::release_delivery(d.dir));
        UsenetDownloader::finish_delivery(d, [](const std::string&) {});
        EXPECT_EQ(test::read_all(d.dir / "record.json"), record);
        EXPECT_TRUE(UsenetDownloader::delivered_names(d.dir).empty());
        EXPECT_TRUE(UsenetDownloader::missing_items(*UsenetDownloader::read_delivery(d.dir)).empty());
    }
    UsenetDownloader::finish_delivery(*UsenetDownloader::read_delivery(d.dir), [](const std::string&) {});
    EXPECT_TRUE(UsenetDownloader::drop_delivery(d.dir));
    f.expect_one_copy();
}

}  // namespace
}  // namespace nimbex
