#pragma once
// What the window, the dashboard, the feed hand-over and the cache clearing read of the download
// page. Every call runs on the GUI thread; job state comes back as value copies.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QString>

class QObject;

namespace nimbex {

// One job of the download queue as readers see it. `status` and `progress` stay empty until the
// job has first run or reported.
struct DownloadJobSnapshot {
    int id = 0;
    std::string name;
    std::string nzb;
    long long size = 0;
    std::optional<std::string> status;
    std::optional<double> progress;
};

class IDownloadQueueView {
public:
    virtual ~IDownloadQueueView() = default;

    // Queues an NZB file; `output_dir` empty means the page's download folder. True when the NZB
    // is taken: a job was added, or the same NZB, downloaded already into the same folder, waits
    // there to land (its files are moved, not fetched again).
    virtual bool add_nzb_file(const QString& nzb_path, const QString& output_dir = {}) = 0;

    virtual std::vector<DownloadJobSnapshot> dl_snapshots() const = 0;
    virtual std::optional<int> dl_active_id() const = 0;
    virtual bool dl_queue_paused() const = 0;

    // Pause the running queue, resume a paused one, or start it.
    virtual void toggle_queue() = 0;
    virtual void start_queue() = 0;
    virtual void start_single_task(int job_id) = 0;
    // Takes finished jobs ("Completed", "Failed", "ExtractWarn") out of the queue and its table.
    virtual void remove_finished_jobs() = 0;
    // The NZB files that queued jobs still need, live and from the saved queue file.
    virtual std::vector<std::filesystem::path> queued_nzb_paths() const = 0;

    // The object that emits `dl_stats_updated(QVariantMap)` with the keys pending, completed,
    // speed_bps and remaining_bytes.
    virtual QObject* stats_source() = 0;
};

}  // namespace nimbex
