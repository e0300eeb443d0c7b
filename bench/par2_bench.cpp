// PAR2 creation, measured against baselines taken in the same run:
//   BM_CreateVsDebianPar2  10 % recovery for 1 GiB of random data (NIMBEX_BENCH_PAR2_MB to change) in
//                          768,000-byte slices: our parpar tool on every core, then Debian's
//                          "par2 create -t<cores>" on the same input; "x_faster" is their ratio.
//   BM_MulAcc/<kernel>     one core's multiply-accumulate, the way the workers run it (12 input
//                          stripes of 2 KiB into 140 recovery stripes), in GB/s of slice data per
//                          recovery slice, and as a ratio to a memcpy of the same bytes.
//   BM_CreateOneThread     the whole pipeline with one worker thread on 256 MiB, same unit.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "src/par2/par2_creator.h"
#include "src/utils/process_runner.h"

using namespace nimbex;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSlice = 768000;

uint64_t bench_bytes() {
    const char* mb = std::getenv("NIMBEX_BENCH_PAR2_MB");
    return static_cast<uint64_t>(mb ? std::atoll(mb) : 1024) << 20;
}

fs::path g_dir;

const fs::path& work_dir() {
    if (g_dir.empty()) {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        g_dir = base / ("nimbex-par2-bench-" + std::to_string(getpid()));
        fs::create_directories(g_dir);
    }
    return g_dir;
}

fs::path random_file(const std::string& name, uint64_t bytes) {
    const fs::path f = work_dir() / name;
    if (fs::exists(f)) return f;
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (uint64_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
    }
    return f;
}

void remove_sets(const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(work_dir())) {
        const std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0 && n.find(".par2") != std::string::npos) fs::remove(e.path());
    }
}

double copy_rate(size_t bytes) {
    std::vector<char> src(bytes, 'x'), dst(bytes);
    const int rounds = static_cast<int>(std::max<size_t>(4, (1ULL << 30) / bytes));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        src[static_cast<size_t>(i) % bytes] = static_cast<char>(i);
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return static_cast<double>(bytes) * rounds /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor seconds (user + system) of the finished child processes so far.
double children_cpu() {
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall seconds of one run; `cpu` gets its processor seconds (the machine is shared: the wall
// time says how much of it we got, the processor time how much work the run is).
double timed_run(const std::vector<std::string>& argv, benchmark::State& state, double& cpu) {
    const double c0 = children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = ProcessRunner::run(argv, {}, std::chrono::seconds(1800));
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += children_cpu() - c0;
    if (r.exit_code != 0) state.SkipWithError((argv[0] + " failed: " + r.output).c_str());
    return dt;
}

void BM_CreateVsDebianPar2(benchmark::State& state) {
    const uint64_t bytes = bench_bytes();
    const fs::path input = random_file("input.bin", bytes);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string tool = NIMBEX_BENCH_APP_ROOT "/resources/bin/linux/parpar";
    double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
    for (auto _ : state) {
        remove_sets("ours");
        ours += timed_run({tool, "--recovery-slices", "10%", "--memory", "2048M", "--input-slices",
                           std::to_string(kSlice) + "B", "--out", (work_dir() / "ours").string(), "--",
                           input.string()},
                          state, ours_cpu);
        remove_sets("ours");
        remove_sets("theirs");
        theirs += timed_run({"/usr/bin/par2", "create", "-q", "-q", "-t" + std::to_string(cores),
                             "-s" + std::to_string(kSlice), "-r10", "-u", "--", (work_dir() / "theirs.par2").string(),
                             input.string()},
                            state, theirs_cpu);
        remove_sets("theirs");
        state.SetIterationTime(ours);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["par2_s"] = theirs / n;
    state.counters["ours_MB/s"] = static_cast<double>(bytes) * n / ours / 1e6;
    state.counters["par2_MB/s"] = static_cast<double>(bytes) * n / theirs / 1e6;
    state.counters["x_faster"] = theirs / ours;
    state.counters["ours_cpu_s"] = ours_cpu / n;
    state.counters["par2_cpu_s"] = theirs_cpu / n;
    state.counters["x_less_cpu"] = theirs_cpu / ours_cpu;
}

void BM_MulAcc(benchmark::State& state, const par2::Kernel* kernel) {
    constexpr unsigned kInputs = 12, kRecovery = 140;
    constexpr size_t kStripe = 2048;
    std::vector<uint8_t> src(kInputs * kStripe), dst(kRecovery * kStripe), tables(kRecovery * kInputs * par2::kTableSize + 64);
    std::mt19937 gen(1);
    for (auto& b : src) b = static_cast<uint8_t>(gen());
    uint8_t* tab = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(tables.data()) + 63) & ~uintptr_t{63});
    for (unsigned i = 0; i < kRecovery * kInputs; ++i) kernel->prepare(static_cast<uint16_t>(gen()), tab + i * par2::kTableSize);
    const uint8_t* ptrs[kInputs];
    for (unsigned k = 0; k < kInputs; ++k) ptrs[k] = src.data() + k * kStripe;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (unsigned r = 0; r < kRecovery; ++r) {
            kernel->muladd(dst.data() + r * kStripe, ptrs, tab + r * kInputs * par2::kTableSize, kInputs, kStripe);
        }
        benchmark::DoNotOptimize(dst.data());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Slice bytes times recovery slices, per second of wall time on this one thread.
    const double rate = double{kInputs} * kStripe * kRecovery * static_cast<double>(state.iterations()) / secs;
    // The same number of bytes copied by memcpy, from a source of the same size (in cache too).
    const double memcpy_rate = copy_rate(kInputs * kStripe * 8);
    state.counters["GB/s"] = rate / 1e9;
    state.counters["memcpy_GB/s"] = memcpy_rate / 1e9;
    state.counters["vs_memcpy"] = rate / memcpy_rate;
}

void BM_CreateOneThread(benchmark::State& state) {
    const uint64_t bytes = 256ULL << 20;
    const fs::path input = random_file("one-thread.bin", bytes);
    par2::CreateOptions o;
    o.files = {input.string()};
    o.base_dir = work_dir().string();
    o.out = (work_dir() / "one").string();
    o.slice_size = kSlice;
    o.recovery_slices = static_cast<uint32_t>(((bytes + kSlice - 1) / kSlice + 9) / 10);
    o.threads = 1;
    o.memory = 1024ULL << 20;
    double total = 0;
    for (auto _ : state) {
        remove_sets("one");
        const auto t0 = std::chrono::steady_clock::now();
        par2::create_set(o);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += dt;
        state.SetIterationTime(dt);
        remove_sets("one");
    }
    const double work = static_cast<double>(bytes) * o.recovery_slices * static_cast<double>(state.iterations());
    state.counters["GB/s"] = work / total / 1e9;
    state.counters["vs_memcpy"] = (work / total) / copy_rate(64 << 20);
    state.SetLabel(par2::best_kernel().name);
}

}  // namespace

int main(int argc, char** argv) {
    for (const par2::Kernel* k : par2::available_kernels()) {
        benchmark::RegisterBenchmark((std::string("BM_MulAcc/") + k->name).c_str(), BM_MulAcc, k);
    }
    benchmark::RegisterBenchmark("BM_CreateOneThread", BM_CreateOneThread)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_CreateVsDebianPar2", BM_CreateVsDebianPar2)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!g_dir.empty()) fs::remove_all(g_dir, ec);
    return 0;
}
