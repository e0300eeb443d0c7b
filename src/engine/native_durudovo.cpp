#include "src/engine/native_durudovo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/engine/yenc_encoder.h"
#include "src/utils/named_thread.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/system_info.h"
#include "src/utils/task_pool.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;
using ItemPtr = std::shared_ptr<ArticleItem>;

namespace {

const char* const kLoggerName = "src.engine.native_durudovo";

const Logger& logger() {
    static const Logger l(kLoggerName);
    return l;
}

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

using text::lower;

// Size of an existing regular file (following links), or nullopt.
std::optional<uint64_t> existing_size(const fs::path& p) {
    std::error_code ec;
    if (!paths::exists(p)) return std::nullopt;
    auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return n;
}

int64_t segments_of(uint64_t size, int64_t article_size) {
    if (article_size <= 0) return 0;
    const auto a = static_cast<uint64_t>(article_size);
    return static_cast<int64_t>((size + a - 1) / a);
}

constexpr std::string_view kTerminator = "\r\n.\r\n";

NntpConn connect_with(const nntp::ServerParams& p, const UploadTuning& t) {
    return nntp::NntpConnection::open(p, t.timeouts, t.tls_context);
}

// Asks the server whether it holds the article (STAT): true only on 223. Never throws; a
// connection that breaks meanwhile is left closed for the caller to replace.
bool server_has(NntpConn& conn, const std::string& msg_id) {
    if (!conn || !conn->is_open() || !nntp::is_valid_message_id(msg_id)) return false;
    try {
        conn->put_command("STAT <" + msg_id + ">");
        return nntp::reply_code(conn->get_line()) == 223;
    } catch (...) {
        return false;
    }
}

// The POST exchange with its retries; `conn` is replaced in place after a broken connection.
// `repost`: the article was handed out before, so an earlier post may have reached the server.
void post_article(NntpConn& conn, std::string_view article, const std::string& msg_id, bool repost,
                  const nntp::ServerParams& sp, const UploadTuning& t, int max_retries,
                  const std::atomic<bool>* finished = nullptr) {
    for (int attempt = 1;; ++attempt) {
        // A run that has settled takes no more posts, also from a worker that outlived it.
        if (finished && finished->load()) throw nntp::NntpError("the upload run has already finished");
        nntp::Millis bound = t.timeouts.reply;  // the wait under way, named when it runs out
        try {
            if (!conn) throw nntp::NntpConnectionError(asio::error::not_connected, "no connection");
            conn->put_command("POST");
            std::string resp = conn->get_reply();
            if (resp.rfind("340", 0) != 0) throw nntp::NntpUnexpectedReply(resp);
            bound = t.timeouts.body;
            conn->write_all({asio::buffer(article.data(), article.size()), asio::buffer(kTerminator.data(), kTerminator.size())});
            bound = t.timeouts.reply;
            resp = conn->get_reply();
            if (resp.rfind("240", 0) != 0) throw nntp::NntpTemporaryError(resp);
            return;
        } catch (const nntp::NntpTemporaryError& e) {
            const std::string text = e.what();
            // A repeat that the server calls a duplicate means an earlier attempt got through.
            if (text.find("441") != std::string::npos && lower(text).find("not unique") != std::string::npos &&
                attempt > 1) {
                logger().info("Article <{}>: acknowledgement lost, the server calls the repeat a duplicate ({}); "
                              "counted as posted",
                              msg_id, text);
                return;
            }
            // Other servers word the duplicate differently ("441 435 Duplicate"): after a refused
            // repost the server itself says whether the article is there.
            if (text.rfind("441", 0) == 0 && (attempt > 1 || repost) && server_has(conn, msg_id)) {
                logger().info("Article <{}>: acknowledgement lost, the repeat was refused ({}) and STAT confirms "
                              "the server holds it; counted as posted",
                              msg_id, text);
                return;
            }
            if (attempt < max_retries) {
                sleep_seconds(t.retry_pause);
                continue;
            }
            throw;
        } catch (const nntp::NntpConnectionError& e) {
            if (attempt < max_retries) {
                // The attempt is given up; without this line a held reply would pass unseen.
                if (e.timed_out())
                    logger().warning("Article <{}>: {} after {} s; posting it again on a new connection "
                                     "(attempt {} of {})",
                                     msg_id, e.what(), text::fixed(static_cast<double>(bound.count()) / 1000.0, 0),
                                     attempt + 1, max_retries);
                else
                    logger().warning("Article <{}>: {}; posting it again on a new connection (attempt {} of {})",
                                     msg_id, e.what(), attempt + 1, max_retries);
                sleep_seconds(t.retry_pause);
                if (conn) conn->quit();
                conn = connect_with(sp, t);  // its failure goes to the caller at once
                continue;
            }
            throw;
        }
    }
}

}  // namespace

// ---- run state -----------------------------------------------------------------------------

struct NativeDurudovo::Run {
    explicit Run(long capacity) : article_queue(capacity) {}

    // Fixed before the threads start.
    std::vector<fs::path> input_files;
    int64_t article_size = 0;
    int64_t total_files = 0;
    std::vector<std::string> newsgroups;
    std::string poster;
    nntp::ServerParams server;
    ProgressCallback progress_callback;
    int64_t total_segments = 0;
    uint64_t mem_pause = 0;
    uint64_t mem_resume = 0;
    UploadTuning tuning;
    std::shared_ptr<SharedPool> pool;
    double started = 0.0;  // when the transfer began, for its speed

    BoundedQueue<ItemPtr> article_queue;
    Event upload_stop;
    std::atomic<bool> abandon{false};           // stop making articles (no server left, or torn down)

    std::mutex speed_lock;
    int64_t speed_bytes = 0;
    int64_t segments_done = 0;
    std::deque<std::pair<double, int64_t>> _speed_samples;
    double _speed_window = 3.0;
    double last_pct = 0.0;
    // Serialises the progress reports, so workers finishing at once never report out of order.
    std::mutex report_lock;
    double last_reported = 0.0;

    std::mutex all_lock;
    std::vector<SegmentRecord> all_segments;
    // Storage of finished articles, reused by the encoder (fresh storage for every article costs
    // page faults that make the encoder slower than the network).
    std::mutex spare_lock;
    std::vector<std::string> spare;
    size_t spare_limit = 8;

    std::string take_spare() {
        std::lock_guard lk(spare_lock);
        if (spare.empty()) return {};
        std::string s = std::move(spare.back());
        spare.pop_back();
        return s;
    }
    void give_spare(std::string s) {
        std::lock_guard lk(spare_lock);
        if (spare.size() < spare_limit) spare.push_back(std::move(s));
    }

    std::atomic<bool> closed{false};  // set under all_lock: the run has settled, nothing more is posted or recorded

    bool is_closed() const { return closed.load(); }

    // The caller's stop: once asked for, no more articles are made, taken or posted.
    std::function<bool()> stop_requested;
    std::atomic<bool> stopped{false};
    bool stopping() {
        if (stopped.load()) return true;
        if (!stop_requested || !stop_requested()) return false;
        stopped.store(true);
        abandon.store(true);
        return true;
    }

    std::atomic<int64_t> refused{0};  // articles the server refused to the end

    // Reconnects while no connection exists: one attempt at a time for all workers.
    std::mutex reconnect_lock;
    double next_reconnect = 0.0;
    double reconnect_pause = 0.0;  // 0: no attempt failed yet
    int reconnect_attempt = 0;
};

namespace {

using Run = NativeDurudovo::Run;

// ---- reconnects ----------------------------------------------------------------------------

void log_failed_attempt(const nntp::ServerParams& server, int attempt, const std::exception_ptr& error,
                        double next_pause) {
    logger().warning("Upload: no connection to {}:{} (attempt {}: {}) — next attempt in {} s", server.host,
                     server.port, attempt, error ? nntp::error_text(error) : std::string("no connection"),
                     text::fixed(next_pause, 1));
}

// Waits `seconds` in short steps; false when `stop` said so meanwhile.
bool pause_unless_stopped(double seconds, const std::function<bool()>& stop) {
    const double until = monotonic() + seconds;
    for (double now = monotonic(); now < until; now = monotonic()) {
        if (stop && stop()) return false;
        sleep_seconds(std::min(0.1, until - now));
    }
    return !(stop && stop());
}

// The server could not be reached when the run began: it may be down for a moment. Tries again
// with a doubling pause, one log line per attempt, until a connection is made, the server refuses
// us, `connection_wait` has passed or the caller stops. Returns the pool's connections (0: none);
// `refusal` gets the server's refusal.
int wait_for_server(SharedPool& pool, const nntp::ServerParams& server, const UploadTuning& t, int want,
                    const std::function<bool()>& stop, std::string& refusal) {
    const double start = monotonic();
    double pause = t.reconnect_pause;
    for (int attempt = 1;; ++attempt) {
        const std::exception_ptr error = pool.last_error();
        if (error && nntp::is_refusal(error)) {
            refusal = nntp::error_text(error);
            logger().error("Upload: {}:{} refused the connection: {}", server.host, server.port, refusal);
            return 0;
        }
        const double left = t.connection_wait - (monotonic() - start);
        if (left <= 0) {
            logger().error("Upload: no connection to {}:{} for {} s — giving up", server.host, server.port,
                           text::fixed(monotonic() - start, 0));
            return 0;
        }
        const double wait = std::min(pause, left);
        log_failed_attempt(server, attempt, error, wait);
        if (!pause_unless_stopped(wait, stop)) return 0;
        if (pool.grow(1, false) > 0) {
            logger().info("Upload: connected to {}:{} after {} attempt(s)", server.host, server.port, attempt + 1);
            pool.grow(want);
            return pool.total();
        }
        pause = std::min(pause * 2, t.reconnect_pause_max);
    }
}

// Every connection of a running upload was lost: one worker at a time tries to open a new one, at
// most one attempt per pause, the pause doubling while attempts fail. True when one was made.
bool try_reconnect(Run& run) {
    int attempt;
    double pause;
    {
        std::lock_guard lk(run.reconnect_lock);
        const double now = monotonic();
        if (now < run.next_reconnect) return false;
        attempt = ++run.reconnect_attempt;
        pause = run.reconnect_pause <= 0 ? run.tuning.reconnect_pause
                                         : std::min(run.reconnect_pause * 2, run.tuning.reconnect_pause_max);
        run.reconnect_pause = pause;
        run.next_reconnect = now + 1e9;  // the others wait while this attempt runs
    }
    const bool made = run.pool->grow(1, false) > 0;
    std::lock_guard lk(run.reconnect_lock);
    if (made) {
        logger().info("Upload: connected to {}:{} again after {} attempt(s)", run.server.host, run.server.port, attempt);
        run.reconnect_attempt = 0;
        run.reconnect_pause = 0.0;
        run.next_reconnect = 0.0;
        return true;
    }
    log_failed_attempt(run.server, attempt, run.pool->last_error(), pause);
    run.next_reconnect = monotonic() + pause;
    return false;
}

// ---- encoder -------------------------------------------------------------------------------

void memory_guard(Run& run) {
    if (system_info().memory().available >= run.mem_pause) return;
    logger().warning("Memory pressure: {} MB free \u2014 encoder pausing (threshold: {} MB)",
                     text::fixed(static_cast<double>(system_info().memory().available) / 1048576.0, 0),
                     text::fixed(static_cast<double>(run.mem_pause) / 1048576.0, 0));
    while (system_info().memory().available < run.mem_resume && !run.abandon.load() && !run.stopping())
        sleep_seconds(0.2);
    logger().info("Memory pressure resolved \u2014 encoder resuming");
}

// Reads up to `want` bytes; fewer only at the end of the file.
size_t read_full(int fd, char* buf, size_t want, const fs::path& path) {
    size_t got = 0;
    while (got < want) {
        ssize_t r = ::read(fd, buf + got, want - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno(path);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One segment being built on a helper thread; shared with the job, which may outlive the run.
struct BuildJob {
    ArticleSpec spec;
    std::string chunk;  // the segment's file bytes
    std::string spare;  // recycled article storage
    std::optional<ArticleItem> item;
    std::exception_ptr error;
    std::promise<void> done;
};

// Encoding a segment costs more than sending it over a fast link, so the encoder thread reads
// the files and keeps a few segments building on helper threads at once, handing the finished
// articles to the queue in file order.
size_t encoder_helpers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(cores / 2, 1, 3);
}

void encoder_body(const std::shared_ptr<Run>& run) {
    const size_t helpers = encoder_helpers();
    TaskPool farm(kLoggerName, helpers);
    std::deque<std::pair<std::shared_ptr<BuildJob>, std::future<void>>> building;
    std::vector<std::string> free_chunks;
    // Waits for the oldest job and queues its article; false when the run was torn down.
    auto hand_on = [&]() -> bool {
        auto [job, done] = std::move(building.front());
        building.pop_front();
        done.wait();
        if (job->error) std::rethrow_exception(job->error);
        auto item = std::make_shared<ArticleItem>(std::move(*job->item));
        free_chunks.push_back(std::move(job->chunk));
        // Waits while the queue is full; a torn-down run stops waiting.
        while (!run->article_queue.put_for(item, std::chrono::milliseconds(200)))
            if (run->abandon.load() || run->stopping()) return false;
        return true;
    };
    try {
        for (size_t idx = 0; idx < run->input_files.size() && !run->abandon.load(); ++idx) {
            const fs::path& path = run->input_files[idx];
            const auto size = existing_size(path);
            if (!size) continue;  // a missing file keeps its number
            ArticleSpec spec;
            spec.poster = run->poster;
            spec.newsgroups = run->newsgroups;
            spec.filename = paths::name(path);
            spec.file_num = static_cast<int64_t>(idx + 1);
            spec.total_files = run->total_files;
            spec.file_size = static_cast<int64_t>(*size);
            spec.file_segments = segments_of(*size, run->article_size);
            Fd f;
            f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (f.fd < 0) throw OsError::from_errno(path);
            for (int64_t seg = 1; seg <= spec.file_segments; ++seg) {
                if (run->abandon.load() || run->stopping()) break;
                memory_guard(*run);
                auto job = std::make_shared<BuildJob>();
                if (!free_chunks.empty()) {
                    job->chunk = std::move(free_chunks.back());
                    free_chunks.pop_back();
                }
                job->chunk.resize(static_cast<size_t>(run->article_size));
                const size_t n = read_full(f.fd, job->chunk.data(), job->chunk.size(), path);
                if (n == 0) break;
                job->chunk.resize(n);
                spec.seg_num = seg;
                spec.offset = (seg - 1) * run->article_size;
                job->spec = spec;
                job->spare = run->take_spare();
                std::future<void> done = job->done.get_future();
                farm.submit("Encoder-helper", [job] {
                    try {
                        job->item = build_article(job->spec, job->chunk, std::move(job->spare));
                    } catch (...) {
                        job->error = std::current_exception();
                    }
                    job->done.set_value();
                });
                building.emplace_back(std::move(job), std::move(done));
                if (building.size() > helpers && !hand_on()) break;
            }
        }
        while (!building.empty() && !run->abandon.load())
            if (!hand_on()) break;
    } catch (const std::exception& e) {
        logger().error("Encoder error: {}", e.what());
    } catch (...) {
        logger().error("Encoder error: unknown error");
    }
    // Jobs still building own their data and end on their own.
    run->upload_stop.set();
    run->article_queue.end_waits();  // idle workers see the end now, not at their next poll
}

// ---- workers -------------------------------------------------------------------------------

// Borrows a connection for the article the worker holds; the wait is bounded. Null: given up.
NntpConn borrow(Run& run, const ArticleItem& item) {
    const double start = monotonic();
    for (;;) {
        if (NntpConn c = run.pool->get(run.tuning.pool_poll)) return c;
        if (run.is_closed() || run.stopping()) return nullptr;
        // No connection exists anywhere (every one was lost): only a new one can help.
        if (run.pool->total() == 0) {
            if (try_reconnect(run)) continue;
            if (run.abandon.load()) break;
        }
        if (monotonic() - start >= run.tuning.connection_wait) break;
    }
    logger().error("Upload seg {} given up: no connection to {}:{} for {} s", item.number, run.server.host,
                   run.server.port, text::fixed(monotonic() - start, 0));
    if (run.pool->total() == 0) run.abandon.store(true);  // the encoder stops making articles
    return nullptr;
}

// The bookkeeping of a posted article: counters, speed, progress, and its record for the NZB.
void count_posted(Run& run, ItemPtr item) {
    const double now = monotonic();
    double pct, spd;
    {
        std::lock_guard lk(run.speed_lock);
        run.speed_bytes += item->raw_bytes;
        run.segments_done += 1;
        const int64_t done = run.segments_done;
        run._speed_samples.emplace_back(now, item->raw_bytes);
        const double cutoff = now - run._speed_window;
        while (!run._speed_samples.empty() && run._speed_samples.front().first < cutoff)
            run._speed_samples.pop_front();
        int64_t window_bytes = 0;
        for (const auto& s : run._speed_samples) window_bytes += s.second;
        const double window_time =
            run._speed_samples.size() > 1 ? now - run._speed_samples.front().first : run._speed_window;
        spd = static_cast<double>(window_bytes) / std::max(window_time, 0.1);
        pct = run.total_segments > 0
                  ? static_cast<double>(done) / static_cast<double>(run.total_segments) * 100.0
                  : 100.0;
        if (pct > run.last_pct) run.last_pct = pct;
        pct = run.last_pct;
    }
    // Recorded before it is reported: a stop set by the report of the last article finds the
    // run's record complete.
    {
        std::lock_guard lk(run.all_lock);
        if (!run.closed)
            run.all_segments.push_back(
                SegmentRecord{item->message_id, item->bytes, item->number, item->filename, item->subject});
    }
    if (run.progress_callback) {
        std::lock_guard rl(run.report_lock);
        pct = std::max(pct, run.last_reported);
        run.last_reported = pct;
        // The article is on the server: a failing report must not post it again.
        try {
            run.progress_callback(pct, spd);
        } catch (const std::exception& e) {
            logger().warning("Progress callback error: {}", e.what());
        } catch (...) {
            logger().warning("Progress callback error: unknown error");
        }
    }
    run.give_spare(std::move(item->article));
}

// `refused`: the server answered the article with a refusal (not a lost connection).
void handle_failure(Run& run, ItemPtr item, const std::string& error, bool refused, NntpConn& conn) {
    if (run.is_closed() || run.stopping()) {
        // Too late for this run: keep a working connection for the pool, drop a broken one.
        if (!conn || !conn->is_open()) {
            conn.reset();
            run.pool->forget_one();
        }
        return;
    }
    const int requeued = item->_requeue_count;
    if (requeued < 3) {
        item->_requeue_count = requeued + 1;
        logger().warning("Upload seg {} failed (requeue #{}): {}", item->number, requeued + 1, error);
        // Never blocks: a put-back bypasses the bound.
        run.article_queue.put_bypass(std::move(item));
        item = nullptr;
    }
    if (conn) conn->quit();
    conn.reset();
    try {
        conn = connect_with(run.server, run.tuning);
    } catch (...) {
        // The lost connection no longer exists: the pool stops counting it.
        run.pool->forget_one();
    }
    if (!item) return;
    // Before an article is given up: an earlier attempt may have reached the server although its
    // acknowledgement was lost. Then it counts, with its own record.
    if (server_has(conn, item->message_id)) {
        logger().warning("Upload seg {}: the server holds <{}> although posting it failed ({}); counted as posted",
                         item->number, item->message_id, error);
        count_posted(run, std::move(item));
        return;
    }
    logger().error("Upload seg {} permanently failed after {} requeues: {}", item->number, requeued + 1, error);
    if (refused) run.refused.fetch_add(1);
    run.give_spare(std::move(item->article));
}

void worker_body(const std::shared_ptr<Run>& run) {
    auto& queue = run->article_queue;
    const auto poll = std::chrono::duration<double>(run->tuning.queue_poll);
    while (!run->upload_stop.is_set() || !queue.empty()) {
        if (run->is_closed() || run->stopping()) return;
        std::optional<ItemPtr> taken = queue.take_for(poll);
        if (!taken || !*taken) continue;
        ItemPtr item = std::move(*taken);
        NntpConn conn = borrow(*run, *item);
        if (!conn) continue;
        if (run->is_closed() || run->stopping()) {
            run->pool->put(std::move(conn));
            return;
        }
        try {
            post_article(conn, item->article, item->message_id, item->_requeue_count > 0, run->server, run->tuning, 4,
                         &run->closed);
            count_posted(*run, std::move(item));
        } catch (const nntp::NntpReplyError& e) {
            // 400: the server is going away for now, which says nothing about the article.
            handle_failure(*run, std::move(item), e.what(), nntp::reply_code(e.what()) != 400, conn);
        } catch (const std::exception& e) {
            handle_failure(*run, std::move(item), e.what(), false, conn);
        } catch (...) {
            handle_failure(*run, std::move(item), "unknown error", false, conn);
        }
        if (conn) run->pool->put(std::move(conn));
    }
}

}  // namespace

// ---- NativeDurudovo ------------------------------------------------------------------------

NativeDurudovo::NativeDurudovo(ConnectionBudget* budget, UploadTuning tuning)
    : _tuning(std::move(tuning)), _budget(budget) {
    const UploadTuning t = _tuning;
    _pool = std::make_shared<SharedPool>([t](const nntp::ServerParams& p) { return connect_with(p, t); });
    yenc::_yenc_lib();  // set up the optional encoder library once, with its log line
}

NativeDurudovo::~NativeDurudovo() = default;

std::string NativeDurudovo::_random_email() { return random_email(); }

NntpConn NativeDurudovo::_connect(const std::string& host, int port, const std::string& username,
                                  const std::string& password, bool use_ssl, const nntp::Timeouts& timeouts,
                                  std::shared_ptr<asio::ssl::context> tls_context) {
    return nntp::NntpConnection::open(server_params(host, port, username, password, use_ssl), timeouts,
                                      std::move(tls_context));
}

void NativeDurudovo::_nntp_putcmd(nntp::NntpConnection& server, std::string_view cmd) { server.put_command(cmd); }

std::string NativeDurudovo::_nntp_getresp(nntp::NntpConnection& server) { return server.get_reply(); }

void NativeDurudovo::_post_with_retry(NntpConn& server, std::string_view article, const std::string& msg_id,
                                      int64_t /*seg_num*/, const std::string& host, int port,
                                      const std::string& username, const std::string& password, bool use_ssl,
                                      int max_retries) const {
    post_article(server, article, msg_id, false, server_params(host, port, username, password, use_ssl), _tuning,
                 max_retries);
}

int NativeDurudovo::active_uploads() const {
    std::lock_guard lk(_uploads_lock);
    return _active_uploads;
}

void NativeDurudovo::cleanup() {
    _pool->close_all();
    logger().info("Shared connection pool closed.");
}

void NativeDurudovo::settle(const std::string& host) {
    int remaining;
    bool release_host = false;
    {
        std::lock_guard lk(_uploads_lock);
        remaining = --_active_uploads;
        if (_budget) {
            auto it = _hosts_in_use.find(host);
            if (it != _hosts_in_use.end() && --it->second <= 0) {
                _hosts_in_use.erase(it);
                release_host = true;
            }
        }
    }
    // The host's upload grant is given back when its last run ends.
    if (release_host) _budget->release_budget(host, "upload");
    if (remaining == 0) {
        const int closed = _pool->total();
        _pool->close_all();
        logger().info("All uploads done \u2014 connection pool closed ({} connections released)", closed);
    } else {
        logger().info("Upload finished, {} upload(s) still active \u2014 keeping {} connections", remaining,
                      _pool->total());
    }
}

// ---- the steps of one upload ---------------------------------------------------------------

namespace {

// Where and as whom an upload posts.
struct Posting {
    std::vector<std::string> newsgroups;
    std::string poster;
};

Posting posting_for(const UploadArgs& a) {
    Posting p;
    p.newsgroups = a.newsgroups.empty() ? std::vector<std::string>{"alt.binaries.boneless"} : a.newsgroups;
    if (a.from_email && !a.from_email->empty())
        p.poster = (a.poster_name && !a.poster_name->empty()) ? *a.poster_name + " <" + *a.from_email + ">"
                                                               : *a.from_email;
    else
        p.poster = a.random_email ? NativeDurudovo::_random_email() : kDefaultPoster;
    return p;
}

// The input files that exist, in bytes and in articles; logs the plan of the upload.
int64_t plan_upload(const UploadArgs& a) {
    uint64_t total_size = 0;
    int64_t total_segments = 0;
    for (const auto& f : a.input_files) {
        if (auto s = existing_size(f)) {
            total_size += *s;
            total_segments += segments_of(*s, a.article_size);
        }
    }
    logger().info("Native NNTP: Uploading {} file(s) to {}:{} ({} conns, SSL={}), total {} MB", a.input_files.size(),
                  a.host, a.port, a.connections, a.ssl ? "True" : "False",
                  text::fixed(static_cast<double>(total_size) / 1048576.0, 1));
    if (!a.ssl && !a.username.empty())
        logger().warning("TLS is off for {}:{}: the password goes over a plain connection", a.host, a.port);
    return total_segments;
}

void lower_priority(int niceness) {
    if (niceness == 0) return;
    errno = 0;
    (void)::nice(niceness);  // an error (EPERM for a negative step) is ignored
}

// What the threads of a run need, fixed before they start.
void fill_run(Run& run, const UploadArgs& a, const Posting& posting, const nntp::ServerParams& server,
              int64_t total_segments, const UploadTuning& tuning, std::shared_ptr<SharedPool> pool) {
    run.input_files = a.input_files;
    run.article_size = a.article_size;
    run.total_files = static_cast<int64_t>(a.input_files.size());
    run.newsgroups = posting.newsgroups;
    run.poster = posting.poster;
    run.server = server;
    run.progress_callback = a.progress_callback;
    run.stop_requested = a.stop_requested;
    run.tuning = tuning;
    run.pool = std::move(pool);
    if (a.article_size <= 0) throw std::invalid_argument("article_size must be above 0");
    run.total_segments = total_segments;
}

// The encoder pauses while the system runs short of memory.
void set_memory_thresholds(Run& run) {
    const uint64_t mem_total = system_info().memory().total;
    run.mem_pause = std::max<uint64_t>(524288000ull, static_cast<uint64_t>(static_cast<double>(mem_total) * 0.08));
    run.mem_resume = std::max<uint64_t>(838860800ull, static_cast<uint64_t>(static_cast<double>(mem_total) * 0.12));
    logger().debug("Encoder memory thresholds: pause < {} MB, resume > {} MB (system: {} GB)",
                   text::fixed(static_cast<double>(run.mem_pause) / 1048576.0, 0),
                   text::fixed(static_cast<double>(run.mem_resume) / 1048576.0, 0),
                   text::fixed(static_cast<double>(mem_total) / 1073741824.0, 1));
}

// Threads of runs that were left to end on their own (their join ran out): the program's shutdown
// says truthfully whether one outlived it.
std::mutex g_left_lock;
std::vector<NamedThread>& left_threads() {
    static std::vector<NamedThread> threads;
    return threads;
}

void prune_left_locked() {
    std::erase_if(left_threads(), [](const NamedThread& t) { return !t.running(); });
}

void leave_running(NamedThread& thread) {
    thread.detach();
    std::lock_guard lk(g_left_lock);
    prune_left_locked();
    left_threads().push_back(std::move(thread));
}

// The threads of one run: the encoder and the posting workers.
class UploadThreads {
public:
    explicit UploadThreads(std::shared_ptr<Run> run) : _run(std::move(run)) {}

    void start(int workers) {
        _encoder.emplace("Encoder", [run = _run] { encoder_body(run); }, kLoggerName);
        for (int i = 0; i < workers; ++i)
            _workers.emplace_back("Upload-" + std::to_string(i), [run = _run] { worker_body(run); }, kLoggerName);
        logger().info("Upload pipeline: {} workers started ({} connections available now)", workers,
                      _run->pool->available());
    }

    // The encoder has made every article: the workers post what is queued, then end.
    void finish(double wait_each) {
        _encoder->join();
        stop_workers(wait_each);
    }

    // A failure of the run itself: nothing more is made, and the threads get a short while.
    void abandon() {
        _run->abandon.store(true);
        if (_encoder && _encoder->joinable() && !_encoder->join_for(std::chrono::seconds(5))) leave_running(*_encoder);
        stop_workers(5.0);
    }

private:
    void stop_workers(double wait_each) {
        Run& run = *_run;
        run.upload_stop.set();
        run.article_queue.end_waits();
        // Once the caller stops the run, a worker still inside a post gets a second more, then the
        // run ends without it (it never posts into the settled run).
        double stop_deadline = 0.0;
        for (size_t i = 0; i < _workers.size(); ++i) {
            if (!_workers[i].joinable()) continue;
            const double own_deadline = monotonic() + wait_each;
            for (;;) {
                if (_workers[i].join_for(std::chrono::milliseconds(100))) break;
                if (stop_deadline == 0.0 && run.stopping()) stop_deadline = monotonic() + 1.0;
                const double deadline = stop_deadline > 0.0 ? std::min(own_deadline, stop_deadline) : own_deadline;
                if (monotonic() >= deadline) {
                    logger().warning("Upload-{} did not end in time; the run goes on without it", i);
                    leave_running(_workers[i]);
                    break;
                }
            }
        }
        std::lock_guard lk(run.all_lock);
        run.closed.store(true);
    }

    std::shared_ptr<Run> _run;
    std::optional<NamedThread> _encoder;
    std::vector<NamedThread> _workers;
};

}  // namespace

int NativeDurudovo::threads_left_running() {
    std::lock_guard lk(g_left_lock);
    prune_left_locked();
    return static_cast<int>(left_threads().size());
}

// The steps in order: the posting identity, the plan, the connection budget, the connections
// (waiting for the server), the threads that encode and post, and the account of what was posted.
UploadResult NativeDurudovo::upload(const UploadArgs& a) {
    const Posting posting = posting_for(a);
    if (!a.password.empty()) secrets::remember(a.password);
    const int64_t total_segments = plan_upload(a);
    lower_priority(a.niceness);
    {
        std::lock_guard lk(_fields_lock);
        _current_host = a.host;
        _max_conns = a.connections;
        _provider_usage = a.provider_usage;
    }
    const nntp::ServerParams server = server_params(a.host, a.port, a.username, a.password, a.ssl);
    open_connections(a, server, take_budget(a));
    register_run(a.host);

    // From here every way out settles the pool and the budget.
    auto run = std::make_shared<Run>(static_cast<long>(2) * a.connections);
    run->spare_limit = static_cast<size_t>(std::max(2, 2 * a.connections + 2));
    UploadThreads threads(run);
    try {
        fill_run(*run, a, posting, server, total_segments, _tuning, _pool);
        run->started = monotonic();
        set_memory_thresholds(*run);
        const int workers = _pool->total();
        threads.start(workers == 0 ? a.connections : workers);
        threads.finish(_tuning.worker_join);
    } catch (...) {
        threads.abandon();
        settle(a.host);
        throw;
    }
    settle(a.host);
    return account(*run, a.nzb_output);
}

int NativeDurudovo::take_budget(const UploadArgs& a) {
    if (!_budget) return a.connections;
    const int granted = _budget->request_budget(a.host, a.connections, "upload", a.provider_usage);
    logger().info("Upload budget: {}/{} connections (usage={})", granted, a.connections, a.provider_usage);
    return granted;
}

void NativeDurudovo::open_connections(const UploadArgs& a, const nntp::ServerParams& server, int conns) {
    _pool->configure(a.host, a.port, a.username, a.password, a.ssl);
    const double t0 = monotonic();
    const int created = _pool->grow(conns);
    const double pool_time = monotonic() - t0;
    const int avail = _pool->available();
    int total_pool = _pool->total();
    logger().info("Connection pool: {} total, {} available (+{} new in {}s)", total_pool, avail, created,
                  text::fixed(pool_time, 1));
    std::string refusal;
    if (total_pool == 0) total_pool = wait_for_server(*_pool, server, _tuning, conns, a.stop_requested, refusal);
    if (total_pool > 0) return;
    if (_budget) {
        bool in_use;
        {
            std::lock_guard lk(_uploads_lock);
            in_use = _hosts_in_use.count(a.host) > 0;
        }
        // Another run on this host still holds the registration.
        if (!in_use) _budget->release_budget(a.host, "upload");
    }
    throw UploadConnectionError("Could not establish any connections to " + a.host + ":" + std::to_string(a.port) +
                                (refusal.empty() ? "" : ": " + refusal));
}

void NativeDurudovo::register_run(const std::string& host) {
    std::lock_guard lk(_uploads_lock);
    ++_active_uploads;
    if (_budget) ++_hosts_in_use[host];
}

UploadResult NativeDurudovo::account(Run& run, const std::optional<fs::path>& nzb_output) {
    std::vector<SegmentRecord> segments;
    int64_t speed_bytes;
    {
        std::lock_guard lk(run.all_lock);
        segments = run.all_segments;
    }
    {
        std::lock_guard lk(run.speed_lock);
        speed_bytes = run.speed_bytes;
    }
    const double elapsed = monotonic() - run.started;
    _last_transfer_speed.store(elapsed > 0 ? static_cast<double>(speed_bytes) / elapsed : 0.0);
    _last_transfer_elapsed.store(elapsed);
    if (elapsed > 0)
        logger().info("Upload done: {}/{} articles in {}s ({} MB/s)", segments.size(), run.total_segments,
                      text::fixed(elapsed, 1), text::fixed(_last_transfer_speed.load() / 1048576.0, 1));

    UploadResult result;
    result.posted = static_cast<int64_t>(segments.size());
    result.total_segments = run.total_segments;
    result.refused = run.refused.load();
    // Every article is on the server: the upload is done, and a stop that came after the last
    // one changes nothing. Asked to stop before that, what was posted is not an upload, so no NZB
    // names it.
    if (!result.complete() && run.stopping()) {
        logger().info("Native NNTP: Upload stopped after {}/{} articles.", result.posted, result.total_segments);
        return result;
    }
    if (nzb_output && !segments.empty()) {
        _generate_nzb(run.newsgroups, segments, *nzb_output, run.poster);
        logger().info("Native NNTP: Upload completed successfully.");
        result.nzb = *nzb_output;
    } else {
        logger().info("Native NNTP: Upload completed (no NZB requested).");
    }
    return result;
}

}  // namespace nimbex
