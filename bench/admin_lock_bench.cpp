// One admin password check (PBKDF2-HMAC-SHA256, 600,000 rounds) runs on the GUI thread when the
// unlock dialog's button is pressed. Reported in milliseconds, as its share of one 16 ms frame
// ("frame_share"), and against one SHA-256 of 1 MiB measured in this run ("vs_sha256_1mib").
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "src/app/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/utils/sha256.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;

namespace {

double sha256_1mib_seconds() {
    const std::string block(1 << 20, 'x');
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        Sha256 h;
        h.update(block);
        benchmark::DoNotOptimize(h.hex());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_AdminPasswordCheck(benchmark::State& state) {
    testing::ToolsTempDir dir;
    ConfigManager config(dir.path());
    AdminLock lock(&config);
    lock.set_password("correct horse battery");
    const double baseline = sha256_1mib_seconds();
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lock.verify_password("correct horse battery"));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    const double per_check = total / static_cast<double>(n);
    state.counters["ms"] = per_check * 1000.0;
    state.counters["frame_share"] = per_check / 0.016;
    state.counters["vs_sha256_1mib"] = baseline > 0 ? per_check / baseline : 0.0;
}
BENCHMARK(BM_AdminPasswordCheck)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    set_logger_level("", LogLevel::Warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
