#pragma once
// The one SQLite database of uploads, statistics, quarantine entries and downloads.
// Every operation runs in one `_cursor` scope: a transaction of its own, held under one mutex
// from its BEGIN to its COMMIT or ROLLBACK, so scopes of different threads never mix.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/utils/data_stores.h"
#include "src/utils/json_util.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbex {

inline constexpr const char* DB_FILENAME = stores::DATABASE.name;
inline constexpr int DB_VERSION = 1;

// An error reported by SQLite for a statement, a binding, a commit or a rollback.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
    int code() const noexcept { return _code; }

private:
    int _code;
};

// A row: column name -> value (integer, real, text or null), in result order.
using DbRow = Json;

// The history status of a download whose files wait to reach their folder: not yet its end.
inline constexpr const char* DOWNLOAD_WAITING = "waiting";

// What a download adds to the day's statistics.
struct DownloadStats {
    long long bytes = 0;
    bool success = false;
    double seconds = 0;
};

class Database;

// One statement at a time on the shared connection; handed to the body of a `_cursor` scope.
class DbCursor {
public:
    explicit DbCursor(sqlite3* db) : _db(db) {}
    ~DbCursor();
    DbCursor(const DbCursor&) = delete;
    DbCursor& operator=(const DbCursor&) = delete;

    // Runs one statement; "?" placeholders take `params` in order. Values are always bound.
    DbCursor& execute(std::string_view sql, const std::vector<Json>& params = {});
    std::optional<DbRow> fetchone();
    std::vector<DbRow> fetchall();
    long long lastrowid() const { return _lastrowid; }
    long long rowcount() const { return _rowcount; }
    // Ends the current statement (its remaining rows are dropped).
    void close_statement();

private:
    bool _step();  // true when a row is ready
    DbRow _row() const;

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
    bool _row_ready = false;
    long long _lastrowid = 0;
    long long _rowcount = -1;
};

class Database {
public:
    // Seconds since the epoch with fraction; injectable so tests can cross a day boundary.
    using Clock = std::function<double()>;

    // Opens (or creates) the database in `db_dir`. A file SQLite finds damaged (not a database, or
    // malformed) is set aside as "nimbex.db.bad-<time>" with its journal files, and an empty one
    // takes its place; every other error passes to the caller.
    explicit Database(const std::filesystem::path& db_dir, Clock clock = {});
    // Why a database file could not serve this run.
    struct Unopened {
        std::filesystem::path file;
        std::string reason;
    };
    // An empty database in memory in place of `file`, which could not be opened (`reason`): the
    // run works and keeps none of it; the file and its journal files are not touched.
    static std::unique_ptr<Database> stand_in(std::filesystem::path file, std::string reason, Clock clock = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The transaction scope. The body gets the cursor; a normal end commits, a database error
    // rolls back, is logged once ("Database error: ...") and is thrown on. Any other exception
    // also rolls back and is thrown on. A scope opened inside a scope of the same thread joins it.
    template <class F>
    auto _cursor(F&& body) -> std::invoke_result_t<F, DbCursor&> {
        std::unique_lock lk(_mutex);
        Scope scope(*this);
        if constexpr (std::is_void_v<std::invoke_result_t<F, DbCursor&>>) {
            try {
                body(scope.cursor);
            } catch (...) {
                scope.fail(std::current_exception());
            }
            scope.commit();
        } else {
            std::optional<std::invoke_result_t<F, DbCursor&>> result;
            try {
                result.emplace(body(scope.cursor));
            } catch (...) {
                scope.fail(std::current_exception());
            }
            scope.commit();
            return std::move(*result);
        }
    }

    void close();
    const std::filesystem::path& path() const { return _db_path; }
    // Where a damaged database file found at construction was set aside (the new one starts empty).
    const std::optional<std::filesystem::path>& kept_aside() const { return _kept_aside; }
    // Set for a stand-in: the file it stands in for and why that could not be opened.
    const std::optional<Unopened>& stands_in_for() const { return _stands_in_for; }

    // Upload history, quarantine, maintenance.
    bool is_duplicate(const std::string& file_hash, const std::string& original_name);
    long long add_upload(const std::string& original_name, long long original_size, const std::string& file_hash,
                         const std::optional<std::string>& header_name = std::nullopt,
                         const std::optional<std::string>& password = std::nullopt,
                         const std::optional<std::string>& provider = std::nullopt,
                         const std::optional<std::string>& newsgroup = std::nullopt);
    void update_upload_status(long long upload_id, const std::string& status,
                              const std::optional<std::string>& nzb_path = std::nullopt,
                              const std::optional<std::string>& error_message = std::nullopt);
    long long increment_retry(long long upload_id);
    void add_quarantine(const std::string& original_name, const std::string& original_path,
                        const std::optional<std::string>& quarantine_path, const std::optional<std::string>& reason,
                        long long retry_count);
    std::vector<DbRow> get_quarantine();
    void cleanup_old_records(int days = 90);
    void wipe_all();

    // Statistics and download records.
    void record_stats(long long bytes_uploaded, bool success = true, double seconds = 0, long long timed_bytes = 0);
    void record_download_stats(long long bytes_downloaded, bool success = true, double seconds = 0);
    void record_download(const std::string& content_name, const std::string& nzb_name, long long download_size,
                         const std::string& status, const std::string& error = "");
    // A download run's history row under `key` (its run's own key), noted once whatever stop comes
    // between two notes of it: the first note adds the row; a later one only brings a row that
    // waits (DOWNLOAD_WAITING) to its final status and changes nothing else, or, while it still
    // waits, gives it the error text of what it waits for now. `stats` counts the run
    // in the day's statistics when its row gets its final status. True when this call added the
    // row or gave it its final status. An empty key adds a row every time.
    bool note_download(const std::string& key, const std::string& content_name, const std::string& nzb_name,
                       long long download_size, const std::string& status, const std::string& error,
                       const std::optional<DownloadStats>& stats);
    std::optional<DbRow> download_by_key(const std::string& key);
    std::vector<DbRow> get_stats(int days = 30);
    DbRow get_total_stats();
    std::vector<DbRow> get_recent_uploads(int limit = 20);
    std::vector<DbRow> get_recent_downloads(int limit = 20);

private:
    // One scope: BEGIN at the outermost level, COMMIT or ROLLBACK at its end.
    class Scope {
    public:
        explicit Scope(Database& db);
        ~Scope();
        [[noreturn]] void fail(std::exception_ptr error);
        void commit();
        DbCursor cursor;

    private:
        Database& _db;
        bool _outer;
        bool _done = false;
    };

    struct InMemory {};
    Database(InMemory, Unopened unopened, Clock clock);
    void _open();
    void _connect();
    void _initialize_schema();
    void _keep_damaged_aside(const DatabaseError& error);
    void _count_download(DbCursor& c, const DownloadStats& stats);
    double _now() const;
    std::string _today() const;

    std::filesystem::path _db_path;
    std::optional<std::filesystem::path> _kept_aside;
    std::optional<Unopened> _stands_in_for;
    sqlite3* _conn = nullptr;
    Clock _clock;
    std::recursive_mutex _mutex;
    int _depth = 0;
};

}  // namespace nimbex
