#pragma once
// A real SMTP server on 127.0.0.1 for e-mail tests: Debian's aiosmtpd run by smtp_test_server.py,
// plain, STARTTLS or implicit TLS with the test CA's localhost certificate, optional login.
//
//   nimbex::test::SmtpTestServer srv("starttls", nimbex::test::free_port(), "user", "secret");
//   ASSERT_TRUE(srv.ready());
//   ... send to 127.0.0.1:srv.port() ...
//   Json mail = srv.mail();   // {"mail_from", "rcpt_tos", "login", "tls", "data"}
#include <chrono>
#include <filesystem>
#include <string>

#include "src/utils/json_util.h"
#include "src/utils/process_runner.h"

namespace nimbex::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

class SmtpTestServer {
public:
    // `mode`: "plain", "starttls" or "tls". Waits up to a minute for the server to listen.
    SmtpTestServer(const std::string& mode, int port, const std::string& user = "", const std::string& pass = "");
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    // False when the server did not start (python3 or aiosmtpd missing, port taken).
    bool ready() const { return _ready; }
    int port() const { return _port; }
    // The first recorded mail, waiting up to `bound` for it; null when none came.
    Json mail(std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

private:
    int _port;
    std::filesystem::path _out;
    ProcessRunner _proc;
    bool _ready = false;
};

}  // namespace nimbex::test
