// PAR2 creation, measured against baselines taken in the same run:
//   BM_CreateVsDebianPar2  10 % recovery for 1 GiB of random data (NIMBEX_BENCH_PAR2_MB to change) in
//                          768,000-byte slices: our parpar tool on every core, then Debian's
//                          "par2 create -t<cores>" on the same input; "x_faster" is their ratio.
//   BM_MulAcc/<kernel>     one core's multiply-accumulate, the way the workers run it (12 input
//                          stripes of 2 KiB into 140 recovery stripes), in GB/s of slice data per
//                          recovery slice, and as a ratio to a memcpy of the same bytes.
//   BM_CreateOneThread     the whole pipeline with one worker thread on 256 MiB, same unit.
//   BM_RepairVsDebianPar2/<case>
//                          1 GiB in three files of 55, 40 and 5 %, 10 % recovery in 768,000-byte
//                          slices made once by parpar; then "parpar repair" and Debian's
//                          "par2 repair -t<cores>" on the same damage, each from the same damaged
//                          copy: "missing_file" (the 5 % file gone), "start_of_largest" and
//                          "end_of_largest" (three damaged slices there), "ten_percent" (every
//                          tenth slice of the set damaged). "x_faster" is their ratio. "vs_floor"
//                          relates ours to a floor built in the same iteration from parts measured
//                          alone in this process: the PAR2 files read and hashed, and every
//                          present slice read and checked (CRC-32 and MD5), on every thread; then
//                          as many slices rebuilt from the good ones,
//                          then the MD5 of each repaired file from its first rebuilt byte, while
//                          each file's MD5 up to its first damaged byte runs beside them (one
//                          thread each); the floor is that path, or all that work spread over the
//                          threads where that takes longer. The goal is at most 1.15.
//   BM_Solve/<kernel>/<k>  the solve of a repair that misses k slices (the inversion of the k x k
//                          matrix of the first k recovery slices' factors) on every core, in GB/s
//                          of the row operations' bytes and as a ratio to a memcpy of as many bytes
//                          on one core.
//   NIMBEX_BENCH_PAR2_THREADS  threads for both tools and the baseline (default: every core), to
//                          compare them on a share of a busy machine (run under taskset for that).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <thread>

#include "src/par2/gf16.h"
#include "src/par2/gf16_matrix.h"
#include "src/par2/md5_lanes.h"
#include "src/par2/par2_creator.h"
#include "src/par2/par2_internal.h"
#include "src/par2/worker_team.h"
#include "src/utils/crc32.h"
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

void BM_Solve(benchmark::State& state, const par2::Kernel* kernel, uint64_t k) {
    par2::WorkerTeam team(cores());
    const std::vector<uint32_t> logs = par2::gf16::input_logs(k);
    double total = 0;
    for (auto _ : state) {
        par2::GfMatrix a(k, k), inv(k, k);
        team.for_each(k, [&](size_t j, unsigned) {
            for (size_t m = 0; m < k; ++m) a.set(j, m, par2::gf16::coefficient(logs[m], static_cast<uint32_t>(j)));
        });
        const auto t0 = std::chrono::steady_clock::now();
        if (!par2::invert(a, inv, *kernel, &team)) state.SkipWithError("singular");
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += dt;
        state.SetIterationTime(dt);
    }
    const double rate = static_cast<double>(par2::invert_work(k)) * static_cast<double>(state.iterations()) / total;
    state.counters["s"] = total / static_cast<double>(state.iterations());
    state.counters["GB/s"] = rate / 1e9;
    state.counters["vs_memcpy"] = rate / copy_rate(64 << 20);
}

// ------------------------------------------------------------------------------------------------
// Repair
// ------------------------------------------------------------------------------------------------
// 1 GiB in three files of 55, 40 and 5 %, 10 % recovery in 768,000-byte slices, made once by parpar.
struct RepairSet {
    fs::path dir;                                                // the files and their set
    std::vector<std::pair<std::string, std::string>> originals;  // name -> untouched copy, largest first
    uint64_t recovery = 0;
};

enum class Damage { MissingFile, StartOfLargest, EndOfLargest, TenPercent };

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

const RepairSet& repair_set() {
    static const RepairSet set = [] {
        RepairSet s;
        const uint64_t bytes = bench_bytes(), small = bytes / 20, large = bytes * 55 / 100;
        s.dir = work_dir() / "repair";
        fs::create_directories(s.dir);
        const std::vector<std::pair<std::string, uint64_t>> files = {
            {"part1.7z", large}, {"part2.7z", bytes - large - small}, {"part3.7z", small}};
        std::vector<std::string> inputs;
        uint64_t slices = 0;
        for (const auto& [name, size] : files) {
            const fs::path orig = random_file("orig-" + name, size);
            fs::copy_file(orig, s.dir / name, fs::copy_options::overwrite_existing);
            s.originals.emplace_back(name, orig.string());
            inputs.push_back((s.dir / name).string());
            slices += (size + kSlice - 1) / kSlice;
        }
        s.recovery = (slices + 9) / 10;
        std::vector<std::string> argv = {NIMBEX_BENCH_APP_ROOT "/resources/bin/linux/parpar", "--recovery-slices", "10%",
                                         "--memory", "2048M", "--input-slices", std::to_string(kSlice) + "B", "--out",
                                         (s.dir / "set").string(), "--"};
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        ProcessRunner::run(argv, {}, std::chrono::seconds(1800));
        return s;
    }();
    return set;
}

// The damaged slices of each file (by its slice number); a missing file has all of them.
using DamageMap = std::map<std::string, std::vector<uint64_t>>;

// Puts a damaged copy in place.
DamageMap damage(const RepairSet& s, Damage kind) {
    for (const auto& e : fs::directory_iterator(s.dir)) {
        const std::string n = e.path().filename().string();
        if (n.find(".par2") == std::string::npos) fs::remove(e.path());
    }
    for (const auto& [name, orig] : s.originals) fs::copy_file(orig, s.dir / name, fs::copy_options::overwrite_existing);
    DamageMap bad;
    const auto slices = [&](const std::string& name) { return (fs::file_size(s.dir / name) + kSlice - 1) / kSlice; };
    const std::string& largest = s.originals.front().first;
    switch (kind) {
        case Damage::MissingFile: {
            const std::string& gone = s.originals.back().first;
            for (uint64_t k = 0; k < slices(gone); ++k) bad[gone].push_back(k);
            fs::remove(s.dir / gone);
            return bad;
        }
        case Damage::StartOfLargest: bad[largest] = {0, 1, 2}; break;
        case Damage::EndOfLargest: {
            const uint64_t n = slices(largest);
            bad[largest] = {n - 3, n - 2, n - 1};
            break;
        }
        case Damage::TenPercent: {
            uint64_t g = 0;
            for (const auto& [name, orig] : s.originals)
                for (uint64_t k = 0, n = slices(name); k < n; ++k, ++g)
                    if (g % 10 == 5) bad[name].push_back(k);
            break;
        }
    }
    for (const auto& [name, ks] : bad)
        for (const uint64_t k : ks) flip_byte(s.dir / name, k * kSlice + 7);
    return bad;
}

bool repaired(const RepairSet& s) {
    for (const auto& [name, orig] : s.originals)
        if (!same_files(s.dir / name, orig)) return false;
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- the floor: the parts every repair of the case must do, each measured alone in this process

// Seconds of one thread's MD5 over [from, to) of a file, read in pieces that stay in the cache.
double md5_chain(const fs::path& file, uint64_t from, uint64_t to) {
    if (from >= to) return 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buf(256 * 1024);
    par2::detail::Md5 md5;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t off = from; off < to;) {
        const ssize_t got = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), to - off), static_cast<off_t>(off));
        if (got <= 0) break;
        md5.update(buf.data(), static_cast<size_t>(got));
        off += static_cast<uint64_t>(got);
    }
    benchmark::DoNotOptimize(md5.digest());
    const double dt = seconds_since(t0);
    ::close(fd);
    return dt;
}

// Seconds of the set's PAR2 files read and hashed (each packet's MD5), a file per task on the team.
double load_set(const RepairSet& s, par2::WorkerTeam& team) {
    std::vector<fs::path> pars;
    for (const auto& e : fs::directory_iterator(s.dir))
        if (e.path().extension() == ".par2") pars.push_back(e.path());
    std::vector<std::vector<uint8_t>> bufs(team.size(), std::vector<uint8_t>(4 << 20));
    const auto t0 = std::chrono::steady_clock::now();
    team.for_each(pars.size(), [&](size_t t, unsigned member) {
        const int fd = ::open(pars[t].c_str(), O_RDONLY | O_CLOEXEC);
        par2::detail::Md5 md5;
        for (ssize_t got; (got = ::read(fd, bufs[member].data(), bufs[member].size())) > 0;) {
            md5.update(bufs[member].data(), static_cast<size_t>(got));
        }
        benchmark::DoNotOptimize(md5.digest());
        ::close(fd);
    });
    return seconds_since(t0);
}

// Seconds of every present slice read and checked by CRC-32 and MD5 (16 side by side), on the team.
double check_slices(const RepairSet& s, par2::WorkerTeam& team) {
    constexpr uint64_t kPer = 16;
    struct Task {
        fs::path file;
        uint64_t from, n;
    };
    std::vector<Task> tasks;
    for (const auto& [name, orig] : s.originals) {
        if (!fs::exists(s.dir / name)) continue;
        const uint64_t slices = (fs::file_size(s.dir / name) + kSlice - 1) / kSlice;
        for (uint64_t k = 0; k < slices; k += kPer) tasks.push_back({s.dir / name, k, std::min(kPer, slices - k)});
    }
    std::vector<std::vector<uint8_t>> bufs(team.size(), std::vector<uint8_t>(kPer * kSlice));
    const auto t0 = std::chrono::steady_clock::now();
    team.for_each(tasks.size(), [&](size_t t, unsigned member) {
        const Task& task = tasks[t];
        uint8_t* buf = bufs[member].data();
        const int fd = ::open(task.file.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = ::pread(fd, buf, task.n * kSlice, static_cast<off_t>(task.from * kSlice));
        ::close(fd);
        std::memset(buf + std::max<ssize_t>(got, 0), 0, task.n * kSlice - static_cast<uint64_t>(std::max<ssize_t>(got, 0)));
        std::array<const uint8_t*, kPer> at{};
        std::array<par2::detail::Hash, kPer> sums{};
        uint32_t crc = 0;
        for (uint64_t i = 0; i < task.n; ++i) {
            at[i] = buf + i * kSlice;
            crc ^= crc32_update(0, at[i], kSlice);
        }
        par2::md5_same_length(at.data(), task.n, kSlice, sums.data());
        benchmark::DoNotOptimize(crc);
        benchmark::DoNotOptimize(sums);
    });
    return seconds_since(t0);
}

// Seconds of `outputs` slices made from every good slice and as many recovery slices on the
// team, a batch of inputs read while the one before is multiplied, as a rebuild does.
double rebuild_slices(const RepairSet& s, const DamageMap& bad, uint64_t outputs, par2::WorkerTeam& team) {
    constexpr size_t kStripe = 2048, kGroup = 12;
    const uint64_t P = (kSlice + par2::kBlock - 1) / par2::kBlock * par2::kBlock;
    struct Input {
        fs::path file;
        uint64_t offset;
    };
    std::vector<Input> in;
    for (const auto& [name, orig] : s.originals) {
        if (!fs::exists(s.dir / name)) continue;
        const uint64_t slices = (fs::file_size(s.dir / name) + kSlice - 1) / kSlice;
        const auto it = bad.find(name);
        for (uint64_t k = 0; k < slices; ++k)
            if (it == bad.end() || !std::binary_search(it->second.begin(), it->second.end(), k)) in.push_back({s.dir / name, k * kSlice});
    }
    // The recovery slices: as many slices of data read.
    for (uint64_t r = 0; r < outputs; ++r) in.push_back({s.originals.front().second, r * kSlice});
    const par2::Kernel& kern = par2::best_kernel();
    const uint64_t batch = std::max<uint64_t>(1, (32ULL << 20) / P);
    std::vector<uint8_t> data(2 * batch * P), out(outputs * P), tables(outputs * batch * par2::kTableSize + 64);
    uint8_t* tab = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(tables.data()) + 63) & ~uintptr_t{63});
    std::mt19937 gen(3);
    for (uint64_t i = 0; i < outputs * batch; ++i) kern.prepare(static_cast<uint16_t>(gen() | 1), tab + i * par2::kTableSize);
    std::vector<std::vector<uint8_t>> scratch(team.size(), std::vector<uint8_t>(kGroup * kStripe));
    const auto read = [&](uint64_t b, uint64_t i) {
        const int fd = ::open(in[b * batch + i].file.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = ::pread(fd, data.data() + ((b % 2) * batch + i) * P, kSlice, static_cast<off_t>(in[b * batch + i].offset));
        benchmark::DoNotOptimize(got);
        ::close(fd);
    };
    const uint64_t batches = (in.size() + batch - 1) / batch, stripes = (P + kStripe - 1) / kStripe;
    const auto t0 = std::chrono::steady_clock::now();
    team.for_each(std::min<uint64_t>(batch, in.size()), [&](size_t i, unsigned) { read(0, i); });
    for (uint64_t b = 0; b < batches; ++b) {
        const uint64_t n = std::min<uint64_t>(batch, in.size() - b * batch);
        const uint64_t next = b + 1 < batches ? std::min<uint64_t>(batch, in.size() - (b + 1) * batch) : 0;
        team.for_each(next + stripes, [&](size_t t, unsigned member) {
            if (t < next) return read(b + 1, t);
            const uint64_t off = (t - next) * kStripe, len = std::min<uint64_t>(kStripe, P - off);
            const uint8_t* src[kGroup];
            for (uint64_t g = 0; g < n; g += kGroup) {
                const unsigned gn = static_cast<unsigned>(std::min<uint64_t>(kGroup, n - g));
                for (unsigned k = 0; k < gn; ++k) {
                    uint8_t* sp = scratch[member].data() + k * kStripe;
                    par2::to_split(sp, data.data() + ((b % 2) * batch + g + k) * P + off, len);
                    src[k] = sp;
                }
                for (uint64_t r = 0; r < outputs; ++r) kern.muladd(out.data() + r * P + off, src, tab + (r * batch + g) * par2::kTableSize, gn, len);
            }
        });
    }
    return seconds_since(t0);
}

struct Floor {
    double check = 0, rebuild = 0, verify_chain = 0, after_chain = 0, seconds = 0;
};

// The floor of a case on `threads` cores: the slices checked, the rebuild after them, then the
// MD5 of each repaired file from its first rebuilt byte; beside them, each file's MD5 up to its
// first damaged byte (the whole of an intact one); and no less than all that work spread evenly.
Floor repair_floor(const RepairSet& s, const DamageMap& bad, uint64_t outputs, unsigned threads) {
    par2::WorkerTeam team(threads);
    Floor f;
    f.check = load_set(s, team) + check_slices(s, team);
    f.rebuild = rebuild_slices(s, bad, outputs, team);
    double chains = 0;
    for (const auto& [name, orig] : s.originals) {
        const uint64_t size = fs::file_size(orig);
        const auto it = bad.find(name);
        const uint64_t first = it == bad.end() ? size : it->second.front() * kSlice;
        const double before = md5_chain(orig, 0, first), after = md5_chain(orig, first, size);
        f.verify_chain = std::max(f.verify_chain, before);
        f.after_chain = std::max(f.after_chain, after);
        chains += before + after;
    }
    const double path = std::max(f.check + f.rebuild + f.after_chain, f.verify_chain);
    const double work = threads * (f.check + f.rebuild) + chains;
    f.seconds = std::max(path, work / threads);
    return f;
}

void BM_RepairVsDebianPar2(benchmark::State& state, Damage kind) {
    const RepairSet& s = repair_set();
    const std::string tool = NIMBEX_BENCH_APP_ROOT "/resources/bin/linux/parpar";
    const std::string index = (s.dir / "set.par2").string();
    double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
    Floor floor;
    uint64_t missing = 0;
    for (auto _ : state) {
        DamageMap bad = damage(s, kind);
        missing = 0;
        for (const auto& [name, ks] : bad) missing += ks.size();
        ::sync();
        std::vector<std::string> argv = {tool, "repair", "--memory", "2048M"};
        for (const std::string& a : threads_arg()) argv.push_back(a);
        argv.insert(argv.end(), {"--", index});
        ours += timed_run(argv, state, ours_cpu);
        if (!repaired(s)) state.SkipWithError("parpar did not restore the files");

        damage(s, kind);
        ::sync();
        theirs += timed_run({"/usr/bin/par2", "repair", "-q", "-q", "-t" + std::to_string(cores()), "-m2048", "--", index},
                            state, theirs_cpu);
        if (!repaired(s)) state.SkipWithError("par2 did not restore the files");

        bad = damage(s, kind);
        const Floor f = repair_floor(s, bad, missing, cores());
        floor.check += f.check;
        floor.rebuild += f.rebuild;
        floor.verify_chain += f.verify_chain;
        floor.after_chain += f.after_chain;
        floor.seconds += f.seconds;
        state.SetIterationTime(ours);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["missing_slices"] = static_cast<double>(missing);
    state.counters["ours_s"] = ours / n;
    state.counters["par2_s"] = theirs / n;
    state.counters["x_faster"] = theirs / ours;
    state.counters["ours_cpu_s"] = ours_cpu / n;
    state.counters["par2_cpu_s"] = theirs_cpu / n;
    state.counters["floor_s"] = floor.seconds / n;
    state.counters["vs_floor"] = ours / floor.seconds;
    state.counters["check_s"] = floor.check / n;
    state.counters["rebuild_s"] = floor.rebuild / n;
    state.counters["md5_verify_s"] = floor.verify_chain / n;
    state.counters["md5_after_s"] = floor.after_chain / n;
}

}  // namespace

int main(int argc, char** argv) {
    for (const par2::Kernel* k : par2::available_kernels()) {
        benchmark::RegisterBenchmark((std::string("BM_MulAcc/") + k->name).c_str(), BM_MulAcc, k);
    }
    for (const par2::Kernel* k : par2::available_kernels()) {
        for (const uint64_t n : {uint64_t{2048}, uint64_t{4096}}) {
            if (n == 4096 && k != &par2::best_kernel() && std::string(k->name) != "avx2") continue;
            benchmark::RegisterBenchmark((std::string("BM_Solve/") + k->name + "/" + std::to_string(n)).c_str(), BM_Solve, k, n)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    benchmark::RegisterBenchmark("BM_CreateOneThread", BM_CreateOneThread)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_CreateVsDebianPar2", BM_CreateVsDebianPar2)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    const std::pair<const char*, Damage> cases[] = {{"missing_file", Damage::MissingFile},
                                                    {"start_of_largest", Damage::StartOfLargest},
                                                    {"end_of_largest", Damage::EndOfLargest},
                                                    {"ten_percent", Damage::TenPercent}};
    for (const auto& [name, kind] : cases) {
        benchmark::RegisterBenchmark((std::string("BM_RepairVsDebianPar2/") + name).c_str(), BM_RepairVsDebianPar2, kind)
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
