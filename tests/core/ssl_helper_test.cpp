/*
 * Checks which server certificates the TLS helpers accept, through real handshakes and HTTPS
 * requests over loopback to servers whose certificates come from CAs made during the test. A test
 * picks a bundle with ssl_helper_testing::use_bundle, then either patches HttpClient or asks for a
 * context and passes it to the handshake helper, where an empty string means success. The bundle
 * choice, the patched state, HttpClient's CA settings and SSL_CERT_FILE outlive a single test, so
 * the fixture resets them. The bundle has to be chosen before patch_urllib_ssl or get_ssl_context
 * runs, since both work from the choice in force at that moment.
 */
#include "src/core/ssl_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fstream>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"

using ::testing::HasSubstr;

namespace nimbex {
namespace {

// "" when the TLS handshake with 127.0.0.1:port succeeded, else the error.
std::string handshake(asio::ssl::context& ctx, int port, const std::optional<std::string>& peer_name) {
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    asio::error_code ec;
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return "connect: " + ec.message();
    // The name has to be set before the handshake, because it is compared while the certificate is
    // verified during that handshake.
    if (peer_name && !set_peer_host(stream.native_handle(), *peer_name)) return "peer name refused";
    stream.handshake(asio::ssl::stream_base::client, ec);
    return ec ? ec.message() : "";
}

// release() hands the SSL_CTX to the asio context, which frees it in its destructor; passing get()
// instead would free it twice.
std::string handshake(SslContextPtr ctx, int port, const std::optional<std::string>& peer_name) {
    asio::ssl::context wrapped(ctx.release());
    return handshake(wrapped, port, peer_name);
}

// Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa", at 0 and 1.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class SslHelperTest : public ::testing::Test {
protected:
    // The reset comes before the test as well as after it, so a bundle or extra CA set elsewhere
    // in the same process cannot decide a result here.
    void SetUp() override {
        ssl_helper_testing::reset();
        HttpClient::set_extra_ca_file("");
        set_logger_level("src.core.ssl_helper", LogLevel::Debug);
        log_capture_start();
    }
    void TearDown() override {
        ssl_helper_testing::reset();
        unsetenv("SSL_CERT_FILE");
        log_capture_take();
    }
    static std::unique_ptr<test::HttpTestServer> serve(const test::TlsCertFiles& cert) {
        auto srv = std::make_unique<test::HttpTestServer>(cert);
        srv->routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        srv->start();
        return srv;
    }
};

TEST_F(SslHelperTest, PatchInstallsTheBundleOnceAndLogsOnce) {
    test::TestCa bundle_ca("Bundle CA");
    ssl_helper_testing::use_bundle(bundle_ca.cert_path().string());
    patch_urllib_ssl();
    EXPECT_TRUE(ssl_patched());
    EXPECT_EQ(HttpClient::default_ca_file(), bundle_ca.cert_path().string());
    // Taking the log also empties it, which is why the second patch below can be checked against
    // an empty string.
    const std::string first = log_capture_take();
    EXPECT_EQ(count(first, "CA bundle installed"), 1u) << first;
    EXPECT_THAT(first, HasSubstr("src.core.ssl_helper"));

    patch_urllib_ssl();
    EXPECT_TRUE(ssl_patched());
    EXPECT_EQ(log_capture_take(), "");
}

TEST_F(SslHelperTest, AbsentOrDamagedBundleInstallsNothingAndLogsEachTry) {
    ssl_helper_testing::use_bundle("");
    EXPECT_EQ(ca_bundle_path(), std::nullopt);
    patch_urllib_ssl();
    patch_urllib_ssl();
    EXPECT_FALSE(ssl_patched());
    EXPECT_EQ(HttpClient::default_ca_file(), "");
    // A failed attempt is not remembered as done: two calls give two messages, whereas a
    // successful patch logs once.
    EXPECT_EQ(count(log_capture_take(), "CA bundle not available"), 2u);
    EXPECT_NE(get_ssl_context(), nullptr);  // the system store alone

    const auto damaged = std::filesystem::temp_directory_path() / ("nimbex-bad-bundle-" + std::to_string(getpid()));
    // The file exists and has the PEM markers, so the failure comes from its content and not from
    // a missing path.
    std::ofstream(damaged) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    ssl_helper_testing::use_bundle(damaged.string());
    patch_urllib_ssl();
    EXPECT_FALSE(ssl_patched());
    EXPECT_EQ(HttpClient::default_ca_file(), "");
    EXPECT_THAT(log_capture_take(), HasSubstr("holds no usable certificate"));
    EXPECT_NE(get_ssl_context(), nullptr);
    std::filesystem::remove(damaged);
}

TEST_F(SslHelperTest, PatchedHttpTrustsTheBundleAloneWhileContextsTrustBoth) {
    test::TestCa machine_ca("Machine CA"), bundle_ca("Bundle CA");
    setenv("SSL_CERT_FILE", machine_ca.cert_path().c_str(), 1);  // stands in for the machine's store
    ssl_helper_testing::use_bundle(bundle_ca.cert_path().string());
    auto machine_srv = serve(machine_ca.localhost_cert());
    auto bundle_srv = serve(bundle_ca.localhost_cert());

    EXPECT_EQ(handshake(get_ssl_context(), machine_srv->port(), "127.0.0.1"), "");
    EXPECT_EQ(handshake(get_ssl_context(), bundle_srv->port(), "localhost"), "");

    patch_urllib_ssl();
    ASSERT_TRUE(ssl_patched());
    EXPECT_TRUE(HttpClient::get(bundle_srv->url("/hello")).ok());
    const auto refused = HttpClient::get(machine_srv->url("/hello"));
    EXPECT_FALSE(refused.ok());
    // Status 0 means no HTTP answer arrived: the connection failed before any request could be
    // served.
    EXPECT_EQ(refused.status, 0);
    // A request with its own CA file is not affected.
    HttpRequest own;
    own.url = machine_srv->url("/hello");
    own.ca_file = machine_ca.cert_path().string();
    EXPECT_TRUE(HttpClient::perform(own).ok());
    // Contexts still trust both.
    EXPECT_EQ(handshake(get_ssl_context(), machine_srv->port(), "127.0.0.1"), "");
}

TEST_F(SslHelperTest, HostNameIsAlwaysChecked) {
    test::TestCa ca("Bundle CA");
    ssl_helper_testing::use_bundle(ca.cert_path().string());
    test::CertOptions ip_only;
    ip_only.common_name = "Test Server";
    ip_only.dns_names = {};
    auto srv = serve(ca.localhost_cert());
    auto ip_srv = serve(ca.issue("ip-only", ip_only));
    struct Case { test::HttpTestServer* server; std::optional<std::string> peer; bool ok; };
    const Case cases[] = {
        {srv.get(), "127.0.0.1", true},
        {srv.get(), "localhost", true},
        {srv.get(), "LOCALHOST", true},
        {srv.get(), "other.example", false},
        {srv.get(), "127.0.0.2", false},
        {srv.get(), std::nullopt, false},  // no peer name given: refused, not chain-only
        {ip_srv.get(), "localhost", false},
        {ip_srv.get(), "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        const std::string err = handshake(get_ssl_context(), c.server->port(), c.peer);
        EXPECT_EQ(err.empty(), c.ok) << c.peer.value_or("<none>") << ": " << err;
    }
    EXPECT_FALSE(set_peer_host(nullptr, "localhost"));
}

TEST_F(SslHelperTest, ContextsAreIndependentAndVerifyPeers) {
    ssl_helper_testing::use_bundle("");
    SslContextPtr a = get_ssl_context();
    SslContextPtr b = get_ssl_context();
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ(SSL_CTX_get_verify_mode(a.get()), SSL_VERIFY_PEER);
    // Turning verification off in one context must not reach a context requested later, as it
    // would if they shared one SSL_CTX.
    SSL_CTX_set_verify(a.get(), SSL_VERIFY_NONE, nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(get_ssl_context().get()), SSL_VERIFY_PEER);
    // OpenSSL reports 0 when no minimum is set, so this also fails if the helper leaves the
    // protocol floor at its default.
    EXPECT_GE(SSL_CTX_get_min_proto_version(b.get()), TLS1_2_VERSION);
}

TEST_F(SslHelperTest, AsioContextTakesAnExtraCaForTestPeers) {
    ssl_helper_testing::use_bundle("");
    test::TestCa test_ca("NNTP Test CA");
    auto srv = serve(test_ca.localhost_cert());
    auto with_ca = make_asio_client_context(test_ca.cert_path().string());
    EXPECT_EQ(handshake(with_ca, srv->port(), "127.0.0.1"), "");
    // The same server is refused without the extra file, which shows that the success above came
    // from that CA alone.
    auto without = make_asio_client_context();
    EXPECT_NE(handshake(without, srv->port(), "127.0.0.1"), "");
    EXPECT_THROW(make_asio_client_context("/no/such/ca.pem"), std::runtime_error);
    // The process-wide test CA reaches every context too.
    HttpClient::set_extra_ca_file(test_ca.cert_path().string());
    EXPECT_EQ(handshake(get_ssl_context(), srv->port(), "localhost"), "");
}

}  // namespace
}  // namespace nimbex
