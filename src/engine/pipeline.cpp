/*
 * Keeps one stage per task id in a map behind a mutex and answers from that map whether another
 * task may begin packing. A task the map does not know counts as IDLE, so a fresh task and one
 * that was cleaned up look the same. Changes are made inside a short lock; signals and log lines
 * follow once it is released. Entries of finished and failed tasks stay until cleanup_task takes
 * them out.
 */
#include "src/engine/pipeline.h"

#include "src/core/logging_manager.h"

namespace nimbex {

namespace {
const Logger& log() {
    static const Logger logger("src.engine.pipeline");
    return logger;
}
}  // namespace

const char* to_string(PipelineMode mode) {
    return mode == PipelineMode::PIPELINED ? "pipelined" : "sequential";
}

const char* to_string(PipelineStage stage) {
    switch (stage) {
        case PipelineStage::IDLE: return "idle";
        case PipelineStage::IO_CHECK: return "io_check";
        case PipelineStage::DUPE_CHECK: return "dupe_check";
        case PipelineStage::AUTO_INJECT: return "auto_inject";
        case PipelineStage::PACKING: return "packing";
        case PipelineStage::PAR2: return "par2";
        case PipelineStage::UPLOADING: return "uploading";
        case PipelineStage::CLEANUP: return "cleanup";
        case PipelineStage::DONE: return "done";
        case PipelineStage::FAILED: return "failed";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new stage is left out.
    return "idle";
}

PipelineMode pipeline_mode_from_setting(std::string_view value) {
    return value == "pipelined" ? PipelineMode::PIPELINED : PipelineMode::SEQUENTIAL;
}

PipelineManager::PipelineManager(PipelineMode mode) : QObject(nullptr), _mode(mode) {}

PipelineMode PipelineManager::mode() const {
    std::lock_guard lk(_mutex);
    return _mode;
}

void PipelineManager::set_mode(PipelineMode mode) {
    {
        std::lock_guard lk(_mutex);
        _mode = mode;
    }
    log().info(std::string("Pipeline mode set to: ") + to_string(mode));
}

PipelineStage PipelineManager::get_stage(int task_id) const {
    std::lock_guard lk(_mutex);
    auto it = _active_stages.find(task_id);
    return it == _active_stages.end() ? PipelineStage::IDLE : it->second;
}

void PipelineManager::set_stage(int task_id, PipelineStage stage) {
    {
        std::lock_guard lk(_mutex);
        _active_stages[task_id] = stage;
    }
    // Emitted after the lock is gone: a directly connected slot runs on this thread and may call
    // get_stage, which would deadlock on the same mutex.
    Q_EMIT stage_changed(task_id, QString::fromLatin1(to_string(stage)));
    log().debug("Task #{} → stage: {}", task_id, to_string(stage));
}

// Looks at the stages of all known tasks, and one blocking task is enough for a no. With one task
// in UPLOADING, sequential mode answers false and pipelined mode true, which is what lets packing
// overlap an upload.
bool PipelineManager::can_start_packing() const {
    std::lock_guard lk(_mutex);
    for (const auto& [id, stage] : _active_stages) {
        (void)id;
        if (_mode == PipelineMode::SEQUENTIAL) {
            if (stage != PipelineStage::IDLE && stage != PipelineStage::DONE && stage != PipelineStage::FAILED)
                return false;
        } else {
            switch (stage) {
                case PipelineStage::PACKING:
                case PipelineStage::PAR2:
                case PipelineStage::IO_CHECK:
                case PipelineStage::DUPE_CHECK:
                case PipelineStage::AUTO_INJECT: return false;
                default: break;
            }
        }
    }
    return true;
}

// Sends no stage_changed for DONE; a listener that needs it has to go through set_stage.
void PipelineManager::complete_task(int task_id) {
    {
        std::lock_guard lk(_mutex);
        _active_stages[task_id] = PipelineStage::DONE;
    }
    log().info("Task #{} pipeline completed.", task_id);
}

void PipelineManager::fail_task(int task_id, const std::string& error) {
    {
        std::lock_guard lk(_mutex);
        _active_stages[task_id] = PipelineStage::FAILED;
    }
    // Listeners get the error text alone here, with no stage_changed for FAILED.
    Q_EMIT pipeline_error(task_id, QString::fromStdString(error));
    log().error("Task #{} pipeline failed: {}", task_id, error);
}

void PipelineManager::cleanup_task(int task_id) {
    std::lock_guard lk(_mutex);
    _active_stages.erase(task_id);
}

}  // namespace nimbex
