/*
 * Opens one NNTP connection with the form's values and reports the outcome as a plain struct.
 * Failures on the way are thrown and end in the catch blocks, so a caller branches on ok and shows
 * error. The time and greeting are stored before QUIT, so a failed QUIT still leaves them filled
 * beside ok = false.
 */
#include "src/gui/tabs/provider_test.h"

#include <memory>
#include <stdexcept>

#include "src/core/ssl_helper.h"
#include "src/engine/nntp_transport.h"
#include "src/utils/text_format.h"

namespace nimbex {

ProviderTestResult run_provider_test(const ProviderTestInput& input, std::chrono::milliseconds timeout) {
    ProviderTestResult result;
    try {
        // The clock starts before the TLS context is made: loading the certificates counts.
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<asio::ssl::context> tls;
        if (input.tls) {
            // A missing bundle ends the test before a connection is tried.
            if (!ca_bundle_path()) throw std::runtime_error("The CA certificate bundle is not installed.");
            tls = std::make_shared<asio::ssl::context>(make_asio_client_context());
        }
        nntp::ServerParams params;
        params.host = input.host;
        params.port = static_cast<uint16_t>(input.port);
        params.username = input.username;
        params.password = input.password;
        params.use_ssl = input.tls;
        const nntp::Timeouts timeouts{timeout, timeout, timeout};
        auto conn = nntp::NntpConnection::open(params, timeouts, tls);
        // Taken as soon as open returns, so QUIT and close are not in the figure.
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        result.ms = text::fixed(elapsed.count(), 0);
        result.welcome = conn->greeting();
        // The reply is checked: a server that refuses QUIT fails the test.
        conn->command("QUIT");
        conn->close();
        result.ok = true;
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
    } catch (...) {
        result.ok = false;
        result.error = "unknown error";
    }
    return result;
}

}  // namespace nimbex
