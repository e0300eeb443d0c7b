/*
 * Catches GET, POST, PUT and DELETE requests on any path with one handler, which picks a scripted
 * answer, waits its delay and then stores the request. The constructors start the server at once,
 * so answers are scripted while it runs. Handlers run on pool threads, hence `_m` guards the
 * scripts, the log and the counters.
 */
#include "tests/support/recording_http_server.h"

#include <algorithm>
#include <cctype>

namespace nimbex::test {

namespace {
bool iequal(const std::string& a, const std::string& b) {
    // The size check must come first, as std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}
}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    // The first match wins when a header is repeated. An empty value looks like an absent header
    // here; has_header() tells them apart.
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (iequal(h.first, name)) return true;
    return false;
}

RecordingHttpServer::RecordingHttpServer() { start(); }

RecordingHttpServer::RecordingHttpServer(const TlsCertFiles& tls) : _server(tls) { start(); }

void RecordingHttpServer::start() {
    // Up to 16 requests are handled side by side, which is also the ceiling for max_concurrent().
    _server.routes().new_task_queue = [] { return new httplib::ThreadPool(16); };
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    _server.routes().Get(".*", h);
    _server.routes().Post(".*", h);
    _server.routes().Put(".*", h);
    _server.routes().Delete(".*", h);
    _server.start();
}

// Stopped here, since `_server` is the first member and so destroyed last: handlers could
// otherwise still use the mutex and the log after those are gone.
RecordingHttpServer::~RecordingHttpServer() { _server.stop(); }

std::string RecordingHttpServer::base_url() const {
    std::string u = _server.url("/");
    return u.substr(0, u.size() - 1);
}

void RecordingHttpServer::script(const std::string& path_prefix, ScriptedAnswer answer) {
    std::lock_guard lk(_m);
    _scripts[path_prefix] = std::move(answer);
}

void RecordingHttpServer::handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedAnswer answer;
    {
        std::lock_guard lk(_m);
        ++_concurrent;
        _max_concurrent = std::max(_max_concurrent, _concurrent);
        size_t best = 0;
        // With "/a" and "/a/b" scripted, the path "/a/b/c" gets the answer of "/a/b". The >= lets
        // an empty prefix serve as the catch-all.
        for (const auto& [prefix, a] : _scripts)
            if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
                best = prefix.size();
                answer = a;
            }
    }
    // Slept without the lock, so that other requests can come in and overlap.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    RecordedRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.c_str());
    {
        std::lock_guard lk(_m);
        --_concurrent;
        // Stored only after the delay, so the log is in order of completion and
        // wait_for_requests() doesn't count a request still being delayed.
        _requests.push_back(std::move(r));
    }
    _cv.notify_all();
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
    std::lock_guard lk(_m);
    return _requests;
}

std::vector<RecordedRequest> RecordingHttpServer::requests_to(const std::string& path_prefix) const {
    std::vector<RecordedRequest> out;
    // requests() takes the lock and returns a copy; locking here too would deadlock.
    for (auto& r : requests())
        if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    return out;
}

bool RecordingHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(_m);
    return _cv.wait_for(lk, timeout, [&] { return _requests.size() >= n; });
}

int RecordingHttpServer::max_concurrent() const {
    std::lock_guard lk(_m);
    return _max_concurrent;
}

}  // namespace nimbex::test
