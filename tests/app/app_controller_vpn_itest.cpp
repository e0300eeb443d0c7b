// The controller's start-up clean-up of a WireGuard interface left behind, on real interfaces in
// network namespaces the test makes: a crashed run's tunnel goes with everything the helper
// recorded for it; a `nimbex0` no bring-up of ours made stays, and is never reported removed.
// The test thread enters the client namespace, so the controller, the helper and `ip` act there.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>

#include "src/core/logging_manager.h"
#include "src/wrappers/wireguard_wrapper.h"
#include "tests/app/app_controller_test_util.h"
#include "tests/support/process_state.h"
#include "tests/wrappers/wireguard_fixture.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::kToolDir;
using test::NetnsGuard;

const std::string kDetected = "Stale VPN interface 'nimbex0' detected from previous crash. Cleaning up...";
const std::string kCleaned = "Stale VPN interface 'nimbex0' cleaned up successfully.";

class StaleVpnCleanupTest : public test::WireGuardTunnelTest {
protected:
    void SetUp() override {
        // The helper's records are shared by every namespace and a teardown as root acts on all of
        // them: a nimbex0 tunnel of this machine's own is never put at risk.
        if (recorded(IFACE_NAME)) GTEST_SKIP() << "a nimbex0 tunnel is recorded on this machine";
        WireGuardTunnelTest::SetUp();
        client_iface = IFACE_NAME;
    }

    // A new controller's start (and stop) on the calling thread; returns what it logged.
    static std::string start_controller(const fs::path& app_root = NIMBEX_TEST_APP_ROOT) {
        testing::ControllerFixture fx(app_root);
        AppController& c = fx.make();
        log_capture_start();
        c.start();
        c.stop();
        std::string lines = log_capture_take();
        log_capture_stop();
        return lines;
    }

    // Any record of the helper, live or not, for a tunnel on `iface`.
    static bool recorded(const std::string& iface) {
        for (const auto& p : paths_in("/run/nimbex-vpn")) {
            const std::string name = p.filename().string();
            if (name.rfind("wireguard-", 0) != 0 || name.find('.') != std::string::npos) continue;
            std::ifstream in(p);
            std::string pid, start, uid, rec_iface;
            if (in >> pid >> start >> uid >> rec_iface && rec_iface == iface) return true;
        }
        return false;
    }

    bool endpoint_route() { return client_routes("-4").find("10.99.0.2 dev veth-c") != std::string::npos; }
};

TEST_F(StaleVpnCleanupTest, CrashedTunnelGoesWithEverythingItsBringUpRecorded) {
    const std::string config = write_config("0.0.0.0/0");
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    {
        WireGuardWrapper w(kToolDir / "wireguard");
        QSignalSpy up(&w, &WireGuardWrapper::connected);
        QSignalSpy errors(&w, &WireGuardWrapper::error);
        w.connect(config);
        ASSERT_TRUE(test::wait_until([&] { return up.count() + errors.count() > 0; }, 40s));
        ASSERT_EQ(errors.count(), 0) << errors.at(0).at(0).toString().toStdString();
    }  // the program dies: its wrapper goes without a teardown
    const auto pids = helper_records("wireguard", IFACE_NAME);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(client_iface_exists());
    ASSERT_TRUE(endpoint_route()) << client_routes("-4");

    const std::string lines = start_controller();
    EXPECT_NE(lines.find(kDetected), std::string::npos) << lines;
    EXPECT_NE(lines.find(kCleaned), std::string::npos) << lines;
    EXPECT_TRUE(test::wait_until([&] { return !client_iface_exists(); }, 30s));
    EXPECT_FALSE(endpoint_route()) << client_routes("-4");
    EXPECT_EQ(client_routes("-4").find("nimbex0"), std::string::npos) << client_routes("-4");
    EXPECT_FALSE(test::process_running(pids[0]));
    EXPECT_FALSE(recorded(IFACE_NAME));
}

// The helper refuses an interface nobody's bring-up made; a helper that was changed (here into a
// script that would remove the link) is never run. Either way the link stays and no removal is
// reported.
TEST_F(StaleVpnCleanupTest, HandMadeInterfaceStaysAndIsNeverReportedRemoved) {
    auto made = test::run_cmd({"ip", "-n", ns_client, "link", "add", IFACE_NAME, "type", "veth", "peer", "name",
                               "nbxhp" + id});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The application root again, with its helper swapped.
    testing::ToolsTempDir swapped;
    const fs::path bin = swapped.path() / "resources/bin/linux";
    fs::create_directories(bin);
    fs::create_directory_symlink(kToolDir.parent_path().parent_path() / "lib", swapped.path() / "resources/lib");
    for (const auto& tool : paths_in(kToolDir)) fs::create_symlink(tool, bin / tool.filename());
    fs::remove(bin / "nimbex-vpn-helper");
    test::write_text(bin / "nimbex-vpn-helper", "#!/bin/sh\nip link del " + std::string(IFACE_NAME) + "\n", 0755);

    struct Case {
        const char* name;
        fs::path app_root;
        std::string want;
    };
    const Case cases[] = {
        {"refused by the helper", NIMBEX_TEST_APP_ROOT,
         "Stale VPN clean-up failed (exit 3): nimbex-vpn-helper: interface nimbex0 was not brought up"},
        {"changed helper", swapped.path(), "INTEGRITY VIOLATION: nimbex-vpn-helper"},
    };
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    for (const auto& cs : cases) {
        const std::string lines = start_controller(cs.app_root);
        EXPECT_NE(lines.find(kDetected), std::string::npos) << cs.name << "\n" << lines;
        EXPECT_NE(lines.find(cs.want), std::string::npos) << cs.name << "\n" << lines;
        EXPECT_EQ(lines.find(kCleaned), std::string::npos) << cs.name << "\n" << lines;
        EXPECT_TRUE(client_iface_exists()) << cs.name;
    }
    EXPECT_FALSE(recorded(IFACE_NAME));
}

}  // namespace
}  // namespace nimbex
