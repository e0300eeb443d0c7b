#pragma once
// The upload engine's front object: posts files to a Usenet provider as yEnc articles over a
// pool of NNTP connections shared by every upload that runs through the instance, measures the
// transfer and writes the NZB index.
//
// One upload run is a small pipeline: an "Encoder" thread builds articles into a bounded queue,
// "Upload-<n>" threads borrow pooled connections and post them. The run's shared state is owned
// jointly by all its threads, so a worker that outlives its join neither crashes nor posts into
// a finished run.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/article_builder.h"
#include "src/engine/connection_budget.h"
#include "src/engine/nntp_transport.h"
#include "src/engine/nzb_writer.h"
#include "src/engine/shared_pool.h"

namespace nimbex {

using ProgressCallback = std::function<void(double percent, double bytes_per_second)>;

// The arguments of one upload; callers name what they set.
struct UploadArgs {
    std::vector<std::filesystem::path> input_files;
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    bool ssl = true;
    int connections = 5;
    std::string provider_usage = "both";
    std::vector<std::string> newsgroups;  // empty: "alt.binaries.boneless"
    std::optional<std::filesystem::path> nzb_output;
    int64_t article_size = 768000;
    int threads = 1;                              // accepted, not read
    std::optional<std::string> subject_pattern;   // accepted, not read
    std::optional<std::string> from_email;
    std::optional<std::string> poster_name;
    bool random_email = true;
    int check_retries = 3;                        // accepted, not read
    std::optional<int64_t> speed_limit;           // accepted, not read
    ProgressCallback progress_callback;
    int niceness = 0;
    // Polled between articles and while waiting for the server: true ends the run soon, with what
    // was posted so far (an incomplete result, no NZB). A run whose every article was posted is
    // complete whatever stop comes after, and writes its NZB.
    std::function<bool()> stop_requested;
};

// What an upload achieved. An upload with posted < total_segments is incomplete: the caller
// must not report it as done.
struct UploadResult {
    std::optional<std::filesystem::path> nzb;  // set when the NZB file was written
    int64_t posted = 0;
    int64_t total_segments = 0;
    // Articles the server refused to the end. The rest of the missing ones found no connection,
    // or were not posted because the run was stopped: no fault of the files.
    int64_t refused = 0;
    bool complete() const { return posted == total_segments; }
};

// No connection to the server could be made (it stayed away for the whole wait, or refused the
// log-in): no fault of the files being posted.
class UploadConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds and pauses; the defaults are the program's, tests shorten them.
struct UploadTuning {
    nntp::Timeouts timeouts;                        // connect/greeting 30 s, reply 60 s, body 120 s
    std::shared_ptr<asio::ssl::context> tls_context; // null: verifying default context
    double retry_pause = 1.0;        // seconds between POST attempts
    double connection_wait = 300.0;  // a worker gives an article up after this long without a connection
    double reconnect_pause = 0.5;    // first pause before trying a server that could not be reached; doubles
    double reconnect_pause_max = 5.0;
    double worker_join = 300.0;      // the run waits this long for each worker
    double queue_poll = 0.5;
    double pool_poll = 1.0;
};

class NativeDurudovo {
public:
    explicit NativeDurudovo(ConnectionBudget* budget = nullptr, UploadTuning tuning = {});
    ~NativeDurudovo();
    NativeDurudovo(const NativeDurudovo&) = delete;
    NativeDurudovo& operator=(const NativeDurudovo&) = delete;

    static std::string _random_email();

    // One upload run. A server that cannot be reached at the start is tried again (doubling pause,
    // a log line per attempt) for connection_wait; then, or at once when it refuses the log-in,
    // UploadConnectionError("Could not establish any connections to host:port", with ": " and the
    // server's refusal when it refused). Throws the NZB writer's errors.
    UploadResult upload(const UploadArgs& args);

    // Closes every idle pooled connection (shutdown, after a backup upload).
    void cleanup();

    // Opens a ready connection (TLS verified against the host name when use_ssl).
    static NntpConn _connect(const std::string& host, int port, const std::string& username,
                             const std::string& password, bool use_ssl, const nntp::Timeouts& timeouts = {},
                             std::shared_ptr<asio::ssl::context> tls_context = nullptr);
    static void _nntp_putcmd(nntp::NntpConnection& server, std::string_view cmd);
    static std::string _nntp_getresp(nntp::NntpConnection& server);

    // Posts one article in wire form on `server` (replaced in place after a broken connection).
    // Throws when every attempt failed.
    void _post_with_retry(NntpConn& server, std::string_view article, const std::string& msg_id, int64_t seg_num,
                          const std::string& host, int port, const std::string& username, const std::string& password,
                          bool use_ssl, int max_retries = 4) const;

    double last_transfer_speed() const { return _last_transfer_speed.load(); }
    double last_transfer_elapsed() const { return _last_transfer_elapsed.load(); }
    int active_uploads() const;
    // Threads of this process's runs that did not end in time, were left to end on their own and
    // still run.
    static int threads_left_running();
    SharedPool& pool() { return *_pool; }
    const UploadTuning& tuning() const { return _tuning; }

    struct Run;  // the state one run shares with its threads

private:
    // The steps of an upload (see upload).
    int take_budget(const UploadArgs& a);
    // Fills the pool, waiting for a server that is away; throws UploadConnectionError.
    void open_connections(const UploadArgs& a, const nntp::ServerParams& server, int connections);
    void register_run(const std::string& host);
    void settle(const std::string& host);
    // The result of a run whose threads have ended, and its NZB.
    UploadResult account(Run& run, const std::optional<std::filesystem::path>& nzb_output);

    UploadTuning _tuning;
    std::shared_ptr<SharedPool> _pool;
    mutable std::mutex _uploads_lock;
    int _active_uploads = 0;
    std::map<std::string, int> _hosts_in_use;  // upload runs per host holding a budget grant
    ConnectionBudget* _budget = nullptr;
    mutable std::mutex _fields_lock;
    std::string _current_host;
    int _max_conns = 0;
    std::string _provider_usage = "both";
    std::atomic<double> _last_transfer_speed{0.0};
    std::atomic<double> _last_transfer_elapsed{0.0};
};

}  // namespace nimbex
