// Pipelined segment fetch: one coroutine per NNTP connection on the download thread's own
// io_context; segments are decoded, checked and written into their files as they arrive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/nntp_transport.h"
#include "src/engine/usenet_downloader.h"
#include "src/engine/yenc_decoder.h"
#include "src/utils/os_error.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

constexpr size_t PIPE = 20;
constexpr int kMaxItemAttempts = 3;       // connection failures one segment may go through
constexpr int kMaxConnectionFailures = 3;  // consecutive failures without progress per worker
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

std::string error_text(const std::exception_ptr& e);
bool is_refusal(const std::exception_ptr& e);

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

std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// A refusal by the server (greeting, log-in, reply kinds) ends the worker; a broken socket may
// be tried again.
bool is_refusal(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const nntp::NntpConnectionError&) {
        return false;
    } catch (...) {
        return true;
    }
}

// Decoding, the CRC check and the file writes run on a few threads of their own, so the network
// loop only moves bytes. The queue is short: a full queue holds the loop back (memory stays bounded).
class DecodePool {
public:
    struct Job {
        size_t file;
        size_t segment_index;
        long long number;
        std::string body;
    };
    struct Outcome {
        enum class Kind { Stored, NoYenc, CrcMismatch, Error } kind;
        size_t file;
        long long number;
        long long bytes = 0;
        std::string error;
    };

    DecodePool(SegmentSink& sink, bool crc_check, unsigned threads) : _sink(sink), _crc_check(crc_check) {
        _max_queued = 2 * threads;
        _max_spare = _max_queued + threads;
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
            try {
                bool ok = decode_article_into(job.body, decoded, meta, false);
                if (!meta.has_begin) {
                    o.kind = Outcome::Kind::NoYenc;
                } else if (!ok && _crc_check) {
                    o.kind = Outcome::Kind::CrcMismatch;
                } else {
                    _sink.store(job.file, job.segment_index, decoded, meta.begin, meta.size);
                    o.bytes = static_cast<long long>(decoded.size());
                }
            } catch (const std::exception& e) {
                o.kind = Outcome::Kind::Error;
                o.error = e.what();
            } catch (...) {
                o.kind = Outcome::Kind::Error;
                o.error = "unknown error";
            }
            std::lock_guard lk(_m);
            _outcomes.push_back(std::move(o));
            // Bounded in number and size, so the list never holds much memory.
            if (_spare.size() < _max_spare && job.body.capacity() <= kMaxSpareBytes) _spare.push_back(std::move(job.body));
        }
    }

    SegmentSink& _sink;
    bool _crc_check;
    static constexpr size_t kMaxSpareBytes = 16u << 20;
    size_t _max_queued;
    size_t _max_spare;
    std::mutex _m;
    std::condition_variable _work, _space;
    std::deque<Job> _jobs;
    std::vector<Outcome> _outcomes;
    std::vector<std::string> _spare;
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
        if (f.fd < 0) {
            // Created on the first segment; O_NOFOLLOW: a link planted in the folder is not written through.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (f.written ? 0 : O_TRUNC);
            f.fd = ::open(f.path.c_str(), flags, 0644);
            if (f.fd < 0) throw OsError::from_errno(f.path);
            f.written = true;
        }
        if (file_size && f.size < *file_size) {
            // The announced size makes room: a segment that never arrives leaves a hole in place.
            if (::ftruncate(f.fd, *file_size) != 0) throw OsError::from_errno(f.path);
            f.size = *file_size;
        }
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

void UsenetDownloader::_fetch_all(std::deque<FetchItem> queue, SegmentSink& sink, const std::string& host, int port,
                                  bool use_ssl, const std::string& uname, const std::string& pw, int nconn,
                                  long long total_seg, FetchState& state, const ProgressFn& progress_cb,
                                  const LogFn& log, bool crc_check, const std::function<bool()>& stop_check) {
    asio::io_context io(1);
    auto ex = io.get_executor();
    // Closed streams stay alive until the loop has run out their cancelled operations.
    std::vector<std::shared_ptr<nntp::NntpStream>> closed_streams;
    std::shared_ptr<asio::ssl::context> tls;
    if (use_ssl) tls = _tls_ctx ? _tls_ctx : nntp::default_client_context();

    const nntp::ServerParams params{host, static_cast<uint16_t>(port), uname, pw, use_ssl};
    nntp::Timeouts timeouts;
    timeouts.connect = _timeouts.connect;
    timeouts.reply = _timeouts.reply;
    timeouts.body = _timeouts.body;

    int connected = 0;
    int in_flight = 0;  // batches being worked on: their items may still come back
    bool stopped = false;
    auto stop = [&] {
        if (_cancelled.is_set()) return true;
        if (!stopped && stop_check && stop_check()) stopped = true;
        return stopped;
    };
    auto requeue = [&](std::vector<FetchItem>& batch, size_t from, bool count_attempt) {
        for (size_t k = from; k < batch.size(); ++k) {
            FetchItem it = std::move(batch[k]);
            if (count_attempt && k == from && ++it.attempts >= kMaxItemAttempts) {
                ++state.errors;
                download_log().warning("Seg {}: given up after {} connection failures", it.segment.number, it.attempts);
                continue;
            }
            queue.push_back(std::move(it));
        }
    };
    auto report = [&](long long nbytes, const std::string& name) {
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
    };
    const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    DecodePool pool(sink, crc_check, std::min(4u, hw - 1));
    auto drain = [&] {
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
                    download_log().warning("Seg {}: no yEnc data", o.number);
                    break;
                case DecodePool::Outcome::Kind::CrcMismatch:
                    state.crc_fail = state.crc_fail.value_or(0) + 1;
                    ++state.errors;
                    download_log().warning("CRC32 mismatch: {} seg {}", sink.files()[o.file].name, o.number);
                    break;
                case DecodePool::Outcome::Kind::Error:
                    ++state.errors;
                    download_log().warning("Seg {}: {}", o.number, o.error);
                    break;
            }
        }
    };

    auto worker = [&](int wid) -> asio::awaitable<void> {
        int failures = 0;
        bool counted = false;
        asio::steady_timer timer(io);
        std::error_code timer_ec;
        while (!stop()) {
            if (queue.empty() && in_flight == 0) break;
            auto stream = std::make_shared<nntp::NntpStream>(ex, tls);
            closed_streams.push_back(stream);
            OpenResult opened = co_await await_open(&io, stream.get(), &params, &timeouts);
            if (!opened.error.empty() || opened.refused) {
                stream->close();
                download_log().warning("Conn {}: {}", wid, opened.error);
                if (opened.refused || ++failures >= kMaxConnectionFailures) break;
                timer.expires_after(_timeouts.reconnect_pause * failures);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
                continue;
            }
            if (!counted) {
                counted = true;
                ++connected;
            }
            bool broken = false, refused = false;
            while (!stop()) {
                while (!_paused.is_set() && !_cancelled.is_set()) {
                    timer.expires_after(std::chrono::milliseconds(100));
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
                }
                drain();
                if (stop()) break;
                std::vector<FetchItem> batch;
                std::string commands;
                while (batch.size() < PIPE && !queue.empty()) {
                    FetchItem it = std::move(queue.front());
                    queue.pop_front();
                    // A message-id from the NZB goes into a command only when it cannot change it.
                    if (!nntp::is_valid_message_id(it.segment.message_id)) {
                        ++state.errors;
                        download_log().warning("Seg {}: invalid message-id refused", it.segment.number);
                        continue;
                    }
                    commands += "BODY <" + it.segment.message_id + ">\r\n";
                    batch.push_back(std::move(it));
                }
                if (batch.empty()) {
                    if (in_flight == 0) break;
                    // Another connection may still hand items back.
                    timer.expires_after(std::chrono::milliseconds(100));
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
                    continue;
                }
                ++in_flight;
                nntp::NntpStream* sp = stream.get();
                const std::string* cmds = &commands;
                const auto reply_t = _timeouts.reply, body_t = _timeouts.body;
                LineResult written = co_await await_line(&io, [sp, cmds, reply_t](auto cb) {
                    sp->async_write({asio::buffer(*cmds)}, reply_t, [cb](std::error_code ec) { cb(ec, std::string()); });
                });
                std::error_code wec = written.ec;
                if (wec) {
                    download_log().warning("Worker {}: {}", wid, wec.message());
                    requeue(batch, 0, false);
                    --in_flight;
                    broken = true;
                    break;
                }
                size_t i = 0;
                for (; i < batch.size(); ++i) {
                    if (_cancelled.is_set()) break;
                    const FetchItem& it = batch[i];
                    LineResult line = co_await await_line(&io, [sp, reply_t](auto cb) { sp->async_read_line(reply_t, cb); });
                    if (line.ec) {
                        download_log().warning("Seg {}: {}", it.segment.number, line.ec.message());
                        broken = true;
                        break;
                    }
                    auto code = nntp::reply_code(line.text);
                    if (code == 222) {
                        // The NZB's size of the segment sizes the buffer and the reads.
                        std::string storage = pool.spare();
                        std::string* st = &storage;
                        const size_t hint = it.segment.bytes > 0 ? static_cast<size_t>(it.segment.bytes) : 0;
                        LineResult body = co_await await_line(&io, [sp, body_t, st, hint](auto cb) {
                            sp->async_read_body(body_t, std::move(*st), hint, cb);
                        });
                        if (body.ec) {
                            download_log().warning("Seg {}: {}", it.segment.number, body.ec.message());
                            broken = true;
                            break;
                        }
                        failures = 0;
                        pool.submit({it.file, it.segment_index, it.segment.number, std::move(body.text)});
                        drain();
                    } else if (code == 480 || code == 481 || code == 502 || code == 400) {
                        // The server refuses this connection: its items go back for the others.
                        download_log().warning("Worker {}: {}", wid, line.text);
                        refused = true;
                        break;
                    } else {
                        ++state.errors;  // no such article, or another per-article refusal
                    }
                }
                if (broken || refused) requeue(batch, i, broken);
                --in_flight;
                if (broken || refused) break;
            }
            stream->close();
            if (refused || !broken) break;
            if (++failures >= kMaxConnectionFailures) break;
            timer.expires_after(_timeouts.reconnect_pause);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
        }
    };

    for (int wid = 0; wid < nconn; ++wid) {
        asio::co_spawn(ex, worker(wid), [wid](std::exception_ptr e) {
            if (e) download_log().warning("Worker {}: {}", wid, error_text(e));
        });
    }
    io.run();
    pool.finish();
    drain();
    sink.close_all();
    log(fmt::format("✅ {}/{} Verbindungen.", connected, std::max(nconn, 0)));
}

}  // namespace nimbex
