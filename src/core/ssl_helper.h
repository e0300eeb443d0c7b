#pragma once
// TLS client contexts that always verify the peer: the chain against the machine's store plus the
// CA bundle, and the host name (D8). `patch_urllib_ssl` makes the CA bundle the trust of every
// HttpClient request that brings no CA file of its own. The NNTP transport builds its contexts here.
//
// The CA bundle is Debian's /etc/ssl/certs/ca-certificates.crt (package ca-certificates); when that
// file is not there the bundle counts as not installed.
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

namespace nimbex {

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

inline constexpr const char* CA_BUNDLE_PATH = "/etc/ssl/certs/ca-certificates.crt";

// Path of the CA bundle's PEM file, or std::nullopt when the bundle is not installed.
std::optional<std::string> ca_bundle_path();

// A new client context on each call: peer certificate required, TLS 1.2 or later, trusting the
// machine's store and the CA bundle (and a test CA given to HttpClient::set_extra_ca_file).
// A connection made from it is refused unless set_peer_host named the peer. Logs nothing.
// Throws std::runtime_error only when OpenSSL cannot make a context at all.
SslContextPtr get_ssl_context();

// Once per process: installs the CA bundle as the trust of HttpClient requests without a CA file
// of their own (the bundle alone, not the machine's store). Without a usable bundle nothing is
// installed and a later call tries again.
void patch_urllib_ssl();
bool ssl_patched();

// Gives an existing client context the trust of get_ssl_context, plus `extra_ca_file` when not
// empty. False (and `error` filled) when OpenSSL refuses the settings or the extra file.
bool configure_client_context(SSL_CTX* ctx, const std::string& extra_ca_file = {}, std::string* error = nullptr);

// Per connection, before the handshake: the name (or IP address) the server certificate must
// carry, and SNI for names. False when the name is empty or cannot be set.
bool set_peer_host(SSL* ssl, const std::string& host);

// An asio context with the trust of configure_client_context, for the NNTP transport:
//   auto ctx = make_asio_client_context();
//   asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
//   set_peer_host(s.native_handle(), host);  then handshake
asio::ssl::context make_asio_client_context(const std::string& extra_ca_file = {});

namespace ssl_helper_testing {
// Replaces the bundle location ("" = no bundle installed).
void use_bundle(const std::string& path);
// Back to the real bundle location, not installed, HttpClient back to the machine's store.
void reset();
}  // namespace ssl_helper_testing

}  // namespace nimbex
