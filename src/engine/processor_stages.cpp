#include "src/engine/processor_stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/engine/disk_guard.h"
#include "src/engine/io_protection.h"
#include "src/engine/native_durudovo.h"
#include "src/engine/quarantine.h"
#include "src/engine/watchdog_manager.h"
#include "src/utils/data_stores.h"
#include "src/utils/mapping_output.h"
#include "src/utils/nzb_handler.h"
#include "src/utils/os_error.h"
#include "src/utils/password_tags.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/wrappers/parpar_wrapper.h"
#include "src/wrappers/seven_zip.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

std::mutex g_timing_mutex;
ProcessorStages::Timing g_timing;

std::mutex g_nzb_mutex;
std::set<fs::path> g_nzb_reserved;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string task_prefix(bool pipelined, int task_id) {
    return (pipelined ? "[PIPE] Task #" : "Task #") + std::to_string(task_id);
}

// Settings readers that accept what a hand-edited settings file may hold.
std::string text_of(const Json& v, const std::string& def) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return def;
    return v.dump();
}

std::optional<long long> int_of(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) {
        try {
            size_t used = 0;
            const long long n = std::stoll(v.get<std::string>(), &used);
            if (used == v.get<std::string>().size()) return n;
        } catch (...) {
        }
    }
    return std::nullopt;
}

long long int_or(const Json& v, long long def) { return int_of(v).value_or(def); }

bool flag_of(const Json& v, bool def) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return def;
}

Json provider_value(const Json& provider, const char* key, const Json& def) {
    if (!provider.is_object()) return def;
    auto it = provider.find(key);
    if (it == provider.end() || it->is_null()) return def;
    return *it;
}

using text::trim;

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// Sum of the sizes of the files that exist; a missing one counts 0.
long long existing_size(const std::vector<fs::path>& files) {
    long long total = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto n = fs::file_size(f, ec);
        if (!ec) total += static_cast<long long>(n);
    }
    return total;
}

// The nearest existing folder at or above `p` (the disk guard measures a file system by a path
// that exists).
fs::path existing_ancestor(fs::path p) {
    std::error_code ec;
    while (!p.empty() && !fs::exists(p, ec)) {
        const fs::path parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    return p.empty() ? fs::path("/") : p;
}

// Ends a run when the processor is stopping: the task goes back to the queue untouched.
void check_stop(const Processor& p, int task_id) {
    if (!p._running.load()) throw Processor::_PauseInterrupt("Task #" + std::to_string(task_id) + " stopped.");
}

// The run-time values of one task run.
struct Run {
    Processor& p;
    int task_id;
    bool pipelined;
    UploadTaskPtr task;
    std::string password;
    std::string header_name;
    int niceness = 0;
    fs::path data_dir;
    fs::path temp_dir;  // empty until chosen
    fs::path nzb_output_dir;
    bool ram_mode_active = false;
    std::string file_hash;
    std::vector<fs::path> archive_parts;
    std::vector<fs::path> par_files;
    std::vector<std::string> newsgroups;

    std::string prefix() const { return task_prefix(pipelined, task_id); }
};

// --------------------------------------------------------------------------------- set-up

// Steps 1-2 of the set-up; false when the run ends here.
bool lookup_and_provider(Run& r) {
    r.task = r.p._queue->get_task(r.task_id);
    if (!r.task) return false;
    if (!r.p._get_primary_provider()) {
        const std::string text =
            "⚠ Kein Upload-Provider verfügbar. Bitte einen Provider auf 'Upload' oder 'Beides' einstellen.";
        processor_log().warning("{}: {}", r.prefix(), text);
        r.p._queue->mark_failed(r.task_id, text);
        Q_EMIT r.p.task_failed(r.task_id, q(text));
        Q_EMIT r.p.task_stage_changed(r.task_id, QStringLiteral("Kein Provider"));
        return false;
    }
    return true;
}

std::optional<fs::path> ram_dir(Run& r) {
    return r.p._get_ram_temp_dir(r.task_id, *r.task);
}

void choose_temp_dir(Run& r) {
    Processor& p = r.p;
    r.niceness = static_cast<int>(int_or(p._get_config("process_niceness", 0), 0));
    r.data_dir = p._data_dir();
    const bool ram_only = flag_of(p._get_config("ram_only_mode", false), false);
    const fs::path disk_temp = p._disk_work_dir(r.task_id);
    fs::path chosen = disk_temp;
    if (flag_of(p._get_config("ram_mode_enabled", false), false)) {
        if (!p._ram_root_ok()) {
            // Refused with its WARNING: waiting would not change whose folder it is.
        } else if (auto ram = ram_dir(r)) {
            chosen = *ram;
            r.ram_mode_active = true;
            processor_log().info("{}: RAM mode active → {}", r.prefix(), ram->string());
        } else if (!ram_only) {
            if (r.pipelined)
                processor_log().info("[PIPE] Task #{}: RAM insufficient, using disk → {}", r.task_id,
                                     disk_temp.string());
            else
                processor_log().warning("Task #{}: RAM mode unavailable, falling back to disk.", r.task_id);
        } else {
            processor_log().info("{}: RAM-Only mode — waiting for RAM...", r.prefix());
            Q_EMIT p.task_stage_changed(r.task_id, QStringLiteral("Warte auf RAM..."));
            const ProcessorStages::Timing t = ProcessorStages::timing();
            const auto start = Clock::now();
            bool granted = false;
            while (p._running.load()) {
                // Sleep in short steps so a stop is seen quickly.
                const auto wake = Clock::now() + std::chrono::duration<double>(t.ram_poll);
                while (p._running.load() && Clock::now() < wake)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!p._running.load()) break;
                p._check_cancel(r.task_id);
                if (auto ram = ram_dir(r)) {
                    chosen = *ram;
                    r.ram_mode_active = true;
                    granted = true;
                    processor_log().info("{}: RAM freed → {}", r.prefix(), ram->string());
                    break;
                }
                if (seconds_since(start) > t.ram_timeout)
                    throw _NoStrikeError("Nicht genug RAM für Task #" + std::to_string(r.task_id) +
                                             " (RAM-Only aktiv, kein Disk-Fallback)");
            }
            if (!granted) throw std::runtime_error("Processor stopped while waiting for RAM");
        }
    }
    r.temp_dir = chosen;
    // Emptied and private: volumes left by an earlier run of this task are never posted.
    p._prepare_work_dir(r.temp_dir);
}

// Set-up after the started signal (steps 3-13).
void setup(Run& r) {
    Processor& p = r.p;
    Q_EMIT p.task_started(r.task_id);
    if (r.pipelined)
        processor_log().info("[PIPE] Packing task #{}: {}", r.task_id, r.task->original_name);
    else
        processor_log().info("Processing task #{}: {}", r.task_id, r.task->original_name);
    r.password = p._generate_password();
    r.header_name =
        flag_of(p._get_config("header_obfuscation", true), true) ? p._generate_header() : r.task->original_name;
    choose_temp_dir(r);
    if (!r.pipelined) {
        r.nzb_output_dir = r.data_dir / stores::UPLOAD_NZBS.name;
        std::error_code ec;
        fs::create_directories(r.nzb_output_dir, ec);
        if (ec) throw OsError(ec.value(), r.nzb_output_dir.string());
    }
}

// --------------------------------------------------------------------------------- pre-pack

// False when the task is a duplicate (the run ends).
bool pre_pack(Run& r) {
    Processor& p = r.p;
    const UploadTask& task = *r.task;
    p._set_stage(r.task_id, PipelineStage::IO_CHECK, QStringLiteral("I/O Check"));
    if (!r.pipelined) p._queue->update_task(r.task_id, {.status = TaskStatus::WAITING});
    if (flag_of(p._get_config("io_protection_enabled", true), true)) {
        if (paths::is_dir(task.source_path))
            IOProtection::check_directory_ready(task.source_path);
        else
            IOProtection::check_file_ready(task.source_path);
        if (!r.pipelined) processor_log().info("Task #{}: I/O check passed.", r.task_id);
    } else if (!r.pipelined) {
        processor_log().info("Task #{}: I/O protection disabled, skipping.", r.task_id);
    }
    p._check_pause_between_stages(r.task_id);
    check_stop(p, r.task_id);

    p._set_stage(r.task_id, PipelineStage::DUPE_CHECK, QStringLiteral("Dupe Check"));
    r.file_hash = p._compute_hash(task.source_path);
    // No fingerprint (nothing readable): nothing to compare, so never a duplicate.
    if (!r.file_hash.empty() && p._db && p._db->is_duplicate(r.file_hash, task.original_name) &&
        !flag_of(p._get_config("force_reupload", false), false)) {
        processor_log().info("{}: Duplicate detected, skipping.", r.prefix());
        p._cleanup_temp(r.temp_dir);  // still empty: nothing of the run is left behind
        p._queue->mark_duplicate(r.task_id);
        Q_EMIT p.task_stage_changed(r.task_id, QStringLiteral("Duplicate"));
        return false;
    }

    p._set_stage(r.task_id, PipelineStage::AUTO_INJECT, QStringLiteral("Auto-Inject"));
    p._auto_inject(task, r.temp_dir);

    if (r.pipelined) {
        if (flag_of(p._get_config("disk_guard_enabled", true), true) && !r.ram_mode_active) {
            if (!p._wait_for_disk_space(r.temp_dir, r.task_id))
                throw std::runtime_error("Disk emergency — aborting task.");
        }
        if (!p._wait_for_memory(r.task_id, 120.0, r.ram_mode_active))
            throw std::runtime_error("Memory emergency — aborting task.");
    }
    check_stop(p, r.task_id);
    return true;
}

// --------------------------------------------------------------------------------- pack

// A copy of a regular file read through a descriptor that never follows a link.
void copy_regular_file(const fs::path& src, const fs::path& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) throw OsError::from_errno(src);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        throw OsError(EINVAL, src.string());
    }
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        throw OsError(err, dst.string());
    }
    std::vector<char> buf(1 << 20);
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) err = errno;
            break;
        }
        for (ssize_t done = 0; done < n && !err;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) err = errno;
            else done += w;
        }
        if (err) break;
    }
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (err) throw OsError(err, dst.string());
}

// What 7-Zip packs: the source itself, or, when inject copies of a single-file source lie in
// the working folder, a folder holding the file and the copies. A watch-folder item that is a
// link is packed from its target, which must still lie inside the watch folder.
fs::path pack_source(Run& r, bool watch_item) {
    const UploadTask& task = *r.task;
    fs::path source = task.source_path;
    if (watch_item && paths::is_symlink(source)) {
        std::error_code ec;
        source = fs::canonical(task.source_path, ec);
        if (ec) throw OsError(ec.value(), task.source_path.string());
        const fs::path root = fs::canonical(*task.watch_root, ec);
        if (ec || source == root || !paths::is_inside(source, root))
            throw _NoStrikeError("Not uploaded: " + paths::name(task.source_path) +
                                 " is a link that points outside the watch folder");
    }
    const fs::path inject = r.temp_dir / "inject";
    if (paths::is_dir(source) || !paths::is_dir(inject)) return source;
    std::error_code ec;
    if (fs::is_empty(inject, ec)) return source;
    const std::string name = paths::safe_component(paths::stem(task.original_name)).value_or("files");
    const fs::path stage = r.temp_dir / "pack" / name;
    ensure_private_dir(r.temp_dir / "pack");
    ensure_private_dir(stage);
    for (const auto& entry : fs::directory_iterator(inject)) paths::move_path(entry.path(), stage / entry.path().filename());
    const fs::path entry = stage / paths::name(task.source_path);
    if (!watch_item) {
        // 7-Zip stores the content behind a link, so the (possibly large) file is not copied.
        fs::create_symlink(fs::absolute(source), entry);
    } else if (::link(source.c_str(), entry.c_str()) != 0) {
        // 7-Zip follows no link in a watch-folder item: the file goes in as a hard link (which
        // never follows a link either), else as a copy.
        copy_regular_file(source, entry);
    }
    return stage;
}

// Every link inside a watch-folder item must come back as the same link from its archive: a
// relative link to a place below it inside the item. One that leads out of the watch folder is
// refused as the watch folder's rule, without a quarantine strike; one that leads elsewhere in the
// watch folder, or that 7-Zip would not restore, makes the item what it cannot be: its own
// failure, which counts a strike.
void check_watch_links(const Run& r) {
    const UploadTask& task = *r.task;
    if (!task.watch_root) return;
    const auto bad = watch_item_bad_link(task.source_path, *task.watch_root);
    if (!bad) return;
    const fs::path rel = bad->link.lexically_relative(task.source_path.parent_path());
    const std::string shown = rel.empty() ? bad->link.string() : rel.string();
    switch (bad->fault) {
        case ItemLink::Fault::OutsideWatchFolder:
            throw _NoStrikeError("Not uploaded: the link " + shown + " points outside the watch folder");
        case ItemLink::Fault::OutsideItem:
            throw std::runtime_error("Not uploaded: the link " + shown + " points outside its item, to " +
                                     bad->shown.string() + " in the watch folder");
        case ItemLink::Fault::NotRestorable:
            throw std::runtime_error("Not uploaded: the link " + shown + " is written as \"" + bad->shown.string() +
                                     "\", which 7-Zip does not restore (only a relative link to a place below "
                                     "its own folder)");
    }
}

void pack(Run& r) {
    Processor& p = r.p;
    p._set_stage(r.task_id, PipelineStage::PACKING, QStringLiteral("Packing"));
    p._queue->update_task(r.task_id, {.status = TaskStatus::PACKING});
    if (!r.pipelined && flag_of(p._get_config("disk_guard_enabled", true), true)) {
        // A RAM working folder was admitted by its own check; the guard watches the disk that
        // holds the working folders.
        const fs::path measured = p._is_ram_work_dir(r.temp_dir) ? existing_ancestor(p._base_temp_dir()) : r.temp_dir;
        const DiskGuard guard(measured,
                              GuardNumber::from_json(p._get_config("disk_guard_min_free_gb", DISK_GUARD_DEFAULT_FREE_GB),
                                                     DISK_GUARD_DEFAULT_FREE_GB),
                              GuardNumber::from_json(p._get_config("disk_emergency_percent", DISK_EMERGENCY_PERCENT),
                                                     DISK_EMERGENCY_PERCENT));
        const DiskStatus st = guard.check();
        if (st.emergency) throw _NoStrikeError("Disk emergency — aborting: " + st.message);
        if (!st.can_pack) throw _NoStrikeError("Insufficient disk space — aborting: " + st.message);
    }
    SevenZip::Options o;
    o.method = text_of(p._get_config("compression_method", "LZMA2"), "LZMA2");
    o.compression_level = static_cast<int>(int_or(p._get_config("compression_level", 0), 0));
    o.dictionary_size = text_of(p._get_config("dictionary_size", "32m"), "32m");
    o.word_size = static_cast<int>(int_or(p._get_config("word_size", 32), 32));
    o.solid_blocks = flag_of(p._get_config("solid_archive", true), true);
    o.part_size_mb = int_of(p._get_config("custom_part_size_mb"));
    o.part_count = int_of(p._get_config("part_count_divider"));
    o.archive_name = r.header_name;
    o.encrypt_headers = true;
    o.progress_callback = p._pack_relay(r.task_id);
    o.niceness = r.niceness;
    o.stop_requested = [&p] { return !p._running.load(); };

    const bool watch_item = r.task->watch_root.has_value();
    o.store_links = watch_item;
    SevenZipMutex& mutex = p.sevenz_mutex();
    if (mutex.is_locked())
        processor_log().info("{}: Waiting for 7zip (held by {})...", r.prefix(), mutex.owner().value_or("unknown"));
    const std::string owner = (r.pipelined ? "pipe-pack-" : "upload-pack-") + std::to_string(r.task_id);
    const ProcessorStages::Timing t = ProcessorStages::timing();
    if (!mutex.acquire(owner, r.pipelined ? t.lock_timeout_pipelined : t.lock_timeout_sequential))
        throw _NoStrikeError("7zip mutex timeout — could not acquire lock for packing");
    try {
        // Checked right before 7-Zip runs, which then stores any link as a link.
        check_watch_links(r);
        const fs::path source = pack_source(r, watch_item);
        r.archive_parts = p._seven_zip->compress(source, r.temp_dir, r.password, o);
    } catch (...) {
        mutex.release();
        throw;
    }
    mutex.release();
    processor_log().info("{}: Packed → {} parts", r.prefix(), r.archive_parts.size());
    p._check_pause_between_stages(r.task_id);
    check_stop(p, r.task_id);
}

// --------------------------------------------------------------------------------- PAR2

void par2(Run& r) {
    Processor& p = r.p;
    if (r.pipelined && !p._wait_for_memory(r.task_id, 120.0, r.ram_mode_active))
        throw std::runtime_error("Memory emergency — aborting task.");
    p._set_stage(r.task_id, PipelineStage::PAR2, QStringLiteral("Generating PAR2"));
    p._queue->update_task(r.task_id, {.status = TaskStatus::GENERATING_PAR2});
    ParPar::Options o;
    o.redundancy_percent = static_cast<int>(int_or(p._get_config("par_redundancy", 10), 10));
    const Json block = p._get_config("par_block_size");
    if (block.is_number()) o.block_size = int_or(block, 0);
    else if (block.is_string() && !block.get<std::string>().empty()) o.block_size = block.get<std::string>();
    o.distribution = text_of(p._get_config("par_distribution", "pow2"), "pow2");
    o.threads = static_cast<int>(int_or(p._get_config("par_threads", 0), 0));
    o.progress_callback = p._par2_relay(r.task_id);
    o.niceness = r.niceness;
    o.stop_requested = [&p] { return !p._running.load(); };
    r.par_files = p._parpar->generate(r.archive_parts, r.temp_dir, o);
    processor_log().info("{}: PAR2 → {} recovery files", r.prefix(), r.par_files.size());
    p._check_pause_between_stages(r.task_id);
    check_stop(p, r.task_id);
}

// --------------------------------------------------------------------------------- upload

struct UploadOutcome {
    fs::path nzb_dir;
    fs::path nzb_path;  // planned (untagged) path
    UploadResult result;
    long long total_size = 0;
};

// The provider the upload goes to, looked up again: it may have been removed or changed while the
// task was packed (the settings' doing, not the item's).
Json upload_provider(Processor& p) {
    std::optional<Json> provider;
    try {
        provider = p._get_primary_provider();
    } catch (const std::exception& e) {
        throw _NoStrikeError(e.what());
    }
    if (!provider) throw _NoStrikeError("No Usenet provider configured.");
    return *provider;
}

// The NZB folder: the setting's, else the run's default; created when the run does not own it.
fs::path upload_nzb_dir(Run& r) {
    const std::string nzb_setting = text_of(r.p._get_config(stores::UPLOAD_NZBS.setting, ""), "");
    const fs::path dir = !nzb_setting.empty() ? fs::path(nzb_setting)
                         : r.pipelined        ? r.data_dir / stores::UPLOAD_NZBS.name
                                              : r.nzb_output_dir;
    if (r.pipelined || !nzb_setting.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw OsError(ec.value(), dir.string());
    }
    return dir;
}

// The engine's arguments for posting `files` to `provider` (all but the NZB path).
UploadArgs upload_args(Run& r, const Json& provider, const std::vector<fs::path>& files) {
    Processor& p = r.p;
    const long long article_size = int_or(p._get_config("article_size", 768000), 768000);
    if (!r.pipelined) {
        r.newsgroups = ProcessorStages::_resolve_newsgroups(r.task->newsgroups,
                                                            p._get_config("newsgroups", "alt.binaries.boneless"));
        processor_log().info("Task #{}: Newsgroups → {}", r.task_id, join(r.newsgroups, ","));
    }
    const bool ssl = flag_of(provider_value(provider, "ssl", true), true);
    const long long check_conns = int_or(p._get_config("durudovo_check_connections", 0), 0);
    const Json host_v = provider_value(provider, "host", nullptr);
    const long long connections = int_or(provider_value(provider, "connections", 10), 10);
    if (!r.pipelined) {
        processor_log().info(
            "Task #{}: Provider: {} | Connections: {} | Article size: {} | SSL: {} | Check connections: {}", r.task_id,
            host_v.is_null() ? std::string("None") : text_of(host_v, ""), connections, article_size,
            ssl ? "True" : "False", check_conns);
    }
    UploadArgs a;
    a.input_files = files;
    a.host = text_of(host_v, "");
    a.port = static_cast<int>(int_or(provider_value(provider, "port", 563), 563));
    a.username = text_of(provider_value(provider, "username", ""), "");
    a.password = text_of(provider_value(provider, "password", ""), "");
    a.ssl = ssl;
    a.connections = static_cast<int>(connections);
    a.provider_usage = text_of(provider_value(provider, "usage", "both"), "both");
    a.newsgroups = r.newsgroups;
    a.article_size = article_size;
    a.random_email = flag_of(p._get_config("durudovo_random_email", true), true);
    if (!a.random_email) {
        a.from_email = text_of(p._get_config("durudovo_from_email", ""), "");
        a.poster_name = text_of(p._get_config("durudovo_poster_name", ""), "");
    }
    a.check_retries = static_cast<int>(check_conns);
    if (auto limit = int_of(provider_value(provider, "speed_limit_kbps", nullptr))) a.speed_limit = *limit;
    a.progress_callback = p._upload_relay(r.task_id);
    a.niceness = r.pipelined ? static_cast<int>(int_or(p._get_config("process_niceness", 0), 0)) : r.niceness;
    // A quit ends the posting between articles; the task comes back as pending.
    a.stop_requested = [&p] { return !p._running.load(); };
    return a;
}

// The posted count on the task's row, the program log line, and the task's speed and time.
void report_upload(Run& r, const UploadOutcome& out, double elapsed) {
    Processor& p = r.p;
    const UploadResult& res = out.result;
    Q_EMIT p.task_stage_changed(
        r.task_id, q(res.complete() ? fmt::format("✅ Upload: {}/{} Artikel", res.posted, res.total_segments)
                                    : fmt::format("⚠ Upload: {}/{} Artikel (unvollständig!)", res.posted,
                                                  res.total_segments)));
    const double mb = static_cast<double>(out.total_size) / 1048576.0;
    if (elapsed > 0) {
        if (r.pipelined)
            processor_log().info("[PIPE] Task #{}: Upload done ({:.1f} MB in {:.1f}s)", r.task_id, mb, elapsed);
        else
            processor_log().info("Task #{}: Upload complete. ({:.1f} MB in {:.1f}s)", r.task_id, mb, elapsed);
    } else if (!r.pipelined) {
        processor_log().info("Task #{}: Upload complete.", r.task_id);
    }
    // The engine's figures are shared by every upload on it; this call's own are measured here.
    r.task->_final_speed_bps = elapsed > 0 ? static_cast<double>(out.total_size) / elapsed : 0.0;
    r.task->_upload_elapsed = elapsed;
    Q_EMIT p.task_speed(r.task_id, 0.0);
}

// No success without the result: every article posted and the NZB written. Otherwise the files
// are kept out of the working folder and the task fails.
void require_whole_upload(Run& r, const UploadOutcome& out, const std::vector<fs::path>& files) {
    const UploadResult& res = out.result;
    const bool complete = res.complete();
    const bool nzb_written = res.nzb && paths::is_file(*res.nzb);
    if (complete && res.total_segments > 0 && nzb_written) return;
    std::vector<fs::path> keep = files;
    if (res.nzb) keep.push_back(*res.nzb);
    ProcessorStages::_release_nzb_path(out.nzb_path);
    // Out of the working folder, which the failure handling removes.
    // The volumes are encrypted with a password no NZB names: it is kept with them.
    r.p._move_to_kept(*r.task, keep, r.temp_dir, r.password);
    std::string text = fmt::format("Upload incomplete: {} of {} articles posted", res.posted, res.total_segments);
    if (complete && res.total_segments > 0) text += ", no NZB written";
    // Articles the server refused speak against the files; articles that found no
    // connection (an outage) do not.
    if (res.refused > 0) throw std::runtime_error(text);
    throw _NoStrikeError(text);
}

// The steps: the stage, the provider, the NZB path, the post, the report, the result check.
UploadOutcome upload(Run& r) {
    Processor& p = r.p;
    UploadOutcome out;
    p._set_stage(r.task_id, PipelineStage::UPLOADING, QStringLiteral("Uploading"));
    p._queue->update_task(r.task_id, {.status = TaskStatus::UPLOADING});
    std::vector<fs::path> files = r.archive_parts;
    files.insert(files.end(), r.par_files.begin(), r.par_files.end());
    UploadArgs args = upload_args(r, upload_provider(p), files);
    out.nzb_dir = upload_nzb_dir(r);
    out.nzb_path = ProcessorStages::_reserve_nzb_path(out.nzb_dir, r.task->original_name, r.password);
    args.nzb_output = out.nzb_path;
    if (r.pipelined) processor_log().info("[PIPE] Uploading task #{}: {}", r.task_id, r.task->original_name);

    out.total_size = existing_size(files);
    const auto start = Clock::now();
    Q_EMIT p.task_speed(r.task_id, 0.1);
    try {
        out.result = p._durudovo->upload(args);
    } catch (...) {
        ProcessorStages::_release_nzb_path(out.nzb_path);
        throw;
    }
    if (!out.result.complete() && !p._running.load()) {
        // Stopped, not failed: the volumes go with the working folder, the task stays pending.
        ProcessorStages::_release_nzb_path(out.nzb_path);
        check_stop(p, r.task_id);
    }
    report_upload(r, out, seconds_since(start));
    require_whole_upload(r, out, files);
    return out;
}

// --------------------------------------------------------------------------------- finishing

// The NZB named with its password, the mapping and the history row: what a finished upload stores.
void store_upload(Run& r, const UploadOutcome& up) {
    Processor& p = r.p;
    UploadTask& task = *r.task;
    fs::path final_nzb;
    try {
        final_nzb = NZBHandler::tag_with_password(*up.result.nzb, r.password, up.nzb_dir);
        processor_log().info("{}: NZB tagged → {}", r.prefix(),
                             NZBHandler::tagged_name(up.nzb_path.filename(), "***"));
    } catch (const std::exception& e) {
        ProcessorStages::_release_nzb_path(up.nzb_path);
        throw _NoStrikeError(e.what());
    }
    ProcessorStages::_release_nzb_path(up.nzb_path);
    try {
        const std::string mapping_setting = text_of(p._get_config(stores::MAPPINGS.setting, ""), "");
        const fs::path mapping_dir = mapping_setting.empty() ? r.data_dir / stores::MAPPINGS.name : fs::path(mapping_setting);
        MappingOutput::write_archive_export(mapping_dir, task.original_name, r.header_name, r.password,
                                            r.newsgroups, task.created_at, UploadTask::now_seconds(),
                                            paths::name(final_nzb));
        if (p._db) {
            const long long source_size = p._get_source_size(task.source_path);
            const long long db_id =
                p._db->add_upload(task.original_name, source_size, r.file_hash, r.header_name, r.password);
            p._db->update_upload_status(db_id, "completed", final_nzb.string());
            p._db->record_stats(source_size, true, task._upload_elapsed.load(), up.total_size);
        }
    } catch (const std::exception& e) {
        throw _NoStrikeError(e.what());
    }
}

void finish(Run& r, const UploadOutcome& up) {
    Processor& p = r.p;
    UploadTask& task = *r.task;
    // A factory reset waits for these writes and deletes them after; once it ran, nothing with the
    // password is stored again, and the NZB the run wrote goes too.
    if (!while_stores_open([&] { store_upload(r, up); })) {
        ProcessorStages::_release_nzb_path(up.nzb_path);
        std::error_code ec;
        if (up.result.nzb) fs::remove(*up.result.nzb, ec);
        throw _NoStrikeError(STORES_CLOSED_TEXT);
    }
    p._set_stage(r.task_id, PipelineStage::CLEANUP, QStringLiteral("Cleanup"));
    p._cleanup(r.temp_dir, task, r.archive_parts, r.par_files);
    Q_EMIT p.task_progress(r.task_id, 100.0);
    task.set_header_name(r.header_name);
    task.set_password(r.password);
    p._pipeline->complete_task(r.task_id);
    p._queue->mark_completed(r.task_id);
    Q_EMIT p.task_completed(r.task_id);
    if (r.pipelined)
        processor_log().info("✓ [PIPE] Task #{} completed: {} → {}", r.task_id, task.original_name, r.header_name);
    else
        processor_log().info("✓ Task #{} completed: {} → {}", r.task_id, task.original_name, r.header_name);
}


// Whether a failure speaks against the source (a quarantine strike): an unreadable item, one 7-Zip
// rejects, articles the server refuses. A server that cannot be reached or refuses the log-in, a
// full disk, a tool killed by a signal (the out-of-memory killer), the settings and the other
// waits for resources are no fault of the item.
bool source_at_fault(const std::exception& e) {
    if (dynamic_cast<const _NoStrikeError*>(&e) || dynamic_cast<const UploadConnectionError*>(&e)) return false;
    if (const auto* os = dynamic_cast<const OsError*>(&e)) return !os->disk_full();
    if (const auto* tool = dynamic_cast<const ToolError*>(&e)) return !tool->disk_full() && !tool->killed();
    return true;
}

// A run that ends because the processor stops: its folder goes, the task is left to the worker,
// which puts it back to pending. Nothing is reported.
void end_on_stop(Run& r, const std::string& why) {
    processor_log().info("{}: stopped ({}); the task stays in the queue.", r.prefix(), why);
    r.p._cleanup_temp(r.temp_dir);
}

}  // namespace

// ------------------------------------------------------------------------------------- public

void ProcessorStages::set_timing(const Timing& timing) {
    std::lock_guard lk(g_timing_mutex);
    g_timing = timing;
}

ProcessorStages::Timing ProcessorStages::timing() {
    std::lock_guard lk(g_timing_mutex);
    return g_timing;
}

std::vector<std::string> ProcessorStages::_resolve_newsgroups(const std::optional<std::vector<std::string>>& task_groups,
                                                              const Json& setting) {
    std::vector<std::string> out;
    if (task_groups)
        for (const auto& g : *task_groups)
            if (g != "__none__") out.push_back(g);
    if (!out.empty()) return out;
    std::vector<std::string> pieces;
    if (setting.is_string()) {
        const std::string s = setting.get<std::string>();
        size_t start = 0;
        while (true) {
            const size_t comma = s.find(',', start);
            pieces.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (setting.is_array()) {
        for (const auto& e : setting)
            if (e.is_string()) pieces.push_back(e.get<std::string>());
    }
    for (auto& piece : pieces) {
        std::string t = trim(piece);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

namespace {

// The item's name as the NZB's stem. The password tag follows it, and an import reads the first
// tag it meets: a tag the name's own text makes (as written or decoded) goes, so that the NZB
// always gives back this upload's password. A name that swallows the tag whatever is cut from it
// (an open "{{", a link's password, which runs to the end) gives way to a plain one.
std::string nzb_stem(const std::string& original_name, const std::string& password) {
    const std::string base = paths::safe_component(original_name).value_or("upload");
    auto reads_back = [&](const std::string& stem) {
        const pwtags::Found f = pwtags::first_password(paths::stem(NZBHandler::tagged_name(stem + ".nzb", password)));
        return f.any && f.password == text::trim(password);
    };
    if (password.empty() || reads_back(base)) return base;
    const std::string plain = paths::safe_component(text::trim(pwtags::strip(base))).value_or("upload");
    if (reads_back(plain)) return plain;
    return reads_back("upload") ? "upload" : base;
}

}  // namespace

fs::path ProcessorStages::_reserve_nzb_path(const fs::path& nzb_dir, const std::string& original_name,
                                            const std::string& password) {
    const std::string base = nzb_stem(original_name, password);
    std::lock_guard lk(g_nzb_mutex);
    for (int n = 1;; ++n) {
        const std::string stem = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        const fs::path plain = nzb_dir / (stem + ".nzb");
        const fs::path tagged = nzb_dir / NZBHandler::tagged_name(plain.filename(), password);
        std::error_code ec;
        if (g_nzb_reserved.count(plain) || fs::symlink_status(plain, ec).type() != fs::file_type::not_found ||
            fs::symlink_status(tagged, ec).type() != fs::file_type::not_found)
            continue;
        g_nzb_reserved.insert(plain);
        return plain;
    }
}

void ProcessorStages::_release_nzb_path(const fs::path& nzb_path) {
    std::lock_guard lk(g_nzb_mutex);
    g_nzb_reserved.erase(nzb_path);
}

void ProcessorStages::_process_task(Processor& p, int task_id) {
    Run r{p, task_id, false, nullptr, {}, {}, 0, {}, {}, {}, false, {}, {}, {}, {}};
    if (!lookup_and_provider(r)) return;
    try {
        setup(r);
        if (!pre_pack(r)) return;
        pack(r);
        par2(r);
        const UploadOutcome up = upload(r);
        finish(r, up);
    } catch (const Processor::_PauseInterrupt& e) {
        if (!p._running.load()) return end_on_stop(r, e.what());
        processor_log().info("Task #{} cancelled during pause.", task_id);
        p._cleanup_temp(r.temp_dir);
    } catch (const std::exception& e) {
        if (!p._running.load()) return end_on_stop(r, e.what());
        if (source_at_fault(e))
            p._fail_task(task_id, e.what(), r.temp_dir);
        else
            p._fail_no_strike(task_id, e.what(), r.temp_dir,
                              "Task #" + std::to_string(task_id) + " failed: " + e.what());
    }
}

std::optional<UploadPackage> ProcessorStages::_pack_task(Processor& p, int task_id) {
    Run r{p, task_id, true, nullptr, {}, {}, 0, {}, {}, {}, false, {}, {}, {}, {}};
    if (!lookup_and_provider(r)) return std::nullopt;
    try {
        setup(r);
        if (!pre_pack(r)) return std::nullopt;
        pack(r);
        par2(r);
        r.newsgroups =
            _resolve_newsgroups(r.task->newsgroups, p._get_config("newsgroups", "alt.binaries.boneless"));
        p._set_stage(task_id, PipelineStage::UPLOADING, QStringLiteral("Warte auf Upload..."));
        p._queue->update_task(task_id, {.status = TaskStatus::WAITING});
        return UploadPackage{task_id,       r.task,          r.temp_dir,  r.archive_parts, r.par_files,
                             r.password,    r.header_name,   r.file_hash, r.newsgroups,    r.data_dir};
    } catch (const std::exception& e) {
        if (!p._running.load()) {
            end_on_stop(r, e.what());
            return std::nullopt;
        }
        p._fail_pack(task_id, e.what(), r.temp_dir);
        return std::nullopt;
    }
}

void ProcessorStages::_upload_and_finish(Processor& p, const UploadPackage& pkg) {
    Run r{p, pkg.task_id, true, pkg.task, pkg.password, pkg.header_name, 0, pkg.data_dir, pkg.temp_dir, {}, false,
          pkg.file_hash, pkg.archive_parts, pkg.par_files, pkg.newsgroups};
    if (!r.task) throw std::runtime_error("Upload package without its task.");
    try {
        const UploadOutcome up = upload(r);
        finish(r, up);
    } catch (const std::exception& e) {
        // A stop is no failure: the worker puts the task back to pending.
        if (!p._running.load()) return end_on_stop(r, e.what());
        throw;
    }
}

Processor::StageHooks stage_body_hooks(Processor& p) {
    Processor::StageHooks h;
    h.process_task = [&p](int id) { ProcessorStages::_process_task(p, id); };
    h.pack_task = [&p](int id) { return ProcessorStages::_pack_task(p, id); };
    h.upload_and_finish = [&p](const UploadPackage& pkg) { ProcessorStages::_upload_and_finish(p, pkg); };
    return h;
}

void install_stage_bodies(Processor& p) { p.set_stage_hooks(stage_body_hooks(p)); }

}  // namespace nimbex
