#pragma once
// What every forum engine offers: login, posting a new thread and a connection test, reported as
// results (never thrown), plus the two services all engines share: splitting a board address and
// filling a post template. One engine object serves one job on one thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/utils/json_util.h"

namespace nimbex {

// (success, message) of a login or a connection test; the message is meant for the user.
struct ForumLoginResult {
    bool ok = false;
    std::string message;
};

// (success, message, address of the new thread or nothing) of a post.
struct ForumPostResult {
    bool ok = false;
    std::string message;
    std::optional<std::string> thread_url;
};

class BaseForumEngine {
public:
    static constexpr const char* ENGINE_NAME = "Base";

    BaseForumEngine() = default;
    virtual ~BaseForumEngine() = default;
    BaseForumEngine(const BaseForumEngine&) = delete;
    BaseForumEngine& operator=(const BaseForumEngine&) = delete;

    virtual std::string engine_name() const { return ENGINE_NAME; }

    // (base URL, board id) of a board address: the scheme (lower case), "://", the network location
    // and the path without its last segment; the board id is the first non-empty value of the query
    // parameter "f" ("" without one). Read as Python's urlsplit and parse_qs read it, without any
    // normalising. Throws std::invalid_argument only for a malformed bracketed IPv6 host.
    static std::pair<std::string, std::string> parse_forum_url(std::string_view url);

    virtual ForumLoginResult login(const std::string& base_url, const std::string& username,
                                   const std::string& password) = 0;
    // Needs a successful login on the same object.
    virtual ForumPostResult post_thread(const std::string& forum_id, const std::string& subject,
                                        const std::string& message) = 0;
    virtual ForumLoginResult test_connection(const std::string& base_url, const std::string& username,
                                             const std::string& password) = 0;
    virtual void logout() { _logged_in = false; }
    bool is_logged_in() const { return _logged_in; }
    const std::string& base_url() const { return _base_url; }

    // Fills "{key}" placeholders with the data's values (text as is, numbers in decimal, null as
    // "None") in one pass over the template: an inserted value is never scanned again, so a file
    // name holding "{password}" stays as written. Inside an "nzblnk:" link (up to the next blank,
    // "[", "<" or quote) values are percent-encoded (UTF-8, RFC 3986 unreserved characters kept) so
    // the link reads back the same values. A placeholder without data stays unchanged.
    static std::string render_template(std::string_view tpl, const Json& data);

    // A stop flag for the engine's requests: polled while a request waits; true ends it.
    void set_abort_check(std::function<bool()> check) { _abort_check = std::move(check); }

protected:
    std::string _base_url;
    bool _logged_in = false;
    std::function<bool()> _abort_check;
};

}  // namespace nimbex
