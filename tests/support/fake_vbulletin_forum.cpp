/*
 * Runs a scripted German-language board on a local HTTP or HTTPS server, so that a client can be
 * driven through index, login, new-thread form and thread post. Every route is registered through
 * one wrapper that logs the request before its handler answers. The answers depend on settings the
 * test may change at any time; these settings and the log share the mutex _m, because handlers run
 * on the server's threads. The session cookie ties the pages together: login, or a later index
 * page, hands it out, the form page asks for it, and the form carries the token that the thread
 * post must return.
 */
#include "tests/support/fake_vbulletin_forum.h"

#include <algorithm>
#include <cctype>

#include "src/utils/http_client.h"
#include "src/utils/text_codec.h"

namespace nimbex::test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts keep bytes above 127 from reaching tolower as negative values, which
               // would be undefined behaviour.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const char* kLatin1Page = "text/html";  // no charset in the header: the page's meta tag names it

// Builds the form in UTF-8 from the flags and converts it once at the end. token_value_first has
// no effect unless token is set.
std::string form_page(bool utf8, bool token, bool token_value_first, bool hidden_fields, bool permission_text) {
    std::string p;
    p += "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=";
    p += utf8 ? "UTF-8" : "ISO-8859-1";
    p += "\" />\n<title>Neues Thema erstellen</title></head>\n<body>\n";
    if (permission_text)
        p += "<div class=\"standard_error\">Sie haben keine Berechtigung, in diesem Forum Themen zu erstellen. "
             "Vielleicht sind Sie nicht angemeldet?</div>\n";
    // The action holds an HTML entity, so a reader must turn "&amp;" into "&" before using the
    // address.
    p += "<form action=\"newthread.php?do=postthread&amp;f=12\" method=\"post\" name=\"vbform\">\n";
    p += "<input type=\"text\" class=\"bginput\" name=\"subject\" value=\"\" size=\"40\" />\n";
    p += "<textarea name=\"message\" rows=\"20\" cols=\"60\"></textarea>\n";
    if (token) {
        // The two attribute orders make sure that a reader does not rely on name coming before
        // value.
        if (token_value_first)
            p += std::string("<input type=\"hidden\" value=\"") + FakeVBulletinForum::TOKEN + "\" name=\"securitytoken\" />\n";
        else
            p += std::string("<input type=\"hidden\" name=\"securitytoken\" value=\"") + FakeVBulletinForum::TOKEN + "\" />\n";
    }
    p += "<input type=\"hidden\" name=\"do\" value=\"postthread\" />\n";
    if (hidden_fields) {
        p += std::string("<input type=\"hidden\" name=\"posthash\" value=\"") + FakeVBulletinForum::POSTHASH + "\" />\n";
        // The line break between name and value is deliberate input: a reader has to accept
        // whitespace other than a blank between attributes.
        p += std::string("<input type=\"hidden\" name=\"poststarttime\"\n value=\"") + FakeVBulletinForum::POSTSTARTTIME +
             "\" />\n";
    }
    p += "<input type=\"submit\" class=\"button\" name=\"sbutton\" value=\"Thema erstellen\" />\n</form>\n";
    p += "<p>Grüße aus dem Testforum</p>\n</body></html>\n";
    // Converting the finished page keeps its bytes in step with the charset in the meta tag: the
    // "ü" of "Grüße" is C3 BC in UTF-8 and the single byte FC in ISO-8859-1.
    return utf8 ? p : to_latin1(p);
}

}  // namespace

std::string to_latin1(const std::string& utf8) { return text::encode_charset(utf8, "iso-8859-1"); }

std::string ForumRequest::header(const std::string& name) const {
    // The first match wins when a header was sent more than once.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

// Tells a header that is absent from one sent with an empty value, which header() returns alike as
// "".
bool ForumRequest::has_header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

// The guest cookie's name is in capitals, while on_newthread_form looks for "bbsessionhash=" with
// exact case, so the default index cookies do not count as a session.
FakeVBulletinForum::FakeVBulletinForum(bool tls)
    : _server(tls ? HttpTestServer(shared_test_ca().localhost_cert()) : HttpTestServer()),
      _index_cookies{"bblastactivity=0; path=/", "BBSESSIONHASH=guest; path=/"} {
    add("GET", "/forum/index.php", [this](const auto& req, auto& res) { on_index(req, res); });
    add("POST", "/forum/login.php", [this](const auto& req, auto& res) { on_login(req, res); });
    add("GET", "/forum/newthread.php", [this](const auto& req, auto& res) { on_newthread_form(req, res); });
    add("POST", "/forum/newthread.php", [this](const auto& req, auto& res) { on_postthread(req, res); });
    // The page links to the thread number it was asked for, so after the redirect to t=77 a client
    // finds a link with t=77 in the body too.
    add("GET", "/forum/showthread.php", [](const httplib::Request& req, httplib::Response& res) {
        const std::string t = req.get_param_value("t");
        res.set_content("<html><body><h1>Thema " + t + "</h1><a href=\"showthread.php?t=" + t +
                            "\">Link zu diesem Thema</a></body></html>",
                        "text/html; charset=UTF-8");
    });
}

// Members are destroyed in reverse order, so _server, declared first, would outlive the mutex and
// the log that its handlers use. Stopping it here ends the serving while they still exist.
FakeVBulletinForum::~FakeVBulletinForum() { _server.stop(); }

void FakeVBulletinForum::add(const std::string& method, const std::string& pattern, httplib::Server::Handler handler) {
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        // Logging comes first, so a client that has its answer can rely on the request being in
        // the log. record() has released _m by the time the handler runs, which matters because
        // the handlers lock the same non-recursive mutex.
        record(req);
        handler(req, res);
    };
    if (method == "GET") _server.routes().Get(pattern, wrapped);
    else _server.routes().Post(pattern, wrapped);
}

void FakeVBulletinForum::get(const std::string& pattern, httplib::Server::Handler handler) {
    add("GET", pattern, std::move(handler));
}

void FakeVBulletinForum::post(const std::string& pattern, httplib::Server::Handler handler) {
    add("POST", pattern, std::move(handler));
}

void FakeVBulletinForum::start() { _server.start(); }

std::string FakeVBulletinForum::origin() const {
    std::string url = _server.url("");
    return url;
}

// The setters lock because a handler may be reading the same setting on a server thread; a new
// value applies from the next request that reads it.
void FakeVBulletinForum::set_login(Login v) { std::lock_guard lk(_m); _login = v; }
void FakeVBulletinForum::set_form(Form v) { std::lock_guard lk(_m); _form = v; }
void FakeVBulletinForum::set_answer(Answer v) { std::lock_guard lk(_m); _answer = v; }
void FakeVBulletinForum::set_answer_page(std::string html) { std::lock_guard lk(_m); _answer_page = std::move(html); }
void FakeVBulletinForum::set_index_cookies(std::vector<std::string> cookies) {
    std::lock_guard lk(_m);
    _index_cookies = std::move(cookies);
}

void FakeVBulletinForum::record(const httplib::Request& req) {
    ForumRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    // The entry is built before the lock is taken, so copying headers and body does not hold up
    // other threads.
    std::lock_guard lk(_m);
    _log.push_back(std::move(r));
}

// Returns a copy, so the caller can walk through it while the server goes on logging.
std::vector<ForumRequest> FakeVBulletinForum::requests() const {
    std::lock_guard lk(_m);
    return _log;
}

std::vector<ForumRequest> FakeVBulletinForum::requests_to(const std::string& path) const {
    std::vector<ForumRequest> out;
    // Works on the copy from requests(), which does its own locking; holding _m around this call
    // would deadlock.
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts by method and path, so posts refused for a wrong token count as well, while fetches of
// the form on the same path do not.
size_t FakeVBulletinForum::thread_posts() const {
    size_t n = 0;
    for (const auto& r : requests())
        if (r.method == "POST" && r.path == "/forum/newthread.php") ++n;
    return n;
}

std::string FakeVBulletinForum::posted_field(const std::string& name) const {
    const auto posts = requests_to("/forum/newthread.php");
    // The last request to this path must be the post: if the form was fetched again afterwards,
    // the result is "<no post>" although an earlier post is in the log.
    if (posts.empty() || posts.back().method != "POST") return "<no post>";
    const std::string& body = posts.back().body;
    size_t pos = 0;
    // With "subject=Test&do=x" and the name "do", the first pair ends at 12 and does not match,
    // pos becomes 13, and "do=x" gives "x". An empty body or a trailing "&" yields one last empty
    // pair, which is why pos may equal the size.
    while (pos <= body.size()) {
        const size_t amp = body.find('&', pos);
        const std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Including the "=" keeps a name from matching a longer one that begins with it. The first
        // matching field wins.
        if (pair.rfind(name + "=", 0) == 0) return HttpClient::url_decode(pair.substr(name.size() + 1), true);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "<no field>";
}

void FakeVBulletinForum::on_index(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(_m);
    // set_header adds a header instead of replacing it, so each cookie goes out on its own
    // Set-Cookie line.
    for (const auto& c : _index_cookies) res.set_header("Set-Cookie", c);
    // Works once per arming: the first index page after the login carries the session cookie, and
    // later ones carry just the configured cookies again.
    if (_session_armed) {
        res.set_header("Set-Cookie", "bbsessionhash=late42; path=/; HttpOnly");
        _session_armed = false;
    }
    res.set_content(to_latin1("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\" />"
                              "<title>Testforum</title></head><body>Willkommen im Testforum für Grüße.</body></html>"),
                    kLatin1Page);
}

// The submitted name and password are not looked at; the outcome depends on _login alone.
void FakeVBulletinForum::on_login(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(_m);
    switch (_login) {
        case Login::Ok:
            res.set_header("Set-Cookie", "bbsessionhash=sess123; path=/; HttpOnly");
            res.set_header("Set-Cookie", "bbuserid=7; path=/");
            res.set_content("<html><body><p>Thank you for logging in, anna.</p></body></html>", kLatin1Page);
            break;
        case Login::OkOnSecondIndex:
            _session_armed = true;
            res.set_content(to_latin1("<html><body>Willkommen zurück.</body></html>"), kLatin1Page);
            break;
        case Login::Invalid:
            res.set_content(to_latin1("<html><body><div class=\"standard_error\">Ungültige Benutzerdaten. "
                                      "Bitte versuchen Sie es erneut.</div></body></html>"),
                            kLatin1Page);
            break;
        // The visible text and the cookie say success, while the failure words sit where a browser
        // shows no page text. A client that searches the raw HTML would wrongly report a failed
        // login.
        case Login::InvalidInScript:
            res.set_header("Set-Cookie", "bbsessionhash=sess123; path=/; HttpOnly");
            res.set_content(to_latin1("<html><head><script type=\"text/javascript\">\n"
                                      "if (bad) { alert(\"invalid password - wrong user\"); }\n</script>\n"
                                      "<style>.wrong { color: red; }</style></head>\n"
                                      "<body><a href=\"login.php\" title=\"Ungültige Zugangsdaten\">"
                                      "Thank you for logging in</a></body></html>"),
                            kLatin1Page);
            break;
        case Login::ThankYouNoCookie:
            res.set_content("<html><body>Thank you for logging in.</body></html>", kLatin1Page);
            break;
        case Login::NoSession:
            res.set_content("<html><body>Willkommen.</body></html>", kLatin1Page);
            break;
        case Login::Forbidden:
            res.status = 403;
            res.set_content("<html><body>Forbidden</body></html>", kLatin1Page);
            break;
        case Login::ServerError:
            res.status = 500;
            res.set_content("<html><body>Datenbankfehler</body></html>", kLatin1Page);
            break;
    }
}

void FakeVBulletinForum::on_newthread_form(const httplib::Request& req, httplib::Response& res) {
    Form form;
    {
        // The setting is copied so that the lock is released before the page is built.
        std::lock_guard lk(_m);
        form = _form;
    }
    // Guests get the board's login prompt, which has no token.
    if (req.get_header_value("Cookie").find("bbsessionhash=") == std::string::npos) {
        // Just the cookie's name is checked, so the sessions from login ("sess123") and from the
        // index page ("late42") both get past this point.
        res.set_content("<html><body>Sie sind nicht angemeldet.</body></html>", kLatin1Page);
        return;
    }
    switch (form) {
        case Form::Latin1: res.set_content(form_page(false, true, false, true, false), kLatin1Page); break;
        // The response header names no charset here either, so the meta tag alone tells this page
        // from the ISO-8859-1 ones.
        case Form::Utf8: res.set_content(form_page(true, true, true, true, false), kLatin1Page); break;
        case Form::NoToken: res.set_content(form_page(false, false, false, true, false), kLatin1Page); break;
        case Form::Permission: res.set_content(form_page(false, true, false, true, true), kLatin1Page); break;
        case Form::NoHiddenFields: res.set_content(form_page(false, true, false, false, false), kLatin1Page); break;
    }
}

void FakeVBulletinForum::on_postthread(const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    std::string page;
    {
        std::lock_guard lk(_m);
        answer = _answer;
        page = _answer_page;
    }
    // The token is checked before the scripted answers, so even a test's own page is not shown
    // without it. A missing field reads as "" and is refused too. No error status is set, so a
    // client has to find the refusal in the page.
    if (req.get_param_value("securitytoken") != TOKEN) {
        res.set_content("<html><body><h1>Fehler</h1><div class=\"standard_error\">Das Sicherheitstoken ist "
                        "ungültig.</div></body></html>",
                        "text/html; charset=UTF-8");
        return;
    }
    // An empty page means none was set, and the answer chosen with set_answer applies.
    if (!page.empty()) {
        res.set_content(page, "text/html; charset=UTF-8");
        return;
    }
    switch (answer) {
        case Answer::MetaRefresh:
            // The target is relative and holds an entity: decoded and resolved against this path,
            // it is /forum/showthread.php?p=12&posted=1#post12.
            res.set_content("<html><head><meta http-equiv=\"Refresh\" content=\"2; URL=showthread.php?p=12&amp;"
                            "posted=1#post12\" /></head><body>Danke für Ihren Beitrag. Sie werden "
                            "weitergeleitet.</body></html>",
                            "text/html; charset=UTF-8");
            break;
        case Answer::ShowthreadLink:
            // The order of the links matters: the new thread, 345, comes first and 999 is a decoy
            // for a reader that takes the last one.
            res.set_content("<html><body><p>Beitrag gespeichert.</p><a href=\"showthread.php?t=345\">Zum Thema</a> "
                            "<a href=\"showthread.php?t=999\">Anderes</a></body></html>",
                            "text/html; charset=UTF-8");
            break;
        case Answer::ErrorBox:
            // The message is split over two tags and a line break inside one, so it reads "Titel
            // zu kurz" only after tags are dropped and whitespace is collapsed.
            res.set_content("<html><body><h1>Fehler</h1>\n<div class=\"blockrow error\">\n  <b>Titel\n  zu</b>\n"
                            "  <b>kurz</b>\n</div></body></html>",
                            "text/html; charset=UTF-8");
            break;
        case Answer::NestedErrorBox:
            // A reader that stops at the first closing div gets "Der Betreff fehlt" and loses "und
            // noch mehr".
            res.set_content("<html><body>An error occurred.<div class=\"standard_error\"><div class=\"inner\">"
                            "Der Betreff fehlt</div> und noch mehr</div></body></html>",
                            "text/html; charset=UTF-8");
            break;
        case Answer::LongWithoutAddress:
            res.set_content("<html><body><p>Vielen Dank für Ihren Beitrag!</p><p>" + std::string(600, 'x') +
                                "</p></body></html>",
                            "text/html; charset=UTF-8");
            break;
        // Unlike the other thread answers, this page is sent in ISO-8859-1.
        case Answer::FormAgain: res.set_content(form_page(false, true, false, true, false), kLatin1Page); break;
        case Answer::RedirectToThread:
            res.status = 302;
            res.set_header("Location", "showthread.php?t=77");
            res.set_content("", "text/html");
            break;
        case Answer::Redirect307:
            // A 307 keeps the method, so a client that follows it posts again to the same path.
            // That request lands in this handler too and raises thread_posts().
            res.status = 307;
            res.set_header("Location", "newthread.php?do=newthread&f=12");
            res.set_content("", "text/html");
            break;
    }
}

}  // namespace nimbex::test
