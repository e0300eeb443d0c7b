/*
 * Mirrors the download queue into the dashboard's list and passes the button presses back to that
 * queue. Each refresh takes fresh job snapshots, turns the first ones into row contents and hands
 * them to the base class, which reuses its fixed set of row widgets. A press on a row comes back
 * as a task id, which is kept here as the selection and spent by the single-start button. Nothing
 * is read from or sent to the queue until set_download_tab has supplied one; the methods that need
 * it return early before that.
 */
#include "src/gui/tabs/dashboard_download_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <algorithm>
#include <map>

#include "src/core/config_manager.h"
#include "src/app/i_download_queue_view.h"
#include "src/gui/tabs/dash_card.h"
#include "src/gui/tabs/dashboard_styles.h"
#include "src/gui/widgets/size_words.h"
#include "src/gui/widgets/status_words.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Both pointers refer to string literals, so a table entry can be copied freely without owning
// anything.
struct BadgeColors {
    const char* color;
    const char* background;
};

// Badge colours by the lower-cased status word.
const std::map<QString, BadgeColors>& status_colors() {
    // Built once on first use. The keys must be lower case because the caller lowers the status
    // before the lookup: "Completed" finds "completed". The entry "downloading" must stay, since
    // the refresh falls back to it and dereferences the result unchecked.
    static const std::map<QString, BadgeColors> table = {
        {"pending", {"#ffab00", "#2a2200"}},   {"queued", {"#ffab00", "#2a2200"}},
        {"downloading", {"#00e676", "#002211"}}, {"completed", {"#00e676", "#002211"}},
        {"fertig", {"#00e676", "#002211"}},    {"extracting", {"#00d4ff", "#002233"}},
        {"repairing", {"#00d4ff", "#002233"}}, {"paused", {"#8888aa", "#1a1a2e"}},
        {"failed", {"#ff5252", "#220000"}},     {"delivering", {"#00d4ff", "#002233"}},
        {QStringLiteral("\u23F3 waiting for room"), {"#ffab00", "#2a2200"}},
        {QStringLiteral("\u23F3 waiting for folder"), {"#ffab00", "#2a2200"}},
    };
    return table;
}

}  // namespace

// The base constructor has already made the rows, so the three buttons created here come after
// them in the focus chain, in the order start, single, clear.
DashDownloadView::DashDownloadView(const PageContext& ctx, QWidget* parent)
    : DashListView(ctx, ctx._t("dashboard.downloads_count", {{"count", 0}}), ctx._t("dashboard.idle_downloads"),
                   ctx._t("a11y.download_queue"), parent),
      _dl_dash_start_style_start(dash_style::NARROW_GREEN),
      _dl_dash_start_style_pause(dash_style::NARROW_ORANGE) {
    setObjectName("dashDownloadView");
    status_label()->setObjectName("dashDlQueueStatus");
    _dl_dash_start_btn = new QPushButton(_t("dashboard.dl_start_all"), this);
    _dl_dash_start_btn->setObjectName("dashDlStartBtn");
    _dl_dash_start_btn->setMinimumHeight(36);
    _dl_dash_start_btn->setMinimumWidth(180);
    _dl_dash_start_btn->setStyleSheet(_dl_dash_start_style_start);
    connect(_dl_dash_start_btn, &QPushButton::clicked, this, &DashDownloadView::_toggle_dl_queue_dash);
    button_row()->addWidget(_dl_dash_start_btn);

    _dl_dash_single_btn = new QPushButton(_t("dashboard.start_single"), this);
    _dl_dash_single_btn->setObjectName("dashDlSingleBtn");
    _dl_dash_single_btn->setMinimumHeight(36);
    _dl_dash_single_btn->setMinimumWidth(150);
    // Disabled to match the empty selection; _select_dl_task enables it once a row has been
    // pressed.
    _dl_dash_single_btn->setEnabled(false);
    _dl_dash_single_btn->setStyleSheet(dash_style::NARROW_GREY);
    connect(_dl_dash_single_btn, &QPushButton::clicked, this, &DashDownloadView::_start_single_download_dash);
    button_row()->addWidget(_dl_dash_single_btn);

    _dl_dash_clear_btn = new QPushButton(_t("dashboard.dl_clear_done"), this);
    _dl_dash_clear_btn->setObjectName("dashDlClearBtn");
    _dl_dash_clear_btn->setMinimumHeight(36);
    _dl_dash_clear_btn->setCursor(Qt::PointingHandCursor);
    _dl_dash_clear_btn->setStyleSheet(dash_style::OUTLINED);
    connect(_dl_dash_clear_btn, &QPushButton::clicked, this, &DashDownloadView::_clear_completed_downloads_dash);
    // Has to follow the creation of the clear button, which it dereferences. This sets the first
    // state only: a later change of the setting shows after another call.
    _sync_clear_btn();
    button_row()->addWidget(_dl_dash_clear_btn);
}

// Clearing by hand is switched off while finished downloads are removed automatically, and the
// tooltip then gives the reason. Without a config the button stays as it was.
void DashDownloadView::_sync_clear_btn() {
    if (!_ctx.config) return;
    const bool automatic = _ctx.config->get_bool("auto_remove_completed_downloads", false);
    _dl_dash_clear_btn->setEnabled(!automatic);
    _dl_dash_clear_btn->setToolTip(automatic ? _t("dashboard.auto_remove_active") : QString());
}

// Picks the largest unit, in steps of 1024, that the size reaches: 1,572,864 bytes is at least
// 1,048,576 and gives "1.5 MB", while 1,073,741,824 gives "1.00 GB". Zero and negative sizes both
// end at the dash.
QString DashDownloadView::size_text(long long bytes) {
    const double b = static_cast<double>(bytes);
    std::string s;
    if (b >= 1073741824.0) s = text::fixed(b / 1073741824.0, 2) + " GB";
    else if (b >= 1048576.0) s = text::fixed(b / 1048576.0, 1) + " MB";
    else if (b > 0) s = text::fixed(b / 1024.0, 0) + " KB";
    else s = "\u2014";
    return QString::fromStdString(s);
}

// A view outside a QStackedWidget counts as shown, because the cast then yields null and no other
// page can be covering it.
bool DashDownloadView::_is_shown_view() const {
    auto* stack = qobject_cast<QStackedWidget*>(parentWidget());
    return !stack || stack->currentWidget() == this;
}

// Skips all work while another page of the stack is in front, so the view needs a refresh when it
// comes to the front again.
void DashDownloadView::_refresh_dl_queue() {
    if (!_download_tab || !_is_shown_view()) return;
    const std::vector<DownloadJobSnapshot> jobs = _download_tab->dl_snapshots();
    // Done before the empty check so that the queue button is also right when there are no jobs.
    _sync_dl_dash_btn();
    if (jobs.empty()) {
        show_idle(_t("dashboard.idle_msg_download"));
        status_label()->setText(_t("dashboard.dl_count", {{"count", 0}}));
        return;
    }
    // Counts the whole queue, not just the rows that fit below.
    status_label()->setText(_t("dashboard.dl_count", {{"count", jobs.size()}}));
    const size_t shown = std::min<size_t>(jobs.size(), MAX_ROWS);
    std::vector<std::pair<int, DashRowContent>> rows;
    rows.reserve(shown);
    for (size_t i = 0; i < shown; ++i) {
        const DownloadJobSnapshot& job = jobs[i];
        DashRowContent c;
        c.name = QString::fromStdString(job.name.empty() ? std::string("Unknown") : job.name);
        c.name_tooltip = QString::fromStdString(job.nzb);
        c.size = size_words(_ctx.translator, size_text(job.size));
        // A job that reports no progress shows 0, and one without a status is treated as
        // "Pending", which has its own colours in the table.
        c.progress = job.progress.value_or(0.0);
        QString status = job.status ? QString::fromStdString(*job.status) : QStringLiteral("Pending");
        auto it = status_colors().find(status.toLower());
        // A status word outside the table gets the general download label and the "downloading"
        // colours, so `it` is valid from here on.
        if (it == status_colors().end()) {
            status = _t("dashboard.tab_download");
            it = status_colors().find("downloading");
        }
        // Translated only after the lookup, since the table knows the untranslated words.
        c.state = status_word(_ctx, status);
        c.badge = c.state.toUpper();
        c.badge_color = QColor(it->second.color);
        c.badge_background = QColor(it->second.background);
        rows.emplace_back(job.id, std::move(c));
    }
    // The third argument is the number of jobs left out, so a queue three jobs longer than
    // MAX_ROWS passes 3. A row keeps its press handler while its task id stays the same, so the
    // handler must not capture anything belonging to a single refresh; it holds only `this`.
    show_rows(rows, _dl_selected_task_id, static_cast<int>(jobs.size() - shown),
              [this](int id) { _select_dl_task(id); });
}

// The button offers pause only when a job is active and the queue is not paused. A paused queue
// reads "resume" even if a job is still active, and an idle, unpaused one reads "start".
void DashDownloadView::_sync_dl_dash_btn() {
    if (!_download_tab) return;
    const bool paused = _download_tab->dl_queue_paused();
    if (_download_tab->dl_active_id() && !paused) {
        _dl_dash_start_btn->setText(_t("dashboard.dl_pause_all"));
        set_style(_dl_dash_start_btn, _dl_dash_start_style_pause);
    } else {
        _dl_dash_start_btn->setText(_t(paused ? "dashboard.dl_resume_all" : "dashboard.dl_start_all"));
        set_style(_dl_dash_start_btn, _dl_dash_start_style_start);
    }
}

// Refreshes at the end so that the rows are drawn again with the new selection marked.
void DashDownloadView::_select_dl_task(int task_id) {
    _dl_selected_task_id = task_id;
    _dl_dash_single_btn->setEnabled(true);
    _dl_dash_single_btn->setStyleSheet(dash_style::WIDE_BLUE);
    _refresh_dl_queue();
}

// The selection is used up by the start: the id is dropped and the button disabled, so another
// start needs a new press on a row.
void DashDownloadView::_start_single_download_dash() {
    if (!_download_tab || !_dl_selected_task_id) return;
    _download_tab->start_single_task(*_dl_selected_task_id);
    _dl_selected_task_id.reset();
    _dl_dash_single_btn->setEnabled(false);
    _dl_dash_single_btn->setStyleSheet(dash_style::WIDE_GREY);
}

void DashDownloadView::_toggle_dl_queue_dash() {
    if (!_download_tab) return;
    _download_tab->toggle_queue();
    // Reads the state back from the queue instead of assuming that the toggle flipped it.
    _sync_dl_dash_btn();
}

void DashDownloadView::_clear_completed_downloads_dash() {
    if (!_download_tab) return;
    // The jobs leave the download queue itself, so this list and the download page agree.
    _download_tab->remove_finished_jobs();
    // Takes new snapshots, as the rows on screen still show the jobs from before the removal.
    _refresh_dl_queue();
}

}  // namespace nimbex
