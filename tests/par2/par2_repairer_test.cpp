// Verify and repair on sets our creator made: every kind of damage is repaired byte for byte on
// every kernel, thread count and memory limit; what cannot be repaired ends with a clear reason and
// changes nothing. Random small sets with random damage check the same rules broadly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "src/par2/md5_lanes.h"
#include "src/par2/par2_repairer.h"
#include "tests/par2/par2_test_util.h"

namespace nimbex::par2 {
namespace {

using namespace nimbex::par2::testing;
using ::testing::HasSubstr;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;
namespace fs = std::filesystem;

void truncate_to(const fs::path& file, uint64_t size) { fs::resize_file(file, size); }

void append(const fs::path& file, const std::string& data) {
    std::ofstream(file, std::ios::binary | std::ios::app) << data;
}

struct Outcome {
    RepairStatus status = RepairStatus::Ok;
    std::string error;
    std::vector<std::string> lines;
    std::string text() const {
        std::string t;
        for (const auto& l : lines) t += l + "\n";
        return t + error;
    }
};

Outcome check(const fs::path& par2, bool repair, const Kernel* kernel = nullptr, unsigned threads = 0,
              uint64_t memory = 64ULL << 20) {
    Outcome out;
    RepairOptions o;
    o.par2_file = par2.string();
    o.repair = repair;
    o.kernel = kernel;
    o.threads = threads;
    o.memory = memory;
    o.say = [&](const std::string& l) { out.lines.push_back(l); };
    try {
        out.status = verify_or_repair(o);
    } catch (const RepairError& e) {
        out.status = e.status();
        out.error = e.what();
    }
    return out;
}

bool said(const Outcome& o, const std::string& line) {
    return std::find(o.lines.begin(), o.lines.end(), line) != o.lines.end();
}

// Four files (several slices and a short tail, exactly three slices, a short file in a sub-folder,
// one byte) in 4096-byte slices with 8 recovery slices in four volumes.
class Par2Repair : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<std::pair<std::string, size_t>> files = {
            {"a.bin", 4096 * 5 + 1001}, {"b.bin", 4096 * 3}, {"sub/c.bin", 999}, {"d.bin", 1}};
        unsigned seed = 11;
        for (const auto& [name, size] : files) content[name] = random_bytes(size, seed++);
    }

    // A fresh copy of the files and their set in `dir`; returns the index file.
    fs::path make_set(const fs::path& dir, uint32_t recovery = 8) {
        CreateOptions o;
        for (const auto& [name, data] : content) {
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name, std::ios::binary) << data;
            o.files.push_back((dir / name).string());
        }
        o.base_dir = dir.string();
        o.out = (dir / "set").string();
        o.slice_size = 4096;
        o.recovery_slices = recovery;
        o.dist = SliceDist::Equal;
        set_files.clear();
        for (const auto& f : create_set(o)) set_files.push_back(f);
        return dir / "set.par2";
    }

    ToolsTempDir work;
    std::map<std::string, std::string> content;
    std::vector<fs::path> set_files;
};

struct Damage {
    std::string what;
    std::function<void(const fs::path& dir, const std::vector<fs::path>& set)> apply;
    bool repairable = true;
};

std::vector<Damage> damage_table() {
    return {
        {"one damaged slice", [](const fs::path& d, auto&) { flip(d / "a.bin", 4096 * 2 + 17); }},
        {"scattered slices in every file",
         [](const fs::path& d, auto&) {
             flip(d / "a.bin", 3);
             flip(d / "a.bin", 4096 * 4 + 4095);
             flip(d / "b.bin", 4096 * 2);
             flip(d / "sub/c.bin", 998);
             flip(d / "d.bin", 0);
         }},
        {"a missing file", [](const fs::path& d, auto&) { fs::remove(d / "b.bin"); }},
        {"a missing file in a sub-folder, and the sub-folder gone",
         [](const fs::path& d, auto&) { fs::remove_all(d / "sub"); }},
        {"a truncated file", [](const fs::path& d, auto&) { truncate_to(d / "a.bin", 4096 * 2 + 100); }},
        {"a file longer than described", [](const fs::path& d, auto&) { append(d / "b.bin", "tail"); }},
        {"the last short slice", [](const fs::path& d, auto&) { flip(d / "a.bin", 4096 * 5 + 1000); }},
        {"an empty file in place of one",
         [](const fs::path& d, auto&) { std::ofstream(d / "a.bin", std::ios::trunc); }},
        {"exactly as many slices as recovery slices",
         [](const fs::path& d, auto&) {
             fs::remove(d / "b.bin");
             for (uint64_t s : {0, 1, 3, 5}) flip(d / "a.bin", 4096 * s + 9);
             flip(d / "d.bin", 0);
         }},
        {"damaged recovery files and index file, enough left",
         [](const fs::path& d, const std::vector<fs::path>& set) {
             flip(d / "a.bin", 4096);
             flip(d / "b.bin", 100);
             flip(set[0], 70);                             // the index file's Main packet
             flip(set[1], 64 + 4 + 100);                   // a recovery slice of the first volume
             truncate_to(set[2], fs::file_size(set[2]) / 2);  // half a volume
         }},
        {"too few recovery slices",
         [](const fs::path& d, auto&) {
             fs::remove(d / "a.bin");
             flip(d / "b.bin", 0);
             flip(d / "b.bin", 4096);
             flip(d / "b.bin", 8192);
         },
         false},
        {"too few once recovery files are damaged",
         [](const fs::path& d, const std::vector<fs::path>& set) {
             fs::remove(d / "b.bin");
             flip(d / "a.bin", 0);
             flip(d / "a.bin", 4096);
             for (size_t v = 1; v < set.size(); ++v) flip(set[v], 64 + 4 + 7);  // first slice of each volume
             fs::remove(set[1]);
         },
         false},
    };
}

TEST_F(Par2Repair, EveryKindOfDamageIsRepairedByteForByte) {
    struct Config {
        const Kernel* kernel;
        unsigned threads;
        uint64_t memory;
    };
    std::vector<Config> configs = {{nullptr, 0, 64ULL << 20}, {find_kernel("scalar"), 1, 64ULL << 20},
                                   {nullptr, 3, 40 << 10}};  // one rebuilt slice per pass
    for (const Kernel* k : available_kernels()) configs.push_back({k, 2, 64ULL << 20});
    int run = 0;
    for (const Damage& d : damage_table()) {
        for (const Config& cfg : configs) {
            SCOPED_TRACE(d.what + " / " + (cfg.kernel ? cfg.kernel->name : "best") + " / threads " +
                         std::to_string(cfg.threads) + " / memory " + std::to_string(cfg.memory));
            const fs::path dir = work / ("r" + std::to_string(run++));
            const fs::path index = make_set(dir);
            const auto pars = snapshot(dir);
            d.apply(dir, set_files);
            const auto damaged = snapshot(dir);

            const Outcome verified = check(index, false, cfg.kernel, cfg.threads, cfg.memory);
            EXPECT_EQ(verified.status, d.repairable ? RepairStatus::RepairPossible : RepairStatus::RepairNotPossible)
                << verified.text();
            EXPECT_TRUE(said(verified, "Repair is required.")) << verified.text();
            EXPECT_EQ(snapshot(dir), damaged) << "verify changed something";

            const Outcome repaired = check(index, true, cfg.kernel, cfg.threads, cfg.memory);
            if (!d.repairable) {
                EXPECT_EQ(repaired.status, RepairStatus::RepairNotPossible) << repaired.text();
                EXPECT_THAT(repaired.error, ::testing::StartsWith("repair is not possible: ")) << repaired.text();
                EXPECT_EQ(snapshot(dir), damaged) << "a failed repair changed something";
                continue;
            }
            ASSERT_EQ(repaired.status, RepairStatus::Ok) << repaired.text();
            EXPECT_TRUE(said(repaired, "Repair complete.")) << repaired.text();
            // The small memory limit takes a pass per rebuilt slice.
            for (const std::string& l : repaired.lines) {
                if (cfg.memory != (40 << 10) || l.rfind("Repairing ", 0) != 0 || l.rfind("Repairing 1 slices", 0) == 0) continue;
                const std::string slices = l.substr(10, l.find(' ', 10) - 10);
                EXPECT_THAT(l, HasSubstr(" slices in " + slices + " passes (")) << l;
            }
            // The files as they were, the damaged ones kept beside them, nothing else.
            const auto after = snapshot(dir);
            for (const auto& [name, data] : content) EXPECT_TRUE(after.at(name) == data) << name;
            for (const auto& [name, data] : after) {
                if (content.count(name) || pars.count(name)) continue;
                ASSERT_TRUE(name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0) << "left behind: " << name;
                const std::string orig = name.substr(0, name.size() - 2);
                EXPECT_TRUE(damaged.count(orig) && damaged.at(orig) == data) << name;
            }
            for (const auto& [name, data] : damaged) {
                if (!content.count(name) || data == content.at(name)) continue;
                EXPECT_TRUE(after.count(name + ".1")) << "no backup of " << name;
            }
            EXPECT_EQ(check(index, false).status, RepairStatus::Ok);
        }
    }
}

TEST_F(Par2Repair, IntactSetsAndSetsListingEmptyFiles) {
    const fs::path index = make_set(work / "s");
    const Outcome ok = check(index, true);
    EXPECT_EQ(ok.status, RepairStatus::Ok);
    EXPECT_TRUE(said(ok, "All files are correct, repair is not required.")) << ok.text();

    // Another creator lists empty files: present they are correct, missing or filled they are
    // written empty, the filled one kept.
    add_empty_file(set_files, "empty.txt");
    add_empty_file(set_files, "sub/none");
    std::ofstream(work / "s/empty.txt");
    const Outcome listed = check(index, false);
    EXPECT_EQ(listed.status, RepairStatus::RepairPossible) << listed.text();
    EXPECT_TRUE(said(listed, "Target: \"empty.txt\" - found.")) << listed.text();
    EXPECT_TRUE(said(listed, "Target: \"sub/none\" - missing.")) << listed.text();
    std::ofstream(work / "s/empty.txt") << "not empty";
    const Outcome repaired = check(index, true);
    ASSERT_EQ(repaired.status, RepairStatus::Ok) << repaired.text();
    EXPECT_TRUE(fs::exists(work / "s/sub/none"));
    EXPECT_EQ(fs::file_size(work / "s/sub/none"), 0u);
    EXPECT_EQ(fs::file_size(work / "s/empty.txt"), 0u);
    EXPECT_EQ(slurp(work / "s/empty.txt.1"), "not empty");
    EXPECT_EQ(check(index, false).status, RepairStatus::Ok);
}

TEST_F(Par2Repair, SetsItDoesNotTakeOnEndWithAReasonAndChangeNothing) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& dir, const std::vector<fs::path>& set)> apply;
        RepairStatus status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a name outside the folder", [](const fs::path&, const std::vector<fs::path>& set) { add_empty_file(set, "../evil"); },
         RepairStatus::RepairNotPossible, "the set names a file outside its folder: \"../evil\""},
        {"an absolute name", [](const fs::path&, const std::vector<fs::path>& set) { add_empty_file(set, "/tmp/evil"); },
         RepairStatus::RepairNotPossible, "the set names a file outside its folder: \"/tmp/evil\""},
        {"the Main packet damaged everywhere",
         [](const fs::path&, const std::vector<fs::path>& set) {
             for (const auto& f : set) {
                 const std::string data = slurp(f);
                 flip(f, data.find(std::string("PAR 2.0\0Main", 12)) + 20);
             }
         },
         RepairStatus::CriticalDataMissing, "the set's Main packet is missing or damaged"},
        {"a folder in the way of a file to write",
         [](const fs::path& d, const std::vector<fs::path>&) {
             fs::remove_all(d / "sub");
             std::ofstream(d / "sub") << "a file";
         },
         RepairStatus::FileError, ""},
        {"no such PAR2 file", [](const fs::path& d, const std::vector<fs::path>&) { fs::remove(d / "set.par2"); },
         RepairStatus::FileError, ""},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("c" + std::to_string(run++));
        const fs::path index = make_set(dir);
        c.apply(dir, set_files);
        const auto before = snapshot(dir);
        const Outcome r = check(index, true);
        EXPECT_EQ(r.status, c.status) << r.text();
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_FALSE(fs::exists(work / "evil"));
    }
}

// Flips a byte of the data of each recovery slice of the given exponents, wherever it lies.
void damage_recovery(const std::vector<fs::path>& set, const std::set<uint32_t>& exponents) {
    for (const fs::path& f : set) {
        const std::string data = slurp(f);
        for (size_t at = 0; at + 64 <= data.size();) {
            const uint64_t len = le(data, at + 8, 8);
            const bool recovery = data.compare(at + 48, 16, type_field("RecvSlic")) == 0;
            if (recovery && exponents.count(static_cast<uint32_t>(le(data, at + 64, 4)))) flip(f, at + 64 + 4);
            at += len;
        }
    }
}

// Some choices of recovery slices leave the missing slices undetermined: two missing slices whose
// constants' ratio has order d, and two recovery slices whose exponents are d apart, give equal
// columns up to a factor. The set's first choice (the lowest exponents at hand) is such a pair
// here; another choice among those at hand repairs it.
TEST(Par2RepairSolver, ASingularFirstChoiceOfRecoverySlicesIsReplaced) {
    struct Case {
        std::string what;
        uint64_t slices;                  // of four bytes, in one file
        std::array<uint64_t, 2> missing;  // the damaged slices
        uint32_t recovery;                // slices made; all but the lowest, the one `order` above it
        uint32_t order;                   // and the next one are then damaged
        unsigned threads;
    };
    const std::vector<Case> cases = {
        {"ratio of order 15, one thread", 2200, {2, 2185}, 17, 15, 1},
        {"ratio of order 15, four threads", 2200, {2, 2185}, 17, 15, 4},
        {"ratio of order 17", 1930, {1, 1928}, 19, 17, 2},
    };
    ToolsTempDir work;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The premise, in the reference field: the first choice's matrix is singular.
        const std::vector<uint16_t> k = ref_input_constants(c.slices);
        const uint16_t x = k[c.missing[0]], y = k[c.missing[1]];
        ASSERT_EQ(ref_mul(ref_pow(x, 0), ref_pow(y, c.order)), ref_mul(ref_pow(x, c.order), ref_pow(y, 0)));

        const fs::path dir = work / ("s" + std::to_string(run++));
        fs::create_directories(dir);
        const std::string content = random_bytes(c.slices * 4, c.order);
        std::ofstream(dir / "s.bin", std::ios::binary) << content;
        CreateOptions o;
        o.files = {(dir / "s.bin").string()};
        o.base_dir = dir.string();
        o.out = (dir / "set").string();
        o.slice_size = 4;
        o.recovery_slices = c.recovery;
        std::vector<fs::path> set;
        for (const auto& f : create_set(o)) set.push_back(f);
        std::set<uint32_t> gone;
        for (uint32_t e = 1; e < c.order; ++e) gone.insert(e);
        for (uint32_t e = c.order + 2; e < c.recovery; ++e) gone.insert(e);
        damage_recovery(set, gone);
        for (const uint64_t m : c.missing) flip(dir / "s.bin", m * 4 + 1);

        const Outcome r = check(dir / "set.par2", true, nullptr, c.threads);
        ASSERT_EQ(r.status, RepairStatus::Ok) << r.text();
        EXPECT_TRUE(slurp(dir / "s.bin") == content);
    }
}

// A failure inside the rebuild, on any member of the team or on the calling thread, ends the run
// with an error; no thread is left running, nothing is changed and no temporary file stays.
TEST_F(Par2Repair, AFailureInTheMiddleOfTheRebuildEndsItCleanly) {
    struct Case {
        std::string what;
        unsigned threads;
        bool throw_from_progress;  // else the recovery files are cut short, read last
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a recovery file cut short, one thread", 1, false, "a file of the set changed while being read"},
        {"a recovery file cut short, four threads", 4, false, "a file of the set changed while being read"},
        {"the progress report fails, four threads", 4, true, "the caller gave up"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("x" + std::to_string(run++));
        const fs::path index = make_set(dir);
        fs::remove(dir / "b.bin");
        flip(dir / "a.bin", 4096 * 4);
        RepairOptions o;
        o.par2_file = index.string();
        o.threads = c.threads;
        o.memory = 40 << 10;  // three slices a batch: several batches to read
        bool cut = false;
        o.progress = [&](const char* stage, double pct) {
            if (std::string(stage) != "Repairing" || pct <= 0 || cut) return;
            cut = true;
            if (c.throw_from_progress) throw std::runtime_error("the caller gave up");
            for (size_t v = 1; v < set_files.size(); ++v) truncate_to(set_files[v], 100);
        };
        const auto before = snapshot(dir);
        std::string error;
        try {
            verify_or_repair(o);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_TRUE(cut) << "the rebuild ended before the failure was set up";
        EXPECT_THAT(error, HasSubstr(c.error));
        auto after = snapshot(dir);
        for (auto& [name, data] : before) {
            if (name.find(".par2") == std::string::npos) {
                EXPECT_TRUE(after.count(name) && after.at(name) == data) << name;
            }
            after.erase(name);
        }
        EXPECT_TRUE(after.empty()) << "left behind: " << after.begin()->first;
    }
}

// Small random sets with random damage: whatever can be repaired comes back byte for byte, and
// whatever cannot is left as it was. What counts as damaged is judged here from the bytes alone.
TEST(Par2RepairFuzz, RandomSetsAndDamage) {
    ToolsTempDir work;
    std::mt19937 gen(20240501);
    const auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(gen); };
    const std::vector<uint64_t> slice_sizes = {4, 64, 100, 512, 1000, 4096};
    int repaired_runs = 0, refused_runs = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path dir = work / ("f" + std::to_string(round));
        fs::create_directories(dir);
        const uint64_t S = slice_sizes[pick(0, slice_sizes.size() - 1)];
        std::map<std::string, std::string> files;
        const uint64_t n = pick(1, 4);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t size = pick(0, 3) == 0 ? pick(1, 3) : pick(1, std::min<uint64_t>(40 * S, 30000));
            files["f" + std::to_string(i) + ".bin"] = random_bytes(size, static_cast<unsigned>(gen()));
        }
        CreateOptions o;
        uint64_t slices = 0;
        for (const auto& [name, data] : files) {
            std::ofstream(dir / name, std::ios::binary) << data;
            o.files.push_back((dir / name).string());
            slices += (data.size() + S - 1) / S;
        }
        o.base_dir = dir.string();
        o.out = (dir / "set").string();
        o.slice_size = S;
        o.recovery_slices = static_cast<uint32_t>(pick(1, std::min<uint64_t>(slices + 2, 24)));
        o.dist = pick(0, 1) ? SliceDist::Equal : SliceDist::Pow2;
        create_set(o);

        // Damage: flipped bytes, truncation, growth, removal.
        const uint64_t hits = pick(0, o.recovery_slices + 2);
        for (uint64_t h = 0; h < hits; ++h) {
            auto it = files.begin();
            std::advance(it, static_cast<long>(pick(0, files.size() - 1)));
            const fs::path f = dir / it->first;
            if (!fs::exists(f)) continue;
            const uint64_t size = fs::file_size(f);
            switch (pick(0, 9)) {
                case 0: fs::remove(f); break;
                case 1: if (size > 0) truncate_to(f, pick(0, size - 1)); break;
                case 2: append(f, random_bytes(pick(1, 9), static_cast<unsigned>(gen()))); break;
                default: if (size > 0) flip(f, pick(0, size - 1)); break;
            }
        }
        // Slices that differ from the originals (each compared zero-padded to the slice size).
        uint64_t bad = 0;
        bool changed = false;
        for (const auto& [name, data] : files) {
            const std::string now = fs::exists(dir / name) ? slurp(dir / name) : "";
            const bool gone = !fs::exists(dir / name);
            changed = changed || gone || now != data;
            for (uint64_t off = 0; off < data.size(); off += S) {
                std::string want = data.substr(off, S), have = gone || off >= now.size() ? "" : now.substr(off, S);
                have.resize(std::min<uint64_t>(S, data.size() - off), '\0');
                if (gone || have != want) ++bad;
            }
        }
        const auto before = snapshot(dir);
        const Outcome r = check(dir / "set.par2", true, nullptr, static_cast<unsigned>(pick(1, 4)),
                                pick(0, 1) ? (64ULL << 20) : (32 << 10));
        if (bad > o.recovery_slices) {
            ++refused_runs;
            EXPECT_EQ(r.status, RepairStatus::RepairNotPossible) << r.text();
            EXPECT_EQ(snapshot(dir), before);
            continue;
        }
        ++repaired_runs;
        ASSERT_EQ(r.status, RepairStatus::Ok) << r.text();
        EXPECT_EQ(said(r, "All files are correct, repair is not required."), !changed) << r.text();
        for (const auto& [name, data] : files) EXPECT_TRUE(slurp(dir / name) == data) << name;
    }
    EXPECT_GT(repaired_runs, 0);
    EXPECT_GT(refused_runs, 0);
}

// Slices are checked by MD5 many at a time: every width gives OpenSSL's digests, at lengths around
// MD5's 64-byte blocks and its 56-byte padding limit, for counts that leave lanes over.
TEST(Par2Md5Lanes, EveryWidthGivesTheDigestsOfOpenSsl) {
    for (const size_t len : {0ul, 1ul, 55ul, 56ul, 63ul, 64ul, 65ul, 119ul, 120ul, 128ul, 4096ul, 768000ul}) {
        for (const size_t count : {1ul, 7ul, 8ul, 16ul, 37ul}) {
            const std::string data = random_bytes(len * count + count * 3, static_cast<unsigned>(len + count));
            std::vector<const uint8_t*> at;
            for (size_t i = 0; i < count; ++i) at.push_back(reinterpret_cast<const uint8_t*>(data.data()) + i * (len + 3));
            for (const unsigned lanes : {0u, 1u, 8u, 16u}) {
                SCOPED_TRACE("length " + std::to_string(len) + ", count " + std::to_string(count) + ", lanes " +
                             std::to_string(lanes));
                std::vector<detail::Hash> out(count);
                if (lanes == 0) {
                    md5_same_length(at.data(), count, len, out.data());
                } else if (!md5_same_length_on(lanes, at.data(), count, len, out.data())) {
                    continue;  // not on this processor
                }
                for (size_t i = 0; i < count; ++i) {
                    const std::string want = md5_bytes(data.substr(i * (len + 3), len));
                    ASSERT_EQ(std::string(out[i].begin(), out[i].end()), want) << "message " << i;
                }
            }
        }
    }
}

TEST(Par2RepairNames, TemporaryNames) {
    EXPECT_TRUE(is_repair_temp_name(".parpar-123-0.tmp"));
    EXPECT_TRUE(is_repair_temp_name(".parpar-99999-12.tmp"));
    for (const char* n : {"parpar-1-0.tmp", ".parpar-1.tmp", ".parpar--0.tmp", ".parpar-1-.tmp", ".parpar-1-0.tmp.1",
                          ".parpar-a-0.tmp", "a.bin", ".parpar-1-2-3.tmp"}) {
        EXPECT_FALSE(is_repair_temp_name(n)) << n;
    }
}

}  // namespace
}  // namespace nimbex::par2
