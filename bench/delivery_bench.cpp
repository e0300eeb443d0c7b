// The delivery of a download's results into their folder on the same disk, right after the
// download wrote them (their data still unwritten in the page cache), measured against a baseline
// taken in the same run:
//   BM_DeliveryVsPlainMove  64 files of 1 MiB moved through a delivery record (begin, land, drop)
//                           and, as the baseline, the same files moved without one; "vs_plain" is
//                           their ratio: what the record costs (each of its syncs writes the
//                           download's data out first).
// NIMBEX_BENCH_DIR: where the files are written (default: the system's temporary folder).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "src/engine/usenet_downloader.h"
#include "src/utils/paths.h"

namespace {

namespace fs = std::filesystem;
using nimbex::UsenetDownloader;

constexpr int kFiles = 64;
constexpr size_t kFileBytes = 1u << 20;

fs::path bench_root() {
    const char* dir = std::getenv("NIMBEX_BENCH_DIR");
    const fs::path base = dir && *dir ? fs::path(dir) : fs::temp_directory_path();
    return base / fmt::format("nimbex_delivery_bench_{}", ::getpid());
}

// A run's temporary folder as a download leaves it: its files just written.
fs::path fetched(const fs::path& base, const std::string& id, const std::string& data) {
    const fs::path temp = base / (std::string(nimbex::DL_TEMP_PREFIX) + id);
    fs::create_directories(temp);
    for (int i = 0; i < kFiles; ++i) std::ofstream(temp / fmt::format("part{:02}.bin", i), std::ios::binary) << data;
    return temp;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DeliveryVsPlainMove(benchmark::State& st) {
    const fs::path root = bench_root();
    std::string data(kFileBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
    const auto quiet = [](const std::string&) {};
    double record_s = 0, plain_s = 0;
    int round = 0;
    for (auto _ : st) {
        st.PauseTiming();
        nimbex::paths::remove_tree(root);
        const fs::path base = root / "base", out = root / "out";
        fs::create_directories(out);
        // The disk starts each round with nothing of the last one left to write.
        ::sync();
        const fs::path plain_temp = fetched(base, fmt::format("plain{}", round), data);
        st.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        fs::create_directory(out / "Plain");
        UsenetDownloader::_move_results(plain_temp, out / "Plain", quiet, true);
        plain_s += seconds_since(t0);

        st.PauseTiming();
        ::sync();
        const fs::path record_temp = fetched(base, fmt::format("record{}", round), data);
        st.ResumeTiming();
        t0 = std::chrono::steady_clock::now();
        const nimbex::Delivery d =
            UsenetDownloader::_begin_delivery(record_temp, out / "Show", "/nzb/Show.nzb", out, true);
        UsenetDownloader::finish_delivery(d, quiet);
        UsenetDownloader::drop_delivery(d.dir);
        record_s += seconds_since(t0);
        ++round;
    }
    nimbex::paths::remove_tree(root);
    st.counters["record_ms"] = record_s * 1000.0 / st.iterations();
    st.counters["plain_ms"] = plain_s * 1000.0 / st.iterations();
    st.counters["vs_plain"] = plain_s > 0 ? record_s / plain_s : 0.0;
}
BENCHMARK(BM_DeliveryVsPlainMove)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
