// Download of 1 GiB from an in-process server over loopback with 8 connections. The server sends
// the same encoded part for every BODY (only its offsets change), so the process's own memory is
// the downloader's. Reports throughput, CPU seconds per GB and peak resident memory.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/engine/usenet_downloader.h"
#include "src/utils/system_info.h"
#include "bench/download_bench_server.h"

namespace {

namespace fs = std::filesystem;

using bench::blob;
using bench::BenchServer;
using bench::kPart;
using bench::kParts;

double thread_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_Download1GiB(benchmark::State& st) {
    blob();
    BenchServer server;
    fs::path dir = fs::temp_directory_path() / fmt::format("nimbex_dl_bench_{}", ::getpid());
    double cpu_total = 0;
    double wall_total = 0;
    double net_cpu_total = 0;
    for (auto _ : st) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        nimbex::UsenetDownloader d;
        nimbex::SegmentSink sink;
        size_t fi = sink.add_file(dir / "big.bin", "big.bin", kParts);
        std::deque<nimbex::FetchItem> items;
        for (size_t k = 0; k < kParts; ++k) {
            nimbex::NZBSegment seg;
            seg.number = static_cast<long long>(k + 1);
            seg.message_id = fmt::format("seg-{}@bench", k + 1);
            seg.bytes = static_cast<long long>(blob().lines.size() + 160);  // as an NZB states it, head and tail included
            items.push_back({fi, k, seg, 0});
        }
        nimbex::FetchState state;
        state.t0 = nimbex::monotonic_seconds();
        double cpu0 = nimbex::system_info().process_cpu_seconds();
        const double wall0 = nimbex::monotonic_seconds();
        const double net0 = thread_cpu_seconds();
        d._fetch_all(std::move(items), sink, "127.0.0.1", server.port(), false, "", "", 8,
                     static_cast<long long>(kParts), state, nullptr, [](const std::string&) {});
        wall_total += nimbex::monotonic_seconds() - wall0;
        net_cpu_total += thread_cpu_seconds() - net0;
        cpu_total += nimbex::system_info().process_cpu_seconds() - cpu0;
        if (state.done != static_cast<long long>(kParts)) st.SkipWithError("segments missing");
        st.PauseTiming();
        fs::remove_all(dir);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPart * kParts));
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    st.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    // Decimal GB: google-benchmark's bytes_per_second is printed in binary units.
    st.counters["GB/s"] = static_cast<double>(st.iterations()) * double(kPart * kParts) / 1e9 / wall_total;
    // The network loop runs on the calling thread: near 1 it is what limits the throughput.
    st.counters["net_thread_busy"] = net_cpu_total / wall_total;
    st.counters["cpu_s_per_GB"] = cpu_total / (static_cast<double>(st.iterations()) * double(kPart * kParts) / 1e9);
}
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
