// Masking secrets against plain text of the same size, measured in the same run. Every log line
// passes mask(); names, paths and addresses pass mask_nzb_reference(); links mask_nzblnk(). Each
// masker reads 1 MiB and 4 MiB of password tags of every form, each with its own password, and of
// query fields, user info, bot tokens and Authorization lines; "vs_plain" is its time against
// plain text of that size (1 would be as cheap). A feed preview masks 1,000 titles with distinct
// tags, each learned and then met in a log line, against 1,000 plain titles; "known_1024" is a
// plain log line once 1,024 passwords are known, against the same line with none known.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "src/core/logging_manager.h"
#include "src/utils/secret_mask.h"

using namespace nimbex;

namespace {

using Masker = std::string (*)(std::string_view);

// Best of `rounds` runs, every run starting with nothing known.
double seconds_of(const std::function<void()>& fn, int rounds = 5) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        secrets::forget_all();
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

std::string fill(size_t bytes, const std::function<std::string(int)>& line) {
    std::string out;
    out.reserve(bytes + 256);
    for (int i = 0; out.size() < bytes; ++i) out += line(i);
    out.resize(bytes);
    return out;
}

std::string plain_line(int i) {
    return "Article " + std::to_string(i) + " of Holiday.Photos.2024.part07.rar posted to alt.binaries.test\n";
}

// One tag of each form in turn, each with a password of its own.
std::string tag_line(int i) {
    const std::string pw = "Pw" + std::to_string(100000 + i) + "x";
    switch (i % 7) {
        case 0: return "Show.S01E" + std::to_string(i % 90) + " {{ " + pw + " }}.nzb queued\n";
        case 1: return "Show " + std::to_string(i) + " {" + pw + "}.nzb queued\n";
        case 2: return "Show " + std::to_string(i) + " [" + pw + "].nzb queued\n";
        case 3: return "Show " + std::to_string(i) + " (pw=" + pw + ").nzb queued\n";
        case 4: return "Show_" + std::to_string(i) + "_pass=" + pw + " queued\n";
        case 5: return "Show " + std::to_string(i) + "-pass" + pw + " queued\n";
        default: return "Show%20" + std::to_string(i) + "%20%7B%7B" + pw + "%7D%7D.nzb queued\n";
    }
}

// Query fields and the other secrets of addresses and protocol lines, each value its own.
std::string query_line(int i) {
    const std::string v = "v" + std::to_string(700000 + i);
    switch (i % 5) {
        case 0: return "GET https://idx.example/api?t=get&id=" + v + "&apikey=" + v + "k&o=json\n";
        case 1: return "https://user" + std::to_string(i) + ":" + v + "@news.example:563/\n";
        case 2: return "https://api.telegram.org/bot" + std::to_string(100000 + i) + ":" + v + "/sendMessage\n";
        case 3: return "Authorization: Bearer " + v + "\n";
        default: return "nzblnk:?t=Show+" + std::to_string(i) + "&h=hdr" + v + "&p=" + v + "\n";
    }
}

void ratio(benchmark::State& state, Masker masker, const std::function<std::string(int)>& line) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const std::string plain = fill(bytes, plain_line), text = fill(bytes, line);
    double t_plain = 0, t_text = 0;
    for (auto _ : state) {
        t_plain = seconds_of([&] { benchmark::DoNotOptimize(masker(plain)); });
        t_text = seconds_of([&] { benchmark::DoNotOptimize(masker(text)); });
    }
    state.counters["plain_ms"] = t_plain * 1e3;
    state.counters["ms"] = t_text * 1e3;
    state.counters["vs_plain"] = t_plain > 0 ? t_text / t_plain : 0.0;
}

std::string mask_fn(std::string_view t) { return secrets::mask(t); }
std::string reference_fn(std::string_view t) { return secrets::mask_nzb_reference(t); }
std::string nzblnk_fn(std::string_view t) { return secrets::mask_nzblnk(t); }

void BM_MaskTags(benchmark::State& s) { ratio(s, mask_fn, tag_line); }
void BM_MaskQueryFields(benchmark::State& s) { ratio(s, mask_fn, query_line); }
void BM_ReferenceTags(benchmark::State& s) { ratio(s, reference_fn, tag_line); }
void BM_ReferenceQueryFields(benchmark::State& s) { ratio(s, reference_fn, query_line); }
void BM_NzblnkTags(benchmark::State& s) { ratio(s, nzblnk_fn, tag_line); }
void BM_NzblnkQueryFields(benchmark::State& s) { ratio(s, nzblnk_fn, query_line); }

// A feed preview: each title is shown as a reference (its password learned) and logged.
void BM_FeedPreview1000(benchmark::State& state) {
    auto preview = [](bool tagged) {
        for (int i = 0; i < 1000; ++i) {
            const std::string title = tagged ? "Feed.Item." + std::to_string(i) + " {{ Fp" + std::to_string(500000 + i) + " }}"
                                             : "Feed.Item." + std::to_string(i) + " 1080p WEB";
            benchmark::DoNotOptimize(secrets::mask_nzb_reference(title));
            benchmark::DoNotOptimize(secrets::mask("Feed preview: " + title + " (1.4 GB) in alt.binaries.test"));
        }
    };
    double t_plain = 0, t_tags = 0;
    for (auto _ : state) {
        t_plain = seconds_of([&] { preview(false); });
        t_tags = seconds_of([&] { preview(true); });
    }
    state.counters["plain_ms"] = t_plain * 1e3;
    state.counters["ms"] = t_tags * 1e3;
    state.counters["vs_plain"] = t_plain > 0 ? t_tags / t_plain : 0.0;
}

// A plain log line once the most passwords the masker keeps are known.
void BM_LineWithKnownPasswords(benchmark::State& state) {
    const std::string line = plain_line(42) + plain_line(43);
    auto lines = [&] {
        for (int i = 0; i < 2000; ++i) benchmark::DoNotOptimize(secrets::mask(line));
    };
    double t_none = 0, t_known = 0;
    for (auto _ : state) {
        t_none = seconds_of(lines);
        t_known = 1e9;
        for (int r = 0; r < 5; ++r) {
            secrets::forget_all();
            for (int i = 0; i < 1024; ++i) secrets::mask_nzb_reference("x {{ Known" + std::to_string(900000 + i) + " }}.nzb");
            secrets::mask(line);  // the matcher is built by the first line
            const auto t0 = std::chrono::steady_clock::now();
            lines();
            t_known = std::min(t_known, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    state.counters["none_ms"] = t_none * 1e3;
    state.counters["ms"] = t_known * 1e3;
    state.counters["known_1024"] = t_none > 0 ? t_known / t_none : 0.0;
}

BENCHMARK(BM_MaskTags)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MaskQueryFields)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReferenceTags)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReferenceQueryFields)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NzblnkTags)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NzblnkQueryFields)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FeedPreview1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LineWithKnownPasswords)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    set_logger_level("", LogLevel::Warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
