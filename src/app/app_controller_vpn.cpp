// The VPN guard: starts and stops a WireGuard or OpenVPN tunnel from the flat vpn_* settings,
// publishes its state, checks the public address once it is up, pauses the uploads when it drops
// on its own (kill switch) and removes an interface a crash left behind.
#include <unistd.h>

#include <chrono>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "src/api/client_util.h"
#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/core/security_manager.h"
#include "src/engine/processor.h"
#include "src/utils/http_client.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/utils/text_format.h"
#include "src/wrappers/openvpn_wrapper.h"
#include "src/wrappers/vpn_privilege.h"
#include "src/wrappers/wireguard_wrapper.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {


// Adapts WireGuardWrapper to the VpnTunnel interface, so the controller drives both tunnel kinds
// through the same calls. The user, password and credentials flag given to connect are ignored;
// just the config path reaches the wrapper.
class WireGuardTunnel : public VpnTunnel {
public:
    explicit WireGuardTunnel(const fs::path& binary) : _w(std::make_unique<WireGuardWrapper>(binary)) {}
    // The pointer stays owned by the tunnel: the controller hooks its slots to this object, and it
    // dangles once the tunnel is deleted.
    QObject* object() override { return _w.get(); }
    void connect(const std::string& config_path, const std::string&, const std::string&, bool) override {
        _w->connect(config_path);
    }
    void disconnect() override { _w->disconnect(); }
    // The wrapper's disconnect only starts a thread; shutdown must wait for the teardown.
    void disconnect_sync() override { _w->_do_disconnect(); }

private:
    std::unique_ptr<WireGuardWrapper> _w;
};

// Both disconnect forms make the same wrapper call here, unlike the WireGuard class, whose
// synchronous form runs the teardown directly.
class OpenVpnTunnel : public VpnTunnel {
public:
    explicit OpenVpnTunnel(const fs::path& binary) : _w(std::make_unique<OpenVPNWrapper>(binary)) {}
    QObject* object() override { return _w.get(); }
    void connect(const std::string& config_path, const std::string& user, const std::string& pass,
                 bool with_credentials) override {
        // The flag picks the overload, not the content of the strings: with it set, an empty user
        // and password are still handed to the wrapper.
        if (with_credentials) {
            _w->connect(config_path, user, pass);
        } else {
            _w->connect(config_path);
        }
    }
    void disconnect() override { _w->disconnect(); }
    void disconnect_sync() override { _w->disconnect(); }

private:
    std::unique_ptr<OpenVPNWrapper> _w;
};

// The wrappers are Qt objects of the GUI thread: the last owner may be a worker, so the object is
// then deleted on its own thread.
VpnTunnelPtr own_tunnel(VpnTunnel* t) {
    // The deleter runs on whichever thread drops the last reference, for instance a vpn-disconnect
    // worker that still holds the tunnel after vpn_connect has replaced it.
    return VpnTunnelPtr(t, [](VpnTunnel* p) {
        QObject* o = p->object();
        QCoreApplication* app = QCoreApplication::instance();
        if (o && app && o->thread() != QThread::currentThread()) {
            // Queued on the application object, so the delete runs later from that object's event
            // loop instead of on the calling thread.
            QMetaObject::invokeMethod(app, [p] { delete p; }, Qt::QueuedConnection);
        } else {
            delete p;
        }
    });
}

// Any type other than "wireguard" gets an OpenVPN tunnel, in line with the default of vpn_type().
VpnTunnelPtr make_real_tunnel(const std::string& vpn_type, const fs::path& bin_dir) {
    if (vpn_type == "wireguard") return own_tunnel(new WireGuardTunnel(bin_dir / "wireguard"));
    return own_tunnel(new OpenVpnTunnel(bin_dir / "openvpn"));
}

}  // namespace

// Takes effect at the next vpn_connect; a tunnel that already exists is kept. An empty factory
// means make_real_tunnel is used.
void AppController::set_vpn_tunnel_factory(VpnTunnelFactory factory) { _tunnel_factory = std::move(factory); }

std::string AppController::vpn_type() const { return _config->get_str("vpn_type", "openvpn"); }

void AppController::emit_vpn_status(const std::string& type, const std::string& ip, const std::string& error,
                                    bool connected, bool connecting) {
    QVariantMap status;
    status["connected"] = connected;
    status["type"] = QString::fromStdString(type);
    status["ip"] = QString::fromStdString(ip);
    status["error"] = QString::fromStdString(error);
    // The key is left out rather than set to false, so a reader must treat a missing "connecting"
    // as no start under way.
    if (connecting) status["connecting"] = true;
    Q_EMIT vpn_status_changed(status);
}

// The checks run in order and the first failure supplies the reason, which vpn_connect publishes
// as the status error.
QVariantMap AppController::vpn_can_connect() const {
    auto result = [](bool available, const std::string& reason) {
        QVariantMap r;
        r["available"] = available;
        r["reason"] = QString::fromStdString(reason);
        return r;
    };
    const std::string type = vpn_type();
    const std::string path = _config->get_str("vpn_config_path", "");
    if (path.empty()) return result(false, "No VPN config file set. Configure in VPN Guard tab.");
    if (!paths::is_file(path)) return result(false, "Config file not found: " + path);
    if (!vpn::can_elevate()) return result(false, "Root privileges required. Install policykit-1 or run as root.");
    // Without a security manager the folder is derived from the application root; vpn_connect and
    // the stale clean-up choose it the same way, so the binary checked here is the one started
    // later.
    const fs::path bin_dir = _security ? _security->bin_dir() : _bin_dir(_app_root);
    if (type == "wireguard" && !paths::is_file(bin_dir / "wireguard"))
        return result(false, "wireguard-go binary not found in resources.");
    return result(true, "");
}

// Refuses a start that cannot work, retires the old tunnel, then starts a new one. Returning does
// not mean the tunnel is up: the outcome arrives through the three _on_tunnel slots, and each of
// them ends in a handler that clears _vpn_starting.
void AppController::vpn_connect() {
    if (_vpn_starting) {
        controller_log().info("VPN connect ignored: a start is already under way.");
        return;
    }
    const QVariantMap avail = vpn_can_connect();
    if (!avail.value("available").toBool()) {
        emit_vpn_status("", "", avail.value("reason").toString().toStdString());
        return;
    }
    const std::string type = vpn_type();
    const fs::path path(_config->get_str("vpn_config_path", ""));
    // A tunnel still starting cannot get here because of the guard at the top, so just an
    // established one has to be stopped.
    if (_vpn_wrapper && _vpn_connected) {
        // The replaced tunnel's reports must not reach the guard any more (its stop would count
        // as a drop of the new one).
        QObject::disconnect(_vpn_wrapper->object(), nullptr, this, nullptr);
        _vpn_wrapper->disconnect();
        _vpn_connected = false;
    }
    try {
        const fs::path bin_dir = _security ? _security->bin_dir() : _bin_dir(_app_root);
        VpnTunnelPtr tunnel = _tunnel_factory ? _tunnel_factory(type, bin_dir) : make_real_tunnel(type, bin_dir);
        // Also covers an old tunnel that had failed or dropped and so skipped the block above: a
        // late signal from it would otherwise change the state of the new one.
        if (_vpn_wrapper) QObject::disconnect(_vpn_wrapper->object(), nullptr, this, nullptr);
        _vpn_wrapper = tunnel;
        QObject* o = tunnel->object();
        // VpnTunnel exposes a plain QObject, so signals are matched by name at run time. A tunnel
        // from a custom factory needs connected(), disconnected() and error(QString) with exactly
        // these signatures; a mismatch still compiles, but its reports would not arrive.
        connect(o, SIGNAL(connected()), this, SLOT(_on_tunnel_connected()));
        connect(o, SIGNAL(disconnected()), this, SLOT(_on_tunnel_disconnected()));
        connect(o, SIGNAL(error(QString)), this, SLOT(_on_tunnel_error(QString)));
        // Set before the tunnel is told to connect: a signal emitted from inside that call on this
        // thread runs its slot at once, and setting the flag afterwards would leave it stuck on
        // true and block later starts.
        _vpn_starting = true;
        emit_vpn_status(type, "", "", false, true);
        tunnel->connect(path.string(), _config->get_str("vpn_auth_user", ""), _config->get_str("vpn_auth_pass", ""),
                        type == "openvpn");
        controller_log().info("VPN connect initiated: {} with {}", type, paths::name(path));
    } catch (const std::exception& e) {
        // No slot will report this failed start, so the flag is cleared here; otherwise the next
        // vpn_connect would be ignored.
        _vpn_starting = false;
        controller_log().error("VPN connect error: {}", e.what());
        emit_vpn_status(type, "", e.what());
    }
}

void AppController::vpn_disconnect() {
    // With no tunnel ever created there is nothing to stop, but an empty status still goes out so
    // that listeners show the disconnected state.
    if (!_vpn_wrapper) {
        _vpn_connected = false;
        emit_vpn_status("", "", "");
        return;
    }
    // Marked before the worker is submitted, so a disconnected signal that arrives while the
    // teardown runs is taken as the user's wish.
    _shared->user_initiated_disconnect = true;
    // Cleared now rather than in the slot: the handlers then read was_connected as false, which
    // keeps the kill switch quiet even if the user flag has already been reset.
    _vpn_connected = false;
    _vpn_starting = false;
    // The worker captures the shared state and the tunnel, not the controller, so the tunnel stays
    // alive until its disconnect call returns.
    submit_worker("vpn-disconnect", [shared = _shared, tunnel = _vpn_wrapper] { do_vpn_disconnect(shared, tunnel); });
}

void AppController::do_vpn_disconnect(const SharedPtr& shared, const VpnTunnelPtr& tunnel) {
    try {
        tunnel->disconnect();
    } catch (const std::exception& e) {
        controller_log().error("VPN disconnect error: {}", e.what());
    }
    // Reached after an exception too, so a failed disconnect does not leave the flag set and mask
    // a later real drop.
    shared->user_initiated_disconnect = false;
}

void AppController::_on_tunnel_connected() { _on_vpn_connected(); }
void AppController::_on_tunnel_disconnected() { _on_vpn_disconnected(); }
void AppController::_on_tunnel_error(const QString& message) { _on_vpn_error(message); }

// Sends no status itself: the connected status goes out when the address lookup on the worker
// publishes its result, so listeners see "connecting" until then.
void AppController::_on_vpn_connected() {
    _vpn_starting = false;
    _vpn_connected = true;
    _shared->user_initiated_disconnect = false;
    const std::string type = vpn_type();
    controller_log().info("VPN connected ({}).", type);
    submit_worker("vpn-ip-check", [shared = _shared, type] { fetch_vpn_ip(shared, type); });
}

// The tunnel is lost: the uploads stop first, then the notification goes out.
void AppController::kill_switch_fire(const char* what) {
    controller_log().warning("VPN KILL-SWITCH: VPN {} \u2014 pausing all uploads!", what);
    _queue->global_pause();
    Json data = Json::object();
    data["status"] = _t("wh.vpn_lost");
    data["timestamp"] = _now_str();
    fire_event("vpn_lost", data);
}

void AppController::_on_vpn_disconnected() {
    // Read before the reset below, since it separates a lost tunnel from a start that never came
    // up. It also limits the kill switch to one firing per loss: if error and disconnected both
    // arrive, the second handler finds false.
    const bool was_connected = _vpn_connected;
    _vpn_connected = false;
    _vpn_starting = false;
    emit_vpn_status(vpn_type(), "", "");
    const bool user = _shared->user_initiated_disconnect;
    const bool kill_switch = _config->get_bool("vpn_kill_switch", true);
    // The kill switch is on unless the setting turns it off. A start that fails before connecting
    // leaves the uploads running.
    if (was_connected && kill_switch && !user) {
        kill_switch_fire("disconnected");
    } else if (user) {
        controller_log().info("VPN disconnected by user request.");
    }
}

void AppController::_on_vpn_error(const QString& error_msg) {
    const bool was_connected = _vpn_connected;
    _vpn_connected = false;
    _vpn_starting = false;
    controller_log().error("VPN error: {}", error_msg.toStdString());
    emit_vpn_status(vpn_type(), "", error_msg.toStdString());
    // A tunnel that fails while up is a tunnel lost: the uploads stop as for a drop.
    if (was_connected && !_shared->user_initiated_disconnect && _config->get_bool("vpn_kill_switch", true))
        kill_switch_fire("failed");
}

// Runs on a worker without a controller pointer and reports through post_to_owner. The geo service
// is tried first for address and country; if that fails, the echo service supplies the bare
// address.
void AppController::fetch_vpn_ip(const SharedPtr& shared, const std::string& type) {
    auto publish = [&](const std::string& ip) {
        post_to_owner(shared, [type, ip](AppController& c) { c.emit_vpn_status(type, ip, "", true); });
    };
    const std::string geo = shared->config->get_str("vpn_ip_geo_url", DEFAULT_IP_GEO_URL);
    const std::string echo = shared->config->get_str("vpn_ip_echo_url", DEFAULT_IP_ECHO_URL);
    try {
        // Trailing slashes are stripped so that a base address stored with or without one gives
        // the same request path.
        const HttpResponse r =
            HttpClient::get(api::strip_trailing_slashes(geo) + "/json/?fields=query,country,countryCode", std::chrono::seconds(10));
        // Failures are thrown so that a transport error, a bad status and malformed JSON share one
        // way to the fallback below.
        if (!r.ok()) throw std::runtime_error(r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error);
        const Json j = json_parse(r.body);
        if (!j.is_object()) throw std::runtime_error("answer is not a JSON object");
        const std::string ip = json_str(j, "query", "Unknown");
        const std::string country = json_str(j, "country", "");
        // With the country "Germany" the text is the address followed by " (Germany)"; without a
        // country it is the address alone.
        const std::string text = country.empty() ? ip : ip + " (" + country + ")";
        controller_log().info("VPN external IP: {}", text);
        publish(text);
        return;
    } catch (const std::exception& e) {
        controller_log().debug("IP fetch failed: {}", e.what());
    }
    const HttpResponse r = HttpClient::get(echo, std::chrono::seconds(10));
    // A failed lookup is still published as connected, with "Unavailable" as the address, because
    // it says nothing about the tunnel being down.
    publish(r.ok() ? text::trim(r.body) : "Unavailable");
}

void AppController::_cleanup_stale_vpn() {
    // Relies on the exit code of "ip link show", which is 0 when the interface exists. It is asked
    // again after the clean-up to confirm the result.
    const auto iface_present = [] {
        return ProcessRunner::run({"ip", "link", "show", IFACE_NAME}, {}, std::chrono::seconds(5)).exit_code == 0;
    };
    try {
        if (!iface_present()) return;
        controller_log().warning("Stale VPN interface '{}' detected from previous crash. Cleaning up...", IFACE_NAME);
        if (!vpn::can_elevate()) {
            controller_log().warning("Stale VPN interface '{}' left in place: no root rights and no pkexec.", IFACE_NAME);
            return;
        }
        const fs::path bin_dir = _security ? _security->bin_dir() : _bin_dir(_app_root);
        const fs::path helper = vpn::helper_path(bin_dir / "wireguard");
        vpn::check_helper(helper, vpn::expected_helper_digest());  // runs as root: a changed helper never does
        const auto r = ProcessRunner::run(vpn::elevate_cmd({helper.string(), "wg-down", "--iface", IFACE_NAME}), {},
                                          std::chrono::seconds(15));
        // The helper only removes what its records name: an interface it did not make stays, so
        // success is the interface being gone, not the helper's exit code alone.
        if (r.exit_code == 0 && !iface_present()) {
            controller_log().info("Stale VPN interface '{}' cleaned up successfully.", IFACE_NAME);
        } else if (r.exit_code == 0) {
            controller_log().warning("Stale VPN clean-up failed: interface '{}' is still there.", IFACE_NAME);
        } else {
            controller_log().warning("Stale VPN clean-up failed (exit {}): {}", r.exit_code, text::trim(r.output));
        }
    } catch (const std::exception& e) {
        // Exceptions end here, so a failed check or clean-up does not reach the caller.
        controller_log().debug("Stale VPN check error: {}", e.what());
    }
}

}  // namespace nimbex
