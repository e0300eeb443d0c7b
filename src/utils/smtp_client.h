#pragma once
// Sends one ready MIME message over SMTP with libcurl: implicit TLS, STARTTLS (required, never
// silently skipped) or plain, as asked. TLS verifies the chain and the host name (D8).
#include <chrono>
#include <string>
#include <vector>

namespace nimbex {

enum class SmtpSecurity { Plain, StartTls, ImplicitTls };

struct SmtpRequest {
    std::string host;
    int port = 587;
    SmtpSecurity security = SmtpSecurity::StartTls;
    std::string user;      // login only when user and password are both set
    std::string password;
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    std::string message;   // the whole message, headers and body, LF or CRLF line ends
    std::chrono::milliseconds timeout{15000};
};

class SmtpClient {
public:
    // Returns "" on success, else the error text (secrets masked).
    static std::string send(const SmtpRequest& request);
};

// True when the text holds CR, LF or NUL (such a value never goes into a command or header).
bool has_line_break(std::string_view text);

}  // namespace nimbex
