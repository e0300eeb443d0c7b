// Pipelined segment fetch: one coroutine per NNTP connection on the download thread's own
// io_context; segments are decoded, checked and written into their files as they arrive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/core/logging_manager.h"
#include "src/engine/nntp_transport.h"
#include "src/engine/usenet_downloader.h"
#include "src/engine/yenc_decoder.h"
#include "src/utils/os_error.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

constexpr size_t PIPE = 20;
// A segment the server answered this many times without delivering it (an error reply, or its
// article cut off after the status line) is given up. A connection that fails before the server
// says anything about a segment is no answer about it: the segment waits for a working connection.
constexpr int kMaxItemAttempts = 5;
constexpr int kReceiveBuffer = 1 << 20;
constexpr long long kMaxFileSize = 1LL << 40;

struct LineResult {
    std::error_code ec;
    std::string text;
};

// Awaits one callback-style transport operation. The completion is posted, so a result that is
// already buffered never resumes the coroutine inside the transport's own call. These helpers are
// plain functions (not coroutines) and capture only pointers and trivial values.
template <class Start>
auto await_line(asio::io_context* io, Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(LineResult)>(
        [io, start](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            start([io, h](std::error_code ec, std::string s) {
                asio::post(*io, [h, r = LineResult{ec, std::move(s)}]() mutable { std::move(*h)(std::move(r)); });
            });
        },
        asio::use_awaitable);
}

// Opens the session; the awaited text is empty on success, else the error's text, and
// `refused` tells a server's refusal from a broken socket.
struct OpenResult {
    std::string error;
    bool refused = false;
};

using nntp::error_text;
using nntp::is_refusal;

auto await_open(asio::io_context* io, nntp::NntpStream* stream, const nntp::ServerParams* params,
                const nntp::Timeouts* t) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(OpenResult)>(
        [io, stream, params, t](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            stream->async_open(*params, *t, [io, h](std::exception_ptr e) {
                OpenResult r;
                if (e) {
                    r.error = error_text(e);
                    r.refused = is_refusal(e);
                }
                asio::post(*io, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
            });
        },
        asio::use_awaitable);
}

// Decoding, the CRC check and the file writes run on a few threads of their own, so the network
// loop only moves bytes. The queue is short: a full queue holds the loop back (memory stays bounded).
//
// A file is written by one of the threads at a time: a thread whose segment belongs to a file
// another thread is writing hands the decoded segment over to that writer and goes on decoding.
// Several threads writing one file at once would queue on the file system's per-file lock, which
// costs more processor time than the writes. Different files are written side by side.
class DecodePool {
public:
    struct Job {
        size_t file;
        size_t segment_index;
        long long number;
        std::string body;
    };
    struct Outcome {
        enum class Kind { Stored, NoYenc, CrcMismatch, DiskFull, Error } kind;
        size_t file;
        long long number;
        long long bytes = 0;
        std::string error;
    };

    DecodePool(SegmentSink& sink, bool crc_check, unsigned threads) : _sink(sink), _crc_check(crc_check) {
        _max_queued = 2 * threads;
        _max_spare = _max_queued + threads;
        _max_handed = threads;
        for (unsigned t = 0; t < threads; ++t) _threads.emplace_back([this] { run(); });
    }
    ~DecodePool() { finish(); }

    void submit(Job job) {
        std::unique_lock lk(_m);
        _space.wait(lk, [&] { return _jobs.size() < _max_queued; });
        _jobs.push_back(std::move(job));
        _work.notify_one();
    }
    // A spent body buffer for the next read (empty when none is left): reusing warm memory
    // spares the network loop the page faults of a fresh allocation per article.
    std::string spare() {
        std::lock_guard lk(_m);
        if (_spare.empty()) return {};
        std::string s = std::move(_spare.back());
        _spare.pop_back();
        return s;
    }
    std::vector<Outcome> take() {
        std::lock_guard lk(_m);
        std::vector<Outcome> out;
        out.swap(_outcomes);
        return out;
    }
    // Returns once every job is decoded and every segment written.
    void finish() {
        {
            std::lock_guard lk(_m);
            _closed = true;
        }
        _work.notify_all();
        for (auto& t : _threads)
            if (t.joinable()) t.join();
        _threads.clear();
    }

private:
    // A decoded segment on its way to its file.
    struct Write {
        size_t file;
        size_t segment_index;
        long long number;
        std::string data;
        std::optional<long long> begin, file_size;
    };

    void run() {
        std::string decoded;
        YencMeta meta;
        for (;;) {
            Job job;
            {
                std::unique_lock lk(_m);
                _work.wait(lk, [&] { return _closed || !_jobs.empty(); });
                if (_jobs.empty()) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            _space.notify_one();
            Outcome o{Outcome::Kind::Stored, job.file, job.number, 0, {}};
            bool to_write = false;
            guarded(o, [&] {
                bool ok = decode_article_into(job.body, decoded, meta, false);
                if (!meta.has_begin) {
                    o.kind = Outcome::Kind::NoYenc;
                } else if (!ok && _crc_check) {
                    o.kind = Outcome::Kind::CrcMismatch;
                } else {
                    to_write = true;
                }
            });
            {
                std::lock_guard lk(_m);
                if (!to_write) _outcomes.push_back(std::move(o));
                // Bounded in number and size, so the list never holds much memory.
                if (_spare.size() < _max_spare && job.body.capacity() <= kMaxSpareBytes)
                    _spare.push_back(std::move(job.body));
            }
            if (to_write) {
                Write w{job.file, job.segment_index, job.number, std::move(decoded), meta.begin, meta.size};
                write(std::move(w), decoded);
            }
        }
    }

    // Writes `w` and whatever is handed over for its file meanwhile, or hands `w` over to the thread
    // that writes its file. `next` gets a buffer to decode into (the spent one, or a spare).
    void write(Write w, std::string& next) {
        {
            std::unique_lock lk(_m);
            // The file's writer may finish while this thread waits for room: then this one writes.
            for (;;) {
                auto it = _writing.find(w.file);
                if (it == _writing.end()) break;
                if (_handed < _max_handed) {
                    it->second.push_back(std::move(w));
                    ++_handed;
                    next = take_spare_out();
                    return;
                }
                _handed_room.wait(lk);
            }
            _writing.try_emplace(w.file);
        }
        for (;;) {
            Outcome o = store(w);
            std::lock_guard lk(_m);
            _outcomes.push_back(std::move(o));
            auto it = _writing.find(w.file);
            if (it->second.empty()) {
                _writing.erase(it);
                next = std::move(w.data);
                _handed_room.notify_all();
                return;
            }
            if (_spare_out.size() < _max_spare && w.data.capacity() <= kMaxSpareBytes)
                _spare_out.push_back(std::move(w.data));
            w = std::move(it->second.front());
            it->second.pop_front();
            --_handed;
            _handed_room.notify_all();
        }
    }

    // Runs `step`; an error it raises becomes the outcome's kind and text.
    template <class Step>
    static void guarded(Outcome& o, const Step& step) noexcept {
        try {
            step();
        } catch (const OsError& e) {
            // A full disk is no damage to the article.
            o.kind = e.disk_full() ? Outcome::Kind::DiskFull : Outcome::Kind::Error;
            o.error = e.what();
        } catch (const std::exception& e) {
            o.kind = Outcome::Kind::Error;
            o.error = e.what();
        } catch (...) {
            o.kind = Outcome::Kind::Error;
            o.error = "unknown error";
        }
    }

    // Never throws: the file's writer goes on with what is handed over.
    Outcome store(const Write& w) noexcept {
        Outcome o{Outcome::Kind::Stored, w.file, w.number, 0, {}};
        guarded(o, [&] {
            _sink.store(w.file, w.segment_index, w.data, w.begin, w.file_size);
            o.bytes = static_cast<long long>(w.data.size());
        });
        return o;
    }

    // With _m held.
    std::string take_spare_out() {
        if (_spare_out.empty()) return {};
        std::string s = std::move(_spare_out.back());
        _spare_out.pop_back();
        return s;
    }

    SegmentSink& _sink;
    bool _crc_check;
    static constexpr size_t kMaxSpareBytes = 16u << 20;
    size_t _max_queued;
    size_t _max_spare;
    size_t _max_handed;  // segments waiting for their file's writer, over all files
    std::mutex _m;
    std::condition_variable _work, _space, _handed_room;
    std::deque<Job> _jobs;
    std::vector<Outcome> _outcomes;
    std::vector<std::string> _spare;      // body buffers for the network loop
    std::vector<std::string> _spare_out;  // decode buffers
    // The files being written, each with the segments handed over to its writer.
    std::map<size_t, std::deque<Write>> _writing;
    size_t _handed = 0;
    bool _closed = false;
    std::vector<std::thread> _threads;
};

}  // namespace

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- SegmentSink ------------------------------------------------------------------------------

SegmentSink::~SegmentSink() { close_all(); }

size_t SegmentSink::add_file(fs::path path, std::string name, size_t expected, long long nzb_bytes) {
    File f;
    f.path = std::move(path);
    f.name = std::move(name);
    f.expected = expected;
    f.nzb_bytes = nzb_bytes;
    f.stored.assign(expected, false);
    f.spans.assign(expected, {0, 0});
    _files.push_back(std::move(f));
    _writers.push_back(0);
    return _files.size() - 1;
}

void SegmentSink::close_all() {
    std::lock_guard lk(_m);
    for (auto& f : _files) {
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
    }
}

void SegmentSink::store(size_t file, size_t segment_index, std::string_view data, std::optional<long long> begin,
                        std::optional<long long> file_size) {
    const auto len = static_cast<long long>(data.size());
    long long offset = 0;
    int fd = -1;
    fs::path path;
    {
        std::lock_guard lk(_m);
        File& f = _files.at(file);
        if (segment_index >= f.expected) throw std::out_of_range("segment index");
        if (begin) {
            if (*begin < 1) throw std::runtime_error("yEnc begin offset below 1");
            offset = *begin - 1;
        } else if (f.expected != 1) {
            throw std::runtime_error("yEnc part without begin offset in a multi-part file");
        }
        if (file_size && (*file_size < 0 || *file_size > kMaxFileSize || offset + len > *file_size))
            throw std::runtime_error("yEnc part lies beyond the announced file size");
        // The announced size is believed only when the NZB agrees and every part says the same.
        if (file_size && f.size >= 0 && *file_size != f.size)
            throw std::runtime_error("yEnc parts of one file announce different sizes");
        if (file_size && f.size < 0 && !yenc_size_agrees(*file_size, f.nzb_bytes, f.expected))
            throw std::runtime_error(
                fmt::format("yEnc size {} disagrees with the NZB's {} bytes", *file_size, f.nzb_bytes));
        if (offset + len > kMaxFileSize) throw std::runtime_error("yEnc part offset too large");
        // No article holds more than one data block: a part placed beyond what the file's articles
        // can hold would only make a sparse giant.
        if (static_cast<unsigned long long>(offset + len) > f.expected * nntp::NntpStream::kMaxBody)
            throw std::runtime_error("yEnc part lies beyond what the file's articles can hold");
        if (f.fd < 0) {
            // Created on the first segment; O_NOFOLLOW: a link planted in the folder is not written through.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (f.written ? 0 : O_TRUNC);
            f.fd = ::open(f.path.c_str(), flags, 0644);
            if (f.fd < 0) throw OsError::from_errno(f.path);
            f.written = true;
        }
        // The announced size is only remembered: the file holds what arrived, each part at its
        // place, and never grows to a size nobody delivered (a refused or failed download leaves
        // no sparse giant behind).
        if (file_size && f.size < *file_size) f.size = *file_size;
        fd = f.fd;
        path = f.path;
        ++_writers[file];
    }
    const char* p = data.data();
    size_t left = data.size();
    off_t pos = offset;
    int err = 0;
    while (left > 0) {
        ssize_t n = ::pwrite(fd, p, left, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
        pos += n;
    }
    std::lock_guard lk(_m);
    File& f = _files[file];
    --_writers[file];
    if (err) {
        errno = err;
        throw OsError::from_errno(path);
    }
    if (!f.stored[segment_index]) {
        f.stored[segment_index] = true;
        ++f.stored_count;
    }
    f.spans[segment_index] = {offset, len};
    if (f.stored_count == f.expected && f.fd >= 0 && _writers[file] == 0) {
        ::close(f.fd);
        f.fd = -1;
    }
}

bool SegmentSink::complete(size_t file) const {
    const File& f = _files[file];
    if (f.stored_count != f.expected) return false;
    std::vector<std::pair<long long, long long>> spans = f.spans;
    std::sort(spans.begin(), spans.end());
    long long covered = 0;
    for (const auto& [offset, len] : spans) {
        if (offset > covered) return false;  // a hole no part filled
        covered = std::max(covered, offset + len);
    }
    return f.size < 0 || covered >= f.size;
}

// ---- the fetch --------------------------------------------------------------------------------

namespace {

// What the connections of one fetch pass share. It all runs on the pass's one io_context thread,
// so nothing here takes a lock.
struct FetchPass {
    FetchPass(asio::io_context& io_, std::deque<FetchItem> items, SegmentSink& sink_, FetchState& state_,
              const Event& paused_, const Event& cancelled_, const FetchTimeouts& waits_, nntp::ServerParams params_,
              std::shared_ptr<asio::ssl::context> tls_, long long total_seg_, const ProgressFn& progress_cb_,
              bool crc_check, const std::function<bool()>& stop_check_)
        : io(io_), queue(std::move(items)), sink(sink_), state(state_), paused(paused_), cancelled(cancelled_),
          waits(waits_), params(std::move(params_)),
          timeouts{.connect = waits_.connect, .login = waits_.login, .reply = waits_.reply, .body = waits_.body},
          tls(std::move(tls_)), total_seg(total_seg_), progress_cb(progress_cb_), stop_check(stop_check_),
          pool(sink_, crc_check, std::min(4u, std::max(2u, std::thread::hardware_concurrency()) - 1)),
          watch_timer(io_) {}

    asio::io_context& io;
    std::deque<FetchItem> queue;
    SegmentSink& sink;
    FetchState& state;
    const Event& paused;
    const Event& cancelled;
    const FetchTimeouts& waits;
    const nntp::ServerParams params;
    const nntp::Timeouts timeouts;  // the session's share of `waits`
    const std::shared_ptr<asio::ssl::context> tls;
    const long long total_seg;
    const ProgressFn& progress_cb;
    const std::function<bool()>& stop_check;
    DecodePool pool;

    int connected = 0;
    // When the pass began, and when its first and its last connection became ready: a slow
    // set-up shows in the program log.
    const double started = monotonic_seconds();
    double first_ready = -1.0, last_ready = -1.0;
    int alive = 0;      // workers still running
    int in_flight = 0;  // batches being worked on: their items may still come back
    bool stopped = false;
    bool gave_up = false;
    std::vector<nntp::NntpStream*> opening;  // streams whose session set-up is under way
    // The last time a connection was known to work (or the fetch was paused): the bound on
    // waiting for the server runs from here.
    double last_alive = monotonic_seconds();
    asio::steady_timer watch_timer;
    // Every connection's stream: a cancel or a stop closes them, ending a read the server holds.
    std::vector<nntp::NntpStream*> streams;

    // Reconnecting: the attempts since a reconnect last worked, and the round of connections
    // waiting out the current pause (round 0: none is open).
    int attempt = 0;
    int rounds = 0;
    int round = 0;
    std::chrono::steady_clock::time_point round_at{};
    std::chrono::milliseconds round_pause{0};
    std::vector<int> round_members;
    std::string round_why;

    bool stop() {
        if (cancelled.is_set()) return true;
        if (!stopped && stop_check && stop_check()) stopped = true;
        return stopped;
    }
    bool finished() const { return queue.empty() && in_flight == 0; }
    bool over() { return gave_up || finished() || stop(); }
    void touch() { last_alive = monotonic_seconds(); }

    void give_up_all() {
        gave_up = true;
        const auto n = static_cast<long long>(queue.size());
        queue.clear();
        state.errors += n;
        state.lost += n;
        download_log().error("No connection to {}:{} for {} s: {} segment(s) given up", params.host, params.port,
                             fmt::format("{:.0f}", monotonic_seconds() - last_alive), n);
    }

    // The items of a broken batch from `from` on go back to the queue; with `count_attempt` the
    // first of them (whose article the server had begun to send) counts the failure against itself.
    void requeue(std::vector<FetchItem>& batch, size_t from, bool count_attempt) {
        for (size_t k = from; k < batch.size(); ++k) {
            FetchItem it = std::move(batch[k]);
            if (gave_up) {
                ++state.errors;
                ++state.lost;
                continue;
            }
            if (count_attempt && k == from && ++it.attempts >= kMaxItemAttempts) {
                ++state.errors;
                ++state.lost;
                download_log().warning("Seg {}: given up after its article broke off {} times", it.segment.number,
                                       it.attempts);
                continue;
            }
            queue.push_back(std::move(it));
        }
    }

    void report(long long nbytes, const std::string& name) {
        double now = monotonic_seconds();
        auto& samples = *state.samples;
        samples.emplace_back(now, nbytes);
        while (!samples.empty() && samples.front().first < now - 3.0) samples.pop_front();
        if (progress_cb && now - state.last_cb > 0.15) {
            long long wb = 0;
            for (const auto& s : samples) wb += s.second;
            double wt = samples.size() > 1 ? now - samples.front().first : 3.0;
            progress_cb(total_seg > 0 ? double(state.done) / double(total_seg) * 100.0 : 0.0,
                        double(wb) / std::max(wt, 0.1), name);
            state.last_cb = now;
        }
    }

    // Counts what the decode threads finished.
    void drain() {
        for (auto& o : pool.take()) {
            switch (o.kind) {
                case DecodePool::Outcome::Kind::Stored:
                    ++state.done;
                    state.bytes += o.bytes;
                    try {
                        report(o.bytes, sink.files()[o.file].name);
                    } catch (const std::exception& e) {
                        download_log().warning("Seg {}: {}", o.number, e.what());
                    }
                    break;
                case DecodePool::Outcome::Kind::NoYenc:
                    ++state.errors;
                    ++state.damaged;
                    download_log().warning("Seg {}: no yEnc data", o.number);
                    break;
                case DecodePool::Outcome::Kind::CrcMismatch:
                    state.crc_fail = state.crc_fail.value_or(0) + 1;
                    ++state.errors;
                    download_log().warning("CRC32 mismatch: {} seg {}", sink.files()[o.file].name, o.number);
                    break;
                case DecodePool::Outcome::Kind::DiskFull:
                    ++state.errors;
                    ++state.disk_full;
                    download_log().warning("Seg {}: disk full: {}", o.number, o.error);
                    break;
                case DecodePool::Outcome::Kind::Error:
                    ++state.errors;
                    ++state.damaged;
                    download_log().warning("Seg {}: {}", o.number, o.error);
                    break;
            }
        }
    }

    // After a failed connection: the connection waits out the pass's reconnect pause, which
    // doubles with every attempt that finds no working server (up to its maximum); then the bound
    // on waiting for the server (no working connection for the whole of it) gives the queue up.
    // The connections that fail together wait out one pause and make one attempt, logged once.
    asio::awaitable<void> reconnect_wait(int wid, const std::string& why, asio::steady_timer& timer) {
        std::error_code timer_ec;
        if (round == 0) {
            round = ++rounds;
            auto pause = waits.reconnect_pause;
            for (int k = 0; k < attempt && pause < waits.reconnect_pause_max; ++k) pause *= 2;
            round_pause = std::min(pause, waits.reconnect_pause_max);
            round_at = std::chrono::steady_clock::now() + round_pause;
            round_members.clear();
            ++attempt;
        }
        const int mine = round;
        round_members.push_back(wid);
        round_why = why;
        while (!over() && round == mine && std::chrono::steady_clock::now() < round_at) {
            timer.expires_after(std::min<std::chrono::steady_clock::duration>(round_at - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(100)));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
        }
        if (round == mine) {
            // The first of the round to wake names it; the others follow it without a line.
            round = 0;
            if (!over()) {
                std::sort(round_members.begin(), round_members.end());
                // A long wait for a server that is away must not look like a hang.
                download_log().warning("{}:{}: {} \u2014 reconnect attempt {} after {:.1f} s, connection(s) waiting: {}",
                                       params.host, params.port, round_why, attempt,
                                       std::chrono::duration<double>(round_pause).count(),
                                       fmt::join(round_members, ", "));
            }
        }
        if (!paused.is_set()) touch();
        if (!over() && monotonic_seconds() - last_alive >= std::chrono::duration<double>(waits.connection_wait).count())
            give_up_all();
    }

    // A connection that had failed got an answer from the server: the reconnect pause starts
    // short again.
    void reconnected() { attempt = 0; }

    // Ends set-ups that are no longer needed (the work is done, given up or stopped), so the
    // fetch does not wait out their time-outs.
    asio::awaitable<void> watch() {
        std::error_code timer_ec;
        while (alive > 0) {
            if (over())
                for (auto* s : opening) s->close();
            // A cancel or a stop does not wait for a read the server holds (a stall): the
            // connections close, and what they carried goes back to the queue.
            if (cancelled.is_set() || stopped)
                for (auto* s : streams) s->close();
            watch_timer.expires_after(std::chrono::milliseconds(100));
            co_await watch_timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
        }
    }

    // After the loop: the last outcomes, and what is still queued.
    void close() {
        pool.finish();
        drain();
        // What is still queued was never asked for: the fetch was stopped, or no connection was left.
        if (!queue.empty() && !cancelled.is_set()) {
            const auto n = static_cast<long long>(queue.size());
            state.errors += n;
            (stopped ? state.not_fetched : state.lost) += n;
            if (!stopped)
                download_log().error("No connection left to {}:{}: {} segment(s) not fetched", params.host, params.port,
                                     n);
        }
        sink.close_all();
    }
};

// One NNTP connection of a fetch pass: opens a session, sends the queue's segments in batches of
// pipelined BODY commands and reads their replies, and after a broken session pauses and opens a
// new one, until the work is over or the server refuses it.
class FetchWorker {
public:
    FetchWorker(FetchPass& pass, int wid) : _pass(pass), _wid(wid), _timer(pass.io) {
        // One stream, reused for the reconnects; it outlives the loop's cancelled operations.
        _stream = std::make_shared<nntp::NntpStream>(pass.io.get_executor(), pass.tls);
        _stream->set_receive_buffer(kReceiveBuffer);
        pass.streams.push_back(_stream.get());
    }

    asio::awaitable<void> run() {
        while (!_pass.over()) {
            if (!co_await open()) break;
            const bool broken = co_await session();
            _stream->close();
            if (!broken || _pass.over()) break;
            ++_failures;
            co_await _pass.reconnect_wait(_wid, "connection lost", _timer);
        }
    }

private:
    // How the exchange for one segment of a batch ended.
    enum class Reply {
        Answered,  // the segment is dealt with; the next one follows
        Broken,    // the article broke off after the server's status line: it goes back with an attempt counted
        Away,      // no answer about it (the connection failed first, or the server is going
                   // away for now): it goes back, nothing counts
        Oversize,  // given up here; the connection is out of step, the rest goes back
    };

    // Opens the session, pausing after a failure; false when the worker is to end (the work is
    // over, or the server refused it).
    asio::awaitable<bool> open() {
        nntp::NntpStream* sp = _stream.get();
        for (;;) {
            _pass.opening.push_back(sp);
            OpenResult opened = co_await await_open(&_pass.io, sp, &_pass.params, &_pass.timeouts);
            std::erase(_pass.opening, sp);
            if (opened.error.empty() && !opened.refused) break;
            sp->close();
            if (_pass.over()) co_return false;  // cut short: nothing is left to wait for
            if (opened.refused) {
                download_log().warning("Conn {}: {}", _wid, opened.error);
                co_return false;
            }
            ++_failures;
            co_await _pass.reconnect_wait(_wid, opened.error, _timer);
            if (_pass.over()) co_return false;
        }
        if (!_counted) {
            _counted = true;
            ++_pass.connected;
            _pass.last_ready = monotonic_seconds() - _pass.started;
            if (_pass.first_ready < 0) _pass.first_ready = _pass.last_ready;
        }
        co_return true;
    }

    // Batches until the work is over; true when the connection broke.
    asio::awaitable<bool> session() {
        std::error_code timer_ec;
        while (!_pass.stop()) {
            while (!_pass.paused.is_set() && !_pass.cancelled.is_set()) {
                _pass.touch();  // a pause does not count as waiting for the server
                _timer.expires_after(std::chrono::milliseconds(100));
                co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
            }
            _pass.drain();
            if (_pass.stop()) break;
            std::string commands;
            std::vector<FetchItem> batch = take_batch(commands);
            if (batch.empty()) {
                if (_pass.in_flight == 0 || _pass.gave_up) break;
                // Another connection may still hand items back.
                _timer.expires_after(std::chrono::milliseconds(100));
                co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
                continue;
            }
            ++_pass.in_flight;
            const bool broken = co_await exchange(batch, commands);
            --_pass.in_flight;
            if (broken) co_return true;
        }
        co_return false;
    }

    // Up to PIPE items from the queue, with their BODY commands in `commands`.
    std::vector<FetchItem> take_batch(std::string& commands) {
        std::vector<FetchItem> batch;
        auto& queue = _pass.queue;
        while (batch.size() < PIPE && !queue.empty()) {
            FetchItem it = std::move(queue.front());
            queue.pop_front();
            // A message-id from the NZB goes into a command only when it cannot change it.
            if (!nntp::is_valid_message_id(it.segment.message_id)) {
                ++_pass.state.errors;
                ++_pass.state.invalid_id;
                download_log().warning("Seg {}: invalid message-id refused", it.segment.number);
                continue;
            }
            commands += "BODY <" + it.segment.message_id + ">\r\n";
            batch.push_back(std::move(it));
        }
        return batch;
    }

    // Sends the batch's commands and reads the replies in order; true when the connection broke
    // (what was not dealt with is back in the queue then).
    asio::awaitable<bool> exchange(std::vector<FetchItem>& batch, const std::string& commands) {
        nntp::NntpStream* sp = _stream.get();
        const std::string* cmds = &commands;
        const auto reply_t = _pass.waits.reply;
        LineResult written = co_await await_line(&_pass.io, [sp, cmds, reply_t](auto cb) {
            sp->async_write({asio::buffer(*cmds)}, reply_t, [cb](std::error_code ec) { cb(ec, std::string()); });
        });
        if (written.ec) {
            download_log().warning("Worker {}: {}", _wid, written.ec.message());
            _pass.requeue(batch, 0, false);
            co_return true;
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            if (_pass.cancelled.is_set()) break;
            switch (co_await fetch_one(batch[i])) {
                case Reply::Answered:
                    continue;
                case Reply::Broken:
                    _pass.requeue(batch, i, true);
                    co_return true;
                case Reply::Away:
                    _pass.requeue(batch, i, false);
                    co_return true;
                case Reply::Oversize:
                    _pass.requeue(batch, i + 1, false);
                    co_return true;
            }
        }
        co_return false;
    }

    // Reads the reply to one BODY command, and the article when it comes.
    asio::awaitable<Reply> fetch_one(const FetchItem& it) {
        nntp::NntpStream* sp = _stream.get();
        auto& state = _pass.state;
        const auto reply_t = _pass.waits.reply, body_t = _pass.waits.body;
        LineResult line = co_await await_line(&_pass.io, [sp, reply_t](auto cb) { sp->async_read_line(reply_t, cb); });
        if (line.ec) {
            // A dead connection (an outage while it sat idle, a cancel) says nothing about the article.
            download_log().warning("Seg {}: {}", it.segment.number, line.ec.message());
            co_return Reply::Away;
        }
        auto code = nntp::reply_code(line.text);
        if (code != 400) {
            // The server answers: it is there, whatever the answer.
            _pass.touch();
            if (_failures > 0) _pass.reconnected();
            _failures = 0;
        }
        if (code == 222 || code == 220) {
            // The NZB's size of the segment sizes the buffer and the reads.
            std::string storage = _pass.pool.spare();
            std::string* st = &storage;
            const size_t hint = it.segment.bytes > 0 ? static_cast<size_t>(it.segment.bytes) : 0;
            LineResult body = co_await await_line(&_pass.io, [sp, body_t, st, hint](auto cb) {
                sp->async_read_body(body_t, std::move(*st), hint, cb);
            });
            if (body.ec == asio::error::message_size) {
                // Too large to be an article: the segment is given up, the connection (out of
                // step now) is replaced.
                ++state.errors;
                ++state.damaged;
                download_log().warning("Seg {}: article body over the limit", it.segment.number);
                co_return Reply::Oversize;
            }
            if (body.ec) {
                download_log().warning("Seg {}: {}", it.segment.number, body.ec.message());
                co_return Reply::Broken;
            }
            _pass.touch();
            _pass.pool.submit({it.file, it.segment_index, it.segment.number, std::move(body.text)});
            _pass.drain();
        } else if (code == 400) {
            // The server is going away for now: everything goes back, nothing counts.
            download_log().warning("Worker {}: {}", _wid, line.text);
            co_return Reply::Away;
        } else if (code == 423 || code == 430) {
            ++state.errors;  // no such article
            ++state.not_found;
        } else {
            // Any other answer (502, 480, 503, ...) fails this article on this connection only:
            // the reply is one line, the pipeline stays in step, and the article gets another
            // attempt, maybe on another connection.
            FetchItem again = it;
            if (++again.attempts >= kMaxItemAttempts) {
                ++state.errors;
                ++state.refused;
                state.refused_reply = line.text.substr(0, 80);
                download_log().warning("Seg {}: given up after {} attempts: {}", it.segment.number, again.attempts,
                                       line.text);
            } else {
                download_log().debug("Seg {}: {} (attempt {})", it.segment.number, line.text, again.attempts);
                _pass.queue.push_back(std::move(again));
            }
        }
        co_return Reply::Answered;
    }

    FetchPass& _pass;
    const int _wid;
    int _failures = 0;  // set-ups and sessions in a row that ended without a reply
    bool _counted = false;
    asio::steady_timer _timer;
    std::shared_ptr<nntp::NntpStream> _stream;
};

}  // namespace

void UsenetDownloader::_fetch_all(std::deque<FetchItem> queue, SegmentSink& sink, const std::string& host, int port,
                                  bool use_ssl, const std::string& uname, const std::string& pw, int nconn,
                                  long long total_seg, FetchState& state, const ProgressFn& progress_cb,
                                  const LogFn& log, bool crc_check, const std::function<bool()>& stop_check) {
    asio::io_context io(1);
    std::shared_ptr<asio::ssl::context> tls;
    if (use_ssl) tls = _tls_ctx ? _tls_ctx : nntp::default_client_context();
    FetchPass pass(io, std::move(queue), sink, state, _paused, _cancelled, _timeouts,
                   nntp::ServerParams{host, static_cast<uint16_t>(port), uname, pw, use_ssl}, std::move(tls), total_seg,
                   progress_cb, crc_check, stop_check);
    // The workers outlive the loop, which runs out their cancelled operations.
    std::deque<FetchWorker> workers;
    for (int wid = 0; wid < nconn; ++wid) {
        ++pass.alive;
        FetchWorker& worker = workers.emplace_back(pass, wid);
        asio::co_spawn(io, worker.run(), [wid, &pass](std::exception_ptr e) {
            if (--pass.alive == 0) pass.watch_timer.cancel();  // the last worker ends the watch at once
            if (e) download_log().warning("Worker {}: {}", wid, error_text(e));
        });
    }
    if (pass.alive > 0) asio::co_spawn(io, pass.watch(), asio::detached);
    io.run();
    pass.close();
    if (pass.connected > 0)
        download_log().info("Connections to {}:{}: {}/{} ready, the first after {:.2f} s, the last after {:.2f} s", host,
                            port, pass.connected, nconn, pass.first_ready, pass.last_ready);
    // Not a single connection is a failure, not a result to tick off.
    log(fmt::format("{} {}/{} Verbindungen.", pass.connected > 0 ? "✅" : "❌", pass.connected, std::max(nconn, 0)));
}

// ---- run log ----------------------------------------------------------------------------------

std::string missing_segments_line(const FetchState& state, long long missing, long long total,
                                  const TranslateFn& translate) {
    if (missing <= 0) return {};
    auto tr = [&](const std::string& key, const Json& values) {
        if (translate) return translate(key, values);
        return key + " " + values.dump();
    };
    struct Reason {
        const char* key;
        long long count;
    };
    long long named = 0;
    std::vector<Reason> reasons = {{"download.missing.not_found", state.not_found},
                                   {"download.missing.lost", state.lost},
                                   {"download.missing.crc", state.crc_fail.value_or(0)},
                                   {"download.missing.refused", state.refused},
                                   {"download.missing.damaged", state.damaged},
                                   {"download.missing.disk_full", state.disk_full},
                                   {"download.missing.invalid_id", state.invalid_id},
                                   {"download.missing.not_fetched", state.not_fetched}};
    for (const auto& r : reasons) named += r.count;
    // Whatever the counters do not explain was not fetched.
    if (named < missing) reasons.back().count += missing - named;
    std::string why;
    for (const auto& r : reasons) {
        if (r.count <= 0) continue;
        if (!why.empty()) why += ", ";
        Json values{{"count", r.count}};
        if (std::string_view(r.key) == "download.missing.refused") values["reply"] = state.refused_reply;
        why += tr(r.key, values);
    }
    return tr("download.segments_missing", Json{{"missing", missing}, {"total", total}, {"reasons", why}});
}

}  // namespace nimbex
