#pragma once
// A vBulletin 3 board on 127.0.0.1 (plain or TLS) for the forum engine's tests: index page with guest
// cookies, login form, new-thread form and thread form, each answering as the test scripts it.
// The board lives under "/forum"; every request is logged with its raw body and headers.
//
//   nimbex::test::FakeVBulletinForum forum;            // or FakeVBulletinForum(true) for HTTPS
//   forum.set_login(FakeVBulletinForum::Login::Invalid);
//   forum.start();
//   engine.login(forum.base_url(), "anna", "secret");
//   forum.requests_to("/forum/login.php")[0].body    // "vb_login_username=anna&..."
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/https_test_server.h"

namespace nimbex::test {

struct ForumRequest {
    std::string method;
    std::string path;                                          // without the query
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names as the server keeps them
    std::string body;                                          // raw bytes
    std::string header(const std::string& name) const;         // case-insensitive; "" when absent
    bool has_header(const std::string& name) const;
};

class FakeVBulletinForum {
public:
    // Answers of POST /forum/login.php?do=login.
    enum class Login {
        Ok,                 // session cookie bbsessionhash, "Thank you for logging in"
        OkOnSecondIndex,    // no cookie and no success word; the next index page sets the session cookie
        Invalid,            // "Ungültige Benutzerdaten" in the page text (iso-8859-1 bytes)
        InvalidInScript,    // session cookie; "invalid"/"wrong"/"Ungültige" only inside script, style and tags
        ThankYouNoCookie,   // "Thank you for logging in" without any cookie
        NoSession,          // neither cookie nor success word
        Forbidden,          // 403
        ServerError,        // 500
    };
    // Answers of GET /forum/newthread.php?do=newthread.
    enum class Form {
        Latin1,          // charset named in a meta tag only, bytes in iso-8859-1, token name-first
        Utf8,            // meta tag names UTF-8, token value-first
        NoToken,         // no securitytoken field
        Permission,      // token present, "keine Berechtigung ... nicht"
        NoHiddenFields,  // token only: no posthash, no poststarttime
    };
    // Answers of POST /forum/newthread.php?do=postthread.
    enum class Answer {
        MetaRefresh,         // refresh tag to showthread.php?p=12&amp;posted=1#post12
        ShowthreadLink,      // only a showthread.php?t=345 link
        ErrorBox,            // "Fehler" page with an error box: <b>Titel zu kurz</b> across line breaks
        NestedErrorBox,      // error box whose inner div closes first
        LongWithoutAddress,  // more than 500 characters, no address, no "postthread"
        FormAgain,           // the form shown again (holds "postthread")
        RedirectToThread,    // 302 to showthread.php?t=77 (which links itself)
        Redirect307,         // 307 to the form
    };

    explicit FakeVBulletinForum(bool tls = false);
    ~FakeVBulletinForum();
    FakeVBulletinForum(const FakeVBulletinForum&) = delete;
    FakeVBulletinForum& operator=(const FakeVBulletinForum&) = delete;

    // Extra handlers (recorded like the board's own) must be added before start().
    void get(const std::string& pattern, httplib::Server::Handler handler);
    void post(const std::string& pattern, httplib::Server::Handler handler);
    void start();

    std::string origin() const;                               // "http(s)://127.0.0.1:<port>"
    std::string base_url() const { return origin() + "/forum"; }
    std::string board_url(const std::string& forum_id = "12") const {
        return base_url() + "/forumdisplay.php?f=" + forum_id;
    }
    HttpTestServer& server() { return _server; }

    void set_login(Login v);
    void set_form(Form v);
    void set_answer(Answer v);
    // A page of the test's own as the answer to the thread post (replaces set_answer; "" ends it).
    void set_answer_page(std::string html);
    // Set-Cookie values of the index page (default: guest cookies that are no session).
    void set_index_cookies(std::vector<std::string> cookies);

    std::vector<ForumRequest> requests() const;
    std::vector<ForumRequest> requests_to(const std::string& path) const;
    // Thread posts received (POST newthread.php?do=postthread).
    size_t thread_posts() const;
    // A field of the last thread post, form-decoded (bytes as sent); "<no post>" or "<no field>".
    std::string posted_field(const std::string& name) const;

    static constexpr const char* TOKEN = "1712345678-0123456789abcdef0123456789abcdef01234567";
    static constexpr const char* POSTHASH = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
    static constexpr const char* POSTSTARTTIME = "1712345600";

private:
    void record(const httplib::Request& req);
    void add(const std::string& method, const std::string& pattern, httplib::Server::Handler handler);
    void on_index(const httplib::Request& req, httplib::Response& res);
    void on_login(const httplib::Request& req, httplib::Response& res);
    void on_newthread_form(const httplib::Request& req, httplib::Response& res);
    void on_postthread(const httplib::Request& req, httplib::Response& res);

    HttpTestServer _server;
    mutable std::mutex _m;
    std::vector<ForumRequest> _log;
    Login _login = Login::Ok;
    Form _form = Form::Latin1;
    Answer _answer = Answer::MetaRefresh;
    std::string _answer_page;
    std::vector<std::string> _index_cookies;
    bool _session_armed = false;  // OkOnSecondIndex: the next index page hands out the session
};

// Bytes of UTF-8 text in ISO-8859-1 (for pages the board serves in that charset).
std::string to_latin1(const std::string& utf8);

}  // namespace nimbex::test
