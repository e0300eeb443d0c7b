#pragma once
// The download page: NZB files, web addresses and NZBLNK links become jobs of its download queue,
// which runs them one at a time on a worker thread, survives a restart in dl_queue.json, records
// each outcome and tidies up after it; an activity log shows what happens. The deliveries of the
// runs' results are the engine's DeliveryKeeper's: the page shows what it says of each and notes
// each job done once its files have landed.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QThread>
#include <QString>
#include <QVariantMap>

#include "src/app/i_download_queue_view.h"
#include "src/gui/page.h"
#include "src/gui/page_hooks.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/tabs/download_task.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTextEdit;
class QThread;
class QTimer;

namespace nimbex {

class ConnectionBudget;
class Database;
class QueueTable;
class SevenZipMutex;
class UsenetDownloader;
class WebhookDispatcher;
class DeliveryKeeper;
class DownloadThread;
struct Delivery;
struct DownloadStats;

// How a download run ended, as the page notes its job done: the run's result (`ok`, the content
// name or a marker, the first fetch's seconds and bytes) and what it delivered where.
struct RunEnd {
    enum class Outcome { Incomplete, ExtractWarn, ExtractFailed, Completed, DiskGuard, DeliveryWaiting, Failed };

    bool ok = false;
    std::string content;
    double seconds = 0.0;
    double bytes = 0.0;
    std::filesystem::path folder;     // where the run put its results
    std::vector<std::string> moved;   // the names it gave them there
    std::filesystem::path delivery;   // its delivery record, when it left one
    std::string waiting_for;          // DeliveryWaiting: DELIVERY_WAITS_FOR_ROOM or _FOLDER
    std::filesystem::path kept;       // DeliveryWaiting: where its files are
    std::vector<std::string> missing; // the items its delivery brought that are not in the folder
    size_t items = 0;                 // the items its delivery brought

    Outcome outcome() const;
};

class DownloadTab : public Page, public IDownloadQueueView, public DownloadHooks {
    Q_OBJECT
public:
    explicit DownloadTab(const PageContext& ctx, QWidget* parent = nullptr);
    ~DownloadTab() override;

    // ---- IDownloadQueueView
    bool add_nzb_file(const QString& nzb_path, const QString& output_dir = {}) override;
    std::vector<DownloadJobSnapshot> dl_snapshots() const override;
    std::optional<int> dl_active_id() const override { return _dl_active_id; }
    bool dl_queue_paused() const override { return _dl_queue_paused; }
    void toggle_queue() override { _toggle_queue(); }
    void start_queue() override { _start_queue(); }
    void start_single_task(int job_id) override { _start_single_task(job_id); }
    void remove_finished_jobs() override;
    std::vector<std::filesystem::path> queued_nzb_paths() const override;
    QObject* stats_source() override { return this; }

    // ---- DownloadHooks
    void add_nzblnk(const NzbLink& link) override;
    void set_shared_limits(ConnectionBudget* budget, SevenZipMutex* sevenz_mutex) override;
    // The keeper of the deliveries (the controller's): the page shows what it says of each, and
    // hands it the deliveries the last stop left (once, when it is set).
    void set_delivery_keeper(std::shared_ptr<DeliveryKeeper> keeper) override;

    // Quit: saves the queue file, cancels the running download, stops the keeper (no delivery
    // moves on: what is left lands at the next start) and waits for the run (bounded); the run is
    // recorded nowhere, so its job comes back waiting at the next start, unless it had begun to
    // move its results (its delivery record tells the next start). Runs once.
    void shutdown();

    // True while the queue file does not hold the queue as it stood at its last save, since
    // that save failed (the quit does not call itself clean then).
    static bool queue_unsaved();
    // Tests: called in the restore of a queue file with unusable entries, between keeping the
    // file's copy and saving the usable queue (a stop may land there).
    static std::function<void()> restore_step_hook;

    // Delays of the queue (tests shorten them): removal of a finished job, disk-guard retry and
    // the wait for a cancelled download at quit.
    int remove_delay_ms = 5000;
    int disk_retry_ms = 20000;
    int quit_wait_ms = 30000;
    // Longest wait of a fetch by web address to connect and for each stretch without data.
    std::chrono::seconds fetch_wait{30};

    // The two public NZB search sites (tests point them at local servers).
    static void set_search_sites(std::string html_base, std::string rss_base);
    static std::string html_search_base();
    static std::string rss_search_base();

    // Readers for tests and the dashboard.
    const std::vector<DownloadTask>& queue() const { return _dl_queue; }
    QueueTable* table() const { return _dl_table; }
    bool single_mode() const { return _dl_single_mode; }
    int next_id() const { return _dl_next_id; }
    bool fetch_busy() const { return _fetch_busy || !_fetch_jobs.empty(); }
    bool download_running() const { return _thread != nullptr; }
    QTimer* disk_retry_timer() const { return _disk_retry_timer; }
    std::filesystem::path queue_file() const { return _get_queue_file(); }
    // The keeper moves deliveries (cut short by the last stop, or waiting for their folder).
    bool deliveries_busy() const;

    // Display texts (static: they use no page state).
    static QString _format_dl_size(long long b);
    static QString _format_dl_speed(double total_bytes, double seconds);
    static QString _format_dl_duration(double s);
    static QString _now_str();
    static QString _live_speed_text(double bytes_per_second);
    // The row size text of a job: from the estimate, else the NZB file's own size in MB.
    static QString _size_text(long long estimate, const std::filesystem::path& nzb);
    // Sum of the "bytes" of every *segment element; 0 for anything unreadable or malformed.
    static long long _estimate_download_size(const std::filesystem::path& nzb_path);
    // The log colour of a message, by its first code point.
    static const char* _log_color(const QString& msg);

Q_SIGNALS:
    void dl_stats_updated(QVariantMap stats);

public Q_SLOTS:
    // ---- the run of the queue
    void _start_queue();
    void _toggle_queue();
    void _start_single_task(int task_id);
    void _pause_single_task(int task_id);
    void _unpause_single_task(int task_id);
    void _cancel_download();
    void _process_next();
    void _on_progress(double percent, double speed, const QString& status);
    void _on_finished(bool success, const QString& content_name, double dl_seconds, double dl_bytes);
    void _remove_from_dl_queue(int tid);

    // ---- editing
    void _remove_dl_task(int task_id);
    void _delete_selected();
    void _clear_completed_downloads();
    void _edit_task_password(int task_id);

    // ---- import
    void _add_to_queue();
    void _browse_nzb();
    void _on_nzb_changed(const QString& text);
    void _on_clipboard_changed();
    void _open_download_dir();
    // A job's context menu: its password entry above the row's own actions.
    void _dl_row_menu(int task_id, QMenu* menu);

    // One line of the activity log, coloured by its first character, shown as written.
    void _log(const QString& msg);

public:
    // ---- queue helpers other code reaches
    void _load_providers();
    Json _get_selected_provider();
    std::filesystem::path _get_nzb_cache_dir();
    // The data folder the page keeps its files in, and where imported NZBs are copied (the
    // `dl_nzb_dir` setting, else the data folder's NZB cache).
    std::filesystem::path _data_folder() const;
    std::filesystem::path _nzb_cache_folder() const;
    // True when the file now holds the queue.
    bool _save_dl_queue();
    void _restore_dl_queue();
    void _emit_dl_stats(double speed_bps = 0.0);
    void _sync_clear_btn_state();
    void _rename_nzb_to_content(const DownloadTask& task, const std::string& content_name);
    // Removes junk files among `names` in `folder` (this run's results only), never leaving
    // `output_dir` and never following a link.
    void _delete_junk_files(const std::filesystem::path& folder, const std::vector<std::string>& names,
                            const std::filesystem::path& output_dir);
    std::vector<int> provider_indices() const { return _provider_indices; }

    // ---- NZB sources (worker side: blocking, report through `log`)
    using LineFn = std::function<void(const QString&)>;
    struct FetchOutcome;
    // Fetches an NZB by web address into `tmp_dir`; the saved path or empty.
    static std::optional<std::filesystem::path> _download_nzb_url(const std::string& url, const std::filesystem::path& tmp_dir,
                                                                  const PageContext& ctx, std::vector<QString>& log,
                                                                  const std::function<bool()>& stop,
                                                                  std::chrono::seconds wait = std::chrono::seconds(30));
    static std::optional<std::filesystem::path> _search_newznab(const std::string& query, const std::string& url,
                                                               const std::string& api_key,
                                                               const std::filesystem::path& cache_dir,
                                                               const PageContext& ctx, std::vector<QString>& log,
                                                               const std::function<bool()>& stop);
    static std::optional<std::filesystem::path> _search_binsearch(const std::string& query,
                                                                 const std::filesystem::path& cache_dir,
                                                                 const PageContext& ctx, std::vector<QString>& log,
                                                                 const std::function<bool()>& stop);
    static std::optional<std::filesystem::path> _search_nzbindex(const std::string& query,
                                                                const std::filesystem::path& cache_dir,
                                                                const PageContext& ctx, std::vector<QString>& log,
                                                                const std::function<bool()>& stop);
    // The stored name of an NZB fetched by address; the file name of a search-site NZB.
    static std::string _url_file_name(const std::string& url);
    static std::string _query_file_name(const std::string& query);

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend struct DownloadTabProbe;  // tests: set queue state directly

    void _setup_ui();
    // Each card is made inside `parent`, where it stays.
    QWidget* _build_import_card(QWidget* parent);
    QWidget* _build_queue_card(QWidget* parent);
    QWidget* _build_log_card(QWidget* parent);
    void _setup_clipboard_monitor();
    void _set_drop_look(bool active);

    // Enqueue of a local NZB (steps after the fetch): true when a job was added.
    // Copies the NZB into the cache folder under a free name; `nzb` becomes the copy. Throws.
    void _copy_into_nzb_cache(std::string& nzb, const std::filesystem::path& cache);
    bool _enqueue_local(const std::string& nzb_in, const std::string& password, const std::string& output_dir_arg);
    // Fetches an NZB address on the fetch thread and queues it with `password`; `from_fields`: the
    // page's fields named it, and are emptied when they still hold it.
    void _enqueue_url(const std::string& nzb, const std::string& password, const std::string& output_dir,
                      bool from_fields);
    DownloadTask _new_task(int id, const std::string& nzb, const std::string& name, long long size,
                           const Json& provider, const std::string& output_dir, const std::string& password) const;
    std::string _default_output_dir() const;
    std::filesystem::path _get_queue_file() const;
    std::filesystem::path _dl_tmp_dir() const;
    // A tool program of the tool folder ("7zz", "parpar"), when it is there.
    std::optional<std::filesystem::path> _tool_path(const std::string& name) const;
    DownloadTask* _find(int id);
    // One saved entry as a job (added to the queue and the table). When a delivery in `ended`
    // shows it was downloaded before the last stop, the job is that delivery's (it moves its files
    // and is noted done once they land), and the delivery leaves `ended`. True for such a job.
    bool _restore_job(const Json& entry, size_t position, std::vector<Delivery>& ended);
    // Every folder a run may have used as its temporary base.
    std::vector<std::filesystem::path> _delivery_bases() const;
    // The deliveries of the restore go to the keeper, once it is there.
    void _hand_over_deliveries();
    // The keeper tells that a delivery changed: a landing notes its job done (once), a wait shows,
    // a record another taker finished ends its job as its history says.
    void _on_delivery_changed(const QString& dir);
    void _on_delivery_gone(DownloadTask& job);
    // The job to note done for a delivery no queued job stands for: from its history row that
    // waits for it, or from what a record of the version before kept of it; none when nothing is owed.
    std::optional<DownloadTask> _unqueued_job(const Delivery& d);
    // The job whose delivery is `dir`, and the delivering job with the same NZB as `nzb` into `output_dir`.
    DownloadTask* _delivering_job(const std::filesystem::path& dir);
    DownloadTask* _delivering_job_for_nzb(const std::string& nzb, const std::string& output_dir);
    // The ids a delivery record may know `nzb` by: the NZB as given, and each cached copy of it.
    std::vector<std::string> _nzb_ids(const std::string& nzb) const;
    // The row, the job's status and the log lines of a run's outcome.
    void _show_outcome(int id, DownloadTask* job, const RunEnd& end);
    // A run's end, or the landing of its delivery: its outcome shown, its job noted done once, the
    // queue file without it and its delivery record released, then what it delivered tidied.
    void _settle(int id, DownloadTask* job, const RunEnd& end);
    // The run's files wait under its delivery record: the job shows it, the history notes it.
    void _wait_for_delivery(int id, DownloadTask* job, const RunEnd& end);
    void _say_waiting(const DownloadTask& job);
    void _say_files_stay(const DownloadTask& job);
    // A download is done: its history record and statistics and its notice to the webhooks, once
    // per run (false when the history knew it already). `job` may be null (not found).
    bool _note_done(const DownloadTask* job, const RunEnd& end);
    bool _note_completed(const DownloadTask* job, const RunEnd& end);
    // Junk files of what a completed run delivered, and the NZB's name when `rename`.
    void _tidy(const DownloadTask* job, const RunEnd& end, bool rename);
    bool _record_outcome(const DownloadTask* job, const std::string& status, const std::string& content,
                         long long bytes, const std::string& error, const std::optional<DownloadStats>& stats);

    // The page's one fetch thread: jobs run in request order, one at a time, off the GUI thread.
    using FetchJob = std::function<std::function<void()>(const std::function<bool()>& stop)>;
    void _queue_fetch(FetchJob job);
    void _run_next_fetch();
    void _finish_link(const NzbLink& link, const std::optional<std::filesystem::path>& found,
                      const std::vector<QString>& lines);

    ConfigManager* _config = nullptr;
    Database* _db = nullptr;
    std::filesystem::path _app_root;
    std::filesystem::path _data_dir;
    std::unique_ptr<WebhookDispatcher> _webhooks;

    // Queue state (GUI thread only).
    std::vector<DownloadTask> _dl_queue;
    int _dl_next_id = 1;
    std::optional<int> _dl_active_id;
    bool _dl_single_mode = false;
    bool _dl_queue_paused = false;
    std::shared_ptr<UsenetDownloader> _downloader;
    QPointer<QThread> _thread;
    std::vector<int> _provider_indices;
    ConnectionBudget* _connection_budget = nullptr;
    SevenZipMutex* _sevenz_mutex = nullptr;
    QTimer* _disk_retry_timer = nullptr;
    // What the running download reported it moved, before its finish signal.
    std::filesystem::path _result_folder;
    std::vector<std::string> _result_moved;
    std::filesystem::path _result_delivery;
    std::string _result_waiting;
    std::filesystem::path _result_kept;
    std::vector<std::string> _result_missing;
    size_t _result_items = 0;
    std::shared_ptr<DeliveryKeeper> _keeper;
    // Deliveries the restore found, until the keeper takes them: (record, a job stands for it).
    std::vector<std::pair<Delivery, bool>> _found_deliveries;
    bool _shut_down = false;

    // Import state.
    QString _last_clipboard;
    std::deque<FetchJob> _fetch_jobs;
    bool _fetch_busy = false;

    // Widgets.
    QLabel* _drop_zone = nullptr;
    QLineEdit* _nzb_path = nullptr;
    QLineEdit* _password_input = nullptr;
    QPushButton* _add_btn = nullptr;
    QLabel* _speed_label = nullptr;
    QueueTable* _dl_table = nullptr;
    QPushButton* _start_btn = nullptr;
    QString _start_btn_style_start;
    QString _start_btn_style_pause;
    QPushButton* _dl_clear_done_btn = nullptr;
    QPushButton* _dl_delete_sel_btn = nullptr;
    QLabel* _status_label = nullptr;
    QTextEdit* _log_output = nullptr;
};

}  // namespace nimbex
