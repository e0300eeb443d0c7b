// Upload of 1 GiB (NIMBEX_BENCH_UPLOAD_MB to change) to an in-process sink news server over
// loopback with 8 connections, plain and TLS. Reports GB/s and CPU seconds per GB (the sink
// server runs in this process, so its CPU time is included), and as a baseline in the same run
// the rate at which one thread copies the same bytes ("vs_memcpy").
// BM_FullUpload runs the whole way of an upload over the same file with the shipped tools: pack
// (7-Zip, stored and encrypted), PAR2 (our parpar, 10 %, the task defaults) and posting (8
// connections, plain), and reports the seconds of each stage and the share PAR2 takes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "src/core/logging_manager.h"
#include "src/engine/native_durudovo.h"
#include "src/utils/system_info.h"
#include "src/wrappers/parpar_wrapper.h"
#include "src/wrappers/seven_zip.h"
#include "tests/support/fake_nntp_server.h"

using namespace nimbex;
namespace fs = std::filesystem;

namespace {

// The variable counts in MiB: the shift by 20 turns the default 1024 into 1,073,741,824 bytes, and
// 64 into 67,108,864.
uint64_t upload_bytes() {
    const char* mb = std::getenv("NIMBEX_BENCH_UPLOAD_MB");
    return static_cast<uint64_t>(mb ? std::atoll(mb) : 1024) << 20;
}

// A test file of the wanted size in RAM-backed storage when there is some.
bool g_made_file = false;

// The file is written by the first benchmark that asks for it and shared by the later ones,
// because the static initialiser runs once. The process id in its name keeps two benches running
// at once from writing over each other.
const fs::path& source_file() {
    static const fs::path p = [] {
        g_made_file = true;
        fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path f = dir / ("nimbex-upload-bench-" + std::to_string(getpid()) + ".bin");
        std::ofstream out(f, std::ios::binary);
        // The fixed seed gives the same bytes on every run, so runs stay comparable, and random
        // bytes leave nothing for a compressor to gain.
        std::mt19937_64 rng(3);
        std::string block(1 << 20, '\0');
        for (uint64_t done = 0; done < upload_bytes(); done += block.size()) {
            // Eight bytes per draw, 131,072 draws per block; the block size must stay a multiple
            // of 8 or the last copy would run past its end.
            for (size_t i = 0; i < block.size(); i += 8) {
                uint64_t v = rng();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        // Leaving the lambda destroys the stream, which flushes and closes the file before a
        // caller can ask for its size.
        return f;
    }();
    return p;
}

// Bytes per second of one thread copying 64 MiB eight times, 536,870,912 bytes in all. Both
// buffers are filled before the clock starts, so first-touch page faults stay out of the rate. It
// is measured once and then kept, so every benchmark divides by the same figure.
double copy_rate() {
    static const double rate = [] {
        std::string src(64 << 20, 'x'), dst(64 << 20, '\0');
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 8; ++i) {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::DoNotOptimize(dst.data());
        }
        return 8.0 * static_cast<double>(src.size()) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }();
    return rate;
}

// The sink server is set up once, outside the loop, and only the call to upload() counts as
// iteration time; building the uploader and its arguments does not.
void run_upload(benchmark::State& state, bool tls) {
    set_logger_level("src.engine", LogLevel::Warning);
    const fs::path& file = source_file();
    const double bytes = static_cast<double>(fs::file_size(file));
    test::FakeNntpOptions o;
    o.tls = tls;
    o.sink = true;
    o.threads = 4;
    test::FakeNntpServer server(o);
    UploadTuning tuning;
    if (tls) tuning.tls_context = test::FakeNntpServer::client_tls_context();
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        NativeDurudovo up(nullptr, tuning);
        UploadArgs a;
        a.input_files = {file};
        a.host = server.host();
        a.port = server.port();
        a.ssl = tls;
        a.connections = 8;
        const double c0 = system_info().process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        UploadResult r = up.upload(a);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        wall += dt;
        cpu += system_info().process_cpu_seconds() - c0;
        if (!r.complete()) state.SkipWithError("upload incomplete");
        state.SetIterationTime(dt);
    }
    // GB here means 1e9 bytes: the default file is about 1.074 GB, so an upload taking 2 s reports
    // about 0.537 GB/s.
    const double total = bytes * static_cast<double>(state.iterations());
    state.counters["GB/s"] = total / wall / 1e9;
    state.counters["cpu_s_per_GB"] = cpu / (total / 1e9);
    state.counters["vs_memcpy"] = (total / wall) / copy_rate();
}

// User plus system time of child processes, which the kernel adds only once a child has ended and
// been waited for. A difference of two calls therefore covers just the tools reaped in between,
// and with several threads it can exceed the wall time.
double children_cpu() {
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each stage feeds the next: the archive parts go to PAR2, then parts and recovery files are
// posted together. Here the uploader's construction falls inside the posting time.
void BM_FullUpload(benchmark::State& state) {
    set_logger_level("src.engine", LogLevel::Warning);
    set_logger_level("src.wrappers", LogLevel::Warning);
    const fs::path& file = source_file();
    const double bytes = static_cast<double>(fs::file_size(file));
    const fs::path tools = fs::path(NIMBEX_BENCH_APP_ROOT) / "resources/bin/linux";
    const fs::path work = file.parent_path() / ("nimbex-full-upload-" + std::to_string(getpid()));
    test::FakeNntpOptions so;
    so.sink = true;
    so.threads = 4;
    test::FakeNntpServer server(so);
    double pack = 0, par2 = 0, post = 0, par2_cpu = 0;
    for (auto _ : state) {
        // Starts from an empty folder, so output left by an earlier pass cannot mix with this one;
        // done before the clock starts.
        fs::remove_all(work);
        fs::create_directories(work);
        auto t0 = std::chrono::steady_clock::now();
        SevenZip::Options zo;
        zo.archive_name = "bench";
        const auto parts = SevenZip(tools / "7zz").compress(file, work, "bench-password", zo);
        pack += seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        // Read after packing, so processor time already booked for the packer is not charged to
        // PAR2.
        const double c0 = children_cpu();
        ParPar::Options po;
        po.distribution = "pow2";
        const auto pars = ParPar(tools / "parpar").generate(parts, work, po);
        par2 += seconds_since(t0);
        par2_cpu += children_cpu() - c0;

        t0 = std::chrono::steady_clock::now();
        NativeDurudovo up(nullptr, UploadTuning{});
        UploadArgs a;
        a.input_files = parts;
        a.input_files.insert(a.input_files.end(), pars.begin(), pars.end());
        a.host = server.host();
        a.port = server.port();
        a.ssl = false;
        a.connections = 8;
        const UploadResult r = up.upload(a);
        post += seconds_since(t0);
        if (!r.complete()) state.SkipWithError("upload incomplete");
        state.SetIterationTime(pack + par2 + post);
    }
    fs::remove_all(work);
    const double n = static_cast<double>(state.iterations());
    state.counters["pack_s"] = pack / n;
    state.counters["par2_s"] = par2 / n;
    state.counters["post_s"] = post / n;
    // With 2 s of packing, 3 s of PAR2 and 5 s of posting the share is 0.3.
    state.counters["par2_share"] = par2 / (pack + par2 + post);
    state.counters["par2_cpu_s"] = par2_cpu / n;
    // Counts the source file's bytes, not the larger set of archive and recovery files that is
    // posted.
    state.counters["GB/s"] = bytes * n / (pack + par2 + post) / 1e9;
}

void BM_UploadPlain(benchmark::State& state) { run_upload(state, false); }
void BM_UploadTls(benchmark::State& state) { run_upload(state, true); }

// One iteration already moves the whole file. Manual time makes the report use the seconds handed
// to SetIterationTime, leaving out the set-up inside the loop.
BENCHMARK(BM_UploadPlain)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FullUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The flag is checked first because source_file() would otherwise write the whole file just to
    // delete it when no benchmark used it. With the error code, a failed removal does not throw.
    if (g_made_file) fs::remove(source_file(), ec);
    return 0;
}
