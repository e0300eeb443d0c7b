#pragma once
// The download view of the dashboard's queue card: a mirror of the download page's jobs, rebuilt
// while the view is shown, with the queue's start / pause / resume, a single start of the chosen
// job, and the removal of finished jobs.

#include <optional>

#include "src/gui/tabs/dashboard_list_view.h"

class QPushButton;

namespace nimbex {

class IDownloadQueueView;

class DashDownloadView : public DashListView {
    Q_OBJECT
public:
    explicit DashDownloadView(const PageContext& ctx, QWidget* parent = nullptr);

    void set_download_tab(IDownloadQueueView* dl_tab) { _download_tab = dl_tab; }
    std::optional<int> selected_task_id() const { return _dl_selected_task_id; }
    QPushButton* start_button() const { return _dl_dash_start_btn; }
    QPushButton* single_button() const { return _dl_dash_single_btn; }
    QPushButton* clear_button() const { return _dl_dash_clear_btn; }

    // "—" for nothing, then KB without decimals, MB with one, GB with two.
    static QString size_text(long long bytes);

public Q_SLOTS:
    void _refresh_dl_queue();
    void _sync_dl_dash_btn();
    void _select_dl_task(int task_id);
    void _start_single_download_dash();
    void _toggle_dl_queue_dash();
    void _clear_completed_downloads_dash();
    void _sync_clear_btn();

private:
    bool _is_shown_view() const;

    IDownloadQueueView* _download_tab = nullptr;
    QPushButton* _dl_dash_start_btn;
    QPushButton* _dl_dash_single_btn;
    QPushButton* _dl_dash_clear_btn;
    const char* _dl_dash_start_style_start;
    const char* _dl_dash_start_style_pause;
    std::optional<int> _dl_selected_task_id;
};

}  // namespace nimbex
