// GUI-thread time of the support page's log view over a full 5 MiB log, against the 16 ms of a
// frame: one reload (the file's tail, filtered and rendered) and one filter run as a keystroke in
// the search field causes. Each reports milliseconds and "vs_frame", its share of 16 ms; the
// reload also reports "vs_whole_read", its time against reading, decoding and splitting the whole
// file in the same run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "src/core/logging_manager.h"
#include "src/gui/tabs/support_tab.h"
#include "tests/support/tools_temp_dir.h"

namespace {

using namespace nimbex;
constexpr double kFrameMs = 16.0;

QApplication& app() {
    static int argc = 1;
    static char name[] = "gui_support_log_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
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

// A log at its rotation size, records of every level.
void write_log(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir / "logs");
    std::ofstream out(data_dir / "logs" / "nimbex.log", std::ios::binary);
    const LogLevel levels[] = {LogLevel::Info, LogLevel::Debug, LogLevel::Warning, LogLevel::Info, LogLevel::Error};
    size_t written = 0;
    for (int i = 0; written < (5u << 20); ++i) {
        const std::string line = format_log_line(1700000000.0 + i, levels[i % 5], "src.engine.nntp_connection",
                                                 "Article " + std::to_string(i) + " of Holiday.Photos posted <ok>") +
                                 "\n";
        out << line;
        written += line.size();
    }
}

struct Page {
    nimbex::testing::ToolsTempDir tmp;
    std::unique_ptr<SupportTab> tab;
    Page() {
        app();
        write_log(tmp.path());
        PageContext ctx;
        ctx.data_dir = tmp.path();
        tab = std::make_unique<SupportTab>(ctx);
    }
};

void BM_ReloadA5MiBLog(benchmark::State& state) {
    Page page;
    const auto file = get_log_file(page.tmp.path());
    double reload = 0, whole = 0;
    int64_t n = 0;
    for (auto _ : state) {
        reload += ms_of([&] { page.tab->_load_log(); });
        whole += ms_of([&] {
            std::ifstream in(file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            benchmark::DoNotOptimize(
                QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).trimmed().split('\n').size());
        });
        ++n;
    }
    state.counters["reload_ms"] = reload / static_cast<double>(n);
    state.counters["vs_frame"] = reload / static_cast<double>(n) / kFrameMs;
    state.counters["vs_whole_read"] = reload / whole;
}
BENCHMARK(BM_ReloadA5MiBLog)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SearchKeystroke(benchmark::State& state) {
    Page page;
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        // Each keystroke filters the held 1000 lines and renders what is kept.
        total += ms_of([&] { page.tab->_log_search->setText(n % 2 ? "holiday" : "article 1"); });
        ++n;
    }
    state.counters["filter_ms"] = total / static_cast<double>(n);
    state.counters["vs_frame"] = total / static_cast<double>(n) / kFrameMs;
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
