// yEnc decode + CRC32 of one article on one core, on each decoder path (forced; a path this
// processor lacks is skipped with a word saying so, and each names the path it ran), against
// memcpy of the same bytes in the same run ("vs_memcpy"). Rates count decoded bytes. Each runs a while before it is
// timed: the first fraction of a second is slower on this machine whatever the code.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/thread_clock.h"
#include "src/engine/yenc_decoder.h"
#include "src/utils/crc32.h"
#include "tests/engine/yenc_test_util.h"

namespace {

using nimbex::YencDecodePath;

const std::string& part_data() {
    static const std::string d = [] {
        std::mt19937 rng(5);
        std::string s(768000, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }();
    return d;
}

// An article body as the transport hands it over (dot-stuffing removed).
const std::string& body() {
    static const std::string b =
        nimbex::test::yenc_article(part_data(), "bench.bin", 1, 1, 1, static_cast<long long>(part_data().size()), true, false);
    return b;
}

// The same article as it comes off the wire, still dot-stuffed.
const std::string& stuffed_body() {
    static const std::string b =
        nimbex::test::yenc_article(part_data(), "bench.bin", 1, 1, 1, static_cast<long long>(part_data().size()), true, true);
    return b;
}

using bench::thread_seconds;

// memcpy throughput of the article's body on this machine, measured once.
double memcpy_rate() {
    static const double rate = [] {
        std::string dst(body().size(), '\0');
        for (int i = 0; i < 50; ++i) std::memcpy(dst.data(), body().data(), body().size());
        const int n = 2000;
        const double t0 = thread_seconds();
        for (int i = 0; i < n; ++i) {
            std::memcpy(dst.data(), body().data(), body().size());
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        const double s = thread_seconds() - t0;
        return static_cast<double>(part_data().size()) * n / s;
    }();
    return rate;
}

void finish(benchmark::State& st) {
    const double bytes = static_cast<double>(st.iterations()) * static_cast<double>(part_data().size());
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
    st.counters["vs_memcpy"] = benchmark::Counter(bytes / memcpy_rate(), benchmark::Counter::kIsRate);
}

// Uses `path` for one benchmark; the path in use before comes back when it ends.
class PathScope {
public:
    PathScope(benchmark::State& st, YencDecodePath path) {
        if (!nimbex::yenc_decode_path_available(path)) {
            st.SkipWithError((std::string("this processor lacks ") + nimbex::yenc_decode_path_needs(path)).c_str());
            return;
        }
        _ok = true;
        _before = nimbex::yenc_decoder_use(path);
        st.SetLabel(nimbex::yenc_decoder_label());
    }
    ~PathScope() {
        if (_ok) nimbex::yenc_decoder_use(_before);
    }
    bool ok() const { return _ok; }

private:
    bool _ok = false;
    YencDecodePath _before = YencDecodePath::Builtin;
};

void BM_Memcpy(benchmark::State& st) {
    std::string out(body().size(), '\0');
    for (auto _ : st) {
        std::memcpy(out.data(), body().data(), body().size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    finish(st);
}
BENCHMARK(BM_Memcpy);

// Decode + CRC check of the article as the transport hands it over (what the download runs).
void BM_DecodeCrc(benchmark::State& st, YencDecodePath path) {
    PathScope scope(st, path);
    if (!scope.ok()) return;
    std::string out;
    nimbex::YencMeta meta;
    for (auto _ : st) {
        bool ok = nimbex::decode_article_into(body(), out, meta, false);
        if (!ok) st.SkipWithError("article did not check out");
        benchmark::DoNotOptimize(out.data());
    }
    finish(st);
}
BENCHMARK_CAPTURE(BM_DecodeCrc, avx512, YencDecodePath::Avx512);
BENCHMARK_CAPTURE(BM_DecodeCrc, avx2_vpclmul, YencDecodePath::Avx2Vpclmul);
BENCHMARK_CAPTURE(BM_DecodeCrc, avx2, YencDecodePath::Avx2);
BENCHMARK_CAPTURE(BM_DecodeCrc, ssse3, YencDecodePath::Ssse3);
BENCHMARK_CAPTURE(BM_DecodeCrc, builtin, YencDecodePath::Builtin);

// Decode + CRC check of the wire form: dot-stuffing, CR LF, escapes and "=y" lines in one scan.
void BM_DecodeCrcStuffed(benchmark::State& st, YencDecodePath path) {
    PathScope scope(st, path);
    if (!scope.ok()) return;
    std::string out;
    nimbex::YencMeta meta;
    for (auto _ : st) {
        bool ok = nimbex::decode_article_into(stuffed_body(), out, meta, true);
        if (!ok) st.SkipWithError("article did not check out");
        benchmark::DoNotOptimize(out.data());
    }
    finish(st);
}
BENCHMARK_CAPTURE(BM_DecodeCrcStuffed, avx512, YencDecodePath::Avx512);
BENCHMARK_CAPTURE(BM_DecodeCrcStuffed, avx2_vpclmul, YencDecodePath::Avx2Vpclmul);
BENCHMARK_CAPTURE(BM_DecodeCrcStuffed, avx2, YencDecodePath::Avx2);
BENCHMARK_CAPTURE(BM_DecodeCrcStuffed, ssse3, YencDecodePath::Ssse3);
BENCHMARK_CAPTURE(BM_DecodeCrcStuffed, builtin, YencDecodePath::Builtin);

void BM_DecodeDataOnly(benchmark::State& st, YencDecodePath path) {
    PathScope scope(st, path);
    if (!scope.ok()) return;
    std::string out(body().size() + 64, '\0');
    for (auto _ : st) {
        nimbex::YencDecodeState s;
        s.unstuff = false;
        benchmark::DoNotOptimize(nimbex::yenc_decode_data(body().data(), body().size(), out.data(), s));
    }
    finish(st);
}
BENCHMARK_CAPTURE(BM_DecodeDataOnly, avx512, YencDecodePath::Avx512);
BENCHMARK_CAPTURE(BM_DecodeDataOnly, avx2, YencDecodePath::Avx2);
BENCHMARK_CAPTURE(BM_DecodeDataOnly, ssse3, YencDecodePath::Ssse3);

void BM_Crc32(benchmark::State& st) {
    st.SetLabel(nimbex::crc32_path());
    for (auto _ : st) benchmark::DoNotOptimize(nimbex::yenc_crc32(0, part_data().data(), part_data().size()));
    finish(st);
}
BENCHMARK(BM_Crc32);

}  // namespace

int main(int argc, char** argv) {
    // Warm-up first unless the command line says otherwise (see the top of the file).
    std::vector<char*> args(argv, argv + argc);
    std::string warm = "--benchmark_min_warmup_time=0.3";
    args.insert(args.begin() + 1, warm.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
