#include "src/utils/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "src/utils/os_error.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

std::mutex g_trust_mutex;
std::string g_extra_ca_file;
std::string g_default_ca_file;

void global_init() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

using text::lower;

bool has_forbidden_char(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Header names are HTTP tokens: nothing that could end the name early or start a new line.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos) return false;
    }
    return true;
}

struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    size_t received = 0;
    bool too_large = false;
    bool aborted = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->received += n;
    if (t->request->max_body_bytes && t->received > t->request->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    if (t->request->on_data) {
        bool keep = false;
        try {
            keep = t->request->on_data(std::string_view(data, n));
        } catch (...) {
            keep = false;
        }
        if (!keep) {
            t->aborted = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t->response->headers.clear();  // a new answer (after a redirect or a 100 Continue)
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    return n;
}

// Adds the test CA to the trust store curl has already filled (bundle or machine store).
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*) {
    const std::string path = HttpClient::extra_ca_file();
    if (path.empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (!store || X509_STORE_load_file(store, path.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

HttpResponse refused(std::string why) {
    HttpResponse r;
    r.error = secrets::mask(why);
    return r;
}

// The cookie jar holds session cookies: private to the user, like every file we write (D1).
// Best effort: the request goes on when the jar cannot be made here.
void make_private_file(const std::string& path) {
    try {
        ensure_private_file(path);
    } catch (const OsError&) {
    }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

void HttpClient::set_extra_ca_file(const std::string& path) {
    std::lock_guard lk(g_trust_mutex);
    g_extra_ca_file = path;
}

std::string HttpClient::extra_ca_file() {
    std::lock_guard lk(g_trust_mutex);
    return g_extra_ca_file;
}

void HttpClient::set_default_ca_file(const std::string& path) {
    std::lock_guard lk(g_trust_mutex);
    g_default_ca_file = path;
}

std::string HttpClient::default_ca_file() {
    std::lock_guard lk(g_trust_mutex);
    return g_default_ca_file;
}

bool HttpClient::is_http_url(std::string_view url) {
    const std::string head = lower(url.substr(0, 8));
    return (head.rfind("http://", 0) == 0 && url.size() > 7) || (head.rfind("https://", 0) == 0 && url.size() > 8);
}

std::string HttpClient::url_encode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        // ASCII ranges, not isalnum: an 8-bit process locale must not let bytes through unencoded.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

HttpResponse HttpClient::get(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return perform(r);
}

HttpResponse HttpClient::post(const std::string& url, std::string body, std::string content_type,
                              std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = std::move(body);
    r.timeout = timeout;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    return perform(r);
}

void HttpClient::apply_tls_trust(void* curl, const std::string& anchors) {
    CURL* h = static_cast<CURL*>(curl);
    // Always verify the chain and the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!anchors.empty()) {
        // A bundle replaces the machine's store instead of adding to it.
        curl_easy_setopt(h, CURLOPT_CAINFO, anchors.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!extra_ca_file().empty()) curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
}

HttpResponse HttpClient::perform(const HttpRequest& request) {
    try {
        if (!is_http_url(request.url)) return refused("Only http and https URLs are allowed: " + request.url);
        for (unsigned char c : request.url)
            if (c <= 32 || c == 127) return refused("URL holds a blank or control character: " + request.url);
        if (!is_token(request.method)) return refused("Invalid HTTP method");
        for (const auto& [name, value] : request.headers) {
            if (!is_token(name)) return refused("Invalid HTTP header name");
            if (has_forbidden_char(value)) return refused("HTTP header value holds CR, LF or NUL: " + name);
        }
        if (has_forbidden_char(request.user_agent)) return refused("User agent holds CR, LF or NUL");
        for (const auto& part : request.form) {
            if (has_forbidden_char(part.name) || has_forbidden_char(part.filename) ||
                has_forbidden_char(part.content_type))
                return refused("Form field holds CR, LF or NUL");
        }

        global_init();
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) return refused("Could not start an HTTP request");
        CURL* h = curl.get();

        HttpResponse response;
        Transfer transfer{&request, &response};
        char errbuf[CURL_ERROR_SIZE] = {};
        const std::string default_ca = default_ca_file();

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(std::max(0, request.max_redirects)));
        const auto connect_ms = request.connect_timeout.count() > 0 ? request.connect_timeout.count() : 15000;
        const auto total_ms = request.timeout.count() > 0 ? request.timeout.count() : 60000;
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connect_ms));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(total_ms));
        curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        if (request.max_body_bytes) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.max_body_bytes));

        apply_tls_trust(h, !request.ca_file.empty() ? request.ca_file : default_ca);

        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        for (const auto& [name, value] : request.headers) {
            // "Name;" is curl's way of sending a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (!grown) return refused("Out of memory");
            headers.release();
            headers.reset(grown);
        }
        if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

        std::unique_ptr<curl_mime, MimeDeleter> mime;
        const std::string method = request.method;
        if (!request.form.empty()) {
            mime.reset(curl_mime_init(h));
            for (const auto& part : request.form) {
                curl_mimepart* p = curl_mime_addpart(mime.get());
                curl_mime_name(p, part.name.c_str());
                curl_mime_data(p, part.value.data(), part.value.size());
                if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
                if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (method == "POST") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (!request.body.empty()) {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            }
        }

        if (!request.cookie_file.empty()) {
            make_private_file(request.cookie_file);
            curl_easy_setopt(h, CURLOPT_COOKIEFILE, request.cookie_file.c_str());
            curl_easy_setopt(h, CURLOPT_COOKIEJAR, request.cookie_file.c_str());
        }

        const CURLcode code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        char* effective = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            response.effective_url = secrets::mask_url(effective);
        response.timed_out = code == CURLE_OPERATION_TIMEDOUT;
        if (code != CURLE_OK) {
            std::string text;
            if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
                text = "Response larger than " + std::to_string(request.max_body_bytes) + " bytes";
            else if (transfer.aborted)
                text = "Transfer stopped by the receiver";
            else
                text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
            response.error = secrets::mask(text);
            if (transfer.too_large || transfer.aborted || code == CURLE_FILESIZE_EXCEEDED) response.body.clear();
        }
        curl.reset();  // writes the cookie jar
        if (!request.cookie_file.empty()) ::chmod(request.cookie_file.c_str(), 0600);
        return response;
    } catch (const std::exception& e) {
        return refused(std::string("HTTP request failed: ") + e.what());
    } catch (...) {
        return refused("HTTP request failed");
    }
}

}  // namespace nimbex
