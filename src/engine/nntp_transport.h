#pragma once
// NNTP transport shared by upload and download: one stream type with an asynchronous core
// (connect, TLS with chain and host-name check, greeting, MODE READER, AUTHINFO, command lines,
// status lines, dot-terminated data blocks) and a blocking wrapper with deadlines for worker
// threads. Every wait is bounded: each asynchronous operation carries its own time-out.
//
// Reply classes: a status line whose code begins with 1, 2 or 3 is returned; 4xx raises
// NntpTemporaryError, 5xx NntpPermanentError, anything else NntpProtocolError. Socket and TLS
// failures (end of connection, reset, time-out, certificate errors) raise NntpConnectionError.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace nimbex::nntp {

using Millis = std::chrono::milliseconds;

// Bounds of the waits (the program's defaults; tests shorten them).
struct Timeouts {
    Millis connect{30000};  // resolve, TCP connect and TLS handshake together
    // The greeting and each reply of the log-in; unset: the connect bound.
    std::optional<Millis> login;
    Millis reply{60000};    // one whole status line
    Millis body{120000};    // sending or receiving one whole article body
    Millis login_wait() const { return login.value_or(connect); }
};

struct ServerParams {
    std::string host;
    uint16_t port = 119;
    std::string username;
    std::string password;
    bool use_ssl = false;
};

// ---- error kinds ---------------------------------------------------------------------------

class NntpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error that carries a server's status line as its text.
class NntpReplyError : public NntpError {
public:
    explicit NntpReplyError(const std::string& line) : NntpError(line) {}
    const char* line() const noexcept { return what(); }
};
class NntpTemporaryError : public NntpReplyError {  // 4xx
public:
    using NntpReplyError::NntpReplyError;
};
class NntpPermanentError : public NntpReplyError {  // 5xx
public:
    using NntpReplyError::NntpReplyError;
};
class NntpProtocolError : public NntpReplyError {  // not a status line, or too long
public:
    using NntpReplyError::NntpReplyError;
};
class NntpUnexpectedReply : public NntpReplyError {  // a valid reply the exchange does not expect
public:
    using NntpReplyError::NntpReplyError;
};

// Socket or TLS layer: end of connection, reset, refused, time-out, certificate failure.
class NntpConnectionError : public NntpError {
public:
    NntpConnectionError(std::error_code ec, const std::string& what) : NntpError(what), _ec(ec) {}
    std::error_code code() const noexcept { return _ec; }
    bool timed_out() const noexcept { return _ec == asio::error::timed_out; }

private:
    std::error_code _ec;
};

// A value that would change what a command does (CR, LF or NUL inside it).
class NntpCommandError : public NntpError {
public:
    using NntpError::NntpError;
};

// Whether a failed session set-up was the server's refusal (greeting, log-in, a reply of the
// wrong kind) rather than a broken or missing connection or a server that is away for now (400):
// a refusal does not change by trying again.
bool is_refusal(const std::exception_ptr& e);
// The text of a stored error ("unknown error" when it has none).
std::string error_text(const std::exception_ptr& e);

// ---- reply parser --------------------------------------------------------------------------

// The three-digit code of a status line ("240 article posted" -> 240), or nullopt when the line
// does not start with three digits followed by a blank or the end.
std::optional<int> reply_code(std::string_view line);

// Classifies a status line: returns its code when it begins with 1, 2 or 3, otherwise throws
// NntpTemporaryError (4xx), NntpPermanentError (5xx) or NntpProtocolError (anything else).
int check_reply(std::string_view line);

// True when the text may go into a command line: no CR, LF or NUL.
bool is_command_safe(std::string_view text);

// Message-ids going into commands: non-empty, no blanks, CR, LF, NUL, "<" or ">" (without the
// angle brackets the protocol adds).
bool is_valid_message_id(std::string_view id);

// Removes the dot-stuffing of a data block (a line beginning ".." loses its first dot). `block`
// holds complete lines without the terminating "." line.
std::string undot(std::string_view block);

// Assembles one data block in a single buffer: the socket reads go straight into it and the
// dot-stuffing is removed in place, so received bytes are not copied again. A "." at a line start
// ends the block when the line is exactly "." (CR LF or a bare LF), otherwise it is dropped.
class BodyAssembler {
public:
    // Starts a block in `storage` (its text is dropped, its capacity reused); `size_hint` (0:
    // unknown) is the expected raw size, so that the buffer rarely has to grow.
    void reset(std::string storage, size_t size_hint);
    // Room for `n` more raw bytes (the buffer grows when needed); commit() what was written.
    char* space(size_t n);
    // Scans `n` raw bytes written at space(); true once the terminating line is complete.
    bool commit(size_t n);
    bool done() const noexcept { return _done; }
    size_t size() const noexcept { return _out; }            // unstuffed bytes so far
    size_t received() const noexcept { return _received; }   // raw bytes committed
    size_t open_line() const noexcept { return _line; }      // raw bytes since the last LF
    // After done(): what arrived behind the terminator (it belongs to the next reply).
    std::string_view rest() const noexcept;
    // The block (after done()); the assembler is empty afterwards.
    std::string take();

private:
    bool scan();

    std::string _buf;
    size_t _out = 0;   // end of the unstuffed block at the front
    size_t _in = 0;    // start of the raw bytes not yet scanned
    size_t _end = 0;   // end of the raw bytes
    size_t _rest = 0;  // after done(): start of the bytes behind the terminator
    size_t _line = 0;
    size_t _received = 0;
    bool _bol = true;  // _in is at a line start
    bool _done = false;
};

// ---- asynchronous core ---------------------------------------------------------------------

// One NNTP connection on an executor. Operations are sequential: start the next one from the
// completion of the previous. The object must outlive its pending operations (close() and let
// the executor run them out before destroying it). Not thread-safe; use one strand per stream.
class NntpStream {
public:
    using LineHandler = std::function<void(std::error_code, std::string)>;
    using DoneHandler = std::function<void(std::error_code)>;
    using OpenHandler = std::function<void(std::exception_ptr)>;

    static constexpr size_t kMaxLine = 64 * 1024;          // status and command lines
    static constexpr size_t kMaxBody = 4u * 1024u * 1024u;  // one data block as received, terminator included
    static constexpr size_t kMaxHint = kMaxBody;            // a size hint is only trusted this far

    // `tls_context` is used for TLS connections; null means the program's client context, which
    // checks the chain against the machine's store and the CA bundle.
    explicit NntpStream(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls_context = nullptr);
    ~NntpStream();
    NntpStream(const NntpStream&) = delete;
    NntpStream& operator=(const NntpStream&) = delete;

    // Resolves `host`, connects, and with `use_tls` does the TLS handshake at once (no
    // STARTTLS), sending SNI and checking the certificate chain and that it names `host`.
    void async_connect(const std::string& host, uint16_t port, bool use_tls, Millis timeout, DoneHandler handler);
    // SO_RCVBUF for the connections opened from now on (0: the system's default, autotuned).
    void set_receive_buffer(int bytes) { _rcvbuf = bytes; }
    // One line without its CR LF (a bare LF is accepted as a line end too). The time-out covers
    // the whole line, however it trickles in.
    void async_read_line(Millis timeout, LineHandler handler);
    // A data block after a status line that announced one: everything up to the "." line,
    // dot-stuffing removed, lines keeping their CR LF. The time-out is the whole block's deadline;
    // a block over kMaxBody fails with message_size.
    void async_read_body(Millis timeout, LineHandler handler);
    // The same into `storage` (a spent body whose capacity is reused); `size_hint` is the
    // block's expected size (0: unknown; capped at kMaxHint), it sizes the buffer and the reads.
    void async_read_body(Millis timeout, std::string storage, size_t size_hint, LineHandler handler);
    // Writes the buffers completely; the caller keeps the data alive until the handler runs.
    void async_write(std::vector<asio::const_buffer> buffers, Millis timeout, DoneHandler handler);
    // Sends one command line (CR LF added). Refuses CR, LF and NUL with invalid_argument.
    void async_send_command(std::string_view command, Millis timeout, DoneHandler handler);
    // Sends a command and reads its status line (unclassified).
    void async_command(std::string_view command, Millis timeout, LineHandler handler);

    // The whole session set-up: connect, greeting, MODE READER and, with a user name, AUTHINFO
    // USER/PASS. The handler receives null on success, else the error (reply kinds above, or
    // NntpConnectionError).
    void async_open(const ServerParams& params, const Timeouts& timeouts, OpenHandler handler);

    void close() noexcept;
    bool is_open() const noexcept;
    bool is_tls() const noexcept { return _tls; }
    const std::string& greeting() const noexcept { return _greeting; }
    asio::any_io_executor get_executor() { return _executor; }

private:
    struct OpenState;
    void arm(Millis timeout);
    std::error_code disarm(std::error_code ec);
    // A read under a deadline armed before: time-out once the deadline has passed.
    std::error_code checked(std::error_code ec) const;
    void read_more(std::function<void(std::error_code)> then);
    void finish_line(LineHandler handler);
    void read_body_more(LineHandler handler);
    void finish_body(LineHandler handler);
    void compact();

    asio::any_io_executor _executor;
    std::shared_ptr<asio::ssl::context> _ctx;
    asio::ip::tcp::resolver _resolver;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> _ssl;
    asio::steady_timer _timer;
    uint64_t _generation = 0;
    bool _timed_out = false;
    bool _tls = false;
    std::string _greeting;
    std::string _out;             // the current command line being written
    std::vector<char> _rbuf;      // received, not yet consumed: [_rbeg, _rend)
    size_t _rbeg = 0, _rend = 0;
    BodyAssembler _body;          // the data block being read
    size_t _hint = 0;
    int _rcvbuf = 0;
};

// ---- blocking wrapper ----------------------------------------------------------------------

// A connection used by one thread at a time (it may move between threads). Every call runs the
// asynchronous operation on the connection's own io_context, bounded by its time-out.
class NntpConnection {
public:
    // Opens a ready connection (connect, TLS, greeting, reader mode, log-in). Throws the error
    // kinds above. `tls_context` null: the default verifying client context.
    static std::unique_ptr<NntpConnection> open(const ServerParams& params, const Timeouts& timeouts = {},
                                                std::shared_ptr<asio::ssl::context> tls_context = nullptr);
    ~NntpConnection();

    // Sends one command line.
    void put_command(std::string_view command);
    // Reads one status line and classifies it (check_reply); returns the line without CR LF.
    std::string get_reply();
    // Reads one status line without classifying it.
    std::string get_line();
    // put_command + get_reply.
    std::string command(std::string_view command);
    // Writes raw bytes (an article in wire form) completely within the body time-out.
    void write_all(std::string_view data);
    void write_all(std::vector<asio::const_buffer> buffers);
    // Reads the data block that follows a status line announcing one (BODY, ARTICLE, ...).
    std::string read_body();
    // Sends QUIT, waits briefly for the reply, closes. Never throws.
    void quit() noexcept;
    void close() noexcept;
    bool is_open() const noexcept { return _stream.is_open(); }
    bool is_tls() const noexcept { return _stream.is_tls(); }
    const std::string& greeting() const noexcept { return _stream.greeting(); }
    const ServerParams& params() const noexcept { return _params; }
    const Timeouts& timeouts() const noexcept { return _timeouts; }

private:
    NntpConnection(const ServerParams& params, const Timeouts& timeouts, std::shared_ptr<asio::ssl::context> ctx);
    // Runs the io_context until `done` is true; the operations bound themselves, run_for is
    // the backstop.
    void run_until(const bool& done, Millis bound);
    [[noreturn]] void fail(std::error_code ec, const char* during);

    asio::io_context _io;
    NntpStream _stream;
    ServerParams _params;
    Timeouts _timeouts;
};

// The program's verifying TLS client context (machine store plus CA bundle), shared.
std::shared_ptr<asio::ssl::context> default_client_context();

}  // namespace nimbex::nntp
