/*
 * Logs in to a vBulletin board, opens the new-thread form, sends the post and reads the new
 * thread's address out of the answer. Requests pass through _request, which follows redirects
 * itself, decodes the page and notes the board's charset for the forms sent later. login must
 * succeed before post_thread, because cookies, base URL and the logged-in flag carry over in the
 * object; logout drops the session. The scanners pick values out of raw HTML with plain searches.
 * Failures are thrown inside _request and turned into result messages by login and post_thread.
 */
#include "src/automation/forum_engines/vbulletin3.h"

#include <algorithm>
#include <ctime>

#include "src/core/logging_manager.h"
#include "src/utils/html_text.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger logger("src.automation.forum_engines.vbulletin3");
    return logger;
}

using namespace std::chrono_literals;

constexpr const char* kAccept = "text/html,application/xhtml+xml,*/*";
constexpr const char* kAcceptLanguage = "de-DE,de;q=0.9,en;q=0.8";
const char* const kSessionCookies[] = {"bbsessionhash", "bb_sessionhash", "bblastvisit"};
const char* const kKnownCharsets[] = {"utf-8", "iso-8859-1", "iso-8859-15", "windows-1252", "latin-1"};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// End of the white-space run (Python's \s, Unicode) that starts at `i`.
size_t skip_space(std::string_view s, size_t i) {
    while (i < s.size()) {
        // n is the byte length of the white-space character at i, so multi-byte blanks are skipped
        // whole; a return value equal to the start tells callers that there was none.
        const size_t n = text::space_at(s, i);
        if (!n) break;
        i += n;
    }
    return i;
}

// The charset parameter of a Content-Type value, unquoted and in lower case; "" when absent.
std::string content_type_charset(std::string_view value) {
    // Starting at the first semicolon leaves out the media type: 'text/html; charset="UTF-8"'
    // gives utf-8.
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        const size_t next = value.find(';', pos + 1);
        std::string_view param = value.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        pos = next;
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (text::lower(text::trim(param.substr(0, eq))) != "charset") continue;
        std::string v = text::trim(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return text::lower(v);
    }
    return {};
}

bool starts_with_https(std::string_view url) { return text::lower(url.substr(0, 8)) == "https://"; }
bool starts_with_http_plain(std::string_view url) { return text::lower(url.substr(0, 7)) == "http://"; }

// Scans for `<lead>"<value>"\s+<tail>` or its reverse without a regex engine: forum pages come
// from outside and may be huge.
std::string hidden_value(std::string_view page, std::string_view field, bool allow_empty) {
    // Both quotes belong to the search text, so the field "hash" is not found in name="posthash".
    const std::string name_attr = "name=\"" + std::string(field) + "\"";
    // name="field" value="..."
    for (size_t p = page.find(name_attr); p != std::string_view::npos; p = page.find(name_attr, p + 1)) {
        const size_t after = p + name_attr.size();
        const size_t e = skip_space(page, after);
        if (e == after || page.compare(e, 7, "value=\"") != 0) continue;
        const size_t v = e + 7;
        const size_t close = page.find('"', v);
        // No quote from here on means none for a later match either.
        if (close == std::string_view::npos) break;
        // An empty value is passed over when the caller cannot use it, and a later field of the
        // same name may still deliver one.
        if (close == v && !allow_empty) continue;
        return std::string(page.substr(v, close - v));
    }
    // value="..." name="field"
    for (size_t p = page.find("value=\""); p != std::string_view::npos; p = page.find("value=\"", p + 1)) {
        const size_t v = p + 7;
        const size_t close = page.find('"', v);
        if (close == std::string_view::npos) break;
        if (close == v && !allow_empty) continue;
        const size_t e = skip_space(page, close + 1);
        if (e == close + 1 || page.compare(e, name_attr.size(), name_attr) != 0) continue;
        return std::string(page.substr(v, close - v));
    }
    return {};
}

// Tags (`<` + at least one character + `>`) removed, ends stripped, white-space runs as one blank.
// One pass: once no ">" follows a "<", none follows a later one either, so the text is not
// searched again for every "<" of a hostile answer.
std::string fold_box_text(std::string_view s) {
    std::string bare;
    bare.reserve(s.size());
    bool closes_left = true;
    for (size_t i = 0; i < s.size();) {
        if (closes_left && s[i] == '<' && i + 1 < s.size() && s[i + 1] != '>') {
            const size_t close = s.find('>', i + 1);
            if (close != std::string_view::npos) {
                i = close + 1;
                continue;
            }
            closes_left = false;
        }
        bare += s[i++];
    }
    std::string out;
    bool pending_space = false;
    for (size_t i = 0; i < bare.size();) {
        const size_t n = text::space_at(bare, i);
        if (n) {
            // A blank is held back until another character follows, which drops it at both ends: "
            // No  access " becomes "No access".
            pending_space = !out.empty();
            i += n;
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += bare[i++];
    }
    return out;
}

// A thread address goes into log lines and onto the page: blanks and control characters (which
// references may have produced) are percent-encoded as a browser would send them.
std::string encode_controls(std::string_view url) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass the <= 0x20
    // test. A line feed (0x0A) becomes %0A, while UTF-8 bytes stay as they are.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

// Sends one request, follows its redirects and returns the final page as decoded text. Transfer
// errors throw ForumNetworkError, a final answer other than 2xx throws ForumHttpError.
std::string VBulletin3Engine::_request(const std::string& url, const std::optional<Form>& data,
                                       const std::string& method) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    // Redirects are followed by the loop below, so that each target is checked before it is
    // requested.
    req.follow_redirects = false;
    req.connect_timeout = 30s;
    req.read_timeout = 30s;
    req.timeout = 300s;  // a server that drips bytes still ends
    req.max_body_bytes = MAX_PAGE_BYTES;
    req.user_agent = USER_AGENT;
    req.cookie_jar = &_cookie_jar;
    req.abort_requested = _abort_check;
    req.headers = {{"User-Agent", USER_AGENT}, {"Accept", kAccept}, {"Accept-Language", kAcceptLanguage}};
    if (data) {
        // Body and header must name the same charset. It is the one known from earlier pages,
        // which is why login fetches the front page before it sends a form.
        req.body = HttpClient::form_urlencode(*data, _charset);
        req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=" + _charset);
    }

    for (int hops = 0;; ++hops) {
        const HttpResponse resp = HttpClient::perform(req);
        if (!resp.error.empty()) throw ForumNetworkError(resp.error);
        const long status = resp.status;
        const auto location = resp.header("location");
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && location) {
            // A form answered with 307 or 308 would have to be sent again: that is refused.
            if (req.method == "POST" && (status == 307 || status == 308)) throw ForumHttpError(status, resp.reason);
            // hops counts the redirects already followed, so the limit itself is still allowed and
            // the next one throws.
            if (hops >= MAX_REDIRECTS) throw ForumHttpError(status, resp.reason + " (more than 10 redirects)");
            const auto next = HttpClient::resolve_url(req.url, *location);
            if (!next || !HttpClient::is_http_url(*next))
                throw ForumHttpError(status, resp.reason + " (redirect to a non-HTTP address refused)");
            // Going on over http would put the rest of an exchange that began under TLS in the
            // clear.
            if (starts_with_https(req.url) && starts_with_http_plain(*next))
                throw ForumNetworkError("Redirect from https to http refused: " + secrets::mask_url(*next));
            // The next hop is a plain GET: the form and the header that describes it go together,
            // so form data is not sent to the redirect target.
            req.url = *next;
            req.method = "GET";
            req.body.clear();
            req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                             [](const auto& h) { return h.first == "Content-Type"; }),
                              req.headers.end());
            continue;
        }
        // A redirect status without a Location header ends up here too.
        if (status < 200 || status > 299) throw ForumHttpError(status, resp.reason);
        // The answer's own header wins, then the last detected charset. Detection runs after
        // decoding, so a name found in the page takes effect with the next request and not for
        // this body.
        std::string charset = content_type_charset(resp.header("content-type").value_or(""));
        if (charset.empty()) charset = _charset;
        std::string body = text::decode_charset(resp.body, charset);
        _detect_charset(body);
        return body;
    }
}

void VBulletin3Engine::_detect_charset(std::string_view html_body) {
    const std::string low = text::lower(text::utf8_prefix(html_body, 2000));
    auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    // The first "charset=" with a name after it decides. "charset=iso-8859-1" sets _charset; an
    // unlisted name such as "koi8-r" ends the search with the old value kept.
    for (size_t p = low.find("charset="); p != std::string::npos; p = low.find("charset=", p + 1)) {
        size_t e = p + 8;
        while (e < low.size() && name_char(low[e])) ++e;
        if (e == p + 8) continue;  // "charset=" followed by a quote or the like: look further
        const std::string name = low.substr(p + 8, e - p - 8);
        if (std::find(std::begin(kKnownCharsets), std::end(kKnownCharsets), name) != std::end(kKnownCharsets)) {
            _charset = name;
            log().debug("Forum charset detected: " + _charset);
        }
        return;
    }
}

// Works locally, no request is sent. _charset and _base_url stay, and test_connection still reads
// _charset afterwards.
void VBulletin3Engine::logout() {
    _cookie_jar.clear();
    _security_token.clear();
    _logged_in = false;
    log().debug("vBulletin session cleared.");
}

bool VBulletin3Engine::has_session_cookie() const {
    for (const auto& name : _cookie_jar.names())
        for (const char* s : kSessionCookies)
            if (name == s) return true;
    return false;
}

ForumLoginResult VBulletin3Engine::login(const std::string& base_url, const std::string& username,
                                         const std::string& password) {
    // Later addresses add their own "/", so trailing ones go, however many there are.
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    _base_url = base;
    // Reset first, so a failed second login does not leave the object marked as logged in.
    _logged_in = false;
    secrets::remember(password);
    if (!password.empty() && starts_with_http_plain(_base_url))
        log().warning("Forum login to " + secrets::mask_url(_base_url) + " sends the password without TLS (http://).");

    // Warm-up: the board's cookies and charset; its failure does not matter.
    try {
        _request(_base_url + "/index.php");
    } catch (const std::exception&) {
    }
    try {
        const std::string body = _request(_base_url + "/login.php?do=login",
                                          Form{{"vb_login_username", username},
                                               {"vb_login_password", password},
                                               {"do", "login"},
                                               {"cookieuser", "1"},
                                               {"s", ""},
                                               {"securitytoken", "guest"}},
                                          "POST");
        // Only the words a reader sees count: a script or an attribute must not decide the login.
        const std::string words = html::visible_text(body);
        const std::string low = text::lower(words);
        // Asked before the cookies, so a refusal counts even when the jar already holds a session
        // cookie from the front page.
        if (contains(words, "Ungültige") || contains(low, "invalid") || contains(low, "wrong"))
            return {false, "Login fehlgeschlagen: Ungültige Zugangsdaten."};
        bool has_session = has_session_cookie();
        // The front page is asked once more in case the cookie comes with it. Unlike the warm-up,
        // a failure here ends the login through the handlers below.
        if (!has_session) {
            _request(_base_url + "/index.php");
            has_session = has_session_cookie();
        }
        if (has_session) {
            _logged_in = true;
            log().info("vBulletin login OK: " + _base_url + " (charset=" + _charset + ")");
            return {true, "Login erfolgreich."};
        }
        // Last resort without a cookie: low still holds the answer to the login form, not the
        // front page fetched just now.
        if (contains(low, "redirect") || contains(low, "danke") || contains(low, "thank")) {
            _logged_in = true;
            log().info("vBulletin login OK (redirect): " + _base_url + " (charset=" + _charset + ")");
            return {true, "Login erfolgreich."};
        }
        return {false, "Login-Status unklar — keine Session erhalten."};
    } catch (const ForumHttpError& e) {
        return {false, "HTTP-Fehler " + std::to_string(e.status()) + ": " + e.reason()};
    } catch (const std::exception& e) {
        return {false, std::string("Verbindungsfehler: ") + e.what()};
    }
}

ForumLoginResult VBulletin3Engine::test_connection(const std::string& base_url, const std::string& username,
                                                   const std::string& password) {
    // The result is kept before logout and returned after it, so the test leaves no session behind
    // on this object, whether or not it succeeded.
    const ForumLoginResult r = login(base_url, username, password);
    logout();
    if (r.ok) return {true, "✅ Eingeloggt als '" + username + "' (Charset: " + _charset + ")."};
    return r;
}

std::string VBulletin3Engine::_extract_security_token(std::string_view html_body) {
    // An empty token is useless for posting, so the scan goes on past it; "" means none was found.
    return hidden_value(html_body, "securitytoken", false);
}

std::string VBulletin3Engine::_extract_hidden_field(std::string_view html_body, std::string_view field_name) {
    // An empty value ends the search here, so a caller cannot tell it from a missing field.
    return hidden_value(html_body, field_name, true);
}

// Prefers the target of a refresh tag and falls back to the first showthread link in the page.
// nullopt means neither was found, which post_thread does not report as success.
std::optional<std::string> VBulletin3Engine::_extract_thread_url(std::string_view page) const {
    std::optional<std::string> candidate;
    // <meta\s+http-equiv="refresh"\s+content="\d+;\s*url=([^"]+)"  (any case)
    const std::string low = text::lower(page);
    auto at = [&](size_t pos, std::string_view word) { return low.compare(pos, word.size(), word) == 0; };
    for (size_t p = low.find("<meta"); p != std::string::npos && !candidate; p = low.find("<meta", p + 1)) {
        size_t i = skip_space(page, p + 5);
        if (i == p + 5 || !at(i, "http-equiv=\"refresh\"")) continue;
        // 20 is the length of http-equiv="refresh", as 9 further down is that of content=" and 4
        // that of url=.
        const size_t after = i + 20;
        i = skip_space(page, after);
        if (i == after || !at(i, "content=\"")) continue;
        i += 9;
        const size_t digits = i;
        while (i < page.size() && page[i] >= '0' && page[i] <= '9') ++i;
        // A delay of at least one digit and a semicolon must come before the address: "2;
        // url=showthread.php?t=5" gives "showthread.php?t=5".
        if (i == digits || i >= page.size() || page[i] != ';') continue;
        i = skip_space(page, i + 1);
        if (!at(i, "url=")) continue;
        i += 4;
        const size_t close = page.find('"', i);
        if (close == std::string_view::npos || close == i) continue;
        candidate = std::string(page.substr(i, close - i));
    }
    // (showthread\.php\?[^"'<>\s]+)
    for (size_t p = page.find("showthread.php?"); p != std::string_view::npos && !candidate;
         p = page.find("showthread.php?", p + 1)) {
        size_t e = p + 15;
        while (e < page.size()) {
            const char c = page[e];
            if (c == '"' || c == '\'' || c == '<' || c == '>' || text::space_at(page, e)) break;
            ++e;
        }
        if (e > p + 15) candidate = std::string(page.substr(p, e - p));
    }
    if (!candidate) return std::nullopt;
    // References are resolved before the encoding, so a blank or line break they produce is
    // encoded too; "t=5&amp;p=9" becomes "t=5&p=9".
    std::string url = html::unescape(*candidate);
    if (url.rfind("http", 0) != 0) url = _base_url + "/" + url;
    return encode_controls(url);
}

// Works on four position lists built once: div tags, class attributes, closing tags and ">".
// Lookups in them are binary searches. nullopt means no box was found, "" a box without text.
std::optional<std::string> VBulletin3Engine::_extract_error_box(std::string_view page) {
    // <div[^>]*class="[^"]*error[^"]*"[^>]*>(.*?)</div>  (any case, dot matches line breaks),
    // found with sorted position lists so that a hostile page cannot make it quadratic.
    const std::string low = text::lower(page);
    auto positions = [&](std::string_view word) {
        std::vector<size_t> out;
        for (size_t p = low.find(word); p != std::string::npos; p = low.find(word, p + 1)) out.push_back(p);
        return out;
    };
    const auto divs = positions("<div");
    if (divs.empty()) return std::nullopt;
    const auto classes = positions("class=\"");
    const auto closers = positions("</div>");
    const auto gts = positions(">");
    // First position at or after from, or npos; lower_bound needs the ascending order in which
    // positions collects them.
    auto next_in = [](const std::vector<size_t>& v, size_t from) {
        auto it = std::lower_bound(v.begin(), v.end(), from);
        return it == v.end() ? std::string::npos : *it;
    };

    // For each class attribute: where its box content starts and ends, when the value names "error".
    struct Box {
        size_t start = std::string::npos, end = std::string::npos;
    };
    std::vector<Box> boxes(classes.size());
    std::vector<long> last_good(classes.size(), -1);  // index of the last usable class at or before i
    for (size_t k = 0; k < classes.size(); ++k) {
        const size_t v = classes[k] + 7;
        const size_t quote = page.find('"', v);
        if (quote != std::string_view::npos && low.substr(v, quote - v).find("error") != std::string::npos) {
            const size_t gt = next_in(gts, quote + 1);
            if (gt != std::string::npos) {
                // The box runs to the first closing div, so text after a nested div is left out.
                const size_t close = next_in(closers, gt + 1);
                if (close != std::string::npos) boxes[k] = {gt + 1, close};
            }
        }
        // With usable classes 0 and 2 out of four, last_good reads 0, 0, 2, 2, so the loop below
        // finds the nearest usable one without going back step by step.
        last_good[k] = boxes[k].start != std::string::npos ? long(k) : (k ? last_good[k - 1] : -1);
    }
    for (size_t p : divs) {
        const size_t tag_end = next_in(gts, p + 4);
        const size_t limit = tag_end == std::string::npos ? page.size() : tag_end;
        // The last class attribute inside the tag that works (the regex tries the last one first).
        auto it = std::lower_bound(classes.begin(), classes.end(), limit);
        if (it == classes.begin()) continue;
        const long k = last_good[size_t(it - classes.begin()) - 1];
        // The entry may lie before this tag. For a div at 100 whose tag ends at 160, with classes
        // at 40 and 120, last_good leads to 120 if that one is usable; otherwise it leads to 40 at
        // best, which is below 104 and is skipped.
        if (k < 0 || classes[size_t(k)] < p + 4) continue;
        const Box& box = boxes[size_t(k)];
        return fold_box_text(page.substr(box.start, box.end - box.start));
    }
    return std::nullopt;
}

// Takes two requests: the form page supplies the token and hidden fields that the post has to send
// back, so it is fetched anew for each thread.
ForumPostResult VBulletin3Engine::post_thread(const std::string& forum_id, const std::string& subject,
                                              const std::string& message) {
    if (!_logged_in) return {false, "Nicht eingeloggt.", std::nullopt};
    try {
        const std::string form_body = _request(_base_url + "/newthread.php?do=newthread&f=" + forum_id);
        _security_token = _extract_security_token(form_body);
        if (_security_token.empty()) {
            log().warning("No securitytoken found in newthread form.");
            return {false, "Kein Security-Token gefunden. Fehlende Berechtigung?", std::nullopt};
        }
        // The token is a credential of the session: only that it is there, never its text.
        log().debug("Security token found (" + std::to_string(text::utf8_length(_security_token)) + " characters).");
        const std::string posthash = _extract_hidden_field(form_body, "posthash");
        std::string poststarttime = _extract_hidden_field(form_body, "poststarttime");
        // Without the form's value the current time stands in, as decimal seconds since 1970.
        if (poststarttime.empty()) poststarttime = std::to_string(static_cast<long long>(std::time(nullptr)));
        log().debug("posthash=" + (posthash.empty() ? std::string("NONE") : std::string(text::utf8_prefix(posthash, 10))) +
                    "..., poststarttime=" + poststarttime);
        if (contains(form_body, "Berechtigung") && contains(form_body, "nicht"))
            return {false, "Keine Berechtigung zum Posten in diesem Forum.", std::nullopt};

        const std::string resp_body = _request(_base_url + "/newthread.php?do=postthread&f=" + forum_id,
                                               Form{{"subject", subject},
                                                    {"message", message},
                                                    {"do", "postthread"},
                                                    {"f", forum_id},
                                                    {"securitytoken", _security_token},
                                                    {"posthash", posthash},
                                                    {"poststarttime", poststarttime},
                                                    {"iconid", "0"},
                                                    {"parseurl", "1"},
                                                    {"emailupdate", "0"},
                                                    {"sbutton", "Thema erstellen"}},
                                               "POST");
        const auto thread_url = _extract_thread_url(resp_body);
        const std::string low = text::lower(resp_body);
        // An address outranks the word "error", which can also occur in a script or style of a
        // successful page.
        if (!thread_url && (contains(resp_body, "Fehler") || contains(low, "error"))) {
            const auto err = _extract_error_box(resp_body);
            // A box of five characters or fewer, such as a bare "Error", says too little; the
            // checks below then choose the message.
            if (err && text::utf8_length(*err) > 5) return {false, "Forum-Fehler: " + *err, std::nullopt};
        }
        if (thread_url) {
            log().info("Thread posted: " + *thread_url);
            return {true, "Thread erfolgreich erstellt.", thread_url};
        }
        // ok stays false here, so post_to_forum reports PostFailed, and the message tells the user
        // that a thread probably exists.
        if (!contains(low, "postthread") && text::utf8_length(resp_body) > 500) {
            // Without the thread's address nothing proves the post: it is not reported as done.
            log().info("Thread likely posted (no URL extracted).");
            return {false, "Thread wahrscheinlich erstellt (keine URL extrahiert).", std::nullopt};
        }
        return {false, "Thread-Erstellung fehlgeschlagen.", std::nullopt};
    } catch (const ForumHttpError& e) {
        return {false, "HTTP-Fehler " + std::to_string(e.status()) + ": " + e.reason(), std::nullopt};
    } catch (const std::exception& e) {
        return {false, std::string("Fehler: ") + e.what(), std::nullopt};
    }
}

}  // namespace nimbex
