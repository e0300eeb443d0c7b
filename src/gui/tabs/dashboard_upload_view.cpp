/*
 * Turns the controller's task snapshots into row contents for the base list, and button presses
 * into controller calls. _refresh_queue is the centre: timers, signals, a choice and a clearing
 * all lead to it, and it rebuilds the contents from scratch. The view's own state is the chosen
 * task's id; the start button must be enabled exactly while there is one, which _select_task and
 * _drop_selection see to. The controller arrives after construction, so the methods that call it
 * return early until then.
 */
#include "src/gui/tabs/dashboard_upload_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <exception>

#include "src/core/config_manager.h"
#include "src/app/i_app_controller.h"
#include "src/core/logging_manager.h"
#include "src/gui/tabs/dash_card.h"
#include "src/gui/tabs/dashboard_styles.h"
#include "src/gui/widgets/size_words.h"
#include "src/gui/widgets/status_words.h"
#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

struct BadgeColors {
    const char* color;
    const char* background;
};

// The first colour is for the badge's text, the second for its background. Some states share a
// pair, such as uploading and completed, and are told apart by the badge's wording. A status
// without a case of its own falls to neutral grey and still gets a badge.
BadgeColors badge_colors(TaskStatus status) {
    switch (status) {
        case TaskStatus::PENDING: return {"#ffab00", "#2a2200"};
        case TaskStatus::PACKING:
        case TaskStatus::GENERATING_PAR2: return {"#00d4ff", "#002233"};
        case TaskStatus::UPLOADING:
        case TaskStatus::COMPLETED: return {"#00e676", "#002211"};
        case TaskStatus::DUPLICATE: return {"#ff9800", "#2a1a00"};
        case TaskStatus::FAILED: return {"#ff5252", "#220000"};
        default: return {"#8888aa", "#1a1a2e"};
    }
}

}  // namespace

DashUploadView::DashUploadView(const PageContext& ctx, QWidget* parent)
    : DashListView(ctx, ctx._t("dashboard.tasks_in_queue", {{"count", 0}}), ctx._t("dashboard.idle_uploads"),
                   ctx._t("a11y.upload_queue"), parent) {
    setObjectName("dashUploadView");
    status_label()->setObjectName("dashQueueStatus");
    // This first text lasts until _sync_pause_button runs, which knows just the resume and pause
    // wordings.
    _pause_btn = new QPushButton(_t("dashboard.start_all"), this);
    _pause_btn->setObjectName("dashPauseBtn");
    _pause_btn->setMinimumHeight(36);
    // At least the card's widths; longer texts (other languages, the wide padding) widen them.
    _pause_btn->setMinimumWidth(180);
    _pause_btn->setStyleSheet(dash_style::NARROW_GREEN);
    connect(_pause_btn, &QPushButton::clicked, this, &DashUploadView::_toggle_pause);
    button_row()->addWidget(_pause_btn);

    _start_btn = new QPushButton(_t("dashboard.start_single"), this);
    _start_btn->setObjectName("dashStartBtn");
    _start_btn->setMinimumHeight(36);
    _start_btn->setMinimumWidth(150);
    _start_btn->setEnabled(false);
    _start_btn->setStyleSheet(dash_style::NARROW_GREY);
    connect(_start_btn, &QPushButton::clicked, this, &DashUploadView::_start_single_selected);
    button_row()->addWidget(_start_btn);

    _clear_done_btn = new QPushButton(_t("dashboard.clear_done"), this);
    _clear_done_btn->setObjectName("dashClearDoneBtn");
    _clear_done_btn->setMinimumHeight(36);
    _clear_done_btn->setCursor(Qt::PointingHandCursor);
    _clear_done_btn->setStyleSheet(dash_style::OUTLINED);
    connect(_clear_done_btn, &QPushButton::clicked, this, &DashUploadView::_clear_completed_tasks);
    _sync_clear_btn();
    button_row()->addWidget(_clear_done_btn);
}

void DashUploadView::_sync_clear_btn() {
    // Without a config the button keeps its state, which is enabled from construction. A missing
    // setting counts as false, so clearing by hand stays possible.
    if (!_ctx.config) return;
    const bool automatic = _ctx.config->get_bool("auto_remove_completed_uploads", false);
    _clear_done_btn->setEnabled(!automatic);
    _clear_done_btn->setToolTip(automatic ? _t("dashboard.auto_remove_active") : QString());
}

void DashUploadView::_refresh_queue() {
    if (!_controller) return;
    try {
        size_t total = 0;
        // At most MAX_ROWS snapshots come back, while total receives the count for the whole
        // queue.
        const std::vector<UploadTaskSnapshot> tasks = _controller->get_snapshots(MAX_ROWS, total);
        // A choice whose task has left the queue would start nothing: it goes with its task.
        if (_selected_task_id && !_controller->has_task(*_selected_task_id)) _drop_selection();
        if (tasks.empty()) {
            show_idle(_t("dashboard.idle_msg_upload"));
            return;
        }
        std::vector<std::pair<int, DashRowContent>> rows;
        rows.reserve(tasks.size());
        for (const UploadTaskSnapshot& task : tasks) {
            DashRowContent c;
            c.name = QString::fromStdString(task.original_name);
            c.name_tooltip = QString::fromStdString(task.source_path.string());
            c.size = size_words(_ctx.translator, text::short_size(static_cast<double>(task.file_size)));
            c.progress = task.progress;
            const QString error = QString::fromStdString(task.error_message);
            c.state = status_word(_ctx, QString::fromLatin1(to_string(task.status)));
            // A failed task shows its reason instead of the status word, on a badge with a set
            // width. A failure without a message falls through to the status word.
            if (task.status == TaskStatus::FAILED && !error.isEmpty()) {
                c.badge_width = 110;
                // Matches the German wording inside the message itself, so a change to that text
                // where it is raised must be made here too. The test comes before the length
                // check, which would otherwise cut such a message short.
                if (error.contains("Kein Upload-Provider") || error.contains("Kein Provider")) {
                    c.badge = _t("dashboard.no_provider");
                } else if (error.toUcs4().size() > 18) {
                    // toUcs4 counts code points, so a character outside the basic plane counts
                    // once, not twice as in QString::size(). A message of 18 is shown whole, one
                    // of 19 is cut and gets an ellipsis; the tooltip keeps the full text.
                    c.badge = QString::fromStdString(std::string(text::utf8_prefix(task.error_message, 16))) +
                              QStringLiteral("\u2026");
                } else {
                    c.badge = error.toUpper();
                }
            } else {
                c.badge = c.state.toUpper();
            }
            const BadgeColors colors = badge_colors(task.status);
            c.badge_color = QColor(colors.color);
            c.badge_background = QColor(colors.background);
            c.badge_tooltip = error;
            rows.emplace_back(task.id, std::move(c));
        }
        // With 40 tasks in the queue and 15 returned, the last line counts 25 more. The chosen id
        // may belong to one of those: it stays chosen, though no row is framed.
        show_rows(rows, _selected_task_id, static_cast<int>(total - tasks.size()),
                  [this](int id) { _select_task(id); });
    } catch (const std::exception& e) {
        // Exceptions must not escape into Qt's event loop, which calls this as a slot. The failure
        // is logged, and the next refresh tries again.
        dashboard_log().debug("Queue refresh error: {}", e.what());
    }
}

// Does not refresh the list, because _refresh_queue itself calls it. After a single start the row
// therefore loses its frame with the next refresh.
void DashUploadView::_drop_selection() {
    _selected_task_id.reset();
    _start_btn->setEnabled(false);
    _start_btn->setText(_t("dashboard.start_single"));
    _start_btn->setStyleSheet(dash_style::WIDE_GREY);
}

void DashUploadView::_select_task(int task_id) {
    // A second press on the same row undoes the choice: 7 pressed twice leaves nothing chosen. An
    // empty optional equals no id, so a first press always goes on to choose.
    if (_selected_task_id == task_id) {
        _selected_task_id.reset();
        _start_btn->setEnabled(false);
        _start_btn->setStyleSheet(dash_style::WIDE_GREY);
        _refresh_queue();
        return;
    }
    _selected_task_id = task_id;
    // The button is set before the refresh on purpose: if the task has just left the queue,
    // _refresh_queue drops the choice and disables the button, and enabling it afterwards would
    // undo that.
    _start_btn->setEnabled(true);
    _start_btn->setStyleSheet(dash_style::WIDE_BLUE);
    _refresh_queue();
    dashboard_log().debug("Dashboard: Task #{} selected for single start.", task_id);
}

void DashUploadView::_start_single_selected() {
    if (!_controller || !_selected_task_id) return;
    // A copy, because _drop_selection empties the optional and a refresh in between may do so as
    // well, while the id is still needed for the status line and the log.
    const int id = *_selected_task_id;
    _controller->start_single_task(id);
    status_label()->setText(_t("dashboard.task_started", {{"id", id}}));
    status_label()->setStyleSheet(dash_style::STATUS_RUNNING);
    dashboard_log().info("Single task #{} started from dashboard.", id);
    _drop_selection();
}

void DashUploadView::_toggle_pause() {
    if (!_controller) return;
    // Asks the controller, not the button's text, so a label that lags behind cannot turn the
    // action round. The button is then updated at once, without waiting for a signal.
    if (_controller->is_globally_paused()) {
        _controller->resume_all();
        _sync_pause_button(false);
        dashboard_log().info("Queue resumed via pause button.");
    } else {
        _controller->pause_all();
        _sync_pause_button(true);
    }
}

// The button offers the opposite of the present state: paused gives a green resume, running an
// orange pause. The result depends on the argument alone, so the click, the signal and the
// statistics can all call it, in any order and repeatedly.
void DashUploadView::_sync_pause_button(bool is_paused) {
    _pause_btn->setText(_t(is_paused ? "dashboard.resume_all" : "dashboard.pause_all"));
    set_style(_pause_btn, is_paused ? dash_style::WIDE_GREEN : dash_style::WIDE_ORANGE);
    status_label()->setText(_t(is_paused ? "dashboard.paused" : "dashboard.running"));
    set_style(status_label(), is_paused ? dash_style::STATUS_PAUSED : dash_style::STATUS_RUNNING);
}

void DashUploadView::_clear_completed_tasks() {
    if (!_controller) return;
    // Goes through the whole queue, so finished tasks beyond the rows shown are removed too.
    // Failed and duplicate ones stay.
    for (const UploadTaskSnapshot& task : _controller->get_all_snapshots()) {
        if (task.status == TaskStatus::COMPLETED) _controller->remove_task(task.id);
    }
    // Also drops the choice if the chosen task was among those removed.
    _refresh_queue();
}

}  // namespace nimbex
