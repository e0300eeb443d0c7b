/*
 * Brings the files of finished downloads into their result folder, over as many tries as that
 * takes. A run calls begin() and then land() on its own thread; a delivery that cannot land stays
 * in _entries with a waiting stage, and work() takes it from _urgent or _queue and hands it to
 * pass(). Both record a success with hold_landed() and a failure with note_wait(), and release()
 * or forget() ends the care. _m guards entries, queues and flags and is not held while files move;
 * a delivery lock keeps other takers off a record. After stop() no new try of a recorded delivery
 * begins.
 */
#include "src/engine/delivery_keeper.h"

#include <algorithm>

#include <QMetaObject>

#include "src/core/logging_manager.h"
#include "src/utils/data_stores.h"
#include "src/utils/paths.h"
#include "src/utils/system_info.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

const Logger& keeper_log() {
    static const Logger l("src.engine.delivery_keeper");
    return l;
}

// 0 also stands for a file system whose usage cannot be read. pass() takes a 0 in free_at_wait as
// no reason to skip a try.
unsigned long long free_bytes(const fs::path& folder) {
    const auto usage = system_info().disk_usage(folder);
    return usage ? usage->free : 0;
}

// A stage that waits for the next round of tries.
bool waits_stage(DeliveryKeeper::Stage s) {
    using S = DeliveryKeeper::Stage;
    // Moving counts too: a delivery just taken into care has this stage until its first try.
    return s == S::Moving || s == S::WaitingRoom || s == S::WaitingFolder || s == S::Held;
}

// The program log's line of what a landing left out.
std::string some_names(const std::vector<std::string>& names, size_t shown = 10) {
    // With 12 names and `shown` at 10, the text ends in " (+2)".
    std::string out;
    for (size_t i = 0; i < names.size() && i < shown; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > shown) out += fmt::format(" (+{})", names.size() - shown);
    return out;
}

}  // namespace

// A delivery the worker tries at its next round.
bool DeliveryKeeper::waits(const Entry& e) { return !e.landing && waits_stage(e.st.stage); }

DeliveryKeeper::DeliveryKeeper(BasesFn bases) : _bases(std::move(bases)) {}

// The worker and the runs' own tries use the members, so they must have ended before those are
// destroyed.
DeliveryKeeper::~DeliveryKeeper() { stop(); }

std::vector<Delivery> DeliveryKeeper::ended_in(const std::vector<fs::path>& bases) {
    std::vector<Delivery> out;
    std::vector<fs::path> seen;
    for (const fs::path& base : bases) {
        if (base.empty()) continue;
        // Compared in normal form, so a base that is both the default and the chosen folder is
        // scanned once and its deliveries are not listed twice.
        const fs::path norm = paths::normal(base);
        if (std::find(seen.begin(), seen.end(), norm) != seen.end()) continue;
        seen.push_back(norm);
        for (Delivery& d : UsenetDownloader::ended_deliveries(base)) out.push_back(std::move(d));
    }
    return out;
}

std::vector<Delivery> DeliveryKeeper::ended() const { return ended_in(_bases ? _bases() : std::vector<fs::path>{}); }

std::string DeliveryKeeper::nzb_id(const std::string& nzb_path) { return UsenetDownloader::delivery_nzb_id(nzb_path); }

std::string DeliveryKeeper::places_text(const std::vector<fs::path>& places) {
    std::string out;
    for (const fs::path& p : places) out += (out.empty() ? "" : "; ") + p.string();
    return out;
}

std::string DeliveryKeeper::kept_text(const Delivery& d) {
    const auto places = UsenetDownloader::kept_places(d);
    return places.empty() ? (d.dir / "files").string() : places_text(places);
}

std::vector<fs::path> DeliveryKeeper::bases_for(const fs::path& data_dir, const std::string& chosen_temp_dir) {
    std::vector<fs::path> bases{UsenetDownloader::default_temp_base()};
    if (!data_dir.empty()) bases.push_back(data_dir / stores::DOWNLOAD_TEMP.name);
    if (!chosen_temp_dir.empty()) bases.emplace_back(chosen_temp_dir);
    return bases;
}

// ---------------------------------------------------------------------------------- runs

Delivery DeliveryKeeper::begin(const fs::path& temp_dir, const fs::path& final_dir, const std::string& nzb,
                               const fs::path& output_dir, bool keep_archives, const DownloadResult& result,
                               const std::string& key) {
    Delivery d = UsenetDownloader::_begin_delivery(temp_dir, final_dir, nzb, output_dir, keep_archives, result, key);
    if (d.recorded) {
        // Entry and landing mark are set under one lock, so the worker's round cannot take the
        // delivery between begin() and land(). The mark is cleared by Done in land().
        std::lock_guard lk(_m);
        Entry& e = _entries[d.dir];
        e.st.record = d;
        e.st.owned = true;
        e.st.stage = Stage::Moving;
        e.landing = true;  // its run lands it next
    }
    return d;
}

DeliveryKeeper::Landing DeliveryKeeper::land(const Delivery& d, const LogFn& log) {
    const auto stop = [this] {
        std::lock_guard lk(_m);
        return _stop;
    };
    Landing out;
    if (!d.recorded) {
        // Without a record nothing could finish it later: it is moved now or fails.
        out.names = UsenetDownloader::finish_delivery(d, log, stop);
        out.landed = true;
        return out;
    }
    {
        // _stop is tested and _landings raised under one lock: either this try sees the stop, or
        // stop() sees the try and waits for it.
        std::lock_guard lk(_m);
        if (_stop) {
            out.stopped = true;
            return out;
        }
        ++_landings;
    }
    // Runs on each way out from here, a throw included. Locals declared after it are destroyed
    // first, so _m is free when the destructor takes it, and after a failed try the delivery lock
    // is gone before the worker may take the entry. It notifies under _m, since otherwise stop()
    // could return and the keeper be destroyed before the call.
    struct Done {
        DeliveryKeeper& k;
        fs::path dir;
        ~Done() {
            std::lock_guard lk(k._m);
            --k._landings;
            if (const auto it = k._entries.find(dir); it != k._entries.end()) it->second.landing = false;
            k._idle.notify_all();
        }
    } done{*this, d.dir};
    auto lock = UsenetDownloader::lock_delivery(d.dir);
    if (!lock) {
        std::lock_guard lk(_m);
        Entry& e = _entries[d.dir];
        e.st.record = d;
        e.st.owned = true;
        e.st.stage = Stage::Held;
        ensure_worker();
        out.held = true;
        return out;
    }
    try {
        // The stop callback locks _m, so _m must not be held across this call.
        out.names = UsenetDownloader::finish_delivery(d, log, stop);
    } catch (const DeliveryStopped&) {
        out.stopped = true;
        return out;
    } catch (const std::exception& e) {
        // Its files wait under their record: the keeper tries again.
        std::lock_guard lk(_m);
        Entry& entry = _entries[d.dir];
        entry.st.record = d;
        entry.st.owned = true;
        note_wait(entry, d, e);
        out.waits_for = entry.st.stage == Stage::WaitingRoom ? DELIVERY_WAITS_FOR_ROOM : DELIVERY_WAITS_FOR_FOLDER;
        out.kept = entry.st.kept;
        ensure_worker();
        return out;
    }
    out.landed = true;
    // Asked before _m is taken, so that the check and its log line do not hold up other callers.
    out.missing = missing_of(d);
    std::lock_guard lk(_m);
    Entry& e = _entries[d.dir];
    e.st.owned = true;
    hold_landed(e, d, out.missing, std::move(lock));
    return out;
}

std::vector<std::string> DeliveryKeeper::missing_of(const Delivery& d) {
    std::vector<std::string> missing = UsenetDownloader::missing_items(d);
    if (!missing.empty())
        keeper_log().warning("Delivery {} landed incomplete: {} of {} item(s) missing in {}: {}", d.dir.string(),
                             missing.size(), d.items.size(), d.final_dir.string(), some_names(missing));
    return missing;
}

void DeliveryKeeper::hold_landed(Entry& e, const Delivery& d, std::vector<std::string> missing,
                                 std::shared_ptr<DeliveryLock> lock) {
    e.st.record = d;
    // Chosen before `missing` is moved away below; after the move it would no longer tell the two
    // stages apart.
    e.st.stage = missing.empty() ? Stage::Landed : Stage::Incomplete;
    e.st.names = UsenetDownloader::delivered_names(d.dir);
    e.st.missing = std::move(missing);
    e.st.kept.clear();
    // The record, and this taker's hold on it, stay until its job is noted done.
    e.lock = std::move(lock);
}

// ---------------------------------------------------------------------------------- owner

void DeliveryKeeper::enqueue(const fs::path& dir, bool urgent) {
    // An ordinary request adds nothing to a pass already under way, while an urgent one is queued
    // and gets a pass of its own. A delivery its run is landing is turned away in both cases. An
    // urgent request takes the folder out of _queue, and an ordinary one is dropped when _urgent
    // has it, so asking twice does not queue it twice.
    if (_running && *_running == dir && !urgent) return;
    if (const auto it = _entries.find(dir); it != _entries.end() && it->second.landing) return;
    auto& into = urgent ? _urgent : _queue;
    if (std::find(into.begin(), into.end(), dir) != into.end()) return;
    if (urgent) std::erase(_queue, dir);
    else if (std::find(_urgent.begin(), _urgent.end(), dir) != _urgent.end()) return;
    into.push_back(dir);
    ensure_worker();
    _wake.notify_all();
}

void DeliveryKeeper::keep(const Delivery& d, bool owned) {
    std::lock_guard lk(_m);
    if (_stop) return;
    // A new entry starts as Moving, which counts as waiting, so later rounds pick it up as well.
    Entry& e = _entries[d.dir];
    e.st.owned = owned;
    // What it is known by (its NZB, its folder) counts from now on, before its first try.
    if (e.st.record.dir.empty() || !e.st.record.recorded) e.st.record = d;
    if (e.st.stage == Stage::Landed || e.st.stage == Stage::Incomplete) return;
    enqueue(d.dir, false);
}

void DeliveryKeeper::keep(const fs::path& dir, bool owned) {
    Delivery d;
    d.dir = dir;
    // If the record cannot be read, the entry knows just its folder; pass() reads it again and
    // drops the entry if that fails too.
    if (auto read = UsenetDownloader::read_delivery(dir)) d = std::move(*read);
    keep(d, owned);
}

void DeliveryKeeper::try_now(const fs::path& dir) {
    std::lock_guard lk(_m);
    if (_stop) return;
    const auto it = _entries.find(dir);
    if (it == _entries.end() || !waits(it->second)) return;
    it->second.free_at_wait = 0;
    // Also when a pass of it is under way (it may be one that found no new room): another follows.
    enqueue(dir, true);
}

void DeliveryKeeper::retry_all(bool now) {
    std::lock_guard lk(_m);
    if (_stop) return;
    for (auto& [dir, e] : _entries) {
        if (!waits(e)) continue;
        // Without this, pass() would skip a delivery whose free space has not grown since its last
        // try.
        if (now) e.free_at_wait = 0;
        enqueue(dir, false);
    }
}

void DeliveryKeeper::disown(const fs::path& dir) {
    bool tell = false;
    {
        std::lock_guard lk(_m);
        const auto it = _entries.find(dir);
        if (it == _entries.end()) return;
        it->second.st.owned = false;
        // True for Landed, Incomplete and Gone. The worker's rounds leave these alone, so no later
        // try would tell the listener.
        tell = !waits_stage(it->second.st.stage);
    }
    // Landed while its job went: it is noted from its history now.
    if (tell) emit_changed(dir);
}

bool DeliveryKeeper::release(const fs::path& dir) {
    // Takes over the lock held since the landing and keeps it to the end of the method, so no
    // other taker gets in before release_delivery() is done. The entry goes first: even when false
    // is returned, the keeper no longer knows the delivery.
    std::shared_ptr<DeliveryLock> lock;
    {
        std::lock_guard lk(_m);
        const auto it = _entries.find(dir);
        if (it != _entries.end()) {
            lock = std::move(it->second.lock);
            _entries.erase(it);
        }
        std::erase(_queue, dir);
        std::erase(_urgent, dir);
    }
    // One taker at a time, also across processes.
    if (!lock) lock = UsenetDownloader::lock_delivery(dir);
    if (!lock) return false;
    return UsenetDownloader::release_delivery(dir);
}

void DeliveryKeeper::forget(const fs::path& dir) {
    // Declared before the mutex guard and so destroyed after it: the delivery lock is let go once
    // _m is free. The record on disk is not touched.
    std::shared_ptr<DeliveryLock> lock;
    std::lock_guard lk(_m);
    const auto it = _entries.find(dir);
    if (it == _entries.end()) return;
    lock = std::move(it->second.lock);
    _entries.erase(it);
    std::erase(_queue, dir);
    std::erase(_urgent, dir);
}

std::optional<DeliveryKeeper::Status> DeliveryKeeper::status(const fs::path& dir) const {
    std::lock_guard lk(_m);
    const auto it = _entries.find(dir);
    if (it == _entries.end()) return std::nullopt;
    return it->second.st;
}

std::optional<fs::path> DeliveryKeeper::answer(const std::vector<std::string>& nzb_ids, const fs::path& output_dir) {
    std::optional<fs::path> found;
    {
        std::lock_guard lk(_m);
        for (const auto& [dir, e] : _entries) {
            const Delivery& d = e.st.record;
            // Owned deliveries are left to their job. The output folder must be the very same
            // path, since the same NZB may also have been sent elsewhere.
            if (e.st.owned || e.st.stage == Stage::Gone || d.nzb_id.empty() || d.output_dir != output_dir) continue;
            if (std::find(nzb_ids.begin(), nzb_ids.end(), d.nzb_id) == nzb_ids.end()) continue;
            found = dir;
            break;
        }
    }
    // try_now() locks _m itself, so it is called after the block. It does nothing for a delivery
    // that has landed, yet the folder is still returned.
    if (found) try_now(*found);
    return found;
}

bool DeliveryKeeper::busy() const {
    std::lock_guard lk(_m);
    return _running || !_queue.empty() || !_urgent.empty() || _landings > 0;
}

bool DeliveryKeeper::stopped() const {
    std::lock_guard lk(_m);
    return _stop;
}

void DeliveryKeeper::stop() {
    {
        std::unique_lock lk(_m);
        // A repeated call, such as the destructor's after the owner's, ends here once nothing
        // runs.
        if (_stop && !_worker.joinable() && _landings == 0) return;
        _stop = true;
        _wake.notify_all();
    }
    // Joined without _m, which the worker needs to see _stop and to finish its pass; holding it
    // here would leave both waiting.
    if (_worker.joinable()) _worker.join();
    std::unique_lock lk(_m);
    _idle.wait(lk, [this] { return _landings == 0; });
    _queue.clear();
    _urgent.clear();
    // What it held stays where it is: the next start takes it up from its record.
    for (auto& [dir, e] : _entries) e.lock.reset();
}

void DeliveryKeeper::set_retry_interval(std::chrono::milliseconds interval) {
    std::lock_guard lk(_m);
    _retry = interval;
    // The next round can come forward but not move back: with 50 seconds to go, an interval of 10
    // seconds brings it to 10, and one of 120 leaves it at 50.
    const auto soonest = std::chrono::steady_clock::now() + interval;
    if (_next_retry > soonest) _next_retry = soonest;
    _wake.notify_all();
}

// ---------------------------------------------------------------------------------- worker

void DeliveryKeeper::ensure_worker() {
    // The thread starts at the first need and then stays. work() begins by locking _m, which the
    // caller holds, so it sees the state the caller leaves.
    if (_stop || _worker.joinable()) return;
    _worker = NamedThread("dl-delivery", [this] { work(); }, "src.engine.delivery_keeper");
}

void DeliveryKeeper::emit_changed(const fs::path& dir) {
    const QString d = QString::fromStdString(dir.string());
    // Told through the event loop of the keeper's thread, also when asked on it: a listener that
    // asks for more inside its handler never runs into the asking call.
    QMetaObject::invokeMethod(this, [this, d] { Q_EMIT changed(d); }, Qt::QueuedConnection);
}

void DeliveryKeeper::work() {
    // _m is held through the loops except during the waits and the pass itself. The inner loop
    // ends when a delivery is queued; the outer one then makes one pass of it.
    std::unique_lock lk(_m);
    for (;;) {
        for (;;) {
            if (_stop) return;
            if (!_urgent.empty() || !_queue.empty()) break;
            bool any_waits = false;
            for (const auto& [dir, e] : _entries) any_waits = any_waits || waits(e);
            if (!any_waits) {
                // Nothing waits, so there is no time to wake at: a new request or stop() notifies
                // _wake.
                _wake.wait(lk);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            // After a long idle time the count starts anew, so a fresh wait gets a full interval.
            // With 60 seconds and a round due at second 60, a wait first seen at 80 is tried at
            // once, as 60 is not below 20; one seen at 130 is tried at 190, as 60 is below 70.
            if (_next_retry == std::chrono::steady_clock::time_point{} || _next_retry < now - _retry) {
                _next_retry = now + _retry;
            }
            if (now >= _next_retry) {
                for (const auto& [dir, e] : _entries)
                    if (waits(e) && std::find(_queue.begin(), _queue.end(), dir) == _queue.end()) _queue.push_back(dir);
                _next_retry = now + _retry;
                continue;
            }
            // However it wakes, the loop reads the queues and _next_retry again, so a shorter
            // interval counts at once.
            _wake.wait_until(lk, _next_retry);
        }
        const bool urgent = !_urgent.empty();
        auto& from = urgent ? _urgent : _queue;
        const fs::path dir = from.front();
        from.pop_front();
        if (!_entries.count(dir)) continue;  // released meanwhile
        // Set before _m is let go, so busy() and enqueue() still see the delivery, which has left
        // its queue.
        _running = dir;
        lk.unlock();
        try {
            // What pass() does not handle itself is caught below; thrown out of work(), it would
            // end the worker and with it all later tries.
            pass(dir, urgent);
        } catch (const std::exception& e) {
            keeper_log().warning("Delivery {} could not be finished; kept for a later try: {}", dir.string(), e.what());
        }
        lk.lock();
        _running.reset();
        _idle.notify_all();
    }
}

bool DeliveryKeeper::note_wait(Entry& e, const Delivery& d, const std::exception& why) {
    // There are two kinds of wait, so a failure that is not a lack of room counts as waiting for
    // the folder.
    const bool room = std::string(delivery_wait_of(why)) == DELIVERY_WAITS_FOR_ROOM;
    const Stage stage = room ? Stage::WaitingRoom : Stage::WaitingFolder;
    std::vector<fs::path> kept = UsenetDownloader::kept_places(d);
    if (kept.empty()) kept.push_back(d.dir / "files");
    e.free_at_wait = room ? free_bytes(d.output_dir) : 0;
    // Compared before the new values are written. The same wait found again gives false, so
    // neither the log nor a listener hears of it at each round.
    const bool changed = e.st.stage != stage || e.st.kept != kept;
    e.st.stage = stage;
    e.st.kept = std::move(kept);
    if (changed)
        keeper_log().info("The files of delivery {} wait for {}: {}", d.dir.string(), room ? "room" : "their folder",
                          places_text(e.st.kept));
    return changed;
}

void DeliveryKeeper::pass(const fs::path& dir, bool urgent) {
    // finish_delivery() calls this and it locks _m, so _m must be free there. An urgent pass is
    // cut short by stop() alone, not by another urgent request.
    const auto stop = [this, urgent] {
        std::lock_guard lk(_m);
        // A try asked for now goes first: this one gives way after the file it moves.
        return _stop || (!urgent && !_urgent.empty());
    };
    // Held until this pass returns, unless hold_landed() takes it over.
    auto lock = UsenetDownloader::lock_delivery(dir);
    if (!lock) {
        bool tell = false;
        {
            std::lock_guard lk(_m);
            const auto it = _entries.find(dir);
            if (it == _entries.end()) return;
            Entry& e = it->second;
            if (!paths::exists(dir)) {
                // Its record is gone: another taker finished it (or nothing is left of it).
                tell = e.st.stage != Stage::Gone;
                e.st.stage = Stage::Gone;
            } else {
                if (!e.said_held)
                    keeper_log().info("Delivery {} is being finished by another taker; left to it.", dir.string());
                e.said_held = true;
                tell = e.st.stage != Stage::Held;
                e.st.stage = Stage::Held;
            }
        }
        if (tell) emit_changed(dir);
        return;
    }
    // The entry goes without a `changed` signal, so status() then has nothing for this folder.
    const auto out_of_care = [&] {
        std::lock_guard lk(_m);
        _entries.erase(dir);
    };
    const auto read = UsenetDownloader::read_delivery(dir);
    // An unreadable record stays as it is, out of the keeper's care.
    if (!read) return out_of_care();
    const Delivery& d = *read;
    if (!d.recorded) {
        // Its run stopped before it delivered anything: that job runs again.
        UsenetDownloader::finish_delivery(d, [](const std::string&) {});
        return out_of_care();
    }
    {
        // With 5 GB free at the last wait, a round that still finds 5 GB ends here, and one that
        // finds 6 GB goes on to the move. An urgent try, or a free_at_wait of 0, passes this test.
        // A delivery released since the pass began is left alone.
        std::lock_guard lk(_m);
        const auto it = _entries.find(dir);
        if (it == _entries.end()) return;
        Entry& e = it->second;
        e.st.record = d;
        e.said_held = false;
        // Waiting for room that has not grown since the last try: no copy is begun.
        if (!urgent && e.st.stage == Stage::WaitingRoom && e.free_at_wait > 0 &&
            free_bytes(d.output_dir) <= e.free_at_wait)
            return;
    }
    std::vector<std::string> moved;
    try {
        moved = UsenetDownloader::finish_delivery(d, [](const std::string& line) { keeper_log().info("{}", line); },
                                                  stop);
    } catch (const DeliveryStopped&) {
        std::lock_guard lk(_m);
        // Back at the front of the ordinary queue, so it goes on before the others there; _urgent
        // is still served first.
        if (!_stop && _entries.count(dir)) _queue.push_front(dir);
        return;
    } catch (const std::exception& e) {
        keeper_log().debug("Delivery {} still cannot land: {}", dir.string(), e.what());
        bool tell = false;
        {
            std::lock_guard lk(_m);
            // Looked up again because _m was free during the move and the entry may have been
            // released; an iterator from before could be invalid.
            const auto it = _entries.find(dir);
            if (it == _entries.end()) return;
            tell = note_wait(it->second, d, e);
        }
        if (tell) emit_changed(dir);
        return;
    }
    keeper_log().info("Delivery finished: {} more item(s) in {}", moved.size(), d.final_dir.string());
    std::vector<std::string> missing = missing_of(d);
    if (d.noted) {
        // Its job was noted done before: nothing is left to note.
        UsenetDownloader::drop_delivery(dir);
        return out_of_care();
    }
    {
        std::lock_guard lk(_m);
        const auto it = _entries.find(dir);
        if (it == _entries.end()) return;
        hold_landed(it->second, d, std::move(missing), std::move(lock));
    }
    // Sent after the entry is filled, so a listener that calls status() can read the stage, the
    // names and what is missing.
    emit_changed(dir);
}

}  // namespace nimbex
