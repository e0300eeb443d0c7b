// The controller's construction, life cycle, queue controls and the relay of the processor's
// reports with the live statistics. File intake, the VPN guard, the feeds and the forum posts
// are in app_controller_*.cpp.
#include "src/app/app_controller.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <QMetaObject>
#include <QThread>

#include "src/core/config_manager.h"
#include "src/app/i_download_queue_view.h"
#include "src/core/logging_manager.h"
#include "src/automation/webhook_dispatcher.h"
#include "src/engine/delivery_keeper.h"
#include "src/engine/disk_guard.h"
#include "src/engine/pipeline.h"
#include "src/engine/processor.h"
#include "src/engine/processor_stages.h"
#include "src/engine/quarantine.h"
#include "src/engine/usenet_downloader.h"
#include "src/engine/watchdog_manager.h"
#include "src/i18n/translator.h"
#include "src/utils/data_stores.h"
#include "src/utils/text_codec.h"
#include "src/utils/paths.h"
#include "src/utils/task_pool.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

const Logger& controller_log() {
    static const Logger l("src.core.app_controller");
    return l;
}

namespace {

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Enough for every feed of a run to poll at once, plus the posts and the VPN threads.
constexpr size_t kMaxWorkers = 32;

}  // namespace

AppController::AppController(fs::path app_root, fs::path data_dir, ConfigManager* config, Database* database,
                             SecurityManager* security, const Translator* translator, const Timing& timing)
    : IAppController(nullptr),
      _app_root(std::move(app_root)),
      _data_dir(std::move(data_dir)),
      _config(config),
      _db(database),
      _security(security),
      _tr(translator),
      _timing(timing),
      _shared(std::make_shared<Shared>()) {
    if (!_timing.monotonic) _timing.monotonic = steady_seconds;
    if (!_timing.wall) _timing.wall = text::now_epoch;
    _shared->owner = this;
    _shared->data_dir = _data_dir;
    _shared->config = _config;
    _shared->timing = _timing;
    qRegisterMetaType<nimbex::Json>("nimbex::Json");
    _workers = std::make_unique<TaskPool>("src.core.app_controller", kMaxWorkers);

    _queue = std::make_unique<QueueManager>(static_cast<int>(_config->get_int("concurrency", 1)));
    _pipeline = std::make_unique<PipelineManager>(
        pipeline_mode_from_setting(_config->get_str("processing_mode", "sequential")));
    _quarantine = std::make_unique<QuarantineManager>(_data_dir / stores::QUARANTINE.name, _db);
    _disk_guard = std::make_unique<DiskGuard>(
        _data_dir, GuardNumber::from_json(_config->get("disk_guard_min_free_gb"), DISK_GUARD_DEFAULT_FREE_GB),
        GuardNumber::from_json(_config->get("disk_emergency_percent"), DISK_EMERGENCY_PERCENT));
    _processor = std::make_unique<Processor>(_queue.get(), _pipeline.get(), _quarantine.get(), _app_root, _db,
                                             _config, _security);
    install_stage_bodies(*_processor);

    Processor* p = _processor.get();
    connect(p, &Processor::task_started, this, &AppController::_on_task_started);
    connect(p, &Processor::task_progress, this, &AppController::_on_task_progress);
    connect(p, &Processor::task_speed, this, &AppController::_on_task_speed);
    connect(p, &Processor::task_stage_changed, this, &AppController::_on_task_stage);
    connect(p, &Processor::task_completed, this, &AppController::_on_task_completed);
    connect(p, &Processor::task_failed, this, &AppController::_on_task_failed);

    _stats_timer = new QTimer(this);
    connect(_stats_timer, &QTimer::timeout, this, &AppController::_emit_stats);
    _stats_timer->start(_timing.stats_ms);

    connect(_queue.get(), &QueueManager::task_removed, this, &AppController::task_removed);
    connect(_queue.get(), &QueueManager::global_paused, this, &AppController::global_paused);
    // Any change of the queue ends the long interval of an idle one.
    connect(_queue.get(), &QueueManager::task_added, this, &AppController::_wake_stats);
    connect(_queue.get(), &QueueManager::task_updated, this, &AppController::_wake_stats);
    connect(_queue.get(), &QueueManager::task_removed, this, &AppController::_wake_stats);
    connect(_queue.get(), &QueueManager::global_paused, this, &AppController::_wake_stats);

    _webhooks = std::make_unique<WebhookDispatcher>(_config);
    _event_sink = [this](const std::string& event, const Json& data) { _webhooks->fire_event(event, data); };

    // Every folder a download may have used for its temporary files, as the settings name it at
    // the time of asking. A run that outlives the controller holds the keeper: it goes with the
    // last of them, on its own thread.
    _deliveries = std::shared_ptr<DeliveryKeeper>(
        new DeliveryKeeper([data_dir = _data_dir, config = _config] {
            const std::string chosen = config ? config->get_str(stores::DOWNLOAD_TEMP.setting, "") : "";
            return DeliveryKeeper::bases_for(data_dir, chosen);
        }),
        [](DeliveryKeeper* k) {
            k->stop();
            if (QThread::currentThread() == k->thread()) delete k;
            else k->deleteLater();
        });

    _nzn_timer = new QTimer(this);
    connect(_nzn_timer, &QTimer::timeout, this, &AppController::_tick_newznab);
    _nzn_last_poll = _load_poll_timestamps();

    controller_log().info("AppController initialized.");
}

AppController::~AppController() {
    try {
        stop();
    } catch (const std::exception& e) {
        controller_log().warning("Controller stop error: {}", e.what());
    }
    {
        std::lock_guard lk(_shared->m);
        _shared->owner = nullptr;
    }
    // The watch folders' observers report into this object: they go before it.
    _watchdog.reset();
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void AppController::start() {
    if (_started || _stopped) return;  // one run per controller
    _started = true;
    _cleanup_stale_vpn();
    _processor->start();
    _sweep_download_temp();
    _settle_thread.emplace("watch-settle", [this] { settle_loop(); }, "src.core.app_controller");
    _start_watchdog();
    _start_newznab_timer();
    controller_log().info("AppController: Processor and watchdog started.");
}

void AppController::stop() {
    if (_stopped) return;
    _stopped = true;
    _shared->stop.set();
    _processor->stop();
    // No delivery moves on: each pass stops between two files (inside a copy too), and what is
    // left stays under its record for the next start.
    if (_deliveries->busy()) controller_log().info("Stopping the deliveries of downloads.");
    _deliveries->stop();
    if (_watchdog) _watchdog->stop_all();
    _stats_timer->stop();
    _nzn_timer->stop();
    if (_vpn_wrapper && _vpn_connected) {
        try {
            _shared->user_initiated_disconnect = true;
            _vpn_connected = false;
            _vpn_wrapper->disconnect_sync();
            controller_log().info("VPN disconnected during shutdown.");
        } catch (const std::exception& e) {
            controller_log().warning("VPN disconnect on shutdown failed: {}", e.what());
        }
    }
    // Feed polls, forum posts and VPN threads: their waits end on the stop event; a network
    // request still running gets the bound, then finishes on its own without reaching us.
    _settle_wake.set();
    const auto bound = std::chrono::milliseconds(static_cast<long long>(_timing.stop_join * 1000));
    if (_settle_thread && !_settle_thread->join_for(bound))
        controller_log().warning("Thread {} did not end within its wait.", _settle_thread->name());
    _workers->shutdown(bound);
    // The program ends after this: working folders still there (a thread that outlived its wait)
    // go now rather than at the next start.
    _processor->remove_work_folders();
    controller_log().info("AppController: All systems stopped.");
}

// Temporary folders of downloads that a kill or a crash ended: removed off the window's thread;
// a folder a running download holds (this program's or another instance's) stays.
void AppController::_sweep_download_temp() {
    std::vector<std::filesystem::path> bases{_data_dir / stores::DOWNLOAD_TEMP.name};
    const std::string chosen = _config ? _config->get_str(stores::DOWNLOAD_TEMP.setting, "") : std::string();
    if (!chosen.empty()) bases.emplace_back(chosen);
    submit_worker("dl-temp-sweep", [bases] {
        for (const auto& base : bases) UsenetDownloader::sweep_temp_dirs(base);
    });
}

bool AppController::wait_workers_idle(double seconds) {
    return _workers->wait_idle(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

void AppController::submit_worker(const std::string& thread_name, std::function<void()> body) {
    if (!_workers->submit(thread_name, std::move(body)))
        controller_log().debug("Worker {} not started: the controller is stopping.", thread_name);
}

void AppController::post_to_owner(const SharedPtr& shared, std::function<void(AppController&)> fn) {
    std::lock_guard lk(shared->m);
    if (!shared->owner) return;
    AppController* owner = shared->owner;
    QMetaObject::invokeMethod(
        owner, [owner, fn = std::move(fn)] { fn(*owner); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Queue controls

void AppController::pause_task(int task_id) { _queue->pause_task(task_id); }
void AppController::resume_task(int task_id) { _queue->resume_task(task_id); }
void AppController::remove_task(int task_id) { _queue->remove_task(task_id); }
void AppController::pause_all() { _queue->global_pause(); }
void AppController::resume_all() { _queue->global_resume(); }

void AppController::toggle_global_pause() {
    if (_queue->is_globally_paused()) {
        _queue->global_resume();
    } else {
        _queue->global_pause();
    }
}

void AppController::start_single_task(int task_id) {
    _queue->start_single_task(task_id);
    // Only the pipelined upload worker waits for a package; wake it so it looks at once.
    if (_pipeline->mode() == PipelineMode::PIPELINED && _processor->is_running()) _processor->wake_upload_worker();
}

std::vector<UploadTaskSnapshot> AppController::get_all_snapshots() const { return _queue->get_all_snapshots(); }

std::vector<UploadTaskSnapshot> AppController::get_snapshots(size_t limit, size_t& total) const {
    return _queue->get_snapshots(limit, total);
}

bool AppController::has_task(int task_id) const { return _queue->get_task(task_id) != nullptr; }

std::optional<TaskStatus> AppController::task_status(int task_id) const {
    const UploadTaskPtr task = _queue->get_task(task_id);
    if (!task) return std::nullopt;
    return task->status.load();
}

bool AppController::is_globally_paused() const { return _queue->is_globally_paused(); }

ConnectionBudget* AppController::connection_budget() { return &_processor->connection_budget(); }

SevenZipMutex* AppController::sevenz_mutex() { return &_processor->sevenz_mutex(); }

void AppController::set_download_target(IDownloadQueueView* target) {
    _download_target = target;
    _download_target_object = dynamic_cast<QObject*>(target);
    _download_target_is_qobject = _download_target_object != nullptr;
    _shared->has_download_target = target != nullptr;
}

void AppController::set_event_sink(std::function<void(const std::string&, const Json&)> sink) {
    _event_sink = std::move(sink);
}

void AppController::fire_event(const std::string& event, const Json& data) {
    if (_event_sink) _event_sink(event, data);
}

std::string AppController::_t(std::string_view key, const Json& values) const {
    return _tr ? _tr->t(key, values) : std::string(key);
}

// ---------------------------------------------------------------------------------------------
// Formatting

std::string AppController::_format_size(double bytes_val) { return text::short_size(bytes_val); }
std::string AppController::_format_speed(double bps) { return text::short_speed(bps); }
std::string AppController::_format_duration(double seconds) { return text::short_duration(seconds); }
std::string AppController::_now_str() { return text::timestamp_now(); }

long long AppController::_get_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<long long>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    long long total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Regular files, also through a link; a linked folder is never entered (the iterator
        // does not follow links) and a dangling link gives no size.
        struct stat es {};
        if (::stat(it->path().c_str(), &es) == 0 && S_ISREG(es.st_mode)) total += static_cast<long long>(es.st_size);
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Relay of the processor's reports

void AppController::_on_task_started(int task_id) { Q_EMIT task_updated(task_id, "Processing", 0.0, "—"); }

void AppController::_on_task_progress(int task_id, double progress) {
    _queue->update_task(task_id, TaskFields{.progress = progress});
    Q_EMIT task_updated(task_id, QString(), progress, QString());
}

void AppController::_on_task_speed(int task_id, double speed_bps) {
    _current_speed_bps = speed_bps;
    _speed_last_update = _timing.monotonic();
    _wake_stats();
    _queue->update_task(task_id, TaskFields{.speed_bps = speed_bps});
    Q_EMIT task_updated(task_id, QString(), -1, QString::fromStdString(_format_speed(speed_bps)));
}

void AppController::_on_task_stage(int task_id, const QString& stage) {
    QString shown = stage;
    if (stage.startsWith("@@")) shown = QString::fromStdString(_t(stage.mid(2).toStdString()));
    Q_EMIT task_updated(task_id, shown, -1, QString());
}

namespace {

// File name and size of a task for the notification data: the id and "?" when it is gone.
std::pair<std::string, std::string> task_name_and_size(const UploadTaskPtr& task, int task_id) {
    if (!task) return {std::to_string(task_id), "?"};
    return {paths::name(task->source_path), AppController::_format_size(static_cast<double>(task->file_size))};
}

}  // namespace

void AppController::_on_task_completed(int task_id) {
    Q_EMIT task_updated(task_id, "Completed", 100.0, "—");
    const UploadTaskPtr task = _queue->get_task(task_id);
    const auto [name, size] = task_name_and_size(task, task_id);
    const double elapsed = task ? task->_upload_elapsed.load() : 0.0;
    const double average = task ? task->_final_speed_bps.load() : 0.0;
    Json data = Json::object();
    data["filename"] = name;
    data["filesize"] = size;
    data["status"] = _t("wh.upload_ok");
    data["duration"] = _format_duration(elapsed);
    data["speed"] = average != 0.0 ? _format_speed(average) : "—";
    data["timestamp"] = _now_str();
    fire_event("upload_done", data);
    if (task) _trigger_auto_post(task);
}

void AppController::_on_task_failed(int task_id, const QString& error) {
    const std::string err = error.toStdString();
    auto has = [&](const char* phrase) { return err.find(phrase) != std::string::npos; };
    std::string status;
    if (has("Kein Upload-Provider") || has("Kein Provider") || has("No upload provider")) {
        status = _t("wh.no_upload_provider");
    } else if (has("Kein Download-Provider") || has("No download provider")) {
        status = _t("wh.no_download_provider");
    } else {
        status = "Failed: " + std::string(text::utf8_prefix(err, 60));
    }
    Q_EMIT task_updated(task_id, QString::fromStdString(status), -1, "—");
    const UploadTaskPtr task = _queue->get_task(task_id);
    const auto [name, size] = task_name_and_size(task, task_id);
    Json data = Json::object();
    data["filename"] = name;
    data["filesize"] = size;
    data["status"] = _t("wh.upload_failed");
    data["error_details"] = std::string(text::utf8_prefix(err, 200));
    data["timestamp"] = _now_str();
    fire_event("upload_failed", data);
}

void AppController::_emit_stats() {
    QVariantMap stats = _queue->get_stats();
    const double age = _speed_last_update != 0.0 ? _timing.monotonic() - _speed_last_update : 999.0;
    if (age > 3.0) _current_speed_bps = 0.0;
    stats["total_speed_bps"] = _current_speed_bps;
    // An idle queue whose figures stay the same wakes the window every few seconds only, not
    // twice a second; the next change of the queue brings the short interval back.
    const bool idle = stats.value("active").toLongLong() == 0 && _current_speed_bps == 0.0;
    _same_idle_stats = idle && stats == _last_stats ? _same_idle_stats + 1 : 0;
    const int slow = std::max(_timing.stats_idle_ms, _timing.stats_ms);
    if (_same_idle_stats >= 4 && _stats_timer->isActive() && _stats_timer->interval() != slow) _stats_timer->start(slow);
    _last_stats = stats;
    Q_EMIT queue_stats_updated(stats);
}

void AppController::_wake_stats() {
    _same_idle_stats = 0;
    if (_stats_timer->isActive() && _stats_timer->interval() != _timing.stats_ms) _stats_timer->start(_timing.stats_ms);
}

}  // namespace nimbex
