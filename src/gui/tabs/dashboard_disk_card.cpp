/*
 * Shows how full the disk is, how much the cache folders hold and how large a file RAM mode could
 * take, and lets the user empty the cache. A refresh reads disk and memory figures directly on the
 * GUI thread, while measuring and clearing the cache walk folders and therefore run in the task
 * pool. Their results come back through a shared Receiver as queued calls on the GUI thread. Two
 * flags, _size_pending and _clearing, are set before a job is submitted and reset by the call that
 * brings its result; they keep jobs of the same kind from piling up.
 */
#include "src/gui/tabs/dashboard_disk_card.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "src/constants.h"
#include "src/core/config_manager.h"
#include "src/app/i_app_controller.h"
#include "src/app/i_download_queue_view.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/page_context.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/paths.h"
#include "src/utils/system_info.h"
#include "src/utils/task_pool.h"
#include "src/utils/text_format.h"
#include "src/utils/data_stores.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// ---- looks of the card
const char* const PERCENT_CYAN = "color: #00d4ff; font-size: 32px; font-weight: bold; background: transparent; border: none;";
const char* const PERCENT_AMBER = "color: #ffab00; font-size: 32px; font-weight: bold; background: transparent; border: none;";
const char* const PERCENT_RED = "color: #ff1744; font-size: 32px; font-weight: bold; background: transparent; border: none;";
const char* const CAPTION_STYLE = "color: #6688aa; font-size: 10px; letter-spacing: 2px; background: transparent; border: none;";
const char* const THRESHOLD_STYLE = "color: #ff1744; font-size: 11px; font-weight: bold; background: transparent; border: none;";
const char* const DETAIL_STYLE = "color: #555577; font-size: 11px; background: transparent; border: none;";
const char* const CACHE_LABEL_STYLE = "color: #aaaacc; font-size: 12px; font-weight: bold; background: transparent; border: none;";
const char* const CACHE_BUTTON_STYLE =
    "QPushButton { font-size: 11px; font-weight: bold; padding: 4px 12px; background: #1a0d0d; color: #ff5252; "
    "border: 1px solid #3a1a1a; border-radius: 6px; } QPushButton:hover { background: #2a0d0d; border-color: #ff5252; "
    "} QPushButton:disabled { color: #555577; border-color: #1a1a2e; background: #0d0d14; }";
const char* const RAM_LINE_STYLE = "color: #7c4dff; background: #7c4dff; border: none; max-height: 1px;";
const char* const RAM_HEADER_STYLE =
    "color: #e040fb; font-size: 13px; font-weight: bold; letter-spacing: 2px; background: transparent; border: none;";
const char* const RAM_STATUS_GREY = "color: #8888aa; font-size: 11px; font-weight: bold; background: transparent; border: none;";
const char* const RAM_STATUS_GREEN = "color: #00e676; font-size: 11px; font-weight: bold; background: transparent; border: none;";
const char* const RAM_BAR_STYLE =
    "QProgressBar { background: #1a1a2e; border: 1px solid #2a2a44; border-radius: 6px; }"
    "QProgressBar::chunk { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #7c4dff, stop:1 #e040fb); "
    "border-radius: 5px; }";
const char* const RAM_MAX_STYLE = "color: #7c4dff; font-size: 11px; font-weight: bold; background: transparent; border: none;";
const char* const SPEEDTEST_STYLE =
    "QPushButton { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44; "
    "border-radius: 6px; padding: 6px; } QPushButton:hover { background: #2a2a44; color: #00d4ff; border-color: "
    "#00d4ff; } QPushButton:disabled { color: #555577; border-color: #1a1a2e; }";

// Sizes are divided by powers of 1024, although the texts say GB and MB.
constexpr double GIB = 1073741824.0;
constexpr double MIB = 1048576.0;
// 256 MiB of the RAM disk's free space that ram_capacity_text leaves out of its result.
constexpr double SAFETY_MARGIN = 268435456.0;
// 512 MiB, the least amount of available memory that ram_capacity_text sets aside for the rest of
// the system.
constexpr double MIN_SYS_FREE = 536870912.0;

// Gigabytes in the user's unit word.
std::string gb(const PageContext& ctx, double bytes, int decimals) {
    return size_words_utf8(ctx.translator, text::fixed(bytes / GIB, decimals) + " GB");
}

// Gives an empty path when HOME is not set.
fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "");
}

}  // namespace

// Where the workers hand their results: cleared when the card goes, so a late result is dropped.
struct DashDiskCard::Receiver {
    // Guards `card` between the worker that posts and the destructor that clears it.
    std::mutex m;
    DashDiskCard* card = nullptr;

    template <class F>
    void post(F&& f) {
        // Held over both the test and the call, so the card cannot be destroyed between them. The
        // call is only queued, so the result handler does not run under this lock.
        std::lock_guard lk(m);
        if (card) QMetaObject::invokeMethod(card, std::forward<F>(f), Qt::QueuedConnection);
    }
};

// The receiver must know the card before _refresh_disk submits the first size job: a result posted
// while `card` is null is dropped, and _size_pending would then stay set and block each later
// measurement.
DashDiskCard::DashDiskCard(const PageContext& ctx, QWidget* parent)
    : DashCard(ctx._t("dashboard.disk_guard_title"), parent),
      _ctx(ctx),
      _receiver(std::make_shared<Receiver>()),
      _pool(std::make_unique<TaskPool>("src.gui.tabs.dashboard_tab", 1)) {
    setObjectName("dashDiskCard");
    _receiver->card = this;
    _build();
    _refresh_disk();
}

// The card is taken out of the receiver first, so a job that ends from here on posts nothing. The
// inner scope releases the mutex before the pool goes, because a job that is still running may
// need it in post(). Jobs hold the receiver by shared_ptr, so it outlives the card for as long as
// one of them refers to it.
DashDiskCard::~DashDiskCard() {
    {
        std::lock_guard lk(_receiver->m);
        _receiver->card = nullptr;
    }
    _pool.reset();
}

// Creates the widgets with dashes in place of figures; _refresh_disk and the size job fill them in
// later. The refresh methods use these widgets without null checks, so this has to run before
// them.
void DashDiskCard::_build() {
    QVBoxLayout* lay = card_layout();
    // The label has no parent yet; it gets the card as its owner when it joins the card's layout.
    auto label = [](const QString& text, const char* name, const char* style) {
        auto* l = new QLabel(text);
        l->setObjectName(name);
        l->setStyleSheet(style);
        return l;
    };
    _disk_percent = label(QStringLiteral("\u2014%"), "dashDiskPercent", PERCENT_CYAN);
    lay->addWidget(_disk_percent, 0, Qt::AlignCenter);
    _disk_label = label(_ctx._t("dashboard.disk_usage"), "dashDiskLabel", CAPTION_STYLE);
    lay->addWidget(_disk_label, 0, Qt::AlignCenter);
    _disk_bar = new QProgressBar();
    _disk_bar->setObjectName("dashDiskBar");
    _disk_bar->setAccessibleName(_ctx._t("a11y.disk_use"));
    _disk_bar->setRange(0, 100);
    _disk_bar->setFixedHeight(12);
    _disk_bar->setTextVisible(false);
    // Remembered so that _refresh_disk can tell whether the setting has changed since the marker
    // and the limit text were made. Without a configuration the limit is 90.
    _emergency_pct = static_cast<int>(_ctx.config ? _ctx.config->get_int("disk_emergency_percent", 90) : 90);
    _disk_bar->setStyleSheet(marker_style(_emergency_pct));
    lay->addWidget(_disk_bar);
    _threshold_label = label(_ctx._t("dashboard.disk_limit", {{"pct", _emergency_pct}}), "dashThresholdLabel",
                             THRESHOLD_STYLE);
    lay->addWidget(_threshold_label, 0, Qt::AlignRight);
    _disk_detail = label(_ctx._t("dashboard.disk_detail", {{"free", "\u2014"}, {"total", "\u2014"}}),
                         "dashDiskDetail", DETAIL_STYLE);
    lay->addWidget(_disk_detail, 0, Qt::AlignCenter);
    lay->addSpacing(4);

    auto* cache_row = new QHBoxLayout();
    cache_row->setSpacing(8);
    _cache_label = label(_ctx._t("dashboard.cache_label", {{"size", "\u2014"}}), "dashCacheLabel", CACHE_LABEL_STYLE);
    cache_row->addWidget(_cache_label);
    cache_row->addStretch();
    _cache_clear_btn = new QPushButton(_ctx._t("dashboard.cache_clear"));
    _cache_clear_btn->setObjectName("dashCacheClearBtn");
    _cache_clear_btn->setMinimumHeight(28);
    _cache_clear_btn->setCursor(Qt::PointingHandCursor);
    _cache_clear_btn->setStyleSheet(CACHE_BUTTON_STYLE);
    // Nothing measured yet: nothing to clear.
    _cache_clear_btn->setEnabled(false);
    connect(_cache_clear_btn, &QPushButton::clicked, this, &DashDiskCard::_clear_cache);
    cache_row->addWidget(_cache_clear_btn);
    // The row's label and button were added while the row had no parent; joining the card's column
    // gives them the card as their parent widget.
    lay->addLayout(cache_row);
    lay->addSpacing(6);

    auto* ram_line = new QFrame();
    ram_line->setFrameShape(QFrame::HLine);
    ram_line->setStyleSheet(RAM_LINE_STYLE);
    lay->addWidget(ram_line);
    lay->addSpacing(4);
    lay->addWidget(label(_ctx._t("dashboard.ram_header"), "dashRamHeader", RAM_HEADER_STYLE), 0, Qt::AlignCenter);
    _ram_status_label = label(QStringLiteral("\u2014"), "dashRamStatus", RAM_STATUS_GREY);
    lay->addWidget(_ram_status_label, 0, Qt::AlignCenter);
    _ram_bar = new QProgressBar();
    _ram_bar->setObjectName("dashRamBar");
    _ram_bar->setAccessibleName(_ctx._t("a11y.ram_use"));
    _ram_bar->setRange(0, 100);
    _ram_bar->setFixedHeight(14);
    _ram_bar->setTextVisible(false);
    _ram_bar->setStyleSheet(RAM_BAR_STYLE);
    lay->addWidget(_ram_bar);
    _ram_detail = label(_ctx._t("dashboard.ram_detail", {{"free", "\u2014"}, {"total", "\u2014"}}), "dashRamDetail",
                        DETAIL_STYLE);
    lay->addWidget(_ram_detail, 0, Qt::AlignCenter);
    _ram_max_label = label(_ctx._t("dashboard.ram_max_file", {{"size", "\u2014"}}), "dashRamMax", RAM_MAX_STYLE);
    lay->addWidget(_ram_max_label, 0, Qt::AlignCenter);

    _speedtest_btn = new QPushButton(QStringLiteral("\u26A1  ") + _ctx._t("dashboard.speedtest_title"));
    _speedtest_btn->setObjectName("dashSpeedtestBtn");
    _speedtest_btn->setMinimumHeight(36);
    _speedtest_btn->setStyleSheet(SPEEDTEST_STYLE);
    _speedtest_btn->setCursor(Qt::PointingHandCursor);
    connect(_speedtest_btn, &QPushButton::clicked, this, [this] { _ctx.dialog_service().speedtest_dialog(this); });
    lay->addWidget(_speedtest_btn);
}

// The unit is picked before rounding: 5242880 bytes give "5 MB", while 1048575 bytes are still
// below one MiB and give "1024 KB". The unit words are untranslated here; callers pass the text
// through size_words before showing it.
QString DashDiskCard::_format_size(long long bytes) {
    const double b = static_cast<double>(bytes);
    std::string s;
    if (b >= GIB) s = text::fixed(b / GIB, 1) + " GB";
    else if (b >= MIB) s = text::fixed(b / MIB, 0) + " MB";
    else if (b >= 1024.0) s = text::fixed(b / 1024.0, 0) + " KB";
    else s = std::to_string(bytes) + " B";
    return QString::fromStdString(s);
}

// Two limits are worked out and the smaller one counts: the RAM disk's free space less the safety
// margin, and the available memory less the system's reserve, each divided by
// RAM_THRESHOLD_MULTIPLIER. With 8 GiB free on the RAM disk, 16 GiB of memory and 10 GiB of it
// available, the amounts before the division are 7.75 and 9.2 GiB, so the RAM disk decides. An
// amount below zero is raised to zero, which reads "0 MB".
QString DashDiskCard::ram_capacity_text(double shm_free, double mem_total, double mem_available) {
    const double tmpfs_max = std::max(0.0, shm_free - SAFETY_MARGIN) / RAM_THRESHOLD_MULTIPLIER;
    // The 5 % share takes over above 10 GiB of memory: 8 GiB would give about 410 MiB, so 512 MiB
    // is reserved, while 16 GiB gives about 819 MiB.
    const double min_sys_free = std::max(MIN_SYS_FREE, std::floor(mem_total * 0.05));
    const double ram_max = std::max(0.0, mem_available - min_sys_free) / RAM_THRESHOLD_MULTIPLIER;
    const double max_file = std::min(tmpfs_max, ram_max);
    if (max_file >= GIB) return QString::fromStdString(text::fixed(max_file / GIB, 1) + " GB");
    return QString::fromStdString(text::fixed(max_file / MIB, 0) + " MB");
}

// Draws the limit as a thin red line in the bar's background: a gradient that turns red at the
// limit and is dark again 0.003 to either side. For 90 the stops are 0.897, 0.900 and 0.903; for
// 100 the last one is held at 1.000, since a gradient position ends at 1.
QString DashDiskCard::marker_style(int percent) {
    const double p = percent / 100.0;
    auto stop = [](double v) { return QString::fromStdString(text::fixed(v, 3)); };
    return QStringLiteral(
               "QProgressBar { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a1a2e, stop:%1 #1a1a2e, "
               "stop:%2 #ff1744, stop:%3 #1a1a2e, stop:1 #1a1a2e); border: 1px solid #2a2a44; border-radius: 6px; }"
               "QProgressBar::chunk { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b4d8, stop:0.7 "
               "#00d4ff, stop:1 #ff6e40); border-radius: 5px; }")
        .arg(stop(std::max(p - 0.003, 0.0)), stop(p), stop(std::min(p + 0.003, 1.0)));
}

std::vector<fs::path> DashDiskCard::_get_cache_dirs() const { return dashboard_cache::cache_dirs(_ctx.data_dir); }

// Updates the disk part, asks for a new cache size and ends with the RAM part. An exception from
// either part is logged here and ends the refresh; what was set before it stays on the card, so a
// RAM error does not undo the disk figures.
void DashDiskCard::_refresh_disk() {
    try {
        const fs::path target = _ctx.data_dir.empty() ? home_dir() : _ctx.data_dir;
        const std::optional<DiskUsage> du = system_info().disk_usage(target);
        if (!du) throw std::runtime_error("the disk usage of '" + target.string() + "' cannot be read");
        const double pct = du->percent_used();
        _disk_percent->setText(QString::fromStdString(text::fixed(pct, 0) + "%"));
        // The bar takes the whole number below while the text is rounded: 89.6 reads "90%" over a
        // bar at 89.
        _disk_bar->setValue(static_cast<int>(pct));
        _disk_detail->setText(_ctx._t("dashboard.disk_detail", {{"free", gb(_ctx, static_cast<double>(du->free), 1)},
                                                               {"total", gb(_ctx, static_cast<double>(du->total), 0)}}));
        // Does not wait: the label changes once the job's result arrives.
        _request_cache_size();
        // Read again at each refresh, so a changed setting shows without rebuilding the card. The
        // style sheet is replaced only when the limit differs, as each replacement makes Qt style
        // the bar again.
        const int emergency =
            static_cast<int>(_ctx.config ? _ctx.config->get_int("disk_emergency_percent", 90) : 90);
        if (emergency != _emergency_pct) {
            _emergency_pct = emergency;
            _threshold_label->setText(_ctx._t("dashboard.disk_limit", {{"pct", emergency}}));
            _disk_bar->setStyleSheet(marker_style(emergency));
        }
        // Comes after the limit is brought up to date, so the colour fits the marker. The
        // unrounded percentage is compared: with a limit of 90, amber starts at 75 and red at 90,
        // and 89.6 is still amber.
        if (pct >= _emergency_pct) set_style(_disk_percent, PERCENT_RED);
        else if (pct >= _emergency_pct - 15) set_style(_disk_percent, PERCENT_AMBER);
        else set_style(_disk_percent, PERCENT_CYAN);
        _refresh_ram();
    } catch (const std::exception& e) {
        dashboard_log().debug("Disk refresh error: {}", e.what());
    }
}

// Shows the RAM disk's own use, not that of the whole memory, and only when RAM mode is on and its
// folder exists. It may throw when the usage cannot be read; _refresh_disk, its caller, catches
// that.
void DashDiskCard::_refresh_ram() {
    const bool ram_mode = _ctx.config && _ctx.config->get_bool("ram_mode_enabled", false);
    if (ram_mode && paths::is_dir(shm_dir)) {
        const std::optional<DiskUsage> shm = system_info().disk_usage(shm_dir);
        if (!shm) throw std::runtime_error("the disk usage of '" + shm_dir.string() + "' cannot be read");
        const MemoryInfo mem = system_info().memory();
        _ram_status_label->setText(_ctx._t("dashboard.ram_active"));
        set_style(_ram_status_label, RAM_STATUS_GREEN);
        _ram_bar->setValue(static_cast<int>(shm->percent_used()));
        _ram_detail->setText(_ctx._t("dashboard.ram_detail", {{"free", gb(_ctx, static_cast<double>(shm->free), 1)},
                                                             {"total", gb(_ctx, static_cast<double>(shm->total), 0)}}));
        // The capacity is computed from raw byte counts and its unit word translated afterwards,
        // so the calculation does not depend on the language.
        const QString capacity = ram_capacity_text(static_cast<double>(shm->free), static_cast<double>(mem.total),
                                                   static_cast<double>(mem.available));
        _ram_max_label->setText(
            _ctx._t("dashboard.ram_max_file", {{"size", size_words(_ctx.translator, capacity).toStdString()}}));
        return;
    }
    // Tells a mode that is on but lacks its folder from one that is switched off. Both clear the
    // figures left from an earlier active state.
    _ram_status_label->setText(_ctx._t(ram_mode ? "dashboard.ram_unavailable" : "dashboard.ram_inactive"));
    set_style(_ram_status_label, RAM_STATUS_GREY);
    _ram_bar->setValue(0);
    _ram_detail->setText(QStringLiteral("\u2014"));
    _ram_max_label->setText(_ctx._t("dashboard.ram_max_file", {{"size", "\u2014"}}));
}

// ---------------------------------------------------------------------------------- cache

void DashDiskCard::_request_cache_size() {
    // One measurement at a time, and none during a clear, when the folders are changing under the
    // walk. A refused request is not stored; a later refresh asks again.
    if (_size_pending || _clearing) return;
    _size_pending = true;
    const auto dirs = _get_cache_dirs();
    auto receiver = _receiver;
    // The job captures copies and the receiver, not the card, which may be gone before the job
    // ends. A failed walk still posts, with an empty size, because only that call resets
    // _size_pending.
    _pool->submit("CacheSize", [receiver, dirs] {
        std::optional<long long> size;
        try {
            size = dashboard_cache::cache_size(dirs);
        } catch (const std::exception& e) {
            dashboard_log().debug("Cache size error: {}", e.what());
        }
        // Runs on the GUI thread, where the card is also destroyed: no lock needed there.
        receiver->post([receiver, size] {
            if (receiver->card) receiver->card->_update_cache_label(size);
        });
    });
}

void DashDiskCard::_update_cache_label(std::optional<long long> size) {
    // Reset before the early return below, so a failed measurement does not block the next one.
    _size_pending = false;
    if (!size) {
        _cache_label->setText(_ctx._t("dashboard.cache_label", {{"size", "\u2014"}}));
        return;
    }
    // The amount _clear_cache tests and shows in its question. A failed measurement leaves the
    // previous amount in place.
    _last_cache_size = size;
    const QString shown = size_words(_ctx.translator, _format_size(*size));
    _cache_label->setText(_ctx._t("dashboard.cache_label", {{"size", shown.toStdString()}}));
    // A measurement submitted before a clear can report while the clear is under way; the button
    // then stays disabled.
    if (!_clearing) _cache_clear_btn->setEnabled(*size > 0);
}

// An active download is asked of the download tab, other work of the controller's task snapshots.
// A tab or controller that is not set counts as idle.
bool DashDiskCard::_upload_or_download_busy() const {
    if (_download_tab && _download_tab->dl_active_id()) return true;
    if (!_controller) return false;
    return has_busy_task(_controller->get_all_snapshots());
}

// Checks the size and running work, asks the user, gathers the paths to keep and only then submits
// the job. Until a size has been measured the amount is zero and nothing happens.
void DashDiskCard::_clear_cache() {
    const long long size = _last_cache_size.value_or(0);
    if (size <= 0 || _clearing) return;
    const QString title = _ctx._t("dashboard.cache_clear_title");
    // Their working files live in these folders.
    if (_upload_or_download_busy()) {
        _ctx.dialog_service().warning(this, title, _ctx._t("dashboard.cache_busy"));
        return;
    }
    const QString size_text = _format_size(size);
    // No is the default button, so a stray Enter does not delete anything.
    const auto answer = _ctx.dialog_service().question(
        this, title,
        _ctx._t("dashboard.cache_clear_msg", {{"size", size_words(_ctx.translator, size_text).toStdString()}}),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;

    // The tab is read here on the GUI thread and the job works on a copy. The job joins these
    // paths with those in the saved queue file, so an NZB file named by either one is kept.
    std::vector<fs::path> live;
    if (_download_tab) live = _download_tab->queued_nzb_paths();
    const fs::path queue_file = dashboard_cache::data_folder(_ctx.data_dir) / stores::DOWNLOAD_QUEUE.name;
    const auto dirs = _get_cache_dirs();
    // Set before the job is submitted: from here on a second clear and new measurements are
    // refused until _finish_clear runs.
    _clearing = true;
    _cache_clear_btn->setEnabled(false);
    auto receiver = _receiver;
    _pool->submit("CacheClear", [receiver, dirs, live, queue_file, size_text, remover = remove_entry] {
        // Declared outside the try block so that an exception still leads to the post below, with
        // both counts at zero. Without that post _clearing would stay set and the button disabled.
        dashboard_cache::ClearResult result;
        try {
            std::set<std::string> keep = dashboard_cache::queued_nzbs_from_file(queue_file);
            for (const fs::path& p : live) keep.insert(dashboard_cache::resolved(p));
            result = dashboard_cache::clear(dirs, keep, remover);
        } catch (const std::exception& e) {
            dashboard_log().debug("Cache cleanup: {}", e.what());
        }
        receiver->post([receiver, result, size_text] {
            if (receiver->card) receiver->card->_finish_clear(result, size_text);
        });
    });
}

void DashDiskCard::_finish_clear(const dashboard_cache::ClearResult& result, const QString& size_text) {
    std::string line = "Cache cleared: " + std::to_string(result.removed) + " item(s), " + size_text.toStdString() +
                       " freed.";
    // The note on kept NZB files is added only when there are some.
    if (result.skipped > 0) {
        line += ' ';
        line += _ctx._t("dashboard.cache_nzbs_skipped", {{"count", result.skipped}}).toStdString();
    }
    dashboard_log().info(line);
    // Must come before the request below, which returns at once while a clear is marked as
    // running.
    _clearing = false;
    // Asked for directly because _refresh_disk reaches its own request only after the disk usage
    // has been read. When both get there, the second is refused as one is already pending. The
    // button stays disabled until the new size arrives and is above zero.
    _request_cache_size();
    _refresh_disk();
}

}  // namespace nimbex
