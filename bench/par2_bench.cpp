// PAR2 creation, measured against baselines taken in the same run:
//   BM_CreateVsDebianPar2  10 % recovery for 1 GiB of random data (NIMBEX_BENCH_PAR2_MB to change) in
//                          768,000-byte slices: our parpar tool on every core, then Debian's
//                          "par2 create -t<cores>" on the same input; "x_faster" is their ratio.
//   BM_MulAcc/<kernel>     one core's multiply-accumulate, the way the workers run it (12 input
//                          stripes of 2 KiB into 140 recovery stripes), in GB/s of slice data per
//                          recovery slice, and as a ratio to a memcpy of the same bytes.
//   BM_CreateOneThread     the whole pipeline with one worker thread on 256 MiB, same unit.
//   BM_RepairVsDebianPar2/<case>
//                          1 GiB in three files (two large, one of 50 MiB), 10 % recovery in
//                          768,000-byte slices made once by parpar; then "parpar repair" and
//                          Debian's "par2 repair -t<cores>" on the same damage, each from the same
//                          damaged copy: "missing_file" (the 50 MiB file gone plus three damaged
//                          slices in the others) and "three_slices" (three damaged slices).
//                          "x_faster" is their ratio; "vs_read_create" relates ours to a baseline
//                          taken in the same iteration: reading the set once plus creating as many
//                          recovery slices as are missing (in this process), the goal being at
//                          most 1.5.
//   NIMBEX_BENCH_PAR2_THREADS  threads for both tools and the baseline (default: every core), to
//                          compare them on a share of a busy machine (run under taskset for that).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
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

// Threads for every tool and baseline; 0 where a tool takes every core by itself.
unsigned bench_threads() {
    const char* t = std::getenv("NIMBEX_BENCH_PAR2_THREADS");
    return t ? static_cast<unsigned>(std::atoi(t)) : 0;
}

unsigned cores() {
    const unsigned t = bench_threads();
    return t ? t : std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> threads_arg() {
    return bench_threads() ? std::vector<std::string>{"--threads", std::to_string(bench_threads())}
                           : std::vector<std::string>{};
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
    // Each file its own data: identical slices in several files would let par2 find them elsewhere.
    std::mt19937_64 rng(std::hash<std::string>{}(name));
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
    const std::string tool = NIMBEX_BENCH_APP_ROOT "/resources/bin/linux/parpar";
    double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
    for (auto _ : state) {
        remove_sets("ours");
        std::vector<std::string> argv = {tool, "--recovery-slices", "10%", "--memory", "2048M", "--input-slices",
                                         std::to_string(kSlice) + "B", "--out", (work_dir() / "ours").string()};
        for (const std::string& a : threads_arg()) argv.push_back(a);
        argv.insert(argv.end(), {"--", input.string()});
        ours += timed_run(argv, state, ours_cpu);
        remove_sets("ours");
        remove_sets("theirs");
        theirs += timed_run({"/usr/bin/par2", "create", "-q", "-q", "-t" + std::to_string(cores()),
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

// ------------------------------------------------------------------------------------------------
// Repair
// ------------------------------------------------------------------------------------------------
struct RepairSet {
    fs::path dir;                                     // the files and their set
    std::map<std::string, std::string> originals;     // name -> path of an untouched copy
    uint64_t slices = 0;
};

void flip_byte(const fs::path& file, uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x5a));
}

bool same_files(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
        if (x.gcount() == 0) return true;
    }
}

// Seconds to read the set's data files and PAR2 files once.
double read_all_once(const RepairSet& s) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(s.dir)) {
        const std::string n = e.path().filename().string();
        if (s.originals.count(n) || n.find(".par2") != std::string::npos) files.push_back(e.path());
    }
    std::vector<char> buf(8 << 20);
    const auto t0 = std::chrono::steady_clock::now();
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            benchmark::DoNotOptimize(buf.data());
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const RepairSet& repair_set() {
    static const RepairSet set = [] {
        RepairSet s;
        const uint64_t bytes = bench_bytes(), small = bytes * 50 / 1024, large = (bytes - small) / 2;
        s.dir = work_dir() / "repair";
        fs::create_directories(s.dir);
        const std::vector<std::pair<std::string, uint64_t>> files = {{"part1.7z", large}, {"part2.7z", large}, {"part3.7z", small}};
        std::vector<std::string> inputs;
        for (const auto& [name, size] : files) {
            const fs::path orig = random_file("orig-" + name, size);
            fs::copy_file(orig, s.dir / name, fs::copy_options::overwrite_existing);
            s.originals[name] = orig.string();
            inputs.push_back((s.dir / name).string());
            s.slices += (size + kSlice - 1) / kSlice;
        }
        std::vector<std::string> argv = {NIMBEX_BENCH_APP_ROOT "/resources/bin/linux/parpar", "--recovery-slices", "10%",
                                         "--memory", "2048M", "--input-slices", std::to_string(kSlice) + "B", "--out",
                                         (s.dir / "set").string(), "--"};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        ProcessRunner::run(argv, {}, std::chrono::seconds(1800));
        return s;
    }();
    return set;
}

// Puts the damaged copy in place; returns the number of damaged or missing slices.
uint64_t damage(const RepairSet& s, bool missing_file) {
    for (const auto& e : fs::directory_iterator(s.dir)) {
        const std::string n = e.path().filename().string();
        if (!s.originals.count(n) && n.find(".par2") == std::string::npos) fs::remove(e.path());
    }
    for (const auto& [name, orig] : s.originals) fs::copy_file(orig, s.dir / name, fs::copy_options::overwrite_existing);
    const uint64_t large = fs::file_size(s.dir / "part1.7z");
    flip_byte(s.dir / "part1.7z", 1000);
    flip_byte(s.dir / "part2.7z", large / 2);
    flip_byte(s.dir / "part2.7z", large - 10);
    if (!missing_file) return 3;
    const uint64_t small = fs::file_size(s.dir / "part3.7z");
    fs::remove(s.dir / "part3.7z");
    return 3 + (small + kSlice - 1) / kSlice;
}

bool repaired(const RepairSet& s) {
    for (const auto& [name, orig] : s.originals)
        if (!same_files(s.dir / name, orig)) return false;
    return true;
}

void BM_RepairVsDebianPar2(benchmark::State& state, bool missing_file) {
    const RepairSet& s = repair_set();
    const std::string tool = NIMBEX_BENCH_APP_ROOT "/resources/bin/linux/parpar";
    const std::string index = (s.dir / "set.par2").string();
    double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0, read = 0, create = 0;
    uint64_t missing = 0;
    for (auto _ : state) {
        missing = damage(s, missing_file);
        ::sync();
        std::vector<std::string> argv = {tool, "repair", "--memory", "2048M"};
        for (const std::string& a : threads_arg()) argv.push_back(a);
        argv.insert(argv.end(), {"--", index});
        ours += timed_run(argv, state, ours_cpu);
        if (!repaired(s)) state.SkipWithError("parpar did not restore the files");
        read += read_all_once(s);

        damage(s, missing_file);
        ::sync();
        theirs += timed_run({"/usr/bin/par2", "repair", "-q", "-q", "-t" + std::to_string(cores()), "-m2048", "--", index},
                            state, theirs_cpu);
        if (!repaired(s)) state.SkipWithError("par2 did not restore the files");

        // As many recovery slices as are missing, made from the same files in this process.
        par2::CreateOptions o;
        for (const auto& [name, orig] : s.originals) o.files.push_back((s.dir / name).string());
        o.base_dir = s.dir.string();
        o.out = (work_dir() / "baseline").string();
        o.slice_size = kSlice;
        o.recovery_slices = static_cast<uint32_t>(missing);
        o.memory = 2048ULL << 20;
        o.threads = bench_threads();
        remove_sets("baseline");
        const auto t0 = std::chrono::steady_clock::now();
        par2::create_set(o);
        create += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        remove_sets("baseline");
        state.SetIterationTime(ours);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["missing_slices"] = static_cast<double>(missing);
    state.counters["ours_s"] = ours / n;
    state.counters["par2_s"] = theirs / n;
    state.counters["x_faster"] = theirs / ours;
    state.counters["ours_cpu_s"] = ours_cpu / n;
    state.counters["par2_cpu_s"] = theirs_cpu / n;
    state.counters["read_s"] = read / n;
    state.counters["create_s"] = create / n;
    state.counters["vs_read_create"] = ours / (read + create);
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
    for (const bool missing_file : {true, false}) {
        benchmark::RegisterBenchmark(missing_file ? "BM_RepairVsDebianPar2/missing_file" : "BM_RepairVsDebianPar2/three_slices",
                                     BM_RepairVsDebianPar2, missing_file)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!g_dir.empty()) fs::remove_all(g_dir, ec);
    return 0;
}
