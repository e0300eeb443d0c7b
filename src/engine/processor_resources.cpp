// Processor: memory and disk waits, the RAM working folder with its reservations, and the
// removal of working folders.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "src/constants.h"
#include "src/core/logging_manager.h"
#include "src/engine/disk_guard.h"
#include "src/engine/processor.h"
#include "src/utils/instance_folder.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/system_info.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

constexpr double MIB = 1048576.0;
constexpr double GIB = 1073741824.0;
constexpr uint64_t RAM_SAFETY_MARGIN = 268435456ULL;  // 256 MiB on top of the estimate
constexpr uint64_t RAM_MIN_RESERVE = 536870912ULL;    // memory that must stay available

// Rounds to the nearest whole MiB, so 1572864 bytes (1.5 MiB) shows as 2. Only log lines use it;
// no limit is compared on the rounded figure.
long long mb(uint64_t bytes) { return std::llround(double(bytes) / MIB); }
std::string gb(double bytes) { return text::fixed(bytes / GIB, 1); }

// Sum of the regular files below a folder; links are never followed, unreadable parts count 0.
uint64_t tree_size_nofollow(const fs::path& dir) {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    // An error in the walk itself ends it with the sum so far. For a grant, a sum that is too low
    // makes more of it count as unwritten, which errs towards refusing.
    for (; !ec && it != end; it.increment(ec)) {
        // Kept apart from the walk's error, so one entry that vanishes or cannot be read is
        // skipped without ending the loop.
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (!sec && fs::is_regular_file(st)) {
            const auto size = it->file_size(sec);
            if (!sec) total += size;
        }
    }
    return total;
}

// What the grants below `root` have not written yet: each grant less its folder's present size.
uint64_t unwritten(const std::map<int, uint64_t>& grants, const fs::path& root, std::optional<int> except = {}) {
    // Grants of 1000 and 400 bytes whose folders hold 300 and 600 give 700 + 0 = 700. A folder
    // that does not exist yet measures 0, so its whole grant counts.
    uint64_t outstanding = 0;
    for (const auto& [id, bytes] : grants) {
        // An empty `except` equals no id, so nothing is skipped then.
        if (id == except) continue;
        const uint64_t used = tree_size_nofollow(root / ("task_" + std::to_string(id)));
        // The test keeps the unsigned subtraction from wrapping, and a task that outgrew its grant
        // does not lower what the others still have to write.
        if (bytes > used) outstanding += bytes - used;
    }
    return outstanding;
}

// "task_<digits>" -> the id.
std::optional<int> task_folder_id(const std::string& name) {
    // At least one and at most nine digits: the largest id, 999999999, still fits an int, so the
    // loop below cannot overflow.
    if (name.size() <= 5 || name.compare(0, 5, "task_") != 0 || name.size() > 5 + 9) return std::nullopt;
    int id = 0;
    for (size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        id = id * 10 + (name[i] - '0');
    }
    return id;
}

// A folder that is really ours (not a link, our owner).
bool own_real_dir(const fs::path& p) {
    struct stat st {};
    // lstat reports a link as a link, so a link to a folder fails S_ISDIR. A path that does not
    // exist gives false as well.
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}
}  // namespace

// ---------------------------------------------------------------- memory and disk waits

bool Processor::_wait_for_memory(int task_id, double timeout, bool ram_intensive) {
    const uint64_t threshold = ram_intensive ? _MEM_WAIT_BYTES : _MEM_DISK_BYTES;
    double waited = 0.0;
    while (_running.load()) {
        const uint64_t avail = system_info().memory().available;
        // Tested before the threshold: below this level the task gives up at once instead of
        // waiting. Callers get the same false for an emergency, a stop and a timeout.
        if (avail < _MEM_EMERGENCY_BYTES) {
            processor_log().critical("Task #{}: MEMORY EMERGENCY — only {} MB free. Aborting.", task_id, mb(avail));
            return false;
        }
        if (avail >= threshold) return true;
        processor_log().warning("Task #{}: Low memory ({} MB free, need {} MB). Waiting for uploads to free memory...",
                                task_id, mb(avail), mb(threshold));
        Q_EMIT task_stage_changed(task_id, QStringLiteral("@@engine.waiting_memory"));
        if (!_sleep(_timing.resource_poll)) return false;
        waited += _timing.resource_poll;
        // Adds up the nominal poll lengths, not clock time. The 1e-9 absorbs rounding: ten steps
        // of 0.1 sum to just under 1.0 and must still reach a timeout of 1.0.
        if (waited + 1e-9 >= timeout) {
            processor_log().error("Task #{}: Memory wait timeout ({}s). Still only {} MB free.", task_id, timeout,
                                  mb(avail));
            return false;
        }
    }
    return false;
}

bool Processor::_wait_for_disk_space(const fs::path& temp_dir, int task_id) {
    const GuardNumber min_free =
        GuardNumber::from_json(_get_config("disk_guard_min_free_gb", DISK_GUARD_DEFAULT_FREE_GB), DISK_GUARD_DEFAULT_FREE_GB);
    const GuardNumber emergency =
        GuardNumber::from_json(_get_config("disk_emergency_percent", DISK_EMERGENCY_PERCENT), DISK_EMERGENCY_PERCENT);
    const DiskGuard guard(temp_dir, min_free, emergency);
    // Unlike the memory wait this one has no timeout: it ends on enough space, an emergency or a
    // stop. The pipelined run turns false into a failed pack.
    while (_running.load()) {
        const DiskStatus status = guard.check();
        if (status.emergency) return false;
        if (status.can_pack) return true;
        processor_log().info("Task #{}: Waiting for disk space ({} GB free, need {} GB)...", task_id,
                             text::fixed(status.free_gb, 1), min_free.plain());
        Q_EMIT task_stage_changed(task_id, QStringLiteral("@@engine.waiting_disk"));
        if (!_sleep(_timing.resource_poll)) return false;
    }
    return false;
}

// ---------------------------------------------------------------- RAM working folder

uint64_t Processor::_ram_reserved_outstanding() const {
    // The path is copied out under _work_mutex, which is released before _ram_mutex is taken, so
    // this method never holds both.
    fs::path inst;
    {
        std::lock_guard wk(_work_mutex);
        if (auto it = _instances.find(_ram_root()); it != _instances.end()) inst = it->second->path();
    }
    std::lock_guard lk(_ram_mutex);
    return inst.empty() ? 0 : unwritten(_ram_reserved, inst);
}

void Processor::_release_ram(int task_id) {
    std::lock_guard lk(_ram_mutex);
    _ram_reserved.erase(task_id);
}

std::optional<fs::path> Processor::_get_ram_temp_dir(int task_id, const UploadTask& task) {
    try {
        if (!paths::is_dir(_shm_path)) {
            processor_log().warning("/dev/shm not available on this system.");
            return std::nullopt;
        }
        if (task.source_path.empty()) throw std::runtime_error("task has no source path");
        uint64_t source_size = 0;
        if (paths::is_dir(task.source_path) || paths::is_file(task.source_path))
            source_size = static_cast<uint64_t>(_get_source_size(task.source_path));
        // A source path that is neither file nor folder counts as size 0 and still asks for the
        // 256 MiB margin.
        const uint64_t needed =
            static_cast<uint64_t>(double(source_size) * RAM_THRESHOLD_MULTIPLIER) + RAM_SAFETY_MARGIN;
        const auto usage = system_info().disk_usage(_shm_path);
        // Thrown only to reach the handler below, which turns every failed check into the disk
        // fallback.
        if (!usage) throw OsError(EIO, _shm_path.string());
        const fs::path root = _ram_root();
        if (!_ram_root_ok()) return std::nullopt;
        const fs::path inst = _work_root(root);

        // The check and the grant are one step: what an earlier grant has not written yet counts
        // as taken, so two tasks are never admitted on the same free space.
        std::lock_guard lk(_ram_mutex);
        // The task's own earlier grant is left out: a repeated request replaces it and must not
        // compete with itself.
        const uint64_t outstanding = unwritten(_ram_reserved, inst, task_id);
        // With 4 GiB free and another task that has written 1 of its 3 GiB, 2 GiB are outstanding
        // and 2 remain. Clamped at 0 because the values are unsigned.
        const uint64_t free = usage->free > outstanding ? usage->free - outstanding : 0;
        if (free < needed) {
            // Only this message needs our own use of the tmpfs.
            const uint64_t own_used = paths::is_dir(root) ? tree_size_nofollow(root) : 0;
            processor_log().info(
                "RAM mode: tmpfs too full for task #{} (need {} GB, free {} GB, nimbex using {} MB). → Disk fallback.",
                task_id, gb(double(needed)), gb(double(free)), mb(own_used));
            return std::nullopt;
        }
        const MemoryInfo mem = system_info().memory();
        // 5% of the total, but at least 512 MiB: with 8 GiB the minimum applies (5% is about 410
        // MiB), with 32 GiB the reserve is 1.6 GiB.
        const uint64_t reserve =
            std::max<uint64_t>(RAM_MIN_RESERVE, static_cast<uint64_t>(double(mem.total) * 0.05));
        // Files in a tmpfs occupy memory, so unwritten grants are taken off here too. Computed as
        // double because the result may drop below zero.
        const double available = double(mem.available) - double(outstanding);
        const double projected = available - double(needed);
        if (projected < double(reserve)) {
            processor_log().info(
                "RAM mode: system RAM too low for task #{} (available {} GB, need {} GB for archives + {} GB "
                "reserved). → Disk fallback.",
                task_id, gb(available), gb(double(needed)), gb(double(reserve)));
            return std::nullopt;
        }
        // The grant stays until _cleanup_temp removes the folder or a sweep finds the task no
        // longer active.
        _ram_reserved[task_id] = needed;
        processor_log().info("RAM mode: OK for task #{} — tmpfs {} GB free, system {} GB available, need {} GB",
                             task_id, gb(double(free)), gb(available), gb(double(needed)));
        // Only the path is returned; the caller creates the folder. The name must stay task_<id>:
        // unwritten() measures the grant by it and _cleanup_temp reads the id back from it.
        return inst / ("task_" + std::to_string(task_id));
    } catch (const std::exception& e) {
        processor_log().warning("RAM mode: check failed: {} → Disk fallback.", e.what());
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- working folders

void Processor::_cleanup_temp(const fs::path& temp_dir) {
    // A run that failed before choosing its folder passes an empty path.
    if (temp_dir.empty()) return;
    try {
        {
            std::lock_guard lk(_work_mutex);
            // A spared folder keeps its files and, since this returns early, its RAM grant.
            if (_spared.count(temp_dir)) return;
        }
        struct stat st {};
        if (::lstat(temp_dir.c_str(), &st) == 0) {
            paths::remove_tree(temp_dir);
            processor_log().debug("Temp directory cleaned: {}", temp_dir.string());
        }
        // Outside the lstat test on purpose: a grant whose folder was never created must be given
        // back too.
        if (_is_ram_work_dir(temp_dir)) {
            if (auto id = task_folder_id(paths::name(temp_dir))) _release_ram(*id);
        }
    } catch (...) {
    }
}

void Processor::_sweep_work_dirs() {
    // Tasks whose folders and grants must survive: those being worked on, and those packed and
    // waiting for their upload.
    std::set<int> keep;
    {
        std::lock_guard lk(_threads_mutex);
        keep.insert(_busy.begin(), _busy.end());
    }
    {
        std::lock_guard lk(_pkg_lock);
        for (const auto& pkg : _upload_packages) keep.insert(pkg.task_id);
    }
    std::set<fs::path> bases;
    bases.insert(_ram_root());
    // Without a settings store there is no data folder of ours to tidy.
    if (_config) {
        try {
            bases.insert(_base_temp_dir());
        } catch (const std::exception& e) {
            // Without the data folder the sweep still goes on with the other bases.
            processor_log().warning("Working folders: {}", e.what());
        }
    }
    std::vector<fs::path> own;
    std::set<fs::path> spared;
    {
        // Copied under the lock, so the slow removals below run without holding it.
        std::lock_guard lk(_work_mutex);
        for (const auto& [base, inst] : _instances) {
            bases.insert(base);
            own.push_back(inst->path());
        }
        spared = _spared;
    }
    // What ended instances left behind (a crash, a kill) goes; live instances keep theirs.
    for (const auto& base : bases) {
        // The RAM root must be a real folder of our own user before anything below it is removed;
        // the other bases only have to be folders.
        if (base == _ram_root() ? !own_real_dir(base) : !paths::is_dir(base)) continue;
        for (const auto& gone : InstanceFolder::sweep_orphans(base))
            processor_log().debug("Working folder of an ended instance removed: {}", gone.string());
    }
    for (const auto& dir : own) {
        if (!own_real_dir(dir)) continue;
        for (const auto& entry : paths::list_dir(dir)) {
            const auto id = task_folder_id(paths::name(entry));
            // Anything not named task_<digits> is left alone.
            if (!id || keep.count(*id) || spared.count(entry)) continue;
            if (paths::remove_tree(entry))
                processor_log().debug("Working folder removed: {}", entry.string());
            else
                processor_log().warning("Working folder could not be removed completely: {}", entry.string());
        }
    }
    std::lock_guard lk(_ram_mutex);
    // Drops the grants of tasks no longer active, so their share is free for the next request.
    // erase() returns the following element, which keeps the iterator valid.
    for (auto it = _ram_reserved.begin(); it != _ram_reserved.end();)
        it = keep.count(it->first) ? std::next(it) : _ram_reserved.erase(it);
}

}  // namespace nimbex
