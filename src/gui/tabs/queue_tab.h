#pragma once
// The upload queue page: files and folders dropped or chosen become upload tasks, shown in the
// task table with their status, progress and speed; the page starts and pauses the whole queue,
// opens the NZB and mapping folders, clears finished and ticked rows, and keeps a coloured log
// and the queue's totals.

#include <filesystem>
#include <optional>
#include <string>

#include <QVariantMap>

#include "src/gui/page.h"

class QLabel;
class QPushButton;
class QTextEdit;

namespace nimbex {

class QueueTable;
class SpeedIndicator;

class QueueTab : public Page {
    Q_OBJECT
public:
    explicit QueueTab(const PageContext& ctx, QWidget* parent = nullptr);

    void set_controller(IAppController* ctrl) override;

    QueueTable* table() const { return _table; }
    // How long a completed upload stays before it leaves the table by itself (tests shorten it).
    int auto_remove_delay_ms = 5000;

public Q_SLOTS:
    // Controller signals.
    void _on_task_added(int task_id, const QString& name, const QString& size_str);
    void _on_task_updated(int task_id, const QString& status, double progress, const QString& speed);
    void _on_task_removed(int task_id);
    void update_stats(const QVariantMap& stats);

    // User actions.
    void _add_files_dialog();
    void _add_folder_dialog();
    void _open_nzb_folder();
    void _open_mapping_folder();
    void _clear_completed();
    void _delete_selected();
    void _toggle_queue();
    void _resume_single_task(int task_id);
    void _unpause_task(int task_id);
    void _remove_single_task(int task_id);
    void _auto_remove_task(int task_id);

    // Appends one coloured line; the message is shown as written.
    void _log(const QString& msg);

public:
    bool is_paused() const { return _is_paused; }
    bool has_started() const { return _has_started; }

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _setup_ui();
    // Each card is made inside `parent`, where it stays.
    QWidget* _build_queue_card(QWidget* parent);
    QWidget* _build_log_card(QWidget* parent);
    void _sync_clear_btn();
    void _update_toggle_appearance();
    // The folder of a setting (or the default below the data folder), created and opened.
    void _open_output_folder(const char* setting, const char* default_name);

    ConfigManager* _config = nullptr;
    IAppController* _controller = nullptr;

    QLabel* _drop_hint = nullptr;
    QLabel* _remaining_label = nullptr;
    QLabel* _eta_label = nullptr;
    SpeedIndicator* _speed = nullptr;
    QueueTable* _table = nullptr;
    QPushButton* _toggle_btn = nullptr;
    QPushButton* _open_nzb_btn = nullptr;
    QPushButton* _open_mapping_btn = nullptr;
    QPushButton* _clear_done_btn = nullptr;
    QPushButton* _delete_sel_btn = nullptr;
    QTextEdit* _log_output = nullptr;

    bool _is_paused = true;

    std::optional<QVariantMap> _shown_stats;  // the figures the labels show
    bool _has_started = false;
};

}  // namespace nimbex
