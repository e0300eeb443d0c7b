/*
 * Runs an NNTP server on loopback inside the test process, answering from an in-memory article map
 * and altering its answers by scripted steps. accept_loop() spawns a start_session() coroutine per
 * connection, which performs the optional TLS handshake and hands the stream to serve(), the
 * command loop. Test threads and sessions share the maps and counters guarded by _m, while _live,
 * the acceptor after start-up and the listen timer are touched on the io_context's thread, so
 * outages are posted there. A step must be registered before its event occurs, because take_step()
 * looks it up at that moment. stop() is final.
 */
#include "tests/support/fake_nntp_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "src/engine/native_durudovo.h"
#include "src/engine/nntp_transport.h"
#include "tests/support/test_ca.h"

namespace nimbex::test {

namespace {

using asio::use_awaitable;

// The cast to unsigned char is needed because toupper() is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Returns the id without angle brackets, or an empty string when no usable header is found. Only
// the part before the first blank line is searched, so a matching line in the body does not count.
std::string header_message_id(std::string_view content) {
    size_t end = content.find("\r\n\r\n");
    // Without a blank line `end` is npos, and the whole text is searched as headers.
    std::string_view head = content.substr(0, end);
    size_t pos = 0;
    while (pos < head.size()) {
        size_t nl = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.size() > 11 && upper(std::string(line.substr(0, 11))) == "MESSAGE-ID:") {
            std::string_view v = line.substr(11);
            size_t a = v.find('<'), b = v.find('>');
            // A header without a proper <...> pair is passed over and the search goes on with the
            // next line.
            if (a != std::string_view::npos && b != std::string_view::npos && b > a)
                return std::string(v.substr(a + 1, b - a - 1));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 2;
    }
    return {};
}

// Builds the body of a multi-line reply: a line that begins with a dot gets a second one, so that
// it cannot be taken for the terminator. "a\r\n.b" becomes "a\r\n..b\r\n.\r\n"; an empty text
// gives just ".\r\n".
std::string stuffed_block(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 64 + 8);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (text[pos] == '.') out += '.';
        out.append(text.substr(pos, end - pos));
        pos = end;
    }
    // The terminator has to stand on its own line, so an unfinished last line is closed first.
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out += ".\r\n";
    return out;
}

// Linger with a zero timeout makes close() send a TCP reset instead of an orderly end. The
// error_code overloads keep it from throwing on a socket that is already closed.
void reset_close(asio::ip::tcp::socket& sock) {
    std::error_code ec;
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
}

// Suspends on a timer, not on the socket, so a client hanging up or an outage does not wake it. In
// practice it ends when the io_context is destroyed along with the coroutine.
asio::awaitable<void> stall_forever() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::hours(24));
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Buffered reading for one connection. Bytes received beyond a line or block stay in _buf for the
// next call, so a session must keep a single LineIo for its whole life; a second one would miss
// them.
template <class Stream>
class LineIo {
public:
    explicit LineIo(Stream& s) : _s(s), _tmp(256 * 1024) {}

    // nullopt at end of connection.
    asio::awaitable<std::optional<std::string>> line() {
        for (;;) {
            // An incomplete line stays in the buffer and is scanned again after the next fill().
            size_t nl = _buf.find('\n', _pos);
            if (nl != std::string::npos) {
                size_t len = nl - _pos;
                // A bare LF also ends a line. The check on `len` keeps an empty line from looking
                // at the byte before its own start.
                if (len && _buf[nl - 1] == '\r') --len;
                std::string l = _buf.substr(_pos, len);
                _pos = nl + 1;
                co_return l;
            }
            if (!co_await fill()) co_return std::nullopt;
        }
    }

    // Reads a dot-terminated block; returns the bytes before the "." line (still stuffed), or
    // nullopt at end of connection. In sink mode only the length is kept.
    asio::awaitable<std::optional<std::string>> block(bool sink, size_t& length) {
        std::string data;
        length = 0;
        // True until bytes have been taken. An empty article is just ".\r\n" with no line end
        // before it, so the five-byte search below cannot find it; later on, the same three bytes
        // at the buffer's front could be the tail of a longer line.
        bool at_start = true;
        for (;;) {
            std::string_view avail(_buf.data() + _pos, _buf.size() - _pos);
            if (at_start && avail.size() >= 3 && avail.substr(0, 3) == ".\r\n") {
                _pos += 3;
                co_return data;
            }
            const void* hit = memmem(avail.data(), avail.size(), "\r\n.\r\n", 5);
            if (hit) {
                size_t k = static_cast<const char*>(hit) - avail.data();
                // The line end before the dot belongs to the article. For "abc\r\n.\r\n", k is 3:
                // five bytes are kept and eight consumed.
                length += k + 2;
                if (!sink) data.append(avail.data(), k + 2);
                _pos += k + 5;
                co_return data;
            }
            // Keep the last four bytes: they may start the terminator.
            if (avail.size() > 4) {
                // With ten bytes buffered and no terminator, six are taken and four stay, since
                // "\r\n.\r" is the longest incomplete terminator possible.
                size_t take = avail.size() - 4;
                length += take;
                if (!sink) data.append(avail.data(), take);
                _pos += take;
                at_start = false;
            }
            if (!co_await fill()) co_return std::nullopt;
        }
    }

    // Reads whatever arrives next (used to take part of an article before a scripted drop).
    asio::awaitable<void> some() {
        // Bytes already buffered behind the last command count as having arrived, so no read is
        // made.
        if (_pos < _buf.size()) co_return;
        co_await fill();
    }

    asio::awaitable<void> write(std::string_view text) {
        co_await asio::async_write(_s, asio::buffer(text.data(), text.size()), use_awaitable);
    }

private:
    // Appends one read to _buf; false means end of connection or an error, which callers treat
    // alike. It may move the buffer's storage, so views into _buf must be taken again afterwards.
    asio::awaitable<bool> fill() {
        if (_pos > 0 && _pos == _buf.size()) {
            _buf.clear();
            _pos = 0;
        } else if (_pos > (1u << 20)) {
            // Erasing moves the remaining bytes, so it waits until more than 1 MiB has been
            // consumed.
            _buf.erase(0, _pos);
            _pos = 0;
        }
        std::error_code ec;
        size_t n = co_await _s.async_read_some(asio::buffer(_tmp), asio::redirect_error(use_awaitable, ec));
        if (ec || n == 0) co_return false;
        _buf.append(_tmp.data(), n);
        co_return true;
    }

    Stream& _s;
    std::vector<char> _tmp;
    std::string _buf;
    // Everything in _buf before this index has been consumed.
    size_t _pos = 0;
};

}  // namespace

// ---- server --------------------------------------------------------------------------------

const std::string& FakeNntpServer::ca_pem() {
    static const std::string pem = shared_test_ca().cert_pem();
    return pem;
}

// The context checks the certificate chain; matching the host name is up to the code that creates
// a stream from it.
std::shared_ptr<asio::ssl::context> FakeNntpServer::client_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->add_certificate_authority(asio::buffer(ca_pem()));
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

// The order matters: the TLS context is ready before anything can connect, and the accept loop is
// queued before the threads start, because run() returns at once when it has no work.
FakeNntpServer::FakeNntpServer(FakeNntpOptions options)
    : _options(std::move(options)), _io(std::max(1, _options.threads)), _acceptor(_io) {
    if (_options.tls) {
        CertOptions co;
        // Cleared so that the certificate carries only what tls_names lists, whatever CertOptions
        // starts with.
        co.dns_names.clear();
        co.ip_addresses.clear();
        for (const auto& n : _options.tls_names) {
            asio::error_code ec;
            asio::ip::make_address(n, ec);
            (ec ? co.dns_names : co.ip_addresses).push_back(n);
        }
        // Gives each TLS server in the process its own certificate name, beginning with
        // fake-nntp-1.
        static std::atomic<int> serial{0};
        TlsCertFiles files = shared_test_ca().issue("fake-nntp-" + std::to_string(++serial), co);
        _server_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        _server_ctx->use_certificate_chain_file(files.cert.string());
        _server_ctx->use_private_key_file(files.key.string(), asio::ssl::context::pem);
    }
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    _acceptor.open(ep.protocol());
    _acceptor.set_option(asio::socket_base::reuse_address(true));
    _acceptor.bind(ep);
    _acceptor.listen();
    // Binding to port 0 let the system choose; the result is kept so that listen_again() can
    // return to the same port.
    _port = _acceptor.local_endpoint().port();
    asio::co_spawn(_io, accept_loop(), asio::detached);
    for (int i = 0; i < std::max(1, _options.threads); ++i) _threads.emplace_back([this] { _io.run(); });
}

FakeNntpServer::~FakeNntpServer() { stop(); }

void FakeNntpServer::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop(). The call
    // must come from outside the server's threads, since it joins them.
    if (_stopped.exchange(true)) return;
    _io.stop();
    for (auto& t : _threads)
        if (t.joinable()) t.join();
    // Sessions still suspended are destroyed with the io_context; close the listener now so new
    // connection attempts are refused at once.
    std::error_code ec;
    _acceptor.close(ec);
}

// Steps for one event queue up and are used in the order pushed. The name must equal the key
// serve() builds, such as "AUTHINFO USER" in upper case with one space.
void FakeNntpServer::push(const std::string& event, NntpStep step) {
    std::lock_guard lk(_m);
    _pushed[event].push_back(std::move(step));
}

void FakeNntpServer::set_default(const std::string& event, std::optional<NntpStep> step) {
    std::lock_guard lk(_m);
    if (step)
        _defaults[event] = *step;
    else
        _defaults.erase(event);
}

// The key is the id without angle brackets, as serve() strips them before looking it up. An
// existing article with that id is replaced.
void FakeNntpServer::add_article(const std::string& message_id, std::string content) {
    std::lock_guard lk(_m);
    _store[message_id] = std::move(content);
}

void FakeNntpServer::set_every(const std::string& event, size_t n, NntpStep step) {
    std::lock_guard lk(_m);
    // Zero is raised to one because take_step() divides by it. Occurrences count from the server's
    // start, not from this call: with seven BODY commands already seen, n = 5 first hits the
    // tenth.
    _every[event] = {std::max<size_t>(n, 1), std::move(step)};
}

// Picks at most one step, in the order every-n-th, pushed, default. Occurrences are counted even
// when nothing is scripted, and an every-n-th hit leaves the pushed queue untouched for the next
// occurrence.
std::optional<NntpStep> FakeNntpServer::take_step(const std::string& event) {
    std::lock_guard lk(_m);
    const size_t seen = ++_step_counts[event];
    if (auto e = _every.find(event); e != _every.end() && seen % e->second.first == 0) return e->second.second;
    auto it = _pushed.find(event);
    if (it != _pushed.end() && !it->second.empty()) {
        NntpStep s = std::move(it->second.front());
        it->second.erase(it->second.begin());
        return s;
    }
    auto d = _defaults.find(event);
    if (d != _defaults.end()) return d->second;
    return std::nullopt;
}

void FakeNntpServer::record_command(const std::string& line) {
    std::lock_guard lk(_m);
    _commands.push_back(line);
}

std::vector<std::string> FakeNntpServer::commands() const {
    std::lock_guard lk(_m);
    return _commands;
}

// Compares case-sensitively with the lines as the client sent them, so a lower-case command does
// not match an upper-case prefix.
size_t FakeNntpServer::commands_starting(std::string_view prefix) const {
    std::lock_guard lk(_m);
    return static_cast<size_t>(std::count_if(_commands.begin(), _commands.end(), [&](const std::string& c) {
        return std::string_view(c).substr(0, prefix.size()) == prefix;
    }));
}

// Returns a copy made under the lock, so a test can inspect it while sessions continue. In sink
// mode it stays empty; use article_count() and article_bytes() there.
std::vector<ReceivedArticle> FakeNntpServer::articles() const {
    std::lock_guard lk(_m);
    return _articles;
}

size_t FakeNntpServer::article_count() const {
    std::lock_guard lk(_m);
    return _article_count;
}

uint64_t FakeNntpServer::article_bytes() const {
    std::lock_guard lk(_m);
    return _article_bytes;
}

// Includes connections that an outage turned away after accepting them.
size_t FakeNntpServer::connections_accepted() const {
    std::lock_guard lk(_m);
    return _accepted;
}

size_t FakeNntpServer::open_connections() const { return _open.load(); }

size_t FakeNntpServer::turned_away() const {
    std::lock_guard lk(_m);
    return _turned_away;
}

// An outage is just a deadline, so in Reset mode it lapses by itself without a timer.
bool FakeNntpServer::in_outage() const {
    std::lock_guard lk(_m);
    return std::chrono::steady_clock::now() < _outage_until;
}

// The deadline is set before the handler is posted, so a connection accepted in between already
// meets the outage. In Refuse mode the handler also closes the listener and arms the timer that
// reopens it.
void FakeNntpServer::begin_outage(std::chrono::milliseconds duration, OutageMode mode) {
    const auto until = std::chrono::steady_clock::now() + duration;
    {
        std::lock_guard lk(_m);
        _outage_until = until;
        _outage_mode = mode;
    }
    // On the server's thread, where the sessions live: their pending reads and writes end.
    auto applied = std::make_shared<std::promise<void>>();
    // The promise is held by a shared_ptr because the handler may run after a timed-out wait has
    // returned.
    std::future<void> in_force = applied->get_future();
    asio::post(_io, [this, until, mode, applied] {
        std::error_code ec;
        // Shut down, not closed: each session still owns its socket, and its pending operation
        // completes, after which the session unwinds and closes it.
        for (auto* sock : _live) sock->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        if (mode == OutageMode::Refuse) {
            _acceptor.close(ec);
            // Setting a new expiry cancels a wait still pending from an earlier outage, so
            // overlapping outages leave one reopening, at the latest deadline set.
            _listen_timer.expires_at(until);
            _listen_timer.async_wait([this](std::error_code ec) {
                if (!ec) listen_again();
            });
        }
        applied->set_value();
    });
    // Called by a test: back once the server's thread has done it (a busy machine may hold that
    // thread for seconds), so that the connections the test makes next meet the outage.
    if (!_io.get_executor().running_in_this_thread()) in_force.wait_for(std::chrono::seconds(60));
}

void FakeNntpServer::end_outage() {
    {
        std::lock_guard lk(_m);
        // in_outage() tests for strictly earlier, so a deadline of now is already over.
        _outage_until = std::chrono::steady_clock::now();
    }
    auto applied = std::make_shared<std::promise<void>>();
    std::future<void> in_force = applied->get_future();
    asio::post(_io, [this, applied] {
        // In Reset mode the listener stayed open, and moving the deadline was enough.
        if (!_acceptor.is_open()) {
            _listen_timer.cancel();  // the outage's own end does not come as well
            listen_again();
        }
        applied->set_value();
    });
    if (!_io.get_executor().running_in_this_thread()) in_force.wait_for(std::chrono::seconds(60));
}

// Reopens the original port so that clients can reconnect to the address they know. Any failing
// step leaves `ec` set, skips the rest and leads to another attempt after 20 ms, until it works or
// the server stops.
void FakeNntpServer::listen_again() {
    if (_stopped) return;
    std::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), _port);
    _acceptor.open(ep.protocol(), ec);
    if (!ec) _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) _acceptor.bind(ep, ec);
    if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // The port may still be held for a moment: try again shortly.
        _acceptor.close(ec);
        _listen_timer.expires_after(std::chrono::milliseconds(20));
        _listen_timer.async_wait([this](std::error_code ec) {
            if (!ec) listen_again();
        });
        return;
    }
    // The previous accept loop ended when the acceptor was closed, so a new one is needed.
    asio::co_spawn(_io, accept_loop(), asio::detached);
}

// Holds one plan at a time; a later call replaces it. `nth` counts from the server's start, so a
// number already passed does not fire. Only command keys are counted, not "connect", "greeting" or
// "article".
void FakeNntpServer::outage_at(const std::string& event, size_t nth, std::chrono::milliseconds duration,
                               OutageMode mode, size_t cut_after) {
    std::lock_guard lk(_m);
    _planned = PlannedOutage{event, nth, duration, mode, cut_after};
}

bool FakeNntpServer::outage_due(const std::string& event) {
    std::lock_guard lk(_m);
    // Counted even without a plan. Since the count moves past `nth`, a plan fires once although it
    // is not cleared, which relies on exactly one call per command.
    const size_t n = ++_event_counts[event];
    return _planned && _planned->event == event && _planned->nth == n;
}

// The predicate runs on the caller's thread without _m held, so it may use the accessors, which
// lock it. It is tested at least once, even with a zero timeout.
bool FakeNntpServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

asio::awaitable<void> FakeNntpServer::accept_loop() {
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket sock(_io);
        co_await _acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // A closed listener ends the loop; other accept errors concern a single connection
            // attempt, and the loop goes on.
            if (ec == asio::error::operation_aborted || !_acceptor.is_open()) co_return;
            continue;
        }
        size_t no;
        {
            std::lock_guard lk(_m);
            no = ++_accepted;
        }
        asio::co_spawn(_io, start_session(std::move(sock), no), asio::detached);
    }
}

// The socket is a by-value parameter and so lives in the coroutine frame, outlasting the pointer
// in _live and the references handed to serve().
asio::awaitable<void> FakeNntpServer::start_session(asio::ip::tcp::socket sock, size_t conn_no) {
    // Declared before Live and therefore destroyed after it: once open_connections() has dropped,
    // the socket is already closed, also when an exception ends the session.
    struct OpenCount {
        std::atomic<size_t>& n;
        explicit OpenCount(std::atomic<size_t>& c) : n(c) { ++n; }
        ~OpenCount() { --n; }
    } counted(_open);
    // Known to begin_outage() while the session lives (on the server's thread only).
    struct Live {
        std::set<asio::ip::tcp::socket*>& live;
        asio::ip::tcp::socket& sock;
        Live(std::set<asio::ip::tcp::socket*>& l, asio::ip::tcp::socket& so) : live(l), sock(so) { live.insert(&sock); }
        ~Live() {
            live.erase(&sock);
            std::error_code ec;
            sock.close(ec);
        }
    };
    // Checked before the "connect" event, so a connection turned away does not use up a scripted
    // step.
    if (in_outage()) {
        {
            std::lock_guard lk(_m);
            ++_turned_away;
        }
        reset_close(sock);
        co_return;
    }
    Live live(_live, sock);
    try {
        std::error_code ec;
        // Without this, small writes such as dripped pieces could be held back and merged.
        sock.set_option(asio::ip::tcp::no_delay(true), ec);
        if (auto st = take_step("connect")) {
            if (st->kind == NntpStep::Kind::Drop) {
                reset_close(sock);
                co_return;
            }
            if (st->kind == NntpStep::Kind::Stall) {
                co_await stall_forever();
                co_return;
            }
        }
        if (_options.tls) {
            // The TLS stream only borrows the socket, so reset_close(sock) in serve() cuts the TCP
            // connection beneath it without a TLS shutdown.
            asio::ssl::stream<asio::ip::tcp::socket&> tls(sock, *_server_ctx);
            co_await tls.async_handshake(asio::ssl::stream_base::server, use_awaitable);
            co_await serve(tls, sock, conn_no);
        } else {
            co_await serve(sock, sock, conn_no);
        }
    } catch (const std::exception&) {
        // A client that went away or failed the handshake ends its session.
    }
}

// Each round reads a command, looks up its step, composes the whole answer in `out`, and only then
// applies an outage, a cut or a drip to it. After a 340 the same round also takes the article.
template <class Stream>
asio::awaitable<void> FakeNntpServer::serve(Stream& stream, asio::ip::tcp::socket& sock, size_t conn_no) {
    LineIo<Stream> io(stream);

    // Applies a scripted step; returns false when the session must end.
    auto apply = [&](const NntpStep& st) -> asio::awaitable<bool> {
        if (st.kind == NntpStep::Kind::Drop) {
            reset_close(sock);
            co_return false;
        }
        if (st.kind == NntpStep::Kind::Stall) {
            co_await stall_forever();
            co_return false;
        }
        co_await io.write(st.line + "\r\n");
        co_return true;
    };

    // Writes an answer in pieces with pauses between them.
    auto drip = [&](std::string_view out, const NntpStep& st) -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // At least one byte, or the loop would not advance. With 25 bytes and pieces of ten it
        // sends 10, 10 and 5, pausing after each.
        const size_t piece = std::max<size_t>(1, st.bytes);
        for (size_t pos = 0; pos < out.size(); pos += piece) {
            co_await io.write(out.substr(pos, piece));
            pause.expires_after(st.every);
            co_await pause.async_wait(use_awaitable);
        }
    };

    const std::string greeting = _options.greeting + "\r\n";
    if (auto st = take_step("greeting")) {
        if (st->kind == NntpStep::Kind::Drip) {
            co_await drip(greeting, *st);
        } else if (st->kind == NntpStep::Kind::Cut) {
            co_await io.write(std::string_view(greeting).substr(0, st->bytes));
            reset_close(sock);
            co_return;
        } else if (!co_await apply(*st)) {
            co_return;
        }
    } else {
        co_await io.write(greeting);
    }

    bool authed = _options.username.empty();
    std::string user;
    for (;;) {
        auto line = co_await io.line();
        if (!line) co_return;
        record_command(*line);
        std::string cmd = *line;
        size_t sp = cmd.find(' ');
        std::string verb = upper(cmd.substr(0, sp));
        std::string arg = sp == std::string::npos ? "" : cmd.substr(sp + 1);
        std::string key = verb;
        // These verbs take their second word into the key: "authinfo user bob" gives key "AUTHINFO
        // USER" and arg "bob", whose case is kept.
        if (verb == "MODE" || verb == "AUTHINFO") {
            size_t sp2 = arg.find(' ');
            key += " " + upper(arg.substr(0, sp2));
            arg = sp2 == std::string::npos ? "" : arg.substr(sp2 + 1);
        }

        // Both counters advance before any exit, so commands answered by a drop still count. A
        // Drop or Stall wins over an outage due on the same command.
        std::optional<NntpStep> scripted = take_step(key);
        const bool outage_now = outage_due(key);
        if (scripted && (scripted->kind == NntpStep::Kind::Drop || scripted->kind == NntpStep::Kind::Stall)) {
            co_await apply(*scripted);
            co_return;
        }
        std::string out;  // the whole answer
        bool receive_article = false;
        // A scripted reply replaces the usual handling, side effects included: a scripted 281 does
        // not set `authed`, and a scripted answer to QUIT leaves the session open.
        if (scripted && scripted->kind == NntpStep::Kind::Reply) {
            out = scripted->line + "\r\n";
            // Only a 340 makes the client send an article; after any other reply the next bytes
            // are read as a command.
            receive_article = key == "POST" && scripted->line.rfind("340", 0) == 0;
        } else if (key == "MODE READER") {
            out = "200 Reader mode, posting permitted\r\n";
        } else if (key == "AUTHINFO USER") {
            if (_options.username.empty()) {
                out = "281 Authentication accepted\r\n";
                authed = true;
            } else {
                // The name is not judged yet; it is compared together with the password at
                // AUTHINFO PASS.
                user = arg;
                out = "381 Password required\r\n";
            }
        } else if (key == "AUTHINFO PASS") {
            if (_options.username.empty() || (user == _options.username && arg == _options.password)) {
                out = "281 Authentication accepted\r\n";
                authed = true;
            } else {
                out = "481 Authentication failed\r\n";
            }
        } else if (key == "QUIT") {
            co_await io.write("205 Bye\r\n");
            co_return;
        } else if (key == "CAPABILITIES") {
            out = "101 Capability list:\r\nVERSION 2\r\nREADER\r\nPOST\r\nAUTHINFO USER\r\n.\r\n";
        } else if (key == "DATE") {
            out = "111 20260101000000\r\n";
        } else if ((key == "POST" || key == "BODY" || key == "ARTICLE" || key == "STAT") && !authed) {
            out = "480 Authentication required\r\n";
        } else if (key == "POST") {
            out = "340 Send article to be posted. End with <CR-LF>.<CR-LF>\r\n";
            receive_article = true;
        } else if (key == "BODY" || key == "ARTICLE" || key == "STAT") {
            std::string id = arg;
            // Accepts "<a@b>" as well as "a@b", since the store uses bare ids.
            if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
            std::optional<std::string> content;
            {
                std::lock_guard lk(_m);
                auto it = _store.find(id);
                // Copied under the lock because the text is used after it is released, when
                // another thread may replace the entry.
                if (it != _store.end()) content = it->second;
            }
            if (!content) {
                out = "430 No such article\r\n";
            } else if (key == "STAT") {
                out = "223 0 <" + id + ">\r\n";
            } else {
                std::string_view text = *content;
                if (key == "BODY") {
                    size_t hb = text.find("\r\n\r\n");
                    // An article without a blank line has no body, so the answer is the status
                    // line and the terminator alone.
                    text = hb == std::string_view::npos ? std::string_view() : text.substr(hb + 4);
                }
                out = (key == "BODY" ? "222 0 <" : "220 0 <") + id + ">\r\n" + stuffed_block(text);
            }
        } else {
            out = "500 What?\r\n";
        }

        if (outage_now) {
            size_t cut_after;
            std::chrono::milliseconds duration;
            OutageMode mode;
            {
                std::lock_guard lk(_m);
                cut_after = _planned->cut_after;
                duration = _planned->duration;
                mode = _planned->mode;
            }
            if (cut_after > 0) co_await io.write(std::string_view(out).substr(0, cut_after));
            // Here the call comes from the server's own thread, so it posts the shutdown without
            // waiting for it; waiting would block the thread that must run it. This session's
            // socket closes as the coroutine returns.
            begin_outage(duration, mode);
            co_return;
        }
        if (scripted && scripted->kind == NntpStep::Kind::Cut) {
            co_await io.write(std::string_view(out).substr(0, scripted->bytes));
            reset_close(sock);
            co_return;
        }
        if (scripted && scripted->kind == NntpStep::Kind::Drip) {
            co_await drip(out, *scripted);  // a dripped 340 still takes the article (slow posting)
        } else {
            co_await io.write(out);
        }
        if (!receive_article) continue;

        // Taken before the article is read because a Drop has to act while it is still arriving.
        std::optional<NntpStep> after = take_step("article");
        if (after && after->kind == NntpStep::Kind::Drop) {
            co_await io.some();
            reset_close(sock);
            co_return;
        }
        size_t length = 0;
        auto block = co_await io.block(_options.sink, length);
        // An article broken off before its terminator is neither counted nor stored.
        if (!block) co_return;
        if (after && after->kind == NntpStep::Kind::Stall) {
            co_await stall_forever();
            co_return;
        }
        const bool lose_ack = after && after->kind == NntpStep::Kind::LoseAck;
        std::string final_reply;
        // Any step left at this point other than LoseAck supplies the final reply through its
        // line.
        if (after && !lose_ack) {
            final_reply = after->line;
        } else {
            final_reply = "240 Article received OK";
        }
        // A scripted step takes precedence over duplicate detection, and sink mode has no content
        // from which to read an id.
        if (!after && _options.duplicate_reply && !_options.sink) {
            const std::string id = header_message_id(nntp::undot(*block));
            std::lock_guard lk(_m);
            if (!id.empty() && _store.count(id)) final_reply = *_options.duplicate_reply;
        }
        // The reply decides acceptance: a "441 ..." article is still recorded in _articles but not
        // served later. LoseAck keeps its 240 here, so the article is stored and a client posting
        // it again can meet the duplicate reply.
        bool accepted = final_reply.rfind("240", 0) == 0;
        if (_options.sink) {
            std::lock_guard lk(_m);
            ++_article_count;
            _article_bytes += length;
        } else {
            std::string wire = std::move(*block);
            std::string content = nntp::undot(wire);
            std::string id = header_message_id(content);
            {
                std::lock_guard lk(_m);
                ++_article_count;
                _article_bytes += wire.size();
                // `wire` is moved only after its size was added, while `content` is copied because
                // the store may take it next.
                ReceivedArticle a{id, std::move(wire), content, conn_no, accepted};
                _articles.push_back(std::move(a));
                if (accepted && !id.empty()) _store[id] = std::move(content);
            }
        }
        if (lose_ack) {
            // Stored, but the acknowledgement never leaves.
            reset_close(sock);
            co_return;
        }
        co_await io.write(final_reply + "\r\n");
    }
}

// Blocks until the upload has finished, so the server must already be running. Failures are
// reported with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::filesystem::path post_files(FakeNntpServer& server, std::vector<std::filesystem::path> inputs,
                                 const std::filesystem::path& nzb, int connections) {
    std::sort(inputs.begin(), inputs.end());
    UploadArgs up;
    up.input_files = std::move(inputs);
    up.host = server.host();
    up.port = server.port();
    up.ssl = false;
    up.connections = connections;
    up.newsgroups = {"alt.binaries.test"};
    up.article_size = 100000;
    up.nzb_output = nzb;
    NativeDurudovo uploader;
    const UploadResult posted = uploader.upload(up);
    uploader.cleanup();
    EXPECT_TRUE(posted.complete());
    EXPECT_TRUE(posted.nzb.has_value());
    // Falls back to the requested path so that the caller still gets a value after a failed
    // expectation.
    return posted.nzb.value_or(nzb);
}

}  // namespace nimbex::test
