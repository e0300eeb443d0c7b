#pragma once
// The stage bodies of the task processor: one task from the stability check through packing,
// PAR2, the upload, the NZB tag, the mapping export and the records to the cleanup, in the
// sequential run and in the two pipelined steps (pack, upload-and-finish). They are plugged into
// a Processor through its stage hooks (install_stage_bodies).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/engine/processor.h"
#include "src/utils/json_util.h"

namespace nimbex {

// A task failure for which the source is not to blame (7-Zip lock time-out, a failure after all
// articles were posted): the task fails without a quarantine strike.
class _NoStrikeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProcessorStages {
public:
    // Waits of the RAM-only mode and for the 7-Zip lock; tests shorten them.
    struct Timing {
        double ram_poll = 5.0;
        double ram_timeout = 30.0;  // _RAM_WAIT_TIMEOUT
        double lock_timeout_sequential = 600.0;  // 7-Zip lock
        double lock_timeout_pipelined = 30.0;
    };
    static void set_timing(const Timing& timing);
    static Timing timing();

    static void _process_task(Processor& p, int task_id);
    static std::optional<UploadPackage> _pack_task(Processor& p, int task_id);
    static void _upload_and_finish(Processor& p, const UploadPackage& pkg);

    // The task's groups without the "__none__" marker; when none is left, the setting's groups
    // (a text split at "," or a list), trimmed, empty pieces dropped.
    static std::vector<std::string> _resolve_newsgroups(const std::optional<std::vector<std::string>>& task_groups,
                                                        const Json& setting);
    // The NZB path for an upload of `original_name` in `nzb_dir` that replaces no NZB there:
    // "<name>.nzb", else "<name> (2).nzb", ... whichever has neither the plain nor the tagged
    // name taken. The name stays reserved until _release_nzb_path.
    static std::filesystem::path _reserve_nzb_path(const std::filesystem::path& nzb_dir,
                                                   const std::string& original_name, const std::string& password);
    static void _release_nzb_path(const std::filesystem::path& nzb_path);
};

// The hooks that run the bodies above on `p`.
Processor::StageHooks stage_body_hooks(Processor& p);
void install_stage_bodies(Processor& p);

}  // namespace nimbex
