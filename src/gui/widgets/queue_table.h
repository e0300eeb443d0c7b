#pragma once
// The task table of the upload and download pages: one row per task id with a select box, name,
// size, status, progress bar, speed and pause / play / delete buttons, and a select-all box over
// the first header section. The table only shows tasks and reports button presses as signals
// carrying the task id; the page that hosts it acts on them. Rows are model records drawn by
// delegates, so a progress or status update is one lookup and one cell repaint however many
// tasks the table holds. Each row action also has a key on the focused row, an entry in the row's
// context menu and an accessible action of the row's cells.

#include <optional>
#include <unordered_map>
#include <vector>

#include <QKeySequence>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QTableView>

#include "src/engine/queue_manager.h"
#include "src/utils/json_util.h"
#include "src/gui/widgets/queue_table_model.h"
#include "src/gui/widgets/table_accessible.h"

class QAction;
class QCheckBox;
class QMenu;

namespace nimbex {

struct PageContext;

class QueueTable : public QTableView, public AccessibleRows {
    Q_OBJECT
public:
    // Header labels in column order.
    static const QStringList COLUMNS;
    enum class ActionButton { Pause, Play, Delete };
    // What a user can do to one row, by the ids a screen reader asks for them by: tick it for
    // "delete ticked" (the toggle of every box), and its three buttons.
    static const QString TICK, PAUSE, START, DELETE;

    explicit QueueTable(QWidget* parent = nullptr);

    // Header labels and status words in the page's language (the stored statuses stay English).
    // The context must outlive the table (it is the page's own).
    void set_texts(const PageContext& ctx);

    // Appends a row ("Pending", progress 0, speed "—"); an id already present gets its row reset.
    void add_task_row(int task_id, const QString& name, const QString& size_str);
    // Empty status or speed and a negative progress leave their cells as they are. `state`, where
    // the caller knows the task's own state, groups the row (its buttons, "completed") by it;
    // without it the status words do.
    void update_task_row(int task_id, const QString& status = {}, double progress = -1.0,
                         const QString& speed = {}, std::optional<TaskStatus> state = std::nullopt);
    void remove_task_row(int task_id);
    // Removes the rows whose select box is ticked.
    void remove_selected();
    // Removes the rows whose task completed (by its state where known, else by a status that
    // reads "completed", "done" or "finished"); returns how many.
    int remove_completed();
    // Ids of those rows, top to bottom.
    std::vector<int> completed_ids() const;

    std::optional<QString> get_task_name(int task_id) const;
    // Ids of the ticked rows, top to bottom.
    std::vector<int> get_selected_ids() const;

    // Readers of the rows (the row map: lookup, membership, walk in insertion order).
    std::optional<int> row_of(int task_id) const;
    std::optional<int> id_at_row(int row) const;
    std::vector<int> task_ids() const;
    int task_count() const { return _model->size(); }
    std::optional<QString> status_text(int task_id) const;
    std::optional<double> progress_value(int task_id) const;
    std::optional<QString> speed_text(int task_id) const;
    bool is_checked(int task_id) const;
    void set_checked(int task_id, bool checked);
    // The looks of a row's play and pause buttons; the paused flag (absent counts as not paused).
    std::optional<ButtonLook> play_look(int task_id) const;
    std::optional<ButtonLook> pause_look(int task_id) const;
    bool is_paused_flag(int task_id) const;
    bool has_paused_flag(int task_id) const { return _task_paused.count(task_id) > 0; }
    // Ends a row's pause mark when its task goes on by another way than its own pause button (the
    // page's resume-all): the pause button loses its paused look and its next click pauses.
    void clear_paused(int task_id);

    QCheckBox* select_all_box() const { return _select_all_cb; }
    QWidget* header_box_widget() const { return _header_cb_widget; }
    // Where a row's button sits in viewport coordinates (empty when the row is not laid out).
    QRect action_button_rect(int row, ActionButton which) const;
    // The delegates ask where the pointer is, for the hover looks.
    QPoint hover_pos() const { return _hover_pos; }

    // The row actions (their keys, their names for a row as it stands: tick or untick, pause or
    // end the pause), declared once for keys, menu, tooltips and screen readers.
    const RowActions& row_actions() const override { return _actions; }
    // What a screen reader reads: the select box by the row it selects, the progress by its
    // percentage, the Actions cell by its buttons, a row paused by its button as paused, the others
    // by their text; the select cells as tick boxes.
    QString reader_cell(int row, int column) const override;
    QString reader_header(int section) const override;
    bool reader_checkable(int row, int column) const override;
    bool reader_checked(int row, int column) const override;
    // The row's context menu (its actions for this task id, with their keys), not yet shown;
    // row_menu_requested lets the page add its own entries.
    QMenu* row_menu(int task_id, QWidget* parent);

Q_SIGNALS:
    void task_pause_requested(int task_id);
    void task_resume_requested(int task_id);
    void task_unpause_requested(int task_id);
    void task_remove_requested(int task_id);
    // A row's context menu is about to open: the page may add entries of its own.
    void row_menu_requested(int task_id, QMenu* menu);

public Q_SLOTS:
    void _toggle_select_all(int state);
    void _reposition_header_cb();
    // The row buttons; a click reaches them after the event that made it has finished.
    void _on_pause_clicked(int task_id);
    void _on_play_clicked(int task_id);
    void _on_delete_clicked(int task_id);
    void _on_tick_clicked(int task_id);

protected:
    void showEvent(QShowEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void _reset_buttons(int task_id);
    // Tells a screen reader what an action did to the row ("Paused: Nature.S01").
    void _say(int task_id, const char* key);
    // The select-all box shows whether all, none or some rows are ticked.
    void _show_ticks();
    void _set_looks(int task_id, ButtonLook play, ButtonLook pause);
    // Where a row is in viewport coordinates (empty when it has none).
    QRect _row_rect(int row) const;
    // The page's texts (keys only while no page gave its context).
    const PageContext& _context() const;
    QString _text(const char* key, const Json& values = Json::object()) const;

    const PageContext* _ctx = nullptr;

    QueueTableModel* _model;
    RowActions _actions;
    std::unordered_map<int, bool> _task_paused;
    // The tasks' own states, where the page reported them.
    std::unordered_map<int, TaskStatus> _task_state;
    QCheckBox* _select_all_cb = nullptr;
    QWidget* _header_cb_widget = nullptr;
    QPoint _hover_pos{-1, -1};
};

}  // namespace nimbex
