#pragma once
// Scripted answers and a record of requests on the shared cpp-httplib test server, for the
// clients of remote services: each path answers with what the test set, every request is kept.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"

namespace nimbex::test {

struct Recorded {
    std::string method;
    std::string path;
    std::string target;  // path with the raw query, as sent
    std::string body;
    httplib::Headers headers;
    httplib::MultipartFormDataMap files;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
};

class ScriptedRoutes {
public:
    explicit ScriptedRoutes(HttpTestServer& server) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        server.routes().Get(R"(/.*)", handler);
        server.routes().Post(R"(/.*)", handler);
    }

    // Every request to `path` gets this reply (until replaced); queued replies go first.
    void set(const std::string& path, Reply reply) {
        std::lock_guard lk(_m);
        _fixed[path] = std::move(reply);
    }
    void set(const std::string& path, int status, std::string body, std::string content_type = "text/plain") {
        set(path, Reply{status, std::move(body), std::move(content_type), {}});
    }
    void queue(const std::string& path, Reply reply) {
        std::lock_guard lk(_m);
        _queued[path].push_back(std::move(reply));
    }
    // A handler of its own for one path (runs on the server thread).
    void on(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> fn) {
        std::lock_guard lk(_m);
        _custom[path] = std::move(fn);
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lk(_m);
        return _log;
    }
    size_t count() const {
        std::lock_guard lk(_m);
        return _log.size();
    }
    Recorded last() const {
        std::lock_guard lk(_m);
        return _log.empty() ? Recorded{} : _log.back();
    }
    void clear() {
        std::lock_guard lk(_m);
        _log.clear();
        _fixed.clear();
        _queued.clear();
        _custom.clear();
    }

private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        Reply reply{404, "no route", "text/plain", {}};
        std::function<void(const httplib::Request&, httplib::Response&)> custom;
        {
            std::lock_guard lk(_m);
            _log.push_back(Recorded{req.method, req.path, req.target, req.body, req.headers, req.files});
            if (auto c = _custom.find(req.path); c != _custom.end() && c->second) {
                custom = c->second;
            } else if (auto q = _queued.find(req.path); q != _queued.end() && !q->second.empty()) {
                reply = std::move(q->second.front());
                q->second.pop_front();
            } else if (auto f = _fixed.find(req.path); f != _fixed.end()) {
                reply = f->second;
            }
        }
        if (custom) {
            custom(req, res);
            return;
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        res.set_content(reply.body, reply.content_type);
    }

    mutable std::mutex _m;
    std::map<std::string, Reply> _fixed;
    std::map<std::string, std::deque<Reply>> _queued;
    std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> _custom;
    std::vector<Recorded> _log;
};

// The start of one log line: "[INFO    ] src.api.sabnzbd_api            │ <message>".
inline std::string log_line(const char* logger, const char* level, const std::string& message) {
    return fmt::format("[{:<8}] {:<30} │ {}", level, logger, message);
}

// One scripted server per test suite (plain, or HTTPS with the shared test CA), log capture per test.
class ScriptedServerTest : public ::testing::Test {
protected:
    static void start_server(bool tls) {
        if (tls) {
            auto& ca = shared_test_ca();
            HttpClient::set_extra_ca_file(ca.cert_path().string());
            server = new HttpTestServer(ca.localhost_cert());
        } else {
            server = new HttpTestServer();
        }
        routes = new ScriptedRoutes(*server);
        server->start();
    }
    static void SetUpTestSuite() { start_server(false); }
    static void TearDownTestSuite() {
        server->stop();
        delete routes;
        delete server;
        routes = nullptr;
        server = nullptr;
    }
    void SetUp() override {
        routes->clear();
        log_capture_start();
    }
    void TearDown() override { log_capture_stop(); }

    static std::string url(const std::string& path = "") { return server->url(path); }
    // An address where nothing listens any more.
    static std::string dead_url() {
        HttpTestServer gone;
        gone.start();
        const std::string u = gone.url();
        gone.stop();
        return u;
    }

    inline static HttpTestServer* server = nullptr;
    inline static ScriptedRoutes* routes = nullptr;
};

}  // namespace nimbex::test
