#pragma once
// vBulletin 3.x boards, driven through their own HTML pages and forms the way a browser without
// scripts does: login form, new-thread form with its security token, the thread form itself.
// The engine follows redirects itself so that it can keep every hop's cookies and refuse a step
// down from https to http.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/automation/forum_engines/base.h"
#include "src/utils/http_client.h"

namespace nimbex {

// A final answer outside 200..299: the status and the server's reason phrase.
class ForumHttpError : public std::runtime_error {
public:
    ForumHttpError(long status, std::string reason)
        : std::runtime_error("HTTP Error " + std::to_string(status) + ": " + reason),
          _status(status), _reason(std::move(reason)) {}
    long status() const { return _status; }
    const std::string& reason() const { return _reason; }

private:
    long _status;
    std::string _reason;
};

// No answer: the host, the connection, TLS, a time-out, a refused redirect, a stop.
class ForumNetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VBulletin3Engine : public BaseForumEngine {
public:
    static constexpr const char* ENGINE_NAME = "vBulletin";
    static constexpr const char* USER_AGENT =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
        "Safari/537.36";
    static constexpr int MAX_REDIRECTS = 10;
    static constexpr size_t MAX_PAGE_BYTES = 16u * 1024 * 1024;

    using Form = std::vector<std::pair<std::string, std::string>>;

    VBulletin3Engine() = default;
    std::string engine_name() const override { return ENGINE_NAME; }

    ForumLoginResult login(const std::string& base_url, const std::string& username,
                           const std::string& password) override;
    ForumPostResult post_thread(const std::string& forum_id, const std::string& subject,
                                const std::string& message) override;
    ForumLoginResult test_connection(const std::string& base_url, const std::string& username,
                                     const std::string& password) override;
    // Forgets the session here (cookies, token); nothing is sent to the board.
    void logout() override;

    // One exchange, redirects followed: the decoded body of the final answer. A form (even an empty
    // one) is sent url-encoded in the session charset. Throws ForumHttpError for a final status
    // outside 200..299, ForumNetworkError when no answer came, std::invalid_argument for a charset
    // the decoder does not know.
    std::string _request(const std::string& url, const std::optional<Form>& data = std::nullopt,
                         const std::string& method = "GET");
    // Adopts one of the five known charsets named in the page's first 2000 characters.
    void _detect_charset(std::string_view html_body);

    static std::string _extract_security_token(std::string_view html_body);
    static std::string _extract_hidden_field(std::string_view html_body, std::string_view field_name);
    // The new thread's address in an answer page (meta refresh first, else the first showthread
    // link), references decoded and made absolute; nothing when the page has none.
    std::optional<std::string> _extract_thread_url(std::string_view html_body) const;
    // The text of the first error box (a div whose class holds "error"), tags removed and white space
    // folded; nothing without one.
    static std::optional<std::string> _extract_error_box(std::string_view html_body);

    const std::string& charset() const { return _charset; }
    const std::string& security_token() const { return _security_token; }
    HttpCookieJar& cookie_jar() { return _cookie_jar; }

private:
    bool has_session_cookie() const;

    HttpCookieJar _cookie_jar;
    std::string _security_token;
    std::string _charset = "iso-8859-1";
};

}  // namespace nimbex
