#pragma once
// An HTTP server on 127.0.0.1 that records every request and answers as a test scripts it.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_test_server.h"

namespace nimbex::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::string header(const std::string& name) const;          // case-insensitive; "" when absent
    bool has_header(const std::string& name) const;
};

struct ScriptedAnswer {
    ScriptedAnswer(int status_ = 200, std::string body_ = "", std::string content_type_ = "text/plain",
                   std::chrono::milliseconds delay_ = std::chrono::milliseconds(0))
        : status(status_), body(std::move(body_)), content_type(std::move(content_type_)), delay(delay_) {}
    int status;
    std::string body;
    std::string content_type;
    std::chrono::milliseconds delay;
};

class RecordingHttpServer {
public:
    RecordingHttpServer();                                 // plain HTTP
    explicit RecordingHttpServer(const TlsCertFiles& tls);  // HTTPS
    ~RecordingHttpServer();

    int port() const { return _server.port(); }
    std::string base_url() const;  // "http://127.0.0.1:<port>" (https for TLS)

    // Answer for requests whose path starts with the prefix (longest prefix wins); default 200 "".
    void script(const std::string& path_prefix, ScriptedAnswer answer);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path_prefix) const;
    // Waits until at least n requests arrived (bounded).
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    int max_concurrent() const;

private:
    void start();
    void handle(const httplib::Request& req, httplib::Response& res);
    HttpTestServer _server;
    mutable std::mutex _m;
    mutable std::condition_variable _cv;
    std::vector<RecordedRequest> _requests;
    std::map<std::string, ScriptedAnswer> _scripts;
    int _concurrent = 0, _max_concurrent = 0;
};

}  // namespace nimbex::test
