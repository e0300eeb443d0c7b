// Folder snapshots of the cloud backup over 100,000 files: taking one, saving it into the stored
// record form and reading it back, each against a plain directory walk of the same tree measured
// in this run ("vs_walk" is the ratio). The change comparison of two snapshots is reported the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "src/engine/backup_records.h"
#include "src/utils/json_util.h"
#include "tests/support/tools_temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbex;

// Built on the first call and reused by later ones: 100 directories of 1,000 small files each, the
// 100,000 that the check after loading expects.
const fs::path& tree() {
    static nimbex::testing::ToolsTempDir dir;
    static const fs::path root = [] {
        const fs::path r = dir / "src";
        for (int d = 0; d < 100; ++d) {
            const fs::path sub = r / ("dir" + std::to_string(d)) / "inner";
            fs::create_directories(sub);
            for (int f = 0; f < 1000; ++f) std::ofstream(sub / ("file" + std::to_string(f) + ".dat")) << f;
        }
        return r;
    }();
    return root;
}

double seconds_of(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double plain_walk() {
    size_t n = 0;
    // The tree is looked up inside the timed lambda, so it has to exist before this runs or its
    // creation would count as walking.
    return seconds_of([&] {
        for (auto& e : fs::recursive_directory_iterator(tree())) n += e.is_regular_file();
        benchmark::DoNotOptimize(n);
    });
}

void BM_SnapshotSaveLoad(benchmark::State& state) {
    // Creates the files up front, outside the sums; otherwise the first walk would include writing
    // them.
    tree();
    double walk = 0, take = 0, save = 0, load = 0, compare = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        walk += plain_walk();
        backup::Snapshot snap;
        take += seconds_of([&] { snap = backup::create_snapshot(tree()); });
        backup::Source s;
        s.path = tree().string();
        // The copy into shared ownership falls between two timed steps, and snap stays available
        // for the comparison below.
        s.snapshot = std::make_shared<const backup::Snapshot>(snap);
        std::string text;
        // Covers building the JSON value and turning it into text; no file is written, so disk
        // speed plays no part.
        save += seconds_of([&] { text = json_dump(backup::sources_to_json({s})); });
        std::vector<backup::Source> back;
        load += seconds_of([&] { back = backup::sources_from_json(json_parse(text)); });
        // The reloaded snapshot is compared with the one it was saved from, so this times a source
        // without changes.
        compare += seconds_of([&] {
            benchmark::DoNotOptimize(backup::compare_snapshots(*back[0].snapshot, snap, true, "(main)"));
        });
        if (back.size() != 1 || back[0].snapshot->size() != 100000) state.SkipWithError("snapshot lost files");
        ++rounds;
    }
    const double r = static_cast<double>(rounds);
    state.counters["files"] = 100000;
    state.counters["walk_ms"] = walk / r * 1e3;
    state.counters["snapshot_ms"] = take / r * 1e3;
    state.counters["save_ms"] = save / r * 1e3;
    state.counters["load_ms"] = load / r * 1e3;
    state.counters["compare_ms"] = compare / r * 1e3;
    // Both sums cover the same rounds, so their ratio needs no division by r.
    state.counters["snapshot_vs_walk"] = take / walk;
    state.counters["save_vs_walk"] = save / walk;
    state.counters["load_vs_walk"] = load / walk;
}
// Three rounds are fixed because each one walks the whole tree twice. The time column spans the
// whole loop body; the counters separate its steps.
BENCHMARK(BM_SnapshotSaveLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
