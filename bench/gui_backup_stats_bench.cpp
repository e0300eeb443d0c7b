// GUI-thread time of the cloud backup and statistics pages against the 16 ms of a frame:
//  - applying a change-scan result of a 100,000-file source (the walk itself runs on a worker);
//  - one statistics refresh over 9,999 daily rows, recent-transfer lists included;
//  - one paint of a 30-bar chart.
// Each reports milliseconds and "vs_frame", its share of 16 ms.
#include <fmt/format.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>

#include <chrono>
#include <cstdlib>

#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/gui/tabs/bar_chart_widget.h"
#include "src/gui/tabs/cloud_backup_tab.h"
#include "src/gui/tabs/stats_tab.h"
#include "src/utils/text_format.h"
#include "tests/support/tools_temp_dir.h"

namespace {

using namespace nimbex;
constexpr double kFrameMs = 16.0;

// One QApplication serves all benchmarks here and is never deleted. Qt keeps references to argc
// and argv for the application's lifetime, which is why they are static.
QApplication& app() {
    static int argc = 1;
    static char name[] = "gui_backup_stats_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        // Has to run before the constructor, which picks the platform plugin. The 0 leaves a
        // platform already set in the environment in force.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

double ms_of(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ApplyScanResult(benchmark::State& state) {
    app();
    nimbex::testing::ToolsTempDir tmp;
    ConfigManager cfg(tmp / "cfg");
    backup::Snapshot big;
    // Files are spread over 100 directories: i = 107 becomes "dir7/f107" with the values 107 and
    // 107.0.
    for (int i = 0; i < 100000; ++i) big["dir" + std::to_string(i % 100) + "/f" + std::to_string(i)] = {i, 1.0 * i};
    backup::Source s;
    s.path = (tmp / "src").string();
    s.snapshot = std::make_shared<const backup::Snapshot>(std::move(big));
    // Stored before the page is built, because the page's source list is used right after
    // construction with no other step filling it.
    cfg.set("backup_sources", backup::sources_to_json({s}));
    PageContext ctx;
    ctx.config = &cfg;
    ctx.data_dir = tmp / "data";
    CloudBackupTab page(ctx);
    backup::Snapshot current = *page._backup_sources[0].snapshot;
    // Adds one file to each of dir0 to dir49. No stored key ends in "/new", so the scan differs by
    // exactly 50 added files out of 100,050.
    for (int i = 0; i < 50; ++i) current["dir" + std::to_string(i) + "/new"] = {1, 2.0};
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        BackupScanJob::Result r;
        r.path = s.path;
        r.stored = page._backup_sources[0].snapshot;
        // Compared outside ms_of, since this part belongs to the worker; only applying the
        // finished result is charged to the GUI thread.
        r.change = backup::compare_snapshots(*r.stored, current, true, "(main)");
        page._backup_sources[0].has_changes = false;  // every round logs, as a first detection does
        total += ms_of([&] { page._apply_folder_scan({r}, false); });
        page._flush_settings();  // the settings file is written on the writer's thread, outside the measure
        ++n;
    }
    state.counters["apply_ms"] = total / static_cast<double>(n);
    // A value of 1.0 is a whole frame; an apply of 4 ms gives 0.25.
    state.counters["vs_frame"] = total / static_cast<double>(n) / kFrameMs;
}
BENCHMARK(BM_ApplyScanResult)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StatsRefresh9999Days(benchmark::State& state) {
    app();
    nimbex::testing::ToolsTempDir tmp;
    Database db(tmp.path());
    const double today = text::now_epoch();
    db._cursor([&](DbCursor& c) {
        // One row per day going backwards, from today (i = 0) to 9,998 days ago.
        for (int i = 0; i < 9999; ++i)
            c.execute("INSERT INTO stats (date, bytes_uploaded, files_uploaded, bytes_downloaded, upload_seconds, "
                      "timed_bytes_uploaded) VALUES (?, ?, ?, ?, ?, ?)",
                      {text::strftime_local("%Y-%m-%d", today - i * 86400.0), 1073741824LL + i, 3, 536870912LL, 60.5,
                       1073741824LL});
    });
    // Ten finished uploads and ten finished downloads, so the recent-transfer lists have rows to
    // show during the refresh.
    for (int i = 0; i < 10; ++i) {
        const long long id = db.add_upload(fmt::format("upload{}.mkv", i), 1 << 30, fmt::format("h{}", i));
        db.update_upload_status(id, "completed");
        db.record_download("download" + std::to_string(i), "d.nzb", 1 << 29, "completed");
    }
    PageContext ctx;
    ctx.database = &db;
    StatsTab page(ctx);
    // Chosen before the loop, so work set off by the change of period stays out of the total.
    page._period_combo->setCurrentIndex(3);
    double total = 0, query = 0;
    int64_t n = 0;
    for (auto _ : state) {
        total += ms_of([&] { page._refresh_stats(); });
        // The query is run again by itself, after the refresh and not inside it. The figure
        // therefore estimates the query's part of refresh_ms and is not added to it.
        query += ms_of([&] { benchmark::DoNotOptimize(db.get_stats(9999)); });
        ++n;
    }
    state.counters["refresh_ms"] = total / static_cast<double>(n);
    state.counters["of_it_query_ms"] = query / static_cast<double>(n);
    state.counters["vs_frame"] = total / static_cast<double>(n) / kFrameMs;
}
BENCHMARK(BM_StatsRefresh9999Days)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ChartPaint(benchmark::State& state) {
    app();
    BarChartWidget chart;
    chart.resize(1000, 260);
    ChartSeries data;
    // Labels run from "01.12" to "30.12", padded to two digits. Values cycle through 0.5 to 6.5,
    // so bar 10 (i = 9) gets 2.5 and the bars differ in height.
    for (int i = 0; i < 30; ++i) data.emplace_back(QString("%1.12").arg(i + 1, 2, 10, QChar('0')), 0.5 + (i % 7));
    chart.set_data(data);
    // Premultiplied ARGB is a format Qt's raster painter draws to efficiently, so little of the
    // time goes into pixel conversion.
    QImage img(chart.size(), QImage::Format_ARGB32_Premultiplied);
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        // render() paints into the image before it returns, so the chart needs neither to be shown
        // nor an event loop, and the whole paint falls inside the measured call.
        total += ms_of([&] { chart.render(&img); });
        ++n;
    }
    state.counters["paint_ms"] = total / static_cast<double>(n);
    state.counters["vs_frame"] = total / static_cast<double>(n) / kFrameMs;
}
BENCHMARK(BM_ChartPaint)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
