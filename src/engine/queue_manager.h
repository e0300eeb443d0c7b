#pragma once
// The upload queue: every task record with its state, the queue order, the tasks being
// processed, the global pause and single-task mode, and the queue statistics.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QVariantMap>

namespace nimbex {

enum class TaskStatus {
    PENDING,
    WAITING,
    PACKING,
    GENERATING_PAR2,
    UPLOADING,
    COMPLETED,
    DUPLICATE,
    FAILED,
    PAUSED,
    QUARANTINED,
    CANCELLED,
};

// "pending", "waiting", "packing", "par2", "uploading", "completed", "duplicate", "failed",
// "paused", "quarantined", "cancelled".
const char* to_string(TaskStatus status);
std::optional<TaskStatus> task_status_from_string(std::string_view text);

// A plain copy of a task for readers on other threads and the pages.
struct UploadTaskSnapshot {
    int id = 0;
    std::filesystem::path source_path;
    std::string original_name;
    long long file_size = 0;
    TaskStatus status = TaskStatus::PENDING;
    double progress = 0.0;
    double speed_bps = 0.0;
    int retry_count = 0;
    std::string error_message;
    std::optional<std::vector<std::string>> newsgroups;
    double created_at = 0.0;
    bool _paused = false;
    bool _cancelled = false;
    bool _pause_requested = false;
    std::optional<std::string> _header_name;
    std::optional<std::string> _password;
};

// One queued upload. The record is shared (the queue hands out the live record); every field
// that changes after construction is atomic or behind the record's own small lock, so no
// thread ever sees a half-written value. Fields set at construction never change.
class UploadTask {
public:
    UploadTask() : created_at(now_seconds()) {}

    int id = 0;
    std::filesystem::path source_path;
    std::string original_name;
    long long file_size = 0;
    std::atomic<TaskStatus> status{TaskStatus::PENDING};
    std::atomic<double> progress{0.0};
    std::atomic<double> speed_bps{0.0};
    std::atomic<int> retry_count{0};
    std::string header_name;              // declared; nothing uses it
    std::string password;                 // declared; nothing uses it
    std::optional<std::string> nzb_path;  // declared; nothing uses it
    std::optional<long long> db_id;       // declared; nothing uses it
    std::optional<std::vector<std::string>> newsgroups;
    // Set for an item that a watch folder reported: the watch folder.
    std::optional<std::filesystem::path> watch_root;
    double created_at;
    std::atomic<bool> _paused{false};
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _pause_requested{false};
    // Set by the upload stage: transfer seconds and average bytes per second of this task's upload.
    std::atomic<double> _upload_elapsed{0.0};
    std::atomic<double> _final_speed_bps{0.0};

    std::string error_message() const;
    void set_error_message(std::string text);
    // Set by the stage bodies after a successful upload; absent until then.
    std::optional<std::string> _header_name() const;
    void set_header_name(std::string text);
    std::optional<std::string> _password() const;
    void set_password(std::string text);

    UploadTaskSnapshot snapshot() const;

    static double now_seconds();

private:
    mutable std::mutex _text_mutex;
    std::string _error_message;
    std::optional<std::string> _header_name_v;
    std::optional<std::string> _password_v;
};

using UploadTaskPtr = std::shared_ptr<UploadTask>;

// The fields `update_task` may set; unset members are left alone.
struct TaskFields {
    std::optional<TaskStatus> status = std::nullopt;
    std::optional<double> progress = std::nullopt;
    std::optional<double> speed_bps = std::nullopt;
};

class QueueManager : public QObject {
    Q_OBJECT
public:
    explicit QueueManager(int max_concurrent = 1);
    ~QueueManager() override;

    // --- task table
    // `watch_root`: the watch folder the item was found in, for items a watch folder reported;
    // links inside such an item are checked against it before packing.
    int add_task(const std::filesystem::path& source_path, long long file_size = 0,
                 std::optional<std::vector<std::string>> newsgroups = std::nullopt,
                 std::optional<std::filesystem::path> watch_root = std::nullopt);
    UploadTaskPtr get_task(int task_id) const;
    std::vector<UploadTaskPtr> get_all_tasks() const;
    std::vector<UploadTaskSnapshot> get_all_snapshots() const;
    // Copies of the first `limit` tasks in queue order; `total` receives the number of all tasks.
    std::vector<UploadTaskSnapshot> get_snapshots(size_t limit, size_t& total) const;
    void update_task(int task_id, const TaskFields& fields);

    // --- state changes and controls
    // A worker takes the task: it counts against the limit and is held until the worker lets go
    // (an end report or release_task). False, and nothing changed, when another worker holds it:
    // the caller must then not run it.
    bool mark_active(int task_id);
    void mark_completed(int task_id);
    void mark_failed(int task_id, const std::string& error = {});
    void mark_duplicate(int task_id);
    // The worker let go without an end report (it ended on a pause interrupt, or the processor stopped).
    void release_task(int task_id);
    // The pause between stages: the task leaves the active set while its worker waits (still held),
    // and comes back when the worker continues.
    void deactivate(int task_id);
    void reactivate(int task_id);
    bool is_held(int task_id) const;
    bool is_active(int task_id) const;
    size_t active_count() const;

    void pause_task(int task_id);
    void resume_task(int task_id);
    void prioritize_task(int task_id);
    void remove_task(int task_id);
    void remove_selected(const std::vector<int>& task_ids);
    void start_single_task(int task_id);
    std::optional<int> single_task_id() const;

    // --- scheduling, pause, statistics
    std::vector<int> get_next_tasks() const;
    std::optional<int> get_next_pending() const;
    void global_pause();
    void global_resume();
    bool is_globally_paused() const { return _global_pause.load(); }
    void set_concurrency(int max_concurrent);
    int max_concurrent() const { return _max_concurrent.load(); }
    QVariantMap get_stats() const;

Q_SIGNALS:
    void task_added(int task_id);
    void task_updated(int task_id);
    void task_removed(int task_id);
    void queue_stats_changed(QVariantMap stats);
    void global_paused(bool paused);

private:
    // Signals collected under the lock and sent after it is released, in order.
    using Emits = std::vector<std::function<void()>>;
    void _run(Emits& emits);
    void _check_single_task_done_locked(int task_id, Emits& emits);
    void _end_single_task_mode_locked(int task_id, Emits& emits);  // removal of the single task
    bool _startable_locked(int task_id) const;
    void _move_to_front_locked(int task_id);
    void _emit_stats(Emits& emits, bool throttled = false);
    void _emit_stats_now();
    void _end_report(int task_id, const std::function<void(UploadTask&)>& apply);

    mutable std::mutex _lock;
    std::map<int, UploadTaskPtr> _tasks;
    std::deque<int> _queue;
    std::set<int> _active;
    std::set<int> _held;
    std::atomic<int> _max_concurrent;
    std::atomic<bool> _global_pause{true};
    std::optional<int> _single_task_id;
    bool _pause_before_single = true;
    int _next_id = 1;

    // Statistics throttle for progress reports: at most one emission per interval.
    std::mutex _stats_mutex;
    std::chrono::steady_clock::time_point _last_stats{};
    bool _stats_timer_pending = false;
};

}  // namespace nimbex
