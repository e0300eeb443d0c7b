#pragma once
// The one HTTP(S) client every caller uses (libcurl). Only http and https; TLS always verifies the
// chain and the host name; connect 15 s and whole request 60 s unless the request says otherwise;
// at most 5 redirects, each to http/https only. Error texts never hold the URL's secrets.
// Trust: the request's own `ca_file` when set, else the process-wide CA bundle once start-up has
// installed one (set_default_ca_file), else the machine's store; a test CA (set_extra_ca_file) is
// trusted in addition to any of them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbex {

// Cookies kept in memory for a series of requests (one forum session): every answer's cookies go in,
// redirects' included, and each request sends the matching ones. Nothing is written to disk.
// Safe to use from several threads; the jar must outlive the requests that name it.
class HttpCookieJar {
public:
    struct Cookie {
        std::string domain;
        std::string path;
        std::string name;
        std::string value;
        bool secure = false;
    };
    HttpCookieJar();
    ~HttpCookieJar();
    HttpCookieJar(const HttpCookieJar&) = delete;
    HttpCookieJar& operator=(const HttpCookieJar&) = delete;

    std::vector<Cookie> cookies() const;
    std::vector<std::string> names() const;  // in the jar's order
    bool empty() const { return cookies().empty(); }
    void clear();

    void* _share_handle() const { return _share; }  // the libcurl share that holds the cookies

    struct Locks;

private:
    void* _share = nullptr;
    std::unique_ptr<Locks> _locks;
};

struct HttpFormPart {
    std::string name;
    std::string value;             // field value, or the file's bytes when filename is set
    std::string filename;          // non-empty: sent as a file
    std::string content_type;      // optional
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // refused when holding CR/LF/NUL
    std::string body;
    std::vector<HttpFormPart> form;                            // non-empty: multipart/form-data body
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds timeout{60000};
    bool follow_redirects = true;
    int max_redirects = 5;
    size_t max_body_bytes = 64u * 1024 * 1024;                  // larger answers fail the request (0: no limit)
    std::string user_agent = "NimbexDurudovo/1.0";
    std::string cookie_file;                                   // optional cookie jar (read and written, 0600)
    HttpCookieJar* cookie_jar = nullptr;                       // optional in-memory jar (not with cookie_file)
    // Longest wait for the next byte once connected (sending or receiving); 0: only `timeout` applies.
    std::chrono::milliseconds read_timeout{0};
    // Polled while the request runs (about once a second while it waits): true ends it at once.
    std::function<bool()> abort_requested;
    std::string ca_file;                                       // own trust anchors (PEM); empty: see above
    // Streams the body to this callback instead of keeping it (return false to abort).
    std::function<bool(std::string_view)> on_data;
    // Called once with the final answer's status and headers (names lower-case) before its first
    // body byte (return false to abort).
    std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_response;
    // https only, for the request and every redirect.
    bool https_only = false;
    // The URL came from outside (a feed item, a search answer), not from the user: the request and
    // every redirect reach public hosts only, never loopback, link-local or private ones. The
    // host of the URL and of each redirect is checked by name, and every address as it is
    // connected, so a name that resolves anew cannot slip one in; a proxy named in the
    // environment is connected to as usual.
    bool public_only = false;
};

struct HttpResponse {
    long status = 0;                                           // 0 when no answer
    std::string reason;                                        // the server's reason phrase (standard one when it sent none)
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
    std::string body;
    std::string effective_url;                                 // masked
    std::string error;                                         // empty on transport success; masked
    bool timed_out = false;                                    // connect, read or whole-request time-out
    bool aborted = false;                                      // ended by abort_requested
    // Every connection of the request (redirects included) went straight to a loopback, private
    // or other special-purpose address, none through a proxy: the answer came from this machine
    // or its private network.
    bool reached_local_only = false;
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    // Performs the request. Never throws: transport failures come back in `error`.
    static HttpResponse perform(const HttpRequest& request);
    static HttpResponse get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    static HttpResponse post(const std::string& url, std::string body, std::string content_type,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // For tests: trust this extra PEM file as well (a test CA). Empty: none.
    static void set_extra_ca_file(const std::string& path);
    static std::string extra_ca_file();
    // The process-wide CA bundle for requests without a CA file of their own (empty: machine store).
    static void set_default_ca_file(const std::string& path);
    static std::string default_ca_file();
    // Sets verified TLS on a libcurl handle (other libcurl protocols use it too): chain and host
    // name checked, `anchors` as the only trust when not empty (else the machine's store), plus
    // the extra test CA when one is set.
    static void apply_tls_trust(void* curl, const std::string& anchors = {});
    // URL-encodes one query value (UTF-8 bytes; RFC 3986 unreserved characters kept).
    static std::string url_encode(std::string_view value);
    // Percent-decoding to UTF-8 (malformed sequences become U+FFFD); with `plus_as_blank` a "+"
    // is a blank, as in form data. Invalid "%" escapes stay as written.
    static std::string url_decode(std::string_view value, bool plus_as_blank);
    // An application/x-www-form-urlencoded body: names and values encoded in `charset` (characters
    // it cannot hold as "&#N;"), then percent-encoded with letters, digits and "_.-~" kept and a
    // blank as "+". Throws std::invalid_argument for a charset iconv does not know.
    static std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string_view charset = "utf-8");
    // `reference` (a Location header) resolved against `base`; bytes outside printable ASCII and
    // blanks are percent-encoded first. Nothing when it does not make a URL.
    static std::optional<std::string> resolve_url(const std::string& base, std::string_view reference);
    // The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
    static std::string standard_reason(long status);
    // True when the URL is http:// or https:// (case-insensitive scheme).
    static bool is_http_url(std::string_view url);
    // True when the URL's host is this machine or its private network: "localhost", an address of
    // the special-purpose registries (loopback, private, link-local, shared, documentation, …), or
    // a name any of whose addresses is one. Resolves the name (call it off the GUI thread); a name
    // that does not resolve is not local.
    static bool is_local_url(std::string_view url);
    // For tests: these loopback addresses ("127.0.0.2") count as another, public host.
    static void set_test_public_addresses(std::vector<std::string> addresses);
    // For tests: names this resolver answers (a non-empty list of addresses) resolve to its answer,
    // asked anew each time, for is_local_url and for the request's own host. Empty: none.
    static void set_test_resolver(std::function<std::vector<std::string>(const std::string& host)> resolver);
};

}  // namespace nimbex
