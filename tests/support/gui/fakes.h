#pragma once
// Fakes of what the window and its pages talk to: the controller, the admin lock, the download
// queue and the desktop. Each records what it was asked and answers from plain fields.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QVariantMap>

#include "src/app/i_admin_lock.h"
#include "src/app/i_app_controller.h"
#include "src/app/i_download_queue_view.h"
#include "src/gui/desktop_opener.h"

namespace nimbex::testing {

// A controller without an engine: add_files (skipping paths already queued), remove_task and
// remove_tasks_from_folder change `snapshots` and emit task_added and task_removed as the real one
// does; everything is recorded in `calls`.
class FakeAppController : public IAppController {
    Q_OBJECT
public:
    std::vector<std::string> calls;
    std::vector<UploadTaskSnapshot> snapshots;
    bool paused = false;
    bool snapshots_throw = false;
    ConnectionBudget* budget = nullptr;
    SevenZipMutex* sevenz = nullptr;
    IDownloadQueueView* download_target = nullptr;
    QVariantMap vpn_answer{{"available", true}, {"reason", ""}};

    // Adds a snapshot with the given status (and a name from its id).
    UploadTaskSnapshot& add_task(TaskStatus status);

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
    bool is_globally_paused() const override { return paused; }
    int remove_tasks_from_folder(const QString& folder_path) override;
    void reload_watchdog() override;
    QVariantMap vpn_can_connect() const override { return vpn_answer; }
    void vpn_connect() override;
    void vpn_disconnect() override;
    ConnectionBudget* connection_budget() override { return budget; }
    SevenZipMutex* sevenz_mutex() override { return sevenz; }
    std::shared_ptr<DeliveryKeeper> delivery_keeper() override { return keeper; }
    std::shared_ptr<DeliveryKeeper> keeper;  // none: the controller keeps no deliveries
    void set_download_target(IDownloadQueueView* target) override;

private:
    int _next_id = 1;
};

// An admin lock whose answers are plain fields.
class FakeAdminLock : public IAdminLock {
public:
    bool locked = false;
    bool password = false;
    std::vector<int> locked_tabs{7};

    bool is_locked() const override { return locked; }
    bool has_password() const override { return password; }
    std::vector<int> get_locked_tabs() const override;
    bool is_tab_locked(int page_idx) const override;
};

// A download queue that keeps the NZB files it is given; emit `dl_stats_updated` to drive readers.
class FakeDownloadQueueView : public QObject, public IDownloadQueueView {
    Q_OBJECT
public:
    std::vector<QString> added;
    std::vector<QString> added_dirs;  // the output folder given with each added file
    bool accept = true;               // false: add_nzb_file refuses every file
    std::vector<DownloadJobSnapshot> jobs;
    std::optional<int> active;
    bool paused = false;
    std::vector<std::string> calls;

    bool add_nzb_file(const QString& nzb_path, const QString& output_dir = {}) override;
    std::vector<DownloadJobSnapshot> dl_snapshots() const override { return jobs; }
    std::optional<int> dl_active_id() const override { return active; }
    bool dl_queue_paused() const override { return paused; }
    void toggle_queue() override { calls.push_back("toggle_queue"); }
    void start_queue() override { calls.push_back("start_queue"); }
    void start_single_task(int job_id) override { calls.push_back("start_single_task " + std::to_string(job_id)); }
    void remove_finished_jobs() override { calls.push_back("remove_finished_jobs"); }
    std::vector<std::filesystem::path> queued_nzb_paths() const override { return {}; }
    QObject* stats_source() override { return this; }

Q_SIGNALS:
    void dl_stats_updated(QVariantMap stats);
};

// Records what would have been opened.
class RecordingDesktopOpener : public DesktopOpener {
public:
    std::vector<std::string> opened;  // "url <u>", "folder <p>", "mail <to>|<subject>|<body>"
    bool result = true;

    bool open_url(const QUrl& url) override;
    bool open_folder(const std::filesystem::path& folder) override;
    bool open_mail(const QString& to, const QString& subject, const QString& body) override;
};

}  // namespace nimbex::testing
