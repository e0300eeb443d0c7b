#include "src/engine/nntp_transport.h"

#include "src/core/ssl_helper.h"

#include <algorithm>
#include <cstring>
#include <mutex>


namespace nimbex::nntp {

// ---- reply parser --------------------------------------------------------------------------

std::optional<int> reply_code(std::string_view line) {
    if (line.size() < 3) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '\t') return std::nullopt;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

int check_reply(std::string_view line) {
    const std::string text(line);
    auto code = reply_code(line);
    if (!code) throw NntpProtocolError(text);
    switch (*code / 100) {
        case 1:
        case 2:
        case 3: return *code;
        case 4: throw NntpTemporaryError(text);
        case 5: throw NntpPermanentError(text);
        default: throw NntpProtocolError(text);
    }
}

bool is_command_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_valid_message_id(std::string_view id) {
    if (id.empty() || id.size() > 250) return false;
    for (unsigned char c : id)
        if (c <= 32 || c == '<' || c == '>' || c == 127) return false;
    return true;
}

std::string undot(std::string_view block) {
    std::string out;
    out.reserve(block.size());
    size_t line_start = 0;
    while (line_start < block.size()) {
        size_t nl = block.find('\n', line_start);
        size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
        size_t from = line_start;
        if (block[line_start] == '.') ++from;
        out.append(block.data() + from, end - from);
        line_start = end;
    }
    return out;
}

// ---- TLS context ---------------------------------------------------------------------------

std::shared_ptr<asio::ssl::context> default_client_context() {
    static std::mutex m;
    static std::shared_ptr<asio::ssl::context> ctx;
    std::lock_guard lk(m);
    // The program's trust: the machine's store plus the CA bundle, TLS 1.2 or later.
    if (!ctx) ctx = std::make_shared<asio::ssl::context>(make_asio_client_context());
    return ctx;
}

// ---- asynchronous core ---------------------------------------------------------------------

NntpStream::NntpStream(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls_context)
    : _executor(ex),
      _ctx(tls_context ? std::move(tls_context) : default_client_context()),
      _resolver(ex),
      _ssl(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(ex, *_ctx)),
      _timer(ex) {
    _rbuf.resize(64 * 1024);
}

NntpStream::~NntpStream() { close(); }

void NntpStream::close() noexcept {
    std::error_code ec;
    _resolver.cancel();
    _timer.cancel();
    auto& sock = _ssl->lowest_layer();
    if (sock.is_open()) {
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
}

bool NntpStream::is_open() const noexcept { return _ssl->lowest_layer().is_open(); }

void NntpStream::arm(Millis timeout) {
    const uint64_t gen = ++_generation;
    _timed_out = false;
    _timer.expires_after(timeout);
    _timer.async_wait([this, gen](std::error_code ec) {
        if (ec || gen != _generation) return;
        _timed_out = true;
        std::error_code ignored;
        _resolver.cancel();
        _ssl->lowest_layer().close(ignored);
    });
}

std::error_code NntpStream::disarm(std::error_code ec) {
    ++_generation;
    _timer.cancel();
    if (_timed_out) return asio::error::timed_out;
    return ec;
}

void NntpStream::async_connect(const std::string& host, uint16_t port, bool use_tls, Millis timeout,
                               DoneHandler handler) {
    close();
    // A fresh TLS stream for every connection: a TLS session object is not reusable.
    _ssl = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(_executor, *_ctx);
    _rbeg = _rend = 0;
    _tls = use_tls;
    _greeting.clear();
    arm(timeout);
    _resolver.async_resolve(
        host, std::to_string(port),
        [this, host, use_tls, handler = std::move(handler)](std::error_code ec,
                                                            asio::ip::tcp::resolver::results_type results) mutable {
            if (ec || _timed_out) return handler(disarm(ec));
            asio::async_connect(
                _ssl->lowest_layer(), results,
                [this, host, use_tls, handler = std::move(handler)](std::error_code ec, const asio::ip::tcp::endpoint&) mutable {
                    if (ec || _timed_out) return handler(disarm(ec));
                    std::error_code ignored;
                    _ssl->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
                    if (!use_tls) return handler(disarm({}));
                    // The certificate must name the host (or the address literal); SNI for names.
                    if (!set_peer_host(_ssl->native_handle(), host))
                        return handler(disarm(asio::error::host_not_found));
                    _ssl->set_verify_mode(asio::ssl::verify_peer);
                    _ssl->async_handshake(asio::ssl::stream_base::client,
                                          [this, handler = std::move(handler)](std::error_code ec) mutable {
                                              handler(disarm(ec));
                                          });
                });
        });
}

void NntpStream::compact() {
    if (_rbeg == _rend) {
        _rbeg = _rend = 0;
    } else if (_rbeg > _rbuf.size() / 2) {
        std::memmove(_rbuf.data(), _rbuf.data() + _rbeg, _rend - _rbeg);
        _rend -= _rbeg;
        _rbeg = 0;
    }
}

void NntpStream::read_more(Millis timeout, std::function<void(std::error_code)> then) {
    compact();
    if (_rbuf.size() - _rend < 16 * 1024) _rbuf.resize(std::max(_rbuf.size() * 2, _rend + 64 * 1024));
    auto buf = asio::buffer(_rbuf.data() + _rend, _rbuf.size() - _rend);
    arm(timeout);
    auto done = [this, then = std::move(then)](std::error_code ec, size_t n) {
        ec = disarm(ec);
        if (!ec) _rend += n;
        then(ec);
    };
    if (_tls)
        _ssl->async_read_some(buf, std::move(done));
    else
        _ssl->next_layer().async_read_some(buf, std::move(done));
}

void NntpStream::async_read_line(Millis timeout, LineHandler handler) { finish_line(timeout, std::move(handler)); }

void NntpStream::finish_line(Millis timeout, LineHandler handler) {
    const char* begin = _rbuf.data() + _rbeg;
    const void* nl = std::memchr(begin, '\n', _rend - _rbeg);
    if (nl) {
        size_t len = static_cast<const char*>(nl) - begin;
        size_t consumed = len + 1;
        if (len > 0 && begin[len - 1] == '\r') --len;
        std::string line(begin, len);
        _rbeg += consumed;
        return handler({}, std::move(line));
    }
    if (_rend - _rbeg > kMaxLine) return handler(asio::error::message_size, {});
    read_more(timeout, [this, timeout, handler = std::move(handler)](std::error_code ec) mutable {
        if (ec) return handler(ec, {});
        finish_line(timeout, std::move(handler));
    });
}

void NntpStream::async_read_body(Millis timeout, LineHandler handler) {
    finish_body(timeout, std::make_shared<std::string>(), std::move(handler));
}

// Consumes the complete lines buffered so far: a "." at a line start is either the end of the
// block (the line is exactly ".") or a stuffed dot that is dropped. yEnc escapes every dot, so
// dots are rare and memchr over them is fast.
void NntpStream::finish_body(Millis timeout, std::shared_ptr<std::string> body, LineHandler handler) {
    char* base = _rbuf.data();
    const void* last_nl = memrchr(base + _rbeg, '\n', _rend - _rbeg);
    if (last_nl) {
        const size_t round_start = _rbeg;
        const size_t complete_end = static_cast<const char*>(last_nl) - base + 1;
        size_t copy_from = _rbeg;
        size_t pos = _rbeg;
        while (pos < complete_end) {
            const void* dot = std::memchr(base + pos, '.', complete_end - pos);
            if (!dot) break;
            size_t i = static_cast<const char*>(dot) - base;
            pos = i + 1;
            if (i != round_start && base[i - 1] != '\n') continue;
            bool terminator = (i + 2 < complete_end && base[i + 1] == '\r' && base[i + 2] == '\n') || base[i + 1] == '\n';
            body->append(base + copy_from, i - copy_from);
            if (terminator) {
                _rbeg = i + (base[i + 1] == '\n' ? 2 : 3);
                std::string out = std::move(*body);
                return handler({}, std::move(out));
            }
            copy_from = i + 1;  // drop the stuffed dot
        }
        body->append(base + copy_from, complete_end - copy_from);
        _rbeg = complete_end;
        if (body->size() > kMaxBody) return handler(asio::error::message_size, {});
    } else if (_rend - _rbeg > kMaxLine) {
        return handler(asio::error::message_size, {});
    }
    read_more(timeout, [this, timeout, body, handler = std::move(handler)](std::error_code ec) mutable {
        if (ec) return handler(ec, {});
        finish_body(timeout, std::move(body), std::move(handler));
    });
}

void NntpStream::async_write(std::vector<asio::const_buffer> buffers, Millis timeout, DoneHandler handler) {
    arm(timeout);
    auto done = [this, handler = std::move(handler)](std::error_code ec, size_t) { handler(disarm(ec)); };
    if (_tls)
        asio::async_write(*_ssl, buffers, std::move(done));
    else
        asio::async_write(_ssl->next_layer(), buffers, std::move(done));
}

void NntpStream::async_send_command(std::string_view command, Millis timeout, DoneHandler handler) {
    if (!is_command_safe(command)) throw std::invalid_argument("NNTP command refused: it holds CR, LF or NUL");
    _out.assign(command);
    _out += "\r\n";
    async_write({asio::buffer(_out)}, timeout, std::move(handler));
}

void NntpStream::async_command(std::string_view command, Millis timeout, LineHandler handler) {
    async_send_command(command, timeout, [this, timeout, handler = std::move(handler)](std::error_code ec) mutable {
        if (ec) return handler(ec, {});
        async_read_line(timeout, std::move(handler));
    });
}

// ---- session set-up ------------------------------------------------------------------------

namespace {

std::exception_ptr connection_error(std::error_code ec, const char* during) {
    std::string text = ec == asio::error::timed_out ? std::string("timed out ") + during
                       : ec == asio::error::eof ? std::string("connection closed by server ") + during
                                                : ec.message() + " (" + during + ")";
    return std::make_exception_ptr(NntpConnectionError(ec, text));
}

template <class F>
std::exception_ptr capture(F&& f) {
    try {
        f();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

struct NntpStream::OpenState {
    ServerParams params;
    Timeouts timeouts;
    OpenHandler handler;
    bool reader_after_auth = false;
};

void NntpStream::async_open(const ServerParams& params, const Timeouts& timeouts, OpenHandler handler) {
    if (!is_command_safe(params.username) || !is_command_safe(params.password)) {
        return handler(std::make_exception_ptr(NntpCommandError("user name or password holds CR, LF or NUL")));
    }
    auto st = std::make_shared<OpenState>(OpenState{params, timeouts, std::move(handler)});
    const Millis t = timeouts.connect;

    // Steps, last to first, each a small function that starts the next.
    auto finish = [st]() { st->handler(nullptr); };

    auto mode_reader_again = [this, st, t, finish]() {
        async_command("MODE READER", t, [st, finish](std::error_code ec, std::string line) {
            if (ec) return st->handler(connection_error(ec, "waiting for the MODE READER reply"));
            auto code = reply_code(line);
            if (code && (*code / 100 == 2 || *code / 100 == 5)) return finish();
            st->handler(capture([&] {
                check_reply(line);
                throw NntpUnexpectedReply(line);
            }));
        });
    };

    auto after_auth = [st, finish, mode_reader_again]() {
        if (st->reader_after_auth) return mode_reader_again();
        finish();
    };

    auto auth_pass = [this, st, t, after_auth]() {
        async_command("AUTHINFO PASS " + st->params.password, t,
                      [st, after_auth](std::error_code ec, std::string line) {
                          if (ec) return st->handler(connection_error(ec, "waiting for the AUTHINFO PASS reply"));
                          if (reply_code(line) == 281) return after_auth();
                          st->handler(capture([&] {
                              check_reply(line);
                              throw NntpUnexpectedReply(line);
                          }));
                      });
    };

    auto auth_user = [this, st, t, auth_pass, after_auth]() {
        if (st->params.username.empty()) return after_auth();
        async_command("AUTHINFO USER " + st->params.username, t,
                      [st, auth_pass, after_auth](std::error_code ec, std::string line) {
                          if (ec) return st->handler(connection_error(ec, "waiting for the AUTHINFO USER reply"));
                          auto code = reply_code(line);
                          if (code == 281) return after_auth();
                          if (code == 381) {
                              if (st->params.password.empty())
                                  return st->handler(std::make_exception_ptr(
                                      NntpUnexpectedReply(line + " (no password available)")));
                              return auth_pass();
                          }
                          st->handler(capture([&] {
                              check_reply(line);
                              throw NntpUnexpectedReply(line);
                          }));
                      });
    };

    auto mode_reader = [this, st, t, auth_user]() {
        async_command("MODE READER", t, [st, auth_user](std::error_code ec, std::string line) {
            if (ec) return st->handler(connection_error(ec, "waiting for the MODE READER reply"));
            auto code = reply_code(line);
            // 2xx: reading allowed; 5xx: the server has no such mode (it reads already).
            if (code && (*code / 100 == 2 || *code / 100 == 5)) return auth_user();
            if (code == 480 && !st->params.username.empty()) {
                st->reader_after_auth = true;
                return auth_user();
            }
            st->handler(capture([&] {
                check_reply(line);
                throw NntpUnexpectedReply(line);
            }));
        });
    };

    async_connect(params.host, params.port, params.use_ssl, t, [this, st, t, mode_reader](std::error_code ec) {
        if (ec) return st->handler(connection_error(ec, "while connecting"));
        async_read_line(t, [this, st, mode_reader](std::error_code ec, std::string line) {
            if (ec) return st->handler(connection_error(ec, "waiting for the greeting"));
            _greeting = line;
            auto code = reply_code(line);
            if (code && *code / 100 == 2) return mode_reader();
            st->handler(capture([&] {
                check_reply(line);
                throw NntpUnexpectedReply(line);
            }));
        });
    });
}

// ---- blocking wrapper ----------------------------------------------------------------------

NntpConnection::NntpConnection(const ServerParams& params, const Timeouts& timeouts,
                               std::shared_ptr<asio::ssl::context> ctx)
    : _io(1), _stream(_io.get_executor(), std::move(ctx)), _params(params), _timeouts(timeouts) {}

NntpConnection::~NntpConnection() {
    _stream.close();
    // Let cancelled handlers run so nothing refers to the stream afterwards.
    _io.restart();
    _io.run_for(std::chrono::seconds(1));
}

void NntpConnection::run_until(const bool& done, Millis bound) {
    _io.restart();
    _io.run_for(bound + std::chrono::seconds(5));
    if (!done) {
        _stream.close();
        _io.restart();
        _io.run_for(std::chrono::seconds(5));
    }
}

void NntpConnection::fail(std::error_code ec, const char* during) {
    _stream.close();
    std::rethrow_exception(connection_error(ec, during));
}

std::unique_ptr<NntpConnection> NntpConnection::open(const ServerParams& params, const Timeouts& timeouts,
                                                     std::shared_ptr<asio::ssl::context> tls_context) {
    std::unique_ptr<NntpConnection> c(new NntpConnection(params, timeouts, std::move(tls_context)));
    bool done = false;
    std::exception_ptr err;
    c->_stream.async_open(params, timeouts, [&](std::exception_ptr e) {
        err = e;
        done = true;
    });
    // Bound: connect plus four lines of log-in, each with its own time-out.
    c->run_until(done, timeouts.connect * 6);
    if (!done) err = connection_error(asio::error::timed_out, "while opening the connection");
    if (err) {
        c->_stream.close();
        std::rethrow_exception(err);
    }
    return c;
}

void NntpConnection::put_command(std::string_view command) {
    if (!is_command_safe(command)) throw NntpCommandError("NNTP command refused: it holds CR, LF or NUL");
    if (!_stream.is_open()) fail(asio::error::not_connected, "sending a command");
    bool done = false;
    std::error_code result;
    _stream.async_send_command(command, _timeouts.reply, [&](std::error_code ec) {
        result = ec;
        done = true;
    });
    run_until(done, _timeouts.reply);
    if (!done) result = asio::error::timed_out;
    if (result) fail(result, "sending a command");
}

std::string NntpConnection::get_line() {
    if (!_stream.is_open()) fail(asio::error::not_connected, "waiting for a reply");
    bool done = false;
    std::error_code result;
    std::string line;
    _stream.async_read_line(_timeouts.reply, [&](std::error_code ec, std::string l) {
        result = ec;
        line = std::move(l);
        done = true;
    });
    run_until(done, _timeouts.reply);
    if (!done) result = asio::error::timed_out;
    if (result == asio::error::message_size) {
        _stream.close();
        throw NntpProtocolError("reply line too long");
    }
    if (result) fail(result, "waiting for a reply");
    return line;
}

std::string NntpConnection::get_reply() {
    std::string line = get_line();
    check_reply(line);
    return line;
}

std::string NntpConnection::command(std::string_view cmd) {
    put_command(cmd);
    return get_reply();
}

void NntpConnection::write_all(std::string_view data) { write_all({asio::buffer(data.data(), data.size())}); }

void NntpConnection::write_all(std::vector<asio::const_buffer> buffers) {
    if (!_stream.is_open()) fail(asio::error::not_connected, "sending data");
    bool done = false;
    std::error_code result;
    _stream.async_write(std::move(buffers), _timeouts.body, [&](std::error_code ec) {
        result = ec;
        done = true;
    });
    run_until(done, _timeouts.body);
    if (!done) result = asio::error::timed_out;
    if (result) fail(result, "sending data");
}

std::string NntpConnection::read_body() {
    if (!_stream.is_open()) fail(asio::error::not_connected, "reading a data block");
    bool done = false;
    std::error_code result;
    std::string body;
    _stream.async_read_body(_timeouts.body, [&](std::error_code ec, std::string b) {
        result = ec;
        body = std::move(b);
        done = true;
    });
    run_until(done, _timeouts.body);
    if (!done) result = asio::error::timed_out;
    if (result == asio::error::message_size) {
        _stream.close();
        throw NntpProtocolError("data block too large");
    }
    if (result) fail(result, "reading a data block");
    return body;
}

void NntpConnection::quit() noexcept {
    if (_stream.is_open()) {
        try {
            // A short bound: QUIT is a courtesy, the connection is dropped either way.
            Timeouts saved = _timeouts;
            _timeouts.reply = std::min<Millis>(_timeouts.reply, Millis(5000));
            try {
                put_command("QUIT");
                get_line();
            } catch (...) {
            }
            _timeouts = saved;
        } catch (...) {
        }
    }
    close();
}

void NntpConnection::close() noexcept { _stream.close(); }

}  // namespace nimbex::nntp
