// yEnc encoding speed of one article on one core: the built-in encoder and each path of our fast
// library (forced; a path this processor lacks is skipped with a word saying so), encode + CRC,
// each reported as a ratio against memcpy of the same buffer measured in the same run
// ("vs_memcpy"), and labelled with the path it ran.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench/thread_clock.h"
#include "src/engine/yenc_encoder.h"
#include "src/utils/crc32.h"

using namespace nimbex;

namespace {

constexpr size_t kSize = 768000;  // one article's file bytes

const std::string& input() {
    static const std::string data = [] {
        std::mt19937_64 rng(1);
        std::string s(kSize, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }();
    return data;
}

using bench::thread_seconds;

// memcpy throughput of this buffer on this machine, measured once.
double memcpy_rate() {
    static const double rate = [] {
        std::string dst(kSize, '\0');
        const auto& src = input();
        for (int i = 0; i < 50; ++i) std::memcpy(dst.data(), src.data(), kSize);
        const int n = 2000;
        const double t0 = thread_seconds();
        for (int i = 0; i < n; ++i) {
            std::memcpy(dst.data(), src.data(), kSize);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        const double s = thread_seconds() - t0;
        return static_cast<double>(kSize) * n / s;
    }();
    return rate;
}

void finish(benchmark::State& state) {
    const double bytes = static_cast<double>(state.iterations()) * kSize;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["vs_memcpy"] = benchmark::Counter(bytes / memcpy_rate(), benchmark::Counter::kIsRate);
}

// The library's entry points for one forced path (numbered as yenc::kLibraryPaths), opened beside
// the engine's verified copy.
struct Paths {
    using WithFn = size_t (*)(int, const unsigned char*, size_t, unsigned char*, size_t, uint32_t*);
    using CrcFn = uint32_t (*)(const unsigned char*, size_t);
    WithFn with = nullptr;
    CrcFn crc = nullptr;
};

const Paths& paths() {
    static const Paths p = [] {
        Paths r;
        const auto file = std::filesystem::path(NIMBEX_BENCH_APP_ROOT) / "resources/lib/libyenc.so";
        if (void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            r.with = reinterpret_cast<Paths::WithFn>(dlsym(h, "yenc_encode_with"));
            r.crc = reinterpret_cast<Paths::CrcFn>(dlsym(h, "yenc_crc32"));
        }
        return r;
    }();
    return p;
}

const yenc::LibraryPath& path_of(int number) {
    for (const auto& p : yenc::kLibraryPaths)
        if (p.number == number) return p;
    return yenc::kLibraryPaths[0];
}

bool path_ready(benchmark::State& state, int path) {
    if (!paths().with || !paths().crc) {
        state.SkipWithError("libyenc.so not found");
        return false;
    }
    unsigned char probe[1];
    if (paths().with(path, probe, 0, probe, 1, nullptr) == static_cast<size_t>(-1)) {
        state.SkipWithError((std::string("this processor lacks ") + path_of(path).needs).c_str());
        return false;
    }
    state.SetLabel(path_of(path).label);
    return true;
}

void BM_Memcpy(benchmark::State& state) {
    std::string dst(kSize, '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), input().data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}

void BM_YencBuiltinEncodeAndCrc(benchmark::State& state) {
    std::string out;
    out.reserve(2 * kSize);
    for (auto _ : state) {
        out.clear();
        yenc::encode_builtin_into(input(), out);
        benchmark::DoNotOptimize(yenc::crc32(input()));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state);
}

// Encode + CRC in one pass on one path of the library, the room as the engine gives it.
void BM_EncodeCrc(benchmark::State& state, int path) {
    if (!path_ready(state, path)) return;
    std::string out(kSize + kSize / 8 + 256, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(input().data());
    for (auto _ : state) {
        uint32_t crc = 0;
        benchmark::DoNotOptimize(
            paths().with(path, in, kSize, reinterpret_cast<unsigned char*>(out.data()), out.size(), &crc));
        benchmark::DoNotOptimize(crc);
        benchmark::ClobberMemory();
    }
    finish(state);
}

// The same as two passes, encode then CRC: how the library worked before the CRC was folded in.
void BM_EncodeThenCrc(benchmark::State& state, int path) {
    if (!path_ready(state, path)) return;
    std::string out(kSize + kSize / 8 + 256, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(input().data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            paths().with(path, in, kSize, reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr));
        benchmark::DoNotOptimize(paths().crc(in, kSize));
        benchmark::ClobberMemory();
    }
    finish(state);
}

// What the upload engine runs per article: the verified library through the engine's wrapper.
void BM_YencLibraryEncodeAndCrc(benchmark::State& state) {
    const yenc::YencLibrary* lib = yenc::_yenc_lib();
    if (!lib) {
        state.SkipWithError("libyenc.so not loaded");
        return;
    }
    state.SetLabel(lib->path());
    // The article buffer is recycled from one article to the next, as the article builder does.
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lib->encode_at(input(), out, 0));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state);
}

void BM_YencLibraryEncodeOnly(benchmark::State& state) {
    const yenc::YencLibrary* lib = yenc::_yenc_lib();
    if (!lib) {
        state.SkipWithError("libyenc.so not loaded");
        return;
    }
    state.SetLabel(lib->path());
    std::string out(3 * kSize, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(lib->encode(input().data(), kSize, out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    finish(state);
}

void BM_YencLibraryCrc(benchmark::State& state) {
    const yenc::YencLibrary* lib = yenc::_yenc_lib();
    if (!lib) {
        state.SkipWithError("libyenc.so not loaded");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(lib->crc32(input().data(), kSize));
    finish(state);
}

void BM_Crc32(benchmark::State& state) {
    state.SetLabel(nimbex::crc32_path());
    for (auto _ : state) benchmark::DoNotOptimize(yenc::crc32(input()));
    finish(state);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_YencBuiltinEncodeAndCrc);
BENCHMARK_CAPTURE(BM_EncodeCrc, avx512, 2);
BENCHMARK_CAPTURE(BM_EncodeCrc, avx2_vpclmul, 4);
BENCHMARK_CAPTURE(BM_EncodeCrc, avx2, 1);
BENCHMARK_CAPTURE(BM_EncodeCrc, ssse3, 3);
BENCHMARK_CAPTURE(BM_EncodeCrc, scalar, 0);
BENCHMARK_CAPTURE(BM_EncodeThenCrc, avx512, 2);
BENCHMARK_CAPTURE(BM_EncodeThenCrc, avx2, 1);
BENCHMARK_CAPTURE(BM_EncodeThenCrc, ssse3, 3);
BENCHMARK(BM_YencLibraryEncodeAndCrc);
BENCHMARK(BM_YencLibraryEncodeOnly);
BENCHMARK(BM_YencLibraryCrc);
BENCHMARK(BM_Crc32);

}  // namespace

BENCHMARK_MAIN();
