#include "src/par2/par2_repairer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>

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
constexpr uint64_t kMaxKeptBody = kMiB;  // a Main, description or checksum packet of a valid set is smaller
constexpr uint64_t kVerifyChunk = 16 * kMiB;  // file data checked per task, at most
constexpr uint64_t kMinVerifyChunk = 256 * 1024;  // ... and at least, unless the memory limit is lower
constexpr uint64_t kMaxTaskSlices = 4096;         // slices checked per task, at most
constexpr uint64_t kMd5Lanes = 16;                // slices the MD5 of slices takes side by side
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
constexpr std::chrono::milliseconds kWaitStep{100};  // a wait's longest step: then progress is looked for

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

// "3 MiB", "40 KiB" (rounded up).
std::string mib(uint64_t bytes) {
    if (bytes < kMiB) return std::to_string((bytes + 1023) / 1024) + " KiB";
    return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

// Runs fn(task, member) for every task on the run's team; the calling thread calls `tick` after
// each of its tasks and while it waits. The first exception ends the job and is thrown again here.
template <class F>
void parallel_for(WorkerTeam& team, size_t tasks, F&& fn, const std::function<void()>& tick = nullptr) {
    team.for_each(tasks, std::forward<F>(fn), tick);
}

// Calls `tick` on the calling thread of a job only (the team's member 0): in the middle of a long
// task of its own, where the team does not. A tick is a look for a progress report, which costs
// little where there is nothing to report.
class Ticker {
public:
    explicit Ticker(std::function<void()> tick) : _tick(std::move(tick)) {}
    const std::function<void()>& tick() const { return _tick; }
    void operator()(unsigned member) const {
        if (member == 0 && _tick) _tick();
    }

private:
    std::function<void()> _tick;
};

// fn(task, slot, member) for every task on the run's team, with no more than `slots` tasks under
// way at a time however large the team is: a slot's buffers are its own, so that their number
// keeps within the memory limit. Tasks are taken in order. The calling thread ticks meanwhile.
template <class F>
void parallel_for_slots(WorkerTeam& team, unsigned slots, size_t tasks, F&& fn, Ticker& ticker) {
    if (tasks == 0) return;
    const size_t n = std::clamp<size_t>(slots, 1, std::min<size_t>(team.size(), tasks));
    std::atomic<size_t> next{0};
    team.for_each(
        n,
        [&](size_t slot, unsigned member) {
            try {
                for (size_t t; (t = next.fetch_add(1)) < tasks;) {
                    fn(t, static_cast<unsigned>(slot), member);
                    ticker(member);
                }
            } catch (...) {
                next.store(tasks);  // the other slots take no more
                throw;
            }
        },
        ticker.tick());
}

// A stage's progress by the work done, which any member adds to: reported on the calling thread
// (report()) at each whole percent, and between two at least every `report_every` in which the
// work moved on. Each stage counts its work in steps that take a small part of that on the
// slowest kernel, and looks for a report after each (see Ticker): no step is a silence.
class Progress {
public:
    Progress(const RepairOptions& o, const char* stage, double total) : _o(o), _stage(stage), _total(std::max(total, 1.0)) {}
    // Before anything is reported.
    void set_total(double total) { _total = std::max(total, 1.0); }
    void add(double units) { _done.fetch_add(static_cast<uint64_t>(units), std::memory_order_relaxed); }
    void set(double units) { _done.store(static_cast<uint64_t>(units), std::memory_order_relaxed); }
    void report() {
        if (!_o.progress) return;
        const uint64_t done = _done.load(std::memory_order_relaxed);
        const double pct = std::min(100.0, 100.0 * static_cast<double>(done) / _total);
        const int whole = static_cast<int>(pct);
        if (whole == _shown) {
            if (done == _reported) return;
            if (std::chrono::steady_clock::now() - _last < _o.report_every) return;
        }
        _shown = whole;
        _reported = done;
        _last = std::chrono::steady_clock::now();
        _o.progress(_stage, pct);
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
    uint64_t _reported = 0;
    std::chrono::steady_clock::time_point _last{};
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

// What the scans of a set share: the packets already taken (a copy seen again is not read twice)
// and the bytes they keep, bounded by `budget`.
struct ScanShared {
    std::mutex mu;
    std::set<Hash> seen;
    uint64_t kept = 0, budget = 0;
    bool over = false;
    std::optional<Hash> set_id;  // once known, packets of other sets are passed over
    std::atomic<uint64_t> bytes{0};  // scanned, for the progress
    bool claims_only = false;        // recovery packets are passed over (not hashed)
};

// A file read forward through one buffer: a step back into the bytes at hand reads nothing again.
class ScanWindow {
public:
    ScanWindow(int fd, uint64_t size, ScanShared& shared, const std::function<void()>& tick)
        : _fd(fd), _size(size), _shared(shared), _tick(tick) {
        _buf = alloc_buffer(kScanChunk);
    }
    uint64_t size() const { return _size; }
    // The bytes from p on that are at hand, at least min(want, size - p) of them; nullptr on a
    // read error (errno set).
    const uint8_t* get(uint64_t p, size_t& n, size_t want = 8) {
        if (p < _base || p + std::min<uint64_t>(want, _size - p) > _base + _have) {
            const ssize_t got = pread_full(_fd, _buf.get(), static_cast<size_t>(std::min<uint64_t>(kScanChunk, _size - p)), p);
            if (got < 0) return nullptr;
            _base = p;
            _have = static_cast<size_t>(got);
            if (_base + _have < _size && _have < kScanChunk) _size = _base + _have;  // it shrank
            if (_base + _have > _counted) {
                _shared.bytes.fetch_add(_base + _have - _counted, std::memory_order_relaxed);
                _counted = _base + _have;
            }
            _tick();
        }
        n = static_cast<size_t>(_base + _have - p);
        return _buf.get() + (p - _base);
    }
    void finish() {
        if (_size > _counted) _shared.bytes.fetch_add(_size - _counted, std::memory_order_relaxed);
        _counted = _size;
    }

private:
    int _fd;
    uint64_t _size;
    ScanShared& _shared;
    const std::function<void()>& _tick;  // after each read
    Buffer _buf;
    uint64_t _base = 0, _counted = 0;
    size_t _have = 0;
};

// Every packet of a file that the set may use and whose hash matches, each byte read once. A
// packet never holds the start of another one, so a candidate with a packet start inside it is
// damaged and the search goes on at that start: a good packet covered by a damaged one's length
// is still found, and every byte is hashed for one candidate at most. Packets of other types are
// not kept (their bytes are searched like any others).
class PacketScanner {
public:
    // `tick` is called after each read.
    PacketScanner(const std::string& path, ScanShared& shared, const std::function<void()>& tick)
        : _path(path), _shared(shared), _tick(tick) {}

    ScanResult run() {
        Fd fd(::open(_path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) return read_error();
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        ScanWindow win(fd.get(), static_cast<uint64_t>(st.st_size), _shared, _tick);
        _win = &win;
        for (uint64_t pos = 0; pos + kHeader <= win.size();) {
            const std::optional<uint64_t> at = walk(pos, win.size(), [](const uint8_t*, size_t, uint64_t) {});
            if (!at) return read_error();
            if (*at + kHeader > win.size()) break;
            Header h;
            if (!read_header(*at, h)) return read_error();
            if (!h.complete) break;
            if (!wanted(h)) {
                pos = *at + 1;
                continue;
            }
            const std::optional<uint64_t> next = take(h);
            if (!next) return _r.error.empty() ? read_error() : std::move(_r);
            pos = *next;
        }
        win.finish();
        return std::move(_r);
    }

private:
    struct Header {
        uint64_t at = 0, len = 0;
        bool complete = false, recovery = false, kept = false;
        uint8_t bytes[kHeader]{};
        const uint8_t* type() const { return bytes + 48; }
    };

    ScanResult read_error() {
        _r.error = "cannot read " + _path + ": " + os_text(errno);
        return std::move(_r);
    }

    // Goes through [from, to) in the window's pieces, `on_data(bytes, count, offset)` seeing each
    // byte once; returns the first packet start that lies wholly inside (`to` when none), or
    // nullopt on a read error.
    template <class OnData>
    std::optional<uint64_t> walk(uint64_t from, uint64_t to, const OnData& on_data) {
        uint64_t fed = from;
        for (uint64_t p = from; p < to;) {
            size_t n = 0;
            const uint8_t* d = _win->get(p, n);
            if (!d) return std::nullopt;
            to = std::min(to, _win->size());
            const uint64_t end = std::min<uint64_t>(p + n, to);
            if (end <= p) break;
            const size_t len = static_cast<size_t>(end - p);
            if (const void* hit = ::memmem(d, len, kMagic, 8)) {
                return p + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - d);
            }
            if (end > fed) on_data(d + (fed - p), static_cast<size_t>(end - fed), fed);
            fed = end;
            if (end == to) break;
            p = len > 7 ? end - 7 : end;  // a start across the seam
        }
        return to;
    }

    // False on a read error; `h.complete` false when the file ends inside the header.
    bool read_header(uint64_t at, Header& h) {
        size_t n = 0;
        const uint8_t* d = _win->get(at, n, kHeader);
        if (!d) return false;
        if (n < kHeader) return true;
        std::memcpy(h.bytes, d, kHeader);
        h.at = at;
        h.len = get_le(h.bytes + 8, 8);
        h.complete = true;
        h.recovery = has_type(h.type(), kTypeRecovery);
        h.kept = has_type(h.type(), kTypeMain) || has_type(h.type(), kTypeFileDesc) || has_type(h.type(), kTypeIfsc);
        return true;
    }

    // A packet the set may use, whose length fits the file and its type.
    bool wanted(const Header& h) const {
        if (h.len < kHeader || h.len % 4 != 0 || h.len > _win->size() - h.at) return false;
        if (!h.recovery && !h.kept) return false;
        if (h.recovery && _shared.claims_only) return false;
        if (h.kept && h.len - kHeader > kMaxKeptBody) return false;
        if (h.recovery && h.len < kHeader + 4) return false;
        return !_shared.set_id || std::memcmp(_shared.set_id->data(), h.bytes + 32, 16) == 0;
    }

    // Hashes the candidate and keeps it if it checks out; the position to go on from, or nullopt
    // to stop (a read error, or `_r.error` set).
    std::optional<uint64_t> take(const Header& h) {
        Hash claimed{};
        std::memcpy(claimed.data(), h.bytes + 16, 16);
        bool known;
        {
            std::lock_guard lk(_shared.mu);
            known = _shared.seen.count(claimed) > 0;
        }
        Scanned p;
        std::memcpy(p.set_id.data(), h.bytes + 32, 16);
        std::memcpy(p.type, h.type(), 16);
        p.offset = h.at;
        p.length = h.len;
        Md5 md5;
        const std::optional<uint64_t> inner = walk(h.at + 8, h.at + h.len, [&](const uint8_t* b, size_t c, uint64_t off) {
            if (!known) hash_body(h, md5, p, b, c, off);
        });
        if (!inner) return std::nullopt;
        if (*inner < h.at + h.len) return *inner;
        // No start lies before its last 7 bytes: the search goes on there.
        if (known || md5.digest() != claimed) return std::max(h.at + 1, h.at + h.len - 7);
        if (!keep(claimed, std::move(p))) return std::nullopt;
        return h.at + h.len;
    }

    // The packet's hash covers everything from the set id on; the body of a kept packet is kept,
    // of a recovery packet only its exponent.
    static void hash_body(const Header& h, Md5& md5, Scanned& p, const uint8_t* b, size_t c, uint64_t off) {
        if (off + c <= h.at + 32) return;
        const uint64_t skip = off < h.at + 32 ? h.at + 32 - off : 0;
        md5.update(b + skip, c - skip);
        const uint64_t body = h.at + kHeader;
        if (off + c <= body) return;
        const uint64_t from = std::max(off, body);
        const char* bytes = reinterpret_cast<const char*>(b + (from - off));
        const size_t count = static_cast<size_t>(off + c - from);
        if (h.kept) {
            p.body.append(bytes, count);
        } else if (p.body.size() < 4) {
            p.body.append(bytes, std::min<size_t>(count, 4 - p.body.size()));
        }
    }

    // False when the packets kept exceed their budget (`_r.error` says so); a copy another scan
    // took first is passed over.
    bool keep(const Hash& claimed, Scanned p) {
        {
            std::lock_guard lk(_shared.mu);
            if (!_shared.seen.insert(claimed).second) return true;
            _shared.kept += p.body.size() + sizeof(Scanned) + 64;
            if (_shared.kept > _shared.budget) _shared.over = true;
            if (_shared.over) {
                _r.error = "the set's packets take more than the memory limit";
                return false;
            }
        }
        _r.packets.push_back(std::move(p));
        return true;
    }

    const std::string& _path;
    ScanShared& _shared;
    const std::function<void()>& _tick;
    ScanWindow* _win = nullptr;
    ScanResult _r;
};

struct SliceCheck {
    Hash md5{};
    uint32_t crc = 0;
};

struct DataFile {
    Hash id{};
    std::string name;
    uint64_t length = 0;
    // MD5 of the whole file: the copies of its description may give more than one; the data
    // decides (see choose_description()).
    std::vector<Hash> hashes;
    Hash hash16k{};
    std::vector<SliceCheck> checks;
    uint64_t first = 0;   // number of its first slice in the set
    uint64_t slices = 0;
    std::string path;
    // As found: a regular file (a link to one counts), its size and mode.
    bool exists = false;
    uint64_t size = 0;
    mode_t mode = 0;
    std::atomic<uint64_t> good{0};  // slices that match their checksums
    std::atomic<bool> failed_read{false};
    std::string read_error;  // set by the one that turned `failed_read` on
    // Its MD5 from the start up to its first slice that is not good (the whole file when all
    // are): the state, and the bytes it holds; 0 when there is nothing to go on from. The check
    // of a repaired file goes on from there.
    Md5 md5;
    uint64_t md5_end = 0;
    bool head_ok = false;     // the MD5 of its first 16 KiB matched (known when md5_end > 0)
    bool every_slice = false; // the MD5 took every slice, each read without an error
    bool described = false;   // its first `length` bytes match its MD5s (known when every_slice)
    bool whole_ok = false;    // found as described
    // Being written.
    bool write = false;
    std::string temp;
    Fd out;

    bool matches(const Hash& h) const { return std::find(hashes.begin(), hashes.end(), h) != hashes.end(); }
    void read_failed(int err) {
        if (!failed_read.exchange(true)) read_error = os_text(err);
    }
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
    uint64_t par2_bytes = 0;               // the sizes of its PAR2 files together
    // Files it lists without recovery data: their IDs, how many of them it describes, and those
    // of them missing.
    std::vector<Hash> other_ids;
    uint64_t others = 0;
    std::vector<std::string> others_missing;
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

constexpr uint64_t kMaxSlice = 4ULL << 30;  // larger slices are left to par2

// A description packet's fields; false when they cannot be valid (the packet is damaged).
struct Description {
    Hash id{}, hash{}, hash16k{};
    uint64_t length = 0, slices = 0;
    std::string name;
};

bool read_description(const std::string& b, uint64_t slice, Description& d) {
    if (b.size() < 56) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    std::memcpy(d.id.data(), p, 16);
    std::memcpy(d.hash.data(), p + 16, 16);
    std::memcpy(d.hash16k.data(), p + 32, 16);
    d.length = get_le(p + 48, 8);
    d.name = b.substr(56);
    while (!d.name.empty() && d.name.back() == '\0') d.name.pop_back();
    // No wrap-around: a length past what a set can describe is a damaged packet.
    d.slices = d.length / slice + (d.length % slice != 0);
    return d.slices <= kMaxSourceSlices;
}

// The file ID a description must carry: MD5 of its 16 KiB hash, its length and its name.
bool id_fits(const Description& d, const std::string& body) {
    Md5 m;
    m.update(d.hash16k.data(), 16);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(d.length >> (8 * i));
    m.update(len, 8);
    // The name as the packet holds it, without the padding.
    m.update(body.data() + 56, d.name.size());
    return m.digest() == d.id;
}

// Of the copies of a file's description, the ones the set can stand behind: those whose file ID
// fits their content where any does (a creator that derives IDs otherwise leaves them all). They
// must agree on all but the whole-file MD5, of which the data then confirms one; otherwise the set
// is refused.
Description choose_description(const std::vector<const Scanned*>& copies, uint64_t slice) {
    std::vector<std::pair<Description, bool>> valid;
    std::set<std::string> bodies;
    for (const Scanned* p : copies) {
        Description d;
        if (!bodies.insert(p->body).second || !read_description(p->body, slice, d)) continue;
        valid.emplace_back(d, id_fits(d, p->body));
    }
    if (valid.empty()) fail(RepairStatus::CriticalDataMissing, "the description of a file of the set is missing or damaged");
    const bool any_fits = std::any_of(valid.begin(), valid.end(), [](const auto& v) { return v.second; });
    std::vector<Description> kept;
    for (const auto& [d, fits] : valid)
        if (fits || !any_fits) kept.push_back(d);
    Description out = kept.front();
    for (const Description& d : kept) {
        if (d.length != out.length || d.name != out.name || d.hash16k != out.hash16k) {
            fail(RepairStatus::CriticalDataMissing, "the copies of the description of " + quoted(out.name) + " disagree");
        }
    }
    return out;
}

// The set is the one of the first valid Main packet that checks out, the given file's first.
const Scanned* first_main(const std::vector<ScanResult>& scans) {
    for (const ScanResult& r : scans) {
        for (const Scanned& p : r.packets) {
            if (!has_type(p.type, kTypeMain) || md5_of(p.body.data(), p.body.size()) != p.set_id) continue;
            const auto* mb = reinterpret_cast<const uint8_t*>(p.body.data());
            const size_t size = p.body.size();
            if (size < 12 || (size - 12) % 16 != 0) continue;
            const uint64_t slice = get_le(mb, 8), listed = get_le(mb + 8, 4);
            if (slice == 0 || slice % 4 != 0 || listed > (size - 12) / 16) continue;
            return &p;
        }
    }
    return nullptr;
}

// Fails with Stopped where the caller's stop says so.
void look_at_stop(const RepairOptions& o) {
    if (o.stop && o.stop()) fail(RepairStatus::Stopped, "stopped");
}

// Every PAR2 file of the set scanned, the given one first and alone: its Main packet names the
// set, whose packets alone the other files are searched for (not at all where `given_only`);
// recovery packets are passed over where `claims_only`. Each scan holds one read buffer.
std::vector<ScanResult> scan_set(Set& s, const RepairOptions& o, WorkerTeam& team, bool given_only = false,
                                 bool claims_only = false) {
    ScanShared shared;
    shared.claims_only = claims_only;
    shared.budget = std::max<uint64_t>(o.memory / 4, 4 * kMiB);
    uint64_t total = 0;
    for (const std::string& f : s.par2_files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
    s.par2_bytes = total;
    Progress progress(o, "Loading", static_cast<double>(total));
    progress.report();
    Ticker ticker([&] {
        look_at_stop(o);
        progress.set(static_cast<double>(shared.bytes.load(std::memory_order_relaxed)));
        progress.report();
    });
    const unsigned scanners = static_cast<unsigned>(std::clamp<uint64_t>(o.memory / 4 / kScanChunk, 1, team.size()));
    std::vector<ScanResult> scans(s.par2_files.size());
    const auto scan = [&](size_t i, unsigned member) {
        scans[i] = PacketScanner(s.par2_files[i], shared, [&] { ticker(member); }).run();
    };
    parallel_for_slots(team, 1, 1, [&](size_t, unsigned, unsigned m) { scan(0, m); }, ticker);
    if (const Scanned* m = first_main(scans)) shared.set_id = m->set_id;
    if (!given_only) {
        parallel_for_slots(team, scanners, scans.size() - 1, [&](size_t i, unsigned, unsigned m) { scan(i + 1, m); }, ticker);
    }
    progress.finish();
    for (const ScanResult& r : scans)
        if (!r.error.empty() && o.say) o.say("Could not load: " + r.error);
    if (shared.over) fail(RepairStatus::OutOfMemory, "the set's packets take more than the memory limit");
    return scans;
}

// The packets of the set, by what they belong to.
struct SetPackets {
    std::map<Hash, std::vector<const Scanned*>> desc, checks;  // by file ID
    std::map<uint32_t, RecoverySlice> recovery;                // by exponent
};

SetPackets sort_packets(const Set& s, const std::vector<ScanResult>& scans) {
    SetPackets out;
    for (size_t f = 0; f < scans.size(); ++f) {
        for (const Scanned& p : scans[f].packets) {
            if (p.set_id != s.set_id) continue;
            Hash id{};
            if (has_type(p.type, kTypeFileDesc) && p.body.size() >= 56) {
                std::memcpy(id.data(), p.body.data(), 16);
                out.desc[id].push_back(&p);
            } else if (has_type(p.type, kTypeIfsc) && p.body.size() >= 16 && (p.body.size() - 16) % 20 == 0) {
                std::memcpy(id.data(), p.body.data(), 16);
                out.checks[id].push_back(&p);
            } else if (has_type(p.type, kTypeRecovery) && p.length == kHeader + 4 + s.slice && p.body.size() == 4) {
                const auto e = static_cast<uint32_t>(get_le(reinterpret_cast<const uint8_t*>(p.body.data()), 4));
                if (e < 65535) out.recovery.emplace(e, RecoverySlice{e, static_cast<uint32_t>(f), p.offset + kHeader + 4});
            }
        }
    }
    return out;
}

// The slice checksums of a file of `f.slices` slices: the copies that fit must agree.
void read_checks(DataFile& f, const std::vector<const Scanned*>* copies) {
    std::set<std::string> fitting;
    if (copies) {
        for (const Scanned* p : *copies)
            if ((p->body.size() - 16) / 20 == f.slices) fitting.insert(p->body);
    }
    if (fitting.empty()) fail(RepairStatus::CriticalDataMissing, "the slice checksums of " + quoted(f.name) + " are missing or damaged");
    if (fitting.size() > 1) {
        fail(RepairStatus::CriticalDataMissing, "the copies of the slice checksums of " + quoted(f.name) + " disagree");
    }
    const std::string& cb = *fitting.begin();
    f.checks.resize(f.slices);
    for (uint64_t k = 0; k < f.slices; ++k) {
        const auto* e = reinterpret_cast<const uint8_t*>(cb.data()) + 16 + 20 * k;
        std::memcpy(f.checks[k].md5.data(), e, 16);
        f.checks[k].crc = static_cast<uint32_t>(get_le(e + 16, 4));
    }
}

// A recoverable file as its description gives it.
std::unique_ptr<DataFile> describe_file(const Set& s, const Hash& id, const SetPackets& packets) {
    auto f = std::make_unique<DataFile>();
    f->id = id;
    const auto d = packets.desc.find(id);
    if (d == packets.desc.end()) fail(RepairStatus::CriticalDataMissing, "the description of a file of the set is missing or damaged");
    const Description chosen = choose_description(d->second, s.slice);
    f->name = chosen.name;
    f->length = chosen.length;
    f->hash16k = chosen.hash16k;
    f->slices = chosen.slices;
    // The whole-file MD5s of the copies that agree on the rest: the data decides.
    for (const Scanned* p : d->second) {
        Description other;
        if (read_description(p->body, s.slice, other) && other.length == chosen.length && other.name == chosen.name &&
            other.hash16k == chosen.hash16k && !f->matches(other.hash)) {
            f->hashes.push_back(other.hash);
        }
    }
    if (!safe_name(f->name)) fail(RepairStatus::RepairNotPossible, "the set names a file outside its folder: " + quoted(f->name));
    f->path = s.dir + "/" + f->name;
    return f;
}

// Files the set lists without recovery data (the IDs after the recoverable ones): those it
// describes and that are there are left to par2, which checks them; one described but absent no
// repair can make; an ID that nothing describes names nothing to check.
void judge_others(Set& s, const SetPackets& packets) {
    bool present = false;
    for (const Hash& id : s.other_ids) {
        const auto d = packets.desc.find(id);
        if (d == packets.desc.end()) continue;
        const Description desc = choose_description(d->second, s.slice);
        if (!safe_name(desc.name)) fail(RepairStatus::RepairNotPossible, "the set names a file outside its folder: " + quoted(desc.name));
        ++s.others;
        struct stat st {};
        if (::stat((s.dir + "/" + desc.name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            present = true;
        } else {
            s.others_missing.push_back(desc.name);
        }
    }
    if (present) fail(RepairStatus::LeftToPar2, "the set lists files without recovery data, which this repair leaves to par2");
}

// Size on disk of a regular file (a link to one counts); nullopt when there is none.
std::optional<uint64_t> size_on_disk(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// Slices larger than this repair takes on are left to par2, unless they are larger than all the
// set's files together: no data backs such a claim, and par2 would hash zeros for it.
void judge_slice_size(const Set& s) {
    if (s.slice <= kMaxSlice) return;
    uint64_t present = s.par2_bytes;
    for (const auto& f : s.files) present += size_on_disk(f->path).value_or(0);
    if (s.slice > present) {
        fail(RepairStatus::RepairNotPossible, "repair is not possible: the set's slices of " + std::to_string(s.slice) +
                                                  " bytes are larger than all its files together");
    }
    fail(RepairStatus::LeftToPar2, "the set's slices of " + std::to_string(s.slice) + " bytes are larger than this repair takes on");
}

void report_set(const Set& s, const RepairOptions& o, const std::vector<ScanResult>& scans) {
    if (!o.say) return;
    size_t packets = 0;
    for (const ScanResult& r : scans) packets += r.packets.size();
    o.say("Loaded " + std::to_string(packets) + " packets from " + std::to_string(s.par2_files.size()) + " PAR2 files.");
    o.say("There are " + std::to_string(s.files.size()) + " recoverable files and " + std::to_string(s.others) +
          " other files.");
    o.say("The block size used was " + std::to_string(s.slice) + " bytes.");
    o.say("There are a total of " + std::to_string(s.slices) + " data blocks.");
}

// The set of the given file, its PAR2 files not yet read.
Set open_set(const RepairOptions& o) {
    Set s;
    s.dir = dir_of(o.par2_file);
    struct stat st {};
    if (::stat(o.par2_file.c_str(), &st) != 0) fail(RepairStatus::FileError, "cannot read " + o.par2_file + ": " + os_text(errno));
    if (!S_ISREG(st.st_mode)) fail(RepairStatus::BadArguments, "not a PAR2 file: " + o.par2_file);
    s.par2_files = set_files(o.par2_file);
    return s;
}

// The set's IDs from its Main packet: the recoverable files' first, then the others'.
std::vector<Hash> main_ids(const Scanned& main) {
    std::vector<Hash> ids((main.body.size() - 12) / 16);
    for (size_t i = 0; i < ids.size(); ++i) std::memcpy(ids[i].data(), main.body.data() + 12 + 16 * i, 16);
    return ids;
}

// The set's Main packet and its recoverable files as their descriptions give them, with their
// slices' checksums where `checks`; the packets of the set, sorted.
SetPackets describe_set(Set& s, const std::vector<ScanResult>& scans, bool checks) {
    const Scanned* main = first_main(scans);
    if (!main) fail(RepairStatus::CriticalDataMissing, "the set's Main packet is missing or damaged");
    s.set_id = main->set_id;
    s.slice = get_le(reinterpret_cast<const uint8_t*>(main->body.data()), 8);
    const uint64_t listed = get_le(reinterpret_cast<const uint8_t*>(main->body.data()) + 8, 4);
    std::vector<Hash> ids = main_ids(*main);
    s.other_ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(listed), ids.end());
    SetPackets packets = sort_packets(s, scans);
    for (const auto& [e, r] : packets.recovery) s.recovery.push_back(r);
    std::set<std::string> names;
    for (uint64_t i = 0; i < listed; ++i) {
        std::unique_ptr<DataFile> f = describe_file(s, ids[i], packets);
        if (!names.insert(f->name).second) fail(RepairStatus::RepairNotPossible, "the set names a file twice: " + quoted(f->name));
        f->first = s.slices;
        s.slices += f->slices;
        if (s.slices > kMaxSourceSlices) fail(RepairStatus::CriticalDataMissing, "the set has more slices than PAR2 allows");
        if (checks && f->slices > 0) {
            const auto c = packets.checks.find(ids[i]);
            read_checks(*f, c == packets.checks.end() ? nullptr : &c->second);
        }
        s.files.push_back(std::move(f));
    }
    return packets;
}

Set load_set(const RepairOptions& o, WorkerTeam& team) {
    Set s = open_set(o);
    const std::vector<ScanResult> scans = scan_set(s, o, team);
    const SetPackets packets = describe_set(s, scans, true);
    judge_others(s, packets);
    judge_slice_size(s);
    report_set(s, o, scans);
    return s;
}

// Whether the scans hold the set's Main packet and a description of each of its recoverable files.
bool holds_descriptions(const std::vector<ScanResult>& scans) {
    const Scanned* main = first_main(scans);
    if (!main) return false;
    std::set<Hash> described;
    for (const ScanResult& r : scans)
        for (const Scanned& p : r.packets)
            if (p.set_id == main->set_id && has_type(p.type, kTypeFileDesc) && p.body.size() >= 56) {
                Hash id{};
                std::memcpy(id.data(), p.body.data(), 16);
                described.insert(id);
            }
    const std::vector<Hash> ids = main_ids(*main);
    const uint64_t listed = get_le(reinterpret_cast<const uint8_t*>(main->body.data()) + 8, 4);
    return std::all_of(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(listed),
                       [&](const Hash& id) { return described.count(id) > 0; });
}

// A slice larger than every file of the set on disk: no recovery slice can be there (each is a
// packet of a whole slice), so nothing can be repaired, and a verify would hash the zeros of the
// claim.
void judge_claimed_slice(const Set& s) {
    uint64_t largest = 0;
    const auto take = [&](const std::string& path) { largest = std::max(largest, size_on_disk(path).value_or(0)); };
    for (const std::string& p : s.par2_files) take(p);
    for (const auto& f : s.files) take(f->path);
    if (s.slice > largest) {
        fail(RepairStatus::RepairNotPossible, "repair is not possible: the set's slices of " + std::to_string(s.slice) +
                                                  " bytes are larger than every file of the set");
    }
}

// A solve for k missing slices costs about 3k^3 bytes of row operations, their rebuild k times
// the set's slices: where the solve is far beyond the rebuild, the set's slices are tiny beside
// their number and the solve is out of proportion to the data (16,384 slices of 8 bytes, 14,192 of
// them to solve: some 8.6 TB of row operations for 111 KiB), which no repair is worth. Below
// kSolveAlways of work every machine solves within minutes, whatever the set.
constexpr double kSolveAlways = static_cast<double>(1ULL << 40);
constexpr double kSolveOverRebuild = 16;

bool solve_in_proportion(uint64_t k, uint64_t slices, uint64_t slice) {
    const double solve = static_cast<double>(invert_work(k));
    const double rebuild = static_cast<double>(k) * static_cast<double>(slices) * static_cast<double>(round_up(slice, kBlock));
    return solve <= kSolveAlways || solve <= kSolveOverRebuild * rebuild;
}

void judge_solve(uint64_t k, uint64_t slices, uint64_t slice) {
    if (solve_in_proportion(k, slices, slice)) return;
    const double solve = static_cast<double>(invert_work(k));
    fail(RepairStatus::RepairNotPossible,
         "repair is not possible: solving for " + std::to_string(k) + " missing slices of " + std::to_string(slice) +
             " bytes takes " + std::to_string(static_cast<uint64_t>(solve / 1e9)) +
             " GB of arithmetic, out of proportion to the " + mib(k * slice) + " they hold");
}

// The slices the files on disk cannot hold, wherever a search finds them: each file of the set
// holds at most its whole slices, and a short one at its end where the set has short slices.
uint64_t missing_by_size(const Set& s, const SetPackets& packets) {
    const bool short_slices = std::any_of(s.files.begin(), s.files.end(), [&](const auto& f) { return f->length % s.slice != 0; });
    uint64_t room = 0;
    const auto add = [&](const std::string& name) {
        if (const auto size = size_on_disk(s.dir + "/" + name)) room += *size / s.slice + (short_slices ? 1 : 0);
    };
    for (const auto& f : s.files) add(f->name);
    for (const Hash& id : s.other_ids) {
        const auto d = packets.desc.find(id);
        if (d == packets.desc.end()) continue;
        // A file whose room is not known may hold any slice: nothing is known to be missing.
        try {
            const std::string name = choose_description(d->second, s.slice).name;
            if (!safe_name(name)) return 0;
            add(name);
        } catch (const RepairError&) {
            return 0;
        }
    }
    return s.slices - std::min(s.slices, room);
}

// The claims of the set, from the given file where it holds them (an index file does), else from
// all the set's PAR2 files; no data file is read.
void judge_claims(const RepairOptions& o, WorkerTeam& team) {
    Set s = open_set(o);
    std::vector<ScanResult> scans = scan_set(s, o, team, true, true);
    look_at_stop(o);
    if (!holds_descriptions(scans)) scans = scan_set(s, o, team, false, true);
    look_at_stop(o);
    const SetPackets packets = describe_set(s, scans, false);
    judge_claimed_slice(s);
    if (const uint64_t k = missing_by_size(s, packets)) judge_solve(k, s.slices, s.slice);
}

// ------------------------------------------------------------------------------------------------
// Checking the files
// ------------------------------------------------------------------------------------------------
// Whether each slice of the set is as described. The checks write it; the files' MD5s read it
// meanwhile and wait for the slices not yet judged.
class SliceStates {
public:
    static constexpr uint8_t kUnknown = 0, kGood = 1, kBad = 2;
    explicit SliceStates(uint64_t n) : _n(n), _s(std::make_unique<std::atomic<uint8_t>[]>(std::max<uint64_t>(n, 1))) {}
    uint64_t size() const { return _n; }
    bool good(uint64_t g) const { return _s[g].load(std::memory_order_acquire) == kGood; }
    uint8_t get(uint64_t g) const { return _s[g].load(std::memory_order_acquire); }
    void set(uint64_t g, uint8_t v) {
        _s[g].store(v, std::memory_order_release);
        _s[g].notify_all();
    }
    // The slice's state once it is judged.
    uint8_t wait(uint64_t g) const {
        uint8_t v;
        while ((v = get(g)) == kUnknown) _s[g].wait(kUnknown, std::memory_order_acquire);
        return v;
    }
    // Every slice not yet judged is bad: nobody waits for a check that will not come.
    void judge_rest() {
        for (uint64_t g = 0; g < _n; ++g) {
            uint8_t v = kUnknown;
            if (_s[g].compare_exchange_strong(v, kBad, std::memory_order_acq_rel)) _s[g].notify_all();
        }
    }

private:
    uint64_t _n;
    std::unique_ptr<std::atomic<uint8_t>[]> _s;
};

// The read buffers of verify and of the files put together: `slots` of `chunk` bytes in half the
// memory limit, whole slices to a buffer where they fit (`per_chunk` of them), else a slice in
// pieces of a buffer.
struct Pieces {
    unsigned slots = 1;
    uint64_t chunk = 0;
    bool whole = true;
    uint64_t per_chunk = 1;
};

Pieces plan_pieces(uint64_t memory, unsigned team, uint64_t slice) {
    Pieces p;
    const uint64_t share = std::max<uint64_t>(memory / 2, kMinVerifyChunk);
    p.slots = static_cast<unsigned>(std::clamp<uint64_t>(share / kMinVerifyChunk, 1, team));
    p.chunk = std::clamp<uint64_t>(share / p.slots / kMinVerifyChunk * kMinVerifyChunk, kMinVerifyChunk, kVerifyChunk);
    p.whole = slice <= p.chunk;
    p.per_chunk = p.whole ? p.chunk / slice : 1;
    return p;
}

// Each file is read by the checks once, in pieces of a buffer, all files side by side: its slices
// by CRC-32 and, where that matches, by MD5, many side by side. A file of one slice is judged by
// its whole-file MD5 instead (its slice is the file and zeros up to the slice size, however large
// the set claims that to be). Slices past the file's end are bad without being read.
// Beside the checks, each file of more slices is read again by its whole-file MD5, from the start
// up to its first slice that is not good; it waits for the checks where it is ahead of them. These
// MD5s are long tasks of one thread each that may give way to jobs and be taken up again: only the
// longest file's runs beside the checks, which everything else waits for; they go on while the
// caller rebuilds (which needs no more than the slices' checks), giving way to it where they are
// shorter than the rebuild's own path. Each file's MD5 is kept where it stops, for the check of the repaired file
// to go on from.
class Verifier {
public:
    Verifier(Set& s, const RepairOptions& o, WorkerTeam& team, SliceStates& states)
        : _s(s), _o(o), _team(team), _states(states), _pieces(plan_pieces(o.memory, team.size(), s.slice)),
          _progress(o, "Verifying", 1), _ticker([this] { _progress.report(); }) {}

    ~Verifier() {
        _states.judge_rest();
        _team.stop_background();
        try {
            _team.finish_background();
        } catch (...) {
        }
    }
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // Every slice judged; the MD5s may still run. Their buffers are held until finish(). Only the
    // longest file's MD5 runs beside the checks, which all the rest waits for.
    void check_slices() {
        plan();
        if (!_chains.empty()) {
            _chain_bufs.resize(_chain_slots);
            // The longest file's MD5 alone while the checks run: one member for it, the rest for them.
            _team.start_background(_chains.size(), 1, [this](size_t t, unsigned slot, unsigned member) {
                if (!_chain_bufs[slot]) _chain_bufs[slot] = alloc_buffer(kChainPiece);
                return advance(*_chains[t], _chain_bufs[slot].get(), member, true);
            });
        }
        _progress.report();
        _bufs.resize(_check_slots);
        if (!_pieces.whole) _zeros = alloc_buffer(_pieces.chunk);
        parallel_for_slots(
            _team, _check_slots, _tasks.size(),
            [&](size_t t, unsigned slot, unsigned member) {
                try {
                    check(_tasks[t], slot, member);
                } catch (...) {
                    _states.judge_rest();
                    _team.stop_background();
                    throw;
                }
            },
            _ticker);
        _states.judge_rest();
        _bufs.clear();
        _zeros.reset();
        for (auto& c : _chains) c->end = first_not_good(*c->f);
        if (!_chains.empty()) _team.widen_background(_chain_slots);
    }

    // The most bytes the check of a repaired file will hash after the rebuild: from its first
    // slice that is not good to its end.
    uint64_t after_rebuild() const {
        uint64_t most = 0;
        for (const auto& fp : _s.files) {
            const DataFile& f = *fp;
            if (f.exists && f.good == f.slices) continue;
            const uint64_t from = f.exists && f.slices > 1 ? first_not_good(f) : 0;
            most = std::max(most, from < kHash16k ? f.length : f.length - from);
        }
        return most;
    }

    // While a job waits for members, the MD5s with no more than `bytes` left give way to it: the
    // rebuild and the check after it take longer than they do.
    void give_way(uint64_t bytes) { _give_way_below = bytes; }

    // The file's MD5 done, run here (by `member`) if no member has begun it; while another member
    // runs it, `meanwhile()` is called as long as it finds something to do (it returns false when
    // not), and then the wait reports the MD5's progress, which is the work that goes on.
    void wait_chain(const DataFile& f, unsigned member, const std::function<bool()>& meanwhile) {
        for (auto& cp : _chains) {
            Chain& c = *cp;
            if (c.f != &f) continue;
            for (uint32_t st; (st = c.state.load(std::memory_order_acquire)) != kDone;) {
                if (st == kWaiting) {
                    const Buffer buf = alloc_buffer(kChainPiece);
                    if (advance(c, buf.get(), member, false)) return;
                } else if (!meanwhile || !meanwhile()) {
                    wait_for_change(c.state, st, kWaitStep);
                    _ticker(member);
                }
            }
        }
    }

    // Bytes the MD5s hold in buffers while they run, as far as the memory limit counts them (their
    // quarter of it; a limit below a buffer each is not kept to the byte).
    uint64_t chain_memory() const {
        return _chains.empty() ? 0 : std::min<uint64_t>(uint64_t{_chain_slots} * kChainPiece, _o.memory / 4);
    }

    // Every file judged.
    void finish() {
        _team.finish_background([this] { _progress.report(); });
        _chain_bufs.clear();
        for (auto& fp : _s.files) {
            DataFile& f = *fp;
            if (f.exists && f.slices == 0) f.whole_ok = f.size == 0 && f.matches(md5_of("", 0)) && md5_of("", 0) == f.hash16k;
        }
        _progress.finish();
    }

private:
    static constexpr uint64_t kChainPiece = 256 * 1024;  // stays in the processor's cache for the MD5

    struct Task {
        DataFile* f;
        uint64_t from, to;  // slices of the file
    };

    // What is there: each file's size, its tasks, its MD5; slices past its end judged bad.
    void plan() {
        const uint64_t S = _s.slice;
        uint64_t per_task = _pieces.whole ? std::min<uint64_t>(_pieces.per_chunk, kMaxTaskSlices) : 1;
        // Whole passes of the slice MD5's lanes.
        if (per_task > kMd5Lanes) per_task = per_task / kMd5Lanes * kMd5Lanes;
        std::vector<std::vector<Task>> by_file;
        double total = 0;
        for (auto& fp : _s.files) {
            DataFile& f = *fp;
            struct stat st {};
            if (::stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                f.exists = true;
                f.size = static_cast<uint64_t>(st.st_size);
                f.mode = st.st_mode;
            }
            // A slice is read only if it lies within the file; one that runs past its end is
            // missing, unless it is the last of a file of the right size.
            const uint64_t present = !f.exists ? 0 : f.size >= f.length ? f.slices : f.size / S;
            for (uint64_t k = present; k < f.slices; ++k) _states.set(f.first + k, SliceStates::kBad);
            by_file.emplace_back();
            for (uint64_t a = 0; a < present; a += per_task) by_file.back().push_back({&f, a, std::min(present, a + per_task)});
            const uint64_t bytes = std::min(present * S, f.length);
            total += static_cast<double>(bytes);
            if (f.slices > 1 && present > 0) {
                _chains.push_back(std::make_unique<Chain>());
                _chains.back()->f = &f;
                total += static_cast<double>(bytes);
            }
        }
        // The longest file first: its MD5 goes on beside the checks (see check_slices()) and follows
        // them; the other MD5s wait for the checks to end.
        std::stable_sort(by_file.begin(), by_file.end(), [](const auto& a, const auto& b) {
            return (a.empty() ? 0 : a.front().f->length) > (b.empty() ? 0 : b.front().f->length);
        });
        for (const auto& tasks : by_file) _tasks.insert(_tasks.end(), tasks.begin(), tasks.end());
        std::stable_sort(_chains.begin(), _chains.end(), [](const auto& a, const auto& b) { return a->f->length > b->f->length; });
        // The MD5s beside the checks, on members other than the caller; each holds a buffer.
        const unsigned helpers = std::max(_team.size(), 2u) - 1;
        _chain_slots = static_cast<unsigned>(
            std::clamp<uint64_t>(std::min<uint64_t>(_o.memory / 4 / kChainPiece, helpers), 1, std::max<size_t>(_chains.size(), 1)));
        _check_slots = _pieces.slots;
        _progress.set_total(total);
    }

    void check(const Task& t, unsigned slot, unsigned member) {
        if (!_bufs[slot]) _bufs[slot] = alloc_buffer(_pieces.whole ? _pieces.per_chunk * _s.slice : _pieces.chunk);
        uint8_t* buf = _bufs[slot].get();
        if (t.f->slices == 1) {
            check_single(*t.f, buf, member);
        } else if (_pieces.whole) {
            check_whole(t, buf);
        } else {
            check_large(t, buf, member);
        }
    }

    // Slices from..to of a file in one read: CRC-32 first; those that pass it confirmed by MD5,
    // many side by side.
    void check_whole(const Task& t, uint8_t* buf) {
        DataFile& f = *t.f;
        const uint64_t S = _s.slice, begin = t.from * S, end = std::min(t.to * S, f.length);
        const Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) f.read_failed(errno);
        const ssize_t got = fd ? pread_full(fd.get(), buf, end - begin, begin) : -1;
        if (got < 0) f.read_failed(errno);
        const uint64_t read = got < 0 ? 0 : static_cast<uint64_t>(got);
        std::array<const uint8_t*, kMd5Lanes> passed{};
        std::array<uint64_t, kMd5Lanes> which{};
        std::array<Hash, kMd5Lanes> sums{};
        uint64_t matched = 0;
        // A pass of the lanes at a time.
        for (uint64_t k = t.from; k < t.to;) {
            size_t n = 0;
            for (; k < t.to && n < kMd5Lanes; ++k) {
                uint8_t* data = buf + (k - t.from) * S;
                const uint64_t off = k * S - begin, in_set = std::min(S, f.length - k * S);
                if (off + in_set > read) {  // not all there
                    _states.set(f.first + k, SliceStates::kBad);
                    continue;
                }
                std::memset(data + in_set, 0, S - in_set);
                if (crc32_update(0, data, S) != f.checks[k].crc) {
                    _states.set(f.first + k, SliceStates::kBad);
                    continue;
                }
                passed[n] = data;
                which[n++] = k;
            }
            md5_same_length(passed.data(), n, S, sums.data());
            for (size_t i = 0; i < n; ++i) {
                const bool ok = sums[i] == f.checks[which[i]].md5;
                matched += ok;
                _states.set(f.first + which[i], ok ? SliceStates::kGood : SliceStates::kBad);
            }
        }
        f.good += matched;
        _progress.add(static_cast<double>(end - begin));
    }

    // A slice larger than the buffer: CRC-32 and MD5 a piece at a time, then the zeros up to the
    // slice size.
    void check_large(const Task& t, uint8_t* buf, unsigned member) {
        DataFile& f = *t.f;
        const uint64_t S = _s.slice, k = t.from, begin = k * S, in_set = std::min(S, f.length - begin);
        const Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) f.read_failed(errno);
        uint32_t crc = 0;
        Md5 md5;
        bool whole_read = static_cast<bool>(fd);
        for (uint64_t off = 0; off < in_set && whole_read;) {
            const uint64_t n = std::min(_pieces.chunk, in_set - off);
            const ssize_t got = pread_full(fd.get(), buf, n, begin + off);
            if (got < 0) f.read_failed(errno);
            whole_read = got == static_cast<ssize_t>(n);
            if (!whole_read) break;
            crc = crc32_update(crc, buf, n);
            md5.update(buf, n);
            off += n;
            _progress.add(static_cast<double>(n));
            _ticker(member);
        }
        if (whole_read && in_set < S) {
            for (uint64_t off = in_set; off < S; off += _pieces.chunk) {
                const uint64_t n = std::min(_pieces.chunk, S - off);
                crc = crc32_update(crc, _zeros.get(), n);
                md5.update(_zeros.get(), n);
            }
        }
        const bool ok = whole_read && crc == f.checks[k].crc && md5.digest() == f.checks[k].md5;
        if (ok) ++f.good;
        _states.set(f.first + k, ok ? SliceStates::kGood : SliceStates::kBad);
    }

    // A file of one slice, judged by its whole-file MD5 and the MD5 of its first 16 KiB. One that
    // fails them is still its slice as described where it matches the slice's checksums: a rebuild
    // could give it no other bytes, so the set contradicts itself, as for a file of more slices.
    void check_single(DataFile& f, uint8_t* buf, unsigned member) {
        const Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) f.read_failed(errno);
        const uint64_t chunk = _pieces.whole ? _pieces.per_chunk * _s.slice : _pieces.chunk;
        Md5 md5, head;
        bool whole_read = static_cast<bool>(fd);
        for (uint64_t off = 0; off < f.length && whole_read;) {
            const uint64_t n = std::min(chunk, f.length - off);
            const ssize_t got = pread_full(fd.get(), buf, n, off);
            if (got < 0) f.read_failed(errno);
            whole_read = got == static_cast<ssize_t>(n);
            if (!whole_read) break;
            md5.update(buf, n);
            if (off < kHash16k) head.update(buf, std::min<uint64_t>(n, kHash16k - off));
            off += n;
            _progress.add(static_cast<double>(n));
            _ticker(member);
        }
        if (_o.md5_bytes) _o.md5_bytes->fetch_add(md5.bytes(), std::memory_order_relaxed);
        const bool described = whole_read && f.matches(md5.peek()) && head.digest() == f.hash16k;
        const bool ok = described || (whole_read && slice_as_checked(f, md5, fd.get(), buf, chunk, member));
        f.every_slice = ok;
        if (ok) ++f.good;
        if (described) {
            f.md5.copy_state(md5);
            f.md5_end = f.length;
            f.head_ok = true;
            f.described = true;
            f.whole_ok = f.size == f.length;
        }
        _states.set(f.first, ok ? SliceStates::kGood : SliceStates::kBad);
    }

    // Whether a file of one slice, read whole and not as described, matches its slice's checksums,
    // given its MD5: its CRC-32 is taken only now (a file that fits one read is still in `buf`,
    // a larger one is read again), so that a file as described costs its MD5 alone. The zeros up
    // to the slice size are counted into the CRC-32 unread, and hashed into the MD5 only where
    // the CRC-32 matches and they are no more than the file's own bytes: a CRC-32 is easily made to
    // fit, and a claim of 4 GiB slices would otherwise cost 4 GiB of MD5 per one-byte file. Where
    // they are more, the slice counts as not matching: damaged, for a repair to rebuild and check.
    bool slice_as_checked(const DataFile& f, const Md5& md5, int fd, uint8_t* buf, uint64_t chunk, unsigned member) {
        uint32_t crc = 0;
        if (f.length <= chunk) {
            crc = crc32_update(0, buf, f.length);
        } else {
            for (uint64_t off = 0; off < f.length;) {
                const uint64_t n = std::min(chunk, f.length - off);
                if (pread_full(fd, buf, n, off) != static_cast<ssize_t>(n)) return false;
                crc = crc32_update(crc, buf, n);
                off += n;
                _progress.add(static_cast<double>(n));
                _ticker(member);
            }
        }
        const uint64_t zeros = _s.slice - f.length;
        if (crc32_zeros(crc, zeros) != f.checks[0].crc || zeros > f.length) return false;
        if (_o.md5_bytes) _o.md5_bytes->fetch_add(zeros, std::memory_order_relaxed);
        Md5 slice;
        slice.copy_state(md5);
        std::memset(buf, 0, std::min(chunk, zeros));
        for (uint64_t left = zeros; left > 0;) {
            const uint64_t n = std::min(chunk, left);
            slice.update(buf, n);
            left -= n;
            _progress.add(static_cast<double>(n));
            _ticker(member);
        }
        return slice.digest() == f.checks[0].md5;
    }

    // A file's MD5 as it goes: it may give way and be taken up again by any member.
    static constexpr uint32_t kWaiting = 0, kRunning = 1, kDone = 2;
    struct Chain {
        DataFile* f = nullptr;
        Md5 md5, head;
        uint64_t k = 0;    // the next slice
        uint64_t off = 0;  // the next byte
        std::atomic<uint64_t> end{~uint64_t{0}};  // where it stops, once the slices are judged
        Fd fd;
        std::atomic<uint32_t> state{kWaiting};  // a futex word (wait_for_change, wake_all)
    };

    // Bytes from the file's start to its first slice that is not good (its length when all are).
    uint64_t first_not_good(const DataFile& f) const {
        for (uint64_t k = 0; k < f.slices; ++k)
            if (!_states.good(f.first + k)) return k * _s.slice;
        return f.length;
    }

    // Takes the file's MD5 on from where it is to its first slice that is not good, a run of good
    // slices at a time, waiting for a slice not yet judged; true when it is done (or someone else
    // has it), false when it gave way to a job.
    bool advance(Chain& c, uint8_t* buf, unsigned member, bool may_give_way) {
        uint32_t waiting = kWaiting;
        if (!c.state.compare_exchange_strong(waiting, kRunning, std::memory_order_acq_rel)) return true;
        DataFile& f = *c.f;
        const uint64_t S = _s.slice;
        if (!c.fd) c.fd = Fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        bool ok = static_cast<bool>(c.fd);
        if (!ok) f.read_failed(errno);
        while (ok && c.k < f.slices && _states.wait(f.first + c.k) == SliceStates::kGood) {
            uint64_t last = c.k + 1;
            while (last < f.slices && (last - c.k) * S < kChainPiece && _states.get(f.first + last) == SliceStates::kGood) ++last;
            const uint64_t end = std::min(last * S, f.length);
            if (c.off < c.k * S) c.off = c.k * S;
            while (c.off < end) {
                if (_team.background_stopped()) return done(c, false);
                if (may_give_way && gives_way(c)) {
                    c.state.store(kWaiting, std::memory_order_release);
                    wake_all(c.state);
                    return false;
                }
                const uint64_t n = std::min(kChainPiece, end - c.off);
                const ssize_t got = pread_full(c.fd.get(), buf, n, c.off);
                if (got != static_cast<ssize_t>(n)) {
                    if (got < 0) f.read_failed(errno);
                    return done(c, false);  // gone from under us: the file is judged without its MD5
                }
                c.md5.update(buf, n);
                if (c.off < kHash16k) c.head.update(buf, std::min<uint64_t>(n, kHash16k - c.off));
                c.off += n;
                _progress.add(static_cast<double>(n));
                _ticker(member);
            }
            c.k = last;
        }
        return done(c, ok);
    }

    // Those with no more than `_give_way_below` bytes left give way to the rebuild.
    bool gives_way(const Chain& c) const {
        if (!_team.job_waiting()) return false;
        const uint64_t end = c.end.load();
        return end - std::min(c.off, end) <= _give_way_below;
    }

    bool done(Chain& c, bool keep) {
        if (keep) {
            if (_o.md5_bytes) _o.md5_bytes->fetch_add(c.md5.bytes(), std::memory_order_relaxed);
            keep_md5(*c.f, c.md5, c.head, c.k);
        }
        c.fd.reset();
        c.state.store(kDone, std::memory_order_release);
        wake_all(c.state);
        return true;
    }

    // Where the MD5 stopped after `slices` good slices. Short of the first 16 KiB it is not kept:
    // the check of the repaired file starts over, which costs no more than those bytes.
    void keep_md5(DataFile& f, const Md5& md5, Md5& head, uint64_t slices) {
        const uint64_t end = slices == f.slices ? f.length : slices * _s.slice;
        f.every_slice = slices == f.slices;
        if (end < std::min<uint64_t>(kHash16k, f.length) || end == 0) return;
        f.md5.copy_state(md5);
        f.md5_end = end;
        f.head_ok = head.digest() == f.hash16k;
        f.described = f.every_slice && f.head_ok && f.matches(md5.peek());
        f.whole_ok = f.described && f.size == f.length;
    }

    Set& _s;
    const RepairOptions& _o;
    WorkerTeam& _team;
    SliceStates& _states;
    const Pieces _pieces;
    Progress _progress;
    Ticker _ticker;
    std::vector<Task> _tasks;
    std::vector<std::unique_ptr<Chain>> _chains;
    std::atomic<uint64_t> _give_way_below{0};
    unsigned _check_slots = 1, _chain_slots = 1;
    std::vector<Buffer> _bufs, _chain_bufs;  // a slot's own
    Buffer _zeros;
};

// ------------------------------------------------------------------------------------------------
// Rebuilding: every input slice times its factor, summed into each output slice
// ------------------------------------------------------------------------------------------------
struct InputRef {
    int fd;
    uint64_t offset;
    uint64_t len;  // the rest of the slice is zero
};

class Rebuilder {
public:
    Rebuilder(const Kernel& kern, WorkerTeam& team, uint64_t slice, unsigned batch)
        : _kern(kern), _team(team), _S(slice), _P(round_up(slice, kBlock)), _K(batch) {}

    // out (count rows of P bytes, zero) += sum over inputs i of coef(r, i) * input i, split layout.
    // The inputs are read a batch at a time, the next one while this one is multiplied.
    void run(const std::vector<InputRef>& in, const GfMatrix& coef, uint32_t count, uint8_t* out, Progress& progress) {
        Pass pass{in, coef, count, out, progress, alloc_buffer(uint64_t{kReadAhead} * _K * _P),
                  alloc_buffer(uint64_t{_K} * count * kTableSize)};
        make_scratch();
        const uint64_t batches = (in.size() + _K - 1) / _K;
        const std::vector<Run> first = runs(pass, batch(pass, 0));
        _team.for_each(first.size(), [&](size_t t, unsigned) { read_run(pass, first[t]); }, [&] { progress.report(); });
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
        _team.for_each(
            tasks,
            [&](size_t t, unsigned) {
                for (uint64_t p = t * kPrepTask; p < std::min(pairs, (t + 1) * kPrepTask); ++p) {
                    const uint64_t r = p / b.n, k = p % b.n;
                    _kern.prepare(pass.coef.get(r, b.first + k), pass.tables.get() + (r * _K + k) * kTableSize);
                }
            },
            [&] { pass.progress.report(); });
    }

    // Every stripe of the batch into the outputs, and the next batch read meanwhile: reads first,
    // the longest tasks, to be under way before the rest run out.
    void multiply(Pass& pass, const Batch& b, const std::vector<Run>& next) {
        const uint64_t reads = next.size(), stripes = (_P + kStripe - 1) / kStripe;
        _team.for_each(
            reads + stripes,
            [&](size_t t, unsigned member) {
                if (t < reads) return read_run(pass, next[t]);
                multiply_stripe(pass, b, t - reads, member);
            },
            [&] { pass.progress.report(); });
    }

    // A stripe of the batch's inputs into every output: with many outputs of small slices that is
    // long on a slow kernel, so the calling thread's member counts and reports it as it goes.
    void multiply_stripe(Pass& pass, const Batch& b, uint64_t stripe, unsigned member) {
        constexpr uint32_t kOutputsAReport = 256;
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
            for (uint32_t r0 = 0; r0 < pass.count; r0 += kOutputsAReport) {
                const uint32_t r1 = std::min(pass.count, r0 + kOutputsAReport);
                for (uint32_t r = r0; r < r1; ++r) {
                    _kern.muladd(pass.out + r * _P + off, src, pass.tables.get() + (r * _K + g) * kTableSize, gn, len);
                }
                pass.progress.add(static_cast<double>(uint64_t{gn} * len * (r1 - r0)));
                if (member == 0) pass.progress.report();
            }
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
    // The signal handler reads `_names` while it is set; it never changes meanwhile. A name that
    // took its final name is gone from the folder, so the handler's unlink finds nothing there.
    explicit TempFiles(std::vector<std::string> names) : _names(std::move(names)), _done(_names.size(), false) {
        set_unfinished(&_names);
    }
    ~TempFiles() {
        set_unfinished(nullptr);
        for (size_t i = 0; i < _names.size(); ++i)
            if (!_done[i]) ::unlink(_names[i].c_str());
    }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    // The file has its final name now: nothing to remove.
    void done(size_t i) { _done[i] = true; }

private:
    const std::vector<std::string> _names;
    std::vector<bool> _done;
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

// Puts together the files to write: the rebuilt slices are in them already, the good slices come
// from the originals (each checked against its CRC-32 again, so that a file that changed meanwhile
// is not taken). Every file is then read back and checked against its description (size, MD5, the
// MD5 of its first 16 KiB) before it takes the original's place; one that does not match ends the
// repair, named, with the originals kept.
// A file is written a unit at a time (as many whole slices as fit a buffer, or one slice) by any
// member. Its reading back is one task, an MD5 being sequential, that follows the writing unit by
// unit and writes a unit itself where nobody has yet: the files' MD5s run side by side while the
// other members write ahead of them, and no member waits for a unit nobody writes.
class Assembly {
public:
    // `before_read(f, member, meanwhile)`, if given, returns once verify's MD5 of f is done; until
    // then it calls `meanwhile`, which writes the file's next unit that nobody has (false: none
    // left). `member` is the one that waits.
    using BeforeRead = std::function<void(const DataFile&, unsigned member, const std::function<bool()>& meanwhile)>;
    Assembly(const Set& s, const SliceStates& states, const RepairOptions& o, WorkerTeam& team,
             const std::vector<DataFile*>& targets, BeforeRead before_read)
        : _s(s), _states(states), _o(o), _team(team), _pieces(plan_pieces(o.memory, team.size(), s.slice)),
          _before_read(std::move(before_read)) {
        _files.resize(targets.size());
        for (size_t i = 0; i < targets.size(); ++i) {
            const DataFile& f = *targets[i];
            Target& t = _files[i];
            t.f = targets[i];
            for (uint64_t a = 0; a < f.slices; a += _pieces.per_chunk) t.units.push_back({a, std::min(f.slices, a + _pieces.per_chunk)});
            t.state = std::make_unique<std::atomic<uint32_t>[]>(t.units.size());
            for (size_t u = 0; u < t.units.size(); ++u) {
                bool copies = false;
                for (uint64_t k = t.units[u].from; k < t.units[u].to; ++k) copies |= is_good(f, k);
                t.state[u].store(copies ? kPending : kDone);
            }
        }
    }

    // Whether each file checked out, in the order of `targets`. The bytes copied and read back
    // count as `progress`.
    std::vector<uint8_t> run(Progress& progress) {
        _progress = &progress;
        // The files are read back by a few readers, the longest file first, one file after the
        // other; the other members write the units ahead of them, in the order the readers want
        // them. A reader writes a unit itself where nobody has yet.
        std::vector<size_t> order(_files.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return _files[a].f->length > _files[b].f->length; });
        const size_t members = std::min<size_t>(_pieces.slots, _team.size());
        const size_t readers = std::clamp<size_t>(members - 1, 1, order.size());
        std::vector<std::pair<size_t, size_t>> units;  // file, unit
        for (size_t u = 0, more = 1; more; ++u) {
            more = 0;
            for (const size_t i : order) {
                if (u < _files[i].units.size()) units.emplace_back(i, u);
                more |= u + 1 < _files[i].units.size();
            }
        }
        std::vector<uint8_t> ok(_files.size(), 0);
        std::vector<Buffer> buffers(_pieces.slots);
        std::atomic<size_t> next_file{0};
        Ticker ticker([&] { progress.report(); });
        _ticker = &ticker;
        parallel_for_slots(
            _team, _pieces.slots, readers + units.size(),
            [&](size_t n, unsigned slot, unsigned member) {
                if (!buffers[slot]) buffers[slot] = alloc_buffer(_pieces.whole ? _pieces.per_chunk * _s.slice : _pieces.chunk);
                try {
                    if (n >= readers) {
                        const auto& [file, unit] = units[n - readers];
                        claim(_files[file], unit, buffers[slot].get(), member);
                        return;
                    }
                    for (size_t i; (i = next_file.fetch_add(1)) < order.size();) {
                        ok[order[i]] = read_back(_files[order[i]], buffers[slot].get(), progress, ticker, member);
                    }
                } catch (...) {
                    _abort = true;  // the readers stop at their next unit
                    throw;
                }
            },
            ticker);
        return ok;
    }

private:
    // Read back in pieces that stay in the processor's cache for the MD5 that follows.
    static constexpr uint64_t kReadBackPiece = 256 * 1024;
    static constexpr uint32_t kPending = 0, kWriting = 1, kDone = 2, kFailed = 3;

    struct Unit {
        uint64_t from, to;  // slices of the file
    };
    struct Target {
        DataFile* f = nullptr;
        std::vector<Unit> units;
        std::unique_ptr<std::atomic<uint32_t>[]> state;  // each unit's (a futex word: wait_for_change, wake_all)
    };

    bool is_good(const DataFile& f, uint64_t k) const { return _states.good(f.first + k); }

    // Writes the unit unless someone has; false if it never will be (the run is failing).
    bool claim(Target& t, size_t u, uint8_t* buf, unsigned member) {
        std::atomic<uint32_t>& st = t.state[u];
        uint32_t v = kPending;
        if (st.compare_exchange_strong(v, kWriting, std::memory_order_acq_rel)) {
            try {
                write_unit(t, t.units[u], buf, member);
            } catch (...) {
                st.store(kFailed, std::memory_order_release);
                wake_all(st);
                throw;
            }
            st.store(kDone, std::memory_order_release);
            wake_all(st);
            return true;
        }
        return v == kDone;
    }

    // Waits for the unit to be written, writing it if nobody does; false if it never will be.
    // `tick` is called at each step of the wait.
    bool written(Target& t, size_t u, uint8_t* buf, unsigned member, const std::function<void()>& tick) {
        if (claim(t, u, buf, member)) return true;
        for (uint32_t v; (v = t.state[u].load(std::memory_order_acquire)) != kDone;) {
            if (v == kFailed) return false;
            wait_for_change(t.state[u], v, kWaitStep);
            tick();
        }
        return true;
    }

    void changed(const DataFile& f) const { fail(RepairStatus::RepairFailed, quoted(f.name) + " changed while being repaired"); }

    // [begin, end) of the original into buf; a good slice past the end of a shorter file is zeros there.
    void read_original(const DataFile& f, int fd, uint8_t* buf, uint64_t begin, uint64_t end) const {
        const uint64_t have = begin < f.size ? std::min(end, f.size) - begin : 0;
        const ssize_t got = have ? pread_full(fd, buf, have, begin) : 0;
        if (got < 0) fail(RepairStatus::FileError, "cannot read " + f.path + ": " + os_text(errno));
        if (static_cast<uint64_t>(got) != have) changed(f);
        std::memset(buf + have, 0, end - begin - have);
    }

    void put(const DataFile& f, const uint8_t* buf, uint64_t begin, uint64_t end) const {
        if (!pwrite_full(f.out.get(), buf, end - begin, begin)) {
            fail(RepairStatus::FileError, "cannot write " + f.path + ": " + os_text(errno));
        }
    }

    // The unit's good slices from the original into the file written. The original is opened for
    // the unit alone: a set of many files keeps no more files open than the rebuild did.
    void write_unit(const Target& t, const Unit& u, uint8_t* buf, unsigned member) const {
        const DataFile& f = *t.f;
        const uint64_t S = _s.slice;
        const Fd orig(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!orig) fail(RepairStatus::FileError, "cannot read " + f.path + ": " + os_text(errno));
        if (_pieces.whole) {
            for (uint64_t k = u.from; k < u.to;) {
                if (!is_good(f, k)) {
                    ++k;
                    continue;
                }
                const uint64_t a = k;
                while (k < u.to && is_good(f, k)) ++k;
                const uint64_t begin = a * S, end = std::min(k * S, f.length);
                read_original(f, orig.get(), buf, begin, end);
                std::memset(buf + (end - begin), 0, (k - a) * S - (end - begin));
                for (uint64_t j = a; j < k; ++j)
                    if (crc32_update(0, buf + (j - a) * S, S) != f.checks[j].crc) changed(f);
                put(f, buf, begin, end);
                _progress->add(static_cast<double>(end - begin));
            }
            return;
        }
        // A slice larger than the buffer, a piece at a time.
        const uint64_t k = u.from, begin = k * S, end = std::min(begin + S, f.length);
        if (!is_good(f, k)) return;
        const uint64_t chunk = _pieces.chunk;
        uint32_t crc = 0;
        for (uint64_t off = begin; off < end; off += chunk) {
            const uint64_t n = std::min(chunk, end - off);
            read_original(f, orig.get(), buf, off, off + n);
            crc = crc32_update(crc, buf, n);
            put(f, buf, off, off + n);
            _progress->add(static_cast<double>(n));
            (*_ticker)(member);
        }
        if (crc32_zeros(crc, begin + S - end) != f.checks[k].crc) changed(f);
    }

    // The file as written, in order, against its description: its MD5 goes on from where verify
    // left it (the slices before were copied under their CRC-32 check), the rest is read back.
    bool read_back(Target& t, uint8_t* buf, Progress& progress, Ticker& ticker, unsigned member) {
        const DataFile& f = *t.f;
        const uint64_t S = _s.slice;
        if (_before_read) {
            size_t next = 0;
            _before_read(f, member, [&] {
                for (; next < t.units.size(); ++next)
                    if (t.state[next].load(std::memory_order_acquire) == kPending && claim(t, next++, buf, member)) return true;
                return false;
            });
        }
        const std::function<void()> tick = [&] { ticker(member); };
        Md5 md5, head;
        if (f.md5_end > 0) md5.copy_state(f.md5);
        for (size_t u = 0; u < t.units.size(); ++u) {
            const uint64_t begin = std::max(t.units[u].from * S, f.md5_end), end = std::min(t.units[u].to * S, f.length);
            if (begin >= end) continue;
            if (_abort.load(std::memory_order_relaxed) || !written(t, u, buf, member, tick)) return false;
            // A unit may be a slice of gigabytes: the progress goes on a piece at a time.
            for (uint64_t off = begin; off < end;) {
                const uint64_t n = std::min(kReadBackPiece, end - off);
                const ssize_t got = pread_full(f.out.get(), buf, n, off);
                if (got < 0) fail(RepairStatus::FileError, "cannot read " + f.temp + ": " + os_text(errno));
                if (static_cast<uint64_t>(got) != n) return false;
                md5.update(buf, n);
                if (off < kHash16k) head.update(buf, std::min<uint64_t>(n, kHash16k - off));
                off += n;
                progress.add(static_cast<double>(n));
                ticker(member);
            }
        }
        struct stat st {};
        if (::fstat(f.out.get(), &st) != 0) fail(RepairStatus::FileError, "cannot read " + f.temp + ": " + os_text(errno));
        const bool head_ok = f.md5_end > 0 ? f.head_ok : head.digest() == f.hash16k;
        if (_o.md5_bytes) _o.md5_bytes->fetch_add(md5.bytes() - f.md5_end, std::memory_order_relaxed);
        return static_cast<uint64_t>(st.st_size) == f.length && f.matches(md5.digest()) && head_ok;
    }

    const Set& _s;
    const SliceStates& _states;
    const RepairOptions& _o;
    WorkerTeam& _team;
    const Pieces _pieces;
    const BeforeRead _before_read;
    std::vector<Target> _files;
    std::atomic<bool> _abort{false};
    Progress* _progress = nullptr;  // the run's (see run())
    const Ticker* _ticker = nullptr;
};

// What a rebuild of `k` slices from `inputs` takes, counted before anything of it is allocated:
// the solve's two k x k matrices, then the solution beside each pass's read buffers, factor
// tables, coefficient rows and band, and output slices; `reserved` is held by others meanwhile.
struct RebuildPlan {
    uint64_t k = 0, inputs = 0;
    unsigned K = 1;  // inputs a batch
    uint32_t per_pass = 1;
    uint64_t passes = 1;
    size_t band = kHalf;  // columns of the coefficient band
};

uint64_t matrix_bytes(uint64_t rows, uint64_t cols) { return rows * round_up(std::max<uint64_t>(cols, 1) * 2, kBlock); }

RebuildPlan plan_rebuild(uint64_t S, uint64_t k, uint64_t inputs, uint64_t memory, uint64_t reserved, unsigned threads) {
    RebuildPlan p;
    p.k = k;
    p.inputs = inputs;
    const uint64_t P = round_up(S, kBlock), mem = memory > reserved ? memory - reserved : 0;
    const uint64_t data = inputs - k;
    const uint64_t band_budget = std::clamp<uint64_t>(mem / 8, k * kBlock, kCoefficientBudget);
    p.band = std::max<size_t>(
        kHalf, std::min<uint64_t>(round_up(std::max<uint64_t>(data, 1), kHalf), band_budget / (2 * k)) / kHalf * kHalf);
    // What grows with k: the solve's two matrices; then the solution, the band, the factor tables
    // and a row of coefficients, held through the rebuild.
    const uint64_t solve = 2 * matrix_bytes(k, k) + uint64_t{threads} * kTableSize + matrix_bytes(1, k);
    const uint64_t matrices = matrix_bytes(k, k) + matrix_bytes(k, p.band) + uint64_t{threads} * k * kTableSize;
    const uint64_t least = std::max(solve, matrices + matrix_bytes(1, inputs));
    if (least > mem) {
        fail(RepairStatus::OutOfMemory, "solving for " + std::to_string(k) + " missing slices takes " + mib(least) +
                                            ", more than the memory limit of " + mib(memory));
    }
    // The buffers: as many output slices a pass as fit beside them, one at least.
    p.K = static_cast<unsigned>(std::clamp<uint64_t>(std::min<uint64_t>(mem / 4 / kRing, kBatchBytes) / P, 1, kMaxBatchSlices));
    p.K = static_cast<unsigned>(std::min<uint64_t>(p.K, inputs));
    const uint64_t fixed = matrices + uint64_t{kRing} * p.K * P + uint64_t{threads} * kGroup * kStripe;
    const uint64_t per_slice = P + matrix_bytes(1, inputs) + uint64_t{p.K} * kTableSize;
    const uint64_t fit = std::max<uint64_t>(1, mem > fixed ? (mem - fixed) / per_slice : 0);
    p.passes = (k + fit - 1) / fit;
    p.per_pass = static_cast<uint32_t>((k + p.passes - 1) / p.passes);
    while (p.K > 1 && uint64_t{p.K} * p.per_pass * kTableSize > kTableBudget) p.K /= 2;
    return p;
}

// The repair in steps: rebuild() writes the missing slices into the files that hold them, under
// temporary names, while verify's MD5s may still run; assemble() puts files together and checks
// them, those known to need it as soon as the rebuild is done; finish() does so for the rest of
// the files the verdict marks, and gives them their names once all check out.
class Repair {
public:
    Repair(Set& s, const RepairOptions& o, WorkerTeam& team, const SliceStates& states, uint64_t reserved)
        : _s(s), _o(o), _team(team), _threads(team.size()), _states(states), _progress(o, "Repairing", 1) {
        _kern = o.kernel ? o.kernel : &best_kernel();
        for (uint64_t g = 0; g < _s.slices; ++g)
            if (!_states.good(g)) _missing.push_back(g);
        if (!_missing.empty()) {
            _plan = plan_rebuild(_s.slice, _missing.size(), _s.slices, o.memory, reserved, _threads);
        }
    }

    // The missing slices, into the files that hold them.
    void rebuild() {
        std::vector<DataFile*> holding;
        for (auto& f : _s.files)
            if (f->good != f->slices) holding.push_back(f.get());
        start(holding);
        if (!_missing.empty()) rebuild_slices();
    }

    // The files put together under their temporary names and checked, those not yet done;
    // `before_read` as for Assembly.
    void assemble(const std::vector<DataFile*>& files, Assembly::BeforeRead before_read) {
        std::vector<DataFile*> fresh;
        for (DataFile* f : files)
            if (!_checked.count(f)) fresh.push_back(f);
        if (fresh.empty()) return;
        start(fresh);
        Assembly assembly(_s, _states, _o, _team, fresh, std::move(before_read));
        const std::vector<uint8_t> ok = assembly.run(_progress);
        for (size_t i = 0; i < fresh.size(); ++i) _checked[fresh[i]] = ok[i] != 0;
    }

    // Every file whose verdict says so (`write`) put together, checked and given its name.
    void finish() {
        std::vector<DataFile*> targets;
        for (auto& f : _s.files)
            if (f->write) targets.push_back(f.get());
        assemble(targets, nullptr);
        _targets = targets;
        conclude();
    }

private:
    // Temporary files for those not yet made; the first call sets the progress's whole work.
    void start(const std::vector<DataFile*>& files) {
        if (!_cleanup) {
            std::vector<std::string> temps;
            const std::string pid = std::to_string(::getpid());
            for (size_t i = 0; i < _s.files.size(); ++i) {
                DataFile& f = *_s.files[i];
                f.temp = dir_of(f.path) + "/.parpar-" + pid + "-" + std::to_string(i) + ".tmp";
                temps.push_back(f.temp);
            }
            _cleanup.emplace(temps);
            _progress.set_total(rebuild_work());
            _progress.report();
        }
        std::vector<DataFile*> fresh;
        for (DataFile* f : files)
            if (!f->out) fresh.push_back(f);
        make_temp_files(fresh);
    }

    // The work of the stage as the steps count it: the factors of the inputs in the missing
    // slices, every input multiplied into each, each rebuilt slice checked, and the files to put
    // together copied and read back (about their length twice).
    double rebuild_work() const {
        const uint64_t k = _missing.size(), P = round_up(_s.slice, kBlock);
        double work = static_cast<double>(k) * static_cast<double>(P) * static_cast<double>(_s.slices + 1);
        if (k > 0) work += static_cast<double>(k) * static_cast<double>(factor_row_work(_s.slices - k));
        for (const auto& f : _s.files)
            if (!f->exists || f->size != f->length || f->good != f->slices) work += 2 * static_cast<double>(f->length);
        return work;
    }

    // The work factors() counts for one output slice: for each recovery slice, a row of the band
    // of each data slice's factors, band by band.
    uint64_t factor_row_work(uint64_t n) const {
        const uint64_t k = _missing.size(), width = _plan.band;
        const uint64_t coef_stride = round_up(std::max<uint64_t>(n + k, 1) * 2, kBlock);
        const uint64_t band_stride = round_up(std::max<uint64_t>(width, 1) * 2, kBlock);
        uint64_t row = 0;
        for (uint64_t c0 = 0; c0 < n; c0 += width) row += std::min(band_stride, coef_stride - (c0 / kHalf) * kBlock);
        return k * row;
    }

    // Says how the files written checked out; if all did, they take their names.
    void conclude() {
        if (_o.say && !_missing.empty()) {
            _o.say("Repairing " + std::to_string(_missing.size()) + " slices in " + std::to_string(_plan.passes) + " pass" +
                   (_plan.passes == 1 ? "" : "es") + " (" + std::to_string(_threads) + " threads, " + _kern->name + ")");
        }
        std::vector<uint8_t> ok;
        for (DataFile* f : _targets) ok.push_back(_checked.at(f));
        _progress.finish();
        if (_o.say) {
            _o.say("");
            _o.say("Verifying repaired files:");
            _o.say("");
        }
        std::string wrong;
        for (size_t i = 0; i < _targets.size(); ++i) {
            if (_o.say) _o.say("Target: " + quoted(_targets[i]->name) + (ok[i] ? " - found." : " - damaged."));
            if (!ok[i] && wrong.empty()) wrong = _targets[i]->name;
        }
        if (!wrong.empty()) {
            fail(RepairStatus::RepairFailed, "the repaired " + quoted(wrong) + " does not match its description; the original files are kept");
        }
        commit();
    }

    // Temporary files first: a folder that cannot be written shows before the work. Their space
    // is claimed side by side (on some file systems this writes zeros).
    void make_temp_files(const std::vector<DataFile*>& files) {
        for (DataFile* f : files) {
            make_parents(_s.dir, f->name);
            f->out = Fd(::open(f->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!f->out) fail(RepairStatus::FileError, "cannot write " + f->path + ": " + os_text(errno));
            if (f->exists) ::fchmod(f->out.get(), f->mode & 0777);
        }
        // In pieces: where the file system writes zeros for it, they are written side by side. Not
        // in memory (tmpfs), where that is a pass over every page that the writes make again.
        constexpr uint64_t kPiece = 64 * kMiB;
        std::vector<std::pair<const DataFile*, uint64_t>> pieces;
        for (const DataFile* f : files) {
            struct statfs fs {};
            if (::fstatfs(f->out.get(), &fs) == 0 && fs.f_type == TMPFS_MAGIC) continue;
            for (uint64_t at = 0; at < f->length; at += kPiece) pieces.emplace_back(f, at);
        }
        parallel_for(_team, pieces.size(), [&](size_t i, unsigned) {
            const DataFile& f = *pieces[i].first;
            const uint64_t at = pieces[i].second, n = std::min(kPiece, f.length - at);
            const int err = ::posix_fallocate(f.out.get(), static_cast<off_t>(at), static_cast<off_t>(n));
            if (err == EOPNOTSUPP || err == EINVAL) {
                if (at == 0 && ::ftruncate(f.out.get(), static_cast<off_t>(f.length)) != 0) {
                    fail(RepairStatus::FileError, "cannot write " + f.path + ": " + os_text(errno));
                }
            } else if (err != 0) {
                fail(RepairStatus::FileError, "cannot write " + f.path + ": " + os_text(err));
            }
        });
    }

    // Exponents of k recovery slices whose system has a solution, and its inverse. The progress
    // counts the matrix's factors, then the inversion's row operations, whose work grows as k^3.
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
            // A factor costs about as much as this many bytes of row operations.
            constexpr uint64_t kFactorWork = 8;
            const double built = static_cast<double>(uint64_t{k} * k * kFactorWork);
            Progress progress(_o, "Solving", built + static_cast<double>(invert_work(k)));
            progress.report();
            GfMatrix a(k, k);
            parallel_for(
                _team, k,
                [&](size_t j, unsigned) {
                    for (size_t m = 0; m < k; ++m) a.set(j, m, gf16::coefficient(logs[_missing[m]], pick[j]));
                    progress.add(static_cast<double>(uint64_t{k} * kFactorWork));
                },
                [&] { progress.report(); });
            auto inv = std::make_unique<GfMatrix>(k, k);
            const auto inverted = [&](uint64_t done) {
                progress.set(built + static_cast<double>(done));
                progress.report();
            };
            if (invert(a, *inv, *_kern, &_team, inverted)) return {pick, std::move(inv)};
        }
        fail(RepairStatus::RepairNotPossible, "the recovery slices at hand do not determine the missing slices");
    }

    // The inputs: the good data slices in set order (`present` gets their set slice numbers),
    // then the chosen recovery slices.
    std::vector<InputRef> inputs(const std::vector<uint32_t>& exps, std::vector<uint64_t>& present) {
        const uint64_t S = _s.slice;
        std::vector<InputRef> in;
        for (size_t i = 0; i < _s.files.size(); ++i) {
            DataFile& f = *_s.files[i];
            int fd = -1;
            for (uint64_t k = 0; k < f.slices; ++k) {
                if (!_states.good(f.first + k)) continue;
                if (fd < 0) fd = open_input(f.path, true);
                const uint64_t off = k * S;
                // A good slice past the end of a shorter file is zeros there.
                const uint64_t in_set = std::min(S, f.length - off);
                const uint64_t have = off < f.size ? std::min(in_set, f.size - off) : 0;
                in.push_back({fd, off, have});
                present.push_back(f.first + k);
            }
        }
        std::map<uint32_t, const RecoverySlice*> by_exp;
        for (const RecoverySlice& r : _s.recovery) by_exp[r.exponent] = &r;
        std::vector<int> par_fd(_s.par2_files.size(), -1);
        for (uint32_t e : exps) {
            const RecoverySlice& r = *by_exp.at(e);
            if (par_fd[r.file] < 0) par_fd[r.file] = open_input(_s.par2_files[r.file], false);
            in.push_back({par_fd[r.file], r.offset, S});
        }
        return in;
    }

    int open_input(const std::string& path, bool sequential) {
        _fds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!_fds.back()) fail(RepairStatus::FileError, "cannot read " + path + ": " + os_text(errno));
        if (sequential) ::posix_fadvise(_fds.back().get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return _fds.back().get();
    }

    void rebuild_slices() {
        const uint64_t S = _s.slice, P = round_up(S, kBlock);
        const size_t k = _missing.size();
        auto [exps, inv] = solve();
        std::vector<uint64_t> present;
        const std::vector<InputRef> in = inputs(exps, present);
        const std::vector<uint32_t> logs = gf16::input_logs(_s.slices);
        Rebuilder rebuilder(*_kern, _team, S, _plan.K);
        for (size_t m0 = 0; m0 < k; m0 += _plan.per_pass) {
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(_plan.per_pass, k - m0));
            const GfMatrix coef = factors(*inv, exps, logs, present, m0, count);
            Buffer out = alloc_buffer(uint64_t{count} * P);
            rebuilder.run(in, coef, count, out.get(), _progress);
            // Back to the standard layout, checked, written: a run of rebuilt slices per task.
            constexpr size_t kRun = 16;
            parallel_for(
                _team, (count + kRun - 1) / kRun,
                [&](size_t t, unsigned) {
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
                    _progress.add(static_cast<double>(n * P));
                },
                [&] { _progress.report(); });
        }
    }

    // Factors of each input in the outputs m0 .. m0+count: for a data slice i, the solution's
    // row times that slice's factors in the chosen recovery slices; for recovery slice j, the
    // solution's entry j. A band of columns at a time, its progress reported as it goes.
    GfMatrix factors(const GfMatrix& inv, const std::vector<uint32_t>& exps, const std::vector<uint32_t>& logs,
                     const std::vector<uint64_t>& present, size_t m0, uint32_t count) {
        const size_t k = exps.size(), n = present.size(), width = _plan.band;
        GfMatrix coef(count, n + k);
        std::vector<Buffer> tabs(_threads);
        const std::function<void()> tick = [&] { _progress.report(); };
        for (size_t c0 = 0; c0 < n; c0 += width) {
            const size_t w = std::min(width, n - c0);
            GfMatrix band(k, width);
            parallel_for(
                _team, k,
                [&](size_t j, unsigned) {
                    for (size_t c = 0; c < w; ++c) band.set(j, c, gf16::coefficient(logs[present[c0 + c]], exps[j]));
                },
                tick);
            const size_t at = (c0 / kHalf) * kBlock;
            const size_t len = std::min(band.stride(), coef.stride() - at);
            parallel_for(
                _team, count,
                [&](size_t r, unsigned t) {
                    if (!tabs[t]) tabs[t] = alloc_buffer(k * kTableSize);
                    uint8_t* tab = tabs[t].get();
                    for (size_t j = 0; j < k; ++j) _kern->prepare(inv.get(m0 + r, j), tab + j * kTableSize);
                    const uint8_t* src[kGroup];
                    for (size_t j = 0; j < k; j += kGroup) {
                        const unsigned gn = static_cast<unsigned>(std::min<size_t>(kGroup, k - j));
                        for (unsigned g = 0; g < gn; ++g) src[g] = band.row(j + g);
                        _kern->muladd(coef.row(r) + at, src, tab + j * kTableSize, gn, len);
                    }
                    _progress.add(static_cast<double>(k * len));
                },
                tick);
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

    // Each file in turn: the damaged original aside as "<name>.1" (or the next free number), the
    // new file in its place. A stop that comes between the two waits for both.
    void commit() {
        for (DataFile* f : _targets) {
            if (f->out.close_checked() != 0) fail(RepairStatus::FileError, "cannot write " + f->path + ": " + os_text(errno));
        }
        for (size_t i = 0; i < _s.files.size(); ++i) {
            DataFile& f = *_s.files[i];
            if (!f.write) continue;
            const HoldStops hold;
            replace(f);
            _cleanup->done(i);
        }
    }

    void replace(const DataFile& f) {
        std::string backup;
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) == 0) {
            for (unsigned n = 1;; ++n) {
                backup = f.path + "." + std::to_string(n);
                if (rename_noreplace(f.path, backup) == 0) break;
                if (errno != EEXIST || n == 100000) fail(RepairStatus::FileError, "cannot rename " + f.path + ": " + os_text(errno));
            }
        }
        if (_o.between_renames) _o.between_renames();
        if (rename_noreplace(f.temp, f.path) != 0) {
            const int err = errno;
            if (!backup.empty()) rename_noreplace(backup, f.path);
            fail(RepairStatus::FileError, "cannot rename to " + f.path + ": " + os_text(err));
        }
    }

    Set& _s;
    const RepairOptions& _o;
    WorkerTeam& _team;
    unsigned _threads;
    const SliceStates& _states;
    const Kernel* _kern = nullptr;
    std::vector<uint64_t> _missing;  // set slices to rebuild, rising
    RebuildPlan _plan;
    std::vector<DataFile*> _targets;
    std::map<const DataFile*, bool> _checked;  // put together: whether it checked out
    std::optional<TempFiles> _cleanup;
    std::vector<Fd> _fds;  // the rebuild's inputs
    Progress _progress;
};

}  // namespace

bool is_repair_temp_name(const std::string& n) {
    if (n.size() < 14 || n.compare(0, 8, ".parpar-") != 0 || !ends_with(n, ".tmp")) return false;
    const std::string mid = n.substr(8, n.size() - 12);
    const size_t dash = mid.find('-');
    return dash != std::string::npos && dash > 0 && dash + 1 < mid.size() &&
           mid.find_first_not_of("0123456789-") == std::string::npos && mid.find('-', dash + 1) == std::string::npos;
}

namespace {

void say(const RepairOptions& o, const std::string& line) {
    if (o.say) o.say(line);
}

// What the checks of the slices tell: the slices missing, and how many of them files of another
// size may hold elsewhere (par2 searches for them; this repair does not).
struct Tally {
    uint64_t missing = 0, movable = 0;
    // The slices any repair has to solve for: all missing where the recovery slices suffice,
    // else those no search can find.
    uint64_t to_solve(const Set& s) const { return missing <= s.recovery.size() ? missing : missing - movable; }
    // Whether that solve is out of proportion to the data (see judge_solve()).
    bool solve_refused(const Set& s) const {
        const uint64_t k = to_solve(s);
        return k > 0 && k <= s.recovery.size() && !solve_in_proportion(k, s.slices, s.slice);
    }
};

Tally tally(const Set& s) {
    Tally t;
    for (const auto& fp : s.files) {
        const DataFile& f = *fp;
        t.missing += f.slices - f.good;
        if (f.exists && f.size != f.length) t.movable += std::max(std::min(f.slices, f.size / s.slice), f.good.load()) - f.good;
    }
    return t;
}

// The rebuild holds a few whole slices; it does not take more memory than it may, and par2
// rebuilds in parts.
uint64_t rebuild_least(const Set& s) { return (uint64_t{kRing} + 1) * round_up(s.slice, kBlock); }
bool rebuild_fits(const Set& s, const RepairOptions& o) { return rebuild_least(s) <= o.memory; }

void judge_repair(const Set& s, const RepairOptions& o, const Tally& t, bool contradicts);

// Says how each file was found and marks those to write; false when every file is correct.
// Throws when no repair can help.
bool report_files(Set& s, const RepairOptions& o, const Tally& t) {
    bool all_correct = true, contradicts = false;
    say(o, "");
    say(o, "Verifying source files:");
    say(o, "");
    for (auto& fp : s.files) {
        DataFile& f = *fp;
        if (f.failed_read) say(o, "Could not read " + quoted(f.name) + ": " + f.read_error);
        if (!f.exists) {
            say(o, "Target: " + quoted(f.name) + " - missing.");
        } else if (f.good == f.slices && f.size == f.length && f.whole_ok) {
            say(o, "Target: " + quoted(f.name) + " - found.");
            continue;
        } else {
            say(o, "Target: " + quoted(f.name) + " - damaged. Found " + std::to_string(f.good) + " of " +
                       std::to_string(f.slices) + " data blocks.");
            // Every slice as described, and still not the file described: no repair can make it so
            // (one of more bytes than described is cut to its slices, which do not make it either).
            if (f.good == f.slices && !f.failed_read && f.every_slice && !f.described) contradicts = true;
        }
        f.write = true;
        all_correct = false;
    }
    for (const std::string& name : s.others_missing) say(o, "Target: " + quoted(name) + " - missing.");
    say(o, "");
    if (all_correct && s.others_missing.empty()) {
        say(o, "All files are correct, repair is not required.");
        return false;
    }
    judge_repair(s, o, t, contradicts);
    return true;
}

// Whether the damage found can be repaired here; throws when it cannot.
void judge_repair(const Set& s, const RepairOptions& o, const Tally& t, bool contradicts) {
    say(o, "Repair is required.");
    say(o, "You have " + std::to_string(s.slices - t.missing) + " out of " + std::to_string(s.slices) + " data blocks available.");
    say(o, "You have " + std::to_string(s.recovery.size()) + " recovery blocks available.");
    if (contradicts) {
        say(o, "Repair is not possible.");
        fail(RepairStatus::CriticalDataMissing,
             "the set contradicts itself: every slice of a file matches its checksum, but the file does not match its MD5");
    }
    if (!s.others_missing.empty()) {
        say(o, "Repair is not possible.");
        fail(RepairStatus::RepairNotPossible,
             "repair is not possible: " + quoted(s.others_missing.front()) + " has no recovery data and is missing");
    }
    // Neither here nor by par2: nothing is solved for a set of slices tiny beside their number.
    if (t.solve_refused(s)) {
        say(o, "Repair is not possible.");
        judge_solve(t.to_solve(s), s.slices, s.slice);
    }
    if (t.missing > s.recovery.size()) {
        say(o, "Repair is not possible.");
        say(o, "You need " + std::to_string(t.missing - s.recovery.size()) + " more recovery blocks to be able to repair.");
        if (t.movable > 0 && t.missing - t.movable <= s.recovery.size()) {
            fail(RepairStatus::LeftToPar2, "too few slices in place, but files of another size may hold them elsewhere: "
                                           "left to par2");
        }
        fail(RepairStatus::RepairNotPossible, "repair is not possible: " + std::to_string(t.missing) +
                                                  " slices are missing and " + std::to_string(s.recovery.size()) +
                                                  " recovery slices remain");
    }
    say(o, "Repair is possible.");
}

// The rebuild needs the slices' verdicts alone: it starts beside the files' MD5s still running,
// and the files that hold rebuilt slices, or are of another size, are put together whatever the
// MD5s of the others say. A failure of it is told after the files' report.
std::exception_ptr start_repair(Set& s, const RepairOptions& o, WorkerTeam& team, const SliceStates& states,
                                Verifier& verify, const Tally& t, std::optional<Repair>& repair) {
    if (!o.repair || t.missing == 0 || t.missing > s.recovery.size() || !s.others_missing.empty() || !rebuild_fits(s, o) ||
        t.solve_refused(s)) {
        return nullptr;
    }
    try {
        repair.emplace(s, o, team, states, verify.chain_memory());
        verify.give_way(verify.after_rebuild());
        repair->rebuild();
        verify.give_way(0);
        std::vector<DataFile*> known;
        for (auto& f : s.files)
            if (!f->exists || f->size != f->length || f->good != f->slices) known.push_back(f.get());
        repair->assemble(known, [&](const DataFile& f, unsigned member, const std::function<bool()>& meanwhile) {
            verify.wait_chain(f, member, meanwhile);
        });
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

RepairStatus run(const RepairOptions& o) {
    // The run's threads, joined on every way out.
    WorkerTeam team(o.threads ? o.threads : processor_count());
    Set s = load_set(o, team);
    SliceStates states(s.slices);
    Verifier verify(s, o, team, states);
    verify.check_slices();
    const Tally t = tally(s);
    std::optional<Repair> repair;
    const std::exception_ptr early = start_repair(s, o, team, states, verify, t, repair);
    verify.finish();
    if (!report_files(s, o, t)) return RepairStatus::Ok;
    if (!o.repair) return RepairStatus::RepairPossible;
    if (early) std::rethrow_exception(early);
    if (t.missing > 0 && !rebuild_fits(s, o)) {
        fail(RepairStatus::LeftToPar2, "slices of " + std::to_string(s.slice) + " bytes need at least " +
                                           mib(rebuild_least(s)) + " of memory to rebuild here: left to par2");
    }
    if (!repair) repair.emplace(s, o, team, states, 0);
    say(o, "");
    repair->finish();
    say(o, "");
    say(o, "Repair complete.");
    return RepairStatus::Ok;
}

// The run of `fn`, every failure as a RepairError.
template <class F>
RepairStatus guarded(F&& fn) {
    try {
        return fn();
    } catch (const RepairError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw RepairError(RepairStatus::OutOfMemory, "out of memory");
    } catch (const detail::OutOfMemory& e) {
        throw RepairError(RepairStatus::OutOfMemory, e.what());
    } catch (const std::exception& e) {
        throw RepairError(RepairStatus::InternalError, e.what());
    } catch (...) {
        throw RepairError(RepairStatus::InternalError, "an unexpected failure");
    }
}

}  // namespace

RepairStatus verify_or_repair(const RepairOptions& o) {
    return guarded([&] { return run(o); });
}

void check_claims(const RepairOptions& o) {
    guarded([&] {
        WorkerTeam team(1);
        judge_claims(o, team);
        return RepairStatus::Ok;
    });
}

}  // namespace nimbex::par2
