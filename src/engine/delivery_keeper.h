#pragma once
// The keeper of download deliveries: every delivery record of this process from its begin to its
// landing. A run begins its delivery and makes the first try to land it through the keeper; what
// cannot land (no room, no folder, a stop) stays in the keeper's care, which tries it again every
// retry interval (at once when asked: the same NZB added again, a job started again), finishes
// the deliveries a stop left at the start, and tells what each one does. Its owner stops it
// before anything that must not meet a move (a quit, a factory reset): every pass stops between
// two files (inside a copy too), and stop() returns only when no pass runs.
//
// The keeper lives on the thread that made it (the GUI thread); its one worker thread moves
// files. A delivery's status is read with status(); `changed` says when it changes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "src/engine/usenet_downloader.h"
#include "src/utils/named_thread.h"

namespace nimbex {

class DeliveryKeeper : public QObject {
    Q_OBJECT
public:
    enum class Stage {
        Moving,         // being moved, or queued for its next try
        WaitingRoom,    // its result folder's file system lacks the room
        WaitingFolder,  // its folder is not there (or not on its disk), or cannot be written to
        Held,           // another taker (another start of the program) holds it
        Landed,         // every item is in its result folder; held until its job is noted done
        Incomplete,     // landed, but items it brought are not in its result folder any more
        Gone,           // its record went without this keeper (another taker finished it)
    };

    // What the keeper knows of one delivery (a copy).
    struct Status {
        Delivery record;                  // as last read
        Stage stage = Stage::Moving;
        std::vector<std::filesystem::path> kept;  // where its files are while it waits
        std::vector<std::string> names;   // the names it gave in its result folder, over all tries
        std::vector<std::string> missing; // Incomplete: the items not there
        // A job of its caller's stands for it (its landing is that job's to note); false for one
        // left by an earlier start that no job claimed, or whose job was taken off the list.
        bool owned = false;
    };

    // How a run's own try to land its delivery ended.
    struct Landing {
        std::vector<std::string> names;    // given in the result folder by this try
        std::vector<std::string> missing;  // landed, but these items are not there
        std::string waits_for;             // DELIVERY_WAITS_FOR_*; "" with `held` or `stopped`
        std::vector<std::filesystem::path> kept;
        bool landed = false;
        bool held = false;     // another taker holds it: it lands through that one, or a later try
        bool stopped = false;  // the keeper is stopping: the next start lands it
    };

    using BasesFn = std::function<std::vector<std::filesystem::path>()>;
    // `bases`: every folder a run may have used as its temporary base (asked at each scan).
    explicit DeliveryKeeper(BasesFn bases);
    ~DeliveryKeeper() override;
    DeliveryKeeper(const DeliveryKeeper&) = delete;
    DeliveryKeeper& operator=(const DeliveryKeeper&) = delete;

    // The deliveries a stop cut short or left unconfirmed under `bases` (read, not taken). Never throws.
    static std::vector<Delivery> ended_in(const std::vector<std::filesystem::path>& bases);
    std::vector<Delivery> ended() const;
    // How a record knows the NZB its run was given, without naming it.
    static std::string nzb_id(const std::string& nzb_path);
    // One text of kept places, as the page shows it.
    static std::string places_text(const std::vector<std::filesystem::path>& places);
    // Where the files of `d` are while it waits, as one text (UsenetDownloader::kept_places).
    static std::string kept_text(const Delivery& d);
    // Every folder a run may have used as its temporary base: the default one, the data folder's,
    // and the one the settings chose (when any).
    static std::vector<std::filesystem::path> bases_for(const std::filesystem::path& data_dir,
                                                        const std::string& chosen_temp_dir);

    // ---- runs (their own thread)
    // Moves a run's temporary folder under a new record (UsenetDownloader::_begin_delivery) and
    // keeps it, owned by the run. Throws as that does.
    Delivery begin(const std::filesystem::path& temp_dir, const std::filesystem::path& final_dir,
                   const std::string& nzb, const std::filesystem::path& output_dir, bool keep_archives,
                   const DownloadResult& result, const std::string& key);
    // The run's try to land it now, on the run's thread; honours the keeper's stop. Reports nothing
    // through `changed` (the run's end tells its caller). Throws a failure that is no wait.
    Landing land(const Delivery& d, const LogFn& log);

    // ---- its owner (the thread that made it)
    // Takes a delivery a stop left into care, as read (ended()), and queues a try; `owned` as in Status.
    void keep(const Delivery& d, bool owned);
    // The same for a record known by its folder alone (read now).
    void keep(const std::filesystem::path& dir, bool owned);
    // Tries the delivery next, before the others waiting (and a pass under way gives way to it
    // after the file it moves).
    void try_now(const std::filesystem::path& dir);
    // Tries every waiting delivery again; `now`: also those waiting for room that has not grown.
    void retry_all(bool now);
    // Its job was taken off the list: its landing is noted from its history.
    void disown(const std::filesystem::path& dir);
    // Its job is noted done: the record goes (or is marked noted while something is left to move)
    // and the keeper lets it go. False when the record could be neither removed nor marked.
    bool release(const std::filesystem::path& dir);
    // Its job's end was noted, but the record must stay for the next start (the queue file still
    // names the job): the keeper lets it go as it is.
    void forget(const std::filesystem::path& dir);
    std::optional<Status> status(const std::filesystem::path& dir) const;
    // A delivery no job stands for of a run of the same NZB (one of `nzb_ids`) into `output_dir`:
    // its try is made at once, and its folder returned.
    std::optional<std::filesystem::path> answer(const std::vector<std::string>& nzb_ids,
                                                const std::filesystem::path& output_dir);
    // A try is under way or queued.
    bool busy() const;
    // Stops every pass between two files and returns once none runs; nothing starts after it.
    // The deliveries it holds stay where they are, for the next start.
    void stop();
    bool stopped() const;
    // How often deliveries that wait are tried again (60 s).
    void set_retry_interval(std::chrono::milliseconds interval);

Q_SIGNALS:
    // The status of the delivery in `dir` changed (status() tells how).
    void changed(const QString& dir);

private:
    struct Entry {
        Status st;
        std::shared_ptr<DeliveryLock> lock;  // held from its landing until it is released
        unsigned long long free_at_wait = 0; // WaitingRoom: its file system's free bytes then
        bool said_held = false;
        bool landing = false;                // its run is landing it: the worker leaves it alone
    };

    static bool waits(const Entry& e);
    void ensure_worker();  // under _m
    void work();
    // One try of the delivery in `dir` on the worker; one that a stop or a try asked for now cuts
    // short is queued again.
    void pass(const std::filesystem::path& dir, bool urgent);
    // The items a landing left out (logged when any).
    static std::vector<std::string> missing_of(const Delivery& d);
    // The entry of a delivery that has landed (under _m), holding `lock` until it is released.
    static void hold_landed(Entry& e, const Delivery& d, std::vector<std::string> missing,
                            std::shared_ptr<DeliveryLock> lock);
    // What a try learnt, into the entry (under _m); true when that changes what it shows.
    bool note_wait(Entry& e, const Delivery& d, const std::exception& why);
    void emit_changed(const std::filesystem::path& dir);
    // Queues `dir` (under _m) unless it is queued already.
    void enqueue(const std::filesystem::path& dir, bool urgent);

    BasesFn _bases;
    mutable std::mutex _m;
    std::condition_variable _wake;
    std::map<std::filesystem::path, Entry> _entries;
    std::deque<std::filesystem::path> _urgent, _queue;
    std::optional<std::filesystem::path> _running;  // the worker's pass
    int _landings = 0;                               // runs' own tries under way
    std::condition_variable _idle;
    bool _stop = false;
    std::chrono::milliseconds _retry{60000};
    std::chrono::steady_clock::time_point _next_retry{};
    NamedThread _worker;
};

}  // namespace nimbex
