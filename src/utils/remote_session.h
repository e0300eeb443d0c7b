#pragma once
// One FTP, FTPS or SFTP connection (libcurl): one handle behind a mutex, so one exchange runs at a
// time and later ones wait for it. FTP logs in over TLS (verified chain and host name) or not at
// all; only when the user chose plain FTP does it log in without TLS where the server offers
// none, with a warning in the log. Folder listings are bounded in entries and bytes. SSH host keys
// are checked against a known_hosts file before the password is sent: a changed key fails, a new
// one is stored only when the question callback says yes (without one, unknown hosts fail).
// Waits are bounded: a connect time-out, and a stall limit on every exchange once connected.
// Error texts never hold the password.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

enum class RemoteProtocol { Ftp, Sftp };

// The most a folder listing may hold: a hostile server cannot fill the memory with one.
inline constexpr size_t kMaxListEntries = 200000;
inline constexpr size_t kMaxListBytes = 32u << 20;

struct RemoteParams {
    RemoteProtocol protocol = RemoteProtocol::Sftp;
    std::string host;
    int port = 22;
    std::string user;      // FTP: empty logs in as "anonymous"
    std::string password;  // sent as typed
    // FTP: the user chose plain FTP, so a server without TLS gets the login unencrypted.
    bool plain_ftp = false;
    size_t max_list_entries = kMaxListEntries;
    size_t max_list_bytes = kMaxListBytes;
    std::chrono::milliseconds connect_timeout{30000};
    // Longest time without a byte moving once an exchange has started (0: none).
    std::chrono::milliseconds stall_timeout{30000};
};

// A host key the known_hosts file does not hold yet.
struct HostKeyInfo {
    std::string host;
    int port = 22;
    std::string key_type;     // "ssh-ed25519", "ssh-rsa", ...
    std::string fingerprint;  // "SHA256:<base64 without padding>"
};

// Asked from the thread running the exchange; true stores the key and goes on.
using HostKeyQuestion = std::function<bool(const HostKeyInfo&)>;

enum class RemoteFailure {
    None,
    Transport,  // connection refused, reset, timed out, stalled, dropped: the session is gone
    Remote,     // the server refused this request (missing or unreadable path, error reply)
    HostKey,    // unknown host without consent, or a changed key
    Login,      // user name or password refused
    Aborted,    // ended by abort()
    Local,      // the receiver of the data failed (local disk)
    NoTls,      // FTP: the server offers no TLS and plain FTP was not chosen; nothing was sent
    TooLong,    // a folder listing beyond the entries or bytes RemoteParams allows
};

struct RemoteResult {
    RemoteFailure failure = RemoteFailure::None;
    std::string error;  // for the user; the server's reply line where there is one
    int os_errno = 0;   // the system error behind a transport failure, 0 when none
    // A refusal of our own that the window words in the user's language: its translation key and
    // values ("remote.hostkey_changed"); empty for server replies and transport errors. Kept after
    // the members above, which callers fill by position.
    std::string text_key{};
    Json text_values = Json::object();
    bool ok() const { return failure == RemoteFailure::None; }
};

// The SSH host keys the program trusts, one "<host> <type> <base64>" line each, OpenSSH style
// ("[host]:port" for a port other than 22). Written atomically, 0600.
class KnownHosts {
public:
    explicit KnownHosts(std::filesystem::path file) : _file(std::move(file)) {}
    enum class Match { Known, Unknown, Changed };
    Match check(const std::string& host, int port, std::string_view key_blob) const;
    void add(const std::string& host, int port, std::string_view key_blob) const;
    const std::filesystem::path& file() const { return _file; }

    // The key's own type name from its wire form, and its OpenSSH SHA-256 fingerprint.
    static std::string key_type(std::string_view key_blob);
    static std::string fingerprint(std::string_view key_blob);

private:
    std::filesystem::path _file;
};

class RemoteSession {
public:
    // Receives each block of a download; false stops it (a local failure).
    using DataSink = std::function<bool(std::string_view)>;
    // Bytes received so far, and the file's size as the server tells it (0 when it tells none).
    using Progress = std::function<void(int64_t done, int64_t total)>;

    RemoteSession(RemoteParams params, std::filesystem::path known_hosts_file, HostKeyQuestion ask = {});
    ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    const RemoteParams& params() const { return _params; }
    RemoteProtocol protocol() const { return _params.protocol; }

    // Opens the connection and logs in (FTP: also "OPTS UTF8 ON", whose refusal is no failure).
    RemoteResult connect();
    // The long listing of a folder (absolute path), one raw line each, line ends removed.
    RemoteResult list(const std::string& path, std::vector<std::string>& lines);
    // The bare names of the login folder (FTP NLST) or of "/" (SFTP).
    RemoteResult list_names(std::vector<std::string>& names);
    // Fetches a file (binary) into the sink.
    RemoteResult download(const std::string& path, const DataSink& sink, const Progress& progress = {},
                          size_t block_size = 262144);
    // Closes the connection without waiting for the server (FTP: no QUIT).
    void close();
    // Ends the running exchange at once; every later one fails. Safe from any thread.
    void abort();
    bool aborted() const { return _aborted.load(); }
    // Whether the FTP control connection runs over TLS (known after connect).
    bool tls_in_use() const { return _tls.load(); }

    // "ftp://host:port/<path>" with each path segment percent-encoded; `path` absolute.
    static std::string url_for(const RemoteParams& params, const std::string& path, bool folder);
    // True when the name is one plain path element fit for a command: not empty, ".", "..", and
    // without "/", NUL or another control character.
    static bool plain_name(std::string_view name);

    const KnownHosts& known_hosts() const { return _known; }

    struct Exchange;  // one request on the handle (internal)

private:
    RemoteResult _run(Exchange& ex);
    RemoteResult _exchange(Exchange& ex);

    RemoteParams _params;
    KnownHosts _known;
    HostKeyQuestion _ask;
    std::mutex _m;  // one exchange at a time
    void* _curl = nullptr;
    std::atomic<bool> _aborted{false};
    std::atomic<bool> _tls{false};
    bool _tls_warned = false;
};

}  // namespace nimbex
