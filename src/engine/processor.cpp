/*
 * Takes tasks from the queue and runs them through their stages on threads of its own, in a mode
 * read from the settings at start. In sequential mode a dispatcher gives a thread to each task it
 * can take; in pipelined mode a pack worker passes packages through a shared deque to an upload
 * worker. A task is held in the queue while it is worked on, and whoever ends the work must settle
 * that hold by a result, a failure or a return to pending. Events wake the loops, and stop clears
 * the running flag before it sets them. Joins in stop are bounded, while the destructor waits
 * until the threads have ended.
 */
#include "src/engine/processor.h"

#include <unistd.h>

#include <exception>

#include "src/constants.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/engine/native_durudovo.h"
#include "src/engine/quarantine.h"
#include "src/utils/data_stores.h"
#include "src/utils/instance_folder.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/wrappers/parpar_wrapper.h"
#include "src/wrappers/seven_zip.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {
constexpr const char* LOGGER_NAME = "src.engine.processor";
constexpr const char* NOT_AVAILABLE = "Upload stage bodies are not available in this build.";

// Fractions of a millisecond are cut off, not rounded: 0.0015 s gives 1 ms.
std::chrono::milliseconds ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// The statuses _let_go turns back into PENDING. PAUSED and the final statuses are not among them,
// so a task paused or ended by then keeps what it shows.
bool working_status(TaskStatus s) {
    return s == TaskStatus::WAITING || s == TaskStatus::PACKING || s == TaskStatus::GENERATING_PAR2 ||
           s == TaskStatus::UPLOADING;
}
}  // namespace

fs::path _bin_dir(const fs::path& app_root) { return app_root / BIN_DIR_LINUX; }

const Logger& processor_log() {
    static const Logger logger(LOGGER_NAME);
    return logger;
}

Processor::Processor(QueueManager* queue, PipelineManager* pipeline, QuarantineManager* quarantine,
                     fs::path app_root, Database* database, ConfigManager* config, SecurityManager* security)
    : QObject(nullptr),
      _queue(queue),
      _pipeline(pipeline),
      _quarantine(quarantine),
      _app_root(std::move(app_root)),
      _db(database),
      _config(config),
      _security(security),
      _connection_budget(std::make_unique<ConnectionBudget>()),
      _sevenz_mutex(std::make_unique<SevenZipMutex>()) {
    if (_queue) {
        // Runs in the thread that emits the signal, because of the direct connections below, so no
        // event loop is needed to wake a worker. It does nothing but set the event, which keeps it
        // cheap for the emitter.
        auto wake = [this] { _work_event.set(); };
        connect(_queue, &QueueManager::task_added, this, wake, Qt::DirectConnection);
        connect(_queue, &QueueManager::task_updated, this, wake, Qt::DirectConnection);
        connect(_queue, &QueueManager::global_paused, this, wake, Qt::DirectConnection);
    }
}

Processor::~Processor() {
    // A destructor must not let an exception out, and the waits below have to happen even when
    // stop fails.
    try {
        stop();
    } catch (...) {
    }
    // Threads that outlived stop's bounded waits still use this object: they must end first.
    auto wait_last = [](std::optional<NamedThread>& t) {
        if (t && t->running())
            processor_log().warning("Waiting for thread {} to end before the processor goes.", t->name());
        t.reset();
    };
    wait_last(_process_thread);
    wait_last(_pack_thread);
    wait_last(_upload_thread);
    std::map<int, NamedThread> rest;
    {
        std::lock_guard lk(_threads_mutex);
        // The threads are moved out of the table before they are waited for. A task thread takes
        // _threads_mutex in _mark_busy as its last step, so waiting for it with the lock held
        // would never end.
        rest.swap(_task_threads);
    }
    for (auto& [id, t] : rest)
        if (t.running()) processor_log().warning("Waiting for thread {} to end before the processor goes.", t.name());
    rest.clear();
    // No thread uses a working folder any more: this instance's folders go with it.
    remove_work_folders();
}

void Processor::remove_work_folders() {
    std::lock_guard lk(_work_mutex);
    for (auto& [base, inst] : _instances) {
        // A spared folder sits directly inside an instance folder, so its parent is compared.
        // leave() has to be called before the clear below, which destroys the instance objects.
        for (const auto& spared : _spared)
            if (spared.parent_path() == inst->path()) inst->leave();
    }
    _instances.clear();
}

// ---------------------------------------------------------------- settings and folders

Json Processor::_get_config(std::string_view key, const Json& def) const {
    if (!_config) return def;
    return _config->get(key, def);
}

// A setting that is missing, empty or not a string falls through to a folder under HOME, and to
// one under "/" when HOME is not set.
fs::path Processor::_data_dir() const {
    const Json v = _get_config("data_dir");
    if (v.is_string() && !v.get<std::string>().empty()) return fs::path(v.get<std::string>());
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".nimbex-durudovo";
}

// The user's own folder wins over the default one inside the data folder; an empty or non-string
// value counts as not set.
fs::path Processor::_base_temp_dir() const {
    const Json v = _get_config(stores::KEPT_VOLUMES.setting, "");
    if (v.is_string() && !v.get<std::string>().empty()) return fs::path(v.get<std::string>());
    return _data_dir() / stores::KEPT_VOLUMES.name;
}

fs::path Processor::_ram_root() const { return stores::ram_root(_shm_path); }

bool Processor::_ram_root_ok() {
    try {
        ensure_private_dir(_ram_root());
        return true;
    } catch (const std::exception& e) {
        // Someone else's folder (or a link) in our place is never used; it is no fault of the task.
        processor_log().warning("RAM mode: {} is not a private folder of ours ({}) → Disk fallback.",
                                _ram_root().string(), e.what());
        return false;
    }
}

// Gives the one instance folder this process uses under a base, and makes it at the first call.
// The lock is held through the making, so two tasks that ask for the same new base at once share
// one folder.
fs::path Processor::_work_root(const fs::path& base) {
    std::lock_guard lk(_work_mutex);
    auto it = _instances.find(base);
    // A known instance counts only while its folder is still on disk; otherwise the code below
    // makes a new one.
    if (it != _instances.end() && paths::is_dir(it->second->path())) return it->second->path();
    if (base == _ram_root() || base == _data_dir() / stores::KEPT_VOLUMES.name) {
        // Our own bases: private and checked (never a link, never someone else's folder).
        ensure_private_dir(base);
    } else if (!paths::is_dir(base)) {
        // A base the user chose keeps its own permissions; only missing folders are made.
        std::error_code ec;
        fs::create_directories(base, ec);
        if (ec) throw OsError(ec.value(), base.string());
    }
    // A folder removed from under us (by hand) is replaced; its lock goes with the old object.
    auto inst = std::make_unique<InstanceFolder>(base);
    // Copied before the move below, which leaves `inst` empty.
    const fs::path path = inst->path();
    _instances[base] = std::move(inst);
    return path;
}

// Three levels: the base, this instance's folder, then the task's. Task 12 gets "task_12" inside
// the instance folder. Only the first two exist after this call; _prepare_work_dir makes the last.
fs::path Processor::_disk_work_dir(int task_id) {
    return _work_root(_base_temp_dir()) / ("task_" + std::to_string(task_id));
}

// Compares path text without touching the disk. The RAM root has to be exactly two levels up:
// root/instance/task_5 is a RAM folder, root/task_5 is not.
bool Processor::_is_ram_work_dir(const fs::path& dir) const { return dir.parent_path().parent_path() == _ram_root(); }

// Makes the parent ready first and the task's own folder last. Failures come out as exceptions, so
// a caller that gets past this call has a fresh folder.
void Processor::_prepare_work_dir(const fs::path& temp_dir) const {
    const fs::path parent = temp_dir.parent_path();
    bool instance_folder = false;
    {
        // Another thread may be adding an instance in _work_root, so the map is read under its
        // lock, which is released before any folder is made.
        std::lock_guard lk(_work_mutex);
        for (const auto& [base, inst] : _instances) instance_folder |= inst->path() == parent;
    }
    if (instance_folder) {
        // Made private by this instance; checked again below through its task folder.
    } else if (parent == _ram_root() || parent == _data_dir() / stores::KEPT_VOLUMES.name) {
        // Our own bases: private and checked (never a link, never someone else's folder).
        ensure_private_dir(parent);
    } else if (!paths::is_dir(parent)) {
        // A base the user chose keeps its own permissions; only missing folders are made.
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw OsError(ec.value(), parent.string());
    }
    make_fresh_private_dir(temp_dir);
}

// ---------------------------------------------------------------- life cycle

void Processor::_init_wrappers() {
    const fs::path bin = _bin_dir(_app_root);
    auto seven = std::make_unique<SevenZip>(bin / "7zz");
    auto par = std::make_unique<ParPar>(bin / "parpar");
    bool busy;
    {
        // Task threads change _busy as they end, so it is read under the lock. One task still
        // marked busy is enough to keep both wrappers that exist, since its thread may be inside a
        // call to either.
        std::lock_guard lk(_threads_mutex);
        busy = !_busy.empty();
    }
    // A task of the previous run that is still ending keeps using the wrappers it has.
    if (!busy || !_seven_zip) _seven_zip = std::move(seven);
    if (!busy || !_parpar) _parpar = std::move(par);
    // The previous uploader (if any) is kept until no worker can use it any more.
    if (!_durudovo) _durudovo = std::make_unique<NativeDurudovo>(_connection_budget.get());
    processor_log().info("Binary wrappers initialized.");
}

// These four setters write members that the worker threads read, and they take no lock, so call
// them before start(). An uploader given here is kept, because _init_wrappers makes one only when
// there is none.
void Processor::set_stage_hooks(StageHooks hooks) { _hooks = std::move(hooks); }
void Processor::set_timing(const Timing& timing) { _timing = timing; }
void Processor::set_uploader(std::unique_ptr<NativeDurudovo> uploader) { _durudovo = std::move(uploader); }
void Processor::set_shm_path(fs::path path) { _shm_path = std::move(path); }

void Processor::start() {
    // start and stop share this lock, so neither sees the other half done.
    std::lock_guard lk(_lifecycle_mutex);
    if (_running.load()) {
        processor_log().info("Processor already running — start ignored.");
        return;
    }
    // Threads of an earlier run that outlived stop must not be replaced while they run.
    auto alive = [](const std::optional<NamedThread>& t) { return t && t->running(); };
    if (alive(_process_thread) || alive(_pack_thread) || alive(_upload_thread)) {
        processor_log().warning("Processor: threads of the previous run are still ending — start refused.");
        return;
    }
    _init_wrappers();
    // What is left in these slots has ended, as checked above. They are emptied so that a mode
    // without a given thread leaves its slot empty for stop and for the next start.
    _process_thread.reset();
    _pack_thread.reset();
    _upload_thread.reset();
    _sweep_work_dirs();
    // stop leaves this event set. If it stayed so, waits on it would return at once and the loops
    // would spin instead of sleeping.
    _stop_event.clear();
    // Must be true before a thread is made: the loops test it first and would return straight
    // away.
    _running = true;
    const Json mode = _get_config("processing_mode", "sequential");
    // A value that is not a string is logged in its JSON form, and the test below then falls to
    // sequential mode.
    const std::string mode_text = mode.is_string() ? mode.get<std::string>() : mode.dump();
    processor_log().info("Processor: processing_mode = '{}' (config type: {})", mode_text,
                         _config ? "ConfigManager" : "NoneType");
    if (mode.is_string() && mode.get<std::string>() == "pipelined") {
        {
            std::lock_guard pk(_pkg_lock);
            _upload_packages.clear();
        }
        _pkg_event.clear();
        _pack_thread.emplace("PackWorker", [this] { _pack_worker(); }, LOGGER_NAME);
        _upload_thread.emplace("UploadWorker", [this] { _upload_worker(); }, LOGGER_NAME);
        processor_log().info("Processor started (PIPELINED mode).");
    } else {
        _process_thread.emplace("Processor", [this] { _process_loop(); }, LOGGER_NAME);
        processor_log().info("Processor started.");
    }
}

// Ends the run in a fixed order: flag and events, the loops, the task threads, waiting packages,
// the uploader, then the folders. Later steps rely on earlier ones, and those that would disturb a
// thread still running are left out when one outlived its wait.
void Processor::stop() {
    std::lock_guard lk(_lifecycle_mutex);
    // Cleared before the events are set. The other way round, a loop could wake, still see itself
    // running, clear its event and go back to a full wait.
    _running = false;
    _stop_event.set();
    _work_event.set();
    _pkg_event.set();
    const auto timeout = ms(_timing.join_timeout);
    // Each of these threads may use the whole timeout, one after another: with 5 s and two stuck
    // workers, this loop takes 10 s.
    for (auto* t : {&_process_thread, &_pack_thread, &_upload_thread}) {
        if (*t && !(*t)->join_for(timeout))
            processor_log().warning("Thread {} did not end within its wait.", (*t)->name());
    }
    // Task threads end at their next wait or stage boundary; all of them share one bounded wait.
    // (While a dispatcher that outlived its wait could still change the table, they are left alone.)
    std::vector<std::pair<int, NamedThread*>> tasks;
    if (!(_process_thread && _process_thread->running())) {
        std::lock_guard tl(_threads_mutex);
        // Pointers into the table stay valid after the lock is released, because a std::map does
        // not move its entries and no dispatcher is left to erase one. The lock cannot be kept
        // during the joins: an ending task thread needs it in _mark_busy.
        for (auto& [id, t] : _task_threads) tasks.emplace_back(id, &t);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& [id, t] : tasks) {
        // What is left of the shared wait. With a timeout of 10 s, if the first thread takes 7 s,
        // the others have 3 s between them; past the deadline the rest are only checked, with a
        // wait of zero.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        if (!t->join_for(left)) processor_log().warning("Thread Task-{} did not end within its wait.", id);
    }
    _reap_task_threads();
    const bool upload_alive = _upload_thread && _upload_thread->running();
    // A running upload worker could still take a package or put one back, so the deque is emptied
    // only once it has ended.
    if (!upload_alive) _drop_waiting_packages();
    if (_durudovo) {
        // A failure while the uploader cleans up must not keep the folder steps below from
        // running.
        try {
            _durudovo->cleanup();
        } catch (...) {
        }
    }
    _sweep_work_dirs();
    bool threads_left = false;
    for (auto* t : {&_process_thread, &_pack_thread, &_upload_thread}) threads_left |= *t && (*t)->running();
    {
        // The reap above took out the threads that had ended by then, so an entry still in the
        // table counts as a thread that may use a folder.
        std::lock_guard tl(_threads_mutex);
        threads_left |= !_task_threads.empty();
    }
    // Nothing works in them any more: the instance folders and their locks go now, not at the
    // next start (a RAM folder holds memory until then).
    if (!threads_left) remove_work_folders();
    processor_log().info("Processor stopped.");
}

void Processor::wake_upload_worker() { _pkg_event.set(); }

// Waits on the stop event, so a stop cuts the pause short. Returns whether the run goes on, and
// false at once when it is already over.
bool Processor::_sleep(double seconds) {
    if (!_running.load()) return false;
    _stop_event.wait_seconds(seconds);
    return _running.load();
}

// With work under way, only a stop ends the short poll early. When idle, a queue signal ends the
// wait as well, so it can be longer without delaying a new task.
void Processor::_wait_for_work(bool idle) {
    if (!idle) {
        _sleep(_timing.dispatch_poll);
        return;
    }
    // The larger of the two, so idling never polls faster than working: an idle_poll of 0.5 with a
    // dispatch_poll of 1 waits 1 s.
    if (_running.load()) _work_event.wait_seconds(std::max(_timing.idle_poll, _timing.dispatch_poll));
}

void Processor::_mark_busy(int task_id, bool busy) {
    std::lock_guard lk(_threads_mutex);
    if (busy) {
        _busy.insert(task_id);
    } else if (auto it = _busy.find(task_id); it != _busy.end()) {
        // Takes out one entry by its iterator. An id that is not marked is ignored, so clearing a
        // mark twice does no harm.
        _busy.erase(it);
    }
}

// Gives a task back without a result, after an interrupt or a stop. A task that is not held has
// been settled elsewhere and is left alone.
void Processor::_let_go(int task_id) {
    if (!_queue->is_held(task_id)) return;
    _queue->release_task(task_id);
    _work_event.set();  // released while pending again: no queue signal follows, yet it may be taken
    auto task = _queue->get_task(task_id);
    if (task && working_status(task->status.load())) _queue->update_task(task_id, {.status = TaskStatus::PENDING});
}

// Called when a stage body returned without throwing. A task still held then has no ending: one
// removed from the queue is only released, one cut off by a stop goes back to pending, and one in
// a normal run is failed so that it cannot stay held for good.
void Processor::_finish_without_report(int task_id) {
    if (!_queue->is_held(task_id)) return;
    if (!_queue->get_task(task_id)) {
        _queue->release_task(task_id);
        return;
    }
    if (!_running.load()) {
        _let_go(task_id);
        return;
    }
    const std::string text = "Task ended without a result.";
    processor_log().error("Task #{}: {}", task_id, text);
    _queue->mark_failed(task_id, text);
    Q_EMIT task_failed(task_id, QString::fromStdString(text));
}

// ---------------------------------------------------------------- stage bodies

void Processor::_process_task(int task_id) {
    if (_hooks.process_task) {
        _hooks.process_task(task_id);
        return;
    }
    // A task removed in the meantime ends silently: there is nothing left to mark as failed.
    if (!_queue->get_task(task_id)) return;
    processor_log().error("Task #{}: {}", task_id, NOT_AVAILABLE);
    _queue->mark_failed(task_id, NOT_AVAILABLE);
    Q_EMIT task_failed(task_id, QString::fromUtf8(NOT_AVAILABLE));
}

std::optional<UploadPackage> Processor::_pack_task(int task_id) {
    if (_hooks.pack_task) return _hooks.pack_task(task_id);
    if (!_queue->get_task(task_id)) return std::nullopt;
    processor_log().error("[PIPE] Task #{}: {}", task_id, NOT_AVAILABLE);
    _queue->mark_failed(task_id, NOT_AVAILABLE);
    Q_EMIT task_failed(task_id, QString::fromUtf8(NOT_AVAILABLE));
    return std::nullopt;
}

void Processor::_upload_and_finish(const UploadPackage& pkg) {
    if (_hooks.upload_and_finish) {
        _hooks.upload_and_finish(pkg);
        return;
    }
    // Thrown rather than marked here: _upload_worker catches it and does the whole failure ending,
    // including the temp folder.
    throw std::runtime_error(NOT_AVAILABLE);
}

// ---------------------------------------------------------------- sequential dispatcher

bool Processor::_has_live_task_thread(int task_id) {
    std::lock_guard lk(_threads_mutex);
    auto it = _task_threads.find(task_id);
    return it != _task_threads.end() && it->second.running();
}

void Processor::_reap_task_threads() {
    // Ended threads are collected under the lock and destroyed after it, so the joins do not hold
    // up threads that need the table.
    std::vector<NamedThread> done;
    {
        std::lock_guard lk(_threads_mutex);
        for (auto it = _task_threads.begin(); it != _task_threads.end();) {
            if (!it->second.running()) {
                done.push_back(std::move(it->second));
                it = _task_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    done.clear();  // joins threads whose bodies have returned: immediate
}

// Each pass reaps ended threads, asks the queue which tasks may run and starts a thread for those
// it can take. How many run at once is therefore decided by what get_next_tasks offers.
void Processor::_process_loop() {
    while (_running.load()) {
        _work_event.clear();  // before looking, so that a change while looking is not missed
        _reap_task_threads();
        const std::vector<int> ids = _queue->get_next_tasks();
        for (int id : ids) {
            if (!_running.load()) break;
            // Pending again (before its first stage, or after a resume) while its thread still runs.
            if (_has_live_task_thread(id)) continue;
            // The hold comes before the look-up. From here on, each way out must release it or
            // pass it to a task thread.
            if (!_queue->mark_active(id)) continue;  // another worker holds it
            if (!_queue->get_task(id)) {  // removed since the queue offered it
                _queue->release_task(id);
                continue;
            }
            // Held until the thread is in the table. A body that returns at once waits in
            // _mark_busy for this lock, so its mark is set before it is cleared.
            std::lock_guard lk(_threads_mutex);
            _busy.insert(id);
            // emplace keeps an entry that already exists, so the ended thread of an earlier run of
            // this task has to go first or the new one would not be stored.
            _task_threads.erase(id);
            _task_threads.emplace(
                id, NamedThread("Task-" + std::to_string(id), [this, id] { _run_task_thread(id); }, LOGGER_NAME));
        }
        bool idle = ids.empty() && _queue->active_count() == 0;
        // A task paused between stages is deactivated, yet its thread lives on; the table is
        // checked too, so that such a task does not count as idle time.
        if (idle) {
            std::lock_guard lk(_threads_mutex);
            idle = _task_threads.empty();
        }
        _wait_for_work(idle);
    }
}

// Whole life of a task thread: a body that returns is checked for a missing ending, an interrupt
// gives the task back to the queue, and other exceptions fail it. The interrupt is caught before
// std::exception, which would otherwise take it as a failure.
void Processor::_run_task_thread(int task_id) {
    try {
        _process_task(task_id);
        _finish_without_report(task_id);
    } catch (const _PauseInterrupt& e) {
        processor_log().info("{}", e.what());
        _let_go(task_id);
    } catch (const std::exception& e) {
        // A body may report its own failure and then throw. Testing the hold keeps such a task
        // from being failed, and counted by the quarantine, a second time.
        if (_queue->is_held(task_id)) _fail_task(task_id, e.what(), {});
    } catch (...) {
        if (_queue->is_held(task_id)) _fail_task(task_id, "Unknown error", {});
    }
    // Comes after every ending, good or bad. The busy mark goes last, since _init_wrappers may
    // replace the wrappers once no task has one.
    _release_ram(task_id);
    _mark_busy(task_id, false);
}

// ---------------------------------------------------------------- pipelined workers

void Processor::_pack_worker() {
    while (_running.load()) {
        // Cleared before the queue is asked, so a task added during the look sets it again and
        // ends the idle wait at once.
        _work_event.clear();
        const std::optional<int> next = _queue->get_next_pending();
        if (!next) {
            _wait_for_work(true);
            continue;
        }
        const int task_id = *next;
        // The wait comes before mark_active, so a task that is stopped here has no hold to give
        // back.
        if (!_wait_for_memory(task_id, 120.0, false)) {
            // Stopped during the wait: the task stays pending for the next run.
            if (!_running.load()) break;
            processor_log().error("[PIPE] Task #{}: Memory emergency — skipping.", task_id);
            _queue->mark_failed(task_id, "Insufficient system memory");
            Q_EMIT task_failed(task_id, QStringLiteral("Insufficient system memory"));
            continue;
        }
        if (!_queue->mark_active(task_id)) continue;
        if (!_queue->get_task(task_id)) {  // removed during the memory wait
            _queue->release_task(task_id);
            continue;
        }
        _mark_busy(task_id, true);
        try {
            std::optional<UploadPackage> pkg = _pack_task(task_id);
            if (pkg) {
                {
                    std::lock_guard lk(_pkg_lock);
                    // The package is in the deque before the event is set, so the woken upload
                    // worker finds it. The RAM share is not released on this path: the packed
                    // files are still needed for the upload.
                    _upload_packages.push_back(std::move(*pkg));
                }
                _pkg_event.set();
                processor_log().info("[PIPE] Task #{} packed and queued for upload.", task_id);
            } else {
                _release_ram(task_id);
                _finish_without_report(task_id);
            }
        } catch (const std::exception& e) {
            // The pack step reports its own endings; whatever escapes it (an interrupt too) fails the task.
            processor_log().error("Pack worker error for task #{}: {}", task_id, e.what());
            if (_queue->is_held(task_id)) _fail_pack(task_id, e.what(), {});
            _release_ram(task_id);
        }
        // The busy mark covers packing alone; the upload worker sets its own when it takes the
        // package.
        _mark_busy(task_id, false);
    }
}

// In "fifo" order, also used for unknown settings, the lowest task id goes first, not the first
// package to arrive. With packages of tasks 7, 3 and 5 in that order of arrival, "fifo" picks 3
// and "first_ready" picks 7.
std::optional<UploadPackage> Processor::_pick_next_upload() {
    std::lock_guard lk(_pkg_lock);
    if (_upload_packages.empty()) return std::nullopt;
    const Json order = _get_config("upload_order_mode", "fifo");
    if (!(order.is_string() && order.get<std::string>() == "first_ready")) {
        std::stable_sort(_upload_packages.begin(), _upload_packages.end(),
                         [](const UploadPackage& a, const UploadPackage& b) { return a.task_id < b.task_id; });
    }
    UploadPackage pkg = std::move(_upload_packages.front());
    _upload_packages.pop_front();
    return pkg;
}

// Finds a package by task id and leaves the order of the others as it was. Gives nothing when that
// task is not packed yet.
std::optional<UploadPackage> Processor::_take_package(int task_id) {
    std::lock_guard lk(_pkg_lock);
    for (auto it = _upload_packages.begin(); it != _upload_packages.end(); ++it) {
        if (it->task_id == task_id) {
            UploadPackage pkg = std::move(*it);
            _upload_packages.erase(it);
            return pkg;
        }
    }
    return std::nullopt;
}

// To the front, so a deferred package keeps its turn instead of going behind later ones.
void Processor::_put_back_front(UploadPackage pkg) {
    std::lock_guard lk(_pkg_lock);
    _upload_packages.push_front(std::move(pkg));
}

void Processor::_drop_waiting_packages() {
    // Swapped out under the lock and handled outside it, so _pkg_lock is not held during disk work
    // and queue calls.
    std::deque<UploadPackage> left;
    {
        std::lock_guard lk(_pkg_lock);
        left.swap(_upload_packages);
    }
    for (auto& pkg : left) {
        // Packed but not uploaded: the task goes back to the queue and is packed again next run.
        _cleanup_temp(pkg.temp_dir);
        _release_ram(pkg.task_id);
        // Comes last: once let go, the task can be offered again, and by then its old folder and
        // RAM share are dealt with.
        _let_go(pkg.task_id);
    }
}

void Processor::_upload_worker() {
    while (_running.load()) {
        // The wait has a limit because a pass takes one package at most. When two arrive before
        // one wake-up, the event is cleared for both and the second is found after the timeout at
        // the latest.
        _pkg_event.wait_seconds(_timing.upload_wait);
        _pkg_event.clear();
        if (!_running.load()) return;
        if (_queue->is_globally_paused()) continue;
        const std::optional<int> single = _queue->single_task_id();
        // In single-task mode the single task's package is taken wherever it stands; the others
        // keep their places.
        std::optional<UploadPackage> pkg = single ? _take_package(*single) : _pick_next_upload();
        if (!pkg) continue;
        // Asked again because a global pause may have come while the package was being picked. It
        // goes back untouched.
        if (_queue->is_globally_paused()) {
            _put_back_front(std::move(*pkg));
            continue;
        }
        const int task_id = pkg->task_id;
        UploadTaskPtr task = _queue->get_task(task_id);
        if (!task || task->_cancelled.load()) {
            processor_log().info("[PIPE] Task #{} was removed — dropping its package.", task_id);
            _cleanup_temp(pkg->temp_dir);
            _release_ram(task_id);
            continue;
        }
        const bool is_single = single && *single == task_id;
        // A pause request left from a global pause gives way to the user's explicit single start.
        if (task->_paused.load() || (task->_pause_requested.load() && !is_single)) {
            _put_back_front(std::move(*pkg));
            processor_log().info("[PIPE] Task #{} is paused, deferring upload.", task_id);
            // The package is at the front again, so without this wait the loop could pick it up
            // and defer it over and over.
            _sleep(_timing.paused_defer);
            continue;
        }
        // Otherwise _check_pause_between_stages would act on the old request and pause the upload
        // the user just started.
        if (is_single) task->_pause_requested = false;
        _mark_busy(task_id, true);
        try {
            _upload_and_finish(*pkg);
            _finish_without_report(task_id);
        } catch (const std::exception& e) {
            // An upload error fails the task without counting towards quarantine. The package
            // knows its temp folder, so that is removed as well.
            _fail_no_strike(task_id, e.what(), pkg->temp_dir,
                            "Upload worker error for task #" + std::to_string(task_id) + ": " + e.what());
        }
        _release_ram(task_id);
        _mark_busy(task_id, false);
    }
}

// ---------------------------------------------------------------- stage control

void Processor::_set_stage(int task_id, PipelineStage stage, const QString& name) {
    _pipeline->set_stage(task_id, stage);
    Q_EMIT task_stage_changed(task_id, name);
}

// Called from a task's own thread at a stage boundary, and blocks that thread for the whole pause.
// Returns at once when no pause was asked for; throws when the pause ends by a cancel or a stop.
void Processor::_check_pause_between_stages(int task_id) {
    UploadTaskPtr task = _queue->get_task(task_id);
    if (!task || !task->_pause_requested.load()) return;
    // The request becomes a state: clearing it keeps the next boundary from pausing again, and
    // _paused is what the loop below watches.
    task->_pause_requested = false;
    task->_paused = true;
    task->status = TaskStatus::PAUSED;
    // Tells the queue that the task is no longer active while its thread waits here.
    _queue->deactivate(task_id);
    Q_EMIT _queue->task_updated(task_id);
    processor_log().info("Task #{} paused between stages.", task_id);
    Q_EMIT task_stage_changed(task_id, QStringLiteral("Paused"));
    // A stop ends the wait at once through its event; a resume or a cancel is noticed at the next
    // poll, up to pause_poll later.
    while (task->_paused.load() && !task->_cancelled.load() && _running.load())
        _stop_event.wait_seconds(_timing.pause_poll);
    if (task->_cancelled.load() || !_running.load())
        throw _PauseInterrupt("Task #" + std::to_string(task_id) + " cancelled during pause.");
    // Undoes the deactivate above before the next stage begins.
    _queue->reactivate(task_id);
    processor_log().info("Task #{} resumed from pause, continuing pipeline.", task_id);
}

void Processor::_check_cancel(int task_id) {
    // A task that is gone from the queue is treated like a cancelled one. The interrupt unwinds
    // the stage body up to its thread, which gives the task back without a failure.
    UploadTaskPtr task = _queue->get_task(task_id);
    if (!task || task->_cancelled.load())
        throw _PauseInterrupt("Task #" + std::to_string(task_id) + " cancelled.");
}

// The three relays map each stage's own 0 to 100 onto one bar: packing fills 0 to 40, PAR2 40 to
// 50 and the upload 50 to 100. Halfway through, they send 20, 45 and 75. They capture this object,
// so they must not be called once it is gone.
std::function<void(double)> Processor::_pack_relay(int task_id) {
    return [this, task_id](double p) { Q_EMIT task_progress(task_id, p * 0.4); };
}

std::function<void(double)> Processor::_par2_relay(int task_id) {
    return [this, task_id](double p) { Q_EMIT task_progress(task_id, 40.0 + p * 0.1); };
}

std::function<void(double, double)> Processor::_upload_relay(int task_id) {
    return [this, task_id](double p, double s) {
        Q_EMIT task_progress(task_id, 50.0 + p * 0.5);
        Q_EMIT task_speed(task_id, s);
    };
}

long long Processor::_upload_byte_sum(const std::vector<fs::path>& files) const {
    long long total = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        // One unreadable file ends the sum with an error: leaving it out would give a total that
        // is too small. An empty list gives 0.
        if (ec) throw OsError(ec.value(), f.string());
        total += static_cast<long long>(size);
    }
    return total;
}

// ---------------------------------------------------------------- failure endings

void Processor::_fail_task(int task_id, const std::string& error, const fs::path& temp_dir) {
    processor_log().error("Task #{} failed: {}", task_id, error);
    _cleanup_temp(temp_dir);
    _pipeline->fail_task(task_id, error);
    // Fetched before mark_failed, so the source path is at hand afterwards whatever that call does
    // to the queue.
    UploadTaskPtr task = _queue->get_task(task_id);
    _queue->mark_failed(task_id, error);
    if (task && _quarantine) {
        bool moved = false;
        // An error in the quarantine is only logged, so the task still gets its failed status and
        // the signal at the end.
        try {
            moved = _quarantine->record_failure(task->source_path, error);
        } catch (const std::exception& e) {
            processor_log().error("Task #{}: quarantine failed: {}", task_id, e.what());
        }
        // Set after mark_failed, which would otherwise overwrite it.
        if (moved) _queue->update_task(task_id, {.status = TaskStatus::QUARANTINED});
    }
    Q_EMIT task_failed(task_id, QString::fromStdString(error));
}

void Processor::_fail_pack(int task_id, const std::string& error, const fs::path& temp_dir) {
    _fail_no_strike(task_id, error, temp_dir, "[PIPE] Pack failed for task #" + std::to_string(task_id) + ": " + error);
}

// The steps of _fail_task without the quarantine record. The caller gives the log line, so pack
// and upload failures can be told apart.
void Processor::_fail_no_strike(int task_id, const std::string& error, const fs::path& temp_dir,
                                const std::string& log_line) {
    processor_log().error("{}", log_line);
    _cleanup_temp(temp_dir);
    _pipeline->fail_task(task_id, error);
    _queue->mark_failed(task_id, error);
    Q_EMIT task_failed(task_id, QString::fromStdString(error));
}

}  // namespace nimbex
