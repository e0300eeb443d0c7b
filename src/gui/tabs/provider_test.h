#pragma once
// The provider page's connection test, without widgets: one NNTP connection to the form's server
// (plain, or TLS from the first byte verified against the machine's store and the CA bundle),
// log-in, QUIT with its reply checked, close. Meant for a worker thread.
#include <chrono>
#include <string>

namespace nimbex {

struct ProviderTestInput {
    std::string host;
    int port = 563;
    std::string username;  // empty: no log-in
    std::string password;  // as typed
    bool tls = true;
};

struct ProviderTestResult {
    bool ok = false;
    std::string ms;       // connect time in whole milliseconds ("87")
    std::string welcome;  // the greeting line
    std::string error;    // the failure's text
};

// Every step of the connection waits at most `timeout`. Never throws.
ProviderTestResult run_provider_test(const ProviderTestInput& input,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace nimbex
