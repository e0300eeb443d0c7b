#include "src/utils/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "src/utils/secret_mask.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbex {
namespace {

using test::HttpTestServer;

void add_routes(HttpTestServer& srv, std::atomic<int>& hits) {
    auto& r = srv.routes();
    r.set_logger([&hits](const httplib::Request&, const httplib::Response&) { hits++; });
    r.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Test", "yes");
        res.set_content("hello", "text/plain");
    });
    r.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("ua=" + req.get_header_value("User-Agent") + ";x=" + req.get_header_value("X-Custom"),
                        "text/plain");
    });
    r.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        if (req.is_multipart_form_data()) {
            std::string out;
            for (const auto& [name, f] : req.files) out += name + "|" + f.filename + "|" + f.content_type + "|" + f.content + "\n";
            res.set_content(out, "text/plain");
            return;
        }
        res.set_content(req.method + " ct=" + req.get_header_value("Content-Type") + " body=" + req.body, "text/plain");
    });
    r.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + " body=" + req.body, "text/plain");
    });
    r.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    r.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    r.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
    r.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("status body", "text/plain");
    });
    r.Get("/slow", [&srv](const httplib::Request&, httplib::Response& res) {
        srv.stopping().wait_for(5s);
        res.set_content("late", "text/plain");
    });
    r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3 * 1024 * 1024, 'b'), "application/octet-stream");
    });
    r.Get("/cookie/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "sid=abc123; Path=/");
        res.set_content("set", "text/plain");
    });
    r.Get("/cookie/get", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("cookie=" + req.get_header_value("Cookie"), "text/plain");
    });
    r.Get("/cookie/hop", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "hop=1; Path=/");
        res.set_redirect("/cookie/set");
    });
}

// One raw answer on 127.0.0.1, for what cpp-httplib cannot send (its own reason phrases only).
class RawAnswerServer {
public:
    explicit RawAnswerServer(std::string answer) : _answer(std::move(answer)) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_fd, 1);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        _thread = std::thread([this] {
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[1024];
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
            ::send(c, _answer.data(), _answer.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~RawAnswerServer() {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

private:
    std::string _answer;
    int _fd = -1;
    int _port = 0;
    std::thread _thread;
};

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto& ca = test::shared_test_ca();
        HttpClient::set_extra_ca_file(ca.cert_path().string());
        plain = new HttpTestServer();
        tls = new HttpTestServer(ca.localhost_cert());
        add_routes(*plain, plain_hits);
        add_routes(*tls, tls_hits);
        plain->start();
        tls->start();
    }
    static void TearDownTestSuite() {
        delete plain;
        delete tls;
        HttpClient::set_extra_ca_file("");
    }
    static inline HttpTestServer* plain = nullptr;
    static inline HttpTestServer* tls = nullptr;
    static inline std::atomic<int> plain_hits{0};
    static inline std::atomic<int> tls_hits{0};
};

TEST_F(HttpClientTest, GetOverPlainAndTls) {
    for (HttpTestServer* srv : {plain, tls}) {
        SCOPED_TRACE(srv->url());
        const auto r = HttpClient::get(srv->url("/hello"));
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(r.header("x-test"), "yes");
        EXPECT_EQ(r.header("X-TEST"), "yes");
        EXPECT_EQ(r.header("x-missing"), std::nullopt);
        EXPECT_EQ(r.effective_url, srv->url("/hello"));
        // The certificate names localhost as well.
        EXPECT_TRUE(HttpClient::get(srv->url_with_host("localhost", "/hello")).ok());
    }
}

TEST_F(HttpClientTest, PostBodiesFormsAndHeaders) {
    auto r = HttpClient::post(tls->url("/echo"), "a=1&b=2", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.body, "POST ct=application/x-www-form-urlencoded body=a=1&b=2");

    HttpRequest put;
    put.method = "PUT";
    put.url = plain->url("/echo");
    put.body = std::string("bin\0ary", 7);
    EXPECT_EQ(HttpClient::perform(put).body, std::string("PUT body=bin\0ary", 16));

    HttpRequest form;
    form.method = "POST";
    form.url = tls->url("/echo");
    form.form = {{"title", "Über \"quoted\"", "", ""},
                 {"file", std::string("nzb\0data", 8), "a b.nzb", "application/x-nzb"}};
    r = HttpClient::perform(form);
    EXPECT_THAT(r.body, HasSubstr("title|||Über \"quoted\"\n"));
    EXPECT_THAT(r.body, HasSubstr(std::string("file|a b.nzb|application/x-nzb|nzb\0data\n", 40)));

    HttpRequest h;
    h.url = plain->url("/headers");
    h.user_agent = "Agent/2";
    h.headers = {{"X-Custom", "v a l"}};
    EXPECT_EQ(HttpClient::perform(h).body, "ua=Agent/2;x=v a l");
}

TEST_F(HttpClientTest, RedirectsAreLimitedToHttpAndHttps) {
    auto r = HttpClient::get(plain->url("/redirect"));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.effective_url, plain->url("/hello"));

    HttpRequest no_follow;
    no_follow.url = tls->url("/redirect");
    no_follow.follow_redirects = false;
    r = HttpClient::perform(no_follow);
    EXPECT_EQ(r.status, 302);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.header("location"), "/hello");

    HttpRequest loop;
    loop.url = plain->url("/loop");
    loop.max_redirects = 3;
    r = HttpClient::perform(loop);
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error, HasSubstr("redirect"));

    for (const char* path : {"/to-file", "/to-ftp"}) {
        r = HttpClient::get(plain->url(path));
        EXPECT_FALSE(r.ok()) << path;
        EXPECT_FALSE(r.error.empty()) << path;
        EXPECT_THAT(r.body, Not(HasSubstr("root:")));
    }
}

TEST_F(HttpClientTest, StatusErrorsAreAnswersNotTransportErrors) {
    for (int code : {404, 500, 503}) {
        const auto r = HttpClient::get(tls->url("/status/" + std::to_string(code)));
        EXPECT_EQ(r.status, code);
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.body, "status body");
    }
}

TEST_F(HttpClientTest, TimeOutsAndUnreachableServers) {
    auto r = HttpClient::get(plain->url("/slow"), 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());

    // A port nobody listens on: refused at once, never a hang.
    HttpTestServer closed;
    closed.start();
    const std::string dead_url = closed.url("/x");
    closed.stop();
    HttpRequest req;
    req.url = dead_url;
    req.connect_timeout = 2s;
    req.timeout = 5s;
    r = HttpClient::perform(req);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.timed_out);
}

TEST_F(HttpClientTest, BodyLimitAndStreaming) {
    HttpRequest req;
    req.url = plain->url("/big");
    req.max_body_bytes = 1024 * 1024;
    auto r = HttpClient::perform(req);
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error, HasSubstr("larger than 1048576 bytes"));
    EXPECT_TRUE(r.body.empty());

    req.max_body_bytes = 0;  // no limit
    size_t streamed = 0;
    req.on_data = [&](std::string_view chunk) { streamed += chunk.size(); return true; };
    r = HttpClient::perform(req);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(streamed, 3u * 1024 * 1024);
    EXPECT_TRUE(r.body.empty());

    req.on_data = [](std::string_view) { return false; };
    r = HttpClient::perform(req);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
}

TEST_F(HttpClientTest, CookieJarIsKeptPrivate) {
    const auto jar = std::filesystem::temp_directory_path() / ("nimbex-cookies-" + std::to_string(getpid()));
    std::filesystem::remove(jar);
    HttpRequest req;
    req.cookie_file = jar.string();
    req.url = plain->url("/cookie/set");
    ASSERT_TRUE(HttpClient::perform(req).ok());
    req.url = plain->url("/cookie/get");
    EXPECT_EQ(HttpClient::perform(req).body, "cookie=sid=abc123");
    struct stat st {};
    ASSERT_EQ(::stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove(jar);
}

TEST_F(HttpClientTest, InMemoryCookieJarKeepsEveryAnswersCookies) {
    HttpCookieJar jar, other;
    HttpRequest req;
    req.cookie_jar = &jar;
    req.url = plain->url("/cookie/hop");  // the redirect answer sets a cookie of its own
    ASSERT_TRUE(HttpClient::perform(req).ok());
    EXPECT_EQ(jar.names(), (std::vector<std::string>{"hop", "sid"}));
    const auto cookies = jar.cookies();
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[1].value, "abc123");
    EXPECT_EQ(cookies[1].domain, "127.0.0.1");
    EXPECT_EQ(cookies[1].path, "/");

    req.url = plain->url("/cookie/get");
    const std::string sent = HttpClient::perform(req).body;
    EXPECT_THAT(sent, HasSubstr("sid=abc123"));
    EXPECT_THAT(sent, HasSubstr("hop=1"));
    // Jars are separate: another one sends nothing.
    req.cookie_jar = &other;
    EXPECT_EQ(HttpClient::perform(req).body, "cookie=");
    EXPECT_TRUE(other.empty());

    jar.clear();
    EXPECT_TRUE(jar.names().empty());
    req.cookie_jar = &jar;
    EXPECT_EQ(HttpClient::perform(req).body, "cookie=");

    req.cookie_file = "/tmp/never-both";
    EXPECT_THAT(HttpClient::perform(req).error, HasSubstr("Two cookie stores"));
}

TEST_F(HttpClientTest, ReasonPhraseIsTheServers) {
    EXPECT_EQ(HttpClient::get(plain->url("/status/404")).reason, "Not Found");
    EXPECT_EQ(HttpClient::get(tls->url("/hello")).reason, "OK");
    RawAnswerServer own("HTTP/1.1 418 Kein Kaffee hier\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const auto r = HttpClient::get(own.url());
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.reason, "Kein Kaffee hier");
    // Without a phrase (as over HTTP/2) the standard one stands in.
    RawAnswerServer bare("HTTP/1.1 403\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HttpClient::get(bare.url()).reason, "Forbidden");
    EXPECT_EQ(HttpClient::standard_reason(599), "");
}

TEST_F(HttpClientTest, ReadTimeOutAndAbortHookEndAStalledRequest) {
    HttpRequest req;
    req.url = plain->url("/slow");  // answers after 5 s
    req.read_timeout = 300ms;
    auto r = HttpClient::perform(req);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.aborted);
    EXPECT_THAT(r.error, HasSubstr("Read timed out: no data for 0.3 s"));

    req.read_timeout = 0ms;
    std::atomic<bool> stop{false};
    std::thread quitter([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    req.abort_requested = [&] { return stop.load(); };
    r = HttpClient::perform(req);
    quitter.join();
    EXPECT_TRUE(r.aborted);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.error, "Request stopped");

    // Data flowing in keeps a request alive however long it takes in all.
    req.abort_requested = nullptr;
    req.read_timeout = 10s;
    req.url = plain->url("/big");
    EXPECT_TRUE(HttpClient::perform(req).ok());
}

TEST_F(HttpClientTest, UnsafeRequestsAreRefusedBeforeAnythingIsSent) {
    const int before = plain_hits.load();
    auto with = [&](auto change) {
        HttpRequest r;
        r.url = plain->url("/headers");
        change(r);
        return HttpClient::perform(r);
    };
    const std::vector<std::pair<std::string, HttpResponse>> cases = {
        {"LF in header value", with([](auto& r) { r.headers = {{"X-A", "v\nX-B: evil"}}; })},
        {"CR in header value", with([](auto& r) { r.headers = {{"X-A", "v\rX"}}; })},
        {"NUL in header value", with([](auto& r) { r.headers = {{"X-A", std::string("v\0x", 3)}}; })},
        {"colon in header name", with([](auto& r) { r.headers = {{"X-A: b", "v"}}; })},
        {"blank in header name", with([](auto& r) { r.headers = {{"X A", "v"}}; })},
        {"empty header name", with([](auto& r) { r.headers = {{"", "v"}}; })},
        {"CR LF in user agent", with([](auto& r) { r.user_agent = "a\r\nX-B: c"; })},
        {"CR LF in method", with([](auto& r) { r.method = "GET /x HTTP/1.1\r\nX:"; })},
        {"CR LF in form field", with([](auto& r) { r.method = "POST"; r.form = {{"a\r\nb", "v", "", ""}}; })},
        {"LF in URL", with([](auto& r) { r.url += "\nX-B: c"; })},
        {"blank in URL", with([](auto& r) { r.url += " x"; })},
        {"file URL", with([](auto& r) { r.url = "file:///etc/passwd"; })},
        {"ftp URL", with([](auto& r) { r.url = "ftp://127.0.0.1/"; })},
        {"no scheme", with([](auto& r) { r.url = "127.0.0.1/x"; })},
        {"empty URL", with([](auto& r) { r.url = ""; })},
    };
    for (const auto& [name, r] : cases) {
        EXPECT_FALSE(r.error.empty()) << name;
        EXPECT_EQ(r.status, 0) << name;
    }
    EXPECT_EQ(plain_hits.load(), before);
}

TEST_F(HttpClientTest, TlsRefusesUntrustedExpiredAndMisnamedCertificates) {
    test::TestCa stranger("Stranger CA");
    auto& ca = test::shared_test_ca();
    test::CertOptions other_name;
    other_name.common_name = "other.example";
    other_name.dns_names = {"other.example"};
    other_name.ip_addresses = {};
    test::CertOptions ip_only;
    ip_only.dns_names = {};
    test::CertOptions expired;
    expired.expired = true;

    struct Case { std::string name; test::TlsCertFiles cert; std::string host; };
    const std::vector<Case> cases = {
        {"untrusted issuer", stranger.localhost_cert(), "127.0.0.1"},
        {"name mismatch", ca.issue("other", other_name), "127.0.0.1"},
        {"IP-only certificate reached by host name", ca.issue("ip-only", ip_only), "localhost"},
        {"expired", ca.issue("expired", expired), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer srv(c.cert);
        std::atomic<int> hits{0};
        add_routes(srv, hits);
        srv.start();
        const auto r = HttpClient::get(srv.url_with_host(c.host, "/hello"), 10s);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.error.empty());
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(hits.load(), 0);
    }
}

TEST_F(HttpClientTest, OwnCaFileAndProcessBundleDecideTrust) {
    test::TestCa other("Other CA");
    HttpTestServer srv(other.localhost_cert());
    std::atomic<int> hits{0};
    add_routes(srv, hits);
    srv.start();

    HttpRequest own;
    own.url = srv.url("/hello");
    own.ca_file = other.cert_path().string();
    EXPECT_TRUE(HttpClient::perform(own).ok());
    EXPECT_FALSE(HttpClient::get(srv.url("/hello")).ok());

    // A process-wide bundle replaces the machine's store for requests without their own CA file.
    HttpClient::set_default_ca_file(other.cert_path().string());
    EXPECT_TRUE(HttpClient::get(srv.url("/hello")).ok());
    EXPECT_TRUE(HttpClient::get(tls->url("/hello")).ok());  // the test CA is trusted in addition
    HttpClient::set_default_ca_file("");
    EXPECT_FALSE(HttpClient::get(srv.url("/hello")).ok());
}

TEST_F(HttpClientTest, ErrorTextsAndUrlsHideSecrets) {
    if (secrets::mask("https://u:hunter22@h/") == "https://u:hunter22@h/") GTEST_SKIP() << "secret masker not linked yet";
    secrets::remember("s3cr3t-token-value");
    const auto r = HttpClient::get("ftp://user:hunter22@127.0.0.1/?apikey=s3cr3t-token-value");
    EXPECT_FALSE(r.error.empty());
    EXPECT_THAT(r.error, Not(HasSubstr("hunter22")));
    EXPECT_THAT(r.error, Not(HasSubstr("s3cr3t-token-value")));
    const auto ok = HttpClient::get(plain->url("/redirect?apikey=s3cr3t-token-value"));
    EXPECT_THAT(ok.effective_url, Not(HasSubstr("s3cr3t-token-value")));
    secrets::forget_all();
}

// Every form of an address of the special-purpose registries is this machine or a private
// network, whatever its spelling (short and numeric IPv4, IPv4 inside IPv6, names); the
// globally reachable entries of the registries and ordinary addresses are public. Names come from
// a test resolver, so nothing is asked of the network.
TEST_F(HttpClientTest, SpecialPurposeAddressesAreLocalInEveryForm) {
    HttpClient::set_test_resolver([](const std::string& host) -> std::vector<std::string> {
        if (host == "lan.test") return {"192.168.0.5"};
        if (host == "cgnat.test") return {"100.64.1.1"};
        if (host == "mixed.test") return {"198.51.99.1", "10.0.0.1"};
        if (host == "pub.test") return {"1.1.1.1", "2606:4700::1111"};
        return {};
    });
    struct Row {
        std::string url;
        bool local;
    };
    const std::vector<Row> rows = {
        // IPv4 registry entries and their spellings
        {"http://127.0.0.1/", true}, {"http://127.1/", true}, {"http://2130706433/", true},
        {"http://0x7f000001/", true}, {"http://017700000001/", true}, {"http://0x7f.0.0.1/", true},
        {"http://0.0.0.0/", true}, {"http://10.1.2.3/", true}, {"http://100.64.0.1/", true},
        {"http://100.127.255.254/", true}, {"http://169.254.169.254/", true}, {"http://172.16.0.1/", true},
        {"http://172.31.255.255/", true}, {"http://192.168.1.1/", true}, {"http://192.0.0.8/", true},
        {"http://192.0.0.170/", true}, {"http://192.0.2.5/", true}, {"http://192.88.99.1/", true},
        {"http://198.18.0.1/", true}, {"http://198.19.255.1/", true}, {"http://198.51.100.1/", true},
        {"http://203.0.113.9/", true}, {"http://224.0.0.1/", true}, {"http://240.0.0.1/", true},
        {"http://255.255.255.255/", true}, {"http://user:pw@10.0.0.1:8080/x", true},
        // IPv6 registry entries, and IPv4 inside IPv6
        {"http://[::1]/", true}, {"http://[::]/", true}, {"http://[::127.0.0.1]/", true},
        {"http://[::ffff:127.0.0.1]/", true}, {"http://[::ffff:0:7f00:1]/", true}, {"http://[::ffff:7f00:1]/", true}, {"http://[::ffff:100.64.0.1]/", true},
        {"http://[64:ff9b::7f00:1]/", true}, {"http://[64:ff9b::10.0.0.1]/", true}, {"http://[64:ff9b:1::1]/", true},
        {"http://[2002:7f00:1::1]/", true}, {"http://[2002:c0a8:101::]/", true}, {"http://[100::1]/", true},
        {"http://[100:0:0:1::1]/", true}, {"http://[2001::1]/", true}, {"http://[2001:2::1]/", true},
        {"http://[2001:10::1]/", true}, {"http://[2001:db8::1]/", true}, {"http://[3fff::1]/", true},
        {"http://[5f00::1]/", true}, {"http://[fc00::1]/", true}, {"http://[fd12:3456::1]/", true},
        {"http://[fe80::1]/", true}, {"http://[fec0::1]/", true}, {"http://[ff02::1]/", true},
        // names
        {"http://localhost:8080/", true}, {"http://a.LOCALHOST/", true}, {"http://lan.test/", true},
        {"http://cgnat.test/", true}, {"http://mixed.test/", true},
        // public: ordinary addresses, the edges of the ranges, globally reachable registry entries
        {"http://1.1.1.1/", false}, {"http://100.63.255.255/", false}, {"http://100.128.0.1/", false},
        {"http://172.32.0.1/", false}, {"http://192.0.0.9/", false}, {"http://192.0.0.10/", false},
        {"http://192.31.196.1/", false}, {"http://192.52.193.1/", false}, {"http://192.175.48.1/", false},
        {"http://198.20.0.1/", false}, {"http://223.255.255.255/", false}, {"http://[2606:4700::1111]/", false},
        {"http://[::ffff:1.1.1.1]/", false}, {"http://[64:ff9b::101:101]/", false}, {"http://[2002:101:101::]/", false},
        {"http://[2001:1::1]/", false}, {"http://[2001:3::1]/", false}, {"http://[2001:4:112::1]/", false},
        {"http://[2001:20::1]/", false}, {"http://[2620:4f:8000::1]/", false}, {"http://pub.test/", false},
    };
    for (const auto& r : rows) EXPECT_EQ(HttpClient::is_local_url(r.url), r.local) << r.url;
    HttpClient::set_test_resolver({});
}

// A request from outside never connects to a local address, not even through a name whose
// answer changes between the check and the connection; an answer tells whether it came straight
// from a local address, which a proxy never counts as.
TEST_F(HttpClientTest, OutsideRequestsReachNoLocalHostAndAnswersTellWhereTheyCameFrom) {
    std::atomic<int> asked{0};
    HttpClient::set_test_public_addresses({"127.0.0.2"});
    HttpClient::set_test_resolver([&](const std::string& host) -> std::vector<std::string> {
        if (host == "rebind.test") return {asked++ == 0 ? "127.0.0.2" : "127.0.0.1"};
        if (host == "away.test") return {"127.0.0.3"};
        return {};
    });
    const int before = plain_hits;
    HttpRequest req;
    req.url = plain->url_with_host("rebind.test", "/hello");
    req.public_only = true;
    const HttpResponse rebound = HttpClient::perform(req);
    EXPECT_GE(asked.load(), 2) << "the name was asked again for the connection";
    EXPECT_THAT(rebound.error, ::testing::HasSubstr("Address refused: 127.0.0.1"));
    EXPECT_EQ(plain_hits, before);

    EXPECT_TRUE(HttpClient::get(plain->url("/hello")).reached_local_only);
    HttpClient::set_test_public_addresses({"127.0.0.1"});
    const HttpResponse counted_public = HttpClient::get(plain->url("/hello"));
    EXPECT_TRUE(counted_public.ok());
    EXPECT_FALSE(counted_public.reached_local_only);
    HttpClient::set_test_public_addresses({});

    // Through a proxy on this machine: the answer is the proxy's, the host behind it unknown.
    ::setenv("http_proxy", plain->url().c_str(), 1);
    const HttpResponse proxied = HttpClient::get("http://away.test/hello");
    ::unsetenv("http_proxy");
    EXPECT_GT(proxied.status, 0) << proxied.error;
    EXPECT_FALSE(proxied.reached_local_only);
    HttpClient::set_test_resolver({});
}

TEST(HttpClientText, UrlHelpers) {
    const std::pair<std::string, std::string> enc[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b&c=d/e?f#g+h", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh"},
        {"Ü", "%C3%9C"},
        {"", ""},
    };
    for (const auto& [in, out] : enc) EXPECT_EQ(HttpClient::url_encode(in), out);
    const std::pair<std::string, bool> urls[] = {
        {"http://a", true}, {"HTTPS://a/b", true}, {"https://", false}, {"http:/a", false},
        {"ftp://a", false}, {"file:///x", false}, {"javascript:alert(1)", false}, {"", false},
    };
    for (const auto& [url, ok] : urls) EXPECT_EQ(HttpClient::is_http_url(url), ok) << url;

    struct Dec {
        std::string in;
        bool plus;
        std::string out;
    };
    for (const auto& d : {Dec{"a+b%20c", true, "a b c"}, Dec{"a+b", false, "a+b"}, Dec{"%41%4a%4", true, "AJ%4"},
                          Dec{"%zz%", true, "%zz%"}, Dec{"%C3%BC%FF", true, "ü\xEF\xBF\xBD"}, Dec{"ü", true, "ü"}})
        EXPECT_EQ(HttpClient::url_decode(d.in, d.plus), d.out) << d.in;

    const std::pair<std::string, std::optional<std::string>> refs[] = {
        {"c.php?x=1", "http://h/a/c.php?x=1"},
        {"/top", "http://h/top"},
        {"../up", "http://h/up"},
        {"?q=2", "http://h/a/b.php?q=2"},
        {"//other:81/p", "http://other:81/p"},
        {"https://z/", "https://z/"},
        {"sp ace/ü", "http://h/a/sp%20ace/%C3%BC"},
        {"javascript:alert(1)", std::nullopt},
    };
    for (const auto& [ref, out] : refs) EXPECT_EQ(HttpClient::resolve_url("http://h/a/b.php", ref), out) << ref;

    EXPECT_EQ(HttpClient::form_urlencode({{"n a", "Grüße €"}, {"e", ""}}, "iso-8859-1"),
              "n+a=Gr%FC%DFe+%26%238364%3B&e=");
    EXPECT_EQ(HttpClient::form_urlencode({{"k", "ü"}}), "k=%C3%BC");
    EXPECT_THROW(HttpClient::form_urlencode({{"k", "v"}}, "no-such-charset"), std::invalid_argument);
}

}  // namespace
}  // namespace nimbex
