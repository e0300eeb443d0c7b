/*
 * Covers the SQLite store for uploads, downloads, quarantine and daily statistics. Opening a
 * Database on a folder creates the file, upgrades an older layout or sets a damaged file aside, so
 * tests of those paths prepare the file first. Direct checks go through _cursor, which runs a
 * callback as one transaction and returns its result. Where times or dates matter, a FakeClock is
 * passed in and moved before the call that records them.
 */
#include "src/core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "src/core/logging_manager.h"
#include "tests/support/tools_temp_dir.h"

namespace fs = std::filesystem;
using nimbex::Database;
using nimbex::DatabaseError;
using nimbex::DbCursor;
using nimbex::DOWNLOAD_WAITING;
using nimbex::DownloadStats;
using nimbex::Json;

namespace {

using nimbex::testing::ToolsTempDir;
using nimbex::testing::mode_of;

// Counts places where the text starts, moving on by one character, so overlapping matches count as
// well: "aa" is found twice in "aaa".
size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// A clock the test moves by hand.
struct FakeClock {
    // The value is shared, so functions handed to a Database follow a later set(). It also stays
    // alive in them if the FakeClock goes first.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1'700'000'000.0);
    Database::Clock fn() const {
        // The lambda copies the pointer and not this, which keeps it independent of the clock
        // object.
        auto p = now;
        return [p] { return p->load(); };
    }
    void set(double t) const { now->store(t); }
};

// Local midnight at the start of the given day.
double local_midnight(int year, int month, int day) {
    // mktime counts years from 1900 and months from 0: 7 March 2025 becomes 125, 2, 7. The -1 lets
    // the system decide about summer time, so the result is midnight in the local zone of the
    // machine.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

std::vector<std::string> columns(Database& db, const std::string& table) {
    return db._cursor([&](DbCursor& c) {
        std::vector<std::string> out;
        c.execute("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
        for (auto& row : c.fetchall()) out.push_back(row["name"].get<std::string>());
        return out;
    });
}

long long count_rows(Database& db, const std::string& table) {
    return db._cursor([&](DbCursor& c) {
        // A table name cannot be a bound value, so it is joined into the statement.
        c.execute("SELECT COUNT(*) AS n FROM " + table);  // table names here are fixed by the test
        return c.fetchone().value()["n"].get<long long>();
    });
}

}  // namespace

TEST(Database, FirstAndSecondStartBuildSchemaPrivately) {
    ToolsTempDir tmp;
    fs::path dir = tmp.path() / "deep" / "data";
    nimbex::log_capture_start();
    {
        // The block closes the first connection, so the second Database below is a real second
        // start on an existing file.
        Database db(dir);
        std::string log = nimbex::log_capture_take();
        auto connected = log.find("Database connected: " + (dir / "nimbex.db").string());
        auto initialized = log.find("Database schema initialized.");
        ASSERT_NE(connected, std::string::npos) << log;
        ASSERT_NE(initialized, std::string::npos) << log;
        EXPECT_LT(connected, initialized);
        EXPECT_EQ(log.find("Database error"), std::string::npos);

        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(dir / "nimbex.db"), 0600u);
        auto tables = db._cursor([](DbCursor& c) {
            // Rows of sqlite_master are listed in the order the tables were made. sqlite_sequence
            // is SQLite's own table for AUTOINCREMENT and is left out.
            c.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY rowid");
            std::vector<std::string> out;
            for (auto& r : c.fetchall()) out.push_back(r["name"].get<std::string>());
            return out;
        });
        EXPECT_EQ(tables, (std::vector<std::string>{"uploads", "stats", "quarantine", "downloads", "templates",
                                                    "schema_version"}));
        EXPECT_EQ(columns(db, "stats"),
                  (std::vector<std::string>{"id", "date", "bytes_uploaded", "files_uploaded", "files_failed",
                                            "bytes_downloaded", "files_downloaded", "downloads_failed",
                                            "upload_seconds", "download_seconds", "timed_bytes_uploaded",
                                            "timed_bytes_downloaded"}));
        EXPECT_EQ(columns(db, "uploads").size(), 14u);
        // A write comes first so that the journal file exists when its mode is checked.
        db.add_upload("a", 1, "h");
        EXPECT_EQ(mode_of(dir / "nimbex.db-wal"), 0600u);
        auto mode = db._cursor([](DbCursor& c) { return c.execute("PRAGMA journal_mode").fetchone().value(); });
        EXPECT_EQ(mode["journal_mode"], "wal");
    }
    Database again(dir);
    // The capture still runs from the first start; the text taken here covers the use of the first
    // database and the second start.
    EXPECT_EQ(nimbex::log_capture_take().find("Database error"), std::string::npos);
    auto versions = again._cursor([](DbCursor& c) { return c.execute("SELECT version FROM schema_version").fetchall(); });
    // The version row is written once; a start on an existing database adds no second one.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["version"], 1);
    EXPECT_EQ(count_rows(again, "uploads"), 1);
}

// A database file SQLite cannot read (a disk error, a copy cut short) never stops the start and is
// never written over: it goes aside with its journal files and an empty database takes its place.
// Any other failure is no damage: it passes to the caller and nothing is moved.
TEST(Database, ADamagedFileIsKeptAsideWithItsJournalsAndAnEmptyOneStarts) {
    // Makes a real database file with one row. close() comes before the read, so that SQLite moves
    // the rows from its journal into the main file. The password in the row is looked for in the
    // log later.
    auto with_rows = [](const fs::path& dir) {
        Database db(dir);
        db.add_upload("Old", 1, "h", std::nullopt, "Db-pw-1");
        db.close();
        return nimbex::testing::slurp(dir / "nimbex.db");
    };
    struct Case {
        const char* name;
        std::function<std::string(const fs::path& dir)> spoil;  // the damaged content
        const char* reason;
        bool journals = true;  // journal files beside it (a readable header lets SQLite take them)
    };
    const std::vector<Case> cases = {
        {"header overwritten",
         [&](const fs::path& dir) { return std::string(16, 'X') + with_rows(dir).substr(16); },
         "file is not a database"},
        {"not a database at all", [](const fs::path&) { return std::string("uploads: 1\n") + std::string(600, 'u'); },
         "file is not a database"},
        {"schema page malformed",
         [&](const fs::path& dir) {
             // The first 100 bytes are the file header and stay intact, so SQLite accepts the file
             // as a database. The rest of the first 4096 bytes, where the schema lies, is
             // overwritten, and the error appears on reading it.
             std::string bytes = with_rows(dir);
             for (size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\xA5';
             return bytes;
         },
         "malformed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolsTempDir tmp;
        const fs::path dir = tmp.path();
        const std::string damaged = c.spoil(dir);
        // The damaged content is written last, because building it may itself have left a working
        // nimbex.db in this folder.
        tmp.write("nimbex.db", damaged);
        if (c.journals) {
            tmp.write("nimbex.db-wal", "old log");
            tmp.write("nimbex.db-shm", "old index");
        }
        nimbex::log_capture_start();
        Database db(dir);
        const std::string log = nimbex::log_capture_take();
        nimbex::log_capture_stop();
        // Stops here when nothing was set aside, as the next line dereferences the value.
        ASSERT_TRUE(db.kept_aside());
        const fs::path aside = *db.kept_aside();
        EXPECT_EQ(aside.parent_path(), dir);
        EXPECT_EQ(aside.filename().string().size(), std::string("nimbex.db.bad-20260101-120000").size());
        EXPECT_EQ(nimbex::testing::slurp(aside), damaged);  // byte for byte
        if (c.journals) {
            // The journals take the new name plus their own ending, so they still belong to the
            // copy. Left under the old name, they would lie beside the new empty database.
            EXPECT_EQ(nimbex::testing::slurp(aside.string() + "-wal"), "old log");
            EXPECT_EQ(nimbex::testing::slurp(aside.string() + "-shm"), "old index");
        }
        EXPECT_NE(log.find("[WARNING ]"), std::string::npos) << log;
        EXPECT_NE(log.find("Unreadable database kept as " + aside.string() + " ("), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("Db-pw-1"), std::string::npos);
        EXPECT_EQ(count_rows(db, "uploads"), 0);  // a new, empty database
        // The replacement must also accept writes, not just open.
        db.add_upload("New", 1, "h2");
        db.close();
        // A later start finds a healthy file and reports nothing, so the notice belongs to the one
        // start that moved the file.
        EXPECT_FALSE(Database(dir).kept_aside());  // the new one opens as it is
    }
    // No damage: an error of another kind passes on, and nothing is moved.
    ToolsTempDir tmp;
    // A folder in the file's place cannot be opened, but it is not a damaged database.
    fs::create_directory(tmp.path() / "nimbex.db");
    tmp.write("nimbex.db-wal", "old log");
    EXPECT_ANY_THROW(Database db(tmp.path()));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "nimbex.db"));
    EXPECT_EQ(nimbex::testing::slurp(tmp.path() / "nimbex.db-wal"), "old log");
}

// A database file made by an older version: `sql` run on a new file.
bool old_database(const fs::path& file, const char* sql) {
    // sqlite3_close runs on the failing path too, since SQLite can hand out a handle even when
    // opening fails and that handle must be released. Closing null does nothing.
    sqlite3* raw = nullptr;
    const bool ok = sqlite3_open(file.c_str(), &raw) == SQLITE_OK &&
                    sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(raw);
    return ok;
}

TEST(Database, UpgradesAnOldStatsLayout) {
    ToolsTempDir tmp;
    // This table has five columns and one filled day. The upgrade has to add the other seven
    // without touching the row.
    ASSERT_TRUE(old_database(tmp.path() / "nimbex.db",
                             "CREATE TABLE stats (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT NOT NULL, "
                             "bytes_uploaded INTEGER DEFAULT 0, files_uploaded INTEGER DEFAULT 0, "
                             "files_failed INTEGER DEFAULT 0, UNIQUE(date));"
                             "INSERT INTO stats (date, bytes_uploaded, files_uploaded) VALUES ('2024-01-02', 500, 2);"));
    FakeClock clock;
    // One hour into the day of the stored row, so that the next record adds to that row and does
    // not open a new one.
    clock.set(local_midnight(2024, 1, 2) + 3600);
    Database db(tmp.path(), clock.fn());
    EXPECT_EQ(columns(db, "stats").size(), 12u);
    // The added columns follow the old ones, in the same order a new database has them.
    EXPECT_EQ(columns(db, "stats")[7], "downloads_failed");
    EXPECT_EQ(columns(db, "stats")[11], "timed_bytes_downloaded");
    db.record_stats(100, true, 2.0, 80);
    auto rows = db.get_stats();
    ASSERT_EQ(rows.size(), 1u);
    // 500 stored plus 100 new bytes give 600, and 2 files plus 1 give 3: the old values are
    // carried on.
    EXPECT_EQ(rows[0]["bytes_uploaded"], 600);
    EXPECT_EQ(rows[0]["files_uploaded"], 3);
    EXPECT_EQ(rows[0]["bytes_downloaded"], 0);
    EXPECT_DOUBLE_EQ(rows[0]["upload_seconds"].get<double>(), 2.0);
    EXPECT_EQ(rows[0]["timed_bytes_uploaded"], 80);
}

TEST(Database, ScopeIsOneTransactionAndErrorsAreLoggedOnce) {
    ToolsTempDir tmp;
    Database db(tmp.path());
    nimbex::log_capture_start();
    // The first two inserts succeed and the third fails. The exception leaves the callback, the
    // scope rolls back, and none of the three rows remains.
    EXPECT_THROW(db._cursor([](DbCursor& c) {
                     c.execute("INSERT INTO quarantine (original_name, original_path, quarantined_at) VALUES (?, ?, ?)",
                               {"a", "/a", 1.0});
                     c.execute("INSERT INTO quarantine (original_name, original_path, quarantined_at) VALUES (?, ?, ?)",
                               {"b", "/b", 2.0});
                     c.execute("INSERT INTO quarantine (original_name) VALUES (?)", {"c"});  // NOT NULL fails
                 }),
                 DatabaseError);
    std::string log = nimbex::log_capture_take();
    // The error passes through the statement and the scope, but is logged a single time.
    EXPECT_EQ(count_of(log, "Database error: "), 1u) << log;
    EXPECT_NE(log.find("NOT NULL constraint failed"), std::string::npos);
    EXPECT_EQ(count_rows(db, "quarantine"), 0);

    // A statement's values are bound, never spliced: hostile text is stored as it is.
    std::string hostile = "x'); DROP TABLE uploads; --";
    long long id = db.add_upload(hostile, 5, "h\"ash", std::nullopt, "p'w");
    // The record is still pending, so it is no duplicate yet; after "completed" the same question
    // gives true.
    EXPECT_TRUE(db.is_duplicate("h\"ash", hostile) == false);
    db.update_upload_status(id, "completed");
    EXPECT_TRUE(db.is_duplicate("h\"ash", hostile));
    // A statement with a second one behind it is refused as a whole; the row count afterwards
    // shows that the table is still there.
    EXPECT_THROW(db._cursor([](DbCursor& c) { c.execute("SELECT 1; DROP TABLE uploads"); }), DatabaseError);
    EXPECT_EQ(count_rows(db, "uploads"), 1);
    // The number of values must match the placeholders; a missing one is an error and is not bound
    // as null.
    EXPECT_THROW(db._cursor([](DbCursor& c) { c.execute("SELECT ?", {}); }), DatabaseError);

    // Empties the log of the errors provoked above, so the next check sees just the read.
    nimbex::log_capture_take();
    db.get_stats();  // a read-only scope logs nothing
    EXPECT_EQ(nimbex::log_capture_take().find("Database error"), std::string::npos);
}

TEST(Database, ScopesOfDifferentThreadsNeverShareATransaction) {
    ToolsTempDir tmp;
    Database db(tmp.path());
    constexpr int kThreads = 4, kRounds = 40;
    std::atomic<int> committed{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Alternates between keeping and abandoning. Of its 40 rounds each thread keeps
                // 20, so 80 scopes commit and leave 160 rows.
                bool keep = (i + t) % 2 == 0;
                try {
                    db._cursor([&](DbCursor& c) {
                        c.execute("INSERT INTO downloads (content_name, created_at) VALUES (?, ?)",
                                  {"t" + std::to_string(t), 1.0});
                        // Gives another thread the chance to step in between the two inserts. If
                        // scopes shared a transaction, a rollback elsewhere would take this row
                        // with it, or a commit would save half of an abandoned pair.
                        std::this_thread::yield();
                        c.execute("INSERT INTO downloads (content_name, created_at) VALUES (?, ?)",
                                  {"t" + std::to_string(t), 2.0});
                        // An exception that has nothing to do with SQLite also rolls the scope
                        // back, and reaches the caller unchanged.
                        if (!keep) throw std::runtime_error("abandon");
                    });
                    ++committed;
                } catch (const std::runtime_error& e) {
                    // An error with another text, such as a lock failure, is counted and fails the
                    // test after the join.
                    if (std::string(e.what()) != "abandon") ++unexpected;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(committed.load(), kThreads * kRounds / 2);
    EXPECT_EQ(count_rows(db, "downloads"), 2LL * committed.load());
}

TEST(Database, UploadHistoryAndQuarantine) {
    ToolsTempDir tmp;
    FakeClock clock;
    clock.set(1000.0);
    Database db(tmp.path(), clock.fn());

    long long a = db.add_upload("movie.mkv", 42, "abc", "hdr", "pw", "prov", "alt.binaries.test");
    // The same file may be recorded twice. add_upload does not look for duplicates; that question
    // belongs to is_duplicate.
    long long b = db.add_upload("movie.mkv", 42, "abc", "hdr", "pw", "prov", "alt.binaries.test");
    EXPECT_EQ(b, a + 1);
    struct Dup { const char* hash; const char* name; bool want; };
    EXPECT_FALSE(db.is_duplicate("abc", "movie.mkv"));  // pending records never count
    db.update_upload_status(a, "completed", "/nzb/a.nzb");
    db.update_upload_status(b, "failed", std::nullopt, "boom");
    // An upload whose source gave no fingerprint (nothing readable) matches nothing later.
    db.update_upload_status(db.add_upload("empty", 0, ""), "completed");
    // Hash and name must both match, and both with exact case. The failed record b has the same
    // pair, but the completed record a is what makes the first row true.
    for (const auto& d : std::vector<Dup>{{"abc", "movie.mkv", true}, {"abc", "other.mkv", false},
                                          {"ABC", "movie.mkv", false}, {"abc", "Movie.mkv", false},
                                          {"", "empty", false}})
        EXPECT_EQ(db.is_duplicate(d.hash, d.name), d.want) << d.hash << " " << d.name;

    auto row = [&](long long id) {
        return db._cursor([&](DbCursor& c) {
            return c.execute("SELECT * FROM uploads WHERE id = ?", {id}).fetchone().value();
        });
    };
    EXPECT_EQ(row(a)["nzb_path"], "/nzb/a.nzb");
    EXPECT_TRUE(row(a)["error_message"].is_null());
    EXPECT_DOUBLE_EQ(row(a)["completed_at"].get<double>(), 1000.0);
    clock.set(2000.0);
    // A status update writes the path and the error text along with the status, so leaving them
    // out clears them, while the completion time changes with a final status alone.
    db.update_upload_status(a, "uploading");
    EXPECT_DOUBLE_EQ(row(a)["completed_at"].get<double>(), 1000.0);  // kept for a non-final status
    EXPECT_TRUE(row(a)["nzb_path"].is_null());                       // cleared when not given
    EXPECT_EQ(row(b)["error_message"], "boom");

    // Returns the count after the increase. An unknown id changes no row and gives 0.
    EXPECT_EQ(db.increment_retry(a), 1);
    EXPECT_EQ(db.increment_retry(a), 2);
    EXPECT_EQ(db.increment_retry(9999), 0);

    EXPECT_TRUE(db.get_quarantine().empty());
    clock.set(3000.0);
    db.add_quarantine("old", "/in/old", "/q/old", "failed 3x", 3);
    clock.set(4000.0);
    db.add_quarantine("new", "/in/new", std::nullopt, std::nullopt, 3);
    auto q = db.get_quarantine();
    ASSERT_EQ(q.size(), 2u);
    // The newest entry comes first, although it was added last.
    EXPECT_EQ(q[0]["original_name"], "new");
    EXPECT_TRUE(q[0]["quarantine_path"].is_null());
    std::vector<std::string> keys;
    // The members of a row keep the column order of the query, which is what this list checks.
    for (auto it = q[1].begin(); it != q[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "original_name", "original_path", "quarantine_path", "reason",
                                              "retry_count", "quarantined_at"}));
}

TEST(Database, CleanupAndWipe) {
    ToolsTempDir tmp;
    FakeClock clock;
    clock.set(1000.0);
    Database db(tmp.path(), clock.fn());
    long long last = 0;
    for (const char* status : {"completed", "failed", "pending", "uploading", "quarantined"}) {
        // The status doubles as the name, so the names left after the cleanup tell which statuses
        // were spared.
        last = db.add_upload(status, 1, "h");
        db.update_upload_status(last, status);
    }
    // Ten days pass, twice the five days kept. Age alone does not decide: of the five old records
    // the completed and the failed one go, and the unfinished and quarantined ones stay.
    clock.set(1000.0 + 10 * 86400);
    long long fresh = db.add_upload("fresh", 1, "h");
    db.update_upload_status(fresh, "completed");

    nimbex::log_capture_start();
    db.cleanup_old_records(5);
    EXPECT_NE(nimbex::log_capture_take().find("Cleaned up 2 old upload records."), std::string::npos);
    auto names = db._cursor([](DbCursor& c) {
        std::vector<std::string> out;
        for (auto& r : c.execute("SELECT original_name FROM uploads ORDER BY id").fetchall()) out.push_back(r["original_name"].get<std::string>());
        return out;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"pending", "uploading", "quarantined", "fresh"}));
    // With nothing left to delete no line is logged.
    db.cleanup_old_records(5);
    EXPECT_EQ(nimbex::log_capture_take().find("Cleaned up"), std::string::npos);

    // Gives statistics, downloads and quarantine a row each, so that the wipe has something to
    // remove there.
    db.record_stats(1);
    db.record_download("c", "n", 1, "completed");
    db.add_quarantine("q", "/q", std::nullopt, std::nullopt, 1);
    db.wipe_all();
    EXPECT_NE(nimbex::log_capture_take().find("EMERGENCY WIPE: Deleting all database records."), std::string::npos);
    for (const char* table : {"uploads", "stats", "quarantine", "templates", "downloads"})
        EXPECT_EQ(count_rows(db, table), 0) << table;
    // The wipe spares the layout version, as the tables themselves remain.
    EXPECT_EQ(count_rows(db, "schema_version"), 1);
    // Numbers are not handed out again after the wipe, so an old id cannot come to mean a new
    // upload.
    EXPECT_GT(db.add_upload("after", 1, "h"), fresh);
}

TEST(Database, DailyStatisticsFollowTheLocalDate) {
    ToolsTempDir tmp;
    FakeClock clock;
    Database db(tmp.path(), clock.fn());
    double midnight = local_midnight(2025, 3, 7);

    auto total = db.get_total_stats();
    // With no rows a plain SUM would be null; the totals must read as 0.
    EXPECT_EQ(total.dump(), R"({"total_bytes":0,"total_files":0,"total_failed":0,"total_bytes_dl":0,"total_files_dl":0,"total_dl_failed":0})");

    // Half a second before and after local midnight must fall on two dates. A date taken in UTC
    // would put both on one day in most zones.
    clock.set(midnight - 0.5);
    db.record_stats(100, true, 12.5, 0);        // seconds count even without timed bytes
    db.record_stats(50, true, 0, 999);          // timed bytes need a duration
    db.record_stats(7, false, 30, 1000);        // a failure only counts
    clock.set(midnight + 0.5);
    db.record_stats(200, true, 4.0, 180);
    // Downloads take no separate figure for timed bytes: the whole size counts as timed when there
    // is a duration. That gives 500 of the 1500 bytes.
    db.record_download_stats(1000, true, 0);    // no duration: no timed bytes
    db.record_download_stats(500, true, 2.0);
    db.record_download_stats(9, false, 5.0);

    // The newest day is the first row; a limit above the number of days returns what there is.
    auto rows = db.get_stats(9999);
    ASSERT_EQ(rows.size(), 2u);
    auto& today = rows[0];
    auto& yesterday = rows[1];
    EXPECT_EQ(today["date"], "2025-03-07");
    EXPECT_EQ(yesterday["date"], "2025-03-06");
    struct Want { const char* column; double day6, day7; };
    // Bytes of the 6th are 100 + 50, without the 7 of the failed upload. The seconds stay at 12.5,
    // as the failure's 30 are left out as well.
    for (const auto& w : std::vector<Want>{{"bytes_uploaded", 150, 200},
                                           {"files_uploaded", 2, 1},
                                           {"files_failed", 1, 0},
                                           {"upload_seconds", 12.5, 4.0},
                                           {"timed_bytes_uploaded", 0, 180},
                                           {"bytes_downloaded", 0, 1500},
                                           {"files_downloaded", 0, 2},
                                           {"downloads_failed", 0, 1},
                                           {"download_seconds", 0, 2.0},
                                           {"timed_bytes_downloaded", 0, 500}}) {
        EXPECT_DOUBLE_EQ(yesterday[w.column].get<double>(), w.day6) << w.column;
        EXPECT_DOUBLE_EQ(today[w.column].get<double>(), w.day7) << w.column;
    }
    // Byte counts must stay integers; the comparison above reads them as doubles and would not
    // notice.
    EXPECT_TRUE(today["bytes_uploaded"].is_number_integer());
    EXPECT_TRUE(db.get_stats(0).empty());
    ASSERT_EQ(db.get_stats(1).size(), 1u);

    total = db.get_total_stats();
    // 100 + 50 + 200: the totals run over both days.
    EXPECT_EQ(total["total_bytes"], 350);
    EXPECT_EQ(total["total_files"], 3);
    EXPECT_EQ(total["total_failed"], 1);
    EXPECT_EQ(total["total_bytes_dl"], 1500);
    EXPECT_EQ(total["total_files_dl"], 2);
    EXPECT_EQ(total["total_dl_failed"], 1);
}

TEST(Database, RecentUploadsAndDownloads) {
    ToolsTempDir tmp;
    FakeClock clock;
    Database db(tmp.path(), clock.fn());
    for (int i = 0; i < 3; ++i) {
        // The clock moves with each round, so "newest first" has a definite answer.
        clock.set(100.0 + i);
        db.add_upload("u" + std::to_string(i), i, "h");
        db.record_download("c" + std::to_string(i), "n.nzb", 10 * i, i == 1 ? "failed" : "completed",
                           i == 1 ? "missing articles" : "");
    }
    auto ups = db.get_recent_uploads(10);
    ASSERT_EQ(ups.size(), 3u);
    EXPECT_EQ(ups[0]["original_name"], "u2");
    EXPECT_TRUE(ups[0].contains("completed_at"));
    EXPECT_TRUE(ups[0]["completed_at"].is_null());
    // The list carries five columns, not the whole upload record.
    EXPECT_EQ(ups[0].size(), 5u);

    auto downs = db.get_recent_downloads(2);
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_EQ(downs[0]["content_name"], "c2");
    EXPECT_EQ(downs[0]["error_message"], "");
    // record_download notes a finished run in one step, so both times are the same.
    EXPECT_EQ(downs[0]["created_at"], downs[0]["completed_at"]);
    EXPECT_EQ(downs[1]["error_message"], "missing articles");
    EXPECT_EQ(downs[0].size(), 7u);
}

// A download run is noted under its key once, whatever stops come between its notes and whichever
// process notes it: a waiting row comes to its end once, a final row never changes, and the day's
// statistics count the run once. An older downloads table gains the key.
TEST(Database, ADownloadRunIsNotedOnceUnderItsKey) {
    ToolsTempDir tmp;
    ASSERT_TRUE(old_database(tmp.path() / "nimbex.db",
                             "CREATE TABLE downloads (id INTEGER PRIMARY KEY AUTOINCREMENT, content_name TEXT NOT "
                             "NULL, nzb_name TEXT, download_size INTEGER DEFAULT 0, status TEXT DEFAULT 'pending', "
                             "created_at REAL NOT NULL, completed_at REAL, error_message TEXT);"
                             "INSERT INTO downloads (content_name, status, created_at) VALUES ('old', 'completed', 1);"));
    FakeClock clock;
    clock.set(local_midnight(2024, 3, 4) + 3600);
    Database db(tmp.path(), clock.fn());
    // The key column is added at the end of the older table. The row already there stays and is
    // counted below.
    EXPECT_EQ(columns(db, "downloads").back(), "job_key");
    const DownloadStats done{420, true, 3.0};
    auto files_downloaded = [&] { return db.get_total_stats()["total_files_dl"].get<long long>(); };

    // True means that the note moved the run on: a new row, or a waiting one that came to its end.
    // A repeated note, or one that changes the text alone, gives false.
    EXPECT_TRUE(db.note_download("k1", "Mid", "Mid.nzb", 420, DOWNLOAD_WAITING, "files wait in /t", done));
    EXPECT_FALSE(db.note_download("k1", "Mid", "Mid.nzb", 420, DOWNLOAD_WAITING, "files wait in /t", done));
    // What it waits for changes (room, then its folder): the row says what it waits for now.
    EXPECT_FALSE(db.note_download("k1", "Mid", "Mid.nzb", 420, DOWNLOAD_WAITING, "waits for its folder", done));
    auto row = db.download_by_key("k1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["status"], DOWNLOAD_WAITING);
    EXPECT_EQ((*row)["error_message"], "waits for its folder");
    EXPECT_TRUE((*row)["completed_at"].is_null());
    // Statistics were passed along, but a waiting run is not counted yet.
    EXPECT_EQ(files_downloaded(), 0);

    // An hour later, so the completion time can be told from the time of the first note.
    clock.set(local_midnight(2024, 3, 4) + 7200);
    EXPECT_TRUE(db.note_download("k1", "Mid", "Mid.nzb", 420, "completed", "", done));
    // Noted again after a stop, or by another process on the same file: nothing changes.
    EXPECT_FALSE(db.note_download("k1", "Mid", "Mid.nzb", 420, "completed", "", done));
    // A second connection to the same file stands for the other process. It has no memory of the
    // first, so the answer must come from the stored row.
    Database other(tmp.path(), clock.fn());
    EXPECT_FALSE(other.note_download("k1", "Mid", "Mid.nzb", 420, "failed", "x", DownloadStats{}));
    EXPECT_FALSE(other.note_download("k1", "Mid", "Mid.nzb", 420, DOWNLOAD_WAITING, "x", std::nullopt));
    row = db.download_by_key("k1");
    EXPECT_EQ((*row)["status"], "completed");
    EXPECT_EQ((*row)["error_message"], "");
    EXPECT_EQ((*row)["completed_at"].get<double>(), local_midnight(2024, 3, 4) + 7200);
    EXPECT_EQ(files_downloaded(), 1);
    EXPECT_EQ(db.get_total_stats()["total_bytes_dl"], 420);

    // Without a key every note is a row of its own.
    EXPECT_TRUE(db.note_download("", "a", "a.nzb", 0, "failed", "x", DownloadStats{}));
    EXPECT_TRUE(db.note_download("", "a", "a.nzb", 0, "failed", "x", DownloadStats{}));
    EXPECT_FALSE(db.download_by_key("k2").has_value());
    // The old row, the row of k1 and two without a key make four.
    EXPECT_EQ(count_rows(db, "downloads"), 4);
    // The two notes without a key each count as a failure; the "failed" note for k1 came after its
    // end and adds nothing.
    EXPECT_EQ(db.get_total_stats()["total_dl_failed"], 2);
}

TEST(Database, CloseIsRepeatableAndLaterQueriesFailQuietly) {
    ToolsTempDir tmp;
    Database db(tmp.path());
    // The closing message needs the debug level, so it is switched on before the capture.
    nimbex::set_logger_level("src.core.database", nimbex::LogLevel::Debug);
    nimbex::log_capture_start();
    db.close();
    db.close();
    // Asking a closed database throws, but writes no error line, so late callers during shutdown
    // do not fill the log.
    EXPECT_THROW(db.get_stats(), DatabaseError);
    std::string log = nimbex::log_capture_take();
    // The second close is harmless and logs its line again.
    EXPECT_EQ(count_of(log, "Database connection closed."), 2u) << log;
    EXPECT_EQ(log.find("Database error"), std::string::npos);
}
