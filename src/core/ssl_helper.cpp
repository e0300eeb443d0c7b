/*
 * Builds OpenSSL client contexts that check both chain and peer name, and hands the CA bundle to
 * the shared HTTP client. get_ssl_context and make_asio_client_context both go through
 * new_client_context to configure_client_context, which loads the trust sources and installs the
 * verify callback. That callback needs the name set_peer_host stores on the SSL object, so the
 * call belongs between creating the connection and the handshake. patch_urllib_ssl takes another
 * path: ca_bundle_path finds the file, bundle_usable tries it, and HttpClient receives it.
 */
#include "src/core/ssl_helper.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"

namespace nimbex {

namespace {

const Logger& logger() {
    static const Logger logger("src.core.ssl_helper");
    return logger;
}

// Set once start-up has installed the bundle; never set back (except by the test reset).
bool _patched = false;

// Guards g_bundle_override alone; _patched is outside it.
std::mutex g_override_mutex;
std::optional<std::string> g_bundle_override;

bool is_ip_address(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Takes the oldest entry of this thread's OpenSSL error queue, then empties the queue so that a
// later failure does not report a leftover.
std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Leaf check: a connection whose peer name was never set would verify the chain alone, so it is
// refused (the host name check cannot be forgotten by a caller).
int verify_requires_peer_name(int preverify_ok, X509_STORE_CTX* store_ctx) {
    if (!preverify_ok) return 0;
    // OpenSSL calls back for each certificate of the chain; depth 0 is the server's own. Issuers
    // above it pass here, since the name matters for the leaf alone.
    if (X509_STORE_CTX_get_error_depth(store_ctx) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return 0;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return 1;
    // set_peer_host stores an IP literal apart from host names, so a connection to an address has
    // no host entry and is recognised here. The get1 call returns a copy that must be freed.
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    if (ip) {
        OPENSSL_free(ip);
        return 1;
    }
    // Without an explicit error code the handshake would fail while the verify result still read
    // as OK.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

// True when the file holds at least one certificate OpenSSL can use.
bool bundle_usable(const std::string& path) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return false;
    const bool loaded = X509_STORE_load_file(store, path.c_str()) == 1;
    // get0_objects lends the store's own list, so it has to be counted before the store is freed.
    const bool any = loaded && sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0;
    X509_STORE_free(store);
    ERR_clear_error();
    return any;
}

SslContextPtr new_client_context(const std::string& extra_ca_file) {
    SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw std::runtime_error("cannot create a TLS context: " + openssl_error_text());
    std::string error;
    if (!configure_client_context(ctx.get(), extra_ca_file, &error)) throw std::runtime_error(error);
    return ctx;
}

}  // namespace

std::optional<std::string> ca_bundle_path() {
    {
        // The lock covers just the read of the override and is released before the file system is
        // touched.
        std::lock_guard lk(g_override_mutex);
        if (g_bundle_override) {
            if (g_bundle_override->empty()) return std::nullopt;
            return *g_bundle_override;
        }
    }
    struct stat st {};
    // stat follows links, so a link to a regular file counts as installed, while a folder or a
    // dangling link does not.
    if (::stat(CA_BUNDLE_PATH, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::string(CA_BUNDLE_PATH);
}

bool configure_client_context(SSL_CTX* ctx, const std::string& extra_ca_file, std::string* error) {
    // Needs the failed call's error still in the queue. The extra clear covers a caller that
    // passed no `error`, where openssl_error_text does not run.
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + openssl_error_text();
        ERR_clear_error();
        return false;
    };
    if (!ctx) {
        if (error) *error = "no TLS context";
        return false;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_requires_peer_name);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("cannot require TLS 1.2");
    // The machine's store; then the bundle. A bundle that does not load only narrows the trust.
    SSL_CTX_set_default_verify_paths(ctx);
    // Failures of the two optional sources are tolerated; clearing the queue after each keeps
    // their errors out of the text that `fail` builds for a later step.
    ERR_clear_error();
    if (auto bundle = ca_bundle_path()) {
        SSL_CTX_load_verify_locations(ctx, bundle->c_str(), nullptr);
        ERR_clear_error();
    }
    // Each load adds to the context's store and replaces nothing. Unlike the bundle, a CA file
    // that was asked for by name must load, or the whole configuration fails.
    const std::string test_ca = HttpClient::extra_ca_file();
    if (!test_ca.empty() && SSL_CTX_load_verify_locations(ctx, test_ca.c_str(), nullptr) != 1)
        return fail("cannot load CA file " + test_ca);
    if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(ctx, extra_ca_file.c_str(), nullptr) != 1)
        return fail("cannot load CA file " + extra_ca_file);
    return true;
}

SslContextPtr get_ssl_context() { return new_client_context({}); }

bool set_peer_host(SSL* ssl, const std::string& host) {
    // c_str() ends at the first NUL, so a name with one inside would be checked in a shortened
    // form; it is refused instead.
    if (!ssl || host.empty() || host.find('\0') != std::string::npos) return false;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_address(host)) {
        // IP literals are matched against the certificate's IP entries and get no SNI.
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    // Partial wildcards such as "f*.example.com" no longer match; a whole label as in
    // "*.example.com" still does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return false;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

asio::ssl::context make_asio_client_context(const std::string& extra_ca_file) {
    // Calling set_verify_callback on the returned context, or on a stream made from it, would
    // replace verify_requires_peer_name and its check that a name was set.
    return asio::ssl::context(new_client_context(extra_ca_file).release());  // asio takes ownership
}

void patch_urllib_ssl() {
    if (_patched) return;
    const auto bundle = ca_bundle_path();
    if (!bundle) {
        logger().debug("CA bundle not available, the system trust store stays in use");
        return;
    }
    if (!bundle_usable(*bundle)) {
        // A damaged installation is handled like a missing bundle: nothing replaces the system store.
        logger().warning("CA bundle {} holds no usable certificate, the system trust store stays in use", *bundle);
        return;
    }
    // Runs after the usability test because this replaces the client's trust instead of adding to
    // it. _patched is set last, so the early returns above leave it false.
    HttpClient::set_default_ca_file(*bundle);
    _patched = true;
    logger().info("CA bundle installed for the process-wide HTTPS client: {}", *bundle);
}

bool ssl_patched() { return _patched; }

namespace ssl_helper_testing {

// Does not touch _patched: once a bundle is installed, patch_urllib_ssl ignores a new path until
// reset has run.
void use_bundle(const std::string& path) {
    std::lock_guard lk(g_override_mutex);
    g_bundle_override = path;
}

void reset() {
    {
        std::lock_guard lk(g_override_mutex);
        g_bundle_override.reset();
    }
    _patched = false;
    HttpClient::set_default_ca_file("");
}

}  // namespace ssl_helper_testing

}  // namespace nimbex
