#pragma once
// The application controller: the one object between the window and the engine. It builds and
// owns the upload engine (queue, pipeline, quarantine, disk guard, processor, notifications),
// turns the processor's reports into its own signals, publishes queue statistics every 500 ms,
// makes every upload task, runs the watch folders, guards the VPN tunnel, polls the feeds and
// hands their NZB files to the download page, keeps the downloads' deliveries (DeliveryKeeper)
// and posts finished uploads to forums.
//
// It lives on the GUI thread. Worker threads (feed polls, forum posts, VPN disconnects and
// address checks, the settle check of watch folders) run under one owner and reach the controller
// only through queued calls; `stop` wakes their waits and joins them with a bound.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "src/app/i_app_controller.h"
#include "src/engine/queue_manager.h"
#include "src/utils/json_util.h"
#include "src/utils/named_thread.h"
#include "src/utils/sync.h"

namespace nimbex {

class ConfigManager;
class Database;
class Logger;
class DeliveryKeeper;
class DiskGuard;
class NewznabPoller;
struct NewznabItem;
class PipelineManager;
class Processor;
class QuarantineManager;
class SecurityManager;
class TaskPool;
class Translator;
class WatchdogManager;
class WebhookDispatcher;

// The logger of the controller (all its source files).
const Logger& controller_log();

// A VPN tunnel as the guard drives it. `object()` emits connected(), disconnected() and
// error(QString) (the wrappers' own signals); tests put a fake behind it.
class VpnTunnel {
public:
    virtual ~VpnTunnel() = default;
    virtual QObject* object() = 0;
    // Returns at once; the outcome comes through the signals. Credentials only for OpenVPN.
    virtual void connect(const std::string& config_path, const std::string& auth_user,
                         const std::string& auth_pass, bool with_credentials) = 0;
    // A user's stop; may block (OpenVPN waits for its process), so it runs off the GUI thread.
    virtual void disconnect() = 0;
    // Shutdown: returns when the tunnel is down.
    virtual void disconnect_sync() = 0;
};
using VpnTunnelPtr = std::shared_ptr<VpnTunnel>;
// Makes the wrapper for a type ("wireguard", anything else is OpenVPN) and a tool folder; throws
// with the wrapper's text when it cannot be built.
using VpnTunnelFactory = std::function<VpnTunnelPtr(const std::string& vpn_type, const std::filesystem::path& bin_dir)>;

// One NZB file a feed poll fetched, on its way to the download page.
struct FeedHandOver {
    QString nzb_path;
    QString folder;  // empty: the download page's own folder
};

// Waits and clocks of the controller that tests replace.
struct AppControllerTiming {
    std::function<double()> monotonic;     // seconds, for the speed window
    std::function<double()> wall;          // seconds since the epoch, for the feed schedule
    double settle_interval = 5.0;          // watch folders: seconds between the two looks
    double hand_over_wait = 60.0;          // feed poll: bound on the download page's answer
    double stop_join = 5.0;                // stop: bound on the worker threads together
    int first_tick_ms = 10000;             // feed scheduler
    int tick_ms = 60000;
    int stats_ms = 500;
    int stats_idle_ms = 5000;              // the same figures of an idle queue, until the next change
    // Forum posts: the anti-spam wait; false when it was cut short. Empty: waits on the stop event.
    std::function<bool(double seconds)> forum_sleep;
};

class AppController : public IAppController {
    Q_OBJECT
public:
    using Timing = AppControllerTiming;

    AppController(std::filesystem::path app_root, std::filesystem::path data_dir, ConfigManager* config,
                  Database* database, SecurityManager* security, const Translator* translator = nullptr,
                  const Timing& timing = Timing());
    // Stops everything still running; the settings store, database and translator must outlive it.
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // --- life cycle
    void start();
    void stop() override;
    bool is_stopped() const { return _stopped; }

    // --- upload queue (IAppController)
    std::vector<int> add_files(const QStringList& paths,
                               const std::optional<QStringList>& newsgroups = std::nullopt) override;
    void pause_task(int task_id) override;
    void resume_task(int task_id) override;
    void remove_task(int task_id) override;
    void start_single_task(int task_id) override;
    void pause_all() override;
    void resume_all() override;
    void toggle_global_pause() override;
    std::vector<UploadTaskSnapshot> get_all_snapshots() const override;
    std::vector<UploadTaskSnapshot> get_snapshots(size_t limit, size_t& total) const override;
    std::optional<TaskStatus> task_status(int task_id) const override;
    bool has_task(int task_id) const override;
    bool is_globally_paused() const override;

    // --- watch folders
    int remove_tasks_from_folder(const QString& folder_path) override;
    void reload_watchdog() override;
    void scan_folder(const QString& folder_path);

    // --- VPN guard
    QVariantMap vpn_can_connect() const override;
    void vpn_connect() override;
    void vpn_disconnect() override;
    bool vpn_connected() const { return _vpn_connected; }

    // --- shared with the download page
    ConnectionBudget* connection_budget() override;
    SevenZipMutex* sevenz_mutex() override;
    std::shared_ptr<DeliveryKeeper> delivery_keeper() override { return _deliveries; }
    void set_download_target(IDownloadQueueView* target) override;

    // --- engine objects the window and tests read
    QueueManager* queue() const { return _queue.get(); }
    PipelineManager* pipeline() const { return _pipeline.get(); }
    Processor* processor() const { return _processor.get(); }
    WebhookDispatcher* webhook_dispatcher() const { return _webhooks.get(); }
    WatchdogManager* watchdog() const { return _watchdog.get(); }

    // --- seams for tests
    // Where notification events go (default: the webhook dispatcher).
    void set_event_sink(std::function<void(const std::string& event, const Json& data)> sink);
    void set_vpn_tunnel_factory(VpnTunnelFactory factory);

    // --- translation and formatting
    std::string _t(std::string_view key, const Json& values = Json::object()) const;
    static std::string _format_size(double bytes_val);
    static std::string _format_speed(double bps);
    static std::string _format_duration(double seconds);
    static std::string _now_str();
    // A file's size, or the sum of the regular files below a folder (links to files counted,
    // linked folders not entered, unreadable folders skipped); 0 for a missing path.
    static long long _get_size(const std::filesystem::path& path);

    // --- relay of the processor's reports (GUI thread)
    void _on_task_started(int task_id);
    void _on_task_progress(int task_id, double progress);
    void _on_task_speed(int task_id, double speed_bps);
    void _on_task_stage(int task_id, const QString& stage);
    void _on_task_completed(int task_id);
    void _on_task_failed(int task_id, const QString& error);
    void _emit_stats();
    void _wake_stats();  // back to the short interval

    // --- watch folders (GUI thread)
    void _start_watchdog();
    void _on_watchdog_detected(const std::filesystem::path& path);
    // add_files for items a watch folder holds: links inside them are checked against `watch_root`.
    std::vector<int> _add_paths(const QStringList& paths, const std::optional<QStringList>& newsgroups,
                                const std::optional<std::filesystem::path>& watch_root);

    // --- VPN guard
    void _cleanup_stale_vpn();
    void _on_vpn_connected();
    void _on_vpn_disconnected();
    void _on_vpn_error(const QString& error_msg);
    bool vpn_start_under_way() const { return _vpn_starting; }

    // --- feeds
    void _start_newznab_timer();
    void _tick_newznab();
    std::map<std::string, double> _load_poll_timestamps() const;
    void _save_poll_timestamps() const;
    const std::map<std::string, double>& poll_timestamps() const { return _nzn_last_poll; }
    bool feed_timer_armed() const { return _nzn_timer->isActive(); }
    int stats_interval_ms() const { return _stats_timer->interval(); }
    // One poll of one feed on the calling thread (the scheduler runs them on worker threads).
    void _poll_newznab_feed(const Json& feed) { poll_newznab(_shared, feed); }
    void _poll_rss_feed(const Json& feed) { poll_rss(_shared, feed); }
    // Hands fetched NZB files to the download target (GUI thread); one flag per entry: taken.
    std::vector<bool> _enqueue_newznab_nzbs(const std::vector<FeedHandOver>& entries);
    // --- forum posts
    // Queues the finished upload for the manual forum profiles and posts it to the automatic
    // ones on the "auto-post" worker.
    void _trigger_auto_post(const UploadTaskPtr& task);
    // The placeholder values of a finished upload (ForumPostData), in template order.
    Json forum_post_data(const UploadTask& task) const;

    // Waits for every worker thread (feed polls, posts, VPN threads) up to the bound; tests.
    bool wait_workers_idle(double seconds);

    // Settings of the address check: where the two services answer.
    static constexpr const char* DEFAULT_IP_GEO_URL = "http://ip-api.com";
    static constexpr const char* DEFAULT_IP_ECHO_URL = "https://api.ipify.org";

private Q_SLOTS:
    void _on_tunnel_connected();
    void _on_tunnel_disconnected();
    void _on_tunnel_error(const QString& message);

private:
    // What worker threads use: shared with them, so a thread that outlives the bounded join at
    // stop never reaches into a controller that is gone. `owner` is cleared (under `m`) by the
    // destructor; the settings store must outlive every worker (main never destroys it).
    struct Shared {
        std::mutex m;
        AppController* owner = nullptr;
        std::filesystem::path data_dir;
        ConfigManager* config = nullptr;
        Timing timing;
        Event stop;  // wakes every wait of the worker threads
        std::atomic<bool> has_download_target{false};
        std::atomic<bool> user_initiated_disconnect{false};
    };
    using SharedPtr = std::shared_ptr<Shared>;
    // Runs `fn` on the GUI thread while the controller exists (queued).
    static void post_to_owner(const SharedPtr& shared, std::function<void(AppController&)> fn);

    // Worker bodies: they use only what `shared` holds.
    static void fetch_vpn_ip(const SharedPtr& shared, const std::string& vpn_type);
    static void do_vpn_disconnect(const SharedPtr& shared, const VpnTunnelPtr& tunnel);
    static void poll_newznab(const SharedPtr& shared, const Json& feed);
    static void poll_rss(const SharedPtr& shared, const Json& feed);
    static void post_to_forums(const SharedPtr& shared, const Json& post_data, const std::vector<Json>& profiles);
    // Filters, fetches, hands over and marks one poll's new items; the caller holds the history lock.
    static void fetch_and_hand_over(const SharedPtr& shared, const std::string& log_prefix, const Json& feed,
                                    NewznabPoller& poller, const std::vector<NewznabItem>& items);

    void submit_worker(const std::string& thread_name, std::function<void()> body);
    void _sweep_download_temp();
    void fire_event(const std::string& event, const Json& data);
    void emit_vpn_status(const std::string& type, const std::string& ip, const std::string& error,
                         bool connected = false, bool connecting = false);
    std::string vpn_type() const;
    void kill_switch_fire(const char* what);

    // Watch folders: items reported by an observer wait here until two looks agree.
    struct SettleItem;
    void queue_settle(const std::filesystem::path& path);
    void settle_loop();

    // Feeds: the hand-over from a poll thread to the GUI thread and back.
    struct HandOverReply;

    std::filesystem::path _app_root;
    std::filesystem::path _data_dir;
    ConfigManager* _config;
    Database* _db;
    SecurityManager* _security;
    const Translator* _tr;
    Timing _timing;

    std::unique_ptr<QueueManager> _queue;
    std::unique_ptr<PipelineManager> _pipeline;
    std::unique_ptr<QuarantineManager> _quarantine;
    std::unique_ptr<DiskGuard> _disk_guard;
    std::unique_ptr<Processor> _processor;
    std::unique_ptr<WatchdogManager> _watchdog;
    std::unique_ptr<WebhookDispatcher> _webhooks;
    std::function<void(const std::string&, const Json&)> _event_sink;
    // Every download delivery from its begin to its landing; shared with the runs that use it.
    std::shared_ptr<DeliveryKeeper> _deliveries;

    // VPN guard.
    VpnTunnelFactory _tunnel_factory;
    VpnTunnelPtr _vpn_wrapper;
    bool _vpn_connected = false;
    bool _vpn_starting = false;  // a start is under way: no outcome reported yet

    bool _started = false;
    bool _stopped = false;
    double _current_speed_bps = 0.0;
    double _speed_last_update = 0.0;
    QTimer* _stats_timer = nullptr;
    QVariantMap _last_stats;
    int _same_idle_stats = 0;  // ticks in a row with the same figures and nothing running
    QTimer* _nzn_timer = nullptr;
    std::map<std::string, double> _nzn_last_poll;
    QPointer<QObject> _download_target_object;
    IDownloadQueueView* _download_target = nullptr;
    bool _download_target_is_qobject = false;

    SharedPtr _shared;
    std::unique_ptr<TaskPool> _workers;

    std::mutex _settle_mutex;
    std::vector<std::shared_ptr<SettleItem>> _settle_items;
    Event _settle_wake;
    std::optional<NamedThread> _settle_thread;
};

}  // namespace nimbex
