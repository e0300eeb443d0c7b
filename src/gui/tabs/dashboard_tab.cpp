/*
 * Lays out the cards and routes refreshes to them. Construction builds the widgets and then starts
 * a three-second timer for the disk card and the upload list; the controller and the download page
 * come later through their setters, the latter with a two-second timer of its own. Controller
 * signals update the upload view in between, and statistics are first compared with _stats_shown
 * to skip needless work. _setup_ui has to run first, because the other methods use the cards
 * without a null check.
 */
#include "src/gui/tabs/dashboard_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "src/app/i_app_controller.h"
#include "src/gui/keyboard_paths.h"
#include "src/gui/shown_refresh.h"
#include "src/gui/style_color.h"
#include "src/gui/tabs/dashboard_disk_card.h"
#include "src/gui/tabs/dashboard_download_view.h"
#include "src/gui/tabs/dashboard_folders_card.h"
#include "src/gui/tabs/dashboard_queue_card.h"
#include "src/gui/tabs/dashboard_upload_view.h"
#include "src/gui/tabs/dashboard_vpn_card.h"

namespace nimbex {

DashboardTab::DashboardTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("dashboardTab");
    _setup_ui();
    _refresh_timer = new QTimer(this);
    refresh_while_shown(_refresh_timer, this, [this] { _refresh_all(); });
    _refresh_timer->start(3000);
}

void DashboardTab::_setup_ui() {
    // The cards are made inside the scroll area, which stands in the page first: a styled card
    // moved later would be styled again with all it holds.
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    page->addWidget(scroll);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
    auto* container = new QWidget(scroll->viewport());
    scroll->setWidget(container);
    set_transparent_background(container, "dashContainer");
    auto* column = new QVBoxLayout(container);
    column->setSpacing(12);
    column->setContentsMargins(16, 16, 16, 16);

    // Stretch 0 here and 1 for the row below: spare height goes to the lists, and the VPN card
    // keeps to its preferred height.
    _vpn_card = new DashVpnCard(ctx(), container);
    column->addWidget(_vpn_card, 0);
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(12);
    _queue_card = new DashQueueCard(ctx(), container);
    // Shares the width 3 to 2 with the right column. Of 1000px, 12 go to the spacing and 988 split
    // into about 593 and 395, as far as minimum widths allow.
    bottom->addWidget(_queue_card, 3);
    auto* right = new QVBoxLayout();
    right->setSpacing(12);
    // The callback lets the folders card redraw the upload list without knowing the queue card. It
    // reads _queue_card when it runs, so that card has to exist by then.
    _folders_card = new DashFoldersCard(ctx(), [this] { _queue_card->upload_view()->_refresh_queue(); }, container);
    right->addWidget(_folders_card);
    _disk_card = new DashDiskCard(ctx(), container);
    right->addWidget(_disk_card);
    right->addStretch();
    bottom->addLayout(right, 2);
    column->addLayout(bottom, 1);
}

// Call this once, with a live controller: every call adds connections and drops none, so a repeat
// would run the slots twice per signal. The cards get the controller before the signals are
// connected, so a slot woken by one finds it set.
void DashboardTab::set_controller(IAppController* ctrl) {
    _controller = ctrl;
    DashUploadView* upload = _queue_card->upload_view();
    upload->set_controller(ctrl);
    _vpn_card->set_controller(ctrl);
    _folders_card->set_controller(ctrl);
    _disk_card->set_controller(ctrl);
    connect(ctrl, &IAppController::task_added, this, &DashboardTab::_on_task_added_to_queue);
    connect(ctrl, &IAppController::queue_stats_updated, this, &DashboardTab::_on_queue_stats_updated);
    // Both can come from worker threads: the receivers live here, so they arrive queued.
    connect(ctrl, &IAppController::vpn_status_changed, _vpn_card, &DashVpnCard::_on_vpn_status_changed);
    connect(ctrl, &IAppController::global_paused, upload, &DashUploadView::_sync_pause_button);
}

void DashboardTab::set_download_tab(IDownloadQueueView* dl_tab) {
    _download_tab = dl_tab;
    DashDownloadView* download = _queue_card->download_view();
    download->set_download_tab(dl_tab);
    _disk_card->set_download_tab(dl_tab);
    // Until this call there is no download timer, and dl_refresh_timer() returns null.
    _dl_refresh_timer = new QTimer(this);
    // The download list is seen only while the card shows it.
    refresh_while_shown(_dl_refresh_timer, download, [download] { download->_refresh_dl_queue(); });
    _dl_refresh_timer->start(2000);
}

void DashboardTab::refresh_watch_folders() {
    _folders_card->_load_watch_folders();
    // The new switches stand above the disk card: so they do on the Tab path.
    tab_before(_folders_card, _disk_card);
}

QList<QTimer*> DashboardTab::pageTimers() const {
    QList<QTimer*> timers{_refresh_timer};
    // The list never holds a null pointer: the download timer joins once set_download_tab has made
    // it.
    if (_dl_refresh_timer) timers << _dl_refresh_timer;
    return timers;
}

void DashboardTab::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    // The auto-remove settings may have changed while the page was hidden, so they are read again
    // on each show.
    _queue_card->_sync_dash_clear_btns();
}

void DashboardTab::_refresh_all() {
    _disk_card->_refresh_disk();
    _queue_card->upload_view()->_refresh_queue();
}

void DashboardTab::_on_task_added_to_queue(int, const QString&, const QString&) {
    // The arguments go unused: the list is read anew from the controller, which settles the order
    // and the row limit, without waiting for the timer.
    _queue_card->upload_view()->_refresh_queue();
}

// Reads the texts and style back from the widgets instead of remembering what was written. A
// single start, for example, puts its own message in the status line; equal figures then no longer
// match, and the line is redone.
DashboardTab::StatsShown DashboardTab::_stats_now(long long total, long long active, long long pending, bool paused) const {
    DashUploadView* upload = _queue_card->upload_view();
    return {total, active, pending, paused, upload->status_label()->text(), upload->status_label()->styleSheet(),
            upload->pause_button()->text()};
}

void DashboardTab::_on_queue_stats_updated(const QVariantMap& stats) {
    const long long total = stats.value("total", 0).toLongLong();
    const long long active = stats.value("active", 0).toLongLong();
    const long long pending = stats.value("pending", 0).toLongLong();
    const bool paused = stats.value("globally_paused", false).toBool();
    // Twice a second, mostly the same figures: while the line and the button still show what these
    // made of them, there is nothing to redo.
    if (_stats_shown && *_stats_shown == _stats_now(total, active, pending, paused)) return;
    DashUploadView* upload = _queue_card->upload_view();
    // Has to come before the line below is set, since it writes a general running or paused text
    // itself. While paused that text stays; otherwise the counts replace it.
    upload->_sync_pause_button(paused);
    if (!paused) {
        QString line;
        // Total 5 with 2 active takes the active wording, total 3 with none active the pending
        // one, and total 0 says there are no tasks.
        if (active > 0) line = _t("dashboard.tasks_active", {{"total", total}, {"active", active}, {"pending", pending}});
        else if (total > 0) line = _t("dashboard.tasks_pending", {{"total", total}, {"pending", pending}});
        else line = _t("dashboard.no_tasks");
        upload->status_label()->setText(line);
    }
    // Taken after the writes, so that it holds the new texts for the next comparison.
    _stats_shown = _stats_now(total, active, pending, paused);
}

}  // namespace nimbex
