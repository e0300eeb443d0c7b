#pragma once
// User-space WireGuard tunnel: the `wireguard` program of the tool folder, configured through its
// UAPI socket. Privileged steps (start, addresses, routes, DNS, stop) run our helper program
// `nimbex-vpn-helper` once per bring-up and once per teardown; the key reaches it on standard
// input, never on a command line.
#include <QObject>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/utils/named_thread.h"
#include "src/utils/sync.h"

namespace nimbex {

inline constexpr const char* IFACE_NAME = "nimbex0";

struct WireGuardPeer {
    std::string public_key;
    std::string preshared_key;
    std::string endpoint;
    std::vector<std::string> allowed_ips;
    long long persistent_keepalive = 0;
};

struct WireGuardConfig {
    std::string private_key;
    std::vector<std::string> address;
    std::vector<std::string> dns;
    long long listen_port = 0;
    long long mtu = 0;
    std::vector<WireGuardPeer> peers;
};

// An endpoint split into host and port: "h:p", "[v6]:p", or a host alone.
struct EndpointParts {
    std::string host;
    std::string port;  // empty when none was given
};
EndpointParts split_endpoint(const std::string& endpoint);

class WireGuardWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool is_connected READ is_connected)

public:
    explicit WireGuardWrapper(const std::optional<std::filesystem::path>& binary_path = std::nullopt);
    ~WireGuardWrapper() override;

    bool is_connected() const { return _connected.load(); }
    static bool is_available() { return true; }
    // "connected" while up, otherwise nothing.
    std::optional<std::string> get_status() const;
    // After a bring-up with DNS servers: true when they were registered; std::nullopt when the
    // configuration named none. `dns_problem()` holds the reason when they were not.
    std::optional<bool> dns_applied() const;
    std::string dns_problem() const;

    void connect(const std::string& config_path, const std::string& interface = IFACE_NAME);
    void disconnect();
    // Synchronous teardown (shutdown): blocks until it is over; never throws.
    void _do_disconnect();

    static bool can_elevate();
    std::vector<std::string> _elevate_cmd(const std::vector<std::string>& cmd) const;

    // Reads a WireGuard configuration file. Throws on a file that cannot be read or a number that
    // is not a decimal whole number.
    static WireGuardConfig _parse_conf(const std::filesystem::path& path);
    static WireGuardConfig _parse_conf_text(const std::string& text);
    // Base64 key to lower-case hex. Throws std::invalid_argument on non-ASCII text or bad padding.
    static std::string _b64_to_hex(std::string_view b64_key);
    std::string _build_uapi_config() const;
    static std::string build_uapi_config(const WireGuardConfig& config);

    // The helper's command words for a bring-up / teardown of `iface` (without the elevation
    // prefix); `endpoints` are the endpoint addresses resolved for this tunnel. DNS entries that
    // are addresses become --dns, the others (search domains, as wg-quick reads them) --search.
    // The teardown names only the interface: the helper removes what its bring-up recorded.
    std::vector<std::string> _helper_up_args(const WireGuardConfig& config, const std::string& iface,
                                             const std::vector<std::string>& endpoints) const;
    std::vector<std::string> _helper_down_args(const std::string& iface) const;
    // An allowed-IPs entry as a route: a bare address is a host route ("/32" or "/128" added).
    static std::string host_prefixed(const std::string& entry);
    // The digest the helper must have before it is run (the tool table's; tests put a stand-in's).
    void _set_helper_digest(std::string digest) { _helper_digest = std::move(digest); }
    // Resolves each peer's endpoint host once; returns the config with address endpoints and the
    // list of addresses. Throws std::runtime_error when a host cannot be resolved.
    static std::pair<WireGuardConfig, std::vector<std::string>> resolve_endpoints(const WireGuardConfig& config);

    std::filesystem::path helper() const;
    const WireGuardConfig& parsed() const { return _parsed; }

Q_SIGNALS:
    void connected();
    void disconnected();
    void error(const QString& message);
    void log_line(const QString& line);

private:
    void _do_connect(std::string iface);
    void start_worker(const std::string& name, std::function<void()> body);
    void monitor_loop();
    bool tunnel_alive();

    std::string _binary;
    std::string _helper_digest;
    std::atomic<bool> _connected{false};
    WireGuardConfig _parsed;

    mutable std::mutex _mutex;            // guards the members below
    std::string _iface;                   // interface of the current tunnel
    int _tunnel_pid = 0;
    unsigned long long _tunnel_start = 0;
    std::optional<bool> _dns_applied;
    std::string _dns_problem;
    bool _teardown_active = false;
    std::vector<NamedThread> _threads;
    Event _stop;                          // set on destruction: workers and monitor end
    Event _monitor_stop;
};

}  // namespace nimbex
