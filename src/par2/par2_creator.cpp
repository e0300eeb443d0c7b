#include "src/par2/par2_creator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "src/par2/par2_internal.h"
#include "src/par2/worker_team.h"
#include "src/utils/crc32.h"

namespace nimbex::par2 {

namespace {

using namespace detail;

constexpr unsigned kRing = 3;             // read buffers: one being filled, two being worked on
constexpr unsigned kGroup = 12;           // input slices multiplied per kernel call
// Bytes of each slice a worker handles at a time: the stripes of all recovery slices stay in the
// processor's second-level cache while a buffer's inputs are folded into them.
constexpr size_t kStripe = 2048;
constexpr uint64_t kTableBudget = 16 * kMiB;
constexpr uint64_t kBatchBytes = 32 * kMiB;  // slice data per read buffer
constexpr uint64_t kMaxBatchSlices = 1024;
constexpr size_t kMaxIov = 1024;
constexpr unsigned kMaxHashers = 3;  // files in the read buffers at one time, at most about
constexpr uint64_t kPrepTask = 256;  // factor tables prepared per task
constexpr auto kTick = std::chrono::milliseconds(100);  // between progress reports

// ------------------------------------------------------------------------------------------------
// Files of the set: written under "<name>.partial", renamed when all are complete, and removed
// on failure (also by the signal handler, which only reads the frozen name list).
// ------------------------------------------------------------------------------------------------
class OutputSet {
public:
    OutputSet(std::vector<std::string> finals, const std::vector<uint64_t>& sizes) : _finals(std::move(finals)) {
        for (const std::string& f : _finals) {
            struct stat st {};
            if (::lstat(f.c_str(), &st) == 0) throw Par2Error(f + ": File already exists");
            _temps.push_back(f + ".partial");
        }
        set_unfinished(&_temps);
        try {
            open_all(sizes);
        } catch (...) {
            cleanup();
            throw;
        }
    }
    ~OutputSet() { cleanup(); }
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    void open_all(const std::vector<uint64_t>& sizes) {
        for (size_t i = 0; i < _temps.size(); ++i) {
            const std::string& t = _temps[i];
            if (::unlink(t.c_str()) != 0 && errno != ENOENT) fail("cannot replace " + t, errno);
            const int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) fail("cannot create " + t, errno);
            _fds.push_back(fd);
            _created = i + 1;
            // Claim the space now: a full disk shows before the work, not after it.
            if (sizes[i] > 0) {
                const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(sizes[i]));
                if (err == EOPNOTSUPP || err == EINVAL) {
                    if (::ftruncate(fd, static_cast<off_t>(sizes[i])) != 0) fail("cannot write " + _finals[i], errno);
                } else if (err != 0) {
                    fail("cannot write " + _finals[i], err);
                }
            }
        }
    }

    void cleanup() {
        for (int& fd : _fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (!_done) {
            for (size_t i = 0; i < _created; ++i) ::unlink(_temps[i].c_str());
            for (size_t i = 0; i < _renamed; ++i) ::unlink(_finals[i].c_str());
        }
        set_unfinished(nullptr);
    }

    void write_at(size_t file, uint64_t offset, const struct iovec* iov, int count) {
        std::vector<struct iovec> v(iov, iov + count);
        size_t first = 0;
        while (first < v.size()) {
            const ssize_t n = ::pwritev(_fds[file], v.data() + first, static_cast<int>(v.size() - first),
                                        static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write " + _finals[file], errno);
            }
            if (n == 0) fail("cannot write " + _finals[file], ENOSPC);
            offset += static_cast<uint64_t>(n);
            size_t left = static_cast<size_t>(n);
            while (first < v.size() && left >= v[first].iov_len) left -= v[first++].iov_len;
            if (first < v.size()) {
                v[first].iov_base = static_cast<char*>(v[first].iov_base) + left;
                v[first].iov_len -= left;
            }
        }
    }

    // Closes every file, then gives each its final name.
    void commit() {
        for (size_t i = 0; i < _fds.size(); ++i) {
            const int fd = _fds[i];
            _fds[i] = -1;
            if (::close(fd) != 0 && errno != EINTR) fail("cannot write " + _finals[i], errno);
        }
        for (size_t i = 0; i < _temps.size(); ++i) {
            int rc = ::renameat2(AT_FDCWD, _temps[i].c_str(), AT_FDCWD, _finals[i].c_str(), RENAME_NOREPLACE);
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
                rc = ::rename(_temps[i].c_str(), _finals[i].c_str());
            }
            if (rc != 0) {
                if (errno == EEXIST) throw Par2Error(_finals[i] + ": File already exists");
                fail("cannot rename " + _temps[i], errno);
            }
            _renamed = i + 1;
        }
        _done = true;
    }

    const std::vector<std::string>& finals() const { return _finals; }

private:
    [[noreturn]] static void fail(const std::string& what, int err) { throw Par2Error(what + ": " + os_text(err)); }

    std::vector<std::string> _finals, _temps;
    std::vector<int> _fds;
    size_t _created = 0, _renamed = 0;
    bool _done = false;
};

// ------------------------------------------------------------------------------------------------
// Inputs
// ------------------------------------------------------------------------------------------------
struct Input {
    std::string path, name;
    uint64_t size = 0;
    struct timespec mtime {};
    Hash hash16k{}, hash{}, id{};
    uint64_t first_slice = 0, slices = 0;
};

[[noreturn]] void changed(const std::string& path) {
    throw Par2Error("input changed while being read: " + path);
}

class InputFile {
public:
    explicit InputFile(const Input& in) : _in(in) {
        _fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0) throw Par2Error("cannot read input " + in.path + ": " + os_text(errno));
        ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~InputFile() {
        if (_fd >= 0) ::close(_fd);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Fills the pieces completely; running out of file (it shrank) is an error.
    void read_exact(std::vector<struct iovec>& iov) {
        size_t first = 0;
        while (first < iov.size() && iov[first].iov_len == 0) ++first;
        while (first < iov.size()) {
            const ssize_t got = ::readv(_fd, iov.data() + first, static_cast<int>(iov.size() - first));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw Par2Error("cannot read input " + _in.path + ": " + os_text(errno));
            }
            if (got == 0) changed(_in.path);
            size_t left = static_cast<size_t>(got);
            while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (first < iov.size()) {
                iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
    }
    // Reads exactly n bytes; fewer (the file shrank) is an error.
    void read_exact(uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(_fd, p, n);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw Par2Error("cannot read input " + _in.path + ": " + os_text(errno));
            }
            if (got == 0) changed(_in.path);
            p += got;
            n -= static_cast<size_t>(got);
        }
    }
    // After the last byte: nothing more to read, and the size and time as first seen.
    void check_end() {
        uint8_t extra;
        ssize_t got;
        do {
            got = ::read(_fd, &extra, 1);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw Par2Error("cannot read input " + _in.path + ": " + os_text(errno));
        struct stat st {};
        if (got > 0 || ::fstat(_fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != _in.size ||
            st.st_mtim.tv_sec != _in.mtime.tv_sec || st.st_mtim.tv_nsec != _in.mtime.tv_nsec) {
            changed(_in.path);
        }
    }
    int fd() const { return _fd; }

private:
    const Input& _in;
    int _fd = -1;
};

std::string relative_name(const std::string& path, const std::string& base) {
    std::string b = base;
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    if (b == "/") return path.substr(1);
    if (path.size() > b.size() + 1 && path.compare(0, b.size(), b) == 0 && path[b.size()] == '/') {
        return path.substr(b.size() + 1);
    }
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Size, time and the hash of the first 16 KiB of each input: enough for the file IDs, so the
// order of the slices is known before the main read.
std::vector<Input> look_at_inputs(const CreateOptions& o) {
    std::vector<Input> inputs;
    std::vector<uint8_t> head(kHash16k + 1);
    for (const std::string& path : o.files) {
        Input in;
        in.path = path;
        in.name = relative_name(path, o.base_dir);
        InputFile f(in);
        struct stat st {};
        if (::fstat(f.fd(), &st) != 0) throw Par2Error("cannot read input " + path + ": " + os_text(errno));
        if (!S_ISREG(st.st_mode)) throw Par2Error("input is not a regular file: " + path);
        in.size = static_cast<uint64_t>(st.st_size);
        in.mtime = st.st_mtim;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size, kHash16k));
        f.read_exact(head.data(), want);
        if (want == in.size) f.check_end();
        in.hash16k = md5_of(head.data(), want);
        std::string id_src(reinterpret_cast<const char*>(in.hash16k.data()), 16);
        put_le(id_src, in.size, 8);
        id_src += in.name;
        in.id = md5_of(id_src.data(), id_src.size());
        // An empty file holds nothing to recover, and verifiers count a listed empty file as
        // damaged: it stays out of the set.
        if (in.size > 0) inputs.push_back(std::move(in));
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return id_less(a.id, b.id); });
    for (size_t i = 1; i < inputs.size(); ++i) {
        if (inputs[i].id == inputs[i - 1].id) {
            throw Par2Error("the same file is given twice: " + inputs[i].path);
        }
    }
    return inputs;
}

// ------------------------------------------------------------------------------------------------
// The work of one run
// ------------------------------------------------------------------------------------------------
struct Slot {
    uint32_t input;   // index into the sorted inputs
    uint64_t slice;   // global slice number
    uint64_t offset;  // in the file
    uint64_t len;     // data bytes (the rest of the slice is zero)
};

struct SliceCheck {
    Hash md5;
    uint32_t crc;
};

class Creator {
public:
    Creator(const CreateOptions& o, std::vector<Input> inputs) : _o(o), _in(std::move(inputs)) {
        _kernel = o.kernel ? o.kernel : &best_kernel();
        _S = o.slice_size;
        _P = round_up(_S, kBlock);
        for (Input& in : _in) {
            in.first_slice = _N;
            in.slices = (in.size + _S - 1) / _S;
            _N += in.slices;
            _bytes += in.size;
        }
        if (_N > kMaxSourceSlices) {
            throw Par2Error(std::to_string(_N) + " input slices exceed the limit of " +
                            std::to_string(kMaxSourceSlices));
        }
        _R = _N == 0 ? 0 : o.recovery_slices;
        if (_R > 65535) throw Par2Error("at most 65535 recovery slices, not " + std::to_string(_R));
        _logs = gf16::input_logs(_N);
        _checks.resize(_N);
        plan_memory();
    }

    const Plan& plan() const { return _plan; }

    std::vector<std::string> run() {
        std::vector<std::string> names = set_file_names(_o.out, _plan.file_counts);
        build_set_id();
        const std::vector<uint64_t> sizes = file_sizes();
        // One team for the whole run: the reader, the workers and the hashers of every pass.
        WorkerTeam team(1 + _threads + _hashers);
        if (team.size() < 1 + _threads + _hashers) {
            throw Par2Error("cannot start " + std::to_string(_threads + _hashers) + " threads: the system has no more");
        }
        _team = &team;
        for (unsigned w = 0; w < _threads; ++w) _scratch.push_back(alloc_buffer(kGroup * kStripe));
        OutputSet out(names, sizes);
        _out = &out;

        _done_units = 0;
        _total_units = std::max(1.0, static_cast<double>(_bytes) * std::max<uint32_t>(_R, 1));
        report(0);
        if (_R == 0) {
            run_pass(0, 0);  // the hashes only
        } else {
            for (uint32_t e0 = 0; e0 < _R; e0 += _per_pass) run_pass(e0, std::min(_per_pass, _R - e0));
        }
        write_critical(out);
        out.commit();
        _out = nullptr;
        report(100);
        return names;
    }

private:
    uint64_t recovery_packet_size() const { return kHeader + 4 + _S; }

    // Sizes of the files: critical packets (their sizes are known before their content), plus
    // the recovery packets.
    std::vector<uint64_t> file_sizes() {
        _critical_size = main_body().size() + kHeader + creator_packet().size();
        for (const Input& in : _in) {
            _critical_size += kHeader + 56 + round_up(in.name.size(), 4);
            if (in.slices) _critical_size += kHeader + 16 + 20 * in.slices;
        }
        std::vector<uint64_t> sizes = {_critical_size};
        uint32_t first = 0;
        for (uint32_t c : _plan.file_counts) {
            _vol_first.push_back(first);
            sizes.push_back(c * recovery_packet_size() + _critical_size);
            first += c;
        }
        return sizes;
    }

    void plan_memory() {
        _threads = _o.threads ? _o.threads : processor_count();
        // Whole-file hashes are sequential per file: files are dealt out to a few hashers.
        _hashers = std::clamp<unsigned>(std::min<unsigned>(static_cast<unsigned>(_in.size()), _threads), 1, kMaxHashers);
        const uint64_t mem = _o.memory;
        // Read buffers take up to a quarter of the limit, tables of factors a bounded share.
        _K = static_cast<unsigned>(std::clamp<uint64_t>(std::min<uint64_t>(mem / 4 / kRing, kBatchBytes) / _P, 1, kMaxBatchSlices));
        _K = static_cast<unsigned>(std::min<uint64_t>(_K, std::max<uint64_t>(_N, 1)));
        const uint64_t fixed = kRing * _K * _P + _threads * (kGroup * kStripe);
        const uint64_t per_slice = _P + _K * kTableSize * kRing;
        uint64_t fit = mem > fixed ? (mem - fixed) / per_slice : 0;
        fit = std::max<uint64_t>(fit, 1);
        const uint32_t want = std::max<uint32_t>(_R, 1);
        const unsigned passes = static_cast<unsigned>((want + fit - 1) / fit);
        _per_pass = (want + passes - 1) / passes;
        // Fewer slices per read buffer when the tables would grow too large.
        while (_K > 1 && uint64_t{_K} * _per_pass * kTableSize * kRing > kTableBudget) _K /= 2;
        _plan.slice_size = _S;
        _plan.source_slices = _N;
        _plan.recovery_slices = _R;
        _plan.file_counts = recovery_file_counts(_R, _o.dist);
        _plan.passes = _R == 0 ? 1 : passes;
        _plan.threads = _threads;
        _plan.memory = kRing * _K * _P + uint64_t{_per_pass} * (_P + _K * kTableSize * kRing);
        _plan.kernel = _kernel;
    }

    void report(double pct) {
        if (_o.progress) _o.progress(std::clamp(pct, 0.0, 100.0));
    }

    // -------------------------------------------------------------------------------------------
    std::string main_body() const {
        std::string b;
        put_le(b, _S, 8);
        put_le(b, _in.size(), 4);
        for (const Input& in : _in) b.append(reinterpret_cast<const char*>(in.id.data()), 16);
        return b;
    }

    void build_set_id() {
        const std::string b = main_body();
        _set_id = md5_of(b.data(), b.size());
    }

    std::string creator_packet() const { return packet(_set_id, kTypeCreator, padded(_o.creator)); }

    void write_critical(OutputSet& out) {
        std::string block = packet(_set_id, kTypeMain, main_body());
        for (const Input& in : _in) {
            std::string b(reinterpret_cast<const char*>(in.id.data()), 16);
            b.append(reinterpret_cast<const char*>(in.hash.data()), 16);
            b.append(reinterpret_cast<const char*>(in.hash16k.data()), 16);
            put_le(b, in.size, 8);
            b += padded(in.name);
            block += packet(_set_id, kTypeFileDesc, b);
        }
        for (const Input& in : _in) {
            if (!in.slices) continue;
            std::string b(reinterpret_cast<const char*>(in.id.data()), 16);
            for (uint64_t s = 0; s < in.slices; ++s) {
                const SliceCheck& c = _checks[in.first_slice + s];
                b.append(reinterpret_cast<const char*>(c.md5.data()), 16);
                put_le(b, c.crc, 4);
            }
            block += packet(_set_id, kTypeIfsc, b);
        }
        block += creator_packet();
        if (block.size() != _critical_size) throw Par2Error("internal error: packet sizes disagree");
        struct iovec iov {
            block.data(), block.size()
        };
        out.write_at(0, 0, &iov, 1);
        for (size_t v = 0; v < _vol_first.size(); ++v) {
            out.write_at(v + 1, uint64_t{_plan.file_counts[v]} * recovery_packet_size(), &iov, 1);
        }
    }

    // -------------------------------------------------------------------------------------------
    // One pass, as roles on the run's team: the reader fills the ring of buffers in slice order;
    // every worker hashes its share of each buffer's slices (first pass) and multiplies its share
    // of the bytes into all recovery slices; the hashers (first pass only) follow with the
    // whole-file hashes. The roles wait for each other, so they all run at once: the team has a
    // member for each.
    // -------------------------------------------------------------------------------------------
    // Work on a batch is taken from counters, so a worker the system holds back delays nobody
    // but itself. A buffer is filled again only when every worker and hasher has left it.
    struct Batch {
        std::vector<Slot> slots;
        uint64_t bytes = 0;
        int left = 0;  // workers and hashers not yet through it (under the pass mutex)
        std::atomic<uint64_t> prep_next{0}, prep_done{0};  // factor tables
        std::atomic<uint64_t> next{0};                     // stripes to multiply, then slices to hash
    };

    struct PassState {
        std::mutex mu;
        std::condition_variable cv_work, cv_free;
        uint64_t published = 0;
        bool last = false;  // no more batches
        std::array<Batch, kRing> ring;
        std::string error;          // the first failure: the roles stop
        std::exception_ptr thrown;  // the progress callback's, thrown again when all have ended
        double units = 0;
    };

    struct Pass {
        bool first = true;
        uint32_t e0 = 0, count = 0;
        unsigned hashers = 0;
        Buffer rec, data, tables;
        // Batches folded into each stripe of the recovery slices so far: one batch at a time.
        std::unique_ptr<std::atomic<uint64_t>[]> folded;
        PassState st;
    };

    void run_pass(uint32_t e0, uint32_t count) {
        const uint64_t stripes = (_P + kStripe - 1) / kStripe;
        Pass p;
        p.first = e0 == 0;
        p.e0 = e0;
        p.count = count;
        p.hashers = p.first ? _hashers : 0;
        p.rec = alloc_buffer(uint64_t{count} * _P);  // zero, as fresh mappings are
        p.data = alloc_buffer(uint64_t{kRing} * _K * _P);
        p.tables = alloc_buffer(uint64_t{kRing} * _K * count * kTableSize);
        p.folded.reset(new std::atomic<uint64_t>[stripes]);
        for (uint64_t i = 0; i < stripes; ++i) p.folded[i] = 0;
        // Role 0 reads, the next _threads work, the rest hash whole files.
        try {
            _team->for_each(
                1 + _threads + p.hashers,
                [&](size_t role, unsigned member) {
                    if (role == 0) return read_all(p, member);
                    if (role <= _threads) return worker(p, _scratch[role - 1].get(), member);
                    file_hasher(p, static_cast<unsigned>(role - 1 - _threads), member);
                },
                [&] { tick(p.st, 0); });
        } catch (...) {
            if (!p.st.thrown) throw;  // the reader's own failure
        }
        if (p.st.thrown) std::rethrow_exception(p.st.thrown);
        if (!p.st.error.empty()) throw Par2Error(p.st.error);
        _done_units += p.st.units;
        finish_recovery(e0, count, p.rec.get());
    }

    // Progress, on the calling thread (the team's member 0) only, about every 100 ms: from the
    // team between its tasks, and from inside the long role the calling thread plays.
    void tick(PassState& st, unsigned member) {
        if (member != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - _last_tick < kTick) return;
        _last_tick = now;
        double units;
        {
            std::lock_guard lk(st.mu);
            units = st.units;
        }
        try {
            report(100.0 * (_done_units + units) / _total_units);
        } catch (...) {
            // The caller stops the run: the roles stop as on a failure, whichever of them this
            // thread is playing, and the exception is thrown again once they all have ended.
            {
                std::lock_guard lk(st.mu);
                if (!st.thrown) st.thrown = std::current_exception();
                if (st.error.empty()) st.error = "stopped";
            }
            st.cv_free.notify_all();
        }
    }

    // Publishes the batches it fills, then the end of them, also when it fails.
    void read_all(Pass& p, unsigned member) {
        PassState& st = p.st;
        const auto end = [&] {
            {
                std::lock_guard lk(st.mu);
                st.last = true;
            }
            st.cv_work.notify_all();
        };
        try {
            read_inputs(p, member);
        } catch (...) {
            end();
            throw;
        }
        end();
    }

    void read_inputs(Pass& p, unsigned member) {
        PassState& st = p.st;
        uint64_t seq = 0;
        struct {
            std::vector<Slot> slots;
            uint64_t bytes = 0;
        } fill;
        const auto publish = [&] {
            if (fill.slots.empty()) return;
            std::unique_lock lk(st.mu);
            Batch& b = st.ring[seq % kRing];
            b.slots = std::move(fill.slots);
            b.bytes = fill.bytes;
            b.prep_next = 0;
            b.prep_done = 0;
            b.next = 0;
            b.left = static_cast<int>(_threads + p.hashers);
            st.published = ++seq;
            lk.unlock();
            st.cv_work.notify_all();
            fill.slots.clear();
            fill.bytes = 0;
        };
        const auto wait_free = [&] {
            std::unique_lock lk(st.mu);
            Batch& b = st.ring[seq % kRing];
            while (b.left > 0 && st.error.empty()) {
                st.cv_free.wait_for(lk, kTick);
                lk.unlock();
                tick(st, member);
                lk.lock();
            }
            if (!st.error.empty()) throw Par2Error(st.error);
        };
        uint8_t* data = p.data.get();
        for (uint32_t i = 0; i < _in.size(); ++i) {
            const Input& in = _in[i];
            InputFile f(in);
            // As many of the file's slices as the buffer takes, in one read.
            std::vector<struct iovec> iov;
            for (uint64_t s = 0; s < in.slices;) {
                if (fill.slots.empty()) wait_free();
                iov.clear();
                for (; s < in.slices && fill.slots.size() < _K && iov.size() < kMaxIov; ++s) {
                    uint8_t* slot = data + ((seq % kRing) * _K + fill.slots.size()) * _P;
                    const uint64_t off = s * _S;
                    const uint64_t len = std::min<uint64_t>(_S, in.size - off);
                    std::memset(slot + len, 0, _P - len);
                    iov.push_back({slot, len});
                    fill.slots.push_back(Slot{i, in.first_slice + s, off, len});
                    fill.bytes += len;
                }
                f.read_exact(iov);
                if (fill.slots.size() == _K) publish();
            }
            f.check_end();
        }
        publish();
    }

    // Waits for batch `seq`; false when there are no more. Every worker takes every published
    // batch, also when the pass is being stopped: they meet at a barrier in each.
    bool next_batch(PassState& st, uint64_t seq, unsigned member) {
        std::unique_lock lk(st.mu);
        while (st.published <= seq && !st.last) {
            if (member != 0) {
                st.cv_work.wait(lk);
                continue;
            }
            st.cv_work.wait_for(lk, kTick);
            lk.unlock();
            tick(st, member);
            lk.lock();
        }
        return st.published > seq;
    }

    void batch_done(PassState& st, Batch& b, double units) {
        std::lock_guard lk(st.mu);
        st.units += units;
        if (--b.left == 0) st.cv_free.notify_all();
    }

    void fail(PassState& st, const std::string& what) {
        {
            std::lock_guard lk(st.mu);
            if (st.error.empty()) st.error = what;
        }
        st.cv_free.notify_all();
    }

    // Files are dealt out to the hashers: a whole-file hash is sequential.
    void file_hasher(Pass& p, unsigned h, unsigned member) {
        PassState& st = p.st;
        try {
            Md5 whole, head;
            for (uint64_t seq = 0; next_batch(st, seq, member); ++seq) {
                Batch& b = st.ring[seq % kRing];
                for (size_t k = 0; k < b.slots.size(); ++k) {
                    const Slot& s = b.slots[k];
                    if (s.input % p.hashers != h) continue;
                    const uint8_t* d = p.data.get() + ((seq % kRing) * _K + k) * _P;
                    whole.update(d, s.len);
                    if (s.offset < kHash16k) head.update(d, std::min<uint64_t>(s.len, kHash16k - s.offset));
                    Input& in = _in[s.input];
                    if (s.offset + s.len == in.size) {
                        in.hash = whole.digest();
                        if (head.digest() != in.hash16k) fail(st, "input changed while being read: " + in.path);
                    }
                }
                batch_done(st, b, 0);
                tick(st, member);
            }
        } catch (const std::exception& e) {
            fail(st, e.what());
        }
    }

    template <class F>
    void guarded(PassState& st, F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            fail(st, e.what());
        } catch (...) {
            fail(st, "unexpected failure in a worker thread");
        }
    }

    void worker(Pass& p, uint8_t* scratch, unsigned member) {
        PassState& st = p.st;
        const uint64_t stripes = (_P + kStripe - 1) / kStripe;
        for (uint64_t seq = 0; next_batch(st, seq, member); ++seq) {
            Batch& b = st.ring[seq % kRing];
            const uint8_t* base = p.data.get() + (seq % kRing) * _K * _P;
            uint8_t* tab = p.tables.get() + (seq % kRing) * uint64_t{_K} * p.count * kTableSize;
            prepare_factors(p, b, tab);
            // Then stripes of every slice into all recovery slices, and (first pass) slice hashes.
            const size_t n = b.slots.size();
            const uint64_t mul_tasks = p.count ? stripes : 0;
            const uint64_t tasks = mul_tasks + (p.first ? n : 0);
            double units = 0;
            for (uint64_t t; (t = b.next.fetch_add(1)) < tasks;) {
                if (t >= mul_tasks) {
                    guarded(st, [&] { hash_slice(b.slots[t - mul_tasks], base + (t - mul_tasks) * _P); });
                } else {
                    // The previous batch's worker on this stripe (every task of that batch was
                    // taken before this one) may still be at it.
                    for (uint64_t v; (v = p.folded[t].load(std::memory_order_acquire)) != seq;) p.folded[t].wait(v);
                    // A failed stripe is reported and still counted as folded, so nobody waits for it.
                    guarded(st, [&] { units += multiply_stripe(p, b, base, tab, t, scratch); });
                    p.folded[t].store(seq + 1, std::memory_order_release);
                    p.folded[t].notify_all();
                }
                tick(st, member);
            }
            batch_done(st, b, units);
        }
    }

    // The batch's factors, prepared for the kernel, a run of them per task. A failed task is
    // reported and still counted as done, so nobody waits for it.
    void prepare_factors(Pass& p, Batch& b, uint8_t* tab) {
        const size_t n = b.slots.size();
        const uint64_t pairs = uint64_t{n} * p.count;
        const uint64_t prep_tasks = (pairs + kPrepTask - 1) / kPrepTask;
        for (uint64_t t; (t = b.prep_next.fetch_add(1)) < prep_tasks;) {
            guarded(p.st, [&] {
                for (uint64_t q = t * kPrepTask; q < std::min(pairs, (t + 1) * kPrepTask); ++q) {
                    const uint32_t r = static_cast<uint32_t>(q / n);
                    const size_t k = q % n;
                    _kernel->prepare(gf16::coefficient(_logs[b.slots[k].slice], p.e0 + r),
                                     tab + (uint64_t{r} * _K + k) * kTableSize);
                }
            });
            if (b.prep_done.fetch_add(1) + 1 == prep_tasks) b.prep_done.notify_all();
        }
        for (uint64_t d; (d = b.prep_done.load()) < prep_tasks;) b.prep_done.wait(d);
    }

    void hash_slice(const Slot& s, const uint8_t* d) {
        SliceCheck& c = _checks[s.slice];
        c.md5 = md5_of(d, _S);
        c.crc = crc32_update(0, d, _S);
    }

    // Stripe t of every slice of the batch into all recovery slices; returns the work done, in
    // progress units.
    double multiply_stripe(Pass& p, const Batch& b, const uint8_t* base, const uint8_t* tab, uint64_t t,
                           uint8_t* scratch) {
        const size_t n = b.slots.size();
        const uint64_t off = t * kStripe;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kStripe, _P - off));
        const uint8_t* src[kGroup];
        for (size_t g = 0; g < n; g += kGroup) {
            const unsigned gn = static_cast<unsigned>(std::min<size_t>(kGroup, n - g));
            for (unsigned k = 0; k < gn; ++k) {
                uint8_t* s = scratch + k * kStripe;
                to_split(s, base + (g + k) * _P + off, len);
                src[k] = s;
            }
            for (uint32_t r = 0; r < p.count; ++r) {
                _kernel->muladd(p.rec.get() + uint64_t{r} * _P + off, src, tab + (uint64_t{r} * _K + g) * kTableSize,
                                gn, len);
            }
        }
        return static_cast<double>(b.bytes) * p.count * static_cast<double>(len) / static_cast<double>(_P);
    }

    // The recovery slices of a pass back to the standard layout, hashed and written, by no more
    // members at a time than there are workers.
    void finish_recovery(uint32_t e0, uint32_t count, uint8_t* rec) {
        std::atomic<uint32_t> next{0};
        try {
            _team->for_each(std::min<unsigned>(_threads, count), [&](size_t, unsigned) {
                try {
                    for (uint32_t r; (r = next.fetch_add(1)) < count;) finish_slice(e0 + r, rec + uint64_t{r} * _P);
                } catch (...) {
                    next.store(count);  // the others take no more
                    throw;
                }
            });
        } catch (const Par2Error&) {
            throw;
        } catch (const std::exception& e) {
            throw Par2Error(e.what());
        }
    }

    // Recovery slice `e` (at d) back to the standard layout, hashed into its packet and written.
    void finish_slice(uint32_t e, uint8_t* d) {
        from_split(d, d, _P);
        std::string head(kMagic, 8);
        put_le(head, recovery_packet_size(), 8);
        head.append(16, '\0');
        head.append(reinterpret_cast<const char*>(_set_id.data()), 16);
        head.append(kTypeRecovery, 16);
        put_le(head, e, 4);
        Md5 md5;
        md5.update(head.data() + 32, head.size() - 32);
        md5.update(d, _S);
        const Hash h = md5.digest();
        std::memcpy(head.data() + 16, h.data(), 16);
        size_t v = 0;
        while (v + 1 < _vol_first.size() && _vol_first[v + 1] <= e) ++v;
        struct iovec iov[2] = {{head.data(), head.size()}, {d, _S}};
        _out->write_at(v + 1, (e - _vol_first[v]) * recovery_packet_size(), iov, 2);
    }

    const CreateOptions& _o;
    std::vector<Input> _in;
    const Kernel* _kernel = nullptr;
    uint64_t _S = 0, _P = 0, _N = 0, _bytes = 0;
    uint32_t _R = 0, _per_pass = 1;
    unsigned _threads = 1, _hashers = 1, _K = 1;
    std::vector<uint32_t> _logs;
    std::vector<SliceCheck> _checks;
    std::vector<uint32_t> _vol_first;
    Hash _set_id{};
    uint64_t _critical_size = 0;
    double _done_units = 0, _total_units = 1;
    OutputSet* _out = nullptr;
    WorkerTeam* _team = nullptr;
    std::vector<Buffer> _scratch;  // one per worker
    std::chrono::steady_clock::time_point _last_tick{};
    Plan _plan;
};

}  // namespace

std::vector<uint32_t> recovery_file_counts(uint32_t recovery_count, SliceDist dist) {
    std::vector<uint32_t> pow2;
    for (uint32_t left = recovery_count, n = 1; left > 0; n = std::min<uint32_t>(n * 2, 1u << 30)) {
        pow2.push_back(std::min(n, left));
        left -= pow2.back();
    }
    if (dist == SliceDist::Pow2) return pow2;
    const uint32_t files = static_cast<uint32_t>(pow2.size());
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < files; ++i) out.push_back(recovery_count / files + (i < recovery_count % files ? 1 : 0));
    return out;
}

std::vector<std::string> set_file_names(const std::string& out, const std::vector<uint32_t>& counts) {
    std::vector<std::string> names = {out + ".par2"};
    uint32_t total = 0;
    for (uint32_t c : counts) total += c;
    const int width = static_cast<int>(std::to_string(total).size());
    uint32_t first = 0;
    for (uint32_t c : counts) {
        char buf[64];
        std::snprintf(buf, sizeof buf, ".vol%0*u+%0*u.par2", width, first, width, c);
        names.push_back(out + buf);
        first += c;
    }
    return names;
}

std::vector<std::string> create_set(const CreateOptions& o) {
    if (o.slice_size == 0 || o.slice_size % 4 != 0) throw Par2Error("the slice size must be a positive multiple of 4");
    if (o.files.empty()) throw Par2Error("no input files given");
    Creator c(o, look_at_inputs(o));
    if (o.on_plan) o.on_plan(c.plan());
    return c.run();
}

}  // namespace nimbex::par2
