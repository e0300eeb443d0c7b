/*
 * Runs a cpp-httplib server on a thread of its own between start() and stop(). Both constructors
 * only choose the server type; the port is known once start() has bound it, so url() is useful
 * only after that. The destructor calls stop(), so a test need not.
 */
#include "tests/support/https_test_server.h"

#include <stdexcept>

namespace nimbex::test {

HttpTestServer::HttpTestServer() : _server(std::make_unique<httplib::Server>()) {}

HttpTestServer::HttpTestServer(const TlsCertFiles& tls)
    : _server(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str())), _tls(true) {
    if (!_server->is_valid()) throw std::runtime_error("HTTPS test server: certificate not usable");
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::start() {
    _server->set_read_timeout(10, 0);
    _server->set_write_timeout(10, 0);
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("HTTP test server: cannot bind 127.0.0.1");
    // Bound before the thread starts: connections made right away wait in the backlog.
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // stop() only reaches a server that has begun its loop.
    for (int i = 0; i < 30000 && !_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!_server->is_running()) throw std::runtime_error("HTTP test server: did not start");
}

void HttpTestServer::stop() {
    // Set before the join: a handler waiting on this event would otherwise keep the server thread
    // from ending.
    _stopping.set();
    // Makes a stop() without a start(), or a second one, harmless.
    if (_thread.joinable()) {
        _server->stop();
        _thread.join();
    }
}

std::string HttpTestServer::url_with_host(const std::string& host, const std::string& path) const {
    return std::string(_tls ? "https://" : "http://") + host + ":" + std::to_string(_port) + path;
}

}  // namespace nimbex::test
