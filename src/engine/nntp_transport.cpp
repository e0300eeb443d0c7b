/*
 * Speaks the client side of NNTP over plain TCP or TLS: parses reply lines, receives dot-stuffed
 * data blocks, logs in, and offers the same exchange in a callback and a blocking form. NntpStream
 * runs one operation at a time, because its single timer, read buffer and command buffer are
 * shared by all of them. Status lines are cut from the read buffer, while block bytes go to
 * BodyAssembler, which removes the stuffing in place and hands whatever follows the terminator
 * back to the read buffer for the next reply. NntpConnection owns an io_context, runs it until
 * each callback has fired, and turns error codes into exceptions.
 */
#include "src/engine/nntp_transport.h"

#include "src/core/ssl_helper.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif


namespace nimbex::nntp {

namespace {
// Socket reads of a data block go straight into the block; large reads mean few wake-ups.
constexpr size_t kBodyRead = 256 * 1024;
// Lower bound for a read sized by the hint, so the last bytes of a block are not fetched in tiny
// pieces.
constexpr size_t kMinBodyRead = 4 * 1024;
constexpr size_t kLineRead = 4 * 1024;
}  // namespace

// ---- reply parser --------------------------------------------------------------------------

std::optional<int> reply_code(std::string_view line) {
    // Accepts exactly three digits followed by the end, a space or a tab: "281 ok" gives 281,
    // while "2810" and "28" give nothing.
    if (line.size() < 3) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '\t') return std::nullopt;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Returns the code of a 1xx, 2xx or 3xx reply and throws for all else, with the whole line as the
// error's text. A line without a code and a class such as 0xx or 6xx are both protocol errors.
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

// CR or LF inside an argument would end the command early and let the rest run as a second one.
// The length 3 is given explicitly because a view built from the bare literal would stop before
// its NUL.
bool is_command_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Expects the id without its angle brackets, 1 to 250 bytes long. The loop reads unsigned bytes,
// so values above 127 pass; as signed chars they would be negative and fail the c <= 32 test.
bool is_valid_message_id(std::string_view id) {
    if (id.empty() || id.size() > 250) return false;
    for (unsigned char c : id)
        if (c <= 32 || c == '<' || c == '>' || c == 127) return false;
    return true;
}

// Drops one leading dot from each line, so "..a" becomes ".a"; line ends stay as they are. The
// terminator is not recognised here: a line holding a lone dot would come out empty, so the block
// must be passed without it.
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

// ---- data block assembly -------------------------------------------------------------------

namespace {

// Index of the first "." that follows a LF in p[1, n), or n. The byte before p[0] is not looked at.
size_t find_line_dot_scalar(const char* p, size_t n) {
    // Starts at 1 because each hit is judged by the byte before it. Whether p[0] itself is a
    // line-start dot is for the caller to decide, as scan does with _bol.
    size_t i = 1;
    while (i < n) {
        const void* dot = std::memchr(p + i, '.', n - i);
        if (!dot) return n;
        i = static_cast<size_t>(static_cast<const char*>(dot) - p);
        if (p[i - 1] == '\n') return i;
        ++i;
    }
    return n;
}

#if defined(__x86_64__) || defined(__i386__)
// Compares each byte with "." and the byte before it (an overlapping load) with LF, 128 bytes
// per test. yEnc text holds a dot about every 256 bytes, so a plain dot search would stop far
// more often.
__attribute__((target("avx2"))) size_t find_line_dot_avx2(const char* p, size_t n) {
    const __m256i dot = _mm256_set1_epi8('.');
    const __m256i lf = _mm256_set1_epi8('\n');
    size_t i = 1;
    // Reads p[i - 1] up to p[i + 127], so with i starting at 1 and i + 128 <= n no load leaves the
    // buffer.
    for (; i + 128 <= n; i += 128) {
        __m256i m[4];
        for (int k = 0; k < 4; ++k) {
            const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32 * k));
            const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32 * k - 1));
            m[k] = _mm256_and_si256(_mm256_cmpeq_epi8(cur, dot), _mm256_cmpeq_epi8(prev, lf));
        }
        const __m256i any = _mm256_or_si256(_mm256_or_si256(m[0], m[1]), _mm256_or_si256(m[2], m[3]));
        if (_mm256_testz_si256(any, any)) continue;
        // The first non-zero mask in order and its lowest set bit give the earliest match; scan
        // relies on getting the first one.
        for (int k = 0; k < 4; ++k)
            if (const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(m[k])))
                return i + 32 * static_cast<size_t>(k) + static_cast<size_t>(__builtin_ctz(bits));
    }
    // The scalar search skips its own first byte, so it is started one byte early to have byte i
    // tested too. With n = 200 the loop covers 1 to 128 and i ends at 129; the tail is then 72
    // bytes from 128, and "not found" gives 128 + 72 = 200, which is n again.
    return i - 1 + find_line_dot_scalar(p + i - 1, n - i + 1);
}

bool cpu_has_avx2() {
    // A function-local static, so the processor is asked once and concurrent first calls are safe
    // to make.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    return has;
}
#endif

size_t find_line_dot(const char* p, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2()) return find_line_dot_avx2(p, n);
#endif
    return find_line_dot_scalar(p, n);
}

}  // namespace

// Starts a new block in the given storage, whose old contents are overwritten. The size of _buf is
// only the room available; the valid bytes end at _end.
void BodyAssembler::reset(std::string storage, size_t size_hint) {
    _buf = std::move(storage);
    // Growing a string zeroes the new part: it grows to the hint here and then only as far as
    // each read needs, so a reused buffer is hardly written twice.
    if (_buf.size() < size_hint) _buf.resize(size_hint);
    // The buffer holds three ranges: [0, _out) is finished output, [_out, _in) is a gap left by
    // dropped dots, and [_in, _end) is raw input not yet decided. _line counts the bytes since the
    // last LF and _received all raw bytes.
    _out = _in = _end = _rest = _line = _received = 0;
    // A block begins at a line start, so an empty one, just ".\r\n", is recognised at its first
    // byte.
    _bol = true;
    _done = false;
}

// Returns room for n bytes behind the raw input; commit then says how many were filled. The
// pointer holds only until the next call that may resize or replace the buffer.
char* BodyAssembler::space(size_t n) {
    // At most a pending line-start dot is left unscanned; it moves down to the block's end.
    if (_out < _in) {
        // Closing the gap first lets the next read land directly behind the finished output, so
        // its bytes need no second move unless a dot is dropped among them.
        std::memmove(_buf.data() + _out, _buf.data() + _in, _end - _in);
        _end -= _in - _out;
        _in = _out;
    }
    if (_buf.size() - _end < n) _buf.resize(_end + n);  // the string's own growth keeps this amortized
    return _buf.data() + _end;
}

bool BodyAssembler::commit(size_t n) {
    if (n == 0) return _done;
    const char* chunk = _buf.data() + _end;
    const void* nl = memrchr(chunk, '\n', n);
    // With a LF in the chunk the open line restarts behind it: 10 bytes with the last LF at index
    // 6 leave 10 - 6 - 1 = 3. Without one the whole chunk extends the line.
    _line = nl ? n - static_cast<size_t>(static_cast<const char*>(nl) - chunk) - 1 : _line + n;
    _end += n;
    _received += n;
    return scan();
}

// Decodes what has arrived and returns true once the terminator is found. For "a\r\n..b\r\n.\r\n"
// the output is "a\r\n.b\r\n": the stuffed dot and the terminator are gone, the last line end
// stays. State survives between calls, so input may be split at any byte.
bool BodyAssembler::scan() {
    char* b = _buf.data();
    // Keeps the raw bytes [_in, to): they move only once a dot before them has been dropped.
    auto keep = [&](size_t to) {
        if (_out != _in) std::memmove(b + _out, b + _in, to - _in);
        _out += to - _in;
        _in = to;
    };
    while (_in < _end) {
        // find_line_dot does not judge its first byte, so a dot right at _in is tested here, and
        // counts only if _bol says that a line starts there.
        const size_t d = _bol && b[_in] == '.' ? _in : _in + find_line_dot(b + _in, _end - _in);
        if (d == _end) {
            // No line-start dot is left, so everything is output. Whether the next chunk opens a
            // line depends on the last byte, which that chunk will not contain.
            _bol = b[_end - 1] == '\n';
            keep(_end);
            return false;
        }
        keep(d);
        _bol = true;  // d is a line-start dot: its fate depends on the next one or two bytes
        // The dot is the last byte so far. It stays pending at _in with _bol set, and the next
        // commit resumes the decision at this very dot.
        if (d + 1 >= _end) return false;
        size_t after = 0;
        // A bare ".\n" ends the block as well as ".\r\n". A dot with CR and then some other byte
        // is no terminator and falls through to the stuffed case.
        if (b[d + 1] == '\n') {
            after = d + 2;
        } else if (b[d + 1] == '\r') {
            if (d + 2 >= _end) return false;
            if (b[d + 2] == '\n') after = d + 3;
        }
        if (after) {
            _rest = after;
            _done = true;
            return true;
        }
        _in = d + 1;  // a stuffed dot: dropped
        // Clearing _bol makes the byte after the dropped dot plain data; otherwise the second dot
        // of ".." would be examined as a line start and dropped too.
        _bol = false;
    }
    return false;
}

// The bytes received behind the terminator, empty until it has been found. The view points into
// the buffer, so it must be used before take or reset.
std::string_view BodyAssembler::rest() const noexcept {
    if (!_done) return {};
    return std::string_view(_buf.data() + _rest, _end - _rest);
}

// Cuts the buffer to the decoded bytes and moves it out, leaving the assembler ready for a new
// block.
std::string BodyAssembler::take() {
    _buf.resize(_out);
    std::string out = std::move(_buf);
    reset({}, 0);
    return out;
}

// ---- TLS context ---------------------------------------------------------------------------

std::shared_ptr<asio::ssl::context> default_client_context() {
    // One context is shared by all streams that bring none of their own. The mutex covers its
    // creation; if that throws, ctx stays null and the next call tries again.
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
    // The vector's size is room, not content: the unread bytes are [_rbeg, _rend).
    _rbuf.resize(64 * 1024);
}

NntpStream::~NntpStream() { close(); }

// Cancelled operations still deliver their handlers later, and those refer to this stream, so the
// executor has to run them before the stream is destroyed. NntpConnection's destructor does that.
// Only TCP is shut down; no TLS closing exchange is waited for.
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

// Starts the deadline of one operation and replaces any earlier one. On expiry the socket is
// closed, which makes the pending operation fail; _timed_out then lets disarm and checked report a
// time-out instead of that secondary error.
void NntpStream::arm(Millis timeout) {
    const uint64_t gen = ++_generation;
    _timed_out = false;
    _timer.expires_after(timeout);
    _timer.async_wait([this, gen](std::error_code ec) {
        // Cancelling cannot recall a wait handler that is already queued with success. The
        // generation number marks it as stale, so it cannot close the socket under a later
        // operation.
        if (ec || gen != _generation) return;
        _timed_out = true;
        std::error_code ignored;
        _resolver.cancel();
        _ssl->lowest_layer().close(ignored);
    });
}

// Ends the deadline and gives the operation's final result. A time-out wins even over success,
// since the socket has been closed by then.
std::error_code NntpStream::disarm(std::error_code ec) {
    ++_generation;
    _timer.cancel();
    if (_timed_out) return asio::error::timed_out;
    return ec;
}

// Like disarm but leaves the timer running, for the steps between the reads of one line or block.
std::error_code NntpStream::checked(std::error_code ec) const {
    if (_timed_out) return asio::error::timed_out;
    return ec;
}

void NntpStream::async_connect(const std::string& host, uint16_t port, bool use_tls, Millis timeout,
                               DoneHandler handler) {
    close();
    // A fresh TLS stream for every connection: a TLS session object is not reusable.
    _ssl = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(_executor, *_ctx);
    // Unread bytes of the previous connection must go, or they would be taken for the new server's
    // greeting.
    _rbeg = _rend = 0;
    _tls = use_tls;
    _greeting.clear();
    // One deadline spans name lookup, TCP connect and TLS handshake together.
    arm(timeout);
    _resolver.async_resolve(
        host, std::to_string(port),
        [this, host, use_tls, handler = std::move(handler)](std::error_code ec,
                                                            asio::ip::tcp::resolver::results_type results) mutable {
            // The deadline can pass after the lookup succeeded but before this handler runs,
            // leaving ec clear. Going on would open a socket that the timer has already given up
            // on.
            if (ec || _timed_out) return handler(disarm(ec));
            asio::async_connect(
                _ssl->lowest_layer(), results,
                [this, host, use_tls, handler = std::move(handler)](std::error_code ec, const asio::ip::tcp::endpoint&) mutable {
                    if (ec || _timed_out) return handler(disarm(ec));
                    std::error_code ignored;
                    // Option errors are ignored because these settings only tune speed; the
                    // connection works without them.
                    _ssl->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
                    if (_rcvbuf > 0)
                        _ssl->lowest_layer().set_option(asio::socket_base::receive_buffer_size(_rcvbuf), ignored);
                    if (!use_tls) return handler(disarm({}));
                    // The certificate must name the host (or the address literal); SNI for names.
                    if (!set_peer_host(_ssl->native_handle(), host))
                        return handler(disarm(asio::error::host_not_found));
                    // Set on the stream itself before the handshake, so it applies whatever mode
                    // the context passed in carries.
                    _ssl->set_verify_mode(asio::ssl::verify_peer);
                    _ssl->async_handshake(asio::ssl::stream_base::client,
                                          [this, handler = std::move(handler)](std::error_code ec) mutable {
                                              handler(disarm(ec));
                                          });
                });
        });
}

// Reclaims consumed space. An empty buffer is rewound for free; otherwise the unread bytes move
// only when more than half has been consumed, which keeps small lines from causing a move each.
void NntpStream::compact() {
    if (_rbeg == _rend) {
        _rbeg = _rend = 0;
    } else if (_rbeg > _rbuf.size() / 2) {
        std::memmove(_rbuf.data(), _rbuf.data() + _rbeg, _rend - _rbeg);
        _rend -= _rbeg;
        _rbeg = 0;
    }
}

void NntpStream::read_more(std::function<void(std::error_code)> then) {
    compact();
    // Any growth has to happen before the read starts, since a resize may move the memory being
    // read into. With 64 KB of room and _rend at 50 KB, 14 KB are left, so it grows to max(128,
    // 114) = 128 KB.
    if (_rbuf.size() - _rend < 16 * 1024) _rbuf.resize(std::max(_rbuf.size() * 2, _rend + 64 * 1024));
    // Short reads: what follows a status line is mostly a data block, which is read into its own buffer.
    auto buf = asio::buffer(_rbuf.data() + _rend, std::min(_rbuf.size() - _rend, kLineRead));
    auto done = [this, then = std::move(then)](std::error_code ec, size_t n) {
        ec = checked(ec);
        if (!ec) _rend += n;
        then(ec);
    };
    if (_tls)
        _ssl->async_read_some(buf, std::move(done));
    else
        _ssl->next_layer().async_read_some(buf, std::move(done));
}

// If a full line is already buffered, the handler runs before this call returns; callers must be
// ready for that.
void NntpStream::async_read_line(Millis timeout, LineHandler handler) {
    // A line that has already arrived needs no timer.
    if (std::memchr(_rbuf.data() + _rbeg, '\n', _rend - _rbeg)) return finish_line(std::move(handler));
    // One deadline for the whole line: a server that trickles it in is cut off all the same.
    arm(timeout);
    finish_line([this, handler = std::move(handler)](std::error_code ec, std::string line) {
        handler(disarm(ec), std::move(line));
    });
}

// Hands over one line without its CR LF, or reads on and calls itself again. It sets no timer, so
// async_read_line has to arm one first.
void NntpStream::finish_line(LineHandler handler) {
    const char* begin = _rbuf.data() + _rbeg;
    const void* nl = std::memchr(begin, '\n', _rend - _rbeg);
    if (nl) {
        size_t len = static_cast<const char*>(nl) - begin;
        // The LF counts as consumed though it is not part of the line: "200 ok\r\n" has its LF at
        // index 7, so 8 bytes are consumed and 6 returned.
        size_t consumed = len + 1;
        if (len > 0 && begin[len - 1] == '\r') --len;
        std::string line(begin, len);
        _rbeg += consumed;
        return handler({}, std::move(line));
    }
    // Limits only what is still waiting for its LF, so a server that never ends a line cannot grow
    // the buffer without bound.
    if (_rend - _rbeg > kMaxLine) return handler(asio::error::message_size, {});
    read_more([this, handler = std::move(handler)](std::error_code ec) mutable {
        if (ec) return handler(ec, {});
        finish_line(std::move(handler));
    });
}

void NntpStream::async_read_body(Millis timeout, LineHandler handler) {
    async_read_body(timeout, std::string(), 0, std::move(handler));
}

void NntpStream::async_read_body(Millis timeout, std::string storage, size_t size_hint, LineHandler handler) {
    // The hint decides how much is allocated before any data arrives, hence the cap.
    _hint = std::min(size_hint, kMaxHint);
    _body.reset(std::move(storage), _hint);
    // What the status line read brought along is the block's beginning.
    if (const size_t have = _rend - _rbeg; have > 0) {
        std::memcpy(_body.space(have), _rbuf.data() + _rbeg, have);
        // Emptied before commit, because finish_body may put the bytes of the next reply here. If
        // the block is already complete, no timer has been started.
        _rbeg = _rend = 0;
        if (_body.commit(have)) return finish_body(std::move(handler));
    }
    // One deadline for the whole block: a server that drips it in is cut off all the same.
    arm(timeout);
    read_body_more(std::move(handler));
}

// One read per round, with both limits checked before each. They count raw bytes, dots included.
void NntpStream::read_body_more(LineHandler handler) {
    if (_body.received() >= kMaxBody || _body.open_line() > kMaxLine) {
        _body.reset({}, 0);
        return handler(disarm(asio::error::message_size), {});
    }
    // With a hint the reads stop near the block's end, so little of the next reply lands in it
    // (and little of the buffer is zeroed in vain); past a wrong hint they are full-sized again.
    size_t want = kBodyRead;
    // With _hint at 300,000 and nothing received, the read is capped at 262,144 bytes; with
    // 298,000 received, the missing 2,000 are raised to 4,096.
    if (_hint > _body.received()) want = std::clamp(_hint - _body.received(), kMinBodyRead, kBodyRead);
    auto buf = asio::buffer(_body.space(want), want);
    auto done = [this, handler = std::move(handler)](std::error_code ec, size_t n) mutable {
        ec = checked(ec);
        if (ec) {
            _body.reset({}, 0);
            return handler(disarm(ec), {});
        }
        if (_body.commit(n)) {
            // The timer is stopped before the handler runs, since the handler may start the next
            // operation and arm it anew.
            disarm({});
            return finish_body(std::move(handler));
        }
        read_body_more(std::move(handler));
    };
    if (_tls)
        _ssl->async_read_some(buf, std::move(done));
    else
        _ssl->next_layer().async_read_some(buf, std::move(done));
}

void NntpStream::finish_body(LineHandler handler) {
    const std::string_view rest = _body.rest();
    // The block as received, terminator included, must stay within the limit.
    if (_body.received() - rest.size() > kMaxBody) {
        _body.reset({}, 0);
        return handler(asio::error::message_size, {});
    }
    if (_rbuf.size() < rest.size()) _rbuf.resize(rest.size());
    // rest points into the assembler's buffer, so it is copied out before take empties that. The
    // read buffer holds nothing unread at this point: async_read_body moved its contents into the
    // block.
    std::memcpy(_rbuf.data(), rest.data(), rest.size());
    _rbeg = 0;
    _rend = rest.size();
    handler({}, _body.take());
}

// Writes all buffers under one deadline. They only refer to the caller's memory, which must stay
// unchanged until the handler has run.
void NntpStream::async_write(std::vector<asio::const_buffer> buffers, Millis timeout, DoneHandler handler) {
    arm(timeout);
    auto done = [this, handler = std::move(handler)](std::error_code ec, size_t) { handler(disarm(ec)); };
    if (_tls)
        asio::async_write(*_ssl, buffers, std::move(done));
    else
        asio::async_write(_ssl->next_layer(), buffers, std::move(done));
}

void NntpStream::async_send_command(std::string_view command, Millis timeout, DoneHandler handler) {
    // Thrown straight to the caller, with nothing sent and the handler not called.
    if (!is_command_safe(command)) throw std::invalid_argument("NNTP command refused: it holds CR, LF or NUL");
    // Kept in a member because the write outlives this call while the view may not. A second
    // command must therefore wait until the first has been written.
    _out.assign(command);
    _out += "\r\n";
    async_write({asio::buffer(_out)}, timeout, std::move(handler));
}

// The time-out applies to the sending and to the reply separately, so the pair may take up to
// twice as long.
void NntpStream::async_command(std::string_view command, Millis timeout, LineHandler handler) {
    async_send_command(command, timeout, [this, timeout, handler = std::move(handler)](std::error_code ec) mutable {
        if (ec) return handler(ec, {});
        async_read_line(timeout, std::move(handler));
    });
}

// ---- session set-up ------------------------------------------------------------------------

namespace {

// Builds texts such as "timed out while connecting"; other errors carry the system's message with
// the phase in parentheses.
std::exception_ptr connection_error(std::error_code ec, const char* during) {
    std::string text = ec == asio::error::timed_out ? std::string("timed out ") + during
                       : ec == asio::error::eof ? std::string("connection closed by server ") + during
                                                : ec.message() + " (" + during + ")";
    return std::make_exception_ptr(NntpConnectionError(ec, text));
}

// A reply the exchange does not expect: its class's error (check_reply), or NntpUnexpectedReply
// for a positive one.
std::exception_ptr unexpected_reply(const std::string& line) {
    try {
        // Returns only for 1xx to 3xx, so the next line is reached just for a positive reply at
        // the wrong moment. The error is returned as a pointer because the callers run inside
        // callbacks.
        check_reply(line);
        throw NntpUnexpectedReply(line);
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

// Tells whether an attempt failed for a reason other than the connection itself. The pointer must
// not be null, as it is rethrown.
bool is_refusal(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const NntpConnectionError&) {
        return false;
    } catch (const NntpTemporaryError& t) {
        // 400 is the server's notice that the service is unavailable, so it is grouped with
        // connection failures. The code is read back from the error's text, which must therefore
        // begin with the reply line.
        return reply_code(t.what()) != 400;
    } catch (...) {
        return true;
    }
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

// Shared by the callbacks of one log-in, which keep it alive; it holds copies, so the caller's
// parameters may go once async_open has returned.
struct NntpStream::OpenState {
    ServerParams params;
    Timeouts timeouts;
    OpenHandler handler;
    // Set when MODE READER was answered with 480: it has to be repeated after the log-in.
    bool reader_after_auth = false;
};

// Runs connect, greeting, MODE READER, the log-in if there is a user name, and MODE READER again
// if it was deferred. The handler gets null on success, otherwise the error; the stream is not
// closed here on failure.
void NntpStream::async_open(const ServerParams& params, const Timeouts& timeouts, OpenHandler handler) {
    // Checked before connecting, because async_send_command would otherwise throw from inside a
    // callback. The handler is called before this function returns.
    if (!is_command_safe(params.username) || !is_command_safe(params.password)) {
        return handler(std::make_exception_ptr(NntpCommandError("user name or password holds CR, LF or NUL")));
    }
    auto st = std::make_shared<OpenState>(OpenState{params, timeouts, std::move(handler)});
    const Millis t = timeouts.login_wait();

    // Steps, last to first, each a small function that starts the next.
    auto finish = [st]() { st->handler(nullptr); };

    auto mode_reader_again = [this, st, t, finish]() {
        async_command("MODE READER", t, [st, finish](std::error_code ec, std::string line) {
            if (ec) return st->handler(connection_error(ec, "waiting for the MODE READER reply"));
            auto code = reply_code(line);
            // A 480 is not retried this time: after a completed log-in it is an error like any
            // other, so the steps cannot loop.
            if (code && (*code / 100 == 2 || *code / 100 == 5)) return finish();
            st->handler(unexpected_reply(line));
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
                          st->handler(unexpected_reply(line));
                      });
    };

    auto auth_user = [this, st, t, auth_pass, after_auth]() {
        // Without a user name the log-in is skipped. mode_reader defers itself only when there is
        // one, so this path leads straight to finish.
        if (st->params.username.empty()) return after_auth();
        async_command("AUTHINFO USER " + st->params.username, t,
                      [st, auth_pass, after_auth](std::error_code ec, std::string line) {
                          if (ec) return st->handler(connection_error(ec, "waiting for the AUTHINFO USER reply"));
                          auto code = reply_code(line);
                          // Some servers accept the user name alone with 281; 381 asks for the
                          // password.
                          if (code == 281) return after_auth();
                          if (code == 381) {
                              if (st->params.password.empty())
                                  return st->handler(std::make_exception_ptr(
                                      NntpUnexpectedReply(line + " (no password available)")));
                              return auth_pass();
                          }
                          st->handler(unexpected_reply(line));
                      });
    };

    auto mode_reader = [this, st, t, auth_user]() {
        async_command("MODE READER", t, [st, auth_user](std::error_code ec, std::string line) {
            if (ec) return st->handler(connection_error(ec, "waiting for the MODE READER reply"));
            auto code = reply_code(line);
            // 2xx: reading allowed; 5xx: the server has no such mode (it reads already).
            if (code && (*code / 100 == 2 || *code / 100 == 5)) return auth_user();
            // 480 means that authentication is needed first. Without a user name there is nothing
            // to offer, so it is reported as an error.
            if (code == 480 && !st->params.username.empty()) {
                st->reader_after_auth = true;
                return auth_user();
            }
            st->handler(unexpected_reply(line));
        });
    };

    async_connect(params.host, params.port, params.use_ssl, timeouts.connect, [this, st, t, mode_reader](std::error_code ec) {
        if (ec) return st->handler(connection_error(ec, "while connecting"));
        async_read_line(t, [this, st, mode_reader](std::error_code ec, std::string line) {
            if (ec) return st->handler(connection_error(ec, "waiting for the greeting"));
            // Stored before the code is judged, so a refusing greeting can still be read
            // afterwards.
            _greeting = line;
            auto code = reply_code(line);
            if (code && *code / 100 == 2) return mode_reader();
            st->handler(unexpected_reply(line));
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

// Runs the context until the operation has no work left, normally well before the bound. The five
// extra seconds let the stream's own timer fire first and report the time-out.
void NntpConnection::run_until(const bool& done, Millis bound) {
    _io.restart();
    _io.run_for(bound + std::chrono::seconds(5));
    if (!done) {
        // The callbacks write to local variables of the calling method, so they are forced to
        // finish here, before that method returns.
        _stream.close();
        _io.restart();
        _io.run_for(std::chrono::seconds(5));
    }
}

// Closes before throwing, since after a failed exchange it is unknown where in the conversation
// the server stands.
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
    // Bound: connect plus up to five lines of log-in, each with its own time-out.
    c->run_until(done, timeouts.connect + timeouts.login_wait() * 5);
    // done is still false if the callback never fired, and err would then be null and look like
    // success.
    if (!done) err = connection_error(asio::error::timed_out, "while opening the connection");
    if (err) {
        c->_stream.close();
        std::rethrow_exception(err);
    }
    return c;
}

void NntpConnection::put_command(std::string_view command) {
    // Refused before anything is sent, so the connection stays open and usable.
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

// Returns the next line whatever its code; get_reply adds the check. A line already buffered sets
// done before run_until is entered.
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
        // The rest of the long line is still unread and would be taken for the next reply, so the
        // connection cannot go on.
        _stream.close();
        throw NntpProtocolError("reply line too long");
    }
    if (result) fail(result, "waiting for a reply");
    return line;
}

std::string NntpConnection::get_reply() {
    std::string line = get_line();
    // A 4xx or 5xx reply throws but leaves the connection open, as the exchange itself was
    // complete.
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

// Call it once a status line has announced a block. The result has its stuffing removed and lacks
// the terminator; without such a block this waits until the body time-out and closes the
// connection.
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
        // A short bound: QUIT is a courtesy, the connection is dropped either way.
        const Timeouts saved = _timeouts;
        _timeouts.reply = std::min<Millis>(_timeouts.reply, Millis(5000));
        try {
            put_command("QUIT");
            // get_line rather than get_reply: the code of the answer does not matter.
            get_line();
        } catch (...) {
        }
        _timeouts = saved;
    }
    close();
}

// Leaves cancelled handlers queued; the destructor or the next run delivers them.
void NntpConnection::close() noexcept { _stream.close(); }

}  // namespace nimbex::nntp
