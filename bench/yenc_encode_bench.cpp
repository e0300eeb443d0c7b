// yEnc encoding speed of the built-in encoder and of our fast library, each reported as a
// ratio against memcpy of the same buffer measured in the same run ("vs_memcpy").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "src/engine/yenc_encoder.h"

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

// memcpy throughput of this buffer on this machine, measured once.
double memcpy_rate() {
    static const double rate = [] {
        std::string dst(kSize, '\0');
        const auto& src = input();
        for (int i = 0; i < 50; ++i) std::memcpy(dst.data(), src.data(), kSize);
        const int n = 2000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            std::memcpy(dst.data(), src.data(), kSize);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return static_cast<double>(kSize) * n / s;
    }();
    return rate;
}

void finish(benchmark::State& state) {
    const double bytes = static_cast<double>(state.iterations()) * kSize;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["vs_memcpy"] = benchmark::Counter(bytes / memcpy_rate(), benchmark::Counter::kIsRate);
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

void BM_YencLibraryEncodeAndCrc(benchmark::State& state) {
    const yenc::YencLibrary* lib = yenc::_yenc_lib();
    if (!lib) {
        state.SkipWithError("libyenc.so not loaded");
        return;
    }
    std::string out;
    out.reserve(3 * kSize);
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(lib->encode_into(input(), out));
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
    for (auto _ : state) benchmark::DoNotOptimize(yenc::crc32(input()));
    finish(state);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_YencBuiltinEncodeAndCrc);
BENCHMARK(BM_YencLibraryEncodeAndCrc);
BENCHMARK(BM_YencLibraryEncodeOnly);
BENCHMARK(BM_YencLibraryCrc);
BENCHMARK(BM_Crc32);

}  // namespace

BENCHMARK_MAIN();
