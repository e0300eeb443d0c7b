#pragma once
// Processing modes, the stages every upload task passes, and the per-task stage tracker.
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>

namespace nimbex {

enum class PipelineMode { SEQUENTIAL, PIPELINED };

enum class PipelineStage { IDLE, IO_CHECK, DUPE_CHECK, AUTO_INJECT, PACKING, PAR2, UPLOADING, CLEANUP, DONE, FAILED };

// "sequential" / "pipelined".
const char* to_string(PipelineMode mode);
// "idle", "io_check", ... "failed".
const char* to_string(PipelineStage stage);
// The setting `processing_mode`: exactly "pipelined" gives PIPELINED, anything else SEQUENTIAL.
PipelineMode pipeline_mode_from_setting(std::string_view value);

class PipelineManager : public QObject {
    Q_OBJECT
public:
    explicit PipelineManager(PipelineMode mode = PipelineMode::SEQUENTIAL);

    PipelineMode mode() const;
    void set_mode(PipelineMode mode);

    PipelineStage get_stage(int task_id) const;
    void set_stage(int task_id, PipelineStage stage);
    bool can_start_packing() const;
    void complete_task(int task_id);
    void fail_task(int task_id, const std::string& error = {});
    void cleanup_task(int task_id);

Q_SIGNALS:
    void stage_changed(int task_id, QString stage);
    void pipeline_error(int task_id, QString error);

private:
    mutable std::mutex _mutex;  // guards _mode and _active_stages; never held while emitting
    PipelineMode _mode;
    std::counting_semaphore<1> _pack_semaphore{1};
    std::counting_semaphore<1> _upload_semaphore{1};
    std::map<int, PipelineStage> _active_stages;
};

}  // namespace nimbex
