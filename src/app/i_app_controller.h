#pragma once
// What the window and its pages use of the application controller. Pages hold this interface,
// never the controller's engine objects: queue state is read through value snapshots made under
// the queue's lock, so no page ever touches a task that a worker thread changes.

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "src/engine/queue_manager.h"
#include "src/utils/json_metatype.h"

namespace nimbex {

class ConnectionBudget;
class DeliveryKeeper;
class SevenZipMutex;
class IDownloadQueueView;

class IAppController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~IAppController() override = default;

    // --- upload queue
    // Queues each existing path that is not already a task; returns the new task ids in order.
    virtual std::vector<int> add_files(const QStringList& paths,
                                       const std::optional<QStringList>& newsgroups = std::nullopt) = 0;
    virtual void pause_task(int task_id) = 0;
    virtual void resume_task(int task_id) = 0;
    virtual void remove_task(int task_id) = 0;
    virtual void start_single_task(int task_id) = 0;
    virtual void pause_all() = 0;
    virtual void resume_all() = 0;
    virtual void toggle_global_pause() = 0;
    // Value copies of every task, in queue order, taken under the queue's lock.
    virtual std::vector<UploadTaskSnapshot> get_all_snapshots() const = 0;
    // Copies of the first `limit` tasks only (a page shows a few of thousands); `total` receives
    // the number of all tasks.
    virtual std::vector<UploadTaskSnapshot> get_snapshots(size_t limit, size_t& total) const {
        std::vector<UploadTaskSnapshot> all = get_all_snapshots();
        total = all.size();
        if (all.size() > limit) all.resize(limit);
        return all;
    }
    // Whether the queue still holds this task.
    virtual bool has_task(int task_id) const {
        for (const UploadTaskSnapshot& t : get_all_snapshots()) {
            if (t.id == task_id) return true;
        }
        return false;
    }
    // The task's own state now, or none when the queue no longer holds it.
    virtual std::optional<TaskStatus> task_status(int task_id) const {
        for (const UploadTaskSnapshot& t : get_all_snapshots()) {
            if (t.id == task_id) return t.status;
        }
        return std::nullopt;
    }
    virtual bool is_globally_paused() const = 0;

    // --- watch folders
    virtual int remove_tasks_from_folder(const QString& folder_path) = 0;
    virtual void reload_watchdog() = 0;

    // --- VPN guard: {available: bool, reason: text}
    virtual QVariantMap vpn_can_connect() const = 0;
    virtual void vpn_connect() = 0;
    virtual void vpn_disconnect() = 0;

    // --- shared with the download page: the budget and 7-Zip lock of the processor, or null
    // when the controller has no processor.
    virtual ConnectionBudget* connection_budget() = 0;
    virtual SevenZipMutex* sevenz_mutex() = 0;
    // The keeper of the download deliveries, which the controller stops with everything else
    // (none: the download page moves nothing that outlives its run).
    virtual std::shared_ptr<DeliveryKeeper> delivery_keeper() { return nullptr; }
    // Where feed polls hand their NZB files; null (the default) means nothing is fetched.
    // The window sets it once the download page exists; it is called on the GUI thread only.
    virtual void set_download_target(IDownloadQueueView* target) = 0;

    // --- life cycle: stops the uploads, watch folders and feed polls and waits for them (bounded),
    // and the deliveries' keeper (until no move runs); once stopped, for good. A controller
    // without work of its own has nothing to stop.
    virtual void stop() {}

Q_SIGNALS:
    void queue_stats_updated(QVariantMap stats);
    void task_added(int task_id, QString name, QString size_text);
    // Empty status, progress -1 and empty speed each mean "unchanged".
    void task_updated(int task_id, QString status, double progress, QString speed_text);
    void task_removed(int task_id);
    // Relayed from the upload queue; may be emitted on a worker thread.
    void global_paused(bool paused);
    // Keys: connected, type, ip, error, and connecting while a start is under way.
    void vpn_status_changed(QVariantMap status);
    // The post data of a finished upload and one manual forum profile, both in stored key order.
    void forum_post_queued(nimbex::Json post_data, nimbex::Json profile);
};

}  // namespace nimbex
