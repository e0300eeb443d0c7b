#pragma once
// The dashboard: the VPN card across the top, the queue card with the upload and download lists,
// the watched folders and the disk and memory figures beside it. It owns no data: it follows the
// controller's statistics, new tasks and VPN reports, polls the lists and disk figures on its
// timers, and hands the user's actions to the controller and the download page.

#include <QVariantMap>

#include <optional>

#include "src/gui/page.h"
#include "src/gui/page_hooks.h"

class QTimer;

namespace nimbex {

class DashDiskCard;
class DashFoldersCard;
class DashQueueCard;
class DashVpnCard;

class DashboardTab : public Page, public DashboardHooks {
    Q_OBJECT
public:
    explicit DashboardTab(const PageContext& ctx, QWidget* parent = nullptr);

    void set_controller(IAppController* ctrl) override;
    void set_download_tab(IDownloadQueueView* dl_tab) override;
    void refresh_watch_folders() override;
    QList<QTimer*> pageTimers() const override;

    DashVpnCard* vpn_card() const { return _vpn_card; }
    DashQueueCard* queue_card() const { return _queue_card; }
    DashFoldersCard* folders_card() const { return _folders_card; }
    DashDiskCard* disk_card() const { return _disk_card; }
    QTimer* refresh_timer() const { return _refresh_timer; }
    QTimer* dl_refresh_timer() const { return _dl_refresh_timer; }

public Q_SLOTS:
    void _refresh_all();
    void _on_queue_stats_updated(const QVariantMap& stats);
    void _on_task_added_to_queue(int task_id, const QString& name, const QString& size_str);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _setup_ui();

    IAppController* _controller = nullptr;
    IDownloadQueueView* _download_tab = nullptr;
    DashVpnCard* _vpn_card = nullptr;
    DashQueueCard* _queue_card = nullptr;
    DashFoldersCard* _folders_card = nullptr;
    DashDiskCard* _disk_card = nullptr;
    QTimer* _refresh_timer = nullptr;
    QTimer* _dl_refresh_timer = nullptr;
    // What the queue's figures last made of the list's status line and pause button.
    struct StatsShown {
        long long total, active, pending;
        bool paused;
        QString line, line_style, button;
        bool operator==(const StatsShown&) const = default;
    };
    std::optional<StatsShown> _stats_shown;
    StatsShown _stats_now(long long total, long long active, long long pending, bool paused) const;
};

}  // namespace nimbex
