#pragma once
// The Usenet download engine: one NZB download from fetch to the result folder.
//
// A run works in its own temporary folder. Segments are fetched over several NNTP connections
// (pipelined BODY commands), decoded, CRC-checked and written straight into their files at their
// yEnc offsets, so memory stays bounded and a missing segment leaves a hole that PAR2 can fill.
// Then PAR2 repair (only when something is missing), 7-Zip extraction and the move of the
// results into the output folder follow on the same thread.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/nzb_reader.h"
#include "src/utils/json_util.h"
#include "src/utils/sync.h"

namespace asio::ssl {
class context;
}

namespace nimbex {

class ConnectionBudget;
class DeliveryKeeper;
class Logger;
class SevenZipMutex;

using LogFn = std::function<void(const std::string&)>;
using ProgressFn = std::function<void(double percent, double speed, const std::string& name)>;
// The caller's translator for the run log lines that carry a key: (key, values) -> text.
using TranslateFn = std::function<std::string(const std::string& key, const Json& values)>;

struct DownloadResult {
    DownloadResult() = default;
    DownloadResult(bool ok_, std::string content_, double elapsed_, long long net_bytes_,
                   std::filesystem::path folder_ = {}, std::vector<std::string> moved_ = {})
        : ok(ok_), content(std::move(content_)), elapsed(elapsed_), net_bytes(net_bytes_),
          folder(std::move(folder_)), moved(std::move(moved_)) {}

    bool ok = false;
    std::string content;  // content name, "" or a marker
    double elapsed = 0.0;
    long long net_bytes = 0;
    // Where this run put its results and the names it gave them there (empty when it moved
    // nothing): tidying up after a run touches these and nothing else of the folder.
    std::filesystem::path folder;
    std::vector<std::string> moved;
    // The delivery record this run left for its caller (DownloadOptions::keep_delivery_record).
    std::filesystem::path delivery;
    // DELIVERY_WAITING_MARKER: what the delivery waits for (DELIVERY_WAITS_FOR_ROOM or
    // DELIVERY_WAITS_FOR_FOLDER) and where its files are meanwhile.
    std::string waiting_for;
    std::filesystem::path kept;
    // The delivery landed, but these items the record names are not in the result folder as it
    // brought them (removed meanwhile): the result is incomplete.
    std::vector<std::string> missing;
    size_t items = 0;  // how many items the record names
};

// A delivery cut short by a stop between two files (or inside a copy): the rest stays for later.
class DeliveryStopped : public std::runtime_error {
public:
    DeliveryStopped() : std::runtime_error("the delivery was stopped") {}
};

// What a delivery that cannot land waits for: room in its result folder's file system, or the
// folder itself (not there, read-only, not ours to write).
inline constexpr const char* DELIVERY_WAITS_FOR_ROOM = "room";
inline constexpr const char* DELIVERY_WAITS_FOR_FOLDER = "folder";
// Which of the two a failed move waits for, by its error.
const char* delivery_wait_of(const std::exception& e);

// One top-level entry a delivery brings into its result folder, as it was when the delivery began.
struct DeliveryItem {
    std::string name;
    long long bytes = 0;  // of its regular files, links not followed
    long long files = 0;  // its regular files (1 for a file)
};

// The file system a folder lies on: its device number, and the file system's own id (kept when the
// same disk comes back under another device number; 0 where the file system has none).
struct DeviceMark {
    unsigned long long dev = 0;
    unsigned long long fsid = 0;
};

// A move of a run's results that a stop or a crash cannot turn into a second fetch. Before the
// first entry moves, the run's temporary folder becomes `dir`/files beside `dir`/record.json,
// which says where it goes, what it brings there (its items and their sizes) and on which file
// system its output folder lies. Entries go first into a staging folder inside the result folder
// whose name says that it is an incomplete delivery (a copy across file systems lands there whole
// or not at all), then are renamed out of it one by one under free names, each name noted beside
// the record as it lands. What a stop cut short, or a result folder without room or not there, is
// finished from the record later; the record itself stays until the caller has noted the job done
// (drop_delivery). It also holds how the run ended and the run's key, so that a start after a stop
// can note the job done once, from the job its caller still holds (the record names the NZB only
// by a digest of its path: neither a password nor an NZB name with a password tag is kept in it).
// Private: 0600 in a 0700 folder. The record is written once, at the begin; what follows is told
// by what lies where (and the `noted` mark, when it cannot go at once).
struct Delivery {
    std::filesystem::path dir;         // <temp base>/<temporary folder's name>.delivery
    bool recorded = false;             // record.json was written
    std::string key;                   // the run's key (DownloadOptions::run_key)
    std::string nzb_id;                // delivery_nzb_id of the NZB the run was given
    std::filesystem::path output_dir;  // the run's output folder
    std::filesystem::path final_dir;   // where the results go
    std::filesystem::path staging;     // hidden folder inside final_dir
    bool keep_archives = true;
    bool noted = false;                // its caller has noted the job done (release_delivery)
    // Records of the version before, which marked these as it went (a record with a device needs
    // neither: its staging folder and its output folder's file system tell them).
    bool staged = false;               // an entry has reached the staging folder
    bool landed = false;               // every entry has been renamed into the result folder
    std::vector<DeliveryItem> items;   // what it brings (empty: a record of the version before)
    std::optional<DeviceMark> device;  // the output folder's file system (none: not known at the begin)
    DownloadResult result;             // ok, content, elapsed and net_bytes the run ended with
    // A record of the version before whose job that version took out of its queue file ("taken"):
    // it stands for no job of the file. Unless noted done, `owed` is what it kept to note the job
    // by (its name, size and NZB).
    struct OwedNote {
        std::string name;
        long long size = 0;
        std::string nzb;
    };
    bool taken = false;
    std::optional<OwedNote> owed;
};

// Holds one delivery for its taker alone, for as long as it lives: an flock on a file inside the
// delivery's folder, so that two processes (or threads) never finish or drop one delivery twice.
class DeliveryLock {
public:
    explicit DeliveryLock(int fd) : _fd(fd) {}
    ~DeliveryLock();
    DeliveryLock(const DeliveryLock&) = delete;
    DeliveryLock& operator=(const DeliveryLock&) = delete;

private:
    int _fd;
};

// What a factory reset made of a delivery's record in a download temp folder that stays
// (UsenetDownloader::forget_record_secrets).
struct RecordScrub {
    enum Outcome {
        Clean,      // no record, or one that holds no secret: left as it is
        Rewritten,  // the job's password and the NZB's path taken out; a later start still finishes it
        Removed,    // it could not be rewritten: deleted, its files kept under `kept`
        Failed,     // nothing could be taken out: it stays as it was, `error` says why
    };
    Outcome outcome = Clean;
    std::filesystem::path kept;    // Removed: the delivery's files now ("" when none were left in its folder)
    std::filesystem::path staged;  // Removed: its staging folder, when that still holds some of them
    std::string error;             // Removed, Failed: why (names no secret)
};

inline constexpr const char* DISK_GUARD_MARKER = "__DISK_GUARD__";
// A run's temporary folder: <temp base>/nimbex_dl_<random>, held by the run (see InstanceFolder).
inline constexpr const char* DL_TEMP_PREFIX = "nimbex_dl_";
// Fetched files whose delivery failed without a record wait under "kept-<temporary folder>".
inline constexpr const char* KEPT_PREFIX = "kept-";
inline constexpr const char* EXTRACT_FAILED_MARKER = "__EXTRACT_FAILED__";
// The run ended with its results kept under its delivery record, waiting for its result folder
// (DownloadResult::waiting_for); the record holds how the run ended otherwise.
inline constexpr const char* DELIVERY_WAITING_MARKER = "__DELIVERY_WAITING__";
inline constexpr const char* EXTRACT_WARN_PREFIX = "__EXTRACT_WARN__";

struct DownloadOptions {
    std::optional<std::string> password;  // nullopt: detect one; "" counts as given
    bool auto_extract = true;
    bool par_repair = true;
    std::string temp_base_dir;  // "": ~/.nimbex-durudovo/dl_temp
    bool crc_check = true;
    ProgressFn progress_cb;
    LogFn log_cb;
    bool mirror_mode = false;
    // None: such lines show their key and values.
    TranslateFn translate;
    // The delivery record outlives the run: the caller drops it (drop_delivery) once it has
    // noted the job done, so that a restart in between knows the job was delivered. A move that
    // cannot land then ends the run with DELIVERY_WAITING_MARKER rather than an error.
    bool keep_delivery_record = false;
    // Kept in the delivery record as `Delivery::key` ("": a random one): the caller notes the run
    // under it, once.
    std::string run_key;
    // With keep_delivery_record: the keeper the delivery is begun and first landed through, whose
    // care keeps what cannot land (none: the run moves it itself).
    std::shared_ptr<DeliveryKeeper> deliveries;
};

// Shared counters of one fetch pass.
struct FetchState {
    long long done = 0;
    long long bytes = 0;
    long long errors = 0;
    double t0 = 0.0;
    std::shared_ptr<std::deque<std::pair<double, long long>>> samples =
        std::make_shared<std::deque<std::pair<double, long long>>>();
    double last_cb = 0.0;
    std::optional<long long> crc_fail;
    // Why segments are missing, besides crc_fail (each also counts in `errors`).
    long long not_found = 0;       // the server has no such article (or refused it)
    long long lost = 0;            // given up: no working connection to the server
    long long refused = 0;         // the server answered every attempt with an error reply
    std::string refused_reply;     // the last such reply (shortened)
    long long damaged = 0;         // the article arrived unusable (no yEnc data, bad offsets, too large)
    long long disk_full = 0;       // the data arrived, but the disk had no room for it
    long long invalid_id = 0;      // a message-id that could not go into a command
    long long not_fetched = 0;     // still queued when the fetch stopped (disk guard)
};

// Waits of the fetch (the program's figures; tests shorten them).
struct FetchTimeouts {
    std::chrono::milliseconds connect{15000};  // resolve, connect and TLS together
    std::chrono::milliseconds reply{30000};    // one status line
    std::chrono::milliseconds body{60000};     // one whole article body
    std::chrono::milliseconds reconnect_pause{500};        // first pause after a failed connection; doubles
    std::chrono::milliseconds login{10000};                // the greeting and each log-in reply
    std::chrono::milliseconds reconnect_pause_max{5000};   // the longest pause between attempts
    // Segments are given up only after this long without a working connection.
    std::chrono::milliseconds connection_wait{300000};
};

// The run-log line for segments a fetch lacks ("" when none is missing): how many, and why.
std::string missing_segments_line(const FetchState& state, long long missing, long long total,
                                  const TranslateFn& translate);

// The files a fetch writes: one per NZB file, in the temporary folder, written at the offsets the
// yEnc headers give. Tracks which segments of each file arrived and which bytes they cover.
class SegmentSink {
public:
    struct File {
        std::filesystem::path path;
        std::string name;                // the NZB file name, for progress and log lines
        size_t expected = 0;             // segment count in the NZB
        long long nzb_bytes = 0;         // the NZB's sizes of the segments together; 0: not known
        std::vector<bool> stored;        // per segment index
        std::vector<std::pair<long long, long long>> spans;  // per segment index: offset, length
        size_t stored_count = 0;
        int fd = -1;
        long long size = -1;             // the file size the yEnc header announced
        bool written = false;            // the file exists on disk
    };

    SegmentSink() = default;
    ~SegmentSink();
    SegmentSink(const SegmentSink&) = delete;
    SegmentSink& operator=(const SegmentSink&) = delete;

    size_t add_file(std::filesystem::path path, std::string name, size_t expected, long long nzb_bytes = 0);
    // Writes one decoded segment; throws OsError or std::runtime_error (bad offsets). Safe to call
    // from several threads at once (for different segments).
    void store(size_t file, size_t segment_index, std::string_view data, std::optional<long long> begin,
               std::optional<long long> file_size);
    void close_all();
    std::vector<File>& files() { return _files; }
    const std::vector<File>& files() const { return _files; }
    // Every segment arrived and together they cover the announced size without a gap.
    bool complete(size_t file) const;

private:
    std::vector<File> _files;
    std::mutex _m;                 // file state; the writes themselves run outside it
    std::vector<int> _writers;     // writes in progress per file
};

// One item of the fetch queue.
struct FetchItem {
    size_t file = 0;           // index into the sink
    size_t segment_index = 0;  // index into the NZB file's segments
    NZBSegment segment;
    int attempts = 0;          // answers that did not deliver it: error replies, articles cut off
};

class UsenetDownloader {
public:
    explicit UsenetDownloader(const std::optional<std::filesystem::path>& binary_7z = std::nullopt,
                              std::shared_ptr<ConnectionBudget> budget = nullptr,
                              std::shared_ptr<SevenZipMutex> sevenz_mutex = nullptr,
                              std::optional<Json> disk_guard_config = std::nullopt);

    void pause() { _paused.clear(); }
    void resume() { _paused.set(); }
    bool is_paused() const { return !_paused.is_set(); }
    // A cancel holds from the moment it is made, also before `download` starts (one engine per
    // run): the fetch stops, repair and extraction are skipped, a running par2 or 7zz is stopped.
    void cancel() {
        _cancelled.set();
        _paused.set();
    }
    bool is_cancelled() const { return _cancelled.is_set(); }

    // Runs one download on the calling thread; see DownloadOptions. Errors that are not part of
    // the result contract propagate; the budget and the temporary folder are cleaned up all the
    // same.
    DownloadResult download(const std::filesystem::path& nzb_path, const std::filesystem::path& output_dir,
                            const Json& provider, const DownloadOptions& options = {});

    // Disk guard: a German message when it blocks, std::nullopt otherwise.
    std::optional<std::string> _check_disk_space(const std::filesystem::path& path) const;

    // The network stage: fetches `items` into `sink` over `nconn` connections.
    void _fetch_all(std::deque<FetchItem> items, SegmentSink& sink, const std::string& host, int port,
                    bool use_ssl, const std::string& uname, const std::string& pw, int nconn, long long total_seg,
                    FetchState& state, const ProgressFn& progress_cb, const LogFn& log, bool crc_check = true,
                    const std::function<bool()>& stop_check = nullptr);

    // Steps of the run, usable on their own.
    static std::vector<std::filesystem::path> _fix_split_names(const std::vector<std::filesystem::path>& files,
                                                               const LogFn& log);
    // Returns true when the repair reported success (or that all files were correct).
    // Runs `parpar repair` when `parpar` is given, and Debian's par2 when parpar leaves the set to it
    // (or there is no parpar). `stop` (polled while a tool runs) ends the repair early, killing it;
    // so does a tool that reports no progress for the repair's stall limit.
    static bool _par2_repair(const std::filesystem::path& output_dir,
                             const std::vector<std::filesystem::path>& par_paths, const LogFn& log,
                             const std::function<bool()>& stop = nullptr,
                             const std::optional<std::filesystem::path>& parpar = std::nullopt);
    bool _extract(const std::vector<std::filesystem::path>& files, const std::filesystem::path& out,
                  const std::vector<std::string>& passwords, const LogFn& log);
    static std::vector<std::string> _move_results(const std::filesystem::path& temp_dir,
                                                  const std::filesystem::path& output_dir, const LogFn& log,
                                                  bool keep_archives = false);
    static std::filesystem::path _safe_dest(const std::filesystem::path& output_dir, const std::string& name);
    // Moves `temp_dir` into a delivery record beside it, bound for `final_dir`, that keeps how the
    // run ended (`result`) and its `key`. Nothing is made once the stores are closed (a factory
    // reset). Throws.
    static Delivery _begin_delivery(const std::filesystem::path& temp_dir, const std::filesystem::path& final_dir,
                                    const std::string& nzb, const std::filesystem::path& output_dir,
                                    bool keep_archives, const DownloadResult& result = {},
                                    const std::string& key = {});
    // Moves what is left of a delivery into its result folder; returns the names it gave there
    // (this call's only). One found without its record (no result folder known) delivered
    // nothing and is removed. Throws when a move fails, or before anything moves when the result
    // folder (or its output folder) is not there, lies on another file system than the one the
    // record began on (a mount point with nothing mounted), or its file system lacks the room
    // (counted in its blocks and files): the rest stays for a later call, and no empty folder of
    // the delivery is left in the output folder. `stop` (asked between files, and while a file is
    // copied) ends the call early with DeliveryStopped; what moved so far stays moved.
    static std::vector<std::string> finish_delivery(const Delivery& d, const LogFn& log,
                                                    const std::function<bool()>& stop = nullptr);
    // The items the record names that are not in its result folder as the delivery brought them
    // (gone, or of other sizes); empty for a record that names none. Never throws.
    static std::vector<std::string> missing_items(const Delivery& d) noexcept;
    // Where the files of a delivery that has not landed are: its record's folder while that holds
    // a file, and its staging folder once something reached it (also while that lies on a disk
    // that is not there). Never throws.
    static std::vector<std::filesystem::path> kept_places(const Delivery& d) noexcept;
    // True when the delivery's output folder is there on the file system its record began on
    // (for a record without a device: when it is there at all).
    static bool output_folder_present(const Delivery& d) noexcept;
    // The deliveries under `temp_base` whose run has ended (moved in full or cut short). Never throws.
    static std::vector<Delivery> ended_deliveries(const std::filesystem::path& temp_base);
    // The delivery in `dir` as its record tells it (not recorded when it has none); nothing when
    // the record is unreadable or names no usable result folder. Never throws.
    static std::optional<Delivery> read_delivery(const std::filesystem::path& dir);
    // True for a delivery folder of a run's results (recorded or not), by its name and kind.
    static bool is_delivery_folder(const std::filesystem::path& entry);
    // True for a folder of fetched files kept after a failed delivery (KEPT_PREFIX), by its name and kind.
    static bool is_kept_folder(const std::filesystem::path& entry);
    // How a delivery record knows the NZB its run was given, without naming it.
    static std::string delivery_nzb_id(const std::string& nzb);
    // Every name the delivery gave in its result folder so far, over all its calls, in order.
    // A stop right after a rename may have kept its name from the list. Never throws.
    static std::vector<std::string> delivered_names(const std::filesystem::path& dir);
    // Removes a delivery record once nothing is left to move; false (and nothing removed) otherwise,
    // also while its result folder is not there and the record does not say that all has landed.
    static bool drop_delivery(const std::filesystem::path& dir) noexcept;
    // The caller has noted the delivery's job done: the record goes when nothing is left to move,
    // else it is marked `noted` and stays until a later finish_delivery and drop_delivery. False
    // when the record could be neither removed nor marked.
    static bool release_delivery(const std::filesystem::path& dir) noexcept;
    // Takes the delivery in `dir` for this caller alone (DeliveryLock); nothing when another holds
    // it or it is gone. Never throws.
    static std::shared_ptr<DeliveryLock> lock_delivery(const std::filesystem::path& dir) noexcept;
    // Factory reset, where the delivery in `dir` stays: a record the version before wrote loses
    // the job's password and the NZB's path (the job's name and size stay for its note, the NZB
    // only by its digest) and is rewritten atomically, 0600, still read by read_delivery. A record
    // that cannot be read or rewritten goes, once its files are out of its folder under
    // KEPT_PREFIX<temporary folder> beside it. Writes directly, past the stores' gate: only once
    // a reset has closed it, else Failed. Never throws.
    static RecordScrub forget_record_secrets(const std::filesystem::path& dir) noexcept;
    // Tests: called after each step of a delivery (an entry staged or dropped, an entry renamed
    // into the result folder), where a stop may land.
    static void set_delivery_hook(std::function<void()> hook);
    // The temporary base a run uses when it is given none.
    static std::filesystem::path default_temp_base();
    static void _cleanup_temp_dir(const std::filesystem::path& temp_dir);
    // At start: removes the temporary folders under `temp_base` that no running download holds
    // (left by a killed or crashed run, or by an older version); returns them. Never throws.
    static std::vector<std::filesystem::path> sweep_temp_dirs(const std::filesystem::path& temp_base);
    // The temporary folders of this process's downloads that have not ended yet (an empty path for
    // a run that has not made its folder yet).
    static std::vector<std::filesystem::path> runs_in_progress();

    // The file names a PAR2 file's description packets carry.
    static std::vector<std::string> par2_file_names(const std::filesystem::path& par2_file);

    const std::optional<std::string>& seven_zip() const { return _7z; }

    // Tests: shorter waits and a TLS context of their own.
    void set_timeouts(const FetchTimeouts& t) { _timeouts = t; }
    void set_tls_context(std::shared_ptr<asio::ssl::context> ctx) { _tls_ctx = std::move(ctx); }
    // Tests: where `par2` is looked up (default: the system's program folders, once).
    static void set_par2_program(std::optional<std::filesystem::path> path);
    // The parpar program of the tool folder, which repairs before par2 is tried (none: par2 only).
    void set_parpar_program(std::optional<std::filesystem::path> path) { _parpar = std::move(path); }
    // How long a repair tool may go without reporting progress before it is stopped (600 s).
    static void set_repair_stall_limit(std::chrono::milliseconds limit);

private:
    struct Run;  // the state the steps of one download share

    std::optional<std::string> _7z;
    std::optional<std::filesystem::path> _parpar;
    Event _paused;
    Event _cancelled;
    std::shared_ptr<ConnectionBudget> _budget;
    std::shared_ptr<SevenZipMutex> _sevenz_mutex;
    std::optional<Json> _disk_guard;
    FetchTimeouts _timeouts;
    std::shared_ptr<asio::ssl::context> _tls_ctx;
};

// Monotonic clock in seconds.
double monotonic_seconds();

// The program log of the download engine, shared by its steps.
const Logger& download_log();

// "stem (k).ext": the k-th stand-in for a taken file name (a leading dot starts no extension).
std::string numbered_name(const std::string& name, unsigned long long k);

// Moves `item` into `dir` under its own name or, when that is taken, the free name _safe_dest
// gives (logged); returns the name it got there.
std::string move_to_free_name(const std::filesystem::path& item, const std::filesystem::path& dir, const LogFn& log);

// Renames each entry under `root` whose name no outside name may carry to the name safe_component
// makes of it (a free one beside it), deepest first, and logs each: what an archive or a repair
// wrote under names from outside.
void rename_unsafe_members(const std::filesystem::path& root, const LogFn& log);

}  // namespace nimbex
