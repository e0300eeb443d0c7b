/*
 * Keeps the application's upload history, daily statistics, quarantine entries, download records
 * and templates in one SQLite database. The constructor opens the file, moves a damaged one aside
 * and builds the schema. Each query method then passes a callback to _cursor and works through the
 * DbCursor it gets. Scope ties such work to a transaction: the outermost scope begins and ends it,
 * and nested ones join it through the shared depth counter. Values go in as JSON parameters and
 * rows come back as JSON objects keyed by column name.
 */
#include "src/core/database.h"

#include <sqlite3.h>

#include <cctype>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Built on the first call, so it does not depend on the order in which static objects of other
// source files are initialised.
const Logger& logger() {
    static const Logger log("src.core.database");
    return log;
}

// Takes the message from the connection, which holds the text of its latest failure only, so this
// has to run before another call on that connection. Without a connection only the general text
// for the code is available.
[[noreturn]] void raise(sqlite3* db, int rc) {
    throw DatabaseError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// First keyword of a statement, upper-cased.
std::string first_word(std::string_view sql) {
    // Leading white space is skipped and letters are taken up to the first other character: "
    // insert into t" gives "INSERT", while "(SELECT 1)" gives an empty word.
    size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string w;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return w;
}

// Binds one JSON value to a parameter, counted from 1, with the SQLite type that fits its JSON
// type. Booleans are stored as 1 or 0 and therefore read back as integers. Arrays and objects have
// no SQLite counterpart and are refused.
void bind_value(sqlite3* db, sqlite3_stmt* st, int index, const Json& v) {
    int rc;
    switch (v.type()) {
        case Json::value_t::null: rc = sqlite3_bind_null(st, index); break;
        case Json::value_t::boolean: rc = sqlite3_bind_int(st, index, v.get<bool>() ? 1 : 0); break;
        case Json::value_t::number_integer: rc = sqlite3_bind_int64(st, index, v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // SQLite integers are signed 64-bit. 9223372036854775807 still fits; one more would
            // turn negative in the cast below, so it is refused instead.
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                throw DatabaseError(SQLITE_RANGE, "Error binding parameter " + std::to_string(index) +
                                                      ": Python int too large to convert to SQLite INTEGER");
            rc = sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(u));
            break;
        }
        case Json::value_t::number_float: rc = sqlite3_bind_double(st, index, v.get<double>()); break;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Later fetches step the
            // statement after execute has returned, when the caller's parameters may already be
            // gone.
            rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            rc = sqlite3_bind_blob64(st, index, b.data(), b.size(), SQLITE_TRANSIENT);
            break;
        }
        default:
            throw DatabaseError(SQLITE_MISMATCH,
                                "Error binding parameter " + std::to_string(index) + ": type is not supported");
    }
    if (rc != SQLITE_OK) raise(db, rc);
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// DbCursor

DbCursor::~DbCursor() { close_statement(); }

// May be called repeatedly: the null pointer marks a cursor without a statement, and fetchone then
// reports no row.
void DbCursor::close_statement() {
    if (_stmt) sqlite3_finalize(_stmt);
    _stmt = nullptr;
    _row_ready = false;
}

// Prepares, checks and binds one statement, then takes its first step right here. INSERT, UPDATE
// and the like are thus complete on return, without any fetch. A query is left standing on its
// first row, which _row_ready holds for fetchone. A statement still open from an earlier call is
// dropped, with its unread rows.
DbCursor& DbCursor::execute(std::string_view sql, const std::vector<Json>& params) {
    close_statement();
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        raise(_db, rc);
    }
    // Text with only white space or comments prepares without an error but yields no statement.
    if (!st) throw DatabaseError(SQLITE_MISUSE, "empty statement");
    _stmt = st;
    // SQLite compiles just the first statement and points tail at the rest. Only white space and
    // semicolons may follow: "SELECT 1; " passes, "SELECT 1; SELECT 2" is refused. This comes
    // before the first step, so a refused text has changed nothing.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
            close_statement();
            throw DatabaseError(SQLITE_MISUSE, "You can only execute one statement at a time.");
        }
    }
    // SQLite treats an unbound parameter as NULL without complaint, so a count that differs has to
    // be caught here.
    int expected = sqlite3_bind_parameter_count(st);
    if (expected != static_cast<int>(params.size())) {
        close_statement();
        throw DatabaseError(SQLITE_RANGE, "Incorrect number of bindings supplied. The current statement uses " +
                                              std::to_string(expected) + ", and there are " +
                                              std::to_string(params.size()) + " supplied.");
    }
    try {
        for (size_t i = 0; i < params.size(); ++i) bind_value(_db, st, static_cast<int>(i + 1), params[i]);
    } catch (...) {
        close_statement();
        throw;
    }
    std::string word = first_word(sql);
    bool dml = word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
    // A statement that returns a row has not finished yet, so no count of changed rows is given:
    // -1 means unknown.
    if (_step()) {
        _rowcount = -1;
        return *this;
    }
    // The change count belongs to the connection, not to the statement, so it can still be read
    // although _step has closed the statement. It has to be read before another statement changes
    // rows.
    _rowcount = dml ? sqlite3_changes64(_db) : -1;
    if (word == "INSERT" || word == "REPLACE") _lastrowid = sqlite3_last_insert_rowid(_db);
    return *this;
}

// Moves to the next row and tells whether there is one. At the end, or on an error, the statement
// is closed, so later fetches return nothing rather than starting the query again, as SQLite would
// do on another step. Finalizing keeps the error text of the failed step, which raise then reads.
bool DbCursor::_step() {
    int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) {
        _row_ready = true;
        return true;
    }
    close_statement();
    if (rc != SQLITE_DONE) raise(_db, rc);
    return false;
}

// Copies the current row out of SQLite, whose text and blob pointers are valid only until the next
// step or finalize. The type is taken from each stored value, not from the declared column, so one
// column can give different JSON types in different rows. Two result columns of the same name
// share one member, and the later one wins; joins need aliases.
DbRow DbCursor::_row() const {
    DbRow row = Json::object();
    int n = sqlite3_column_count(_stmt);
    // One allocation for the row's members instead of regrowing it column by column.
    row.get_ref<Json::object_t&>().reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(_stmt, i);
        switch (sqlite3_column_type(_stmt, i)) {
            case SQLITE_INTEGER: row[name] = static_cast<std::int64_t>(sqlite3_column_int64(_stmt, i)); break;
            case SQLITE_FLOAT: row[name] = sqlite3_column_double(_stmt, i); break;
            case SQLITE_TEXT:
                row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i)),
                                        static_cast<size_t>(sqlite3_column_bytes(_stmt, i)));
                break;
            case SQLITE_BLOB: {
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(_stmt, i));
                // For an empty blob SQLite returns a null pointer and a length of 0, which makes
                // an empty binary value and not a JSON null.
                row[name] = Json::binary(std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(_stmt, i)));
                break;
            }
            default: row[name] = nullptr;
        }
    }
    return row;
}

std::optional<DbRow> DbCursor::fetchone() {
    if (!_stmt) return std::nullopt;
    // The first row was already fetched by execute and must not be stepped over; a new step is
    // taken only once the waiting row has been handed out.
    if (!_row_ready && !_step()) return std::nullopt;
    DbRow row = _row();
    _row_ready = false;
    return row;
}

// Collects the rows not yet fetched: after one fetchone on a three-row result it returns two.
std::vector<DbRow> DbCursor::fetchall() {
    std::vector<DbRow> rows;
    while (auto row = fetchone()) rows.push_back(std::move(*row));
    return rows;
}

// -------------------------------------------------------------------------------------------------
// Scope

Database::Scope::Scope(Database& db) : cursor(db._conn), _db(db), _outer(db._depth == 0) {
    // A throw here or at BEGIN leaves before the depth is raised. The destructor does not run for
    // an object whose constructor threw, so the counter stays balanced.
    if (!db._conn) throw DatabaseError(SQLITE_MISUSE, "Cannot operate on a closed database.");
    // SQLite has no nested BEGIN, so only the scope that found depth 0 starts a transaction; the
    // inner ones work inside it.
    if (_outer) {
        int rc = sqlite3_exec(db._conn, "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) raise(db._conn, rc);
    }
    ++db._depth;
}

Database::Scope::~Scope() {
    --_db._depth;
    // Reached without commit or fail, the outermost scope undoes its work. The result of ROLLBACK
    // is ignored, as a destructor must not throw.
    if (_outer && !_done) {
        cursor.close_statement();
        sqlite3_exec(_db._conn, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// Does not return: it rolls back where this scope owns the transaction and throws the error on. An
// inner scope only passes it outward, so the whole transaction falls and the error is logged once.
void Database::Scope::fail(std::exception_ptr error) {
    if (!_outer) std::rethrow_exception(error);  // the outermost scope rolls back and logs
    // Set before the rollback, so the destructor does not try a second one while the exception
    // passes through.
    _done = true;
    cursor.close_statement();
    // After some errors, such as a full disk, SQLite has already rolled back by itself. Autocommit
    // is then on again, and another ROLLBACK would fail and hide the first error.
    if (sqlite3_get_autocommit(_db._conn) == 0) {
        int rc = sqlite3_exec(_db._conn, "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) raise(_db._conn, rc);
    }
    // Rethrown only to find its type: database errors are logged on the way, while other
    // exceptions pass on without a log line.
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError& e) {
        logger().error("Database error: {}", e.what());
        throw;
    }
}

// Does nothing in an inner scope, whose changes become permanent only with the outermost commit.
void Database::Scope::commit() {
    if (!_outer) return;
    // A query not read to its end would hold its read lock beyond the COMMIT.
    cursor.close_statement();
    int rc = sqlite3_exec(_db._conn, "COMMIT", nullptr, nullptr, nullptr);
    // A failed COMMIT, for example on a busy database, can leave the transaction open, so it goes
    // through fail to be rolled back. The message is copied first, because the ROLLBACK replaces
    // it.
    if (rc != SQLITE_OK) {
        DatabaseError err(rc, sqlite3_errmsg(_db._conn));
        fail(std::make_exception_ptr(err));
    }
    _done = true;
}

// -------------------------------------------------------------------------------------------------
// Database

namespace {

// A file that does not begin with SQLite's header: SQLite would refuse it, but only after it has
// opened the journal files beside it, and it deletes them when it closes.
bool header_damaged(const std::filesystem::path& file) {
    static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    std::string head;
    try {
        head = read_file_head(file, sizeof kHeader);
    } catch (const OsError&) {
        return false;  // missing or unreadable: not damage; opening it says what is wrong
    }
    // An empty file is accepted, since SQLite treats it as a new database. Any other head has to
    // equal all 16 bytes, so a head of 5 bytes counts as damaged.
    return !head.empty() && head != std::string_view(kHeader, sizeof kHeader);
}

}  // namespace

Database::Database(const std::filesystem::path& db_dir, Clock clock) : _clock(std::move(clock)) {
    _db_path = db_dir / DB_FILENAME;
    ensure_private_data_dir(db_dir);  // 0700, with its parents; a link of ours to a folder of ours is followed
    // Checked before SQLite touches the file, so that the journal files are still there to go
    // aside with it.
    if (header_damaged(_db_path)) _keep_damaged_aside(DatabaseError(SQLITE_NOTADB, "file is not a database"));
    try {
        _open();
    } catch (const DatabaseError& e) {
        // Extended result codes carry the primary code in their low byte: SQLITE_CORRUPT_VTAB is
        // 267, and 267 & 0xff is 11, SQLITE_CORRUPT. Only these two codes mean damage; a locked
        // file or a missing permission must not cause a good database to be moved away.
        const int primary = e.code() & 0xff;
        if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) throw;
        _keep_damaged_aside(e);
        // The damaged file is out of the way now, so this creates a new database. A second failure
        // is not caught and ends the construction.
        _open();
    }
}

Database::Database(InMemory, Unopened unopened, Clock clock)
    : _db_path(unopened.file), _stands_in_for(std::move(unopened)), _clock(std::move(clock)) {
    _open();
}

// Gives a working database in memory, in place of a file that is not opened. It has the same
// schema and methods, but its contents are lost when it is closed; the file's path and the reason
// are kept with it.
std::unique_ptr<Database> Database::stand_in(std::filesystem::path file, std::string reason, Clock clock) {
    return std::unique_ptr<Database>(new Database(InMemory{}, Unopened{std::move(file), std::move(reason)},
                                                  std::move(clock)));
}

void Database::_open() {
    _connect();
    try {
        _initialize_schema();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        // This also lets go of a damaged file before it is moved aside, and the null pointer
        // leaves a clean start for the second _open.
        sqlite3_close_v2(_conn);
        _conn = nullptr;
        throw;
    }
}

// A database SQLite cannot read is never written over: it goes aside with its journal files, which
// a new database must not meet (SQLite would replay an old write-ahead log into it).
void Database::_keep_damaged_aside(const DatabaseError& error) {
    // If the file could not be moved, the original error goes to the caller and no new database is
    // made over it. The new path is remembered only after a successful move.
    std::filesystem::path aside;
    const auto& companions = stores::DATABASE.companions;
    if (keep_store_aside(_db_path, stores::DATABASE.what, error.what(), companions, &aside) != StoreLoad::KeptAside)
        throw error;
    _kept_aside = aside;
}

Database::~Database() {
    if (_conn) sqlite3_close_v2(_conn);
}

void Database::_connect() {
    // The file exists with 0600 before SQLite opens it, so its journal files get the same mode.
    if (!_stands_in_for) ensure_private_file(_db_path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(_stands_in_for ? ":memory:" : _db_path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        DatabaseError err(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // SQLite usually returns a handle even when opening fails, and it has to be closed as
        // well; closing a null one does nothing.
        sqlite3_close_v2(db);
        throw err;
    }
    sqlite3_busy_timeout(db, 10000);
    // Foreign key checking is a setting of the connection and not of the file, so it has to be
    // turned on at each open. In memory the WAL request has no effect, but it returns no error.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON"}) {
        rc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            DatabaseError err(rc, sqlite3_errmsg(db));
            sqlite3_close_v2(db);
            throw err;
        }
    }
    _conn = db;
    if (_stands_in_for)
        logger().info("Database connected: in memory, in place of {}", _db_path.string());
    else
        logger().info("Database connected: {}", _db_path.string());
}

// Runs at each open and must leave an up-to-date database as it is, hence IF NOT EXISTS and the
// tolerated ALTER errors. CREATE TABLE IF NOT EXISTS does not touch a table that is already there,
// so a new column also needs an ALTER to reach existing databases.
void Database::_initialize_schema() {
    _cursor([&](DbCursor& c) {
        c.execute(
            "CREATE TABLE IF NOT EXISTS uploads ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "original_name TEXT NOT NULL, "
            "original_size INTEGER NOT NULL, "
            "file_hash TEXT NOT NULL, "
            "header_name TEXT, "
            "password TEXT, "
            "nzb_path TEXT, "
            "provider TEXT, "
            "newsgroup TEXT, "
            "status TEXT DEFAULT 'pending', "
            "retry_count INTEGER DEFAULT 0, "
            "created_at REAL NOT NULL, "
            "completed_at REAL, "
            "error_message TEXT)");
        c.execute(
            "CREATE TABLE IF NOT EXISTS stats ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "date TEXT NOT NULL, "
            "bytes_uploaded INTEGER DEFAULT 0, "
            "files_uploaded INTEGER DEFAULT 0, "
            "files_failed INTEGER DEFAULT 0, "
            "bytes_downloaded INTEGER DEFAULT 0, "
            "files_downloaded INTEGER DEFAULT 0, "
            "downloads_failed INTEGER DEFAULT 0, "
            "UNIQUE(date))");
        // On a new database the first three fail as duplicates, since the CREATE above has those
        // columns, and the other four are added here. The duplicate is noticed while the statement
        // is prepared, so the transaction stays usable, and catching the error inside the callback
        // lets the loop go on.
        for (const char* alter : {"ALTER TABLE stats ADD COLUMN bytes_downloaded INTEGER DEFAULT 0",
                                  "ALTER TABLE stats ADD COLUMN files_downloaded INTEGER DEFAULT 0",
                                  "ALTER TABLE stats ADD COLUMN downloads_failed INTEGER DEFAULT 0",
                                  "ALTER TABLE stats ADD COLUMN upload_seconds REAL DEFAULT 0",
                                  "ALTER TABLE stats ADD COLUMN download_seconds REAL DEFAULT 0",
                                  "ALTER TABLE stats ADD COLUMN timed_bytes_uploaded INTEGER DEFAULT 0",
                                  "ALTER TABLE stats ADD COLUMN timed_bytes_downloaded INTEGER DEFAULT 0"}) {
            try {
                c.execute(alter);
            } catch (const DatabaseError& e) {
                // The column is there already; any other failure is real.
                if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) throw;
            }
        }
        c.execute(
            "CREATE TABLE IF NOT EXISTS quarantine ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "original_name TEXT NOT NULL, "
            "original_path TEXT NOT NULL, "
            "quarantine_path TEXT, "
            "reason TEXT, "
            "retry_count INTEGER DEFAULT 0, "
            "quarantined_at REAL NOT NULL)");
        c.execute(
            "CREATE TABLE IF NOT EXISTS downloads ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "content_name TEXT NOT NULL, "
            "nzb_name TEXT, "
            "download_size INTEGER DEFAULT 0, "
            "status TEXT DEFAULT 'pending', "
            "created_at REAL NOT NULL, "
            "completed_at REAL, "
            "error_message TEXT, "
            "job_key TEXT)");
        // Has to come before the index below, which cannot be created on an older table that lacks
        // job_key. A unique index in SQLite accepts many NULLs, so rows without a key do not
        // collide.
        try {
            c.execute("ALTER TABLE downloads ADD COLUMN job_key TEXT");
        } catch (const DatabaseError& e) {
            if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) throw;
        }
        // One row per download run: a run noted again after a stop finds its row.
        c.execute("CREATE UNIQUE INDEX IF NOT EXISTS downloads_job_key ON downloads (job_key)");
        c.execute(
            "CREATE TABLE IF NOT EXISTS templates ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "name TEXT NOT NULL, "
            "engine TEXT NOT NULL, "
            "content TEXT NOT NULL, "
            "format TEXT DEFAULT 'bbcode', "
            "created_at REAL NOT NULL, "
            "updated_at REAL)");
        c.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
        // OR IGNORE keeps the row when this version is already noted. Rows of other versions stay
        // beside it.
        c.execute("INSERT OR IGNORE INTO schema_version (version) VALUES (?)", {DB_VERSION});
        logger().info("Database schema initialized.");
    });
}

// A second call finds no handle and closes nothing. Afterwards a new Scope throws, because _conn
// is null.
void Database::close() {
    std::unique_lock lk(_mutex);
    if (_conn) {
        sqlite3_close_v2(_conn);
        _conn = nullptr;
    }
    logger().debug("Database connection closed.");
}

// A clock given at construction replaces the system time. _today uses it too, so time stamps and
// statistics days agree.
double Database::_now() const { return _clock ? _clock() : text::now_epoch(); }

std::string Database::_today() const { return text::strftime_local("%Y-%m-%d", _now()); }

namespace {
// An absent value becomes SQL NULL, while an empty string stays an empty string.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// ---- upload history, quarantine, maintenance ------------------------------------------------------

bool Database::is_duplicate(const std::string& file_hash, const std::string& original_name) {
    // An empty fingerprint (nothing could be read) names no content: it matches nothing.
    if (file_hash.empty()) return false;
    // Fingerprint and name must both match, and only a completed upload counts, so a file whose
    // earlier upload failed or is still pending can be sent again.
    return _cursor([&](DbCursor& c) {
        c.execute("SELECT id FROM uploads WHERE file_hash = ? AND original_name = ? AND status = 'completed'",
                  {file_hash, original_name});
        return c.fetchone().has_value();
    });
}

// The row starts as 'pending', and the returned id is the handle for update_upload_status and
// increment_retry.
long long Database::add_upload(const std::string& original_name, long long original_size,
                               const std::string& file_hash, const std::optional<std::string>& header_name,
                               const std::optional<std::string>& password,
                               const std::optional<std::string>& provider,
                               const std::optional<std::string>& newsgroup) {
    double now = _now();
    return _cursor([&](DbCursor& c) {
        c.execute(
            "INSERT INTO uploads (original_name, original_size, file_hash, header_name, password, provider, "
            "newsgroup, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?)",
            {original_name, original_size, file_hash, opt(header_name), opt(password), opt(provider), opt(newsgroup),
             now});
        return c.lastrowid();
    });
}

// The path and the error text are overwritten each time, so leaving one out clears the stored
// value. completed_at is set only for the three end statuses; another status keeps what is there.
// An unknown id changes nothing and raises no error.
void Database::update_upload_status(long long upload_id, const std::string& status,
                                    const std::optional<std::string>& nzb_path,
                                    const std::optional<std::string>& error_message) {
    double now = _now();
    _cursor([&](DbCursor& c) {
        c.execute(
            "UPDATE uploads SET status = ?, nzb_path = ?, error_message = ?, "
            "completed_at = CASE WHEN ? IN ('completed','failed','quarantined') THEN ? ELSE completed_at END "
            "WHERE id = ?",
            {status, opt(nzb_path), opt(error_message), status, now, upload_id});
    });
}

// Update and read share one transaction, so the returned number is the one just stored: 2 becomes
// 3 and 3 is returned. An unknown id gives 0.
long long Database::increment_retry(long long upload_id) {
    return _cursor([&](DbCursor& c) -> long long {
        c.execute("UPDATE uploads SET retry_count = retry_count + 1 WHERE id = ?", {upload_id});
        c.execute("SELECT retry_count FROM uploads WHERE id = ?", {upload_id});
        auto row = c.fetchone();
        if (!row || !(*row)["retry_count"].is_number_integer()) return 0;
        return (*row)["retry_count"].get<long long>();
    });
}

void Database::add_quarantine(const std::string& original_name, const std::string& original_path,
                              const std::optional<std::string>& quarantine_path,
                              const std::optional<std::string>& reason, long long retry_count) {
    double now = _now();
    _cursor([&](DbCursor& c) {
        c.execute(
            "INSERT INTO quarantine (original_name, original_path, quarantine_path, reason, retry_count, "
            "quarantined_at) VALUES (?, ?, ?, ?, ?, ?)",
            {original_name, original_path, opt(quarantine_path), opt(reason), retry_count, now});
    });
}

std::vector<DbRow> Database::get_quarantine() {
    return _cursor([&](DbCursor& c) {
        c.execute("SELECT * FROM quarantine ORDER BY quarantined_at DESC");
        return c.fetchall();
    });
}

void Database::cleanup_old_records(int days) {
    // With 30 days the cutoff lies 2,592,000 seconds before now. Age counts from created_at, not
    // from completion, and pending or quarantined uploads stay however old they are.
    double cutoff = _now() - static_cast<double>(days) * 86400.0;
    _cursor([&](DbCursor& c) {
        c.execute("DELETE FROM uploads WHERE created_at < ? AND status IN ('completed', 'failed')", {cutoff});
        long long deleted = c.rowcount();
        if (deleted != 0) logger().info("Cleaned up {} old upload records.", deleted);
    });
}

void Database::wipe_all() {
    logger().warning("EMERGENCY WIPE: Deleting all database records.");
    // One transaction covers these tables, so an error part way leaves all of them as they were.
    // The tables themselves and the schema_version rows stay, and AUTOINCREMENT ids go on from
    // their old values.
    _cursor([&](DbCursor& c) {
        for (const char* sql : {"DELETE FROM uploads", "DELETE FROM stats", "DELETE FROM quarantine",
                                "DELETE FROM templates", "DELETE FROM downloads"})
            c.execute(sql);
    });
}

// ---- statistics and download records -------------------------------------------------------------

void Database::record_stats(long long bytes_uploaded, bool success, double seconds, long long timed_bytes) {
    std::string today = _today();
    // Bytes count as timed only together with a duration: 500 bytes in 2.5 seconds add 500, and
    // 500 bytes with 0 seconds add none.
    long long tb = (timed_bytes != 0 && seconds > 0) ? timed_bytes : 0;
    _cursor([&](DbCursor& c) {
        if (success) {
            // The unique date gives one row per day. The first upload inserts it and later ones
            // add to it: 100 bytes, then 50, leave 150 bytes and 2 files. In the update part a
            // bare column name is the stored value and "excluded" the new one.
            c.execute(
                "INSERT INTO stats (date, bytes_uploaded, files_uploaded, upload_seconds, timed_bytes_uploaded) "
                "VALUES (?, ?, 1, ?, ?) ON CONFLICT(date) DO UPDATE SET "
                "bytes_uploaded = bytes_uploaded + excluded.bytes_uploaded, "
                "files_uploaded = files_uploaded + 1, "
                "upload_seconds = upload_seconds + excluded.upload_seconds, "
                "timed_bytes_uploaded = timed_bytes_uploaded + excluded.timed_bytes_uploaded",
                {today, bytes_uploaded, seconds, tb});
        } else {
            // A failure raises only its counter; the bytes and seconds passed in are not used.
            c.execute(
                "INSERT INTO stats (date, files_failed) VALUES (?, 1) "
                "ON CONFLICT(date) DO UPDATE SET files_failed = files_failed + 1",
                {today});
        }
    });
}

void Database::record_download_stats(long long bytes_downloaded, bool success, double seconds) {
    _cursor([&](DbCursor& c) { _count_download(c, {bytes_downloaded, success, seconds}); });
}

// Adds a new row at each call, already finished, with the same time for creation and completion.
// job_key stays NULL, so nothing stops a second row for the same download.
void Database::record_download(const std::string& content_name, const std::string& nzb_name,
                               long long download_size, const std::string& status, const std::string& error) {
    double now = _now();
    _cursor([&](DbCursor& c) {
        c.execute(
            "INSERT INTO downloads (content_name, nzb_name, download_size, status, created_at, completed_at, "
            "error_message) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {content_name, nzb_name, download_size, status, now, now, error});
    });
}

// Works on the caller's cursor and so in its transaction: a record and its count are stored
// together or not at all. It replaces the cursor's statement and row count, so the caller must
// read those first.
void Database::_count_download(DbCursor& c, const DownloadStats& stats) {
    const std::string today = _today();
    if (stats.success) {
        const long long tb = stats.seconds > 0 ? stats.bytes : 0;
        c.execute(
            "INSERT INTO stats (date, bytes_downloaded, files_downloaded, download_seconds, "
            "timed_bytes_downloaded) VALUES (?, ?, 1, ?, ?) ON CONFLICT(date) DO UPDATE SET "
            "bytes_downloaded = bytes_downloaded + excluded.bytes_downloaded, "
            "files_downloaded = files_downloaded + 1, "
            "download_seconds = download_seconds + excluded.download_seconds, "
            "timed_bytes_downloaded = timed_bytes_downloaded + excluded.timed_bytes_downloaded",
            {today, stats.bytes, stats.seconds, tb});
    } else {
        c.execute(
            "INSERT INTO stats (date, downloads_failed) VALUES (?, 1) "
            "ON CONFLICT(date) DO UPDATE SET downloads_failed = downloads_failed + 1",
            {today});
    }
}

// Notes a download run once under its key and returns whether this call did it. A waiting call
// inserts the row and gives true; a later final call finds the key taken, turns the waiting row
// final and gives true again. A repeated final call matches no waiting row, gives false and counts
// nothing twice. With an empty key each call adds a row.
bool Database::note_download(const std::string& key, const std::string& content_name, const std::string& nzb_name,
                             long long download_size, const std::string& status, const std::string& error,
                             const std::optional<DownloadStats>& stats) {
    const double now = _now();
    const bool final_status = status != DOWNLOAD_WAITING;
    const Json completed = final_status ? Json(now) : Json(nullptr);
    return _cursor([&](DbCursor& c) {
        bool noted = false;
        if (key.empty()) {
            c.execute(
                "INSERT INTO downloads (content_name, nzb_name, download_size, status, created_at, completed_at, "
                "error_message) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {content_name, nzb_name, download_size, status, now, completed, error});
            noted = true;
        } else {
            // Each statement on its own is atomic, also against another process on this file.
            c.execute(
                "INSERT INTO downloads (content_name, nzb_name, download_size, status, created_at, completed_at, "
                "error_message, job_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(job_key) DO NOTHING",
                {content_name, nzb_name, download_size, status, now, completed, error, key});
            // DO NOTHING reports 0 changed rows when the key exists, which tells a new row from a
            // known one without a separate SELECT.
            noted = c.rowcount() == 1;
            if (!noted && !final_status) {
                // A row that waits says what it waits for now (room, then the folder): only its
                // text changes, and the call counts as no note.
                c.execute("UPDATE downloads SET error_message = ? WHERE job_key = ? AND status = ?",
                          {error, key, DOWNLOAD_WAITING});
            }
            if (!noted && final_status) {
                // The status condition lets just one final call through; a row that is already
                // final is not overwritten. created_at keeps the time of the first note.
                c.execute(
                    "UPDATE downloads SET content_name = ?, nzb_name = ?, download_size = ?, status = ?, "
                    "completed_at = ?, error_message = ? WHERE job_key = ? AND status = ?",
                    {content_name, nzb_name, download_size, status, now, error, key, DOWNLOAD_WAITING});
                noted = c.rowcount() == 1;
            }
        }
        // Statistics follow the same decision as the row: a waiting or repeated note leaves the
        // daily counters alone.
        if (noted && final_status && stats) _count_download(c, *stats);
        return noted;
    });
}

// Rows noted with an empty key hold NULL there, and NULL equals nothing in SQL, so an empty key
// does not find them.
std::optional<DbRow> Database::download_by_key(const std::string& key) {
    return _cursor([&](DbCursor& c) {
        c.execute(
            "SELECT content_name, nzb_name, download_size, status, created_at, completed_at, error_message "
            "FROM downloads WHERE job_key = ?",
            {key});
        return c.fetchone();
    });
}

std::vector<DbRow> Database::get_stats(int days) {
    return _cursor([&](DbCursor& c) {
        // The limit counts rows, and a day without activity has none, so 7 may reach back further
        // than a week. A negative limit means no limit in SQLite.
        c.execute("SELECT * FROM stats ORDER BY date DESC LIMIT ?", {days});
        return c.fetchall();
    });
}

DbRow Database::get_total_stats() {
    return _cursor([&](DbCursor& c) {
        // SUM over an empty table is NULL; COALESCE turns it into 0, so callers get numbers even
        // before the first transfer.
        c.execute(
            "SELECT COALESCE(SUM(bytes_uploaded),0) as total_bytes, COALESCE(SUM(files_uploaded),0) as total_files, "
            "COALESCE(SUM(files_failed),0) as total_failed, COALESCE(SUM(bytes_downloaded),0) as total_bytes_dl, "
            "COALESCE(SUM(files_downloaded),0) as total_files_dl, COALESCE(SUM(downloads_failed),0) as total_dl_failed "
            "FROM stats");
        auto row = c.fetchone();
        return row ? *row : DbRow(Json::object());
    });
}

std::vector<DbRow> Database::get_recent_uploads(int limit) {
    return _cursor([&](DbCursor& c) {
        // Selects only the columns named here, so header names and passwords stay out of the
        // result.
        c.execute(
            "SELECT original_name, original_size, status, created_at, completed_at FROM uploads "
            "ORDER BY created_at DESC LIMIT ?",
            {limit});
        return c.fetchall();
    });
}

// Newest first by created_at. A run that waited keeps the time of its first note, so finishing
// later does not move it up.
std::vector<DbRow> Database::get_recent_downloads(int limit) {
    return _cursor([&](DbCursor& c) {
        c.execute(
            "SELECT content_name, nzb_name, download_size, status, created_at, completed_at, error_message "
            "FROM downloads ORDER BY created_at DESC LIMIT ?",
            {limit});
        return c.fetchall();
    });
}

}  // namespace nimbex
