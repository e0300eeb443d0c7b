#pragma once
// A cpp-httplib server on 127.0.0.1 (any free port), plain or TLS, running on its own thread.
//
//   nimbex::test::HttpTestServer srv(nimbex::test::shared_test_ca().localhost_cert());
//   srv.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
//   srv.start();
//   HttpClient::get(srv.url("/x"));
//
// Handlers that wait should wait on `stopping()` (set by stop()), so the server can always end.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "src/utils/sync.h"
#include "tests/support/test_ca.h"

namespace nimbex::test {

class HttpTestServer {
public:
    HttpTestServer();                                 // plain HTTP
    explicit HttpTestServer(const TlsCertFiles& tls);  // HTTPS with this certificate
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    httplib::Server& routes() { return *_server; }  // add handlers before start()
    void start();                                    // throws std::runtime_error when it cannot listen
    void stop();

    bool tls() const { return _tls; }
    int port() const { return _port; }
    // "http(s)://127.0.0.1:<port><path>"; url_with_host puts another host name in (e.g. "localhost").
    std::string url(const std::string& path = "/") const { return url_with_host("127.0.0.1", path); }
    std::string url_with_host(const std::string& host, const std::string& path = "/") const;
    const Event& stopping() const { return _stopping; }

private:
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    bool _tls = false;
    int _port = 0;
    Event _stopping;
};

}  // namespace nimbex::test
