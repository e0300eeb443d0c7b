// yEnc decode + CRC32 on one core, against memcpy of the same bytes in the same run. Rates count
// decoded bytes. Each runs a while before it is timed: the first fraction of a second is slower on
// this machine whatever the code.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/engine/yenc_decoder.h"
#include "tests/engine/yenc_test_util.h"

namespace {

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

void BM_Memcpy(benchmark::State& st) {
    std::string out(body().size(), '\0');
    for (auto _ : st) {
        std::memcpy(out.data(), body().data(), body().size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * part_data().size()));
}
BENCHMARK(BM_Memcpy);

void BM_DecodeCrc(benchmark::State& st) {
    std::string out;
    nimbex::YencMeta meta;
    for (auto _ : st) {
        bool ok = nimbex::decode_article_into(body(), out, meta, false);
        if (!ok) st.SkipWithError("article did not check out");
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * part_data().size()));
    st.SetLabel(nimbex::yenc_decoder_label());
}
BENCHMARK(BM_DecodeCrc);

void BM_DecodeCrcStuffed(benchmark::State& st) {
    std::string out;
    nimbex::YencMeta meta;
    for (auto _ : st) {
        bool ok = nimbex::decode_article_into(stuffed_body(), out, meta, true);
        if (!ok) st.SkipWithError("article did not check out");
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * part_data().size()));
}
BENCHMARK(BM_DecodeCrcStuffed);

void BM_DecodeScalarCrc(benchmark::State& st) {
    std::string out(body().size() + 64, '\0');
    for (auto _ : st) {
        nimbex::YencDecodeState s;
        s.unstuff = false;
        size_t n = nimbex::yenc_decode_data_scalar(body().data(), body().size(), out.data(), s);
        benchmark::DoNotOptimize(nimbex::yenc_crc32(0, out.data(), n));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * part_data().size()));
}
BENCHMARK(BM_DecodeScalarCrc);

void BM_DecodeDataOnly(benchmark::State& st) {
    std::string out(body().size() + 64, '\0');
    for (auto _ : st) {
        nimbex::YencDecodeState s;
        s.unstuff = false;
        benchmark::DoNotOptimize(nimbex::yenc_decode_data(body().data(), body().size(), out.data(), s));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * part_data().size()));
}
BENCHMARK(BM_DecodeDataOnly);

void BM_Crc32(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(nimbex::yenc_crc32(0, part_data().data(), part_data().size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * part_data().size()));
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
