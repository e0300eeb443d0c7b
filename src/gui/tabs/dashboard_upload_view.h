#pragma once
// The upload view of the dashboard's queue card: the first 15 upload tasks as clickable rows,
// the whole queue's start / pause / resume, a single start of the chosen task, and the removal of
// finished tasks.

#include <optional>

#include "src/gui/tabs/dashboard_list_view.h"

class QPushButton;

namespace nimbex {

class ConfigManager;
class IAppController;
struct UploadTaskSnapshot;

class DashUploadView : public DashListView {
    Q_OBJECT
public:
    explicit DashUploadView(const PageContext& ctx, QWidget* parent = nullptr);

    void set_controller(IAppController* ctrl) { _controller = ctrl; }
    std::optional<int> selected_task_id() const { return _selected_task_id; }
    QPushButton* pause_button() const { return _pause_btn; }
    QPushButton* start_button() const { return _start_btn; }
    QPushButton* clear_button() const { return _clear_done_btn; }

public Q_SLOTS:
    void _refresh_queue();
    void _select_task(int task_id);
    void _start_single_selected();
    void _toggle_pause();
    void _clear_completed_tasks();
    void _sync_pause_button(bool is_paused);
    // Enabled while finished uploads are not removed by themselves.
    void _sync_clear_btn();

private:
    void _drop_selection();

    IAppController* _controller = nullptr;
    QPushButton* _pause_btn;
    QPushButton* _start_btn;
    QPushButton* _clear_done_btn;
    std::optional<int> _selected_task_id;
};

}  // namespace nimbex
