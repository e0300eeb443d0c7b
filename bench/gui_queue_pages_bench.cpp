// GUI-thread time of the upload page and the dashboard with 10,000 upload tasks queued (each one
// a row of the upload page's table): one statistics update, one task update (progress only, and
// a status change that writes a log line), and the dashboard's periodic refresh, also with
// 100,000 files in the cache folders. Each figure is the call plus the event processing it
// causes (row deletions, layout, painting of the shown page), in milliseconds and as its share of
// one 16 ms frame ("frame_share"), next to the same operation with an empty queue measured in
// this run ("vs_empty_queue").
#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/engine/queue_manager.h"
#include "src/gui/tabs/dashboard_disk_card.h"
#include "src/gui/tabs/dashboard_tab.h"
#include "src/gui/tabs/queue_tab.h"
#include "src/gui/widgets/queue_table.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;
namespace fs = std::filesystem;

namespace {

constexpr int kQueued = 10000;
constexpr int kCacheFiles = 100000;

QApplication& app() {
    static int argc = 1;
    static char name[] = "gui_queue_pages_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

struct Setup {
    Setup(int queued, int cache_files) {
        app();
        data = tmp.path() / "data";
        fs::create_directories(data);
        config = std::make_unique<ConfigManager>(tmp.path() / "cfg");
        config->set("data_dir", data.string());
        config->set("ram_mode_enabled", true);
        for (int i = 0; i < cache_files; ++i) {
            const fs::path dir = data / (i % 2 ? "dl_temp" : "temp") / ("job-" + std::to_string(i / 1000));
            if (i % 1000 < 2) fs::create_directories(dir);
            std::ofstream(dir / ("part." + std::to_string(i))) << "x";
        }
        AppControllerTiming timing;
        timing.stats_ms = 3600000;
        controller = std::make_unique<AppController>(tmp.path(), data, config.get(), nullptr, nullptr, nullptr, timing);
        PageContext ctx;
        ctx.config = config.get();
        ctx.data_dir = data;
        queue_page = std::make_unique<QueueTab>(ctx);
        queue_page->set_controller(controller.get());
        dashboard = std::make_unique<DashboardTab>(ctx);
        dashboard->set_controller(controller.get());
        for (int i = 0; i < queued; ++i) {
            const std::string name = "Some.Release.Name.Part" + std::to_string(i);
            const int id = controller->queue()->add_task(tmp.path() / "queued" / name, 1000000 + i);
            queue_page->_on_task_added(id, QString::fromStdString(name), "976.6 KB");
            if (i == 0) first_id = id;
        }
        QObject::connect(controller.get(), &AppController::queue_stats_updated,
                         [this](const QVariantMap& s) { stats = s; });
        controller->_emit_stats();
        for (QWidget* w : {static_cast<QWidget*>(queue_page.get()), static_cast<QWidget*>(dashboard.get())}) {
            w->resize(1280, 860);
            w->show();
        }
        settle();
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    testing::ToolsTempDir tmp;
    fs::path data;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<QueueTab> queue_page;
    std::unique_ptr<DashboardTab> dashboard;
    QVariantMap stats;
    int first_id = 0;
};

// The pages are made on first use and ended by main before the application object: widgets
// that outlived it would be destroyed after Qt has shut down, which crashes at exit.
std::unique_ptr<Setup> g_full, g_empty, g_full_cache;

Setup& made(std::unique_ptr<Setup>& slot, int queued, int cache_files) {
    if (!slot) slot = std::make_unique<Setup>(queued, cache_files);
    return *slot;
}
Setup& full() { return made(g_full, kQueued, 0); }
Setup& empty() { return made(g_empty, 0, 0); }
Setup& full_cache() { return made(g_full_cache, kQueued, kCacheFiles); }

// Seconds of GUI-thread time per call of `f`, the events it causes included.
template <class F>
double seconds_per_op(F f, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        f(i);
        QCoreApplication::processEvents();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void report(benchmark::State& state, double per_op, double baseline) {
    state.counters["ms"] = per_op * 1000.0;
    state.counters["frame_share"] = per_op / 0.016;
    state.counters["vs_empty_queue"] = baseline > 0 ? per_op / baseline : 0.0;
}

// Flips the pause flag every call, so the toggle button is redrawn each time (the dearer path).
void stats_update(Setup& s, int i) {
    QVariantMap stats = s.stats;
    stats["globally_paused"] = (i % 2) == 0;
    s.queue_page->update_stats(stats);
    s.dashboard->_on_queue_stats_updated(stats);
}

void BM_StatisticsUpdateWith10kQueued(benchmark::State& state) {
    Setup& s = full();
    const double baseline = seconds_per_op([](int i) { stats_update(empty(), i); }, 100);
    double per_op = 0;
    for (auto _ : state) per_op = seconds_per_op([&s](int i) { stats_update(s, i); }, 100);
    report(state, per_op, baseline);
}
BENCHMARK(BM_StatisticsUpdateWith10kQueued)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ProgressUpdateWith10kQueued(benchmark::State& state) {
    Setup& s = full();
    // The first row, in view, so the update is also painted; the empty page has one row for it.
    const int id = s.first_id;
    if (empty().queue_page->table()->task_count() == 0) empty().queue_page->_on_task_added(1, "one", "1 B");
    const double baseline =
        seconds_per_op([](int i) { empty().queue_page->_on_task_updated(1, QString(), i % 100, "1.5 MB/s"); }, 200);
    double per_op = 0;
    for (auto _ : state) {
        per_op = seconds_per_op([&](int i) { s.queue_page->_on_task_updated(id, QString(), i % 100, "1.5 MB/s"); }, 200);
    }
    report(state, per_op, baseline);
}
BENCHMARK(BM_ProgressUpdateWith10kQueued)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StatusUpdateWith10kQueued(benchmark::State& state) {
    Setup& s = full();
    const int id = s.first_id;
    if (empty().queue_page->table()->task_count() == 0) empty().queue_page->_on_task_added(1, "one", "1 B");
    const char* statuses[] = {"Packing", "Generating PAR2", "Uploading"};
    const double baseline =
        seconds_per_op([&](int i) { empty().queue_page->_on_task_updated(1, statuses[i % 3], -1, QString()); }, 100);
    double per_op = 0;
    for (auto _ : state) {
        per_op = seconds_per_op([&](int i) { s.queue_page->_on_task_updated(id, statuses[i % 3], -1, QString()); }, 100);
    }
    report(state, per_op, baseline);
}
BENCHMARK(BM_StatusUpdateWith10kQueued)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DashboardRefreshWith10kQueued(benchmark::State& state) {
    Setup& s = full();
    const double baseline = seconds_per_op([](int) { empty().dashboard->_refresh_all(); }, 30);
    double per_op = 0;
    for (auto _ : state) per_op = seconds_per_op([&s](int) { s.dashboard->_refresh_all(); }, 30);
    report(state, per_op, baseline);
}
BENCHMARK(BM_DashboardRefreshWith10kQueued)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DashboardRefreshWith10kQueuedAnd100kCacheFiles(benchmark::State& state) {
    Setup& s = full_cache();
    const double baseline = seconds_per_op([](int) { empty().dashboard->_refresh_all(); }, 30);
    double per_op = 0;
    for (auto _ : state) per_op = seconds_per_op([&s](int) { s.dashboard->_refresh_all(); }, 30);
    report(state, per_op, baseline);
    // The size of the cache folders is measured off the GUI thread; how long that walk takes.
    DashDiskCard* disk = s.dashboard->disk_card();
    while (disk->cache_job_running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto t0 = std::chrono::steady_clock::now();
    disk->_request_cache_size();
    while (disk->cache_job_running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    state.counters["cache_walk_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
BENCHMARK(BM_DashboardRefreshWith10kQueuedAnd100kCacheFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    app();
    set_logger_level("", LogLevel::Warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_full_cache.reset();
    g_full.reset();
    g_empty.reset();
    delete &app();
    return 0;
}
