// The whole creation pipeline (reader, hasher, workers, passes, files) against the slow reference
// field: recovery slices and slice checksums are recomputed here from the inputs, for every kernel,
// thread count and memory limit. The same inputs must give the same bytes in every configuration.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/par2/par2_creator.h"
#include "tests/par2/par2_test_util.h"

namespace nimbex::par2 {
namespace {

using namespace nimbex::par2::testing;
using ::testing::HasSubstr;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Par2Creator : public ::testing::Test {
protected:
    void SetUp() override {
        // Sizes: several slices and a tail that is not a multiple of 4, exactly 3 slices, smaller
        // than a slice, one byte, empty (left out of the set); a non-ASCII name in a sub-folder.
        const std::vector<std::pair<std::string, size_t>> files = {
            {"in/a.bin", 4096 * 4 + 1001}, {"in/b.bin", 4096 * 3}, {"in/sub/ünï €.bin", 999},
            {"in/one", 1},                {"in/empty", 0}};
        unsigned seed = 1;
        for (const auto& [name, size] : files) {
            const std::string rel = std::filesystem::path(name).lexically_relative("in").string();
            content[rel] = random_bytes(size, seed++);
            paths.push_back(work.write(name, content[rel]));
        }
    }

    CreateOptions options(const std::string& out_dir) {
        std::filesystem::create_directories(work / out_dir);
        CreateOptions o;
        for (const auto& p : paths) o.files.push_back(p.string());
        o.base_dir = (work / "in").string();
        o.out = (work / out_dir / "set").string();
        o.slice_size = 4096;
        o.recovery_slices = 7;
        return o;
    }

    ToolsTempDir work;
    std::vector<std::filesystem::path> paths;
    std::map<std::string, std::string> content;
};

TEST_F(Par2Creator, RecoveryEqualsTheReferenceInEveryConfiguration) {
    struct Config {
        std::string kernel;
        unsigned threads;
        uint64_t memory;
        SliceDist dist;
    };
    std::vector<Config> configs;
    for (const Kernel* k : available_kernels()) {
        configs.push_back({k->name, 1, 64ULL << 20, SliceDist::Equal});
        configs.push_back({k->name, 3, 40 << 10, SliceDist::Pow2});  // one recovery slice per pass
    }
    configs.push_back({best_kernel().name, 8, 200 << 10, SliceDist::Equal});  // a few per pass

    std::map<std::string, std::string> first_bytes;
    for (size_t c = 0; c < configs.size(); ++c) {
        const Config& cfg = configs[c];
        SCOPED_TRACE(cfg.kernel + " threads " + std::to_string(cfg.threads) + " memory " + std::to_string(cfg.memory));
        CreateOptions o = options("out" + std::to_string(c));
        o.kernel = find_kernel(cfg.kernel);
        o.threads = cfg.threads;
        o.memory = cfg.memory;
        o.dist = cfg.dist;
        Plan plan;
        std::vector<double> progress;
        o.on_plan = [&](const Plan& p) { plan = p; };
        o.progress = [&](double p) { progress.push_back(p); };
        const std::vector<std::string> written = create_set(o);

        EXPECT_EQ(plan.source_slices, 5u + 3u + 1u + 1u);
        EXPECT_EQ(plan.recovery_slices, 7u);
        if (cfg.memory == (40 << 10)) {
            EXPECT_EQ(plan.passes, 7u);
        } else if (cfg.memory == (200 << 10)) {
            EXPECT_GT(plan.passes, 1u);
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100.0);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

        const auto counts = recovery_file_counts(7, cfg.dist);
        EXPECT_EQ(written.size(), counts.size() + 1);
        EXPECT_EQ(std::filesystem::path(written[0]).filename(), "set.par2");
        for (const auto& n : listing(work / ("out" + std::to_string(c)))) EXPECT_THAT(n, ::testing::EndsWith(".par2"));

        std::vector<std::filesystem::path> files(written.begin(), written.end());
        const ReadSet rs = read_set(files);
        ASSERT_EQ(rs.slice, 4096u);
        // The empty file is not part of the set; the sub-folder stays in the stored name.
        std::vector<std::string> sorted = rs.names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"a.bin", "b.bin", "one", "sub/ünï €.bin"}));

        std::vector<std::string> slices;
        for (const std::string& name : rs.names) {
            const std::string& data = content.at(name);
            std::string checks;
            for (size_t off = 0; off < data.size(); off += 4096) {
                std::string s = data.substr(off, 4096);
                s.resize(4096, '\0');
                slices.push_back(s);
                checks += md5_bytes(s);
                const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), 4096));
                for (int i = 0; i < 4; ++i) checks.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
            }
            EXPECT_EQ(rs.checksums.at(name), checks) << name;
        }
        const std::vector<uint16_t> constants = ref_input_constants(slices.size());
        ASSERT_EQ(rs.recovery.size(), 7u);
        for (const auto& [e, data] : rs.recovery) {
            ASSERT_EQ(data, ref_recovery(slices, constants, e, 4096)) << "exponent " << e;
        }

        // Same inputs, same bytes, whatever the kernel, threads and passes (same distribution).
        for (const auto& f : files) {
            const std::string key = std::to_string(static_cast<int>(cfg.dist)) + f.filename().string();
            if (!first_bytes.count(key)) first_bytes[key] = slurp(f);
            EXPECT_EQ(slurp(f), first_bytes[key]) << f;
        }
    }
}

// Enough slices and read buffers for workers to overlap on consecutive buffers: whatever the
// threads and passes, the set has the same bytes (the reference check above proves one of them).
TEST(Par2CreatorScale, ThreadsAndPassesGiveTheSameBytes) {
    ToolsTempDir work;
    const auto input = work.write("in/data.bin", random_bytes(3 * 1024 * 1024 + 12345, 9));
    struct Config {
        unsigned threads;
        uint64_t memory;
    };
    const std::vector<Config> configs = {{1, 64ULL << 20}, {8, 64ULL << 20}, {8, 1536 << 10}, {5, 900 << 10}};
    std::map<std::string, std::string> first;
    for (size_t c = 0; c < configs.size(); ++c) {
        SCOPED_TRACE(c);
        std::filesystem::create_directories(work / fmt::format("o{}", c));
        CreateOptions o;
        o.files = {input.string()};
        o.base_dir = (work / "in").string();
        o.out = (work / fmt::format("o{}", c) / "set").string();
        o.slice_size = 65536;
        o.recovery_slices = 20;
        o.threads = configs[c].threads;
        o.memory = configs[c].memory;
        for (const std::string& f : create_set(o)) {
            const std::string name = std::filesystem::path(f).filename().string();
            if (c == 0) first[name] = slurp(f);
            EXPECT_EQ(slurp(f), first[name]) << name;
        }
    }
}

// The best kernel, watched: which threads multiply, and a hook at a chosen call.
struct Watch {
    std::mutex mu;
    std::set<pid_t> threads;
    uint64_t calls = 0;
    uint64_t hook_at = 0;  // 0: never
    std::function<void()> hook;
};
Watch g_watch;

void watched_muladd(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables, unsigned n, size_t len) {
    {
        std::lock_guard lk(g_watch.mu);
        g_watch.threads.insert(static_cast<pid_t>(::gettid()));
        if (++g_watch.calls == g_watch.hook_at) g_watch.hook();
    }
    best_kernel().muladd(dst, src, tables, n, len);
}

const Kernel kWatched{"watched", [](uint16_t c, uint8_t* t) { best_kernel().prepare(c, t); }, watched_muladd};

void watch(uint64_t hook_at = 0, std::function<void()> hook = {}) {
    std::lock_guard lk(g_watch.mu);
    g_watch.threads.clear();
    g_watch.calls = 0;
    g_watch.hook_at = hook_at;
    g_watch.hook = std::move(hook);
}

// Every pass runs on the run's threads: the workers of the last pass are those of the first.
TEST_F(Par2Creator, EveryPassRunsOnTheSameThreads) {
    CreateOptions o = options("out");
    o.kernel = &kWatched;
    o.threads = 2;
    o.memory = 40 << 10;  // one recovery slice per pass
    Plan plan;
    o.on_plan = [&](const Plan& p) { plan = p; };
    watch();
    create_set(o);
    ASSERT_EQ(plan.passes, 7u);
    // The run's team: the calling thread and four more (two workers, two hashers), any of which
    // may multiply; threads made per pass would be at least one new one in each of the 7.
    EXPECT_LE(g_watch.threads.size(), 5u);
}

// A failure in the middle of a run, after passes were done, ends it with its own error and
// leaves nothing of the set behind: a fault in a worker, an input that shrinks under the reader,
// and a progress callback that throws (a caller that stops the run), whichever role the calling
// thread is playing then. The hook runs halfway through the multiplications.
TEST_F(Par2Creator, AFailureMidRunLeavesNothing) {
    CreateOptions probe = options("probe");
    probe.kernel = &kWatched;
    probe.threads = 3;
    probe.memory = 40 << 10;
    watch();
    create_set(probe);
    const uint64_t calls = g_watch.calls;
    ASSERT_GT(calls, 7u);

    struct Case {
        const char* what;
        std::function<void()> hook;
        std::string error;
        bool progress_throws = false;
    };
    const std::string a = (work / "in/a.bin").string();
    const std::vector<Case> cases = {
        {"a kernel fault", [] { throw std::runtime_error("kernel fault"); }, "kernel fault"},
        {"an input that shrinks", [&] { std::filesystem::resize_file(a, 100); }, "input changed while being read: " + a},
        // A worker held long enough for the calling thread to report progress before the pass ends.
        {"a progress callback that throws", [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); },
         "stopped by the caller", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        CreateOptions o = options("mid" + std::to_string(i));
        o.kernel = &kWatched;
        o.threads = 3;
        o.memory = 40 << 10;
        if (cases[i].progress_throws) {
            o.progress = [](double pct) {
                if (pct > 0 && pct < 100) throw std::runtime_error("stopped by the caller");
            };
        }
        watch(calls / 2, cases[i].hook);
        try {
            create_set(o);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), cases[i].error);
        }
        EXPECT_TRUE(listing(work / ("mid" + std::to_string(i))).empty());
    }
}

TEST(Par2Layout, RecoveryFileCountsAndNames) {
    EXPECT_EQ(recovery_file_counts(10, SliceDist::Pow2), (std::vector<uint32_t>{1, 2, 4, 3}));
    EXPECT_EQ(recovery_file_counts(10, SliceDist::Equal), (std::vector<uint32_t>{3, 3, 2, 2}));
    EXPECT_EQ(recovery_file_counts(1, SliceDist::Equal), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(recovery_file_counts(0, SliceDist::Pow2).empty());
    EXPECT_EQ(set_file_names("/o/x", {1, 2, 4, 3}),
              (std::vector<std::string>{"/o/x.par2", "/o/x.vol00+01.par2", "/o/x.vol01+02.par2", "/o/x.vol03+04.par2",
                                        "/o/x.vol07+03.par2"}));
}

// Bad input ends with a clear error and leaves no file of the set behind.
TEST_F(Par2Creator, BadInputLeavesNothing) {
    struct Case {
        const char* what;
        std::string extra_input;  // added to the good inputs
        std::string error;
    };
    std::vector<Case> cases = {
        {"missing", (work / "in/gone.bin").string(), "cannot read input " + (work / "in/gone.bin").string() +
                                                         ": No such file or directory"},
        // Reports no size but has content: it grew while being read.
        {"grows", "/proc/self/status", "input changed while being read: /proc/self/status"},
        {"folder", (work / "in/sub").string(), "input is not a regular file: " + (work / "in/sub").string()},
    };
    // Reports 4096 bytes but holds fewer: it shrank while being read.
    if (std::filesystem::exists("/sys/kernel/profiling")) {
        cases.push_back({"shrinks", "/sys/kernel/profiling", "input changed while being read: /sys/kernel/profiling"});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        CreateOptions o = options("bad" + std::to_string(i));
        o.files.push_back(cases[i].extra_input);
        try {
            create_set(o);
            ADD_FAILURE() << "no error";
        } catch (const Par2Error& e) {
            EXPECT_EQ(std::string(e.what()), cases[i].error);
        }
        EXPECT_TRUE(listing(work / ("bad" + std::to_string(i))).empty());
    }

    // A set in the way is neither written over nor removed.
    CreateOptions o = options("taken");
    work.write("taken/set.vol0+1.par2", "mine");
    o.recovery_slices = 1;
    try {
        create_set(o);
        ADD_FAILURE() << "no error";
    } catch (const Par2Error& e) {
        EXPECT_EQ(std::string(e.what()), (work / "taken/set.vol0+1.par2").string() + ": File already exists");
    }
    EXPECT_EQ(listing(work / "taken"), std::vector<std::string>{"set.vol0+1.par2"});
    EXPECT_EQ(slurp(work / "taken/set.vol0+1.par2"), "mine");
}

}  // namespace
}  // namespace nimbex::par2
