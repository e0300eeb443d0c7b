/*
 * Turns an application event into notifications for the configured webhook records that subscribe
 * to it. fire_event selects the records, cuts the event data down to what each may receive and
 * queues one task per record on a pool shared by the whole process. The task runs _send, which
 * logs the outcome of _send_sync; that one picks the sender by the record's provider name and
 * turns exceptions into a failed result. send_test takes the same path from _send_sync on, but in
 * the caller's thread, and returns the result. The HTTP senders share send_checked, so a refused
 * connection and a bad status reach them as the same kind of exception.
 */
#include "src/automation/webhook_dispatcher.h"

#include <QByteArray>

#include <mutex>

#include "src/api/client_util.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/secret_mask.h"
#include "src/utils/smtp_client.h"
#include "src/utils/task_pool.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

const Logger log_("src.core.webhook_dispatcher");
constexpr auto kTimeout = std::chrono::seconds(15);

// Guards the base address below, which pool threads read while another thread may set it. The
// getter returns a copy made under the lock, so no reader holds a reference into a string that is
// being replaced.
std::mutex g_base_mutex;
std::string g_telegram_base = WebhookDispatcher::TELEGRAM_API_BASE;

// Deliveries share one pool: a scan that reports hundreds of items must not start a thread per
// record and event. Never destroyed, so a delivery still running at exit finds it intact.
TaskPool& delivery_pool() {
    // The language builds this local static once, even when several threads make the first call
    // together.
    static TaskPool* pool = new TaskPool("src.core.webhook_dispatcher", 8);
    return *pool;
}

// The default stands in for a missing or null key, or for a record that is no object. A key that
// is present with an empty string yields that empty string, which is why callers still test for
// empty after passing a default.
std::string str_or(const Json& obj, const char* key, const std::string& def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return def;
    return webhook_value_text(*it);
}

// Exact, case-sensitive match; elements that are not strings are skipped. Anything but an array
// counts as an empty list, so a record with a malformed "events" entry matches no event.
bool contains_text(const Json& list, const std::string& text) {
    if (!list.is_array()) return false;
    for (const auto& e : list)
        if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
    return false;
}

// The shown data items: everything but "event", in order.
std::vector<std::pair<std::string, std::string>> shown_items(const Json& data) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!data.is_object()) return out;
    for (auto it = data.begin(); it != data.end(); ++it) {
        // _matching and send_test both put the event key into the data; the messages built from
        // these items already show it as their title.
        if (it.key() == "event") continue;
        out.emplace_back(WebhookDispatcher::_field_label(it.key()), webhook_value_text(it.value()));
    }
    return out;
}

// Every final status outside 200..299 is an error of the request, like a failed connection.
struct RequestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the request by value because it fills in the limits before sending. A caller that gets a
// response back can rely on a status of 200 to 299; everything else leaves as RequestError, which
// _send_sync turns into a failed result.
HttpResponse send_checked(HttpRequest req, const std::function<bool()>& abort_check) {
    req.connect_timeout = kTimeout;
    req.abort_requested = abort_check;
    req.timeout = kTimeout;
    req.user_agent.clear();
    HttpResponse r = HttpClient::perform(req);
    // Tested before the status, since a request that got no answer has no status worth reading.
    if (!r.error.empty()) throw RequestError(r.error);
    if (r.status < 200 || r.status > 299) {
        // A 404 with the reason "Not Found" reads "HTTP Error 404: Not Found"; without a reason
        // the colon goes too and "HTTP Error 404" remains.
        throw RequestError(fmt::format("HTTP Error {}{}{}", r.status, r.reason.empty() ? "" : ": ", r.reason));
    }
    return r;
}

std::string html_escape(const std::string& s) { return text::markup_escape(s, true); }

}  // namespace

std::string webhook_value_text(const Json& value) { return json_value_text(value); }

void WebhookDispatcher::set_telegram_api_base(std::string base) {
    std::lock_guard lk(g_base_mutex);
    g_telegram_base = std::move(base);
}

std::string WebhookDispatcher::telegram_api_base() {
    std::lock_guard lk(g_base_mutex);
    return g_telegram_base;
}

// Waits on the one pool of the process, so deliveries queued by other dispatcher objects count as
// well.
bool WebhookDispatcher::wait_idle(int timeout_ms) {
    return delivery_pool().wait_idle(std::chrono::milliseconds(timeout_ms));
}

// Acts on the shared pool and so ends deliveries for all dispatcher objects, not just for one.
void WebhookDispatcher::shutdown() { delivery_pool().shutdown(); }

size_t WebhookDispatcher::peak_parallel_deliveries() { return delivery_pool().peak_running(); }

// Asked anew for each event, so a changed configuration counts from the next event on. Without a
// configuration, or with a "webhooks" entry that is no array, the result is an empty list and
// nothing is sent.
Json WebhookDispatcher::_get_webhooks() const {
    if (!_config) return Json::array();
    Json list = _config->get("webhooks", Json::array());
    return list.is_array() ? list : Json::array();
}

// Pairs each subscribed record with its own reduced copy of the data. With data {filename, speed}
// and "data_fields" ["filename"], the record gets {filename, event}. The record is copied as well,
// because the list it comes from ends with the loop.
std::vector<std::pair<Json, Json>> WebhookDispatcher::_matching(const std::string& event_key, const Json& data) const {
    std::vector<std::pair<Json, Json>> out;
    for (const auto& wh : _get_webhooks()) {
        if (!wh.is_object()) continue;
        auto en = wh.find("enabled");
        // A record without the "enabled" key counts as switched on.
        if (en != wh.end() && !json_truthy(*en)) continue;
        if (!contains_text(wh.value("events", Json::array()), event_key)) continue;
        // Works as an allow list: without "data_fields" the record receives the event key alone,
        // and a key newly added to an event stays out until the record names it.
        Json fields = wh.value("data_fields", Json::array());
        Json own = Json::object();
        if (data.is_object())
            for (auto it = data.begin(); it != data.end(); ++it)
                if (contains_text(fields, it.key())) own[it.key()] = it.value();
        own["event"] = event_key;  // replaces in place when the filter passed "event" on
        out.emplace_back(wh, std::move(own));
    }
    return out;
}

// Queues the deliveries and does not report their outcome to the caller; success or failure shows
// up in the log.
void WebhookDispatcher::fire_event(const std::string& event_key, const Json& data) {
    for (auto& [wh, own] : _matching(event_key, data)) {
        // Must be read before the record is moved into the task below. The contains test comes
        // first because [] on a non-const object would insert the missing key. A record without an
        // id runs as "webhook-?".
        std::string id = wh.contains("id") && !wh["id"].is_null() ? webhook_value_text(wh["id"]) : "?";
        // The task owns this copy, the record and the data, and refers to nothing of the
        // dispatcher that fired the event, which may therefore be gone when the task runs. No
        // configuration is needed, as the senders work from the record alone.
        WebhookDispatcher copy(nullptr);
        delivery_pool().submit("webhook-" + id, [copy, wh = std::move(wh), event_key, own = std::move(own)] {
            copy._send(wh, event_key, own);
        });
    }
}

// Runs on a pool thread, where nobody waits for a result, so the outcome ends in the log. A
// delivery that was tried and refused is a warning; an exception that still gets this far is
// logged as an error and stops here.
void WebhookDispatcher::_send(const Json& webhook, const std::string& event_key, const Json& data) const {
    std::string name = str_or(webhook, "name", "None");
    try {
        auto [ok, msg] = _send_sync(webhook, event_key, data);
        if (ok)
            log_.info("Webhook '{}' sent: {}", name, event_key);
        else
            log_.warning("Webhook '{}' failed: {}", name, msg);
    } catch (const std::exception& e) {
        log_.error("Webhook '{}' error: {}", name, e.what());
    }
}

// Provider names are compared exactly, so "discord" in lower case ends in the "not implemented"
// answer.
DeliveryResult WebhookDispatcher::_send_sync(const Json& webhook, const std::string& event_key, const Json& data) const {
    std::string provider = str_or(webhook, "provider", "");
    try {
        if (provider == "ntfy") return _send_ntfy(webhook, event_key, data);
        if (provider == "Discord") return _send_discord(webhook, event_key, data);
        if (provider == "Telegram") return _send_telegram(webhook, event_key, data);
        if (provider == "E-Mail") return _send_email(webhook, event_key, data);
        if (provider == "Custom") return _send_custom(webhook, event_key, data);
        return {false, fmt::format("Provider '{}' noch nicht implementiert.", provider)};
    } catch (const std::exception& e) {
        // An exception text may quote the request address, and Telegram's holds the token. The
        // senders therefore pass their tokens and passwords to secrets::remember before they send,
        // and the text goes through mask here.
        return {false, secrets::mask(e.what())};
    }
}

// Skips _matching: a disabled record, or one without events or fields, is still tried, with all
// the sample fields. The calling thread is held until the exchange has ended or timed out.
DeliveryResult WebhookDispatcher::send_test(const Json& webhook) {
    Json sample = Json::object();
    sample["event"] = "test";
    sample["filename"] = "test_file.mkv";
    sample["filesize"] = "1.5 GB";
    sample["status"] = "✅ Erfolgreich";
    sample["timestamp"] = text::timestamp_now();
    sample["duration"] = "2m 34s";
    sample["speed"] = "12.4 MB/s";
    return _send_sync(webhook, "test", sample);
}

// ---- ntfy, Discord, Telegram -------------------------------------------------------------------

DeliveryResult WebhookDispatcher::_send_ntfy(const Json& wh, const std::string& event_key, const Json& data) const {
    // Trailing slashes go because one is added before the topic below; otherwise an address
    // entered with a final slash would give two.
    std::string base = api::strip_trailing_slashes(str_or(wh, "url", NTFY_DEFAULT_URL));
    std::string topic = str_or(wh, "topic", "");
    std::string token = str_or(wh, "token", "");
    if (topic.empty()) return {false, "Kein Topic konfiguriert."};
    if (!token.empty()) secrets::remember(token);

    std::string body;
    for (const auto& [label, value] : shown_items(data)) {
        if (!body.empty()) body += "\n";
        body += "🔹 " + label + ": " + value;
    }
    // A record that lets no field through would send an empty message; the event title takes its
    // place.
    if (body.empty()) body = _event_title(event_key);

    HttpRequest req;
    req.method = "POST";
    req.url = base + "/" + topic;
    req.headers = {{"Title", "Nimbex: " + _event_title(event_key)}, {"Tags", _event_tag(event_key)}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.body = std::move(body);
    HttpResponse r = send_checked(std::move(req), _abort_check);
    // Other statuses from 200 to 299 get past send_checked but are reported as failures here: a
    // 202 gives "HTTP 202".
    if (r.status == 200 || r.status == 201) return {true, "OK"};
    return {false, fmt::format("HTTP {}", r.status)};
}

DeliveryResult WebhookDispatcher::_send_discord(const Json& wh, const std::string& event_key, const Json& data) const {
    std::string url = str_or(wh, "url", "");
    if (url.empty()) return {false, "Keine Webhook URL."};
    Json fields = Json::array();
    for (const auto& [label, value] : shown_items(data)) {
        Json f = Json::object();
        f["name"] = label;
        f["value"] = value;
        f["inline"] = true;
        fields.push_back(std::move(f));
    }
    Json embed = Json::object();
    embed["title"] = "Nimbex: " + _event_title(event_key);
    // Discord takes the colour as a decimal number: 54527 is 0x00D4FF and 16717636 is 0xFF1744,
    // the same blue and red that email_accent uses. The choice hangs on "done" in the key alone,
    // so "upload_done" is blue and "vpn_lost" red.
    embed["color"] = event_key.find("done") != std::string::npos ? 54527 : 16717636;
    embed["fields"] = std::move(fields);
    Json payload = Json::object();
    payload["embeds"] = Json::array({std::move(embed)});

    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json_dump(payload);
    HttpResponse r = send_checked(std::move(req), _abort_check);
    // Discord answers an accepted webhook post with 204 and no body unless it was asked to wait
    // for the message.
    if (r.status == 200 || r.status == 204) return {true, "OK"};
    return {false, fmt::format("HTTP {}", r.status)};
}

DeliveryResult WebhookDispatcher::_send_telegram(const Json& wh, const std::string& event_key, const Json& data) const {
    std::string token = str_or(wh, "token", "");
    std::string chat_id = str_or(wh, "chat_id", "");
    if (token.empty() || chat_id.empty()) return {false, "Token oder Chat ID fehlt."};
    // The token becomes part of the request address, so it has to be registered before a request
    // can fail and quote that address.
    secrets::remember(token);

    std::string text = "*Nimbex: " + _event_title(event_key) + "*";
    // The backticks make each value a code span, so the underscore in a name like test_file.mkv is
    // not read as the start of italics.
    for (const auto& [label, value] : shown_items(data)) text += "\n🔹 " + label + ": `" + value + "`";
    Json payload = Json::object();
    // Sends the record's own JSON value, so a numeric id stays a number; the text form above
    // serves the test for a missing id.
    payload["chat_id"] = wh.contains("chat_id") ? wh["chat_id"] : Json(chat_id);
    payload["text"] = text;
    payload["parse_mode"] = "Markdown";

    HttpRequest req;
    req.method = "POST";
    req.url = telegram_api_base() + "/bot" + token + "/sendMessage";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json_dump(payload);
    HttpResponse r = send_checked(std::move(req), _abort_check);
    Json answer = json_parse(r.body);  // not JSON: the parse error is the delivery's error
    if (!answer.is_object()) throw RequestError("Telegram answer is not a JSON object");
    auto ok = answer.find("ok");
    // A 2xx status is not enough: the answer must also hold "ok" as the boolean true. Otherwise
    // its "description" becomes the error text. Answers with other statuses have already thrown,
    // and their description is not read.
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return {true, "OK"};
    auto desc = answer.find("description");
    if (desc != answer.end() && !desc->is_null()) return {false, webhook_value_text(*desc)};
    return {false, "Unknown error"};
}

// ---- custom HTTP -------------------------------------------------------------------------------

DeliveryResult WebhookDispatcher::_send_custom(const Json& wh, const std::string& event_key, const Json& data) const {
    std::string url = str_or(wh, "url", "");
    std::string method = str_or(wh, "method", "POST");
    if (url.empty()) return {false, "Keine URL."};

    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    // Sets a header or replaces the one of the same name, ignoring case. A record that gives
    // "content-type" thus overrides the default entry in its place instead of adding a second one,
    // and the last of several duplicates wins.
    auto put_header = [&](const std::string& name, const std::string& value) {
        // A line break would end the header line early and make the rest a header of its own, so
        // the whole delivery fails instead.
        if (has_line_break(name) || has_line_break(value))
            throw std::runtime_error("Header '" + name + "' holds a line break and was refused.");
        for (auto& h : headers) {
            if (text::lower(h.first) == text::lower(name)) {
                h = {name, value};
                return;
            }
        }
        headers.emplace_back(name, value);
    };
    std::string htext = str_or(wh, "headers", "{}");
    // str_or returns a present but empty string unchanged, so a cleared field is treated like a
    // missing one here.
    if (htext.empty()) htext = "{}";
    Json extra;
    bool parsed = true;
    try {
        extra = json_parse(htext);
    } catch (const std::exception&) {
        parsed = false;  // not JSON: the request goes out with the content type alone
    }
    if (parsed) {
        if (extra.is_object()) {
            for (auto it = extra.begin(); it != extra.end(); ++it) put_header(it.key(), webhook_value_text(it.value()));
        } else if (extra.is_array()) {
            // The second accepted form is a list such as [["X-Key", "1"]]. One malformed element
            // fails the delivery, so no request leaves with part of its headers.
            for (const auto& pair : extra) {
                if (!pair.is_array() || pair.size() != 2)
                    throw std::runtime_error("headers: every element must be a [name, value] pair");
                put_header(webhook_value_text(pair[0]), webhook_value_text(pair[1]));
            }
        } else {
            // Valid JSON of the wrong kind, such as a bare number or null, fails the delivery,
            // while text that is not JSON at all is passed over above.
            throw std::runtime_error("headers: expected a JSON object, got " + std::string(extra.type_name()));
        }
    }

    Json body = Json::object();
    body["event"] = event_key;
    body["source"] = "nimbex-uploader";
    // Receivers get the original keys, not the German labels of the other providers, and "event"
    // also appears inside the data.
    body["data"] = data.is_object() ? data : Json::object();

    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    // A GET carries no body, so the receiver sees the address and headers but none of the event
    // data.
    if (method != "GET") {
        JsonDumpOptions opts;
        // Characters outside ASCII are written as escapes, so the body does not depend on how the
        // receiver guesses its charset.
        opts.ensure_ascii = true;
        req.body = json_dump(body, opts);
    }
    req.follow_redirects = true;
    // Any status from 200 to 299 counts as delivered, a 202 too, whereas ntfy and Discord accept
    // just two codes each.
    HttpResponse r = send_checked(std::move(req), _abort_check);
    if (r.status >= 300) return {false, fmt::format("HTTP {}", r.status)};
    return {true, "OK"};
}

// ---- e-mail ------------------------------------------------------------------------------------

namespace {

// The first match wins, so "done" goes before the failure words. "upload_done" is green,
// "vpn_lost" and "disk_critical" are red, and keys without any of these words, such as "test", are
// blue.
std::string email_accent(const std::string& key) {
    if (key.find("done") != std::string::npos) return "#00e676";
    if (key.find("failed") != std::string::npos || key.find("lost") != std::string::npos ||
        key.find("critical") != std::string::npos)
        return "#ff1744";
    return "#00d4ff";
}

std::string base64(const std::string& in) {
    // fromRawData does not copy: the array only points into the string, which must outlive it. It
    // does, because the encoding is finished within this expression.
    return QByteArray::fromRawData(in.data(), qsizetype(in.size())).toBase64().toStdString();
}

// Base64 in lines of 76 characters, each ended by CRLF (a MIME body).
std::string base64_lines(const std::string& in) {
    // 100 bytes become 136 characters, hence one line of 76 and one of 60. Empty input gives no
    // line at all.
    const std::string flat = base64(in);
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
    return out;
}

bool is_ascii(const std::string& s) {
    // The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up are
    // negative and the test would miss them.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// RFC 2047 encoded word for a header value outside ASCII.
std::string header_value(const std::string& v) {
    // Plain ASCII passes unchanged. A lone "ö" is the bytes C3 B6 in UTF-8 and comes out as
    // =?utf-8?b?w7Y=?=.
    if (is_ascii(v)) return v;
    return "=?utf-8?b?" + base64(v) + "?=";
}

}  // namespace

// Text twin of _email_html, built from the same items so that both parts of the mail say the same.
std::string WebhookDispatcher::_email_plain(const std::string& event_key, const Json& data) {
    std::string text = "Nimbex: " + _event_title(event_key) + "\n";
    auto items = shown_items(data);
    for (const auto& [label, value] : items) text += "\n" + label + ": " + value;
    return text;
}

std::string WebhookDispatcher::_email_html(const std::string& event_key, const Json& data) {
    // Labels, values and the title come from outside (file names): escaped before they go in.
    std::string accent = email_accent(event_key);
    // The accent goes into the markup unescaped, which holds as long as email_accent returns
    // nothing but its own fixed colours.
    std::string rows;
    for (const auto& [label, value] : shown_items(data)) {
        rows += "<tr><td style=\"padding:8px 12px;color:#8888aa;font-size:13px;border-bottom:1px solid #2a2a44;\">" +
                html_escape(label) +
                "</td><td style=\"padding:8px 12px;color:#e8e8f0;font-size:13px;border-bottom:1px solid #2a2a44;font-weight:bold;\">" +
                html_escape(value) + "</td></tr>";
    }
    std::string h;
    h += "<html>\n";
    h += "<body style=\"margin:0;padding:0;background:#0d0d14;font-family:'Inter',Helvetica,Arial,sans-serif;\">\n";
    h += "<div style=\"max-width:520px;margin:24px auto;background:#12121e;border:1px solid #2a2a44;\n"
         "            border-radius:12px;overflow:hidden;\">\n";
    h += "  <div style=\"background:linear-gradient(135deg,#0f3460,#1a1a2e);padding:20px 24px;\n"
         "              border-bottom:2px solid " + accent + ";\">\n";
    h += "    <h2 style=\"margin:0;color:" + accent + ";font-size:18px;\">⚡ Nimbex: " + html_escape(_event_title(event_key)) + "</h2>\n";
    h += "  </div>\n";
    h += "  <div style=\"padding:4px 0;\">\n";
    h += "    <table style=\"width:100%;border-collapse:collapse;\">\n";
    h += "      " + rows + "\n";
    h += "    </table>\n";
    h += "  </div>\n";
    h += "  <div style=\"padding:12px 24px;text-align:center;border-top:1px solid #2a2a44;\">\n";
    h += "    <span style=\"color:#555;font-size:11px;\">Nimbex Usenet Durudovo</span>\n";
    h += "  </div>\n";
    h += "</div>\n";
    h += "</body>\n";
    h += "</html>";
    return h;
}

DeliveryResult WebhookDispatcher::_send_email(const Json& wh, const std::string& event_key, const Json& data) const {
    // Gives null for an absent key, so missing and null settings take the same path below. The
    // record is const, so [] may be used only after contains has found the key.
    auto val = [&](const char* k) { return wh.is_object() && wh.contains(k) ? wh[k] : Json(); };
    std::string host = json_truthy(val("smtp_host")) ? webhook_value_text(val("smtp_host")) : "";
    Json port_v = val("smtp_port");
    // Accepts an integer or a string holding one: 465 and "465" both give 465. Other types, and
    // strings that do not parse, fall back to 587.
    long long port = port_v.is_number_integer() ? port_v.get<long long>() : 587;
    if (port_v.is_string()) {
        try { port = std::stoll(port_v.get<std::string>()); } catch (...) { port = 587; }
    }
    std::string user = json_truthy(val("smtp_user")) ? webhook_value_text(val("smtp_user")) : "";
    std::string pass = json_truthy(val("smtp_pass")) ? webhook_value_text(val("smtp_pass")) : "";
    // TLS is on unless the record switches it off; a missing or null entry means on.
    bool tls = val("smtp_tls").is_null() ? true : json_truthy(val("smtp_tls"));
    std::string to = json_truthy(val("email_to")) ? webhook_value_text(val("email_to")) : "";

    if (host.empty()) return {false, "Kein SMTP Host konfiguriert."};
    if (to.empty()) return {false, "Kein Empfänger konfiguriert."};
    if (!pass.empty()) secrets::remember(pass);
    std::string sender = !user.empty() ? user : "nimbex@" + host;
    // The recipient and sender are written into header lines and the envelope, where a line break
    // would start a new line of its own. Checked before any of the message is built.
    for (const std::string* v : {&host, &to, &sender})
        if (has_line_break(*v)) return {false, "SMTP value holds a line break and was refused."};

    std::string title = _event_title(event_key);
    // Must not occur as a delimiter line inside a part. Both bodies are base64, whose alphabet has
    // no "-", so none of their lines can begin with the "--" that introduces a boundary.
    std::string boundary = "===============nimbex" + std::to_string(std::hash<std::string>{}(text::timestamp_now() + to)) + "==";
    std::string msg;
    msg += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
    msg += "MIME-Version: 1.0\r\n";
    msg += "Subject: " + header_value("Nimbex: " + title) + "\r\n";
    msg += "From: " + header_value(sender) + "\r\n";
    // The second CRLF is the empty line that ends the message header; a further header has to be
    // added before this line.
    msg += "To: " + header_value(to) + "\r\n\r\n";
    // Appends one part. base64_lines ends its last line with CRLF, so the next delimiter starts on
    // a new line, as MIME requires.
    auto part = [&](const char* subtype, const std::string& body) {
        msg += "--" + boundary + "\r\n";
        msg += std::string("Content-Type: text/") + subtype + "; charset=\"utf-8\"\r\n";
        msg += "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        msg += base64_lines(body);
    };
    // The order matters: in multipart/alternative the last part a reader can display is the
    // preferred one, so HTML follows plain text.
    part("plain", _email_plain(event_key, data));
    part("html", _email_html(event_key, data));
    msg += "--" + boundary + "--\r\n";

    SmtpRequest req;
    req.host = host;
    req.port = static_cast<int>(port);
    // Switching TLS off wins over the port, so 465 without TLS is still Plain. With TLS on, 465
    // encrypts from the first byte and other ports, such as 587, upgrade through STARTTLS.
    req.security = !tls ? SmtpSecurity::Plain : (port == 465 ? SmtpSecurity::ImplicitTls : SmtpSecurity::StartTls);
    // Login needs both values. A user without a password still serves as the sender address, but
    // the mail is sent without logging in.
    if (!user.empty() && !pass.empty()) {
        req.user = user;
        req.password = pass;
        if (!tls) log_.warning("E-mail login to {} is sent without TLS, as the record asks.", host);
    }
    req.mail_from = sender;
    req.rcpt_to = {to};
    req.message = std::move(msg);
    req.timeout = kTimeout;
    std::string err = SmtpClient::send(req);
    // SmtpClient reports failure as text and success as an empty string. Throwing takes the text
    // through the same masking in _send_sync as HTTP errors.
    if (!err.empty()) throw RequestError(err);
    return {true, "OK"};
}

// ---- text tables -------------------------------------------------------------------------------

std::string WebhookDispatcher::_event_title(const std::string& key) {
    static const std::pair<const char*, const char*> t[] = {
        {"test", "Test-Benachrichtigung"},       {"upload_done", "Upload abgeschlossen"},
        {"upload_failed", "Upload fehlgeschlagen"}, {"download_done", "Download abgeschlossen"},
        {"download_failed", "Download fehlgeschlagen"}, {"queue_empty", "Warteschlange leer"},
        {"vpn_lost", "VPN-Verbindung verloren"},  {"watchdog_new", "Neue Datei erkannt"},
        {"disk_critical", "Speicherplatz kritisch"}};
    for (auto& [k, v] : t)
        if (key == k) return v;
    // An event without an entry is still delivered, with its raw key as the title.
    return key;
}

std::string WebhookDispatcher::_event_tag(const std::string& key) {
    // ntfy shows tag names it knows as emoji in front of the title; keys without an entry get the
    // bell.
    static const std::pair<const char*, const char*> t[] = {
        {"test", "white_check_mark"}, {"upload_done", "rocket"},       {"upload_failed", "x"},
        {"download_done", "inbox_tray"}, {"download_failed", "x"},     {"queue_empty", "checkered_flag"},
        {"vpn_lost", "warning"},       {"watchdog_new", "eyes"},       {"disk_critical", "rotating_light"}};
    for (auto& [k, v] : t)
        if (key == k) return v;
    return "bell";
}

std::string WebhookDispatcher::_field_label(const std::string& key) {
    // Affects display only: the "data_fields" of a record are compared with the raw key, so a
    // record lists "filename" and its message shows "Datei". Keys without an entry are shown as
    // they are.
    static const std::pair<const char*, const char*> t[] = {
        {"filename", "Datei"}, {"filesize", "Grösse"}, {"duration", "Dauer"}, {"status", "Status"},
        {"error_details", "Fehler"}, {"timestamp", "Zeit"}, {"speed", "Speed"}, {"nzb_name", "NZB"}};
    for (auto& [k, v] : t)
        if (key == k) return v;
    return key;
}

}  // namespace nimbex
