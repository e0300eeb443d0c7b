/*
 * Sends one message in a single blocking libcurl transfer and reports the outcome as text. send()
 * first refuses values with line breaks, then registers the password for masking, sets up the
 * handle and performs the exchange. During it libcurl pulls the body, already converted to CRLF,
 * through read_cb() from an Upload on the stack. Error text passes through secrets::mask() before
 * it is returned.
 */
#include "src/utils/smtp_client.h"

#include <curl/curl.h>

#include <cstring>

#include "src/core/ssl_helper.h"
#include "src/utils/http_client.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

bool has_line_break(std::string_view text) {
    // The length 3 is explicit because the set holds a NUL, at which a plain C string would end.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace {

struct Upload {
    std::string data;
    size_t pos = 0;
};

// Copies the next piece into libcurl's buffer. With 100 bytes left and room for 64 it returns 64,
// then 36, then 0, which tells libcurl that the upload is complete.
size_t read_cb(char* buf, size_t size, size_t n, void* user) {
    auto* up = static_cast<Upload*>(user);
    size_t room = size * n;
    size_t left = up->data.size() - up->pos;
    size_t take = left < room ? left : room;
    std::memcpy(buf, up->data.data() + up->pos, take);
    up->pos += take;
    return take;
}

// SMTP wants CRLF line ends; curl dot-stuffs by itself.
std::string crlf(const std::string& in) {
    std::string out;
    out.reserve(in.size() + in.size() / 40);
    for (size_t i = 0; i < in.size(); ++i) {
        // Adds a CR only where none precedes the LF: "a\nb\r\n" becomes "a\r\nb\r\n", so mixed
        // input is not doubled.
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
        out += in[i];
    }
    return out;
}

}  // namespace

std::string SmtpClient::send(const SmtpRequest& r) {
    if (has_line_break(r.host) || has_line_break(r.mail_from) || has_line_break(r.user))
        return "SMTP value holds a line break and was refused.";
    for (const auto& to : r.rcpt_to)
        if (has_line_break(to)) return "SMTP recipient holds a line break and was refused.";
    if (!r.password.empty()) secrets::remember(r.password);

    CURL* curl = curl_easy_init();
    if (!curl) return "libcurl could not be started";
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string scheme = r.security == SmtpSecurity::ImplicitTls ? "smtps" : "smtp";
    std::string url = scheme + "://" + r.host + ":" + std::to_string(r.port);
    Upload up{crlf(r.message)};
    curl_slist* rcpt = nullptr;
    for (const auto& to : r.rcpt_to) rcpt = curl_slist_append(rcpt, to.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // CURLUSESSL_ALL makes the transfer fail when the server offers no STARTTLS, instead of going
    // on in clear text.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, r.security == SmtpSecurity::Plain ? (long)CURLUSESSL_NONE : (long)CURLUSESSL_ALL);
    HttpClient::apply_tls_trust(curl, ca_bundle_path().value_or(""));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long)r.timeout.count());
    // A stall of the timeout on any read or write ends the exchange.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds and 0 would switch the stall check off, so a timeout of 400 ms
    // counts as 1 second.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (long)std::max<long long>(1, r.timeout.count() / 1000));
    // Upper bound for the whole exchange: the default of 15 seconds gives 120.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)(r.timeout.count() * 8));
    if (!r.user.empty() && !r.password.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
    }
    std::string from = "<" + r.mail_from + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_cb);
    // libcurl keeps only the pointer; `up` must live until the transfer ends, and so must the
    // recipient list.
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)up.data.size());

    CURLcode rc = curl_easy_perform(curl);
    std::string err;
    if (rc != CURLE_OK) {
        // errbuf holds the more precise text but may stay empty; the generic text for the code
        // then stands in.
        err = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // Adds the server's reply code only when the text lacks it, for example " (SMTP 550)".
        if (code >= 400 && err.find(std::to_string(code)) == std::string::npos)
            err += " (SMTP " + std::to_string(code) + ")";
        err = secrets::mask(err);
    }
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    return err;
}

}  // namespace nimbex
