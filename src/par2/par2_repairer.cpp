#include "src/par2/par2_repairer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "src/par2/gf16.h"
#include "src/par2/gf16_matrix.h"
#include "src/par2/md5_lanes.h"
#include "src/par2/par2_internal.h"
#include "src/par2/worker_team.h"
#include "src/utils/crc32.h"

namespace nimbex::par2 {

namespace {

using namespace detail;

constexpr uint64_t kScanChunk = 4 * kMiB;
constexpr uint64_t kMaxKeptBody = 16 * kMiB;  // description packets are far smaller than this
constexpr uint64_t kVerifyChunk = 16 * kMiB;  // file data checked per task
constexpr uint64_t kCopyChunk = 8 * kMiB;     // file data copied and hashed per read
constexpr unsigned kRing = 3;                 // read buffers: one being filled, two being worked on
constexpr unsigned kGroup = 12;               // input slices multiplied per kernel call
constexpr size_t kStripe = 2048;              // bytes of each slice a worker handles at a time
constexpr uint64_t kTableBudget = 16 * kMiB;
constexpr uint64_t kBatchBytes = 32 * kMiB;  // slice data per read buffer
constexpr uint64_t kMaxBatchSlices = 1024;
constexpr uint64_t kPrepTask = 256;  // factor tables prepared per task
constexpr size_t kMaxIov = 1024;
constexpr uint64_t kCoefficientBudget = 64 * kMiB;  // products of the solution with the inputs' factors
constexpr unsigned kSolveAttempts = 8;

[[noreturn]] void fail(RepairStatus status, const std::string& what) { throw RepairError(status, what); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : _fd(o._fd) { o._fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            _fd = o._fd;
            o._fd = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    void reset() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    // Closes and reports what close() says (a delayed write error shows here).
    int close_checked() {
        const int fd = _fd;
        _fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int _fd = -1;
};

// Up to n bytes at `off`; fewer only at the end of the file; -1 (errno set) on failure.
ssize_t pread_full(int fd, void* buf, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<uint8_t*>(buf) + done, n - done, static_cast<off_t>(off + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// False (errno set) on failure.
bool pwrite_full(int fd, const void* buf, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put =
            ::pwrite(fd, static_cast<const uint8_t*>(buf) + done, n - done, static_cast<off_t>(off + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "x.par2", "x.vol00+01.par2", "x.vol3-5.par2" -> "x".
std::string set_base(const std::string& file_name) {
    std::string b = file_name;
    if (ends_with(lower(b), ".par2")) b.resize(b.size() - 5);
    const size_t dot = b.rfind('.');
    if (dot != std::string::npos) {
        const std::string tail = lower(b.substr(dot + 1));
        if (tail.size() > 3 && tail.compare(0, 3, "vol") == 0 &&
            tail.find_first_not_of("0123456789+-", 3) == std::string::npos &&
            tail.find_first_of("0123456789", 3) != std::string::npos) {
            b.resize(dot);
        }
    }
    return b;
}

// A name the set gives a file: a relative path that stays inside the set's folder.
bool safe_name(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    size_t from = 0;
    for (;;) {
        const size_t slash = name.find('/', from);
        const std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        from = slash + 1;
    }
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Runs fn(task, member) for every task on the run's team; the calling thread calls `tick` about
// every 100 ms meanwhile. The first exception ends the job and is thrown again here.
template <class F>
void parallel_for(WorkerTeam& team, size_t tasks, F&& fn, const std::function<void()>& tick = nullptr) {
    team.for_each(tasks, std::forward<F>(fn), tick);
}

// Reports a stage's progress once per whole percent.
class Progress {
public:
    Progress(const RepairOptions& o, const char* stage, double total) : _o(o), _stage(stage), _total(std::max(total, 1.0)) {}
    void add(double units) { _done.fetch_add(static_cast<uint64_t>(units), std::memory_order_relaxed); }
    void report() {
        if (!_o.progress) return;
        const double pct = std::min(100.0, 100.0 * static_cast<double>(_done.load()) / _total);
        if (static_cast<int>(pct) != _shown) {
            _shown = static_cast<int>(pct);
            _o.progress(_stage, pct);
        }
    }
    void finish() {
        _done.store(static_cast<uint64_t>(_total));
        report();
    }

private:
    const RepairOptions& _o;
    const char* _stage;
    double _total;
    std::atomic<uint64_t> _done{0};
    int _shown = -1;
};

// ------------------------------------------------------------------------------------------------
// Reading the set
// ------------------------------------------------------------------------------------------------
struct Scanned {
    Hash set_id{};
    uint8_t type[16]{};
    std::string body;  // the whole body; of a recovery packet only its exponent
    uint64_t offset = 0, length = 0;
};

struct ScanResult {
    std::vector<Scanned> packets;
    std::string error;
};

bool has_type(const uint8_t* t, const char (&type)[16]) { return std::memcmp(t, type, 16) == 0; }

// Every packet of a file whose hash matches. A packet that does not check out is skipped by one
// byte, so a good packet inside or right behind a damaged one is still found.
ScanResult scan_file(const std::string& path) {
    ScanResult r;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        r.error = "cannot read " + path + ": " + os_text(errno);
        return r;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> buf(kScanChunk);
    const auto read_error = [&] { r.error = "cannot read " + path + ": " + os_text(errno); };
    uint64_t pos = 0;
    while (pos + kHeader <= size) {
        uint64_t at = size;
        uint8_t head[kHeader];
        const ssize_t first = pread_full(fd.get(), head, 8, pos);
        if (first < 0) return read_error(), r;
        if (first == 8 && std::memcmp(head, kMagic, 8) == 0) {
            at = pos;
        } else {
            for (uint64_t from = pos; from + 8 <= size;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanChunk, size - from));
                const ssize_t got = pread_full(fd.get(), buf.data(), want, from);
                if (got < 0) return read_error(), r;
                if (got < 8) break;
                if (const void* hit = ::memmem(buf.data(), static_cast<size_t>(got), kMagic, 8)) {
                    at = from + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - buf.data());
                    break;
                }
                if (static_cast<size_t>(got) < want) break;
                from += static_cast<uint64_t>(got) - 7;
            }
        }
        if (at + kHeader > size) break;
        const ssize_t got = pread_full(fd.get(), head, kHeader, at);
        if (got < 0) return read_error(), r;
        if (got < static_cast<ssize_t>(kHeader)) break;
        const uint64_t len = get_le(head + 8, 8);
        const bool recovery = has_type(head + 48, kTypeRecovery);
        if (len < kHeader || len % 4 != 0 || len > size - at || (!recovery && len - kHeader > kMaxKeptBody) ||
            (recovery && len < kHeader + 4)) {
            pos = at + 1;
            continue;
        }
        Scanned p;
        std::memcpy(p.set_id.data(), head + 32, 16);
        std::memcpy(p.type, head + 48, 16);
        p.offset = at;
        p.length = len;
        Md5 md5;
        md5.update(head + 32, 32);
        bool whole = true;
        if (!recovery) {
            p.body.resize(len - kHeader);
            const ssize_t n = pread_full(fd.get(), p.body.data(), p.body.size(), at + kHeader);
            if (n < 0) return read_error(), r;
            whole = static_cast<size_t>(n) == p.body.size();
            md5.update(p.body.data(), p.body.size());
        } else {
            for (uint64_t off = at + kHeader; off < at + len && whole;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanChunk, at + len - off));
                const ssize_t n = pread_full(fd.get(), buf.data(), want, off);
                if (n < 0) return read_error(), r;
                whole = static_cast<size_t>(n) == want;
                if (off == at + kHeader && n >= 4) p.body.assign(reinterpret_cast<const char*>(buf.data()), 4);
                md5.update(buf.data(), static_cast<size_t>(n));
                off += want;
            }
        }
        if (whole && std::memcmp(md5.digest().data(), head + 16, 16) == 0) {
            r.packets.push_back(std::move(p));
            pos = at + len;
        } else {
            pos = at + 1;
        }
    }
    return r;
}

struct SliceCheck {
    Hash md5{};
    uint32_t crc = 0;
};

struct DataFile {
    Hash id{};
    std::string name;
    uint64_t length = 0;
    Hash hash{}, hash16k{};
    std::vector<SliceCheck> checks;
    uint64_t first = 0;   // number of its first slice in the set
    uint64_t slices = 0;
    std::string path;
    // As found: a regular file (a link to one counts), its size and mode.
    bool exists = false;
    uint64_t size = 0;
    mode_t mode = 0;
    std::atomic<uint64_t> good{0};  // slices that match their checksums
    std::string read_error;
    // Being written.
    bool write = false;
    std::string temp;
    Fd out;
};

struct RecoverySlice {
    uint32_t exponent = 0;
    uint32_t file = 0;    // index into Set::par2_files
    uint64_t offset = 0;  // of the slice data
};

struct Set {
    std::string dir;
    std::vector<std::string> par2_files;
    Hash set_id{};
    uint64_t slice = 0;
    std::vector<std::unique_ptr<DataFile>> files;  // in the Main packet's order
    uint64_t slices = 0;
    std::vector<RecoverySlice> recovery;  // by exponent
};

// The given file first, then the other PAR2 files of the same base name in its folder.
std::vector<std::string> set_files(const std::string& given) {
    const std::string dir = dir_of(given), name = base_of(given), base = set_base(name);
    std::vector<std::string> others;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const struct dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == name || n.size() <= base.size() + 1 || n.compare(0, base.size() + 1, base + ".") != 0 ||
                !ends_with(lower(n), ".par2")) {
                continue;
            }
            struct stat st {};
            const std::string p = dir + "/" + n;
            if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) others.push_back(p);
        }
        ::closedir(d);
    }
    std::sort(others.begin(), others.end());
    others.insert(others.begin(), given);
    return others;
}

Set load_set(const RepairOptions& o, WorkerTeam& team) {
    Set s;
    s.dir = dir_of(o.par2_file);
    struct stat st {};
    if (::stat(o.par2_file.c_str(), &st) != 0) fail(RepairStatus::FileError, "cannot read " + o.par2_file + ": " + os_text(errno));
    if (!S_ISREG(st.st_mode)) fail(RepairStatus::BadArguments, "not a PAR2 file: " + o.par2_file);
    s.par2_files = set_files(o.par2_file);
    std::vector<ScanResult> scans(s.par2_files.size());
    parallel_for(team, scans.size(), [&](size_t i, unsigned) { scans[i] = scan_file(s.par2_files[i]); });
    size_t packets = 0;
    for (const ScanResult& r : scans) {
        if (!r.error.empty() && o.say) o.say("Could not load: " + r.error);
        packets += r.packets.size();
    }

    // The set is the one of the first Main packet that checks out, the given file's first.
    const Scanned* main = nullptr;
    for (const ScanResult& r : scans) {
        for (const Scanned& p : r.packets) {
            if (has_type(p.type, kTypeMain) && md5_of(p.body.data(), p.body.size()) == p.set_id) {
                main = &p;
                break;
            }
        }
        if (main) break;
    }
    if (!main) fail(RepairStatus::CriticalDataMissing, "the set's Main packet is missing or damaged");
    s.set_id = main->set_id;
    const auto* mb = reinterpret_cast<const uint8_t*>(main->body.data());
    const size_t main_size = main->body.size();
    if (main_size < 12 || (main_size - 12) % 16 != 0) fail(RepairStatus::CriticalDataMissing, "the set's Main packet is not valid");
    s.slice = get_le(mb, 8);
    const uint64_t listed = get_le(mb + 8, 4), ids = (main_size - 12) / 16;
    if (s.slice == 0 || s.slice % 4 != 0 || listed > ids) fail(RepairStatus::CriticalDataMissing, "the set's Main packet is not valid");
    if (ids > listed) fail(RepairStatus::RepairNotPossible, "the set lists files without recovery data, which this repair does not handle");

    std::map<Hash, const Scanned*> desc, checks;
    std::map<uint32_t, RecoverySlice> recovery;
    for (size_t f = 0; f < scans.size(); ++f) {
        for (const Scanned& p : scans[f].packets) {
            if (p.set_id != s.set_id) continue;
            Hash id{};
            if (has_type(p.type, kTypeFileDesc) && p.body.size() >= 56) {
                std::memcpy(id.data(), p.body.data(), 16);
                desc.emplace(id, &p);
            } else if (has_type(p.type, kTypeIfsc) && p.body.size() >= 16 && (p.body.size() - 16) % 20 == 0) {
                std::memcpy(id.data(), p.body.data(), 16);
                checks.emplace(id, &p);
            } else if (has_type(p.type, kTypeRecovery) && p.length == kHeader + 4 + s.slice && p.body.size() == 4) {
                const auto e = static_cast<uint32_t>(get_le(reinterpret_cast<const uint8_t*>(p.body.data()), 4));
                if (e < 65535) recovery.emplace(e, RecoverySlice{e, static_cast<uint32_t>(f), p.offset + kHeader + 4});
            }
        }
    }
    for (const auto& [e, r] : recovery) s.recovery.push_back(r);

    std::map<std::string, int> names;
    for (uint64_t i = 0; i < listed; ++i) {
        auto f = std::make_unique<DataFile>();
        std::memcpy(f->id.data(), mb + 12 + 16 * i, 16);
        const auto d = desc.find(f->id);
        if (d == desc.end()) fail(RepairStatus::CriticalDataMissing, "the description of a file of the set is missing or damaged");
        const std::string& b = d->second->body;
        std::memcpy(f->hash.data(), b.data() + 16, 16);
        std::memcpy(f->hash16k.data(), b.data() + 32, 16);
        f->length = get_le(reinterpret_cast<const uint8_t*>(b.data()) + 48, 8);
        f->name = b.substr(56);
        while (!f->name.empty() && f->name.back() == '\0') f->name.pop_back();
        if (!safe_name(f->name)) {
            fail(RepairStatus::RepairNotPossible, "the set names a file outside its folder: " + quoted(f->name));
        }
        if (names[f->name]++) fail(RepairStatus::RepairNotPossible, "the set names a file twice: " + quoted(f->name));
        f->path = s.dir + "/" + f->name;
        f->slices = (f->length + s.slice - 1) / s.slice;
        f->first = s.slices;
        s.slices += f->slices;
        if (s.slices > kMaxSourceSlices) fail(RepairStatus::RepairNotPossible, "the set has more slices than PAR2 allows");
        if (f->slices > 0) {
            const auto c = checks.find(f->id);
            if (c == checks.end()) {
                fail(RepairStatus::CriticalDataMissing, "the slice checksums of " + quoted(f->name) + " are missing or damaged");
            }
            const std::string& cb = c->second->body;
            if ((cb.size() - 16) / 20 != f->slices) {
                fail(RepairStatus::CriticalDataMissing, "the slice checksums of " + quoted(f->name) + " do not fit its size");
            }
            f->checks.resize(f->slices);
            for (uint64_t k = 0; k < f->slices; ++k) {
                const auto* e = reinterpret_cast<const uint8_t*>(cb.data()) + 16 + 20 * k;
                std::memcpy(f->checks[k].md5.data(), e, 16);
                f->checks[k].crc = static_cast<uint32_t>(get_le(e + 16, 4));
            }
        }
        s.files.push_back(std::move(f));
    }
    if (o.say) {
        o.say("Loaded " + std::to_string(packets) + " packets from " + std::to_string(s.par2_files.size()) +
              " PAR2 files.");
        o.say("There are " + std::to_string(s.files.size()) + " recoverable files and 0 other files.");
        o.say("The block size used was " + std::to_string(s.slice) + " bytes.");
        o.say("There are a total of " + std::to_string(s.slices) + " data blocks.");
    }
    return s;
}

// ------------------------------------------------------------------------------------------------
// Checking the files
// ------------------------------------------------------------------------------------------------
// Checks every slice where the set places it; `good` gets one flag per slice of the set.
void check_files(Set& s, const RepairOptions& o, WorkerTeam& team, std::vector<uint8_t>& good) {
    const uint64_t S = s.slice;
    good.assign(s.slices, 0);
    struct Task {
        DataFile* f;
        uint64_t from, to;  // slices of the file
    };
    std::vector<Task> tasks;
    const uint64_t per_task = std::max<uint64_t>(1, kVerifyChunk / S);
    double total = 0;
    for (auto& fp : s.files) {
        DataFile& f = *fp;
        struct stat st {};
        if (::stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            f.exists = true;
            f.size = static_cast<uint64_t>(st.st_size);
            f.mode = st.st_mode;
        }
        if (!f.exists) continue;
        for (uint64_t a = 0; a < f.slices; a += per_task) tasks.push_back({&f, a, std::min(f.slices, a + per_task)});
        total += static_cast<double>(f.length);
    }
    Progress progress(o, "Verifying", total);
    progress.report();
    std::vector<Buffer> buffers(team.size());
    std::mutex mu;
    parallel_for(
        team, tasks.size(),
        [&](size_t t, unsigned w) {
            const Task& task = tasks[t];
            DataFile& f = *task.f;
            if (!buffers[w]) buffers[w] = alloc_buffer(per_task * S);
            uint8_t* buf = buffers[w].get();
            const uint64_t begin = task.from * S;
            const uint64_t end = std::min(task.to * S, f.length);
            const Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
            const ssize_t got = fd ? pread_full(fd.get(), buf, end - begin, begin) : -1;
            if (got < 0) {
                std::lock_guard lk(mu);
                if (f.read_error.empty()) f.read_error = os_text(errno);
                progress.add(static_cast<double>(end - begin));
                return;
            }
            // CRC-32 first; the slices that pass it are confirmed by MD5, many side by side.
            std::vector<const uint8_t*> passed;
            std::vector<uint64_t> which;
            for (uint64_t k = task.from; k < task.to; ++k) {
                uint8_t* data = buf + (k - task.from) * S;
                const uint64_t off = k * S;
                const uint64_t in_set = std::min(S, f.length - off);
                const uint64_t read = static_cast<uint64_t>(got);
                const uint64_t have = off - begin < read ? std::min(in_set, read - (off - begin)) : 0;
                std::memset(data + have, 0, S - have);
                if (crc32_update(0, data, S) == f.checks[k].crc) {
                    passed.push_back(data);
                    which.push_back(k);
                }
            }
            std::vector<Hash> md5(passed.size());
            md5_same_length(passed.data(), passed.size(), S, md5.data());
            uint64_t matched = 0;
            for (size_t i = 0; i < which.size(); ++i) {
                if (md5[i] != f.checks[which[i]].md5) continue;
                good[f.first + which[i]] = 1;
                ++matched;
            }
            f.good += matched;
            progress.add(static_cast<double>(end - begin));
        },
        [&] { progress.report(); });
    progress.finish();
}

// ------------------------------------------------------------------------------------------------
// Rebuilding: every input slice times its factor, summed into each output slice
// ------------------------------------------------------------------------------------------------
struct InputRef {
    int fd;
    uint64_t offset;
    uint64_t len;  // the rest of the slice is zero
    // A good slice of a file being rewritten: copied at the same offset into `copy_fd` (-1: none),
    // `copy_len` bytes, once its CRC-32 is found unchanged.
    int copy_fd = -1;
    uint64_t copy_len = 0;
    uint32_t crc = 0;
    const std::string* path = nullptr;  // of the file, for messages
};

class Rebuilder {
public:
    Rebuilder(const Kernel& kern, WorkerTeam& team, uint64_t slice, unsigned batch)
        : _kern(kern), _team(team), _S(slice), _P(round_up(slice, kBlock)), _K(batch) {}

    // out (count rows of P bytes, zero) += sum over inputs i of coef(r, i) * input i, split layout.
    // With `copy`, the inputs that ask for it are also copied (see InputRef). The inputs are read a
    // batch at a time, the next one while this one is multiplied.
    void run(const std::vector<InputRef>& in, const GfMatrix& coef, uint32_t count, uint8_t* out, bool copy,
             Progress& progress) {
        Pass pass{in, coef, count, out, copy, progress, alloc_buffer(uint64_t{kReadAhead} * _K * _P),
                  alloc_buffer(uint64_t{_K} * count * kTableSize)};
        make_scratch();
        const uint64_t batches = (in.size() + _K - 1) / _K;
        const std::vector<Run> first = runs(pass, batch(pass, 0));
        _team.for_each(first.size(), [&](size_t t, unsigned) { read_run(pass, first[t]); });
        for (uint64_t b = 0; b < batches; ++b) {
            const Batch now = batch(pass, b);
            prepare_factors(pass, now);
            const std::vector<Run> next = b + 1 < batches ? runs(pass, batch(pass, b + 1)) : std::vector<Run>{};
            multiply(pass, now, next);
            progress.report();
        }
    }

private:
    static constexpr unsigned kReadAhead = 2;         // batches in memory: the one worked on, the next
    static constexpr uint64_t kReadBytes = 4 * kMiB;  // the most one read task takes

    struct Pass {
        const std::vector<InputRef>& in;
        const GfMatrix& coef;
        uint32_t count;
        uint8_t* out;
        bool copy;
        Progress& progress;
        Buffer data;    // kReadAhead batches of K slices
        Buffer tables;  // the factors of a batch, prepared: K per output slice
    };

    // Inputs first .. first+n in their buffer, a slice of P bytes each.
    struct Batch {
        uint64_t first, n;
        uint8_t* base;
    };

    // Inputs first .. last that lie one after the other in one file: one read, to `to`.
    struct Run {
        uint64_t first, last;
        uint8_t* to;
    };

    void make_scratch() {
        if (_scratch.size() < _team.size()) _scratch.resize(_team.size());
        for (Buffer& s : _scratch)
            if (!s) s = alloc_buffer(kGroup * kStripe);
    }

    Batch batch(const Pass& pass, uint64_t b) const {
        const uint64_t first = b * _K;
        return {first, std::min<uint64_t>(pass.in.size(), first + _K) - first,
                pass.data.get() + (b % kReadAhead) * _K * _P};
    }

    std::vector<Run> runs(const Pass& pass, const Batch& batch) const {
        const std::vector<InputRef>& in = pass.in;
        std::vector<Run> out;
        const uint64_t last = batch.first + batch.n;
        for (uint64_t i = batch.first; i < last;) {
            const uint64_t first = i;
            uint64_t bytes = 0;
            do {
                bytes += in[i++].len;
            } while (i < last && i - first < kMaxIov && bytes < kReadBytes && in[i].fd == in[first].fd &&
                     in[i].offset == in[first].offset + bytes);
            out.push_back({first, i, batch.base + (first - batch.first) * _P});
        }
        return out;
    }

    void read_run(const Pass& pass, const Run& run) const {
        std::vector<struct iovec> iov;
        for (uint64_t i = run.first; i < run.last; ++i) {
            uint8_t* slot = run.to + (i - run.first) * _P;
            const uint64_t len = pass.in[i].len;
            std::memset(slot + len, 0, _P - len);
            iov.push_back({slot, len});
        }
        read_exact(pass.in[run.first].fd, iov, pass.in[run.first].offset);
    }

    // The batch's factors in the form the kernel takes, a run of them per task.
    void prepare_factors(const Pass& pass, const Batch& b) {
        const uint64_t pairs = b.n * pass.count, tasks = (pairs + kPrepTask - 1) / kPrepTask;
        _team.for_each(tasks, [&](size_t t, unsigned) {
            for (uint64_t p = t * kPrepTask; p < std::min(pairs, (t + 1) * kPrepTask); ++p) {
                const uint64_t r = p / b.n, k = p % b.n;
                _kern.prepare(pass.coef.get(r, b.first + k), pass.tables.get() + (r * _K + k) * kTableSize);
            }
        });
    }

    // Every stripe of the batch into the outputs, its good slices copied where asked, and the next
    // batch read meanwhile: reads first, the longest tasks, to be under way before the rest run out.
    void multiply(Pass& pass, const Batch& b, const std::vector<Run>& next) {
        const uint64_t reads = next.size(), copies = pass.copy ? b.n : 0, stripes = (_P + kStripe - 1) / kStripe;
        _team.for_each(
            reads + copies + stripes,
            [&](size_t t, unsigned member) {
                if (t < reads) return read_run(pass, next[t]);
                if (t < reads + copies) return copy_slot(pass.in[b.first + t - reads], b.base + (t - reads) * _P);
                multiply_stripe(pass, b, t - reads - copies, member);
            },
            [&] { pass.progress.report(); });
    }

    void multiply_stripe(Pass& pass, const Batch& b, uint64_t stripe, unsigned member) {
        const uint64_t off = stripe * kStripe;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kStripe, _P - off));
        const uint8_t* src[kGroup];
        for (uint64_t g = 0; g < b.n; g += kGroup) {
            const unsigned gn = static_cast<unsigned>(std::min<uint64_t>(kGroup, b.n - g));
            for (unsigned k = 0; k < gn; ++k) {
                uint8_t* s = _scratch[member].get() + k * kStripe;
                to_split(s, b.base + (g + k) * _P + off, len);
                src[k] = s;
            }
            for (uint32_t r = 0; r < pass.count; ++r) {
                _kern.muladd(pass.out + r * _P + off, src, pass.tables.get() + (r * _K + g) * kTableSize, gn, len);
            }
        }
        pass.progress.add(static_cast<double>(b.n * len * pass.count));
    }

    void copy_slot(const InputRef& r, const uint8_t* slot) const {
        if (r.copy_fd < 0) return;
        if (crc32_update(0, slot, _S) != r.crc) {
            fail(RepairStatus::RepairFailed, *r.path + " changed while being repaired");
        }
        if (!pwrite_full(r.copy_fd, slot, r.copy_len, r.offset)) {
            fail(RepairStatus::FileError, "cannot write " + *r.path + ": " + os_text(errno));
        }
    }

    static void read_exact(int fd, std::vector<struct iovec>& iov, uint64_t offset) {
        size_t first = 0;
        while (first < iov.size() && iov[first].iov_len == 0) ++first;
        while (first < iov.size()) {
            const ssize_t got =
                ::preadv(fd, iov.data() + first, static_cast<int>(iov.size() - first), static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                fail(RepairStatus::FileError, "cannot read a file of the set: " + os_text(errno));
            }
            if (got == 0) fail(RepairStatus::FileError, "a file of the set changed while being read");
            offset += static_cast<uint64_t>(got);
            size_t left = static_cast<size_t>(got);
            while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (first < iov.size()) {
                iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
    }

    const Kernel& _kern;
    WorkerTeam& _team;
    uint64_t _S, _P;
    unsigned _K;
    std::vector<Buffer> _scratch;  // a member's stripes in split layout
};

// ------------------------------------------------------------------------------------------------
// The repair
// ------------------------------------------------------------------------------------------------
class TempFiles {
public:
    explicit TempFiles(std::vector<std::string> names) : _names(std::move(names)) { set_unfinished(&_names); }
    ~TempFiles() {
        set_unfinished(nullptr);
        for (const std::string& n : _names)
            if (!n.empty()) ::unlink(n.c_str());
    }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    // The file has its final name now: nothing to remove.
    void done(size_t i) { _names[i].clear(); }

private:
    std::vector<std::string> _names;
};

// Creates the folders of a file's name that are missing; an existing one must be a folder, not a link.
void make_parents(const std::string& dir, const std::string& name) {
    size_t from = 0;
    for (size_t slash; (slash = name.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string p = dir + "/" + name.substr(0, slash);
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) fail(RepairStatus::FileError, "cannot write " + dir + "/" + name + ": " + p + " is not a folder");
        } else if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
            fail(RepairStatus::FileError, "cannot create folder " + p + ": " + os_text(errno));
        }
    }
}

int rename_noreplace(const std::string& from, const std::string& to) {
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) {
            errno = EEXIST;
            return -1;
        }
        rc = ::rename(from.c_str(), to.c_str());
    }
    return rc;
}

class Repair {
public:
    Repair(Set& s, const RepairOptions& o, WorkerTeam& team, std::vector<uint8_t>& good)
        : _s(s), _o(o), _team(team), _threads(team.size()), _good(good) {
        _kern = o.kernel ? o.kernel : &best_kernel();
    }

    void run() {
        const uint64_t S = _s.slice;
        for (uint64_t g = 0; g < _s.slices; ++g)
            if (!_good[g]) _missing.push_back(g);
        std::vector<DataFile*> targets;
        for (auto& f : _s.files)
            if (f->write) targets.push_back(f.get());

        // Temporary files first: a folder that cannot be written shows before the work.
        std::vector<std::string> temps;
        const std::string pid = std::to_string(::getpid());
        for (size_t i = 0; i < targets.size(); ++i) {
            temps.push_back(dir_of(targets[i]->path) + "/.parpar-" + pid + "-" + std::to_string(i) + ".tmp");
            targets[i]->temp = temps.back();
        }
        TempFiles cleanup(temps);
        for (DataFile* f : targets) {
            make_parents(_s.dir, f->name);
            f->out = Fd(::open(f->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!f->out) fail(RepairStatus::FileError, "cannot write " + f->path + ": " + os_text(errno));
            if (f->exists) ::fchmod(f->out.get(), f->mode & 0777);
            if (f->length > 0) {
                const int err = ::posix_fallocate(f->out.get(), 0, static_cast<off_t>(f->length));
                if (err == EOPNOTSUPP || err == EINVAL) {
                    if (::ftruncate(f->out.get(), static_cast<off_t>(f->length)) != 0) {
                        fail(RepairStatus::FileError, "cannot write " + f->path + ": " + os_text(errno));
                    }
                } else if (err != 0) {
                    fail(RepairStatus::FileError, "cannot write " + f->path + ": " + os_text(err));
                }
            }
        }

        // The good slices of the files being rewritten are copied on the way when slices are
        // rebuilt (every good slice is read then), here otherwise.
        double copy_bytes = 0;
        const std::vector<Copy> tasks = _missing.empty() ? copies(targets, copy_bytes) : std::vector<Copy>{};
        // Work: every input slice into every missing one, then the good slices copied.
        const double work = copy_bytes + static_cast<double>(_missing.size()) *
                                             static_cast<double>(round_up(S, kBlock)) * static_cast<double>(_s.slices);
        Progress progress(_o, "Repairing", work);
        progress.report();
        if (!_missing.empty()) rebuild(progress);
        std::vector<Buffer> buffers(_threads);
        parallel_for(
            _team, tasks.size(), [&](size_t t, unsigned w) { copy_good(tasks[t], buffers[w], progress); },
            [&] { progress.report(); });
        progress.finish();
        commit(targets, cleanup);
    }

private:
    // Exponents of k recovery slices whose system has a solution, and its inverse.
    std::pair<std::vector<uint32_t>, std::unique_ptr<GfMatrix>> solve() {
        const size_t k = _missing.size();
        const std::vector<uint32_t> logs = gf16::input_logs(_s.slices);
        std::vector<uint32_t> avail;
        for (const RecoverySlice& r : _s.recovery) avail.push_back(r.exponent);
        std::mt19937 gen(1);
        for (unsigned attempt = 0; attempt < kSolveAttempts; ++attempt) {
            std::vector<uint32_t> pick;
            if (attempt == 0) {
                pick.assign(avail.begin(), avail.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                if (avail.size() == k) break;  // no other choice to try
                std::vector<uint32_t> shuffled = avail;
                std::shuffle(shuffled.begin(), shuffled.end(), gen);
                pick.assign(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(k));
                std::sort(pick.begin(), pick.end());
            }
            GfMatrix a(k, k);
            parallel_for(_team, k, [&](size_t j, unsigned) {
                for (size_t m = 0; m < k; ++m) a.set(j, m, gf16::coefficient(logs[_missing[m]], pick[j]));
            });
            auto inv = std::make_unique<GfMatrix>(k, k);
            if (invert(a, *inv, *_kern, &_team)) return {pick, std::move(inv)};
        }
        fail(RepairStatus::RepairNotPossible, "the recovery slices at hand do not determine the missing slices");
    }

    void rebuild(Progress& progress) {
        const uint64_t S = _s.slice, P = round_up(S, kBlock);
        const size_t k = _missing.size();
        auto [exps, inv] = solve();

        // Inputs: the good data slices in set order, then the chosen recovery slices.
        std::vector<Fd> fds;
        std::vector<int> file_fd(_s.files.size(), -1);
        std::vector<InputRef> inputs;
        std::vector<uint64_t> present;  // set slice of each data input
        for (size_t i = 0; i < _s.files.size(); ++i) {
            DataFile& f = *_s.files[i];
            for (uint64_t s = 0; s < f.slices; ++s) {
                if (!_good[f.first + s]) continue;
                if (file_fd[i] < 0) {
                    fds.emplace_back(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
                    if (!fds.back()) fail(RepairStatus::FileError, "cannot read " + f.path + ": " + os_text(errno));
                    ::posix_fadvise(fds.back().get(), 0, 0, POSIX_FADV_SEQUENTIAL);
                    file_fd[i] = fds.back().get();
                }
                const uint64_t off = s * S;
                // A good slice past the end of a shorter file is zeros there.
                const uint64_t in_set = std::min(S, f.length - off);
                const uint64_t have = off < f.size ? std::min(in_set, f.size - off) : 0;
                InputRef ref{file_fd[i], off, have};
                if (f.write) {
                    ref.copy_fd = f.out.get();
                    ref.copy_len = in_set;
                    ref.crc = f.checks[s].crc;
                    ref.path = &f.path;
                }
                inputs.push_back(ref);
                present.push_back(f.first + s);
            }
        }
        std::map<uint32_t, const RecoverySlice*> by_exp;
        for (const RecoverySlice& r : _s.recovery) by_exp[r.exponent] = &r;
        std::vector<int> par_fd(_s.par2_files.size(), -1);
        for (uint32_t e : exps) {
            const RecoverySlice& r = *by_exp.at(e);
            if (par_fd[r.file] < 0) {
                fds.emplace_back(::open(_s.par2_files[r.file].c_str(), O_RDONLY | O_CLOEXEC));
                if (!fds.back()) fail(RepairStatus::FileError, "cannot read " + _s.par2_files[r.file] + ": " + os_text(errno));
                par_fd[r.file] = fds.back().get();
            }
            inputs.push_back({par_fd[r.file], r.offset, S});
        }

        // Memory: read buffers, then as many output slices per pass as fit.
        const uint64_t mem = _o.memory;
        const uint64_t row_bytes = round_up(inputs.size() * 2, kBlock);
        unsigned K = static_cast<unsigned>(
            std::clamp<uint64_t>(std::min<uint64_t>(mem / 4 / kRing, kBatchBytes) / P, 1, kMaxBatchSlices));
        K = static_cast<unsigned>(std::min<uint64_t>(K, inputs.size()));
        const uint64_t fixed = uint64_t{kRing} * K * P + uint64_t{_threads} * kGroup * kStripe;
        const uint64_t per_slice = P + row_bytes + uint64_t{K} * kTableSize;
        const uint64_t fit = std::max<uint64_t>(1, mem > fixed ? (mem - fixed) / per_slice : 0);
        const uint64_t passes = (k + fit - 1) / fit;
        const uint32_t per_pass = static_cast<uint32_t>((k + passes - 1) / passes);
        while (K > 1 && uint64_t{K} * per_pass * kTableSize > kTableBudget) K /= 2;
        if (_o.say) {
            _o.say("Repairing " + std::to_string(k) + " slices in " + std::to_string(passes) + " pass" +
                   (passes == 1 ? "" : "es") + " (" + std::to_string(_threads) + " threads, " + _kern->name + ")");
        }

        const std::vector<uint32_t> logs = gf16::input_logs(_s.slices);
        Rebuilder rebuilder(*_kern, _team, S, K);
        for (size_t m0 = 0; m0 < k; m0 += per_pass) {
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(per_pass, k - m0));
            const GfMatrix coef = factors(*inv, exps, logs, present, m0, count);
            Buffer out = alloc_buffer(uint64_t{count} * P);
            rebuilder.run(inputs, coef, count, out.get(), m0 == 0, progress);
            // Back to the standard layout, checked, written: a run of rebuilt slices per task.
            constexpr size_t kRun = 16;
            parallel_for(_team, (count + kRun - 1) / kRun, [&](size_t t, unsigned) {
                const size_t first = t * kRun, n = std::min<size_t>(kRun, count - first);
                std::array<const uint8_t*, kRun> slices{};
                std::array<Hash, kRun> md5{};
                for (size_t r = 0; r < n; ++r) {
                    uint8_t* d = out.get() + (first + r) * P;
                    from_split(d, d, P);
                    slices[r] = d;
                }
                md5_same_length(slices.data(), n, S, md5.data());
                for (size_t r = 0; r < n; ++r) write_slice(_missing[m0 + first + r], slices[r], md5[r]);
            });
        }
    }

    // Factors of each input in the outputs m0 .. m0+count: for a data slice i, the solution's
    // row times that slice's factors in the chosen recovery slices; for recovery slice j, the
    // solution's entry j.
    GfMatrix factors(const GfMatrix& inv, const std::vector<uint32_t>& exps, const std::vector<uint32_t>& logs,
                   const std::vector<uint64_t>& present, size_t m0, uint32_t count) {
        const size_t k = exps.size(), n = present.size();
        GfMatrix coef(count, n + k);
        // The chosen recovery slices' factors of the good slices, a band of columns at a time.
        const size_t width = std::max<size_t>(
            kHalf, std::min<size_t>(round_up(std::max<size_t>(n, 1), kHalf), kCoefficientBudget / (2 * k)) / kHalf * kHalf);
        std::vector<Buffer> tabs(_threads);
        for (size_t c0 = 0; c0 < n; c0 += width) {
            const size_t w = std::min(width, n - c0);
            GfMatrix band(k, width);
            parallel_for(_team, k, [&](size_t j, unsigned) {
                for (size_t c = 0; c < w; ++c) band.set(j, c, gf16::coefficient(logs[present[c0 + c]], exps[j]));
            });
            const size_t at = (c0 / kHalf) * kBlock;
            const size_t len = std::min(band.stride(), coef.stride() - at);
            parallel_for(_team, count, [&](size_t r, unsigned t) {
                if (!tabs[t]) tabs[t] = alloc_buffer(k * kTableSize);
                uint8_t* tab = tabs[t].get();
                for (size_t j = 0; j < k; ++j) _kern->prepare(inv.get(m0 + r, j), tab + j * kTableSize);
                const uint8_t* src[kGroup];
                for (size_t j = 0; j < k; j += kGroup) {
                    const unsigned gn = static_cast<unsigned>(std::min<size_t>(kGroup, k - j));
                    for (unsigned g = 0; g < gn; ++g) src[g] = band.row(j + g);
                    _kern->muladd(coef.row(r) + at, src, tab + j * kTableSize, gn, len);
                }
            });
        }
        for (uint32_t r = 0; r < count; ++r)
            for (size_t j = 0; j < k; ++j) coef.set(r, n + j, inv.get(m0 + r, j));
        return coef;
    }

    void write_slice(uint64_t g, const uint8_t* data, const Hash& md5) {
        const uint64_t S = _s.slice;
        DataFile* f = nullptr;
        for (auto& fp : _s.files)
            if (g >= fp->first && g < fp->first + fp->slices) f = fp.get();
        const SliceCheck& c = f->checks[g - f->first];
        if (md5 != c.md5 || crc32_update(0, data, S) != c.crc) {
            fail(RepairStatus::RepairFailed, "a rebuilt slice of " + quoted(f->name) + " does not match its checksum");
        }
        const uint64_t off = (g - f->first) * S;
        if (!pwrite_full(f->out.get(), data, std::min(S, f->length - off), off)) {
            fail(RepairStatus::FileError, "cannot write " + f->path + ": " + os_text(errno));
        }
    }

    // Good slices of a damaged file copied beside the rebuilt ones. Each was checked when the
    // file was verified; its CRC-32 is checked again on the way, so a file that changed meanwhile
    // is not taken.
    struct Copy {
        DataFile* f;
        uint64_t from, to;  // slices of the file
    };

    std::vector<Copy> copies(const std::vector<DataFile*>& targets, double& bytes) const {
        const uint64_t S = _s.slice, per_task = std::max<uint64_t>(1, kCopyChunk / S);
        std::vector<Copy> out;
        for (DataFile* f : targets) {
            if (!f->exists) continue;
            for (uint64_t k = 0; k < f->slices;) {
                if (!_good[f->first + k]) {
                    ++k;
                    continue;
                }
                const uint64_t from = k;
                while (k < f->slices && k - from < per_task && _good[f->first + k]) ++k;
                out.push_back({f, from, k});
                bytes += static_cast<double>(std::min(k * S, f->length) - from * S);
            }
        }
        return out;
    }

    void copy_good(const Copy& c, Buffer& buf, Progress& progress) const {
        const uint64_t S = _s.slice;
        DataFile& f = *c.f;
        if (!buf) buf = alloc_buffer(std::max<uint64_t>(1, kCopyChunk / S) * S);
        const uint64_t begin = c.from * S, end = std::min(c.to * S, f.length);
        const uint64_t have = begin < f.size ? std::min(end, f.size) - begin : 0;
        const Fd orig(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        const ssize_t got = !orig ? -1 : have ? pread_full(orig.get(), buf.get(), have, begin) : 0;
        if (got < 0) fail(RepairStatus::FileError, "cannot read " + f.path + ": " + os_text(errno));
        // A good slice past the end of a shorter file is zeros there.
        std::memset(buf.get() + got, 0, (c.to - c.from) * S - static_cast<uint64_t>(got));
        for (uint64_t k = c.from; k < c.to; ++k) {
            if (crc32_update(0, buf.get() + (k - c.from) * S, S) != f.checks[k].crc) {
                fail(RepairStatus::RepairFailed, quoted(f.name) + " changed while being repaired");
            }
        }
        if (!pwrite_full(f.out.get(), buf.get(), end - begin, begin)) {
            fail(RepairStatus::FileError, "cannot write " + f.path + ": " + os_text(errno));
        }
        progress.add(static_cast<double>(end - begin));
    }

    void commit(const std::vector<DataFile*>& targets, TempFiles& cleanup) {
        for (DataFile* f : targets) {
            if (f->out.close_checked() != 0) fail(RepairStatus::FileError, "cannot write " + f->path + ": " + os_text(errno));
        }
        for (size_t i = 0; i < targets.size(); ++i) {
            DataFile& f = *targets[i];
            std::string backup;
            struct stat st {};
            if (::lstat(f.path.c_str(), &st) == 0) {
                for (unsigned n = 1;; ++n) {
                    backup = f.path + "." + std::to_string(n);
                    if (rename_noreplace(f.path, backup) == 0) break;
                    if (errno != EEXIST || n == 100000) {
                        fail(RepairStatus::FileError, "cannot rename " + f.path + ": " + os_text(errno));
                    }
                }
            }
            if (rename_noreplace(f.temp, f.path) != 0) {
                const int err = errno;
                if (!backup.empty()) rename_noreplace(backup, f.path);
                fail(RepairStatus::FileError, "cannot rename to " + f.path + ": " + os_text(err));
            }
            cleanup.done(i);
        }
    }

    Set& _s;
    const RepairOptions& _o;
    WorkerTeam& _team;
    unsigned _threads;
    std::vector<uint8_t>& _good;
    const Kernel* _kern = nullptr;
    std::vector<uint64_t> _missing;  // set slices to rebuild, rising
};

}  // namespace

bool is_repair_temp_name(const std::string& n) {
    if (n.size() < 14 || n.compare(0, 8, ".parpar-") != 0 || !ends_with(n, ".tmp")) return false;
    const std::string mid = n.substr(8, n.size() - 12);
    const size_t dash = mid.find('-');
    return dash != std::string::npos && dash > 0 && dash + 1 < mid.size() &&
           mid.find_first_not_of("0123456789-") == std::string::npos && mid.find('-', dash + 1) == std::string::npos;
}

RepairStatus verify_or_repair(const RepairOptions& o) {
    const auto say = [&](const std::string& line) {
        if (o.say) o.say(line);
    };
    // The run's threads, joined on every way out.
    WorkerTeam team(o.threads ? o.threads : processor_count());
    Set s = load_set(o, team);
    std::vector<uint8_t> good;
    check_files(s, o, team, good);

    uint64_t missing = 0;
    bool all_correct = true;
    say("");
    say("Verifying source files:");
    say("");
    for (auto& fp : s.files) {
        DataFile& f = *fp;
        missing += f.slices - f.good;
        if (!f.read_error.empty()) say("Could not read " + quoted(f.name) + ": " + f.read_error);
        if (!f.exists) {
            say("Target: " + quoted(f.name) + " - missing.");
        } else if (f.good == f.slices && f.size == f.length) {
            say("Target: " + quoted(f.name) + " - found.");
            continue;
        } else {
            say("Target: " + quoted(f.name) + " - damaged. Found " + std::to_string(f.good) + " of " +
                std::to_string(f.slices) + " data blocks.");
        }
        f.write = true;
        all_correct = false;
    }
    say("");
    if (all_correct) {
        say("All files are correct, repair is not required.");
        return RepairStatus::Ok;
    }
    say("Repair is required.");
    say("You have " + std::to_string(s.slices - missing) + " out of " + std::to_string(s.slices) +
        " data blocks available.");
    say("You have " + std::to_string(s.recovery.size()) + " recovery blocks available.");
    if (missing > s.recovery.size()) {
        const uint64_t more = missing - s.recovery.size();
        say("Repair is not possible.");
        say("You need " + std::to_string(more) + " more recovery blocks to be able to repair.");
        fail(RepairStatus::RepairNotPossible, "repair is not possible: " + std::to_string(missing) +
                                                   " slices are missing and " + std::to_string(s.recovery.size()) +
                                                   " recovery slices remain");
    }
    say("Repair is possible.");
    if (!o.repair) return RepairStatus::RepairPossible;
    say("");
    Repair(s, o, team, good).run();
    say("");
    say("Verifying repaired files:");
    say("");
    for (auto& fp : s.files)
        if (fp->write) say("Target: " + quoted(fp->name) + " - found.");
    say("");
    say("Repair complete.");
    return RepairStatus::Ok;
}

}  // namespace nimbex::par2
