/*
 * Logs in to FTP and SFTP servers through libcurl, lists folders and downloads files. connect,
 * list, list_names and download each fill an Exchange and pass it to _exchange, which holds _m
 * while _run performs it on one kept curl handle, so that the connection can be reused. libcurl
 * calls back into the on_ functions, which note in the Exchange why they stopped a transfer; _run
 * turns those notes into a RemoteResult. An SFTP host key is checked against the known_hosts file,
 * and only connect asks about an unknown one, so it has to come first for a new host.
 */
#include "src/utils/remote_session.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <cstring>
#include <sstream>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const Logger& log_() {
    static const Logger l("src.utils.remote_session");
    return l;
}

void global_init() {
    // The initialiser of a function-local static runs once even when several threads construct
    // their first session together.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// Serialises the read-change-write of known_hosts files within the process.
std::mutex g_known_hosts_mutex;

// The name under which a server stands in known_hosts: the bare host for port 22, otherwise as in
// "[example]:2222". check and add both build it here, because check compares it letter by letter.
std::string host_field(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string base64(std::string_view raw, bool pad) {
    const QByteArray b = QByteArray(raw.data(), qsizetype(raw.size()))
                             .toBase64(pad ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals);
    return b.toStdString();
}

// Strict decoding: a character outside the base64 alphabet gives std::nullopt instead of being
// skipped, so a damaged key cannot pass for another one.
std::optional<std::string> unbase64(std::string_view text) {
    auto r = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
                                            QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return std::nullopt;
    return r.decoded.toStdString();
}

// Percent-encodes each segment of an absolute path, keeping the slashes.
std::string encode_path(std::string_view path) {
    std::string out;
    size_t start = 0;
    // start may equal the size after a trailing slash; substr still allows that and yields an
    // empty last segment. Empty segments keep their slash, so leading and doubled slashes survive.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string_view seg =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out += HttpClient::url_encode(seg);
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An IPv6 address needs brackets in a URL, or its colons would be read as the start of the port:
// "::1" becomes "[::1]". One that already has brackets is left alone.
std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// The FTP login folder.
std::string login_url(const RemoteParams& p) { return "ftp://" + url_host(p.host) + ":" + std::to_string(p.port) + "/"; }

// A listing longer than the session allows; the window words it in the user's language.
void set_too_long(RemoteResult& r, const RemoteParams& p) {
    r.failure = RemoteFailure::TooLong;
    r.error = "The folder listing is longer than " + std::to_string(p.max_list_entries) + " entries or " +
              std::to_string(p.max_list_bytes) + " bytes: not shown.";
    r.text_key = "remote.ftp_listing_too_long";
    // The shift turns bytes into MiB for the message: 8388608 >> 20 is 8.
    r.text_values = {{"count", p.max_list_entries}, {"mib", p.max_list_bytes >> 20}};
}

RemoteResult too_many_entries(const RemoteParams& p) {
    RemoteResult r;
    set_too_long(r, p);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Known hosts

std::string KnownHosts::key_type(std::string_view blob) {
    if (blob.size() < 4) return "unknown";
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    // A key blob starts with the length of its type name as four big-endian bytes: 00 00 00 0b,
    // then the 11 characters "ssh-ed25519".
    const uint32_t n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    // The size was checked to be at least 4 above, so the subtraction cannot wrap around.
    if (n == 0 || n > 64 || n > blob.size() - 4) return "unknown";
    std::string name(blob.substr(4, n));
    // The name becomes one blank-separated field of a known_hosts line and is shown to the user,
    // so blanks, control characters and non-ASCII bytes are refused.
    for (unsigned char c : name)
        if (c <= 32 || c >= 127) return "unknown";
    return name;
}

// Same form as OpenSSH prints, so the user can compare the two: the 32 digest bytes give 43 base64
// characters once the trailing "=" is dropped.
std::string KnownHosts::fingerprint(std::string_view blob) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray(blob.data(), qsizetype(blob.size())), QCryptographicHash::Sha256);
    return "SHA256:" + base64(std::string_view(digest.constData(), size_t(digest.size())), false);
}

// Known as soon as one line for this host and port holds the same key. Changed when such lines
// exist but none matches, Unknown when there is no line or no file.
KnownHosts::Match KnownHosts::check(const std::string& host, int port, std::string_view blob) const {
    std::string content;
    {
        // The lock covers only the reading; the parsing works on the private copy.
        std::lock_guard lk(g_known_hosts_mutex);
        if (!paths::is_file(_file)) return Match::Unknown;
        content = read_file(_file);
    }
    const std::string wanted = host_field(host, port);
    bool seen = false;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hosts, type, key;
        // Needs three fields: host names, key type, key. Blank lines, comments and shorter lines
        // are passed over.
        if (!(fields >> hosts >> type >> key) || hosts.empty() || hosts[0] == '#') continue;
        bool ours = false;
        std::istringstream names(hosts);
        for (std::string name; std::getline(names, name, ',');) ours = ours || name == wanted;
        if (!ours) continue;
        // Set before the key is decoded: an entry with an unreadable key makes the host Changed,
        // which is refused, and not Unknown, which the user could accept.
        seen = true;
        const auto raw = unbase64(key);
        if (raw && *raw == blob) return Match::Known;
    }
    return seen ? Match::Changed : Match::Unknown;
}

// Appends without looking for an existing entry; connect calls it only after check has answered
// Unknown. The lock spans reading and writing, so that two sessions adding keys at once do not
// lose one of them.
void KnownHosts::add(const std::string& host, int port, std::string_view blob) const {
    std::lock_guard lk(g_known_hosts_mutex);
    std::string content = paths::is_file(_file) ? read_file(_file) : std::string();
    // A last line without its line end would otherwise run together with the new entry and spoil
    // both.
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += host_field(host, port) + " " + key_type(blob) + " " + base64(blob, true) + "\n";
    if (_file.has_parent_path()) ensure_private_dir(_file.parent_path());
    write_store_file(_file, content);
}

// ---------------------------------------------------------------------------------------------
// One exchange

struct RemoteSession::Exchange {
    std::string url;
    bool nobody = false;
    bool dir_list_only = false;
    // Null: the data collects in body. sink and progress point to the caller's objects, which must
    // live until the exchange has returned.
    const DataSink* sink = nullptr;
    const Progress* progress = nullptr;
    size_t block_size = 65536;
    std::vector<std::string> quote;

    // Filled while it runs.
    RemoteSession* self = nullptr;
    CURL* handle = nullptr;
    std::string body;
    bool listing = false;  // the body is a folder listing: bounded
    bool too_long = false;
    bool sink_failed = false;
    bool stalled = false;
    Clock::time_point last_activity = Clock::now();
    // -1 is no possible count, so the first progress report counts as activity even when it says 0
    // bytes.
    curl_off_t last_dl = -1, last_ul = -1;
    std::string last_reply;   // FTP: the last reply line of the server
    bool auth_sent = false;
    bool tls = false;
    bool key_unknown = false;
    bool key_changed = false;
    // The key the server presented, kept on refusal so that connect can show it and store it after
    // the user's consent.
    std::string key_blob;
};

namespace {

using Exchange = RemoteSession::Exchange;

// libcurl always passes 1 as the element size, so n is the number of bytes. Returning anything
// other than n makes it end the transfer with a write error; the flags tell _run the real reason.
size_t on_write(char* data, size_t, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        ex->last_activity = Clock::now();
        if (ex->sink) {
            if (!(*ex->sink)(std::string_view(data, n))) {
                ex->sink_failed = true;
                return 0;
            }
        } else {
            // Tested before appending, so body never grows past the limit; a listing of exactly
            // max_list_bytes still passes.
            if (ex->listing && ex->body.size() + n > ex->self->params().max_list_bytes) {
                ex->too_long = true;
                return 0;
            }
            ex->body.append(data, n);
        }
    } catch (...) {
        // An exception must not travel through libcurl's C code. It is reported as a local
        // failure, also when it was body that could not grow.
        ex->sink_failed = true;
        return 0;
    }
    return n;
}

// Watches the FTP control connection: keeps the server's last reply for error messages and notices
// whether TLS was agreed. Commands going out are only compared with "AUTH ", not stored, since the
// password passes here too.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (type == CURLINFO_HEADER_IN) {
        ex->last_activity = Clock::now();
        std::string_view text(data, size);
        // One call may carry several reply lines, so each is taken apart; the last non-empty one
        // stays in last_reply.
        while (!text.empty()) {
            const size_t nl = text.find('\n');
            std::string line(text.substr(0, nl));
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            if (line.empty()) continue;
            ex->last_reply = line;
            if (ex->auth_sent && starts_with(line, "234")) ex->tls = true;
        }
    } else if (type == CURLINFO_HEADER_OUT) {
        // Every other command clears the flag, so a 234 reply counts as TLS only when it answers
        // AUTH.
        ex->auth_sent = starts_with(std::string_view(data, size), "AUTH ");
    }
    return 0;
}

// libcurl calls this regularly, also while nothing arrives, which is what lets an abort or a stall
// end a silent transfer. A non-zero return stops it.
int on_xfer(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        if (ex->self->aborted()) return 1;
        const auto now = Clock::now();
        // Only a changed count is activity; repeated calls with the same numbers let the stall
        // clock run on.
        if (dlnow != ex->last_dl || ulnow != ex->last_ul) {
            ex->last_activity = now;
            ex->last_dl = dlnow;
            ex->last_ul = ulnow;
            // A total of 0 tells the receiver that the size is not known.
            if (ex->progress && *ex->progress && dlnow > 0) (*ex->progress)(dlnow, dltotal > 0 ? dltotal : 0);
        }
        const auto stall = ex->self->params().stall_timeout;
        if (stall.count() > 0) {
            // Stays 0 until connection and login are done. With a stall time-out of 30 s and a
            // connect time-out of 10 s the limit is 40 s before that point and 30 s after it.
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(ex->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            // Until the transfer stands the connect time-out is in charge as well.
            const auto limit = pretransfer > 0 ? stall : stall + ex->self->params().connect_timeout;
            if (now - ex->last_activity > limit) {
                ex->stalled = true;
                return 1;
            }
        }
    } catch (...) {
        return 1;
    }
    return 0;
}

// Called by libcurl during the SSH handshake. It cannot wait for the user here, so it notes what
// was wrong, keeps the key and refuses; connect takes it from there.
int on_host_key(void* user, int, const char* key, size_t len) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        const std::string blob(key, len);
        const RemoteParams& p = ex->self->params();
        switch (ex->self->known_hosts().check(p.host, p.port, blob)) {
            case KnownHosts::Match::Known: return CURLKHMATCH_OK;
            case KnownHosts::Match::Changed: ex->key_changed = true; break;
            case KnownHosts::Match::Unknown: ex->key_unknown = true; break;
        }
        ex->key_blob = blob;
    } catch (const std::exception& e) {
        // Neither flag is set in this case, so connect does not offer to accept the key and the
        // attempt simply fails.
        log_().error("Known hosts could not be read: {}", e.what());
    }
    // Refused before the password is sent; an unknown key is asked about between attempts.
    return CURLKHMATCH_MISMATCH;
}

// Sorts by what the caller can do about it: the login, missing TLS, a refusal by the server for
// this path, or the connection itself. Transfers stopped by our own callbacks land in the default
// branch, and _run corrects them from the flags.
RemoteFailure classify(CURLcode rc) {
    switch (rc) {
        case CURLE_OK: return RemoteFailure::None;
        case CURLE_LOGIN_DENIED: return RemoteFailure::Login;
        case CURLE_USE_SSL_FAILED: return RemoteFailure::NoTls;
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_QUOTE_ERROR:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_DOWNLOAD_RESUME:
        case CURLE_REMOTE_DISK_FULL:
        case CURLE_FILESIZE_EXCEEDED: return RemoteFailure::Remote;
        default: return RemoteFailure::Transport;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session

RemoteSession::RemoteSession(RemoteParams params, fs::path known_hosts_file, HostKeyQuestion ask)
    : _params(std::move(params)), _known(std::move(known_hosts_file)), _ask(std::move(ask)) {
    global_init();
    secrets::remember(_params.password);
}

RemoteSession::~RemoteSession() { close(); }

// Takes no lock: _exchange holds _m for the whole transfer, and abort has to reach a transfer that
// is running. Nothing here clears the flag again, so later exchanges are refused at once.
void RemoteSession::abort() { _aborted = true; }

// Waits for a running exchange, as that holds _m; call abort first to end it soon. Unless aborted,
// the next exchange opens a new handle.
void RemoteSession::close() {
    std::lock_guard lk(_m);
    if (_curl) {
        curl_easy_cleanup(static_cast<CURL*>(_curl));
        _curl = nullptr;
    }
}

// True for a name that stays a single entry of its folder: "a.txt" passes, "..", "a/b" and names
// with control characters do not.
bool RemoteSession::plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // unsigned char matters: as signed values the bytes of UTF-8 letters would be negative and
    // fail the test for control characters.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string RemoteSession::url_for(const RemoteParams& params, const std::string& path, bool folder) {
    const std::string host = url_host(params.host);
    std::string p = path.empty() ? "/" : path;
    if (p.front() != '/') p = "/" + p;
    if (folder && p.back() != '/') p += '/';
    const bool ftp = params.protocol == RemoteProtocol::Ftp;
    std::string url = std::string(ftp ? "ftp://" : "sftp://") + host + ":" + std::to_string(params.port);
    // FTP paths count from the login folder unless they begin with an encoded slash.
    return ftp ? url + "/%2F" + encode_path(std::string_view(p).substr(1)) : url + encode_path(p);
}

RemoteResult RemoteSession::_exchange(Exchange& ex) {
    std::lock_guard lk(_m);
    return _run(ex);
}

// Expects _m to be held. Options that stay the same are set once when the handle is made; those
// that belong to one exchange are set before it and cleared after it.
RemoteResult RemoteSession::_run(Exchange& ex) {
    if (_aborted) return {RemoteFailure::Aborted, "The connection was closed.", 0};
    // A host name only names a host: nothing that could change the address's meaning.
    if (_params.host.empty() || _params.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789.-_:[]") != std::string::npos)
        return {RemoteFailure::Transport, "Invalid host name: " + _params.host, 0};
    CURL* h = static_cast<CURL*>(_curl);
    if (!h) {
        h = curl_easy_init();
        if (!h) return {RemoteFailure::Transport, "Out of memory", 0};
        _curl = h;
        // Keeps libcurl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(_params.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
        // Without a user name FTP is left to libcurl's anonymous login; SFTP has no such thing, so
        // the name is set there even when empty.
        if (!_params.user.empty() || _params.protocol == RemoteProtocol::Sftp) {
            curl_easy_setopt(h, CURLOPT_USERNAME, _params.user.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, _params.password.c_str());
        }
        if (_params.protocol == RemoteProtocol::Ftp) {
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
            // TLS or no login at all, unless the user chose plain FTP: then TLS where offered.
            curl_easy_setopt(h, CURLOPT_USE_SSL, long(_params.plain_ftp ? CURLUSESSL_TRY : CURLUSESSL_ALL));
            HttpClient::apply_tls_trust(h, HttpClient::default_ca_file());
            // Changes to the target folder with one CWD instead of one for each level of the path.
            curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
            // The option counts whole seconds: 2500 ms becomes 2, and 500 ms is raised to 1 so
            // that it does not turn into 0.
            if (_params.stall_timeout.count() > 0)
                curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                                 long(std::max<long long>(1, _params.stall_timeout.count() / 1000)));
        } else {
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "sftp");
            curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, long(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
            curl_easy_setopt(h, CURLOPT_SSH_HOSTKEYFUNCTION, on_host_key);
        }
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_xfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
        // on_debug is called only in verbose mode, and only FTP needs it. As a debug function is
        // set, libcurl prints nothing itself.
        curl_easy_setopt(h, CURLOPT_VERBOSE, _params.protocol == RemoteProtocol::Ftp ? 1L : 0L);
    }
    ex.self = this;
    ex.handle = h;
    // Starts the stall clock now, not when the caller built the Exchange, because waiting for _m
    // may have taken long.
    ex.last_activity = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* quote = nullptr;
    for (const auto& q : ex.quote) quote = curl_slist_append(quote, q.c_str());

    curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOBODY, ex.nobody ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_DIRLISTONLY, ex.dir_list_only ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_QUOTE, quote);
    // Keeps the buffer between 16 KiB and 512 KiB: a block size of 4096 becomes 16384, 65536 stays
    // as it is.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(std::min<size_t>(std::max<size_t>(ex.block_size, 16384), 524288)));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
    if (_params.protocol == RemoteProtocol::Sftp) curl_easy_setopt(h, CURLOPT_SSH_HOSTKEYDATA, &ex);

    const CURLcode rc = curl_easy_perform(h);

    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // The handle outlives this call, but errbuf, ex and the quote list do not, and libcurl keeps
    // only pointers to them. They are taken back before the list is freed.
    curl_easy_setopt(h, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, nullptr);
    if (_params.protocol == RemoteProtocol::Sftp) curl_easy_setopt(h, CURLOPT_SSH_HOSTKEYDATA, nullptr);
    curl_slist_free_all(quote);
    // Kept in the session because the Exchange ends with this call; connect reads it to decide on
    // its warning.
    if (ex.tls && rc == CURLE_OK) _tls = true;

    RemoteResult r;
    if (rc == CURLE_OK) return r;
    r.failure = classify(rc);
    r.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // The flags come before libcurl's own code, since a transfer ended by a callback carries only
    // a general write or abort error. The first reason that applies gives the message.
    if (ex.sink_failed) {
        r.failure = RemoteFailure::Local;
    } else if (ex.too_long) {
        set_too_long(r, _params);
    } else if (r.failure == RemoteFailure::NoTls) {
        r.error = "The server offers no TLS: the login was not sent. Plain FTP is a choice in the connection form.";
        r.text_key = "remote.ftp_no_tls";
    } else if (_aborted) {
        r.failure = RemoteFailure::Aborted;
        r.error = "The connection was closed.";
    } else if (ex.stalled) {
        r.failure = RemoteFailure::Transport;
        r.error = "No data from the server for " +
                  std::to_string(std::max<long long>(1, _params.stall_timeout.count() / 1000)) + " s";
    } else if (ex.key_changed) {
        r.failure = RemoteFailure::HostKey;
        r.error = "The server's host key differs from the one known for " + host_field(_params.host, _params.port) +
                  " (" + KnownHosts::fingerprint(ex.key_blob) + "): refused.";
        r.text_key = "remote.hostkey_changed";
        r.text_values = {{"host", host_field(_params.host, _params.port)}, {"fingerprint", KnownHosts::fingerprint(ex.key_blob)}};
    } else if (ex.key_unknown) {
        r.failure = RemoteFailure::HostKey;
        r.error = "The server's host key is not known (" + KnownHosts::key_type(ex.key_blob) + " " +
                  KnownHosts::fingerprint(ex.key_blob) + "): refused.";
        r.text_key = "remote.hostkey_unknown_refused";
        r.text_values = {{"type", KnownHosts::key_type(ex.key_blob)}, {"fingerprint", KnownHosts::fingerprint(ex.key_blob)}};
    } else if (r.failure != RemoteFailure::Transport && _params.protocol == RemoteProtocol::Ftp &&
               !ex.last_reply.empty() && (ex.last_reply[0] == '4' || ex.last_reply[0] == '5')) {
        // For failures other than transport the server's own 4xx or 5xx line, such as "550 No such
        // file", says more than libcurl's text.
        r.error = ex.last_reply;
    }
    // The system's error number describes the connection, so the other kinds of failure leave it
    // out.
    if (r.failure == RemoteFailure::Transport) r.os_errno = int(os_errno);
    r.error = secrets::mask(r.error);
    if (!_params.password.empty()) {
        for (size_t pos; (pos = r.error.find(_params.password)) != std::string::npos;)
            r.error.replace(pos, _params.password.size(), "***");
    }
    // A dropped connection is not used again, nor one whose listing was cut off mid-transfer.
    if (r.failure == RemoteFailure::Transport || r.failure == RemoteFailure::Aborted ||
        r.failure == RemoteFailure::TooLong || r.failure == RemoteFailure::NoTls) {
        curl_easy_cleanup(h);
        _curl = nullptr;
    }
    return r;
}

// Logs in without transferring anything. A second attempt happens only after the user accepted an
// unknown host key: the stored key then makes on_host_key answer OK. A changed key is never asked
// about.
RemoteResult RemoteSession::connect() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Exchange ex;
        ex.url = url_for(_params, "/", true);
        if (_params.protocol == RemoteProtocol::Ftp) {
            // The login folder: nothing is listed, the login is the point.
            ex.url = login_url(_params);
            // The leading asterisk tells libcurl to go on when the server refuses the command.
            ex.quote.push_back("*OPTS UTF8 ON");
        }
        ex.nobody = true;
        RemoteResult r = _exchange(ex);
        // The exchange has returned and _m is free, so the question may stay open for as long as
        // the user needs without blocking close.
        if (r.failure == RemoteFailure::HostKey && ex.key_unknown && attempt == 0 && _ask) {
            const HostKeyInfo info{_params.host, _params.port, KnownHosts::key_type(ex.key_blob),
                                   KnownHosts::fingerprint(ex.key_blob)};
            bool yes = false;
            try {
                yes = _ask(info);
            } catch (...) {
                // A question that fails counts as a no.
                yes = false;
            }
            // abort may have come while the question was open; the key is then not stored, even
            // after a yes.
            if (!yes || _aborted) return r;
            try {
                _known.add(_params.host, _params.port, ex.key_blob);
            } catch (const std::exception& e) {
                return {RemoteFailure::HostKey, std::string("The host key could not be stored: ") + e.what(), 0};
            }
            log_().info("SSH host key of {} stored ({} {}).", host_field(_params.host, _params.port), info.key_type,
                        info.fingerprint);
            continue;
        }
        // Warned once in a session, however often it connects.
        if (r.ok() && _params.protocol == RemoteProtocol::Ftp && !_tls && !_tls_warned) {
            _tls_warned = true;
            log_().warning("FTP server {}:{} offers no TLS: user name and password went unencrypted (plain FTP chosen).",
                           _params.host, _params.port);
        }
        return r;
    }
    return {RemoteFailure::HostKey, "The host key was not accepted.", 0};
}

// Gives the server's raw listing lines, without line ends but with empty lines kept. On any
// failure lines is left empty, so a partial listing is never shown as a whole one.
RemoteResult RemoteSession::list(const std::string& path, std::vector<std::string>& lines) {
    Exchange ex;
    ex.url = url_for(_params, path, true);
    ex.listing = true;
    RemoteResult r = _exchange(ex);
    lines.clear();
    if (!r.ok()) return r;
    std::string_view body = ex.body;
    while (!body.empty()) {
        // Tested only while text remains: with a limit of 1000, exactly 1000 lines pass and a
        // 1001st gives TooLong.
        if (lines.size() >= _params.max_list_entries) {
            lines.clear();
            return too_many_entries(_params);
        }
        const size_t nl = body.find('\n');
        std::string line(body.substr(0, nl));
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return r;
}

// Names only, from the FTP login folder or the SFTP root. Unlike list it skips empty lines, and
// they do not count towards the limit.
RemoteResult RemoteSession::list_names(std::vector<std::string>& names) {
    Exchange ex;
    ex.url = _params.protocol == RemoteProtocol::Ftp ? login_url(_params) : url_for(_params, "/", true);
    ex.dir_list_only = true;
    ex.listing = true;
    RemoteResult r = _exchange(ex);
    names.clear();
    if (!r.ok()) return r;
    std::istringstream in(ex.body);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (names.size() >= _params.max_list_entries) {
            names.clear();
            return too_many_entries(_params);
        }
        names.push_back(line);
    }
    return r;
}

// Passes the data to sink as it arrives, so the file is never held in memory as a whole. Both
// callbacks run on the calling thread while _m is held; a sink that returns false or throws ends
// the download as a Local failure.
RemoteResult RemoteSession::download(const std::string& path, const DataSink& sink, const Progress& progress,
                                     size_t block_size) {
    Exchange ex;
    ex.url = url_for(_params, path, false);
    ex.sink = &sink;
    ex.progress = &progress;
    ex.block_size = block_size;
    return _exchange(ex);
}

}  // namespace nimbex
