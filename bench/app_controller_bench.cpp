// The controller's GUI-thread work with 10,000 upload tasks queued: adding one file (duplicate
// check against the whole queue, size, task, signal) and one statistics tick. Each is reported in
// milliseconds and as its share of one 16 ms frame ("frame_share"), next to the same operation
// on an empty queue measured in this run ("vs_empty_queue").
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/engine/queue_manager.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;
namespace fs = std::filesystem;

namespace {

constexpr int kQueued = 10000;

struct Setup {
    explicit Setup(int queued) {
        data = tmp.path() / "data";
        fs::create_directories(data);
        config = std::make_unique<ConfigManager>(data);
        config->set("disk_guard_enabled", false);
        controller = std::make_unique<AppController>(tmp.path(), data, config.get(), nullptr, nullptr);
        for (int i = 0; i < queued; ++i)
            controller->queue()->add_task(tmp.path() / "queued" / ("item-" + std::to_string(i)), 1000);
        file = tmp.write("new/one.bin", std::string(4096, 'x'));
    }
    // One add_files of a new file; the caller removes the task again (untimed).
    int add_one() { return controller->add_files({QString::fromStdString(file.string())}).at(0); }
    testing::ToolsTempDir tmp;
    fs::path data, file;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<AppController> controller;
};

Setup& full() {
    static Setup s(kQueued);
    return s;
}
Setup& empty() {
    static Setup s(0);
    return s;
}

template <class F>
double seconds_per_op(F f, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void report(benchmark::State& state, double per_op, double baseline) {
    state.counters["ms"] = per_op * 1000.0;
    state.counters["frame_share"] = per_op / 0.016;
    state.counters["vs_empty_queue"] = baseline > 0 ? per_op / baseline : 0.0;
}

void BM_AddOneFileWith10kQueued(benchmark::State& state) {
    Setup& s = full();
    double baseline = 0;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const int id = empty().add_one();
        baseline += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 200;
        empty().controller->queue()->remove_task(id);
    }
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int id = s.add_one();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        state.PauseTiming();
        s.controller->queue()->remove_task(id);
        state.ResumeTiming();
    }
    report(state, total / static_cast<double>(n), baseline);
}
BENCHMARK(BM_AddOneFileWith10kQueued)->Unit(benchmark::kMillisecond);

void BM_StatisticsTickWith10kQueued(benchmark::State& state) {
    Setup& s = full();
    const double baseline = seconds_per_op([&] { empty().controller->_emit_stats(); }, 200);
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        s.controller->_emit_stats();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    report(state, total / static_cast<double>(n), baseline);
}
BENCHMARK(BM_StatisticsTickWith10kQueued)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    set_logger_level("", LogLevel::Warning);  // the task lines would drown the figures
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
