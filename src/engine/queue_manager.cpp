/*
 * Keeps the upload tasks in a table keyed by id, with a separate deque for their order, and
 * decides which of them a worker may start. The scheduling calls only suggest ids; a worker claims
 * one with mark_active, moves it through its stages with update_task, and gives it back with an
 * end report or release_task. Two sets track workers: _held bars a second claim, while _active
 * uses up concurrency slots. The sets, the table, the order and the single-task state are guarded
 * by _lock. Methods that change them collect their signals under that lock and send them after
 * releasing it.
 */
#include "src/engine/queue_manager.h"

#include <algorithm>
#include <cstdlib>

#include <QMetaMethod>
#include <QTimer>

#include "src/core/logging_manager.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {
// The logger is built on the first call, so its construction does not depend on the initialization
// order of other static objects.
const Logger& log() {
    static const Logger logger("src.engine.queue_manager");
    return logger;
}

constexpr auto STATS_INTERVAL = std::chrono::milliseconds(100);  // at most ten emissions a second
}  // namespace

// ---------------------------------------------------------------- status and record

const char* to_string(TaskStatus status) {
    switch (status) {
        case TaskStatus::PENDING: return "pending";
        case TaskStatus::WAITING: return "waiting";
        case TaskStatus::PACKING: return "packing";
        case TaskStatus::GENERATING_PAR2: return "par2";
        case TaskStatus::UPLOADING: return "uploading";
        case TaskStatus::COMPLETED: return "completed";
        case TaskStatus::DUPLICATE: return "duplicate";
        case TaskStatus::FAILED: return "failed";
        case TaskStatus::PAUSED: return "paused";
        case TaskStatus::QUARANTINED: return "quarantined";
        case TaskStatus::CANCELLED: return "cancelled";
    }
    // Reached only for a value outside the enumerators, since the switch has no default. A new
    // status needs its own case, or it would read as "pending".
    return "pending";
}

// WAITING counts as busy here although get_stats counts it as pending. PAUSED does not count as
// busy, and an empty list gives false.
bool has_busy_task(const std::vector<UploadTaskSnapshot>& tasks) {
    for (const UploadTaskSnapshot& task : tasks) {
        switch (task.status) {
            case TaskStatus::WAITING:
            case TaskStatus::PACKING:
            case TaskStatus::GENERATING_PAR2:
            case TaskStatus::UPLOADING: return true;
            default: break;
        }
    }
    return false;
}

// Tries the enumerators from 0 up to CANCELLED and compares their texts, so to_string stays the
// single source of names. This relies on the values being consecutive and CANCELLED being last: a
// status added after it would not be found. The match is exact and case-sensitive.
std::optional<TaskStatus> task_status_from_string(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(TaskStatus::CANCELLED); ++i) {
        auto s = static_cast<TaskStatus>(i);
        if (text == to_string(s)) return s;
    }
    return std::nullopt;
}

double UploadTask::now_seconds() { return text::now_epoch(); }

// Returns a copy made under the lock, because a reference could be read while another thread
// replaces the text.
std::string UploadTask::error_message() const {
    std::lock_guard lk(_text_mutex);
    return _error_message;
}

void UploadTask::set_error_message(std::string text) {
    std::lock_guard lk(_text_mutex);
    _error_message = std::move(text);
}

// Absent until set_header_name has run. An empty string passed to the setter still counts as
// present.
std::optional<std::string> UploadTask::_header_name() const {
    std::lock_guard lk(_text_mutex);
    return _header_name_v;
}

void UploadTask::set_header_name(std::string text) {
    std::lock_guard lk(_text_mutex);
    _header_name_v = std::move(text);
}

std::optional<std::string> UploadTask::_password() const {
    std::lock_guard lk(_text_mutex);
    return _password_v;
}

void UploadTask::set_password(std::string text) {
    std::lock_guard lk(_text_mutex);
    _password_v = std::move(text);
}

// The atomics are loaded one after another, so a task that is changing can yield, say, a new
// status with the previous progress. The three texts are copied under one lock and belong
// together.
UploadTaskSnapshot UploadTask::snapshot() const {
    UploadTaskSnapshot s;
    s.id = id;
    s.source_path = source_path;
    s.original_name = original_name;
    s.file_size = file_size;
    s.status = status.load();
    s.progress = progress.load();
    s.speed_bps = speed_bps.load();
    s.retry_count = retry_count.load();
    s.newsgroups = newsgroups;
    s.created_at = created_at;
    s._paused = _paused.load();
    s._cancelled = _cancelled.load();
    s._pause_requested = _pause_requested.load();
    // The members are read directly below because the getters take this same non-recursive mutex
    // and would deadlock.
    std::lock_guard lk(_text_mutex);
    s.error_message = _error_message;
    s._header_name = _header_name_v;
    s._password = _password_v;
    return s;
}

// ---------------------------------------------------------------- queue: table

QueueManager::QueueManager(int max_concurrent) : QObject(nullptr), _max_concurrent(std::max(1, max_concurrent)) {}

QueueManager::~QueueManager() = default;

// Must be called without _lock held: a directly connected slot may call back into the queue, and
// the statistics entry calls get_stats, which takes _lock itself.
void QueueManager::_run(Emits& emits) {
    for (auto& f : emits) f();
    emits.clear();
}

// Ids count up from 1 and are not reused, so an id kept after removal cannot name a newer task.
// With a direct connection, listeners of task_added have run before the caller receives the id.
int QueueManager::add_task(const std::filesystem::path& source_path, long long file_size,
                           std::optional<std::vector<std::string>> newsgroups,
                           std::optional<std::filesystem::path> watch_root) {
    Emits emits;
    int id;
    {
        std::lock_guard lk(_lock);
        id = _next_id++;
        // The record is filled in before it enters the table, so other threads that look it up
        // find the unguarded fields, such as the path and size, already set.
        auto task = std::make_shared<UploadTask>();
        task->id = id;
        task->source_path = source_path;
        // Shown in rows and log lines and the start of file names: no control character.
        task->original_name = paths::replace_controls(paths::name(source_path));
        task->file_size = file_size;
        task->status = TaskStatus::PENDING;
        task->newsgroups = std::move(newsgroups);
        task->watch_root = std::move(watch_root);
        _tasks[id] = task;
        _queue.push_back(id);
        log().info("Task #{} added: {}", id, task->original_name);
        emits.push_back([this, id] { Q_EMIT task_added(id); });
        _emit_stats(emits);
    }
    _run(emits);
    return id;
}

// Hands out the live record with shared ownership: it stays valid for the caller after remove_task
// has dropped it from the table. Null for an unknown id.
UploadTaskPtr QueueManager::get_task(int task_id) const {
    std::lock_guard lk(_lock);
    auto it = _tasks.find(task_id);
    return it == _tasks.end() ? nullptr : it->second;
}

std::vector<UploadTaskPtr> QueueManager::get_all_tasks() const {
    std::lock_guard lk(_lock);
    std::vector<UploadTaskPtr> out;
    out.reserve(_queue.size());
    for (int id : _queue) {
        auto it = _tasks.find(id);
        if (it != _tasks.end()) out.push_back(it->second);
    }
    return out;
}

// The snapshots are taken after get_all_tasks has released _lock, so copying strings and paths
// does not hold up the workers.
std::vector<UploadTaskSnapshot> QueueManager::get_all_snapshots() const {
    std::vector<UploadTaskSnapshot> out;
    for (const auto& t : get_all_tasks()) out.push_back(t->snapshot());
    return out;
}

std::vector<UploadTaskSnapshot> QueueManager::get_snapshots(size_t limit, size_t& total) const {
    std::vector<UploadTaskPtr> first;
    {
        std::lock_guard lk(_lock);
        total = _tasks.size();
        // Bounded by the queue length, so a very large limit does not reserve memory for tasks
        // that do not exist. A limit of 0 gives an empty list but still sets the total.
        first.reserve(std::min(limit, _queue.size()));
        for (auto id = _queue.begin(); id != _queue.end() && first.size() < limit; ++id) {
            auto it = _tasks.find(*id);
            if (it != _tasks.end()) first.push_back(it->second);
        }
    }
    std::vector<UploadTaskSnapshot> out;
    out.reserve(first.size());
    for (const auto& t : first) out.push_back(t->snapshot());
    return out;
}

// Writes the atomics without _lock, which is held only for the lookup. A status set here does not
// touch _active or _held; ending a task takes one of the end reports. Statistics are throttled
// because progress may be reported very often.
void QueueManager::update_task(int task_id, const TaskFields& fields) {
    UploadTaskPtr task = get_task(task_id);
    if (!task) return;
    if (fields.status) task->status = *fields.status;
    if (fields.progress) task->progress = *fields.progress;
    if (fields.speed_bps) task->speed_bps = *fields.speed_bps;
    Emits emits;
    emits.push_back([this, task_id] { Q_EMIT task_updated(task_id); });
    _emit_stats(emits, /*throttled=*/true);
    _run(emits);
}

// ---------------------------------------------------------------- state changes

bool QueueManager::mark_active(int task_id) {
    std::lock_guard lk(_lock);
    // The insertion is both test and claim under one lock, so of two workers that were offered the
    // same id exactly one gets true. A deactivated task is still in _held and is refused as well.
    if (!_held.insert(task_id).second) return false;
    _active.insert(task_id);
    return true;
}

// Leaves the status and single-task mode as they are: a released task that is PENDING and not
// paused can be offered again.
void QueueManager::release_task(int task_id) {
    std::lock_guard lk(_lock);
    _held.erase(task_id);
    _active.erase(task_id);
}

// Frees the slot for another task while the id stays in _held, so the waiting task is not offered
// to a second worker.
void QueueManager::deactivate(int task_id) {
    std::lock_guard lk(_lock);
    _active.erase(task_id);
}

// Does not check the limit. With a limit of 1, if task B started while A was waiting, A's return
// makes two active and get_next_tasks offers nothing until the count falls below 1.
void QueueManager::reactivate(int task_id) {
    std::lock_guard lk(_lock);
    _active.insert(task_id);
}

bool QueueManager::is_held(int task_id) const {
    std::lock_guard lk(_lock);
    return _held.count(task_id) > 0;
}

bool QueueManager::is_active(int task_id) const {
    std::lock_guard lk(_lock);
    return _active.count(task_id) > 0;
}

size_t QueueManager::active_count() const {
    std::lock_guard lk(_lock);
    return _active.size();
}

// Needs _lock held. A single task that reaches its end leaves the queue paused, whatever state it
// had before; removal, in contrast, restores the earlier state.
void QueueManager::_check_single_task_done_locked(int task_id, Emits& emits) {
    if (_single_task_id && *_single_task_id == task_id) {
        _single_task_id.reset();
        _global_pause = true;
        log().info("Single task #{} done — queue re-paused.", task_id);
        emits.push_back([this] { Q_EMIT global_paused(true); });
    }
}

// Common path of the three end reports. The sets are cleared even when the task has already been
// removed, in which case apply is skipped. The callback runs under _lock, so it must not call
// queue methods that take that lock.
void QueueManager::_end_report(int task_id, const std::function<void(UploadTask&)>& apply) {
    Emits emits;
    {
        std::lock_guard lk(_lock);
        _active.erase(task_id);
        _held.erase(task_id);
        _check_single_task_done_locked(task_id, emits);
        auto it = _tasks.find(task_id);
        if (it != _tasks.end()) {
            apply(*it->second);
            emits.push_back([this, task_id] { Q_EMIT task_updated(task_id); });
        }
        _emit_stats(emits);
    }
    _run(emits);
}

void QueueManager::mark_completed(int task_id) {
    _end_report(task_id, [](UploadTask& t) {
        t.status = TaskStatus::COMPLETED;
        t.progress = 100.0;
    });
}

void QueueManager::mark_failed(int task_id, const std::string& error) {
    _end_report(task_id, [&error](UploadTask& t) {
        t.status = TaskStatus::FAILED;
        t.set_error_message(error);
        t.retry_count.fetch_add(1);
    });
}

// Progress returns to 0 because nothing counts as uploaded for a duplicate.
void QueueManager::mark_duplicate(int task_id) {
    _end_report(task_id, [task_id](UploadTask& t) {
        t.status = TaskStatus::DUPLICATE;
        t.progress = 0.0;
        log().info("Task #{} marked as duplicate.", task_id);
    });
}

// An active task is only asked to pause and keeps its status and slot until its worker reacts. Any
// other task, including one that is held but deactivated, becomes PAUSED at once.
void QueueManager::pause_task(int task_id) {
    Emits emits;
    {
        std::lock_guard lk(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) return;
        UploadTask& t = *it->second;
        TaskStatus st = t.status.load();
        if (st == TaskStatus::COMPLETED || st == TaskStatus::QUARANTINED) return;
        if (_active.count(task_id)) {
            t._pause_requested = true;
            log().info("Task #{} pause requested (will pause after current stage).", task_id);
            emits.push_back([this, task_id] { Q_EMIT task_updated(task_id); });
        } else {
            t._paused = true;
            t.status = TaskStatus::PAUSED;
            log().info("Task #{} paused.", task_id);
            emits.push_back([this, task_id] { Q_EMIT task_updated(task_id); });
            _emit_stats(emits);
        }
    }
    _run(emits);
}

void QueueManager::resume_task(int task_id) {
    Emits emits;
    {
        std::lock_guard lk(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) return;
        UploadTask& t = *it->second;
        t._paused = false;
        t._pause_requested = false;
        // A task still held by its worker shows "pending" but is not offered again: its worker goes on.
        TaskStatus paused = TaskStatus::PAUSED;
        // Changes PAUSED to PENDING and nothing else: a task that is UPLOADING with a pause
        // request keeps its status and just loses the request.
        t.status.compare_exchange_strong(paused, TaskStatus::PENDING);
        log().info("Task #{} resumed.", task_id);
        emits.push_back([this, task_id] { Q_EMIT task_updated(task_id); });
        _emit_stats(emits);
    }
    _run(emits);
}

void QueueManager::prioritize_task(int task_id) {
    std::lock_guard lk(_lock);
    _move_to_front_locked(task_id);
}

// Needs _lock held. Only the order changes; a task already running is not affected, and an id not
// in the queue is ignored.
void QueueManager::_move_to_front_locked(int task_id) {
    auto it = std::find(_queue.begin(), _queue.end(), task_id);
    if (it == _queue.end()) return;
    _queue.erase(it);
    _queue.push_front(task_id);
    log().info("Task #{} prioritized (moved to front).", task_id);
}

void QueueManager::remove_task(int task_id) {
    Emits emits;
    {
        std::lock_guard lk(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) return;
        // Set before the record leaves the table: a worker with its own pointer to it can still
        // read the flag, though get_task no longer finds the task.
        it->second->_cancelled = true;
        auto qi = std::find(_queue.begin(), _queue.end(), task_id);
        if (qi != _queue.end()) _queue.erase(qi);
        _active.erase(task_id);
        _held.erase(task_id);
        _tasks.erase(it);
        log().info("Task #{} removed.", task_id);
        emits.push_back([this, task_id] { Q_EMIT task_removed(task_id); });
        _end_single_task_mode_locked(task_id, emits);
        _emit_stats(emits);
    }
    _run(emits);
}

// Needs _lock held, and does nothing unless the removed task is the single one.
void QueueManager::_end_single_task_mode_locked(int task_id, Emits& emits) {
    // The single task is gone: the mode ends and the queue goes back to the pause state it had.
    if (!_single_task_id || *_single_task_id != task_id) return;
    _single_task_id.reset();
    bool paused = _pause_before_single;
    _global_pause = paused;
    log().info("Single task #{} removed — single-task mode ended.", task_id);
    emits.push_back([this, paused] { Q_EMIT global_paused(paused); });
}

// Each removal locks and signals on its own, so other threads can act between two of them. Unknown
// or repeated ids are skipped by remove_task.
void QueueManager::remove_selected(const std::vector<int>& task_ids) {
    for (int id : task_ids) remove_task(id);
}

// Makes one task the sole candidate for scheduling and lifts the global pause so that it can
// start. Tasks already running are not stopped and still use slots.
void QueueManager::start_single_task(int task_id) {
    Emits emits;
    {
        std::lock_guard lk(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) {
            log().info("Queue: task #{} not found — single-task mode not started.", task_id);
            return;
        }
        UploadTask& t = *it->second;
        t._paused = false;
        if (_held.count(task_id)) {
            // Its worker still has it: let a paused worker go on, but never hand it out twice.
            TaskStatus paused = TaskStatus::PAUSED;
            t.status.compare_exchange_strong(paused, TaskStatus::PENDING);
        } else {
            // With no worker holding it, the task becomes PENDING from whatever state it had, so a
            // failed or completed one can run again.
            t.status = TaskStatus::PENDING;
        }
        // Saved only on entering the mode. If task 5 is started on a paused queue and then task 7,
        // the pause is already lifted at the second call; saving again would replace true with
        // false, and removing task 7 would leave the queue running.
        if (!_single_task_id) _pause_before_single = _global_pause.load();
        _single_task_id = task_id;
        _move_to_front_locked(task_id);
        _global_pause = false;
        log().info("Queue: SINGLE TASK MODE — Task #{}", task_id);
        emits.push_back([this] { Q_EMIT global_paused(false); });
    }
    _run(emits);
}

std::optional<int> QueueManager::single_task_id() const {
    std::lock_guard lk(_lock);
    return _single_task_id;
}

// ---------------------------------------------------------------- scheduling

bool QueueManager::_startable_locked(int task_id) const {
    auto it = _tasks.find(task_id);
    if (it == _tasks.end()) return false;
    const UploadTask& t = *it->second;
    return t.status.load() == TaskStatus::PENDING && !t._paused.load() && !_held.count(task_id);
}

// Reserves nothing: two calls in a row may return the same ids, so the caller must claim each one
// with mark_active before running it.
std::vector<int> QueueManager::get_next_tasks() const {
    std::lock_guard lk(_lock);
    std::vector<int> out;
    if (_global_pause) return out;
    // Signed arithmetic, because the active count can exceed the limit: lowering it from 4 to 2
    // with 3 active gives -1, which an unsigned subtraction would turn into a huge number.
    long free_slots = long(_max_concurrent.load()) - long(_active.size());
    if (free_slots <= 0) return out;
    if (_single_task_id) {
        if (_startable_locked(*_single_task_id)) out.push_back(*_single_task_id);
        // Returns even when the single task cannot start, so the rest of the queue stays back
        // while that task runs or waits.
        return out;
    }
    for (int id : _queue) {
        if (long(out.size()) >= free_slots) break;
        if (_startable_locked(id)) out.push_back(id);
    }
    return out;
}

// Applies the same rules as get_next_tasks except for the concurrency limit, so an id may come
// back when no slot is free.
std::optional<int> QueueManager::get_next_pending() const {
    std::lock_guard lk(_lock);
    if (_global_pause) return std::nullopt;
    if (_single_task_id) {
        if (_startable_locked(*_single_task_id)) return _single_task_id;
        return std::nullopt;
    }
    for (int id : _queue)
        if (_startable_locked(id)) return id;
    return std::nullopt;
}

// Active tasks get a pause request and keep their status; tasks not yet started are held back by
// the global flag alone.
void QueueManager::global_pause() {
    {
        std::lock_guard lk(_lock);
        _global_pause = true;
        // Makes the pause outlast single-task mode: if the single task is removed later, the queue
        // stays paused instead of returning to the state from before the mode.
        if (_single_task_id) _pause_before_single = true;
        for (int id : _active) {
            auto it = _tasks.find(id);
            if (it != _tasks.end()) it->second->_pause_requested = true;
        }
    }
    log().info("Queue: GLOBAL PAUSE");
    Q_EMIT global_paused(true);
}

// Also ends single-task mode and lifts the pauses set on individual tasks, not just the global
// one.
void QueueManager::global_resume() {
    {
        std::lock_guard lk(_lock);
        _global_pause = false;
        _single_task_id.reset();
        for (auto& [id, t] : _tasks) {
            (void)id;
            t->_pause_requested = false;
            if (t->_paused.exchange(false)) {
                // Declared afresh for each task, since a failed exchange overwrites it with the
                // status it found.
                TaskStatus paused = TaskStatus::PAUSED;
                t->status.compare_exchange_strong(paused, TaskStatus::PENDING);
            }
        }
    }
    log().info("Queue: GLOBAL RESUME");
    Q_EMIT global_paused(false);
}

// Values below 1 become 1. Lowering the limit stops no running task; it only delays new starts
// until enough slots are free.
void QueueManager::set_concurrency(int max_concurrent) {
    int v = std::max(1, max_concurrent);
    _max_concurrent = v;
    log().info("Concurrency set to {}", v);
}

// ---------------------------------------------------------------- statistics

QVariantMap QueueManager::get_stats() const {
    int pending = 0, active = 0, completed = 0, duplicates = 0, failed = 0, total = 0;
    long long remaining = 0;
    double speed = 0.0;
    bool paused;
    {
        std::lock_guard lk(_lock);
        paused = _global_pause.load();
        total = int(_tasks.size());
        for (const auto& [id, t] : _tasks) {
            (void)id;
            switch (t->status.load()) {
                case TaskStatus::PENDING:
                case TaskStatus::WAITING:
                case TaskStatus::PAUSED:
                    ++pending;
                    remaining += t->file_size;
                    break;
                case TaskStatus::PACKING:
                case TaskStatus::GENERATING_PAR2:
                case TaskStatus::UPLOADING:
                    ++active;
                    // Counts the part not yet done: a 1000-byte file at 25 percent adds 750.
                    remaining += static_cast<long long>(double(t->file_size) * (1.0 - t->progress.load() / 100.0));
                    speed += t->speed_bps.load();
                    break;
                case TaskStatus::COMPLETED: ++completed; break;
                case TaskStatus::DUPLICATE: ++duplicates; break;
                case TaskStatus::FAILED:
                case TaskStatus::QUARANTINED: ++failed; break;
                case TaskStatus::CANCELLED: break;
            }
        }
    }
    QVariantMap m;
    m.insert("pending", pending);
    m.insert("active", active);
    m.insert("completed", completed);
    m.insert("duplicates", duplicates);
    m.insert("failed", failed);
    m.insert("total", total);
    m.insert("remaining_bytes", qlonglong(remaining));
    // Going through text rounds to two decimals. The divisor is 2^30, so 1610612736 bytes give
    // 1.5.
    m.insert("remaining_gb", std::strtod(text::fixed(double(remaining) / 1073741824.0, 2).c_str(), nullptr));
    m.insert("total_speed_bps", speed);
    // Avoids a division by zero when nothing is transferring; the estimate is then 0. With 750
    // bytes left at 250 bytes a second it is 3.
    if (speed > 0)
        m.insert("eta_seconds", double(remaining) / speed);
    else
        m.insert("eta_seconds", 0);
    m.insert("globally_paused", paused);
    return m;
}

// The inner block releases _stats_mutex before get_stats takes _lock. Other methods take _lock
// first and then _stats_mutex, so holding both here in reverse order could deadlock.
void QueueManager::_emit_stats_now() {
    {
        std::lock_guard lk(_stats_mutex);
        _last_stats = std::chrono::steady_clock::now();
    }
    Q_EMIT queue_stats_changed(get_stats());
}

// May be called with or without _lock, since it only queues the work or posts a timer and computes
// no statistics itself.
void QueueManager::_emit_stats(Emits& emits, bool throttled) {
    // Statistics are worked out only for a listener, and progress reports send them at most
    // ten times a second; the last change always goes out.
    if (!isSignalConnected(QMetaMethod::fromSignal(&QueueManager::queue_stats_changed))) return;
    if (!throttled) {
        emits.push_back([this] { _emit_stats_now(); });
        return;
    }
    std::lock_guard lk(_stats_mutex);
    auto now = std::chrono::steady_clock::now();
    auto since = now - _last_stats;
    if (since >= STATS_INTERVAL && !_stats_timer_pending) {
        emits.push_back([this] { _emit_stats_now(); });
        return;
    }
    // The waiting timer will read the statistics when it fires, so it covers this change too.
    if (_stats_timer_pending) return;
    _stats_timer_pending = true;
    // The cast drops fractions of a millisecond, and adding 1 makes up for them: 30.4 ms after the
    // last emission, 69.6 is cut to 69 and the delay becomes 70 ms, just past the interval.
    int delay = int(std::chrono::duration_cast<std::chrono::milliseconds>(STATS_INTERVAL - since).count()) + 1;
    if (delay < 1) delay = 1;
    // Posted to the queue's own thread, which runs the timer there.
    QMetaObject::invokeMethod(
        this,
        [this, delay] {
            // With the queue as context object, Qt drops the timer if the queue is destroyed
            // first.
            QTimer::singleShot(delay, this, [this] {
                {
                    std::lock_guard lk2(_stats_mutex);
                    // Cleared before the statistics are read, so a report arriving during the
                    // emission can schedule another one and its change is not lost.
                    _stats_timer_pending = false;
                }
                _emit_stats_now();
            });
        },
        Qt::QueuedConnection);
}

}  // namespace nimbex
