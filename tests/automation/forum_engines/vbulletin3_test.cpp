/*
 * Exercises VBulletin3Engine against a fake board, and its page scanners on literal strings. A
 * login loads the index page, posts the credentials and looks for session cookies; a thread post
 * then loads the form, reads the token and hidden fields from it, sends the text and judges the
 * answer page. Cookies, charset, token and base address live in the engine and carry over from one
 * call to the next, so the order of calls within a test matters. Redirects, encoding and decoding
 * are checked by calling _request directly.
 */
#include "src/automation/forum_engines/vbulletin3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "tests/support/fake_vbulletin_forum.h"
#include "tests/support/test_ca.h"

using namespace nimbex;
using nimbex::test::FakeVBulletinForum;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using Login = FakeVBulletinForum::Login;
using Form = FakeVBulletinForum::Form;
using Answer = FakeVBulletinForum::Answer;

class VBulletinTest : public ::testing::Test {
protected:
    // The CA file is a static setting of HttpClient, shared by the engines in the process, so it
    // is set once for the suite and reset at its end for the tests that follow.
    static void SetUpTestSuite() { HttpClient::set_extra_ca_file(test::shared_test_ca().cert_path().string()); }
    static void TearDownTestSuite() { HttpClient::set_extra_ca_file(""); }
    // The tests of this fixture that capture the log do not stop the capture themselves; ending it
    // here also covers a test that an ASSERT left early.
    void TearDown() override { log_capture_stop(); }

    static size_t count(const std::vector<test::ForumRequest>& rs, const std::string& method) {
        return size_t(std::count_if(rs.begin(), rs.end(), [&](const auto& r) { return r.method == method; }));
    }
};

TEST_F(VBulletinTest, LoginOutcomes) {
    struct Case {
        Login login;
        bool ok;
        std::string message;
        std::string log_line;  // "" when no info line is expected
        // The warm-up is the first request. A second one follows when the login answer brought no
        // session cookie, as the engine then loads the index again to look for one; a refusal or
        // an HTTP error is final after one.
        size_t index_requests;
    };
    const std::vector<Case> cases = {
        {Login::Ok, true, "Login erfolgreich.", "vBulletin login OK: ", 1},
        {Login::OkOnSecondIndex, true, "Login erfolgreich.", "vBulletin login OK: ", 2},
        {Login::InvalidInScript, true, "Login erfolgreich.", "vBulletin login OK: ", 1},
        {Login::ThankYouNoCookie, true, "Login erfolgreich.", "vBulletin login OK (redirect): ", 2},
        {Login::Invalid, false, "Login fehlgeschlagen: Ungültige Zugangsdaten.", "", 1},
        {Login::NoSession, false, "Login-Status unklar — keine Session erhalten.", "", 2},
        {Login::Forbidden, false, "HTTP-Fehler 403: Forbidden", "", 1},
        {Login::ServerError, false, "HTTP-Fehler 500: Internal Server Error", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.log_line);
        FakeVBulletinForum forum;
        forum.set_login(c.login);
        forum.start();
        VBulletin3Engine engine;
        log_capture_start();
        const auto r = engine.login(forum.base_url() + "///", "anna", "geheim123");
        const std::string logs = log_capture_take();
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(engine.is_logged_in(), c.ok);
        EXPECT_EQ(engine.base_url(), forum.base_url());  // every trailing slash gone, also after a failure
        EXPECT_EQ(forum.requests_to("/forum/index.php").size(), c.index_requests);
        EXPECT_EQ(forum.requests_to("/forum/login.php").size(), 1u);
        if (c.log_line.empty()) {
            EXPECT_THAT(logs, Not(HasSubstr("login OK")));
        } else {
            EXPECT_THAT(logs, HasSubstr(c.log_line + forum.base_url() + " (charset=iso-8859-1)"));
        }
        EXPECT_THAT(logs, Not(HasSubstr("geheim123")));
    }
}

TEST_F(VBulletinTest, LoginFormIsSentAsTheBoardsOwnFormInTheSessionCharset) {
    FakeVBulletinForum forum;
    forum.start();
    VBulletin3Engine engine;
    // Name and password hold the awkward cases: ü and ä are single bytes in iso-8859-1 (FC, E4),
    // the blank becomes a plus, and the euro sign, which that charset lacks, is written as the
    // reference &#8364; and then escaped to %26%238364%3B.
    ASSERT_TRUE(engine.login(forum.base_url(), "Jürgen", "pä ss€").ok);
    const auto posts = forum.requests_to("/forum/login.php");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/forum/login.php?do=login");
    EXPECT_EQ(posts[0].body,
              "vb_login_username=J%FCrgen&vb_login_password=p%E4+ss%26%238364%3B&do=login&cookieuser=1&s=&"
              "securitytoken=guest");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=iso-8859-1");
    EXPECT_EQ(posts[0].header("User-Agent"), VBulletin3Engine::USER_AGENT);
    EXPECT_EQ(posts[0].header("Accept"), "text/html,application/xhtml+xml,*/*");
    EXPECT_EQ(posts[0].header("Accept-Language"), "de-DE,de;q=0.9,en;q=0.8");
    // The warm-up's guest cookies travel with the form; a GET has neither body nor Content-Type.
    EXPECT_THAT(posts[0].header("Cookie"), HasSubstr("bblastactivity=0"));
    const auto index = forum.requests_to("/forum/index.php");
    ASSERT_FALSE(index.empty());
    EXPECT_FALSE(index[0].has_header("Content-Type"));
    EXPECT_EQ(index[0].body, "");
}

TEST_F(VBulletinTest, SessionCookiesAndWarmUp) {
    // bblastvisit from the warm-up counts as a session: no second index request.
    {
        FakeVBulletinForum forum;
        forum.set_login(Login::NoSession);
        forum.set_index_cookies({"bblastvisit=1712345678; path=/"});
        forum.start();
        VBulletin3Engine engine;
        EXPECT_TRUE(engine.login(forum.base_url(), "anna", "x").ok);
        EXPECT_EQ(forum.requests_to("/forum/index.php").size(), 1u);
    }
    // Names count exactly: BBSESSIONHASH (the fake's guest cookie) and other prefixes do not.
    {
        FakeVBulletinForum forum;
        forum.set_login(Login::NoSession);
        // Case and spelling both count: bblastvisit passes above, bb_lastvisit does not, although
        // bb_sessionhash is accepted below.
        forum.set_index_cookies({"BBSESSIONHASH=x; path=/", "vbsessionhash=y; path=/", "bb_lastvisit=z; path=/"});
        forum.start();
        VBulletin3Engine engine;
        EXPECT_EQ(engine.login(forum.base_url(), "anna", "x").message, "Login-Status unklar — keine Session erhalten.");
    }
    // A warm-up that fails (no index page at all) does not stop the login.
    {
        FakeVBulletinForum forum;
        // The test adds just login.php under /board2, so the warm-up's GET of the index page fails
        // and the login answer alone brings the session cookie.
        forum.post("/board2/login.php", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "bb_sessionhash=abc; path=/");
            res.set_content("ok", "text/html");
        });
        forum.start();
        VBulletin3Engine engine;
        EXPECT_TRUE(engine.login(forum.origin() + "/board2", "anna", "x").ok);
        EXPECT_EQ(forum.requests_to("/board2/login.php").size(), 1u);
    }
    // Nothing listening: a connection failure in the board's words.
    {
        int port = 0;
        {
            // The probe board obtains a free port and gives it up at the end of the block, so a
            // login to that port afterwards finds nobody listening.
            FakeVBulletinForum probe;
            probe.start();
            port = probe.server().port();
        }
        VBulletin3Engine engine;
        const auto r = engine.login("http://127.0.0.1:" + std::to_string(port) + "/forum", "anna", "x");
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.message, StartsWith("Verbindungsfehler: "));
    }
}

TEST_F(VBulletinTest, PasswordOverPlainHttpIsLoggedAsAWarningAndTlsWorks) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        FakeVBulletinForum forum(tls);
        forum.start();
        VBulletin3Engine engine;
        log_capture_start();
        EXPECT_TRUE(engine.login(forum.base_url(), "anna", "geheim123").ok);
        const std::string logs = log_capture_take();
        if (tls) {
            EXPECT_THAT(logs, Not(HasSubstr("without TLS")));
        } else {
            EXPECT_THAT(logs, HasSubstr("[WARNING ]"));
            EXPECT_THAT(logs, HasSubstr("sends the password without TLS"));
        }
        EXPECT_THAT(logs, Not(HasSubstr("geheim123")));
        // The session has to be usable as well: over TLS the cookies must travel with the later
        // form and post requests.
        EXPECT_EQ(engine.post_thread("12", "s", "m").ok, true);
    }
}

TEST_F(VBulletinTest, TestConnectionLogsOutWhateverTheOutcome) {
    FakeVBulletinForum forum;
    forum.start();
    VBulletin3Engine engine;
    // A login followed by a logout: the result keeps the login's outcome, while the cookies are
    // gone afterwards and the base address stays.
    const auto ok = engine.test_connection(forum.base_url(), "anna", "x");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.message, "✅ Eingeloggt als 'anna' (Charset: iso-8859-1).");
    EXPECT_FALSE(engine.is_logged_in());
    EXPECT_TRUE(engine.cookie_jar().names().empty());
    EXPECT_EQ(engine.base_url(), forum.base_url());

    forum.set_login(Login::Invalid);
    const auto bad = engine.test_connection(forum.base_url(), "anna", "x");
    EXPECT_EQ(bad.ok, false);
    EXPECT_EQ(bad.message, "Login fehlgeschlagen: Ungültige Zugangsdaten.");
    EXPECT_TRUE(engine.cookie_jar().names().empty());
}

TEST_F(VBulletinTest, PostOutcomes) {
    struct Case {
        Form form;
        Answer answer;
        bool ok;
        std::string message;
        std::string thread_path;  // appended to the base URL; "" for none
        // Tells where the attempt ended: 0 when the form page already ruled it out, 1 when the
        // text was sent. A failed result with 1 means that the board may have the thread all the
        // same, as with the "wahrscheinlich erstellt" answer.
        size_t posts;
    };
    const std::vector<Case> cases = {
        {Form::Latin1, Answer::MetaRefresh, true, "Thread erfolgreich erstellt.", "/showthread.php?p=12&posted=1#post12", 1},
        {Form::Utf8, Answer::ShowthreadLink, true, "Thread erfolgreich erstellt.", "/showthread.php?t=345", 1},
        {Form::Latin1, Answer::RedirectToThread, true, "Thread erfolgreich erstellt.", "/showthread.php?t=77", 1},
        {Form::NoToken, Answer::MetaRefresh, false, "Kein Security-Token gefunden. Fehlende Berechtigung?", "", 0},
        {Form::Permission, Answer::MetaRefresh, false, "Keine Berechtigung zum Posten in diesem Forum.", "", 0},
        {Form::Latin1, Answer::ErrorBox, false, "Forum-Fehler: Titel zu kurz", "", 1},
        {Form::Latin1, Answer::NestedErrorBox, false, "Forum-Fehler: Der Betreff fehlt", "", 1},
        {Form::Latin1, Answer::LongWithoutAddress, false, "Thread wahrscheinlich erstellt (keine URL extrahiert).", "", 1},
        {Form::Latin1, Answer::FormAgain, false, "Thread-Erstellung fehlgeschlagen.", "", 1},
        {Form::Latin1, Answer::Redirect307, false, "HTTP-Fehler 307: Temporary Redirect", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " " + c.thread_path);
        FakeVBulletinForum forum;
        forum.set_form(c.form);
        forum.set_answer(c.answer);
        forum.start();
        VBulletin3Engine engine;
        ASSERT_TRUE(engine.login(forum.base_url(), "anna", "x").ok);
        log_capture_start();
        const auto r = engine.post_thread("12", "Grüße €", "Body [b]x[/b]");
        const std::string logs = log_capture_take();
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        if (c.thread_path.empty()) {
            EXPECT_EQ(r.thread_url, std::nullopt);
        } else {
            EXPECT_EQ(r.thread_url, forum.base_url() + c.thread_path);
        }
        EXPECT_EQ(forum.thread_posts(), c.posts);
        EXPECT_TRUE(engine.is_logged_in());  // posting never ends the login
        // The token is a credential: never in a log line.
        EXPECT_THAT(logs, Not(HasSubstr(FakeVBulletinForum::TOKEN)));
        // NoToken is the one case without a token. The Permission page does carry one, which is
        // found and logged, and the post is still held back.
        if (c.form == Form::NoToken) {
            EXPECT_THAT(logs, HasSubstr("No securitytoken found in newthread form."));
            EXPECT_EQ(engine.security_token(), "");
        } else {
            EXPECT_THAT(logs, HasSubstr("Security token found (" + std::to_string(strlen(FakeVBulletinForum::TOKEN)) +
                                        " characters)."));
        }
    }
}

TEST_F(VBulletinTest, ThreadFormIsSentInTheCharsetOfTheFormPage) {
    struct Case {
        Form form;
        std::string subject_bytes;
        std::string charset;
    };
    // The euro sign shows the difference: under iso-8859-1 it is sent as the escaped reference
    // &#8364;, under utf-8 as its three bytes E2 82 AC. The ü is one byte (FC) in the first and
    // two (C3 BC) in the second.
    for (const Case& c : {Case{Form::Latin1, "Gr%FC%DFe+%26%238364%3B", "iso-8859-1"},
                          Case{Form::Utf8, "Gr%C3%BC%C3%9Fe+%E2%82%AC", "utf-8"}}) {
        SCOPED_TRACE(c.charset);
        FakeVBulletinForum forum;
        forum.set_form(c.form);
        forum.start();
        VBulletin3Engine engine;
        ASSERT_TRUE(engine.login(forum.base_url(), "anna", "x").ok);
        ASSERT_TRUE(engine.post_thread("12", "Grüße €", "a&b=c").ok);
        // The charset is taken from the form page fetched inside post_thread, so it is settled
        // before the text is encoded; a board that got other bytes than its page announced would
        // show broken characters.
        EXPECT_EQ(engine.charset(), c.charset);
        const auto rs = forum.requests_to("/forum/newthread.php");
        // One thread takes two requests: the GET that fetches the form, then the POST. They differ
        // in the do parameter, and the POST repeats f in query and body.
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(rs[0].target, "/forum/newthread.php?do=newthread&f=12");
        EXPECT_EQ(rs[1].target, "/forum/newthread.php?do=postthread&f=12");
        EXPECT_EQ(rs[1].header("Content-Type"), "application/x-www-form-urlencoded; charset=" + c.charset);
        // Token, posthash and start time are copied from the form page. In the message, & and =
        // are escaped to %26 and %3D; unescaped, "a&b=c" would end the field after "a" and start a
        // field named b.
        EXPECT_EQ(rs[1].body, "subject=" + c.subject_bytes + "&message=a%26b%3Dc&do=postthread&f=12&securitytoken=" +
                                  FakeVBulletinForum::TOKEN + "&posthash=" + FakeVBulletinForum::POSTHASH +
                                  "&poststarttime=" + FakeVBulletinForum::POSTSTARTTIME +
                                  "&iconid=0&parseurl=1&emailupdate=0&sbutton=Thema+erstellen");
    }
}

TEST_F(VBulletinTest, MissingHiddenFieldsAndNotLoggedIn) {
    FakeVBulletinForum forum;
    forum.set_form(Form::NoHiddenFields);
    forum.start();
    VBulletin3Engine engine;
    // Without a login the call returns before any request, so the board's list stays empty.
    EXPECT_EQ(engine.post_thread("12", "s", "m").message, "Nicht eingeloggt.");
    EXPECT_TRUE(forum.requests().empty());

    ASSERT_TRUE(engine.login(forum.base_url(), "anna", "x").ok);
    log_capture_start();
    // The form has no poststarttime, so the engine fills in the current time. The clock is read on
    // both sides of the call because the second may change in between.
    const long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(engine.post_thread("12", "s", "m").ok);
    const long long after = static_cast<long long>(std::time(nullptr));
    EXPECT_THAT(log_capture_take(), HasSubstr("posthash=NONE..., poststarttime="));
    const auto post = forum.requests_to("/forum/newthread.php").back();
    EXPECT_THAT(post.body, HasSubstr("&posthash=&poststarttime="));
    // The searched text "poststarttime=" is 14 characters long, so this is the position of the
    // first digit; the number runs to the next &.
    const size_t at = post.body.find("poststarttime=") + 14;
    const long long sent = std::stoll(post.body.substr(at, post.body.find('&', at) - at));
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
}

TEST_F(VBulletinTest, AnswersWithoutAddressJudgedByLengthErrorBoxAndFormWord) {
    struct Case {
        std::string page;
        std::string message;
    };
    auto page_of = [](size_t chars) { return std::string(chars, 'x'); };
    // A thread address means success, and an error box with a real message comes next. Otherwise
    // length decides, unless the page contains "postthread" in any case of letters, which marks
    // the form shown again. More than 500 characters count as probably created, so 500 fail and
    // 501 read as probable. Characters are counted, not bytes: 399 + 1 + 100 is 500 although ä
    // takes two bytes.
    const std::vector<Case> cases = {
        {page_of(500), "Thread-Erstellung fehlgeschlagen."},
        {page_of(501), "Thread wahrscheinlich erstellt (keine URL extrahiert)."},
        {std::string(399, 'y') + "ä" + std::string(100, 'y'), "Thread-Erstellung fehlgeschlagen."},  // 500 characters
        {page_of(2000) + "POSTTHREAD", "Thread-Erstellung fehlgeschlagen."},
        // A box of 5 characters is no message; length decides.
        {"<div class=\"error\">Error</div>" + page_of(600), "Thread wahrscheinlich erstellt (keine URL extrahiert)."},
        {"Fehler <div class=\"x\">nicht gemeint</div><DIV id=a CLASS=\"Box ERROR\">Zu viele Beiträge</div>",
         "Forum-Fehler: Zu viele Beiträge"},
        // An address wins over an error box.
        {"<div class=\"error\">Warnung: langsam</div><a href=\"showthread.php?t=5\">x</a>", "Thread erfolgreich erstellt."},
    };
    FakeVBulletinForum forum;
    forum.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page.substr(0, 60));
        forum.set_answer_page(c.page);
        VBulletin3Engine engine;
        ASSERT_TRUE(engine.login(forum.base_url(), "anna", "x").ok);
        EXPECT_EQ(engine.post_thread("12", "s", "m").message, c.message);
    }
}

TEST_F(VBulletinTest, FormGetAnsweredWithAnErrorStatusSendsNoPost) {
    FakeVBulletinForum forum;
    forum.get("/b403/index.php", [](const httplib::Request&, httplib::Response& res) {
        // The session cookie comes with the warm-up, as login.php sets none; that is enough for
        // the login to succeed and the test to reach the form.
        res.set_header("Set-Cookie", "bbsessionhash=s; path=/");
        res.set_content("hi", "text/html");
    });
    forum.post("/b403/login.php", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/html"); });
    forum.get("/b403/newthread.php", [](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content("no", "text/html");
    });
    forum.start();
    VBulletin3Engine engine;
    ASSERT_TRUE(engine.login(forum.origin() + "/b403", "anna", "x").ok);
    const auto r = engine.post_thread("7", "s", "m");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "HTTP-Fehler 403: Forbidden");
    EXPECT_EQ(r.thread_url, std::nullopt);
    // A completed post would show two requests here, the form and the thread; one means that the
    // 403 ended it at the form.
    EXPECT_EQ(forum.requests_to("/b403/newthread.php").size(), 1u);
}

// Redirects: routes "/hop/<code>" answer <code> with a Location; "/echo" tells what reached it.
class RedirectTest : public VBulletinTest {
protected:
    void SetUp() override {
        auto hop = [this](const httplib::Request& req, httplib::Response& res) {
            const std::string code = req.matches[1];
            res.status = std::stoi(code);
            // A test can name the target in the "to" parameter, which arrives already decoded;
            // otherwise the answer points to /echo. That Location is relative, so the engine has
            // to resolve it against the current address.
            res.set_header("Location", req.has_param("to") ? req.get_param_value("to") : "/echo?from=" + code);
            // A cookie named after the code, such as hop302, proves later that this answer's own
            // headers were processed.
            res.set_header("Set-Cookie", "hop" + code + "=1; path=/");
            res.set_content("moved", "text/html");
        };
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            // Five fields joined by |: method, body, content type, the first 11 characters of the
            // user agent ("Mozilla/5.0") and the language. A reply starting with "GET|||"
            // therefore means a GET with neither body nor content type.
            res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type") + "|" +
                                req.get_header_value("User-Agent").substr(0, 11) + "|" + req.get_header_value("Accept-Language"),
                            "text/plain; charset=utf-8");
        };
        forum.get(R"(/x/hop/(\d+))", hop);
        forum.post(R"(/x/hop/(\d+))", hop);
        forum.get("/echo", echo);
        forum.post("/echo", echo);
        forum.get("/x/nolocation", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
        forum.get("/x/loop", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/x/loop");
        });
        forum.start();
    }
    FakeVBulletinForum forum;
};

TEST_F(RedirectTest, FollowedByTheBrowserRules) {
    struct Case {
        std::string method;
        int code;
        std::string body;  // what /echo saw, or the error
    };
    // A GET is repeated at the new address for 301, 302, 303, 307 and 308. A POST becomes a GET
    // without its form after 301 to 303; 307 and 308 would demand sending the form again, so they
    // end as errors. 300 and 304 are not followed although the answer carries a Location.
    const std::vector<Case> cases = {
        {"GET", 301, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"GET", 302, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"GET", 303, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"GET", 307, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"GET", 308, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"POST", 301, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"POST", 302, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"POST", 303, "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8"},
        {"POST", 307, "HTTP 307: Temporary Redirect"},
        {"POST", 308, "HTTP 308: Permanent Redirect"},
        {"GET", 300, "HTTP 300: Multiple Choice"},  // the server's own phrase
        {"GET", 304, "HTTP 304: Not Modified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.code));
        VBulletin3Engine engine;
        std::optional<VBulletin3Engine::Form> form;
        if (c.method == "POST") form = VBulletin3Engine::Form{{"a", "1"}};
        std::string got;
        try {
            got = engine._request(forum.origin() + "/x/hop/" + std::to_string(c.code), form, c.method);
        } catch (const ForumHttpError& e) {
            got = "HTTP " + std::to_string(e.status()) + ": " + e.reason();
        }
        EXPECT_EQ(got, c.body);
        // Cookies of the redirect answer itself are kept.
        const auto names = engine.cookie_jar().names();
        EXPECT_NE(std::find(names.begin(), names.end(), "hop" + std::to_string(c.code)), names.end());
    }
}

TEST_F(RedirectTest, LoopsEndAfterTenRedirectsAndOnlyHttpTargetsAreFollowed) {
    VBulletin3Engine engine;
    try {
        engine._request(forum.origin() + "/x/loop");
        ADD_FAILURE() << "no error";
    } catch (const ForumHttpError& e) {
        EXPECT_EQ(e.status(), 302);
        EXPECT_THAT(e.reason(), HasSubstr("more than 10 redirects"));
    }
    // The first request plus 10 followed redirects make 11; the eleventh answer is again a
    // redirect and raises the error.
    EXPECT_EQ(forum.requests_to("/x/loop").size(), 11u);

    try {
        engine._request(forum.origin() + "/x/nolocation");  // a redirect without Location is an error status
        ADD_FAILURE() << "no error";
    } catch (const ForumHttpError& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP Error 302: Found");
    }
    EXPECT_THROW(engine._request(forum.origin() + "/x/hop/302?to=ftp://127.0.0.1/x"), ForumHttpError);
    EXPECT_THROW(engine._request(forum.origin() + "/x/hop/302?to=javascript:alert(1)"), ForumHttpError);
    // A Location with blanks and 8-bit bytes is encoded, then resolved against the current address.
    EXPECT_EQ(engine._request(forum.origin() + "/x/hop/302?to=/echo%3Fa%3Db%20c"), "GET|||Mozilla/5.0|de-DE,de;q=0.9,en;q=0.8");
}

TEST_F(VBulletinTest, RedirectFromHttpsToHttpIsRefused) {
    FakeVBulletinForum plain;
    plain.start();
    FakeVBulletinForum tls(true);
    // The target is an address on the running plain board, so a followed redirect would be noticed
    // in that board's request list.
    const std::string target = plain.base_url() + "/index.php";
    // The test adds no index page under /down, which does not matter, as a failed warm-up does not
    // stop the login; the redirect answers the POST that carries the password.
    tls.post("/down/login.php", [target](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", target);
    });
    tls.start();
    VBulletin3Engine engine;
    const auto r = engine.login(tls.origin() + "/down", "anna", "x");
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.message, StartsWith("Verbindungsfehler: Redirect from https to http refused"));
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(VBulletinTest, FormBytesPerCharset) {
    FakeVBulletinForum forum;
    forum.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain; charset=iso-8859-1");
    });
    forum.get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain; charset=iso-8859-1");
    });
    forum.start();
    struct Case {
        std::string page;  // names the session charset ("" keeps the new engine's)
        std::string bytes;
        std::string charset;
    };
    // Each charset treats the euro sign in its own way: windows-1252 has it at 80, iso-8859-15 at
    // A4, utf-8 takes three bytes, and iso-8859-1 lacks it and falls back to &#8364;. The name
    // "latin-1" is kept as the page wrote it and appears like that in the Content-Type.
    const std::vector<Case> cases = {
        {"", "message=Gr%FC%DFe+%26%238364%3B", "iso-8859-1"},
        {"<meta charset=windows-1252>", "message=Gr%FC%DFe+%80", "windows-1252"},
        {"<meta charset=ISO-8859-15>", "message=Gr%FC%DFe+%A4", "iso-8859-15"},
        {"<meta content=\"text/html; charset=UTF-8\">", "message=Gr%C3%BC%C3%9Fe+%E2%82%AC", "utf-8"},
        {"charset=latin-1", "message=Gr%FC%DFe+%26%238364%3B", "latin-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        VBulletin3Engine engine;
        engine._detect_charset(c.page);
        EXPECT_EQ(engine.charset(), c.charset);
        EXPECT_EQ(engine._request(forum.origin() + "/echo", VBulletin3Engine::Form{{"message", "Grüße €"}}, "POST"),
                  c.bytes + "|application/x-www-form-urlencoded; charset=" + c.charset);
    }
    VBulletin3Engine engine;
    // The blank becomes a plus, a real plus %2B and the asterisk %2A, while ~ _ . and - stay as
    // they are.
    EXPECT_EQ(engine._request(forum.origin() + "/echo", VBulletin3Engine::Form{{"v", "a b+c~_.-*"}}, "POST"),
              "v=a+b%2Bc~_.-%2A|application/x-www-form-urlencoded; charset=iso-8859-1");
    // An empty form is still a form: the content type is sent with an empty body. Without a form,
    // as in the next check, neither is sent.
    EXPECT_EQ(engine._request(forum.origin() + "/echo", VBulletin3Engine::Form{}, "POST"),
              "|application/x-www-form-urlencoded; charset=iso-8859-1");
    EXPECT_EQ(engine._request(forum.origin() + "/echo"), "|");
}

TEST_F(VBulletinTest, DecodeCharsetHeaderVersusSessionCharset) {
    FakeVBulletinForum forum;
    struct Page {
        std::string bytes;
        std::string content_type;
    };
    const std::vector<std::pair<std::string, Page>> pages = {
        {"/p/cp1252", {"\x80 \xE4", "text/html; charset=\"Windows-1252\""}},
        {"/p/meta-utf8", {"<meta charset=UTF-8> \xC3\xA4", "text/html"}},
        {"/p/bare-utf8", {"\xC3\xA4 \xFF", "text/html"}},
        {"/p/unknown", {"x", "text/html; charset=x-no-such-set"}},
        {"/p/latin1", {"\xE4", "text/html"}},
    };
    for (const auto& [path, page] : pages)
        forum.get(path, [page](const httplib::Request&, httplib::Response& res) {
            res.set_content(page.bytes, page.content_type.c_str());
        });
    forum.start();
    // One engine makes all the requests in a fixed order: /p/latin1 has to come before
    // /p/meta-utf8, because that page switches the session to utf-8 and the single byte E4 would
    // then be invalid.
    VBulletin3Engine engine;
    EXPECT_EQ(engine._request(forum.origin() + "/p/cp1252"), "€ ä");  // the header wins
    // The charset from the header applies to that page alone; the session keeps its own for later
    // pages and forms.
    EXPECT_EQ(engine.charset(), "iso-8859-1");
    EXPECT_EQ(engine._request(forum.origin() + "/p/latin1"), "ä");
    // A page naming UTF-8 only in its meta tag is itself read in the old charset...
    EXPECT_EQ(engine._request(forum.origin() + "/p/meta-utf8"), "<meta charset=UTF-8> Ã¤");
    EXPECT_EQ(engine.charset(), "utf-8");
    // ...and the pages after it in UTF-8, invalid bytes as U+FFFD.
    EXPECT_EQ(engine._request(forum.origin() + "/p/bare-utf8"), "ä \xEF\xBF\xBD");
    // An unknown charset in the header raises std::invalid_argument, not ForumHttpError, and
    // leaves the session charset alone.
    EXPECT_THROW(engine._request(forum.origin() + "/p/unknown"), std::invalid_argument);
    EXPECT_EQ(engine.charset(), "utf-8");
}

TEST_F(VBulletinTest, DetectCharsetRules) {
    struct Case {
        std::string page;
        std::string charset;
    };
    // The name is searched in the first 2000 characters. "charset=utf-8" has 13, so after 1987
    // blanks it just fits (1987 + 13 = 2000), and after 1988 it is cut. With 1986 letters and one
    // ä the total is again 2000 characters, though 2001 bytes. The first unquoted name decides:
    // "utf8" is not accepted and the "utf-8" behind it is not tried, while a quoted name is passed
    // over.
    const std::vector<Case> cases = {
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">", "utf-8"},
        {std::string(1987, ' ') + "charset=utf-8", "utf-8"},
        {std::string(1988, ' ') + "charset=utf-8", "iso-8859-1"},      // the name cut to "utf-" at 2000 characters
        {std::string(1986, 'a') + "ä" + "charset=utf-8", "utf-8"},     // characters count, not bytes
        {"charset=utf8 charset=utf-8", "iso-8859-1"},
        {"charset=latin1 charset=utf-8", "iso-8859-1"},
        {"charset=\"utf-8\" and later charset=windows-1252", "windows-1252"},
        {"CHARSET=ISO-8859-15", "iso-8859-15"},
        {"no name here", "iso-8859-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page.substr(0, 50));
        VBulletin3Engine engine;
        engine._detect_charset(c.page);
        EXPECT_EQ(engine.charset(), c.charset);
    }
}

TEST_F(VBulletinTest, LogoutForgetsTheSessionButKeepsBaseAndCharset) {
    VBulletin3Engine fresh;
    fresh.logout();
    EXPECT_TRUE(fresh.cookie_jar().names().empty());
    EXPECT_EQ(fresh.security_token(), "");
    EXPECT_FALSE(fresh.is_logged_in());

    FakeVBulletinForum forum;
    forum.set_form(Form::Utf8);
    forum.start();
    VBulletin3Engine engine;
    ASSERT_TRUE(engine.login(forum.base_url(), "anna", "x").ok);
    // The post is needed as well as the login, because the token checked below is read from the
    // thread form.
    ASSERT_TRUE(engine.post_thread("12", "s", "m").ok);
    EXPECT_FALSE(engine.cookie_jar().names().empty());
    EXPECT_EQ(engine.security_token(), FakeVBulletinForum::TOKEN);
    const size_t requests = forum.requests().size();
    log_capture_start();
    engine.logout();
    EXPECT_THAT(log_capture_take(), HasSubstr("vBulletin session cleared."));
    EXPECT_TRUE(engine.cookie_jar().names().empty());
    EXPECT_EQ(engine.security_token(), "");
    EXPECT_FALSE(engine.is_logged_in());
    EXPECT_EQ(engine.base_url(), forum.base_url());
    // The charset learned from the form page outlives the session; a new engine would start with
    // iso-8859-1.
    EXPECT_EQ(engine.charset(), "utf-8");
    EXPECT_EQ(forum.requests().size(), requests);  // nothing sent to the board
    EXPECT_EQ(engine.post_thread("12", "s", "m").message, "Nicht eingeloggt.");
}

TEST_F(VBulletinTest, HostilePagesGiveMessagesNotCrashes) {
    FakeVBulletinForum forum;
    forum.post("/huge/login.php", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(VBulletin3Engine::MAX_PAGE_BYTES + 1, 'a'), "text/html");
    });
    forum.start();
    VBulletin3Engine engine;
    const auto huge = engine.login(forum.origin() + "/huge", "anna", "x");
    EXPECT_FALSE(huge.ok);
    EXPECT_THAT(huge.message, StartsWith("Verbindungsfehler: Response larger than"));

    // Scanners over a big page built to make naive searches quadratic.
    std::string page;
    // The class value does not close within its own tag, and the page has no ">" at all, so a
    // scanner that started over at each of the 200000 openings would read the rest of the page
    // every time. There is no time check; a slow scanner shows as a test that runs far too long.
    for (int i = 0; i < 200000; ++i) page += "<div class=\"error x";
    page += "\"";
    for (int i = 0; i < 200000; ++i) page += "value=\"a\" ";
    EXPECT_EQ(VBulletin3Engine::_extract_error_box(page), std::nullopt);
    EXPECT_EQ(VBulletin3Engine::_extract_security_token(page), "");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(page, "posthash"), "");
    EXPECT_EQ(engine._extract_thread_url(page), std::nullopt);
    // An error box of 16 MiB of "<" without a ">" (each "<" once searched the rest of the page):
    // read in one pass, its text as it stands.
    const std::string opens(VBulletin3Engine::MAX_PAGE_BYTES - 64, '<');
    EXPECT_EQ(VBulletin3Engine::_extract_error_box("<div class=\"errorbox\">" + opens + "</div>"), opens);
    // Invalid bytes and NULs pass through the scanners as text.
    static const char kJunk[] = "\xFF\xFE<div class=\"error\">\0\xC3(</div>\x80";
    // Built with an explicit length, because the text contains a NUL at which a plain C string
    // would end; the -1 leaves out the closing NUL.
    const std::string junk(kJunk, sizeof kJunk - 1);
    EXPECT_TRUE(VBulletin3Engine::_extract_error_box(junk).has_value());
}

TEST(VBulletinScanners, SecurityTokenAndHiddenFields) {
    struct Case {
        std::string page;
        std::string token;
    };
    // Name and value must stand next to each other, in either order, with nothing but whitespace
    // between them; an id in between hides the token. Double quotes and the exact case of the name
    // are required. The order with the name first is searched through the whole page before the
    // reverse one, so "normal" beats the earlier "rev".
    const std::vector<Case> tokens = {
        {R"(<input type="hidden" name="securitytoken" value="abc-1" />)", "abc-1"},
        {R"(<input type="hidden" value="abc-2" name="securitytoken" />)", "abc-2"},
        {"<input name=\"securitytoken\"\n\tvalue=\"abc-3\">", "abc-3"},
        {R"(<input name="securitytoken" id="t" value="abc-4">)", ""},
        {R"(<input name='securitytoken' value='abc-5'>)", ""},
        {R"(<input name="securitytoken" value="">)", ""},
        {R"(<input name="securitytokenx" value="no">)", ""},
        {R"(<i value="rev" name="securitytoken"> ... <i name="securitytoken" value="normal">)", "normal"},
        {R"(<i name="SECURITYTOKEN" value="case">)", ""},
    };
    for (const auto& c : tokens) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(VBulletin3Engine::_extract_security_token(c.page), c.token);
    }
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(R"(<input name="posthash" value="">)", "posthash"), "");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field("nothing", "posthash"), "");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field("<input name=\"poststarttime\"\r\nvalue=\"17\">", "poststarttime"), "17");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(R"(<input value="99" name="poststarttime">)", "poststarttime"), "99");
    EXPECT_EQ(VBulletin3Engine::_extract_hidden_field(R"(<input value="" name="posthash"><input name="posthash" value="x">)",
                                                      "posthash"),
              "x");
}

TEST(VBulletinScanners, ThreadAddress) {
    struct Case {
        std::string page;
        std::optional<std::string> url;
    };
    const std::string base = "https://board.example/forum";
    // A refresh tag is preferred to a showthread link even when the link stands earlier, as with
    // t=4 and r.php?t=9. The tag is recognised with double quotes and http-equiv before content;
    // otherwise the search goes on to the links, whose name must be in lower case. Entities are
    // decoded, and blanks or line breaks in the result are escaped again, so &#10; becomes %0A and
    // the address stays on one line.
    const std::vector<Case> cases = {
        {R"(<meta http-equiv="refresh" content="3; url=showthread.php?p=12&amp;posted=1#post12">)",
         base + "/showthread.php?p=12&posted=1#post12"},
        {R"(<META HTTP-EQUIV="Refresh" CONTENT="0;URL=https://other.example/t/5">)", "https://other.example/t/5"},
        {R"(<meta http-equiv="refresh" content="1; url=/forum/showthread.php?t=8">)", base + "//forum/showthread.php?t=8"},
        {R"(<meta http-equiv='refresh' content='1; url=x.php?t=1'> <a href="showthread.php?t=2">)", base + "/showthread.php?t=2"},
        {R"(<meta content="1; url=x.php" http-equiv="refresh"> showthread.php?t=3&amp;page=2'>)",
         base + "/showthread.php?t=3&page=2"},
        {R"(<a href="showthread.php?t=4">a</a> <meta http-equiv="refresh" content="1; url=r.php?t=9">)", base + "/r.php?t=9"},
        {"showthread.php? and showthread.php?t=6 x", base + "/showthread.php?t=6"},
        {"ShowThread.php?t=7", std::nullopt},
        {"&#104;ttp is not http", std::nullopt},
        {"<a href=\"showthread.php?t=1&#10;FAKE&#x20;LINE\">", base + "/showthread.php?t=1%0AFAKE%20LINE"},
        {"<meta http-equiv=\"refresh\" content=\"0; url=showthread.php?t=1\nINJECT\">", base + "/showthread.php?t=1%0AINJECT"},
        {"nothing here", std::nullopt},
    };
    // A login normally sets the base address; the subclass sets the member directly, so the
    // scanner runs without a board.
    struct Engine : VBulletin3Engine {
        explicit Engine(std::string base) { _base_url = std::move(base); }
    } engine(base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(engine._extract_thread_url(c.page), c.url);
    }
}

TEST(VBulletinScanners, ErrorBox) {
    struct Case {
        std::string page;
        std::optional<std::string> text;
    };
    // The box is a div whose class contains "error" in any case of letters. Its text runs to the
    // first closing div, so the nested box yields "innen" and "aussen" is left out; without a
    // closing div there is no result. Tags are removed and whitespace is collapsed, but entities
    // stay undecoded and "<>" is kept, as it is no tag.
    const std::vector<Case> cases = {
        {"<div class=\"blockrow error\">\n <b>Titel</b>\n\t<i>zu kurz</i> \n</div>", "Titel zu kurz"},
        {"<div class=\"standard_error\"><div>innen</div> aussen</div>", "innen"},
        {"<DIV Class=\"MyError\">Gross</DIV>", "Gross"},
        {"<div class=\"ok\">a</div><div id=\"e\" class=\"errorbox\" role=\"alert\">zweite</div>", "zweite"},
        {"<div class=\"error\">kein Ende", std::nullopt},
        {"<span class=\"error\">keine div</span></div>", std::nullopt},
        // The last class attribute of the tag that names "error" is taken, as the pattern backtracks.
        {"<div class=\"error\" data-class=\"error-2\">Text</div>", "Text"},
        {"<div class=\"a>error\">x</div>", "x"},
        {"<div class=\"error\">&amp; <>tags</div>", "&amp; <>tags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(VBulletin3Engine::_extract_error_box(c.page), c.text);
    }
}

}  // namespace
