#pragma once
// The remote-input page: NZB sources that are polled rather than imported. Three sub-pages in one
// class: RSS feeds (feed list, preview of new items, manual poll), Newznab feeds (feed list,
// indexer test, manual poll) and an FTP/SFTP browser. Network work runs on GUI workers that hold
// copies of their inputs; results come back on the GUI thread as the page's signals. NZB files
// found by a poll go to the download page with the feed's own folder.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>

#include "src/gui/page.h"
#include "src/gui/page_hooks.h"
#include "src/gui/gui_worker.h"
#include "src/gui/tabs/remote_input_tab_feeds.h"
#include "src/gui/tabs/remote_input_tab_ftp_run.h"
#include "src/gui/widgets/action_table.h"
#include "src/utils/json_util.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;

namespace nimbex {

class ConfigManager;
class IDownloadQueueView;
class RemoteSession;
struct RemoteParams;
struct RemoteResult;
struct HostKeyInfo;

class RemoteInputTab : public Page, public RemoteInputHooks {
    Q_OBJECT
public:
    explicit RemoteInputTab(const PageContext& ctx, QWidget* parent = nullptr);
    ~RemoteInputTab() override;

    QList<QTimer*> pageTimers() const override;
    void set_download_view(IDownloadQueueView* view) override;
    // The feed lists and the FTP/SFTP form from the store again; the editors select nothing.
    void reload_stored() override;

    // ---- frame (remote_input_tab.cpp)
    void _save_all();
    // Hands one fetched NZB file to the download page with the feed's folder; true when a job
    // was added.
    bool _feed_to_download_queue(const QString& nzb_path, const QString& output_dir);
    // The data folder of the page's files (history, preview, NZB cache).
    std::filesystem::path _data_dir() const;

    QTabWidget* _tabs = nullptr;
    QTimer* _rss_auto_timer = nullptr;

    // ---- RSS sub-page (remote_input_tab_rss.cpp)
    QWidget* _build_rss_tab(QWidget* parent);
    void _rss_set_log(const QString& text, const QString& color = "#6688aa");
    void _refresh_rss_table();
    void _add_rss_feed();
    void _on_rss_select(int row, int col, int prev_row, int prev_col);
    void _toggle_rss_feed(int idx, bool checked);
    void _delete_rss_feed(int idx);
    void _save_rss_feeds();
    void _save_rss_feed();
    void _browse_rss_dir();
    std::filesystem::path _get_preview_file() const;
    std::filesystem::path _get_dismissed_file() const;
    void _save_rss_preview();
    void _save_rss_dismissed();
    void _restore_rss_dismissed();
    void _restore_rss_preview();
    void _rss_show_preview(int total, int new_count, const Json& items);
    void _poll_rss_now();
    void _auto_poll_rss_preview();
    void _rss_poll_done(int total, int new_count, const std::vector<remote_feeds::QueuedNzb>& nzb_paths);
    void _rss_select_all_preview();
    void _rss_download_selected();
    void _rss_remove_selected_preview();
    // Ticked rows of the preview table, in row order.
    std::vector<int> _rss_ticked_rows() const;

    ActionTable* _rss_table = nullptr;
    QLineEdit* _rss_name = nullptr;
    QLineEdit* _rss_url = nullptr;
    QLineEdit* _rss_dl_dir = nullptr;
    QSpinBox* _rss_interval = nullptr;
    QSpinBox* _rss_limit = nullptr;
    QLineEdit* _rss_name_filter = nullptr;
    QSpinBox* _rss_min_size = nullptr;
    QSpinBox* _rss_max_size = nullptr;
    QCheckBox* _rss_auto_dl = nullptr;
    QPushButton* _rss_poll_btn = nullptr;
    ActionTable* _rss_preview = nullptr;
    QLabel* _rss_log = nullptr;
    Json _rss_preview_items = Json::array();
    std::set<std::string> _rss_dismissed_guids;
    Json _rss_feeds = Json::array();
    int _rss_selected = -1;
    bool _rss_loading = false;
    std::set<std::string> _rss_previewing;  // feed addresses whose preview worker still runs

    // ---- Newznab sub-page (remote_input_tab_newznab.cpp)
    QWidget* _build_newznab_tab(QWidget* parent);
    void _nzn_set_log(const QString& text, const QString& color = "#6688aa");
    void _browse_nzn_dir();
    void _refresh_nzn_table();
    void _on_nzn_select(int row, int col, int prev_row, int prev_col);
    void _add_nzn_feed();
    void _save_nzn_feed();
    void _delete_nzn_feed(int idx);
    void _toggle_nzn_feed(int idx, bool checked);
    void _save_nzn_feeds();
    void _test_newznab();
    void _poll_newznab_now();
    void _nzn_poll_done(int total, const Json& filtered, const std::vector<remote_feeds::QueuedNzb>& nzb_paths);

    ActionTable* _nzn_table = nullptr;
    QLineEdit* _nzn_name = nullptr;
    QLineEdit* _nzn_url = nullptr;
    QLineEdit* _nzn_api_key = nullptr;
    QLineEdit* _nzn_categories = nullptr;
    QLineEdit* _nzn_dl_dir = nullptr;
    QSpinBox* _nzn_interval = nullptr;
    QSpinBox* _nzn_limit = nullptr;
    QLineEdit* _nzn_name_filter = nullptr;
    QSpinBox* _nzn_min_size = nullptr;
    QSpinBox* _nzn_max_size = nullptr;
    QCheckBox* _nzn_auto_dl = nullptr;
    QCheckBox* _nzn_auto_start = nullptr;
    QPushButton* _nzn_add_btn = nullptr;
    QPushButton* _nzn_save_btn = nullptr;
    QPushButton* _nzn_test_btn = nullptr;
    QPushButton* _nzn_poll_btn = nullptr;
    QLabel* _nzn_log = nullptr;
    Json _nzn_feeds = Json::array();
    int _nzn_selected = -1;
    bool _nzn_loading = false;

    // ---- FTP/SFTP sub-page (remote_input_tab_ftp.cpp)
    QWidget* _build_ftp_tab(QWidget* parent);
    void _ftp_pick_local_dir();
    void _ftp_set_log(const QString& text, const QString& color = "#6688aa");
    void _ftp_set_connected_ui(bool connected);
    void _ftp_do_connect();
    void _ftp_do_disconnect();
    void _test_connection(const QString& service);
    void _ftp_navigate(const std::string& path);
    void _ftp_populate_table(const std::vector<RemoteEntry>& entries);
    void _ftp_on_double_click(const QModelIndex& index);
    void _ftp_go_up();
    void _ftp_refresh_listing();
    void _ftp_download_selected();
    void _ftp_on_dl_progress(const QString& filename, qint64 done, qint64 total);
    // The question about a new SSH host key, asked on the GUI thread; true stores the key.
    bool _ask_host_key_now(const HostKeyInfo& info);
    // The known SSH host keys (data folder).
    std::filesystem::path _known_hosts_file() const;
    // Plain FTP chosen: asks whether the password may go unencrypted (true: connect).
    bool _ftp_plain_confirmed(const RemoteParams& params);
    // What a failed remote call tells the user: our own refusals in the user's language.
    QString _remote_error(const RemoteResult& r) const;

    QLineEdit* _ftp_host = nullptr;
    QSpinBox* _ftp_port = nullptr;
    QLineEdit* _ftp_user = nullptr;
    QLineEdit* _ftp_pass = nullptr;
    QCheckBox* _ftp_sftp = nullptr;
    QCheckBox* _ftp_plain = nullptr;  // plain FTP chosen: login without TLS where the server has none
    QLineEdit* _ftp_path = nullptr;
    QPushButton* _ftp_connect_btn = nullptr;
    QPushButton* _ftp_disconnect_btn = nullptr;
    QPushButton* _ftp_test_btn = nullptr;
    QPushButton* _ftp_up_btn = nullptr;
    QPushButton* _ftp_refresh_btn = nullptr;
    QLabel* _ftp_cwd_label = nullptr;
    ActionTable* _ftp_file_table = nullptr;
    QLineEdit* _ftp_local_dir = nullptr;
    QPushButton* _ftp_browse_local_btn = nullptr;
    QPushButton* _ftp_dl_btn = nullptr;
    QLabel* _ftp_log = nullptr;
    // The open connection, shared with the workers that use it; the last user closes it.
    std::shared_ptr<RemoteSession> _ftp_conn;
    std::string _ftp_current_dir = "/";  // touched on the GUI thread only
    std::vector<RemoteEntry> _ftp_entries;
    bool _ftp_listed = false;      // the open connection has shown its first listing
    bool _ftp_dl_running = false;  // one download run at a time

Q_SIGNALS:
    void _nzn_poll_result(int total, const nimbex::Json& filtered,
                          const std::vector<nimbex::remote_feeds::QueuedNzb>& nzb_paths);
    void _rss_poll_result(int total, int new_count, const std::vector<nimbex::remote_feeds::QueuedNzb>& nzb_paths);
    void _rss_poll_error(const QString& message);
    void _rss_preview_ready(int total, int new_count, const nimbex::Json& items);
    void _ftp_log_signal(const QString& text, const QString& color);
    void _ftp_listing_signal(const std::vector<nimbex::RemoteEntry>& entries);
    void _ftp_dl_progress_signal(const QString& filename, qint64 done, qint64 total);

private:
    void _setup_ui();
    void _load_values();
    // The feed lists and the FTP/SFTP form as stored; saves nothing.
    void _load_stored(const ConfigManager& config);
    void _connect_auto_save();
    // Asks whether the feed may be deleted.
    bool _confirm_delete(const std::string& name);
    // Records GUIDs whose NZB the download page took, off the GUI thread.
    void _record_seen(const char* history_name, std::vector<std::string> guids);
    // Hands fetched NZB files to the download page, records what it took in the history and
    // reports on the sub-page's status line; a file it did not take is deleted and its item
    // offered again.
    void _hand_over(const std::vector<remote_feeds::QueuedNzb>& entries, const char* history_name, int total,
                    QLabel* status);
    // Drops the connection: aborts what runs on it and closes it off the GUI thread.
    void _ftp_drop_connection();

    IDownloadQueueView* _dl_view = nullptr;
    QPointer<QObject> _dl_view_object;  // the view as a Qt object, when it is one
    bool _dl_view_is_qobject = false;
};

}  // namespace nimbex
