// Verify and repair on sets our creator made: every kind of damage is repaired byte for byte on
// every kernel, thread count and memory limit; what cannot be repaired ends with a clear reason and
// changes nothing. Random small sets with random damage check the same rules broadly.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/par2/md5_lanes.h"
#include "src/par2/par2_internal.h"
#include "src/par2/par2_repairer.h"
#include "src/utils/crc32.h"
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

// Changes bytes at `at` and then four bytes at `fix` so that the CRC-32 of [from, from + len)
// stays what it was: CRC-32 is affine over GF(2), so the four bytes follow from 32 equations.
void flip_keeping_crc(const fs::path& file, uint64_t at, uint64_t fix, uint64_t from, uint64_t len) {
    std::string data = slurp(file);
    const auto crc_of = [&](const std::string& d) { return crc32_update(0, d.data() + from, len); };
    const uint32_t want = crc_of(data);
    data[at] = static_cast<char>(data[at] ^ 0x5a);
    for (int i = 0; i < 4; ++i) data[fix + i] = 0;
    const uint32_t base = crc_of(data);
    // Column b: what bit b of the four bytes does to the CRC.
    std::array<uint32_t, 32> col{};
    for (int b = 0; b < 32; ++b) {
        std::string d = data;
        d[fix + b / 8] = static_cast<char>(1 << (b % 8));
        col[b] = crc_of(d) ^ base;
    }
    // Solve sum of x_b * col[b] = want ^ base by elimination over the rows (the CRC's bits).
    std::array<uint64_t, 32> rows{};  // bits 0..31: the equation's factors, bit 32: its right side
    for (int r = 0; r < 32; ++r) {
        for (int b = 0; b < 32; ++b) rows[r] |= uint64_t{(col[b] >> r) & 1} << b;
        rows[r] |= uint64_t{((want ^ base) >> r) & 1} << 32;
    }
    for (int b = 0, r0 = 0; b < 32; ++b) {
        int pivot = r0;
        while (pivot < 32 && !((rows[pivot] >> b) & 1)) ++pivot;
        ASSERT_LT(pivot, 32) << "no four bytes fix this CRC";
        std::swap(rows[pivot], rows[r0]);
        for (int r = 0; r < 32; ++r)
            if (r != r0 && ((rows[r] >> b) & 1)) rows[r] ^= rows[r0];
        ++r0;
    }
    uint32_t x = 0;
    for (int b = 0; b < 32; ++b) x |= static_cast<uint32_t>((rows[b] >> 32) & 1) << b;
    for (int i = 0; i < 4; ++i) data[fix + i] = static_cast<char>((x >> (8 * i)) & 0xff);
    ASSERT_EQ(crc_of(data), want);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// Rewrites every packet of a set's files through `edit` (file index, packet); the set id and the
// packet hashes follow the edited Main packet.
void edit_packets(const std::vector<fs::path>& files, const std::function<void(size_t, Packet&)>& edit) {
    std::vector<std::vector<Packet>> all;
    std::string main_body;
    for (size_t i = 0; i < files.size(); ++i) {
        all.push_back(read_packets(files[i]));
        for (Packet& p : all.back()) {
            edit(i, p);
            if (is_type(p, "Main")) main_body = p.body;
        }
    }
    const std::string id = md5_bytes(main_body);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string out;
        for (const Packet& p : all[i]) out += make_packet(id, p.type, p.body);
        std::ofstream(files[i], std::ios::binary | std::ios::trunc) << out;
    }
}

// The description packets of `name` in the file of the set with index `only` (all files: npos)
// get `edit` applied.
void edit_description(const std::vector<fs::path>& set, const std::string& name, size_t only,
                      const std::function<void(std::string& body)>& edit) {
    edit_packets(set, [&](size_t file, Packet& p) {
        if ((only == std::string::npos || file == only) && is_type(p, "FileDesc") &&
            p.body.compare(56, name.size() + 1, name + std::string(1, '\0')) == 0) {
            edit(p.body);
        }
    });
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
    fs::path make_set(const fs::path& dir, uint32_t recovery = 8, uint64_t slice = 4096) {
        CreateOptions o;
        for (const auto& [name, data] : content) {
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name, std::ios::binary) << data;
            o.files.push_back((dir / name).string());
        }
        o.base_dir = dir.string();
        o.out = (dir / "set").string();
        o.slice_size = slice;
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
        // CRC-32 is linear: four chosen bytes keep a damaged slice's CRC, only its MD5 tells.
        {"damage that keeps the slice's CRC-32",
         [](const fs::path& d, auto&) { flip_keeping_crc(d / "a.bin", 4096 + 10, 4096 + 200, 4096, 4096); }},
        // The first volume's first recovery packet claims the second one too: it is damaged, and
        // the second is found inside it. Seven slices to rebuild need the seven left.
        {"a good packet behind a damaged one whose length covers it",
         [](const fs::path& d, const std::vector<fs::path>& set) {
             for (uint64_t s : {0, 1, 2, 3, 4}) flip(d / "a.bin", 4096 * s + 9);
             flip(d / "b.bin", 0);
             flip(d / "d.bin", 0);
             std::fstream f(set[1], std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(8);
             f << le_bytes(2 * (64 + 4 + 4096), 8);
         }},
        // The index's copy of a file's description gives another length; the file ID it must
        // hash to picks the volumes' copies.
        {"a description copy that disagrees, and the file missing",
         [](const fs::path& d, const std::vector<fs::path>& set) {
             edit_description(set, "b.bin", 0, [](std::string& body) { body.replace(48, 8, le_bytes(97, 8)); });
             fs::remove(d / "b.bin");
         }},
        {"too few recovery slices",
         [](const fs::path& d, auto&) {
             fs::remove(d / "a.bin");
             flip(d / "b.bin", 0);
             flip(d / "b.bin", 4096);
             flip(d / "b.bin", 8192);
         },
         false},
        // A truncated file has no room for its lost slices elsewhere: nothing for par2 to find.
        {"too few, one file truncated",
         [](const fs::path& d, auto&) {
             truncate_to(d / "a.bin", 4096 * 2 + 100);
             fs::remove(d / "b.bin");
             flip(d / "sub/c.bin", 0);
             flip(d / "d.bin", 0);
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
        std::optional<RepairStatus> verified = std::nullopt;  // verify's status, where it is not the repair's
        uint64_t slice = 4096;
    };
    const std::string contradicts =
        "the set contradicts itself: every slice of a file matches its checksum, but the file does not match its MD5";
    // A file of one slice padded with more zeros than it holds: its slice is not hashed, so it is
    // damaged for verify, and the check of the file the repair rebuilt ends it.
    const auto rebuilt_wrong = [](const std::string& name) {
        return "the repaired \"" + name + "\" does not match its description; the original files are kept";
    };
    const auto other_md5 = [](std::string& b) { b.replace(16, 16, md5_bytes("x")); };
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
         RepairStatus::FileError, "", RepairStatus::RepairPossible},
        {"no such PAR2 file", [](const fs::path& d, const std::vector<fs::path>&) { fs::remove(d / "set.par2"); },
         RepairStatus::FileError, ""},
        // Every slice as described and still not the described file: the set contradicts itself,
        // for a file of one slice (judged by its MD5s first) as for one of more.
        {"a whole-file MD5 that disagrees",
         [&](const fs::path&, const std::vector<fs::path>& set) { edit_description(set, "b.bin", std::string::npos, other_md5); },
         RepairStatus::CriticalDataMissing, contradicts},
        {"a 16 KiB MD5 that disagrees",
         [](const fs::path&, const std::vector<fs::path>& set) {
             edit_description(set, "b.bin", std::string::npos, [](std::string& b) { b.replace(32, 16, md5_bytes("x")); });
         },
         RepairStatus::CriticalDataMissing, contradicts},
        {"a whole-file MD5 that disagrees, of a file of one short slice padded with fewer zeros than it holds",
         [&](const fs::path&, const std::vector<fs::path>& set) {
             edit_description(set, "sub/c.bin", std::string::npos, other_md5);
         },
         RepairStatus::CriticalDataMissing, contradicts, std::nullopt, 1024},
        {"a 16 KiB MD5 that disagrees, of a file of one slice padded with fewer zeros than it holds",
         [](const fs::path&, const std::vector<fs::path>& set) {
             edit_description(set, "sub/c.bin", std::string::npos, [](std::string& b) { b.replace(32, 16, md5_bytes("x")); });
         },
         RepairStatus::CriticalDataMissing, contradicts, std::nullopt, 1024},
        {"a whole-file MD5 that disagrees, of a file of one byte",
         [&](const fs::path&, const std::vector<fs::path>& set) { edit_description(set, "d.bin", std::string::npos, other_md5); },
         RepairStatus::RepairFailed, rebuilt_wrong("d.bin"), RepairStatus::RepairPossible},
        {"a whole-file MD5 that disagrees, of a file of one short slice",
         [&](const fs::path&, const std::vector<fs::path>& set) {
             edit_description(set, "sub/c.bin", std::string::npos, other_md5);
         },
         RepairStatus::RepairFailed, rebuilt_wrong("sub/c.bin"), RepairStatus::RepairPossible},
        {"a 16 KiB MD5 that disagrees, of a file of one slice",
         [](const fs::path&, const std::vector<fs::path>& set) {
             edit_description(set, "d.bin", std::string::npos, [](std::string& b) { b.replace(32, 16, md5_bytes("x")); });
         },
         RepairStatus::RepairFailed, rebuilt_wrong("d.bin"), RepairStatus::RepairPossible},
        // Cut to its described length it would still not be the file described.
        {"a whole-file MD5 that disagrees, and the file longer",
         [&](const fs::path& d, const std::vector<fs::path>& set) {
             edit_description(set, "b.bin", std::string::npos, other_md5);
             append(d / "b.bin", "tail");
         },
         RepairStatus::CriticalDataMissing, contradicts},
        {"a whole-file MD5 that disagrees, and the file of one slice longer",
         [&](const fs::path& d, const std::vector<fs::path>& set) {
             edit_description(set, "sub/c.bin", std::string::npos, other_md5);
             append(d / "sub/c.bin", "tail");
         },
         RepairStatus::CriticalDataMissing, contradicts, std::nullopt, 1024},
        // The slice is rebuilt, but the file it makes is not the one described: nothing is kept.
        {"a whole-file MD5 that disagrees, and a damaged slice",
         [&](const fs::path& d, const std::vector<fs::path>& set) {
             edit_description(set, "b.bin", std::string::npos, other_md5);
             flip(d / "b.bin", 5);
             flip(d / "a.bin", 5);
         },
         RepairStatus::RepairFailed, "the repaired \"b.bin\" does not match its description; the original files are kept",
         RepairStatus::RepairPossible},
        // No copy hashes to its file ID, and they give two lengths: nothing to go by.
        {"description copies that cannot be settled",
         [](const fs::path& d, const std::vector<fs::path>& set) {
             edit_description(set, "b.bin", std::string::npos, [](std::string& b) { b.replace(32, 16, md5_bytes("x")); });
             edit_description(set, "b.bin", 0, [](std::string& b) { b.replace(48, 8, le_bytes(97, 8)); });
             fs::remove(d / "b.bin");
         },
         RepairStatus::CriticalDataMissing, "the copies of the description of \"b.bin\" disagree"},
        // The index's copy of b.bin's slice checksums (three slices) gives another MD5.
        {"slice checksum copies that disagree",
         [](const fs::path&, const std::vector<fs::path>& set) {
             edit_packets(set, [](size_t file, Packet& p) {
                 if (file == 0 && is_type(p, "IFSC") && p.body.size() == 16 + 3 * 20) p.body[16] ^= 1;
             });
         },
         RepairStatus::CriticalDataMissing, "the copies of the slice checksums of \"b.bin\" disagree"},
        // A length whose slice count wraps around is a damaged packet.
        {"a length of 2^64 - 1",
         [](const fs::path&, const std::vector<fs::path>& set) {
             edit_description(set, "b.bin", std::string::npos, [](std::string& b) { b.replace(48, 8, std::string(8, '\xff')); });
         },
         RepairStatus::CriticalDataMissing, "the description of a file of the set is missing or damaged"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("c" + std::to_string(run++));
        const fs::path index = make_set(dir, 8, c.slice);
        c.apply(dir, set_files);
        const auto before = snapshot(dir);
        const Outcome v = check(index, false);
        EXPECT_EQ(v.status, c.verified.value_or(c.status)) << v.text();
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

// An intact file is never rewritten because one copy of its description disagrees: the copy that
// fits its file ID, or the MD5 the data confirms, is taken.
TEST_F(Par2Repair, DisagreeingDescriptionCopiesLeaveAnIntactFileAlone) {
    const std::vector<std::pair<std::string, std::function<void(std::string&)>>> cases = {
        {"another length", [](std::string& b) { b.replace(48, 8, le_bytes(97, 8)); }},
        {"another whole-file MD5", [](std::string& b) { b.replace(16, 16, md5_bytes("x")); }},
    };
    int run = 0;
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        const fs::path dir = work / ("i" + std::to_string(run++));
        const fs::path index = make_set(dir);
        edit_description(set_files, "a.bin", 0, edit);
        const auto before = snapshot(dir);
        const Outcome r = check(index, true);
        EXPECT_EQ(r.status, RepairStatus::Ok) << r.text();
        EXPECT_TRUE(said(r, "All files are correct, repair is not required.")) << r.text();
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Each byte of a file passes its whole-file MD5 once: verify takes each file up to its first slice
// that is not good, and the check of a repaired file goes on from there over the rest as written.
// Only a file damaged within its first 16 KiB (whose MD5 is not kept) is hashed again from the
// start, those bytes at most.
TEST_F(Par2Repair, EachByteOfAFileIsHashedOnceByItsMd5) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& dir)> apply;
        uint64_t again;  // bytes hashed a second time
    };
    const std::vector<Case> cases = {
        {"an intact set", [](const fs::path&) {}, 0},
        {"damage at the end of the largest file", [](const fs::path& d) { flip(d / "a.bin", 4096 * 5 + 500); }, 0},
        {"damage in the middle of a file", [](const fs::path& d) { flip(d / "a.bin", 4096 * 4 + 9); }, 0},
        {"a missing file", [](const fs::path& d) { fs::remove(d / "b.bin"); }, 0},
        {"a file longer than described", [](const fs::path& d) { append(d / "b.bin", "tail"); }, 0},
        {"damage within the first 16 KiB", [](const fs::path& d) { flip(d / "a.bin", 4096 * 2 + 9); }, 4096 * 2},
    };
    uint64_t total = 0;
    for (const auto& [name, data] : content) total += data.size();
    int run = 0;
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(c.what + " / threads " + std::to_string(threads));
            const fs::path dir = work / ("h" + std::to_string(run++));
            const fs::path index = make_set(dir);
            c.apply(dir);
            std::atomic<uint64_t> hashed{0};
            RepairOptions o;
            o.par2_file = index.string();
            o.threads = threads;
            o.md5_bytes = &hashed;
            ASSERT_EQ(verify_or_repair(o), RepairStatus::Ok);
            for (const auto& [name, data] : content) EXPECT_TRUE(slurp(dir / name) == data) << name;
            EXPECT_EQ(hashed.load(), total + c.again);
        }
    }
}

// A set that lists files without recovery data: those it describes and that are there are left
// to par2, which checks them; one described but missing is beyond any repair; an ID nothing
// describes names nothing to check, and the rest of the set is repaired here.
TEST_F(Par2Repair, FilesWithoutRecoveryDataGoToPar2OnlyWhereTheyAreThere) {
    struct Case {
        std::string what;
        bool describe, there;
        RepairStatus status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an ID nothing describes", false, false, RepairStatus::Ok, ""},
        {"a described file that is there", true, true, RepairStatus::LeftToPar2,
         "the set lists files without recovery data, which this repair leaves to par2"},
        {"a described file that is missing", true, false, RepairStatus::RepairNotPossible,
         "repair is not possible: \"other.bin\" has no recovery data and is missing"},
    };
    const std::string other = random_bytes(5000, 3);
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("o" + std::to_string(run++));
        const fs::path index = make_set(dir);
        add_other_file(set_files, "other.bin", other, c.describe);
        if (c.there) std::ofstream(dir / "other.bin", std::ios::binary) << other;
        flip(dir / "a.bin", 5);
        const auto before = snapshot(dir);
        const Outcome r = check(index, true);
        ASSERT_EQ(r.status, c.status) << r.text();
        EXPECT_EQ(r.error, c.error);
        if (c.status != RepairStatus::LeftToPar2) {
            EXPECT_TRUE(said(r, std::string("There are 4 recoverable files and ") + (c.describe ? "1" : "0") + " other files."))
                << r.text();
        }
        if (c.status == RepairStatus::Ok) {
            EXPECT_TRUE(slurp(dir / "a.bin") == content.at("a.bin"));
        } else {
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

// ---- sets that claim more than they hold ------------------------------------------------------

// Runs `fn` in a child process whose address space may grow by `extra` bytes at most and that is
// killed after `seconds`; returns its exit status (minus the signal when one ended it).
int in_child(uint64_t extra, unsigned seconds, const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        uint64_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + extra;
        const struct rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_AS, &lim);
        ::alarm(seconds);
        ::_exit(fn());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// Runs `o`, writing an error's reason to `out` as "error <reason>"; returns the status.
int run_reporting(const RepairOptions& o, std::ostream& out) {
    try {
        return static_cast<int>(verify_or_repair(o));
    } catch (const RepairError& e) {
        out << "error " << e.what() << "\n";
        return static_cast<int>(e.status());
    }
}

// verify or repair in a child held to `memory` plus `extra` (thread stacks, the program itself);
// the report goes to `report`.
int check_in_child(const fs::path& par2, bool repair, uint64_t memory, const fs::path& report,
                   uint64_t extra = 80ULL << 20) {
    return in_child(memory + extra, 60, [&] {
        std::ofstream out(report);
        RepairOptions o;
        o.par2_file = par2.string();
        o.repair = repair;
        o.threads = 2;
        o.memory = memory;
        o.say = [&](const std::string& l) { out << l << "\n"; };
        const char* last = "";
        o.progress = [&](const char* stage, double) {
            if (std::strcmp(stage, last) != 0) out << "progress " << stage << "\n";
            last = stage;
        };
        return run_reporting(o, out);
    });
}

// A stop that comes while a repaired file takes the damaged one's place waits until it has: the
// repaired file stands under its name, the damaged one beside it, no temporary file is left, and
// the process ends by the stop. The stop goes to the process, whichever thread takes it.
TEST_F(Par2Repair, AStopBetweenTheTwoRenamesWaitsForBoth) {
    const fs::path dir = work / "stop";
    const fs::path index = make_set(dir);
    flip(dir / "a.bin", 5);
    const std::string damaged = slurp(dir / "a.bin");
    const int status = in_child(1ULL << 40, 60, [&] {
        install_signal_cleanup();
        RepairOptions o;
        o.par2_file = index.string();
        o.threads = 4;
        // A moment after the stop, for a thread that takes it to act on it.
        o.between_renames = [] {
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        try {
            verify_or_repair(o);
        } catch (const RepairError&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(status, -SIGTERM);
    EXPECT_TRUE(slurp(dir / "a.bin") == content.at("a.bin"));
    EXPECT_TRUE(slurp(dir / "a.bin.1") == damaged);
    for (const auto& [name, data] : snapshot(dir)) EXPECT_EQ(name.find(".parpar-"), std::string::npos) << name;
}

// MD5 and CRC-32 of `data` followed by zeros up to `slice` bytes.
std::string slice_checksum(const std::string& data, uint64_t slice) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    uint32_t crc = crc32_update(0, data.data(), data.size());
    const std::string zeros(1 << 20, '\0');
    for (uint64_t left = slice - data.size(); left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        EVP_DigestUpdate(ctx, zeros.data(), n);
        crc = crc32_update(crc, zeros.data(), n);
        left -= n;
    }
    unsigned char md[16];
    EVP_DigestFinal_ex(ctx, md, nullptr);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(md), 16) + le_bytes(crc, 4);
}

// A set in 256 MiB slices (far beyond the 8 MiB the checks may take): "small.bin" of 1000 bytes,
// and, with `claim`, "huge.bin" described as 4 TiB with 1 MiB on disk; with `recovery`, one
// recovery slice of zeros in a volume (a sparse file).
fs::path make_big_set(const fs::path& dir, const std::string& small, bool claim, bool recovery) {
    constexpr uint64_t kSlice = 256ULL << 20;
    fs::create_directories(dir);
    std::ofstream(dir / "small.bin", std::ios::binary) << small;
    struct File {
        std::string name, id, desc, checks;
    };
    std::vector<File> files;
    const auto describe = [&](const std::string& name, const std::string& head, uint64_t length, const std::string& sums) {
        const std::string hash16k = md5_bytes(head.substr(0, 16384));
        const std::string id = md5_bytes(hash16k + le_bytes(length, 8) + name);
        std::string desc = id + md5_bytes(head) + hash16k + le_bytes(length, 8) + name;
        desc.resize((desc.size() + 3) / 4 * 4, '\0');
        files.push_back({name, id, desc, id + sums});
    };
    describe("small.bin", small, small.size(), slice_checksum(small, kSlice));
    if (claim) {
        const std::string on_disk = random_bytes(1 << 20, 5);
        std::ofstream(dir / "huge.bin", std::ios::binary) << on_disk;
        describe("huge.bin", on_disk, 16384 * kSlice, std::string(16384 * 20, '\x01'));
    }
    std::string main = le_bytes(kSlice, 8) + le_bytes(files.size(), 4);
    for (const File& f : files) main += f.id;
    const std::string set_id = md5_bytes(main);
    std::string index = make_packet(set_id, type_field("Main"), main);
    for (const File& f : files) {
        index += make_packet(set_id, type_field("FileDesc"), f.desc);
        index += make_packet(set_id, type_field("IFSC"), f.checks);
    }
    std::ofstream(dir / "set.par2", std::ios::binary) << index;
    if (recovery) {
        // Header and exponent, then the zeros as a hole.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        const std::string head = set_id + type_field("RecvSlic") + le_bytes(0, 4);
        EVP_DigestUpdate(ctx, head.data(), head.size());
        const std::string zeros(1 << 20, '\0');
        for (uint64_t left = kSlice; left > 0; left -= zeros.size()) EVP_DigestUpdate(ctx, zeros.data(), zeros.size());
        unsigned char md[16];
        EVP_DigestFinal_ex(ctx, md, nullptr);
        EVP_MD_CTX_free(ctx);
        const fs::path vol = dir / "set.vol0+1.par2";
        std::ofstream(vol, std::ios::binary) << std::string("PAR2\0PKT", 8) << le_bytes(64 + 4 + kSlice, 8)
                                             << std::string(reinterpret_cast<char*>(md), 16) << head;
        fs::resize_file(vol, 64 + 4 + kSlice);
    }
    return dir / "set.par2";
}

// Neither a slice size far beyond the memory limit nor a file claimed far larger than it is takes
// memory or time by its claim: slices are hashed in pieces, slices past a file's end are missing
// unread, and a rebuild that cannot fit is left to par2 before it starts.
TEST(Par2RepairClaims, SizesFarBeyondTheDataOrTheMemoryLimit) {
    ToolsTempDir work;
    const std::string small = random_bytes(1000, 4);
    const fs::path report = work / "report";
    {
        SCOPED_TRACE("a 4 TiB claim beside an intact file");
        const fs::path index = make_big_set(work / "claim", small, true, false);
        EXPECT_EQ(check_in_child(index, false, 8 << 20, report), static_cast<int>(RepairStatus::RepairNotPossible))
            << slurp(report);
        const std::string said = slurp(report);
        EXPECT_THAT(said, HasSubstr("Target: \"small.bin\" - found."));
        EXPECT_THAT(said, HasSubstr("Target: \"huge.bin\" - damaged. Found 0 of 16384 data blocks."));
    }
    {
        SCOPED_TRACE("a damaged file and one 256 MiB recovery slice");
        std::string damaged = small;
        damaged[10] = static_cast<char>(damaged[10] ^ 1);
        const fs::path index = make_big_set(work / "rebuild", small, false, true);
        std::ofstream(work / "rebuild/small.bin", std::ios::binary | std::ios::trunc) << damaged;
        EXPECT_EQ(check_in_child(index, false, 8 << 20, report), static_cast<int>(RepairStatus::RepairPossible))
            << slurp(report);
        EXPECT_EQ(check_in_child(index, true, 8 << 20, report), static_cast<int>(RepairStatus::LeftToPar2)) << slurp(report);
        EXPECT_THAT(slurp(report),
                    HasSubstr("error slices of 268435456 bytes need at least 1024 MiB of memory to rebuild here: left to par2"));
        EXPECT_EQ(slurp(work / "rebuild/small.bin"), damaged);

        // With no memory to be had, the one error type still ends it, with its own status.
        EXPECT_EQ(check_in_child(index, false, 0, report, 1 << 20), static_cast<int>(RepairStatus::OutOfMemory))
            << slurp(report);
        EXPECT_THAT(slurp(report), HasSubstr("error out of memory"));
    }
}

// An index of `slice`-byte slices over the given files, each of one slice, with slice checksums
// nobody could make without hashing the zeros of the claim; then the first byte of each file in
// `damaged` is changed.
fs::path make_claim_set(const fs::path& dir, uint64_t slice, const std::map<std::string, std::string>& files,
                        const std::set<std::string>& damaged) {
    fs::create_directories(dir);
    std::string main = le_bytes(slice, 8) + le_bytes(files.size(), 4), packets;
    std::vector<std::pair<std::string, std::string>> described;  // id, description
    for (const auto& [name, data] : files) {
        std::ofstream(dir / name, std::ios::binary) << data;
        described.emplace_back(file_id(name, data), description_body(name, data));
        if (damaged.count(name)) flip(dir / name, 0);
    }
    std::sort(described.begin(), described.end(), [](const auto& a, const auto& b) { return id_less(a.first, b.first); });
    for (const auto& [id, desc] : described) main += id;
    const std::string set_id = md5_bytes(main);
    std::string index = make_packet(set_id, type_field("Main"), main);
    for (const auto& [id, desc] : described) {
        index += make_packet(set_id, type_field("FileDesc"), desc);
        index += make_packet(set_id, type_field("IFSC"), id + std::string(20, '\x01'));
    }
    std::ofstream(dir / "set.par2", std::ios::binary) << index;
    return dir / "set.par2";
}

// A slice size far beyond the data costs no time: a file of one slice is judged by its whole-file
// MD5, and a damaged one by its slice's CRC-32 with the zeros the claim pads it with counted, not
// hashed (each child has 4 seconds of processor time, less than the MD5 of 4 GiB of zeros takes).
// Slices larger than all the set's files together are refused for good, not left to par2, which
// would hash those zeros.
TEST(Par2RepairClaims, ASliceFarLargerThanTheDataCostsNoTime) {
    struct Case {
        std::string what;
        uint64_t slice;
        RepairStatus status;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"slices of 4 GiB", 4ULL << 30, RepairStatus::RepairNotPossible,
         {"Target: \"a.bin\" - found.", "Target: \"d.bin\" - damaged. Found 0 of 1 data blocks.",
          "error repair is not possible: 1 slices are missing and 0 recovery slices remain"}},
        {"slices of 1 TiB", 1ULL << 40, RepairStatus::RepairNotPossible,
         {"error repair is not possible: the set's slices of 1099511627776 bytes are larger than all its files together"}},
    };
    ToolsTempDir work;
    std::map<std::string, std::string> files;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) files[name] = random_bytes(100000, name[0]);
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path index = make_claim_set(work / ("c" + std::to_string(run++)), c.slice, files, {"d.bin"});
        const fs::path report = work / "report";
        for (const bool repair : {false, true}) {
            const int status = in_child(1ULL << 40, 600, [&] {
                const struct rlimit cpu {4, 4};
                ::setrlimit(RLIMIT_CPU, &cpu);
                std::ofstream out(report);
                RepairOptions o;
                o.par2_file = index.string();
                o.repair = repair;
                o.say = [&](const std::string& l) { out << l << "\n"; };
                return run_reporting(o, out);
            });
            EXPECT_EQ(status, static_cast<int>(c.status)) << slurp(report);
            for (const std::string& line : c.said) EXPECT_THAT(slurp(report), HasSubstr(line + "\n"));
        }
    }
}

// check_claims() on a set: Ok where it returns, else the status and reason it gave. Anything it
// throws but a RepairError fails the test.
Outcome claims_of(const fs::path& par2) {
    Outcome out;
    RepairOptions o;
    o.par2_file = par2.string();
    o.memory = 64ULL << 20;
    try {
        check_claims(o);
    } catch (const RepairError& e) {
        out.status = e.status();
        out.error = e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a RepairError: " << e.what();
        out.status = RepairStatus::InternalError;
    }
    return out;
}

// The claims of sets that a repair may mend all hold, read from the index file or, where it lacks
// them, from the volumes: a set of files of many slices and of one, with files it has no recovery
// data for, its index damaged or gone, its data files damaged or gone, and a file beyond 4 GiB.
TEST_F(Par2Repair, TheClaimsOfSetsARepairMayMendHold) {
    struct Case {
        std::string what;
        uint64_t slice;
        std::function<fs::path(const fs::path& dir, const std::vector<fs::path>& set)> apply;  // the file given
    };
    const auto index_of = [](const fs::path& d, auto&) { return d / "set.par2"; };
    const std::vector<Case> cases = {
        {"files of many slices and of one", 4096, index_of},
        {"every file of one slice", 65536, index_of},
        {"files without recovery data beside them, described or not", 4096,
         [](const fs::path& d, const std::vector<fs::path>& set) {
             add_other_file(set, "extra.nfo", "notes", true);
             add_other_file(set, "gone.txt", "never fetched", false);
             std::ofstream(d / "extra.nfo") << "notes";
             return d / "set.par2";
         }},
        {"the index file's Main packet damaged, the volumes whole", 4096,
         [](const fs::path& d, auto&) {
             const std::string index = slurp(d / "set.par2");
             flip(d / "set.par2", index.find(std::string("PAR 2.0\0Main", 12)) + 20);
             return d / "set.par2";
         }},
        {"the index file's descriptions damaged, the volumes whole", 4096,
         [](const fs::path& d, auto&) {
             const std::string index = slurp(d / "set.par2");
             for (size_t at = index.find(std::string("PAR 2.0\0FileDesc", 16)); at != std::string::npos;
                  at = index.find(std::string("PAR 2.0\0FileDesc", 16), at + 1))
                 flip(d / "set.par2", at + 40);
             return d / "set.par2";
         }},
        {"the index file gone, a volume given", 4096,
         [](const fs::path& d, const std::vector<fs::path>& set) {
             fs::remove(d / "set.par2");
             return set.back();
         }},
        {"data files damaged and gone", 4096,
         [](const fs::path& d, auto&) {
             fs::remove(d / "a.bin");
             fs::remove(d / "d.bin");
             flip(d / "b.bin", 3);
             return d / "set.par2";
         }},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("claims" + std::to_string(run++));
        make_set(dir, 4, c.slice);
        const Outcome out = claims_of(c.apply(dir, set_files));
        EXPECT_EQ(out.status, RepairStatus::Ok) << out.error;
    }
    {
        SCOPED_TRACE("a file of 5 GiB beside one of a slice");
        const fs::path dir = work / "large";
        fs::create_directories(dir);
        constexpr uint64_t kSlice = 1 << 20, kLarge = (5ULL << 30) + 3;
        std::ofstream(dir / "large.bin").close();
        fs::resize_file(dir / "large.bin", kLarge);  // a hole: the claims are judged without reading it
        const std::string small = random_bytes(1000, 9);
        std::ofstream(dir / "small.bin", std::ios::binary) << small;
        // The large file's description as its creator would make it (its hashes are not checked).
        const std::string head(16384, '\0');
        const std::string large_id = md5_bytes(md5_bytes(head) + le_bytes(kLarge, 8) + "large.bin");
        std::string large_desc = large_id + std::string(16, 'm') + md5_bytes(head) + le_bytes(kLarge, 8) + "large.bin";
        large_desc.resize((large_desc.size() + 3) / 4 * 4, '\0');
        std::vector<std::pair<std::string, std::string>> files = {{large_id, large_desc},
                                                                  {file_id("small.bin", small), description_body("small.bin", small)}};
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return id_less(a.first, b.first); });
        std::string main = le_bytes(kSlice, 8) + le_bytes(files.size(), 4);
        for (const auto& f : files) main += f.first;
        const std::string set_id = md5_bytes(main);
        std::string index = make_packet(set_id, type_field("Main"), main);
        for (const auto& f : files) index += make_packet(set_id, type_field("FileDesc"), f.second);
        std::ofstream(dir / "set.par2", std::ios::binary) << index;
        const Outcome out = claims_of(dir / "set.par2");
        EXPECT_EQ(out.status, RepairStatus::Ok) << out.error;
    }
}

// Damaged packets of every kind end the judgement with its reason or are passed over, never with
// a crash or a read past their data: lengths that overflow, counts beyond the packet, sizes that
// cannot be. Each packet carries a hash that fits, so that it reaches the judgement.
TEST(Par2CheckClaims, DamagedPacketsEndWithAReasonOrArePassedOver) {
    const std::string data = random_bytes(5000, 3), other = random_bytes(3000, 4);
    const std::string id = file_id("data.bin", data), desc = description_body("data.bin", data);
    const auto main_of = [](uint64_t slice, uint64_t listed, const std::vector<std::string>& ids) {
        std::string m = le_bytes(slice, 8) + le_bytes(listed, 4);
        for (const auto& i : ids) m += i;
        return m;
    };
    const auto set_of = [](const std::string& main, const std::vector<std::string>& descriptions) {
        const std::string set_id = md5_bytes(main);
        std::string out = make_packet(set_id, type_field("Main"), main);
        for (const auto& d : descriptions) out += make_packet(set_id, type_field("FileDesc"), d);
        return out;
    };
    const std::string good = set_of(main_of(1024, 1, {id}), {desc});
    // A description of data.bin with the given length (its file ID then fits no copy).
    const auto desc_of_length = [&](uint64_t length) { return std::string(desc).replace(48, 8, le_bytes(length, 8)); };
    const auto desc_named = [&](const std::string& name) {
        std::string d = id + std::string(desc, 16, 40) + name;
        d.resize((d.size() + 3) / 4 * 4, '\0');
        return d;
    };
    const std::string header_only = std::string("PAR2\0PKT", 8);
    const auto packet_claiming = [&](uint64_t length) {
        return header_only + le_bytes(length, 8) + std::string(16, 'h') + md5_bytes(main_of(1024, 1, {id})) +
               type_field("Main");
    };
    struct Case {
        std::string what;
        std::string index;
        RepairStatus status;
        std::string reason;  // a part of it
    };
    const std::string no_main = "the set's Main packet is missing or damaged";
    const std::string no_desc = "the description of a file of the set is missing or damaged";
    const std::vector<Case> cases = {
        {"an intact set", good, RepairStatus::Ok, ""},
        {"an empty file", "", RepairStatus::CriticalDataMissing, no_main},
        {"a packet header cut short", header_only + le_bytes(64, 4), RepairStatus::CriticalDataMissing, no_main},
        {"a length of nearly 2^64 before the set", packet_claiming(~0ULL - 3) + good, RepairStatus::Ok, ""},
        {"a length that wraps the file's end", packet_claiming(~0ULL - 63) + good, RepairStatus::Ok, ""},
        {"a length shorter than the header", packet_claiming(32) + good, RepairStatus::Ok, ""},
        {"a length past the file's end", packet_claiming(1 << 20) + good.substr(0, 200), RepairStatus::CriticalDataMissing, no_desc},
        {"a Main packet of 11 bytes", set_of(le_bytes(1024, 8) + "abc", {desc}), RepairStatus::CriticalDataMissing, no_main},
        {"a Main packet with part of an ID", set_of(main_of(1024, 1, {id}) + "abcd", {desc}), RepairStatus::CriticalDataMissing, no_main},
        {"a Main packet counting more files than it lists", set_of(main_of(1024, 2, {id}), {desc}),
         RepairStatus::CriticalDataMissing, no_main},
        {"a Main packet counting 2^32 - 1 files", set_of(main_of(1024, 0xffffffffULL, {id}), {desc}),
         RepairStatus::CriticalDataMissing, no_main},
        {"slices of no bytes", set_of(main_of(0, 1, {id}), {desc}), RepairStatus::CriticalDataMissing, no_main},
        {"slices of a size not a multiple of four", set_of(main_of(1022, 1, {id}), {desc}), RepairStatus::CriticalDataMissing, no_main},
        {"slices of 2^64 - 4 bytes", set_of(main_of(~0ULL - 3, 1, {id}), {desc}), RepairStatus::RepairNotPossible,
         "larger than every file of the set"},
        {"no description", set_of(main_of(1024, 1, {id}), {}), RepairStatus::CriticalDataMissing, no_desc},
        {"a description of 55 bytes", set_of(main_of(1024, 1, {id}), {desc.substr(0, 52)}), RepairStatus::CriticalDataMissing, no_desc},
        {"a description of a file of 2^64 - 1 bytes", set_of(main_of(4, 1, {id}), {desc_of_length(~0ULL)}),
         RepairStatus::CriticalDataMissing, no_desc},
        {"a description without a name", set_of(main_of(1024, 1, {id}), {desc_named("")}), RepairStatus::RepairNotPossible,
         "the set names a file outside its folder"},
        {"a description naming a file outside", set_of(main_of(1024, 1, {id}), {desc_named("../x")}),
         RepairStatus::RepairNotPossible, "the set names a file outside its folder"},
        {"two descriptions of one file that disagree", set_of(main_of(1024, 1, {id}), {desc_of_length(100), desc_of_length(200)}),
         RepairStatus::CriticalDataMissing, "disagree"},
        {"one file listed twice", set_of(main_of(1024, 2, {id, id}), {desc}), RepairStatus::RepairNotPossible,
         "the set names a file twice"},
        {"more slices than PAR2 allows", set_of(main_of(4, 2, {id, file_id("other.bin", other)}),
                                                {desc_of_length(20000 * 4), std::string(description_body("other.bin", other)).replace(48, 8, le_bytes(20000 * 4, 8))}),
         RepairStatus::CriticalDataMissing, "the set has more slices than PAR2 allows"},
        {"the set after a cut-off copy of itself", good.substr(0, good.size() - 8) + good, RepairStatus::Ok, ""},
    };
    ToolsTempDir work;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / std::to_string(run++);
        fs::create_directories(dir);
        std::ofstream(dir / "data.bin", std::ios::binary) << data;
        std::ofstream(dir / "set.par2", std::ios::binary) << c.index;
        const Outcome out = claims_of(dir / "set.par2");
        EXPECT_EQ(out.status, c.status) << out.error;
        EXPECT_THAT(out.error, HasSubstr(c.reason));
    }
}

// A volume of packets the set does not use (of unknown types, of another set) and of candidates
// that each claim nearly the rest of the file: none is kept, every byte is read once, and the
// scan reports progress.
TEST_F(Par2Repair, ACraftedVolumeTakesNeitherMemoryNorTime) {
    const fs::path index = make_set(work / "v");
    const fs::path vol = work / "v/set.vol90+1.par2";
    {
        // 96 valid packets of an unknown type, each of another set and just under 1 MiB.
        constexpr uint64_t kBody = (1 << 20) - 64;
        const std::string zeros(kBody, '\0');
        std::ofstream out(vol, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 96; ++i) out << make_packet(md5_bytes(std::to_string(i)), type_field("Unknown"), zeros);
        // 16 valid descriptions of another set, as large as a description may be.
        for (int i = 0; i < 16; ++i) out << make_packet(md5_bytes("other"), type_field("FileDesc"), zeros + le_bytes(i, 4));
        // Then 4 MiB of recovery packet starts, 64 bytes apart, each claiming all but the last 4
        // bytes behind it.
        const uint64_t begin = static_cast<uint64_t>(out.tellp()), end = begin + (4 << 20);
        for (uint64_t at = begin; at < end; at += 64) {
            out << std::string("PAR2\0PKT", 8) << le_bytes(end - at - 4, 8) << std::string(32, 'h') << type_field("RecvSlic");
        }
    }
    const fs::path report = work / "report";
    EXPECT_EQ(check_in_child(index, false, 8 << 20, report), static_cast<int>(RepairStatus::Ok)) << slurp(report);
    EXPECT_THAT(slurp(report), HasSubstr("All files are correct, repair is not required."));
    EXPECT_THAT(slurp(report), HasSubstr("progress Loading"));

    // Descriptions of the set itself, each another, beyond what the packets may take: refused.
    {
        const std::string set_id = read_packets(index).front().set_id;
        std::ofstream out(vol, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 16; ++i) out << make_packet(set_id, type_field("FileDesc"), std::string((1 << 20) - 64, 'd') + le_bytes(i, 4));
    }
    EXPECT_EQ(check_in_child(index, false, 8 << 20, report), static_cast<int>(RepairStatus::OutOfMemory)) << slurp(report);
    EXPECT_THAT(slurp(report), HasSubstr("error the set's packets take more than the memory limit"));
}

// A file checked in many pieces, on one thread or four: its MD5 takes the pieces in order, and is
// given up, nobody waiting for it any more, once a slice of it is bad. Wherever the damage lies,
// every file is judged as it is, a file beside a damaged one included, and a file whose slices all
// match still has its MD5 checked. Each verify runs in a child stopped after a minute: one waiting
// for an MD5 that will not come fails here rather than hanging.
TEST(Par2RepairPieces, AFileInManyPiecesIsJudgedTheSameWhereverItIsDamaged) {
    struct Layout {
        std::string what;
        uint64_t slice, m_size, n_size;
    };
    // With 2 MiB of memory a piece is 1 MiB on one thread and 256 KiB on four. A file of one slice
    // is judged by its MD5s, and by its slice's checksums where they fail: read again for those.
    const std::vector<Layout> layouts = {
        {"many slices a piece", 4096, (3 << 20) + 1001, (2 << 20) + 77},
        {"slices larger than a piece", 1536 << 10, 4 * (1536 << 10) + 1001, 2 * (1536 << 10) + 77},
        {"files of one slice larger than a piece", 4 << 20, (3 << 20) + 1001, (2 << 20) + 77},
    };
    struct Case {
        std::string what;
        std::function<void(const fs::path& dir, const std::vector<fs::path>& set, uint64_t m_size)> apply;
        uint64_t m_bad, n_bad;  // slices found damaged; a file with none and the wrong MD5 is damaged too
        bool m_found, n_found;
        RepairStatus status;
    };
    const auto other_md5 = [](std::string& b) { b.replace(16, 16, md5_bytes("x")); };
    const std::vector<Case> cases = {
        {"intact", [](auto&, auto&, uint64_t) {}, 0, 0, true, true, RepairStatus::Ok},
        {"damaged in its first slice", [](const fs::path& d, auto&, uint64_t) { flip(d / "m.bin", 10); }, 1, 0, false,
         true, RepairStatus::RepairPossible},
        {"damaged in its last slice", [](const fs::path& d, auto&, uint64_t size) { flip(d / "m.bin", size - 1); }, 1, 0,
         false, true, RepairStatus::RepairPossible},
        {"damaged in its first and last slices",
         [](const fs::path& d, auto&, uint64_t size) {
             flip(d / "m.bin", 10);
             flip(d / "m.bin", size - 1);
         },
         2, 0, false, true, RepairStatus::RepairPossible},
        {"a whole-file MD5 that disagrees",
         [&](const fs::path&, const std::vector<fs::path>& set, uint64_t) { edit_description(set, "m.bin", std::string::npos, other_md5); },
         0, 0, false, true, RepairStatus::CriticalDataMissing},
        {"a whole-file MD5 that disagrees beside a file damaged in its first slice",
         [&](const fs::path& d, const std::vector<fs::path>& set, uint64_t) {
             edit_description(set, "n.bin", std::string::npos, other_md5);
             flip(d / "m.bin", 10);
         },
         1, 0, false, false, RepairStatus::CriticalDataMissing},
    };
    ToolsTempDir work;
    int run = 0;
    for (const Layout& l : layouts) {
        const std::string m = random_bytes(l.m_size, 21), n = random_bytes(l.n_size, 22);
        const uint64_t m_slices = (l.m_size + l.slice - 1) / l.slice, n_slices = (l.n_size + l.slice - 1) / l.slice;
        for (const Case& c : cases) {
            SCOPED_TRACE(l.what + " / " + c.what);
            const fs::path dir = work / ("m" + std::to_string(run++));
            fs::create_directories(dir);
            std::ofstream(dir / "m.bin", std::ios::binary) << m;
            std::ofstream(dir / "n.bin", std::ios::binary) << n;
            CreateOptions o;
            o.files = {(dir / "m.bin").string(), (dir / "n.bin").string()};
            o.base_dir = dir.string();
            o.out = (dir / "set").string();
            o.slice_size = l.slice;
            o.recovery_slices = 3;
            std::vector<fs::path> set;
            for (const auto& f : create_set(o)) set.push_back(f);
            c.apply(dir, set, l.m_size);

            const auto target = [](const std::string& name, bool found, uint64_t slices, uint64_t bad) {
                return "Target: \"" + name + "\" - " +
                       (found ? std::string("found.")
                              : "damaged. Found " + std::to_string(slices - bad) + " of " + std::to_string(slices) +
                                    " data blocks.");
            };
            std::string first;
            for (const unsigned threads : {1u, 4u}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                const fs::path report = dir / ("report" + std::to_string(threads));
                const int status = in_child(1ULL << 40, 60, [&] {
                    std::ofstream out(report);
                    RepairOptions r;
                    r.par2_file = (dir / "set.par2").string();
                    r.repair = false;
                    r.threads = threads;
                    r.memory = 2 << 20;
                    r.say = [&](const std::string& line) { out << line << "\n"; };
                    return run_reporting(r, out);
                });
                const std::string said = slurp(report);
                ASSERT_EQ(status, static_cast<int>(c.status)) << said;
                EXPECT_THAT(said, HasSubstr(target("m.bin", c.m_found, m_slices, std::min(c.m_bad, m_slices)) + "\n"));
                EXPECT_THAT(said, HasSubstr(target("n.bin", c.n_found, n_slices, std::min(c.n_bad, n_slices)) + "\n"));
                if (c.status == RepairStatus::CriticalDataMissing) {
                    EXPECT_THAT(said, HasSubstr("error the set contradicts itself"));
                }
                // The same report whatever the pieces and threads.
                if (first.empty()) first = said;
                EXPECT_EQ(said, first);
            }
            if (c.status != RepairStatus::RepairPossible) continue;
            const Outcome repaired = check(dir / "set.par2", true, nullptr, 4);
            ASSERT_EQ(repaired.status, RepairStatus::Ok) << repaired.text();
            EXPECT_TRUE(slurp(dir / "m.bin") == m);
            EXPECT_TRUE(slurp(dir / "n.bin") == n);
        }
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

// The solve of many missing slices: its two k x k matrices are counted within the memory limit
// before they are taken, and the inversion, whose time grows as k^3, reports its progress as it
// goes. Each run in a child stopped after some minutes.
TEST(Par2RepairSolver, ALargeSolveKeepsWithinTheMemoryLimitAndReportsItsProgress) {
    ToolsTempDir work;
    const fs::path dir = work / "k";
    fs::create_directories(dir);
    constexpr uint32_t kSlices = 1024;  // of four bytes: all missing, as many recovery slices
    const std::string data = random_bytes(kSlices * 4, 9);
    std::ofstream(dir / "k.bin", std::ios::binary) << data;
    CreateOptions c;
    c.files = {(dir / "k.bin").string()};
    c.base_dir = dir.string();
    c.out = (dir / "set").string();
    c.slice_size = 4;
    c.recovery_slices = kSlices;
    create_set(c);
    fs::remove(dir / "k.bin");
    const auto before = snapshot(dir);
    const fs::path report = work / "report";

    // Two matrices of 1024 rows of 2 KiB each: 4 MiB, more than 2 MiB.
    EXPECT_EQ(check_in_child(dir / "set.par2", true, 2 << 20, report), static_cast<int>(RepairStatus::OutOfMemory))
        << slurp(report);
    EXPECT_THAT(slurp(report), ::testing::ContainsRegex("error solving for 1024 missing slices takes [45] MiB, more than "
                                                         "the memory limit of 2 MiB"));
    EXPECT_EQ(snapshot(dir), before);

    const int status = in_child(1ULL << 40, 600, [&] {
        std::ofstream out(report);
        RepairOptions o;
        o.par2_file = (dir / "set.par2").string();
        o.threads = 2;
        o.progress = [&](const char* stage, double pct) {
            if (std::strcmp(stage, "Solving") == 0) out << "solving " << pct << "\n";
        };
        return run_reporting(o, out);
    });
    ASSERT_EQ(status, 0) << slurp(report);
    EXPECT_TRUE(slurp(dir / "k.bin") == data);
    std::ifstream in(report);
    std::set<int> steps;
    for (std::string word; in >> word;) {
        double pct = 0;
        if (word == "solving" && in >> pct && pct > 0 && pct < 100) steps.insert(static_cast<int>(pct));
    }
    EXPECT_GE(steps.size(), 50u) << slurp(report);
}

// A consistent set of slices tiny beside their number (16,384 of 8 bytes, 14,192 of them to solve
// for) is refused before anything is solved, however the slices are missing: by its claims where
// the files' sizes leave them missing, by verify where they are damaged in place; nothing changes.
// A few damaged slices of the same set are repaired, and a solve of as many slices of 4 KiB stays
// in proportion. Each run in a child stopped after five minutes (a solve would take far longer).
TEST(Par2RepairSolver, ASolveOutOfProportionToTheDataIsRefusedBeforeItBegins) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& dir)> damage;
        RepairStatus claims, repair;
    };
    const std::string refusal =
        "error repair is not possible: solving for 14192 missing slices of 8 bytes takes [0-9]+ GB of arithmetic, out "
        "of proportion to the 111 KiB they hold";
    const std::vector<Case> cases = {
        {"the files' sizes leave them missing", [](const fs::path& d) { fs::remove(d / "gone.bin"); },
         RepairStatus::RepairNotPossible, RepairStatus::RepairNotPossible},
        {"damaged in place",
         [](const fs::path& d) { std::ofstream(d / "gone.bin", std::ios::binary) << random_bytes(14192 * 8, 99); },
         RepairStatus::Ok, RepairStatus::RepairNotPossible},
        {"a hundred of them damaged",
         [](const fs::path& d) {
             for (uint64_t k = 0; k < 100; ++k) flip(d / "gone.bin", k * 8 * 100 + 3);
         },
         RepairStatus::Ok, RepairStatus::Ok},
    };
    ToolsTempDir work;
    const fs::path report = work / "report";
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("t" + std::to_string(run++));
        const std::vector<fs::path> set = make_tiny_slice_set(dir);
        const std::string kept = slurp(dir / "kept.bin"), gone = slurp(dir / "gone.bin");
        c.damage(dir);
        const auto before = snapshot(dir);
        const Outcome claims = claims_of(set.front());
        EXPECT_EQ(claims.status, c.claims) << claims.error;
        if (c.claims != RepairStatus::Ok) {
            EXPECT_THAT("error " + claims.error, ::testing::MatchesRegex(refusal));
        }
        const int status = in_child(1ULL << 40, 300, [&] {
            std::ofstream out(report);
            RepairOptions o;
            o.par2_file = set.front().string();
            o.threads = 4;
            o.memory = 2048ULL << 20;  // room for the solve's matrices: the proportion alone refuses it
            o.progress = [&](const char* stage, double) {
                if (std::strcmp(stage, "Solving") == 0) out << "solving\n";
            };
            return run_reporting(o, out);
        });
        EXPECT_EQ(status, static_cast<int>(c.repair)) << slurp(report);
        if (c.repair != RepairStatus::Ok) {
            EXPECT_THAT(slurp(report), ::testing::MatchesRegex(refusal + "\n"));
            EXPECT_TRUE(snapshot(dir) == before) << "the files were changed";
        } else {
            EXPECT_TRUE(slurp(dir / "kept.bin") == kept && slurp(dir / "gone.bin") == gone);
        }
    }

    // 8,000 slices of 4 KiB left missing by the files' sizes: a solve as large, in proportion to
    // the data it rebuilds (its claims are all this looks at: one recovery slice is enough).
    const fs::path dir = work / "large";
    const std::vector<fs::path> large_set = make_two_file_set(dir, 192, 8000, 4096, 1);
    fs::remove(dir / "gone.bin");
    const Outcome large = claims_of(large_set.front());
    EXPECT_EQ(large.status, RepairStatus::Ok) << large.error;
}

// A file of one slice that does not match its MD5 is checked against its slice's checksums, the
// zeros of the slice's padding hashed only where they are no more than the file holds: the MD5 of
// a set that claims slices of 4 GiB and made a CRC-32 fit takes no more than the file, and the file
// is damaged; a padding within the file's size is hashed, and a set whose slice matches a file that
// does not match its MD5 contradicts itself. Bytes hashed are counted, not timed.
TEST(Par2RepairClaims, AFileOfOneSliceIsHashedNoFurtherThanItHolds) {
    struct Case {
        std::string what;
        uint64_t slice;
        bool slice_md5_fits;  // else only its CRC-32
        RepairStatus status;
        uint64_t hashed;
    };
    const std::string data = random_bytes(100000, 31);
    const std::vector<Case> cases = {
        {"slices of 4 GiB, the CRC-32 made to fit", 4ULL << 30, false, RepairStatus::RepairNotPossible, 100000},
        {"a padding within the file, its slice as checked", 150000, true, RepairStatus::CriticalDataMissing, 150000},
        {"a padding within the file, the CRC-32 made to fit", 150000, false, RepairStatus::RepairNotPossible, 150000},
    };
    ToolsTempDir work;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("o" + std::to_string(run++));
        fs::create_directories(dir);
        std::ofstream(dir / "d.bin", std::ios::binary) << data;
        // Its description with another MD5 of the whole file; its slice's CRC-32 that of the file
        // and its padding, counted; its slice's MD5 the true one only where it fits.
        std::string desc = description_body("d.bin", data);
        desc.replace(16, 16, md5_bytes("another file"));
        const uint32_t crc = detail::crc32_zeros(crc32_update(0, data.data(), data.size()), c.slice - data.size());
        const std::string slice_md5 = c.slice_md5_fits ? slice_checksum(data, c.slice).substr(0, 16) : md5_bytes("x");
        const std::string main = le_bytes(c.slice, 8) + le_bytes(1, 4) + desc.substr(0, 16);
        const std::string set_id = md5_bytes(main);
        std::ofstream(dir / "set.par2", std::ios::binary)
            << make_packet(set_id, type_field("Main"), main) + make_packet(set_id, type_field("FileDesc"), desc) +
                   make_packet(set_id, type_field("IFSC"), desc.substr(0, 16) + slice_md5 + le_bytes(crc, 4));
        std::atomic<uint64_t> hashed{0};
        RepairOptions o;
        o.par2_file = (dir / "set.par2").string();
        o.repair = false;
        o.md5_bytes = &hashed;
        RepairStatus status = RepairStatus::Ok;
        try {
            status = verify_or_repair(o);
        } catch (const RepairError& e) {
            status = e.status();
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(hashed.load(), c.hashed);
    }
}

// Each stage reports its progress by the work done, in steps far smaller than a whole percent:
// the solve's row operations a few rows at a time (a column of a large solve is no step), the
// factors and products of the rebuild a few hundred output slices at a time, the files read back
// a piece at a time. Every report is looked for (no time between them), on one thread: what a
// step is shows as the largest rise between two reports. A stage reaches 100 % once, at its end.
TEST(Par2RepairProgress, EachStageReportsAsItsWorkGoesOnInSmallSteps) {
    ToolsTempDir work;
    const fs::path dir = work / "p";
    fs::create_directories(dir);
    constexpr uint64_t kSlices = 1200, kSlice = 1024;
    const std::string data = random_bytes(kSlices * kSlice, 41);
    std::ofstream(dir / "p.bin", std::ios::binary) << data;
    CreateOptions c;
    c.files = {(dir / "p.bin").string()};
    c.base_dir = dir.string();
    c.out = (dir / "set").string();
    c.slice_size = kSlice;
    c.recovery_slices = 600;
    create_set(c);
    for (uint64_t k = 0; k < kSlices; k += 2) flip(dir / "p.bin", k * kSlice + 5);  // 600 slices: a solve on the team

    std::vector<std::pair<std::string, double>> reports;
    RepairOptions o;
    o.par2_file = (dir / "set.par2").string();
    o.threads = 1;
    o.report_every = std::chrono::milliseconds(0);
    o.progress = [&](const char* stage, double pct) { reports.emplace_back(stage, pct); };
    ASSERT_EQ(verify_or_repair(o), RepairStatus::Ok);
    EXPECT_TRUE(slurp(dir / "p.bin") == data);

    // A column of the solve is 1/600 of it (0.17 %); an output slice's factors 0.06 % of the
    // rebuild, 256 products of a dozen inputs 0.26 %.
    const std::map<std::string, double> largest_step = {{"Solving", 0.05}, {"Repairing", 0.4}};
    std::map<std::string, std::vector<double>> by_stage;
    for (const auto& [stage, pct] : reports) by_stage[stage].push_back(pct);
    for (const char* stage : {"Loading", "Verifying", "Solving", "Repairing"}) {
        SCOPED_TRACE(stage);
        const std::vector<double>& seen = by_stage[stage];
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100.0);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 100.0), 1) << "100 % before the stage's end";
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        const auto step = largest_step.find(stage);
        if (step == largest_step.end()) continue;
        double largest = seen.front();
        for (size_t i = 1; i < seen.size(); ++i) largest = std::max(largest, seen[i] - seen[i - 1]);
        EXPECT_LE(largest, step->second) << seen.size() << " reports";
    }
}

// A failure inside the rebuild or while the files are put together, on any member of the team or
// on the calling thread, ends the run with an error; no thread is left running or waiting for a
// piece that will not come, nothing is changed and no temporary file stays.
TEST_F(Par2Repair, AFailureInTheMiddleOfTheRebuildEndsItCleanly) {
    enum class Fault {
        CutRecoveryFiles,  // the recovery files cut short, read last
        ThrowFromProgress,
        ThrowWhileVerifying,  // ... while the files' MD5s wait for the slice checks
        ShrinkOriginal,  // a file longer than described, cut short before its slices are copied
        ChangeOriginal,  // ... or changed there
    };
    struct Case {
        std::string what;
        unsigned threads;
        Fault fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a recovery file cut short, one thread", 1, Fault::CutRecoveryFiles, "a file of the set changed while being read"},
        {"a recovery file cut short, four threads", 4, Fault::CutRecoveryFiles, "a file of the set changed while being read"},
        {"the progress report fails, four threads", 4, Fault::ThrowFromProgress, "the caller gave up"},
        {"the progress report fails while verifying, four threads", 4, Fault::ThrowWhileVerifying, "the caller gave up"},
        {"an original shrinks before it is copied, one thread", 1, Fault::ShrinkOriginal,
         "\"a.bin\" changed while being repaired"},
        {"an original shrinks before it is copied, four threads", 4, Fault::ShrinkOriginal,
         "\"a.bin\" changed while being repaired"},
        {"an original changes before it is copied, four threads", 4, Fault::ChangeOriginal,
         "\"a.bin\" changed while being repaired"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work / ("x" + std::to_string(run++));
        const fs::path index = make_set(dir);
        const bool copy_fault = c.fault == Fault::ShrinkOriginal || c.fault == Fault::ChangeOriginal;
        if (copy_fault) {
            append(dir / "a.bin", "tail");  // nothing to rebuild: the slices are copied
        } else {
            fs::remove(dir / "b.bin");
            flip(dir / "a.bin", 4096 * 4);
        }
        RepairOptions o;
        o.par2_file = index.string();
        o.threads = c.threads;
        o.memory = 40 << 10;  // three slices a batch: several batches to read
        bool cut = false;
        o.progress = [&](const char* stage, double pct) {
            if (c.fault == Fault::ThrowWhileVerifying && std::string(stage) == "Verifying" && !cut) {
                cut = true;
                throw std::runtime_error("the caller gave up");
            }
            if (std::string(stage) != "Repairing" || cut) return;
            if (copy_fault) {
                cut = true;
                if (c.fault == Fault::ShrinkOriginal) {
                    truncate_to(dir / "a.bin", 4096 * 2);
                } else {
                    flip(dir / "a.bin", 4096 * 3 + 5);
                }
                return;
            }
            if (pct <= 0) return;
            cut = true;
            if (c.fault == Fault::ThrowFromProgress) throw std::runtime_error("the caller gave up");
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
            if (name.find(".par2") == std::string::npos && (!copy_fault || name != "a.bin")) {
                EXPECT_TRUE(after.count(name) && after.at(name) == data) << name;
            }
            after.erase(name);
        }
        EXPECT_TRUE(after.empty()) << "left behind: " << after.begin()->first;
    }
}

// A scan that takes a while reports its progress meanwhile, also when the calling thread does it
// alone: here one candidate packet of 256 MiB (a hole) is hashed and found damaged.
TEST_F(Par2Repair, ALongScanReportsProgressMeanwhile) {
    const fs::path index = make_set(work / "p");
    const std::string set_id = read_packets(index).front().set_id;
    const fs::path vol = work / "p/set.vol90+1.par2";
    constexpr uint64_t kBody = 4 + (256ULL << 20);
    std::ofstream(vol, std::ios::binary) << std::string("PAR2\0PKT", 8) << le_bytes(64 + kBody, 8)
                                         << std::string(16, 'h') << set_id << type_field("RecvSlic") << le_bytes(0, 4);
    fs::resize_file(vol, 64 + kBody);
    RepairOptions o;
    o.par2_file = index.string();
    o.threads = 1;
    std::vector<double> loading;
    o.progress = [&](const char* stage, double pct) {
        if (std::string(stage) == "Loading") loading.push_back(pct);
    };
    EXPECT_EQ(verify_or_repair(o), RepairStatus::Ok);
    EXPECT_TRUE(std::any_of(loading.begin(), loading.end(), [](double p) { return p > 0 && p < 100; }))
        << "reported: " << ::testing::PrintToString(loading);
}

// A field of /proc/self/status, in kB.
uint64_t status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// However large the team, verify and repair hold no more read buffers than the memory limit has
// room for: sixteen threads with 1 MiB to share hash, and copy the slices of a file being
// rewritten, in two 256 KiB buffers, not sixteen.
TEST(Par2RepairMemory, ALargeTeamKeepsVerifyAndRepairWithinTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine: resident memory would measure it, not the repairer";
#endif
    ToolsTempDir work;
    const fs::path dir = work / "t";
    fs::create_directories(dir);
    std::ofstream(dir / "t.bin", std::ios::binary) << random_bytes(48 << 20, 7);
    CreateOptions c;
    c.files = {(dir / "t.bin").string()};
    c.base_dir = dir.string();
    c.out = (dir / "set").string();
    c.slice_size = 64 << 10;
    c.recovery_slices = 1;
    create_set(c);
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair of a file longer than described: every slice copied" : "verify");
        // The child's peak of resident memory beyond what it held before, in 256 KiB.
        const int grew = in_child(16ULL << 30, 60, [&] {
            RepairOptions o;
            o.par2_file = (dir / "set.par2").string();
            o.threads = 16;
            o.memory = 1 << 20;
            // One heap for all threads: what they take shows as buffers, not as heaps of their own.
            ::mallopt(M_ARENA_MAX, 1);
            uint64_t before = 0;
            // The first run brings in the code and the threads' stacks; the second is measured.
            for (int run = 0; run < 2; ++run) {
                if (repair) {
                    fs::remove(dir / "t.bin.1");
                    append(dir / "t.bin", "tail");
                }
                std::ofstream("/proc/self/clear_refs") << "5";
                before = status_kb("VmRSS");
                try {
                    if (verify_or_repair(o) != RepairStatus::Ok) return 255;
                } catch (const RepairError&) {
                    return 255;
                }
            }
            return static_cast<int>(std::min<uint64_t>(254, (status_kb("VmHWM") - before) / 256));
        });
        ASSERT_NE(grew, 255) << "the run failed";
        // Two buffers and the rest of what a run holds come to about 7; a buffer per thread to 13 or more.
        EXPECT_LE(grew, 10);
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
            files[fmt::format("f{}.bin", i)] = random_bytes(size, static_cast<unsigned>(gen()));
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
            // Left to par2 only where a file's size changed: its slices may lie elsewhere in it.
            bool resized = false;
            for (const auto& [name, data] : files)
                resized = resized || (fs::exists(dir / name) && fs::file_size(dir / name) != data.size());
            EXPECT_TRUE(r.status == RepairStatus::RepairNotPossible || (resized && r.status == RepairStatus::LeftToPar2))
                << r.text();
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
        for (const size_t count : {1ul, 3ul, 4ul, 7ul, 8ul, 16ul, 37ul}) {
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

// The whole-file MD5 takes a file in pieces of any size: fed in pieces that end inside, at and
// across its 64-byte blocks, and started over after a digest, it gives OpenSSL's digests.
TEST(Par2Md5Lanes, TheWholeFileMd5InPiecesGivesTheDigestsOfOpenSsl) {
    const std::string data = random_bytes(3 * 4096 + 77, 5);
    detail::Md5 md5;
    for (const size_t len : {0ul, 1ul, 55ul, 56ul, 63ul, 64ul, 65ul, 119ul, 120ul, 128ul, 4096ul, data.size()}) {
        for (const size_t piece : {1ul, 7ul, 63ul, 64ul, 65ul, 1000ul, data.size()}) {
            SCOPED_TRACE("length " + std::to_string(len) + ", pieces of " + std::to_string(piece));
            for (size_t at = 0; at < len; at += piece) md5.update(data.data() + at, std::min(piece, len - at));
            const detail::Hash h = md5.digest();
            ASSERT_EQ(std::string(h.begin(), h.end()), md5_bytes(data.substr(0, len)));
        }
    }
}

// A file of one slice is checked against its slice's CRC-32 with the zeros up to the slice size
// counted, not read: the count gives the CRC-32 of the zeros hashed.
TEST(Par2Crc, ZerosCountedGiveTheCrcOfZerosRead) {
    const std::string data = random_bytes(1001, 8);
    for (const uint64_t zeros : {0ULL, 1ULL, 3ULL, 63ULL, 4096ULL, 1000003ULL}) {
        SCOPED_TRACE(zeros);
        const std::string padded = data + std::string(zeros, '\0');
        EXPECT_EQ(detail::crc32_zeros(crc32_update(0, data.data(), data.size()), zeros),
                  crc32_update(0, padded.data(), padded.size()));
        EXPECT_EQ(detail::crc32_zeros(0, zeros), crc32_update(0, padded.data() + data.size(), zeros));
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
