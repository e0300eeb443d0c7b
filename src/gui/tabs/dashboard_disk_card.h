#pragma once
// The dashboard's disk and memory card: how full the data folder's file system is against the
// emergency mark, how much the cache folders hold (with a button that empties them), whether RAM
// mode is usable and the largest file it takes now, and the speed test button. Folder sizes and
// the emptying run off the GUI thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "src/gui/tabs/dash_card.h"
#include "src/gui/tabs/dashboard_cache.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace nimbex {

class IAppController;
class IDownloadQueueView;
class TaskPool;
struct PageContext;

class DashDiskCard : public DashCard {
    Q_OBJECT
public:
    explicit DashDiskCard(const PageContext& ctx, QWidget* parent = nullptr);
    ~DashDiskCard() override;

    void set_controller(IAppController* ctrl) { _controller = ctrl; }
    void set_download_tab(IDownloadQueueView* dl_tab) { _download_tab = dl_tab; }

    // Sizes: "GB" with one decimal, "MB" and "KB" without, whole bytes below 1024.
    static QString _format_size(long long bytes);
    // The largest file RAM mode takes with this much free on /dev/shm and these memory figures.
    static QString ram_capacity_text(double shm_free, double mem_total, double mem_available);
    // The bar's groove with a thin red mark at `percent`.
    static QString marker_style(int percent);
    std::vector<std::filesystem::path> _get_cache_dirs() const;

    // While a measurement or an emptying runs; the last size measured.
    bool cache_job_running() const { return _size_pending || _clearing; }
    std::optional<long long> last_cache_size() const { return _last_cache_size; }
    int emergency_percent() const { return _emergency_pct; }

    // Seams for tests: where RAM mode lives, and how one cache entry is removed.
    std::filesystem::path shm_dir = "/dev/shm";
    dashboard_cache::Remover remove_entry = dashboard_cache::remove_entry;

public Q_SLOTS:
    void _refresh_disk();
    // Starts a measurement of the cache folders unless one is under way.
    void _request_cache_size();
    void _clear_cache();

private:
    struct Receiver;
    void _build();
    void _update_cache_label(std::optional<long long> size);
    void _refresh_ram();
    bool _upload_or_download_busy() const;
    void _finish_clear(const dashboard_cache::ClearResult& result, const QString& size_text);

    const PageContext& _ctx;
    IAppController* _controller = nullptr;
    IDownloadQueueView* _download_tab = nullptr;
    std::shared_ptr<Receiver> _receiver;
    std::unique_ptr<TaskPool> _pool;
    bool _size_pending = false;
    bool _clearing = false;
    std::optional<long long> _last_cache_size;
    int _emergency_pct = 90;

    QLabel* _disk_percent;
    QLabel* _disk_label;
    QProgressBar* _disk_bar;
    QLabel* _threshold_label;
    QLabel* _disk_detail;
    QLabel* _cache_label;
    QPushButton* _cache_clear_btn;
    QLabel* _ram_status_label;
    QProgressBar* _ram_bar;
    QLabel* _ram_detail;
    QLabel* _ram_max_label;
    QPushButton* _speedtest_btn;
};

}  // namespace nimbex
