// The VPN guard with a scripted tunnel: the status records, the kill switch and its order, the
// synchronous stop at shutdown, and the public-address check against local servers.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "tests/app/app_controller_test_util.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/test_ca.h"

namespace nimbex {
namespace {

using testing::ControllerFixture;
using testing::wait_until;

// Carries the signals for FakeTunnel, which is a plain struct and hands this object out through
// object(). Q_OBJECT in a .cpp needs the .moc include at the end of the file, otherwise the
// signals have no generated code to link to.
class FakeTunnelObject : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void connected();
    void disconnected();
    void error(const QString& message);
};

// A tunnel that does nothing by itself: it notes each call and emits no signal. A test plays the
// VPN program by emitting on `obj`, so every change of state happens at a line the test chooses.
struct FakeTunnel : VpnTunnel {
    FakeTunnelObject obj;
    std::mutex m;
    std::vector<std::string> calls;
    QObject* object() override { return &obj; }
    void record(std::string c) {
        std::lock_guard lk(m);
        calls.push_back(std::move(c));
    }
    // The password parameter stays unnamed and out of the record. With credentials the entry reads
    // "connect <path> creds:alice", without them just "connect <path>".
    void connect(const std::string& path, const std::string& user, const std::string&, bool creds) override {
        record("connect " + path + (creds ? " creds:" + user : ""));
    }
    void disconnect() override { record("disconnect"); }
    void disconnect_sync() override { record("disconnect_sync"); }
    // Returns a copy and clears nothing, so later checks see the whole history: after connect and
    // disconnect the size is 2 and back() is the disconnect.
    std::vector<std::string> taken() {
        std::lock_guard lk(m);
        return calls;
    }
};

// The records of vpn_status_changed as "connected|type|ip|error|connecting".
struct Records {
    // The lambda holds the address of this object, so a Records must not be copied or moved while
    // it listens.
    explicit Records(AppController& c) {
        QObject::connect(&c, &AppController::vpn_status_changed, &c, [this](QVariantMap r) {
            std::string line = r.value("connected").toBool() ? "true" : "false";
            // A key that is absent reads as an empty string, so a record without type, address and
            // error becomes "false|||".
            for (const char* k : {"type", "ip", "error"}) {
                line += '|';
                line += r.value(k).toString().toStdString();
            }
            // Only the presence of the key counts here, not its value.
            if (r.contains("connecting")) line += "|connecting";
            list.push_back(line);
        });
    }
    std::vector<std::string> list;
};

// Fills the config before make(), as the base class asks, and installs the factory before a test
// can connect. Tests still change config keys afterwards and rely on the controller reading them
// when it is called.
struct VpnFixture : ControllerFixture {
    VpnFixture() {
        conf = tmp.write("vpn/client.ovpn", "client\n").string();
        config->set("vpn_config_path", conf);
        config->set("vpn_auth_user", "alice");
        config->set("vpn_auth_pass", "s3cret-pass");
        config->set("vpn_ip_geo_url", "http://127.0.0.1:9");  // nothing listens: quick failure
        config->set("vpn_ip_echo_url", "http://127.0.0.1:9");
        AppController& c = make();
        c.set_vpn_tunnel_factory([this](const std::string& type, const std::filesystem::path&) {
            types.push_back(type);
            auto t = std::make_shared<FakeTunnel>();
            // The shared pointer kept here lets a test inspect a tunnel, and emit on it, even
            // after the controller has replaced it.
            tunnels.push_back(t);
            return t;
        });
    }
    std::string conf;
    std::vector<std::string> types;
    std::vector<std::shared_ptr<FakeTunnel>> tunnels;
};

// Walks one tunnel from connecting to connected to dropped. The pause signal and the event sink
// write into the same vector, which is what makes their relative order visible.
TEST(AppControllerVpn, RecordsFollowTheTunnelAndTheKillSwitchPausesInOrder) {
    VpnFixture fx;
    AppController& c = *fx.controller;
    Records rec(c);
    std::vector<std::string> order;
    QObject::connect(&c, &AppController::global_paused, &c, [&](bool p) { order.push_back(p ? "pause" : "resume"); });
    c.set_event_sink([&](const std::string& e, const Json&) { order.push_back(e); });
    // Starts from a running state, then forgets what resuming reported, so a later "pause" can
    // only come from the drop.
    c.resume_all();
    order.clear();

    c.vpn_connect();
    ASSERT_EQ(fx.tunnels.size(), 1u);
    EXPECT_EQ(fx.tunnels[0]->taken(), std::vector<std::string>{"connect " + fx.conf + " creds:alice"});
    EXPECT_TRUE(c.vpn_start_under_way());
    log_capture_start();
    c.vpn_connect();  // a start is under way: nothing new starts
    EXPECT_NE(log_capture_take().find("VPN connect ignored: a start is already under way."), std::string::npos);
    log_capture_stop();
    EXPECT_EQ(fx.tunnels.size(), 1u);

    // The state flips during the emit, so vpn_connected() is checked at once. The record follows
    // only when the address check has ended, hence the wait for a second entry after the
    // "connecting" one.
    Q_EMIT fx.tunnels[0]->obj.connected();
    EXPECT_TRUE(c.vpn_connected());
    // Both address services unreachable: announced as connected all the same.
    ASSERT_TRUE(wait_until([&] { return rec.list.size() == 2; }));

    log_capture_start();
    Q_EMIT fx.tunnels[0]->obj.disconnected();  // dropped on its own
    const std::string lines = log_capture_take();
    log_capture_stop();
    EXPECT_EQ(rec.list, (std::vector<std::string>{"false|openvpn|||connecting", "true|openvpn|Unavailable|",
                                                  "false|openvpn||"}));
    EXPECT_NE(lines.find("VPN KILL-SWITCH: VPN disconnected \u2014 pausing all uploads!"), std::string::npos);
    // Uploads have to be paused before the loss is announced; whoever reacts to "vpn_lost" then
    // finds them already stopped.
    EXPECT_EQ(order, (std::vector<std::string>{"pause", "vpn_lost"}));
    EXPECT_TRUE(c.is_globally_paused());
    EXPECT_EQ(lines.find("s3cret-pass"), std::string::npos);
}

// Runs the ways a tunnel can end against the kill switch setting. Only an end the user did not ask
// for, with the switch on, may pause the uploads and send "vpn_lost".
TEST(AppControllerVpn, ErrorWhileUpFiresTheKillSwitchButAUserStopDoesNot) {
    struct Case {
        const char* name;
        bool user_stop;
        bool error;
        bool kill_switch;
        bool want_pause;
    };
    const Case cases[] = {
        {"drop", false, false, true, true},
        {"error while up", false, true, true, true},
        {"drop, switch off", false, false, false, false},
        {"user stop", true, false, true, false},
    };
    for (const auto& cs : cases) {
        VpnFixture fx;
        fx.config->set("vpn_kill_switch", cs.kill_switch);
        AppController& c = *fx.controller;
        std::vector<std::string> events;
        c.set_event_sink([&](const std::string& e, const Json&) { events.push_back(e); });
        c.resume_all();
        c.vpn_connect();
        Q_EMIT fx.tunnels[0]->obj.connected();
        if (cs.user_stop) {
            c.vpn_disconnect();
            // The stop may reach the tunnel after vpn_disconnect() has returned, so the test waits
            // for the second call, after the connect. The fake then still has to report its end,
            // which the emit below does.
            ASSERT_TRUE(wait_until([&] { return fx.tunnels[0]->taken().size() == 2; })) << cs.name;
            EXPECT_EQ(fx.tunnels[0]->taken().back(), "disconnect");
        }
        if (cs.error) {
            Q_EMIT fx.tunnels[0]->obj.error("TLS Error: reset");
        } else {
            Q_EMIT fx.tunnels[0]->obj.disconnected();
        }
        EXPECT_EQ(c.is_globally_paused(), cs.want_pause) << cs.name;
        // The whole list is compared, so in the pausing cases a repeated or additional event fails
        // the test.
        EXPECT_EQ(events == std::vector<std::string>{"vpn_lost"}, cs.want_pause) << cs.name;
        EXPECT_FALSE(c.vpn_connected());
        // Work begun by connecting may still be running; it is given time to end before `events`,
        // which the sink refers to, goes out of scope.
        c.wait_workers_idle(5);
    }
}

TEST(AppControllerVpn, ReplacedTunnelIsSilencedAndShutdownStopsSynchronously) {
    VpnFixture fx;
    fx.config->set("vpn_type", "wireguard");
    // The WireGuard program must lie in the tool folder for a start to be offered.
    EXPECT_EQ(fx.controller->vpn_can_connect().value("available").toBool(),
              std::filesystem::exists(std::filesystem::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux/wireguard"));
    fx.config->set("vpn_type", "openvpn");
    AppController& c = *fx.controller;
    Records rec(c);
    c.resume_all();
    c.vpn_connect();
    Q_EMIT fx.tunnels[0]->obj.connected();
    c.vpn_connect();  // replaces a running tunnel: the old one is stopped and no longer heard
    ASSERT_EQ(fx.tunnels.size(), 2u);
    EXPECT_EQ(fx.tunnels[0]->taken().back(), "disconnect");
    // A late report from the replaced tunnel must not count as a drop, or reconnecting would pause
    // the uploads of a user whose new tunnel is just coming up.
    Q_EMIT fx.tunnels[0]->obj.disconnected();
    EXPECT_FALSE(c.is_globally_paused());
    Q_EMIT fx.tunnels[1]->obj.connected();
    c.wait_workers_idle(5);

    c.stop();  // returns only after the tunnel is down; its report is the user's
    // Shutdown has to use the blocking call: a plain disconnect would only ask for the stop and
    // could leave the tunnel up when the program ends.
    EXPECT_EQ(fx.tunnels[1]->taken().back(), "disconnect_sync");
    Q_EMIT fx.tunnels[1]->obj.disconnected();
    EXPECT_FALSE(c.is_globally_paused());

    // Not available: the reason, no tunnel built.
    VpnFixture none;
    none.config->set("vpn_config_path", "");
    Records r2(*none.controller);
    none.controller->vpn_connect();
    none.config->set("vpn_config_path", none.tmp.path().string());  // a folder is no file
    none.controller->vpn_connect();
    none.controller->vpn_disconnect();
    EXPECT_TRUE(none.tunnels.empty());
    // Both refusals arrive as ordinary records with the reason in the error field. A disconnect
    // without a tunnel still sends a plain "not connected" record, so the list holds three.
    EXPECT_EQ(r2.list, (std::vector<std::string>{"false|||No VPN config file set. Configure in VPN Guard tab.",
                                                 "false|||Config file not found: " + none.tmp.path().string(),
                                                 "false|||"}));
}

// The geolocation service is asked first over plain HTTP, and the echo service over TLS serves as
// the fallback. The echo server's certificate comes from the test CA, so HttpClient must know that
// CA before the first request.
TEST(AppControllerVpn, AddressCheckAsksGeolocationThenEcho) {
    auto& ca = test::shared_test_ca();
    HttpClient::set_extra_ca_file(ca.cert_path().string());
    test::RecordingHttpServer geo;
    test::RecordingHttpServer echo(ca.localhost_cert());
    echo.script("/", test::ScriptedAnswer(200, "  203.0.113.9\n"));

    struct Case {
        test::ScriptedAnswer geo_answer;
        std::string want_ip;
    };
    // An empty country leaves out the brackets, and a missing address gives "Unknown (Germany)"
    // without falling back. A 404 or JSON that is no object leads to the echo address.
    const Case cases[] = {
        {test::ScriptedAnswer(200, R"({"query":"198.51.100.7","country":"Germany","countryCode":"DE"})",
                              "application/json"),
         "198.51.100.7 (Germany)"},
        {test::ScriptedAnswer(200, R"({"query":"198.51.100.7","country":""})", "application/json"), "198.51.100.7"},
        {test::ScriptedAnswer(200, R"({"country":"Germany"})", "application/json"), "Unknown (Germany)"},
        {test::ScriptedAnswer(404, "no"), "203.0.113.9"},
        {test::ScriptedAnswer(200, "[1,2]", "application/json"), "203.0.113.9"},
    };
    for (const auto& cs : cases) {
        VpnFixture fx;
        geo.script("/json/", cs.geo_answer);
        fx.config->set("vpn_ip_geo_url", geo.base_url());
        fx.config->set("vpn_ip_echo_url", echo.base_url() + "/");
        AppController& c = *fx.controller;
        Records rec(c);
        c.vpn_connect();
        Q_EMIT fx.tunnels[0]->obj.connected();
        ASSERT_TRUE(wait_until([&] { return rec.list.size() == 2; })) << cs.want_ip;
        EXPECT_EQ(rec.list[1], "true|openvpn|" + cs.want_ip + "|");
    }
    // The config holds only the server's base URL; the controller adds "/json/" itself.
    EXPECT_EQ(geo.requests().at(0).path, "/json/");
    // The CA setting is static and outlives this test, so it is put back for those that follow.
    HttpClient::set_extra_ca_file("");
}

}  // namespace
}  // namespace nimbex

#include "app_controller_vpn_test.moc"
