// The NZBGet client against a real NZBGet server (Debian's nzbget) on 127.0.0.1, started with a
// temporary configuration. Skipped when nzbget is not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/api/nzbget_api.h"
#include "src/core/logging_manager.h"
#include "src/utils/process_runner.h"
#include "tests/support/tools_temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "nzbgetPeerPw7";

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads the number back and
// closes the socket, leaving nzbget to bind that port itself. Returns 0 if the bind or the lookup
// fails, which SetUp turns into a test failure.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// One file with one 100-byte segment is enough to make a queue entry. The article is not needed,
// because the configuration names no news server and the queue is paused.
const char* kNzb =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
    " <file poster=\"tester\" date=\"1700000000\" subject=\"&quot;peer.bin&quot; yEnc (1/1)\">\n"
    "  <groups><group>alt.binaries.test</group></groups>\n"
    "  <segments><segment bytes=\"100\" number=\"1\">part1@peer.test</segment></segments>\n"
    " </file>\n"
    "</nzb>\n";

// Runs one nzbget process per test, with its own directory and port, so no queue or history
// carries over from one test to the next.
class NzbgetPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto program = ProcessRunner::find_system_program("nzbget");
        // Skipping leaves SetUp before a process is started, but TearDown still runs. That is why
        // TearDown looks at pid() first.
        if (!program) GTEST_SKIP() << "nzbget is not installed";
        _port = free_port();
        ASSERT_GT(_port, 0);
        const fs::path d = _dir.path();
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before nzbget reads it. Every path lies under the test's own directory.
        std::ofstream(d / "nzbget.conf") << "MainDir=" << d.string() << "\n"
                                         << "DestDir=" << (d / "dst").string() << "\n"
                                         << "InterDir=" << (d / "inter").string() << "\n"
                                         << "NzbDir=" << (d / "nzb").string() << "\n"
                                         << "QueueDir=" << (d / "queue").string() << "\n"
                                         << "TempDir=" << (d / "tmp").string() << "\n"
                                         << "ScriptDir=" << (d / "scripts").string() << "\n"
                                         << "LockFile=" << (d / "nzbget.lock").string() << "\n"
                                         << "LogFile=" << (d / "nzbget.log").string() << "\n"
                                         << "WebDir=\nConfigTemplate=\n"
                                         << "ControlIP=127.0.0.1\nControlPort=" << _port << "\n"
                                         << "ControlUsername=nzbget\nControlPassword=" << kPassword << "\n"
                                         << "RestrictedUsername=\nAddUsername=\nSecureControl=no\n"
                                         << "UMask=077\nOutputMode=loggable\n";
        // -c names the configuration to use and -s runs the server in the foreground, so the
        // process that _nzbget watches and stops is the server itself.
        _nzbget.start({program->string(), "-c", (d / "nzbget.conf").string(), "-s"});
        NZBGetAPI probe(url(), "nzbget", kPassword);
        // Polls made before the port is open fail and log RPC errors. Capture is on during the
        // wait to collect these expected lines.
        log_capture_start();
        // A busy machine may take a while to start it: up to a minute.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        // An answered status call is the sign that the server is ready. The loop ends on the first
        // answer or after 60 seconds, and the status check after it tells these two cases apart.
        while (std::chrono::steady_clock::now() < give_up && !probe.get_status()) {
            _nzbget.read_some(100ms);  // keep its output pipe drained
            // If nzbget exits early, for instance because it rejects its configuration, this ends
            // the wait at once instead of after the full minute.
            ASSERT_TRUE(_nzbget.running()) << "nzbget ended at start";
        }
        log_capture_stop();
        ASSERT_TRUE(probe.get_status()) << "nzbget did not answer";
        // Nothing here has a news server: keep the queue paused so entries stay where we look.
        ASSERT_TRUE(probe._rpc("pausedownload"));
    }
    // Asks nzbget to end by itself first and kills it only if it is still there after ten seconds.
    // This also runs when SetUp was skipped or failed halfway.
    void TearDown() override {
        if (_nzbget.pid() > 0 && _nzbget.running()) {
            _nzbget.terminate();
            if (!_nzbget.wait_for(10s)) _nzbget.kill();
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

    // Declared before _nzbget and so destroyed after it: the directory outlives the object that
    // runs the server using it.
    testing::ToolsTempDir _dir;
    ProcessRunner _nzbget;
    int _port = 0;
};

TEST_F(NzbgetPeerTest, ConnectsAndRefusesWrongCredentials) {
    log_capture_start();
    NZBGetAPI api(url(), "nzbget", kPassword);
    EXPECT_TRUE(api.test_connection());
    // The text stops after "v" because the version depends on the installed package. Taking the
    // log also empties it, so the later check sees just the lines of the second client.
    EXPECT_THAT(log_capture_take(), HasSubstr("NZBGet: Connected (v"));
    const auto status = api.get_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->contains("DownloadPaused"));

    NZBGetAPI wrong(url(), "nzbget", "not-the-password");
    EXPECT_FALSE(wrong.test_connection());
    EXPECT_FALSE(wrong.get_status());
    EXPECT_TRUE(wrong.get_queue().empty());
    const std::string log = log_capture_take();
    // Rejected credentials count as a normal outcome: false, no value or an empty list, without an
    // error line. The bracket is left open because the level is padded, as in "[ERROR   ]".
    EXPECT_THAT(log, Not(HasSubstr("[ERROR")));
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    log_capture_stop();
}

TEST_F(NzbgetPeerTest, SentNzbAppearsInTheQueueWithItsOptions) {
    const fs::path nzb = _dir.write("Peer.Test.Release.nzb", kNzb);
    NZBGetAPI api(url(), "nzbget", kPassword);
    const auto id = api.send_nzb(nzb.string(), "tv", "unpackPw", 50);
    ASSERT_TRUE(id);
    EXPECT_GT(*id, 0);

    const auto queue = api.get_queue();
    // Looks the entry up by the returned id. A group without NZBID reads as -1, which cannot match
    // the positive id expected above.
    const auto it = std::find_if(queue.begin(), queue.end(),
                                 [&](const Json& g) { return g.value("NZBID", int64_t(-1)) == *id; });
    ASSERT_NE(it, queue.end());
    EXPECT_EQ(it->value("NZBFilename", ""), "Peer.Test.Release.nzb");
    EXPECT_EQ(it->value("Category", ""), "tv");
    EXPECT_EQ(it->value("MaxPriority", 0), 50);
    bool password_set = false;
    // The server lists parameters as objects with Name and Value, while the client sends the
    // password as {"*Unpack:Password": ...}, so this proves the server understood the form sent.
    for (const auto& p : it->value("Parameters", Json::array()))
        if (p.value("Name", "") == "*Unpack:Password" && p.value("Value", "") == "unpackPw") password_set = true;
    EXPECT_TRUE(password_set);
    // Just an upper bound, so it also holds for the empty history of a fresh server.
    EXPECT_LE(api.get_history(5).size(), 5u);
}

}  // namespace
}  // namespace nimbex
