#pragma once
// The task processor: takes upload tasks from the queue on threads of its own (sequential: one
// dispatcher and one thread per task; pipelined: one pack and one upload worker sharing a list of
// packed tasks), guards memory, disk and RAM space, and reports every task through its signals.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "src/engine/connection_budget.h"
#include "src/engine/pipeline.h"
#include "src/engine/queue_manager.h"
#include "src/utils/data_stores.h"
#include "src/utils/json_util.h"
#include "src/utils/named_thread.h"
#include "src/utils/sync.h"

namespace nimbex {

class ConfigManager;
class Database;
class Logger;
class InstanceFolder;
class NativeDurudovo;
class ParPar;
class QuarantineManager;
class SecurityManager;
class SevenZip;

// What the pack step hands to the upload step in pipelined mode.
struct UploadPackage {
    int task_id = 0;
    UploadTaskPtr task;
    std::filesystem::path temp_dir;
    std::vector<std::filesystem::path> archive_parts;
    std::vector<std::filesystem::path> par_files;
    std::string password;
    std::string header_name;
    std::string file_hash;
    std::vector<std::string> newsgroups;
    std::filesystem::path data_dir;
};

// The tool directory under the application root.
std::filesystem::path _bin_dir(const std::filesystem::path& app_root);

// The logger that the processor and its stage bodies (processor*.cpp) write to.
const Logger& processor_log();

class Processor : public QObject {
    Q_OBJECT
public:
    // Ends a task's work without counting it as a failure (removed while waiting, or stopped).
    class _PauseInterrupt : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The three stage bodies. Each may be replaced (tests script them); an unset hook runs the
    // built-in body. Set before start. What the workers expect of them:
    //  - process_task ends the task with an end report (mark_completed / mark_failed /
    //    mark_duplicate); it may also end with _PauseInterrupt (the task is let go quietly). An
    //    error that escapes it fails the task through _fail_task.
    //  - pack_task returns the package, or std::nullopt after reporting the end itself. When a
    //    memory or disk wait returned false because the processor stopped, it returns std::nullopt
    //    without a report: the worker puts the task back as pending (nothing failed, no strike).
    //  - upload_and_finish completes the task; any error it raises fails the task.
    struct StageHooks {
        std::function<void(int task_id)> process_task;
        std::function<std::optional<UploadPackage>(int task_id)> pack_task;
        std::function<void(const UploadPackage& pkg)> upload_and_finish;
    };

    // Poll intervals and bounded waits; tests shorten them.
    struct Timing {
        double dispatch_poll = 0.5;      // dispatcher and idle pack worker
        double idle_poll = 5.0;          // the same, while the queue offers nothing: its changes wake them
        double resource_poll = 5.0;      // memory and disk waits
        double pause_poll = 0.3;         // pause between stages
        double upload_wait = 2.0;        // upload worker's wait for a package
        double paused_defer = 1.0;       // upload worker: the package's task is paused
        double join_timeout = 10.0;      // stop: per worker thread, and for all task threads together
    };

    static constexpr uint64_t _MEM_WAIT_BYTES = 1610612736ULL;       // 1.5 GiB
    static constexpr uint64_t _MEM_DISK_BYTES = 805306368ULL;        // 768 MiB
    static constexpr uint64_t _MEM_EMERGENCY_BYTES = 536870912ULL;   // 512 MiB
    static constexpr size_t _HASH_BUF = 65536;

    Processor(QueueManager* queue, PipelineManager* pipeline, QuarantineManager* quarantine,
              std::filesystem::path app_root, Database* database = nullptr, ConfigManager* config = nullptr,
              SecurityManager* security = nullptr);
    // Stops and waits for every thread that still uses the processor.
    ~Processor() override;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // --- life cycle
    // Throws ToolNotFoundError when a tool file is missing (nothing is started then).
    void start();
    // Ends every thread (running tool programs are ended, posting stops between articles) and,
    // once none is left, removes this instance's working folders with their locks.
    void stop();
    bool is_running() const { return _running.load(); }
    // The program ends: this instance's working folders go now, also when a thread outlived
    // stop's wait (the process ends without destructors). A folder holding files set aside for
    // the user stays.
    void remove_work_folders();

    ConnectionBudget& connection_budget() { return *_connection_budget; }
    SevenZipMutex& sevenz_mutex() { return *_sevenz_mutex; }
    // Set by the controller after a single-task start, so an idle upload worker looks at once.
    void wake_upload_worker();

    void set_stage_hooks(StageHooks hooks);
    void set_timing(const Timing& timing);
    // Tests: the uploader (built over connection_budget(), with waits of its own) before start.
    void set_uploader(std::unique_ptr<NativeDurudovo> uploader);
    // The folder where the memory-backed file system is mounted ("/dev/shm"); tests point it elsewhere.
    void set_shm_path(std::filesystem::path path);

    // --- settings access
    Json _get_config(std::string_view key, const Json& def = nullptr) const;
    bool _config_flag(std::string_view key, bool def) const;  // truthiness of a stored value
    std::filesystem::path _data_dir() const;
    // Base of the on-disk working folders: the setting `temp_dir`, else <data dir>/temp.
    std::filesystem::path _base_temp_dir() const;
    // /dev/shm/nimbex-<uid>: the program's private folder on the memory-backed file system.
    std::filesystem::path _ram_root() const;
    // True when the RAM root is a private folder of ours (made when missing). A folder someone
    // else made, or a link, is refused with a WARNING: the caller works on disk instead.
    bool _ram_root_ok();
    // This engine instance's own folder under a base of working folders (made on first use, kept
    // locked while the processor lives), so instances that share a base never touch each other's
    // task folders. Throws OsError.
    std::filesystem::path _work_root(const std::filesystem::path& base);
    // The disk working folder of a task: <base temp dir>/<instance folder>/task_<id>.
    std::filesystem::path _disk_work_dir(int task_id);
    // True for a task folder in this instance's RAM folder.
    bool _is_ram_work_dir(const std::filesystem::path& dir) const;
    // Creates a task's working folder empty and private (0700), its parent checked first.
    void _prepare_work_dir(const std::filesystem::path& temp_dir) const;

    // --- thread bodies
    void _process_loop();
    void _pack_worker();
    void _upload_worker();
    std::optional<UploadPackage> _pick_next_upload();

    // --- stage bodies (replaceable through StageHooks)
    void _process_task(int task_id);
    std::optional<UploadPackage> _pack_task(int task_id);
    void _upload_and_finish(const UploadPackage& pkg);

    // --- resource waits
    bool _wait_for_memory(int task_id, double timeout = 120.0, bool ram_intensive = true);
    bool _wait_for_disk_space(const std::filesystem::path& temp_dir, int task_id);
    // Grants the task a RAM working folder and reserves its estimated size until the folder is
    // removed or the reservation released; std::nullopt means: use a folder on disk.
    std::optional<std::filesystem::path> _get_ram_temp_dir(int task_id, const UploadTask& task);
    void _release_ram(int task_id);
    uint64_t _ram_reserved_outstanding() const;

    // --- task helpers
    std::optional<Json> _get_primary_provider() const;
    std::string _generate_password() const;
    std::string _generate_header() const;
    long long _get_source_size(const std::filesystem::path& path) const;
    // "" when the source cannot be read: the duplicate check is then skipped, never matched.
    std::string _compute_hash(const std::filesystem::path& path) const;

    // --- stage control
    void _set_stage(int task_id, PipelineStage stage, const QString& name);
    void _check_pause_between_stages(int task_id);
    void _check_cancel(int task_id);
    std::function<void(double)> _pack_relay(int task_id);
    std::function<void(double)> _par2_relay(int task_id);
    std::function<void(double, double)> _upload_relay(int task_id);
    // Sum of the on-disk sizes; a missing entry throws OsError.
    long long _upload_byte_sum(const std::vector<std::filesystem::path>& files) const;

    // --- failure endings shared by the stage bodies
    // Each removes the working folder first, so whoever sees the final state sees a settled task.
    // Sequential: working folder removed, stage failed, task failed, quarantine strike
    // (QUARANTINED when moved), task_failed.
    void _fail_task(int task_id, const std::string& error, const std::filesystem::path& temp_dir);
    // Pipelined pack step and upload worker: the same without the quarantine strike.
    void _fail_pack(int task_id, const std::string& error, const std::filesystem::path& temp_dir);
    void _fail_no_strike(int task_id, const std::string& error, const std::filesystem::path& temp_dir,
                         const std::string& log_line);

    // --- inject and cleanup
    // Folder source: copies into the folder (never replacing). Single file: copies into
    // <temp_dir>/inject, to be packed beside the file. Returns the copies made.
    std::vector<std::filesystem::path> _auto_inject(const UploadTask& task, const std::filesystem::path& temp_dir);
    void _cleanup(const std::filesystem::path& temp_dir, const UploadTask& task,
                  const std::vector<std::filesystem::path>& archive_parts,
                  const std::vector<std::filesystem::path>& par_files);
    void _cleanup_temp(const std::filesystem::path& temp_dir);
    // Removes every task_<n> working folder of this instance that no live worker uses, and the
    // instance folders that ended instances left behind (live instances' folders stay).
    void _sweep_work_dirs();
    // Keeps files the user must not lose (volumes of an incomplete upload, volumes kept by the
    // settings): each file is moved on its own into <base temp dir>/kept/<task name>. Whatever
    // could not be moved stays with its whole working folder, which is then moved aside (into a
    // "kept" folder beside this instance's folder, or left in place and spared by the removals of
    // this run). Returns true when every file reached the kept folder. A `password` (of volumes
    // that nothing else records) is written beside them in KEPT_PASSWORD_FILE (0600), and the log
    // line names that file.
    bool _move_to_kept(const UploadTask& task, const std::vector<std::filesystem::path>& files,
                       const std::filesystem::path& work_dir, const std::string& password = {});
    static constexpr const char* KEPT_PASSWORD_FILE = stores::KEPT_VOLUMES.secrets[0].file;

    // --- members the stage bodies use
    QueueManager* _queue;
    PipelineManager* _pipeline;
    QuarantineManager* _quarantine;
    std::filesystem::path _app_root;
    Database* _db;
    ConfigManager* _config;
    SecurityManager* _security;
    std::atomic<bool> _running{false};
    std::unique_ptr<SevenZip> _seven_zip;
    std::unique_ptr<ParPar> _parpar;
    std::unique_ptr<NativeDurudovo> _durudovo;

Q_SIGNALS:
    void task_started(int task_id);
    void task_progress(int task_id, double percent);
    void task_speed(int task_id, double bytes_per_second);
    void task_stage_changed(int task_id, QString stage);
    void task_completed(int task_id);
    void task_failed(int task_id, QString message);

private:
    void _init_wrappers();
    bool _sleep(double seconds);  // false when stopped meanwhile
    // The dispatcher's and the idle pack worker's wait: short while work is under way, long (and
    // ended by the queue's next change) while the queue offers nothing and no task runs.
    void _wait_for_work(bool idle);
    void _run_task_thread(int task_id);
    void _reap_task_threads();
    bool _has_live_task_thread(int task_id);
    // The worker lets go of a task that got no end report: back to the queue while stopping,
    // otherwise failed (a body that ends without a result must not leave the task stuck).
    void _finish_without_report(int task_id);
    void _let_go(int task_id);
    void _mark_busy(int task_id, bool busy);
    void _put_back_front(UploadPackage pkg);
    std::optional<UploadPackage> _take_package(int task_id);
    void _drop_waiting_packages();
    // Moves a working folder that still holds files to keep out of the way of every removal.
    void _set_work_dir_aside(const UploadTask& task, const std::filesystem::path& work_dir,
                             const std::string& password);

    std::unique_ptr<ConnectionBudget> _connection_budget;
    std::unique_ptr<SevenZipMutex> _sevenz_mutex;
    StageHooks _hooks;
    Timing _timing;
    std::filesystem::path _shm_path = "/dev/shm";
    Event _stop_event;
    Event _work_event;  // the queue changed (or stop): an idle dispatcher looks again

    std::mutex _lifecycle_mutex;  // start and stop
    std::optional<NamedThread> _process_thread;
    std::optional<NamedThread> _pack_thread;
    std::optional<NamedThread> _upload_thread;

    std::mutex _threads_mutex;  // guards _task_threads and _busy
    std::map<int, NamedThread> _task_threads;
    std::multiset<int> _busy;  // ids whose working folder a live worker uses

    // Pipelined mode.
    std::mutex _pkg_lock;
    std::deque<UploadPackage> _upload_packages;
    Event _pkg_event;

    mutable std::mutex _ram_mutex;
    std::map<int, uint64_t> _ram_reserved;  // task id -> estimated bytes in RAM

    mutable std::mutex _work_mutex;
    std::map<std::filesystem::path, std::unique_ptr<InstanceFolder>> _instances;  // base -> our folder
    std::set<std::filesystem::path> _spared;  // working folders left in place: never removed by us
};

}  // namespace nimbex
