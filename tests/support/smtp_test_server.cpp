/*
 * Picks a loopback port and runs a Python SMTP server on it as a child process that lives as long
 * as its object. The constructor blocks until the child prints a line or a minute passes, and
 * readiness hangs on that line. Mail comes back through a folder named after process id and port,
 * which mail() polls.
 */
#include "tests/support/smtp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/test_ca.h"

namespace fs = std::filesystem;

namespace nimbex::test {

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

SmtpTestServer::SmtpTestServer(const std::string& mode, int port, const std::string& user, const std::string& pass)
    : _port(port) {
    _out = fs::temp_directory_path() / ("nimbex-smtp-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    // A 1.json left by an earlier server with the same pid and port would be returned as new mail.
    fs::remove_all(_out);
    fs::create_directories(_out);
    if (::access("/usr/bin/python3", X_OK) != 0) return;
    auto& ca = shared_test_ca();
    const auto& cert = ca.localhost_cert();
    ProcessOptions opts;
    opts.stdin_mode = StdinMode::Pipe;
    _proc.start({"/usr/bin/python3", std::string(NIMBEX_TEST_SOURCE_DIR) + "/support/smtp_test_server.py", "--port",
                 std::to_string(port), "--mode", mode, "--cert", cert.cert.string(), "--key", cert.key.string(), "--out",
                 _out.string(), "--user", user, "--password", pass, "--lifetime", "60"},
                opts);
    auto line = _proc.read_line(std::chrono::seconds(60));
    _ready = line && line->rfind("READY", 0) == 0;
}

SmtpTestServer::~SmtpTestServer() {
    // The child is gone before the folder is deleted: it gets five seconds to exit after its stdin
    // closes, then is killed.
    _proc.close_stdin();
    if (!_proc.wait_for(std::chrono::seconds(5))) _proc.kill();
    fs::remove_all(_out);
}

// The file is looked for before the deadline is tested, so a zero bound still makes one check.
Json SmtpTestServer::mail(std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (fs::exists(_out / "1.json")) return json_read_file(_out / "1.json");
        if (std::chrono::steady_clock::now() >= end) return Json();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace nimbex::test
