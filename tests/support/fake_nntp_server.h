#pragma once
// A scriptable NNTP server for tests, on 127.0.0.1 with a free port, plain or TLS (a server
// certificate from the shared test CA of tests/support/test_ca.h). It records what it receives
// and serves what was posted (BODY, ARTICLE, STAT), so upload and download tests can share it.
//
// Default behaviour: greeting "200 ...", MODE READER -> 200, AUTHINFO as configured (no user
// configured: every log-in is accepted with 281), POST -> 340 then 240, BODY/ARTICLE/STAT of a
// posted or added article, QUIT -> 205, CAPABILITIES, DATE; anything else 500.
//
// Scripting: every reaction point is an event named by its command ("MODE READER",
// "AUTHINFO USER", "AUTHINFO PASS", "POST", "BODY", "ARTICLE", "STAT", "QUIT", other verbs in
// upper case) or one of "connect" (a new connection, before the greeting), "greeting" and
// "article" (after an article was received for POST). A step pushed with push() is used once, by
// whichever connection meets the event first; set_default() gives a step used whenever no pushed
// step is left. A step either replies with a line, drops the connection (with a TCP reset; on
// "article" the drop happens while the article is still arriving), stalls (answers nothing
// until the server stops), cuts its usual answer after some bytes and drops, drips its usual
// answer in small pieces (a dripped POST answer still takes the article), or (on "article") keeps
// the article and drops the connection before the acknowledgement. set_every() scripts every n-th
// occurrence of an event (every 10th BODY answered 502, say).
//
// Outages: begin_outage() closes every open connection and turns new ones away for a while
// (reset right after accept, or refused because nothing listens), then serves again with
// everything it held; outage_at() starts one at the n-th command of a kind. Outages need the
// server's default single thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace nimbex::test {

struct NntpStep {
    enum class Kind { Reply, Drop, Stall, Cut, Drip, LoseAck };
    Kind kind = Kind::Reply;
    std::string line;  // for Reply, without CR LF
    size_t bytes = 0;  // Cut: bytes sent before the drop; Drip: bytes per piece
    std::chrono::milliseconds every{0};  // Drip: pause between pieces

    static NntpStep reply(std::string line) { return {Kind::Reply, std::move(line)}; }
    static NntpStep drop() { return {Kind::Drop, {}}; }
    static NntpStep stall() { return {Kind::Stall, {}}; }
    static NntpStep cut(size_t after) { return {Kind::Cut, {}, after}; }
    static NntpStep drip(size_t piece, std::chrono::milliseconds every) { return {Kind::Drip, {}, piece, every}; }
    static NntpStep lose_ack() { return {Kind::LoseAck, {}}; }
};

enum class OutageMode {
    Reset,   // connections are accepted and reset at once
    Refuse,  // nothing listens: connections are refused
};

struct FakeNntpOptions {
    bool tls = false;
    // Names the TLS server certificate carries (DNS names or IP addresses).
    std::vector<std::string> tls_names{"localhost", "127.0.0.1"};
    std::string greeting = "200 Fake news server ready, posting ok";
    // When set, AUTHINFO must give these before POST/BODY/ARTICLE (else 480).
    std::string username;
    std::string password;
    // A POST of a message-id the server already holds gets this reply (for example
    // "441 435 Duplicate") and is not stored again; unset: it is accepted again.
    std::optional<std::string> duplicate_reply;
    // Benchmarks: count article bytes without keeping them.
    bool sink = false;
    int threads = 1;
};

struct ReceivedArticle {
    std::string message_id;  // from the Message-ID header, without angle brackets
    std::string wire;        // bytes as received, still dot-stuffed, without the "." line
    std::string content;     // dot-stuffing removed
    size_t connection = 0;   // 1-based number of the connection that posted it
    bool accepted = false;   // answered with 240
};

class FakeNntpServer {
public:
    explicit FakeNntpServer(FakeNntpOptions options = {});
    ~FakeNntpServer();
    FakeNntpServer(const FakeNntpServer&) = delete;
    FakeNntpServer& operator=(const FakeNntpServer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    uint16_t port() const { return _port; }
    bool tls() const { return _options.tls; }

    // A verifying client context that trusts the test CA (and nothing else).
    static std::shared_ptr<asio::ssl::context> client_tls_context();
    // The test CA certificate in PEM form.
    static const std::string& ca_pem();

    void push(const std::string& event, NntpStep step);
    void set_default(const std::string& event, std::optional<NntpStep> step);
    // Every `n`-th occurrence of `event` (over all connections) takes `step`, before pushed steps.
    void set_every(const std::string& event, size_t n, NntpStep step);

    // Adds an article to serve (full text: headers, blank line, body; not dot-stuffed).
    void add_article(const std::string& message_id, std::string content);

    std::vector<std::string> commands() const;       // every command line received, in order
    size_t commands_starting(std::string_view prefix) const;  // how many of them begin with `prefix`
    std::vector<ReceivedArticle> articles() const;   // every article received, accepted or not
    size_t article_count() const;
    uint64_t article_bytes() const;                   // wire bytes of all received articles
    size_t connections_accepted() const;
    size_t open_connections() const;
    // Every open connection is closed now; for `duration` new ones are turned away. Called from
    // a thread of the test, it returns once the server's thread has put the outage in force.
    void begin_outage(std::chrono::milliseconds duration, OutageMode mode = OutageMode::Reset);
    // Ends an outage now: the server takes connections again (returns once it does).
    void end_outage();
    // The same, started by the `nth` command of `event` (1-based, over all connections); that
    // command's answer is cut after `cut_after` bytes.
    void outage_at(const std::string& event, size_t nth, std::chrono::milliseconds duration,
                   OutageMode mode = OutageMode::Reset, size_t cut_after = 0);
    size_t turned_away() const;  // connections reset during outages
    // Waits (bounded) until the predicate holds; true when it did.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

    void stop();

private:
    struct Session;
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, asio::ip::tcp::socket& sock, size_t conn_no);
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> start_session(asio::ip::tcp::socket sock, size_t conn_no);
    std::optional<NntpStep> take_step(const std::string& event);
    void record_command(const std::string& line);
    bool in_outage() const;
    // Counts `event`; true when it starts the planned outage.
    bool outage_due(const std::string& event);
    void listen_again();

    FakeNntpOptions _options;
    // Sockets of open sessions (server thread only); declared before the io_context, whose end
    // destroys the sessions that still refer to it.
    std::set<asio::ip::tcp::socket*> _live;
    asio::io_context _io;
    asio::ip::tcp::acceptor _acceptor;
    std::shared_ptr<asio::ssl::context> _server_ctx;
    uint16_t _port = 0;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stopped{false};

    mutable std::mutex _m;
    std::map<std::string, std::vector<NntpStep>> _pushed;
    std::map<std::string, NntpStep> _defaults;
    std::map<std::string, std::pair<size_t, NntpStep>> _every;
    std::map<std::string, size_t> _step_counts;  // occurrences seen by take_step
    std::vector<std::string> _commands;
    std::vector<ReceivedArticle> _articles;
    std::map<std::string, std::string> _store;  // message-id -> content
    size_t _article_count = 0;
    uint64_t _article_bytes = 0;
    size_t _accepted = 0;
    std::atomic<size_t> _open{0};
    std::map<std::string, size_t> _event_counts;
    struct PlannedOutage {
        std::string event;
        size_t nth;
        std::chrono::milliseconds duration;
        OutageMode mode;
        size_t cut_after;
    };
    std::optional<PlannedOutage> _planned;
    std::chrono::steady_clock::time_point _outage_until{};
    OutageMode _outage_mode = OutageMode::Reset;
    size_t _turned_away = 0;
    asio::steady_timer _listen_timer{_io};
};

// Posts every file of `inputs` (in name order) to `server` with the program's upload engine,
// `connections` at a time; the NZB it wrote (`nzb` unless it named it otherwise).
std::filesystem::path post_files(FakeNntpServer& server, std::vector<std::filesystem::path> inputs,
                                 const std::filesystem::path& nzb, int connections = 1);

}  // namespace nimbex::test
