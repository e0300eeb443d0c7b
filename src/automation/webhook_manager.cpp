/*
 * Keeps a list of webhook entries in memory and posts one text message to each enabled entry as
 * JSON. An entry is built from named values by add, notify_all walks the list, and _send picks the
 * sender by the entry's type; the three senders differ in address and body and share post_json.
 * Errors rise as exceptions as far as _send, which logs them, so a caller of notify_all is not
 * told. No lock is taken here, so the list must not be changed while another thread uses it.
 */
#include "src/automation/webhook_manager.h"

#include <algorithm>
#include <set>

#include "src/api/client_util.h"
#include "src/core/logging_manager.h"
#include "src/automation/webhook_dispatcher.h"
#include "src/utils/http_client.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

const Logger log_("src.automation.webhook_manager");

// Blocks until the request has ended and throws when it brought no HTTP answer; _send turns that
// into a log line.
void post_json(const std::string& url, const Json& body) {
    HttpRequest req = api::make_request("POST", url, std::chrono::seconds(10));
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json_dump(body);
    const HttpResponse r = HttpClient::perform(req);
    // The answer's status is not examined: any HTTP answer counts as delivered.
    if (!r.error.empty()) throw std::runtime_error(r.error);
}

}  // namespace

long long WebhookManager::add(const Json& fields) {
    // Numbers only go up, so one kept by a caller after remove cannot point at a later entry.
    long long id = _next_id++;
    static const std::set<std::string> own = {"name", "type", "url", "token", "chat_id", "enabled"};
    // Keys of a stored webhook record, mapped or ignored rather than refused; the record's own
    // "id" names it on the webhook page, the manager numbers its entries itself.
    static const std::set<std::string> record_keys = {"id", "provider", "events", "data_fields", "topic", "method",
                                                      "headers", "smtp_host", "smtp_port", "smtp_tls",
                                                      "smtp_user", "smtp_pass", "email_to"};
    WebhookConfig wh;
    wh.id = id;
    if (!fields.is_null() && !fields.is_object()) throw std::invalid_argument("add() takes named values");
    if (fields.is_object()) {
        // The names are checked before a value is read, so a refused call leaves the list as it
        // was.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            const std::string& k = it.key();
            if (!own.count(k) && !record_keys.count(k))
                throw std::invalid_argument("WebhookConfig got an unexpected keyword argument '" + k + "'");
        }
        // Values become text whatever their JSON type: a chat_id given as the number 12345 is
        // stored as "12345".
        auto field = [&](const char* k) { return fields.contains(k) ? webhook_value_text(fields[k]) : std::string(); };
        wh.name = field("name");
        wh.url = field("url");
        wh.token = field("token");
        wh.chat_id = field("chat_id");
        // An explicit "type" wins over "provider" and is kept as written, so it must already be in
        // the lower-case form _send compares with.
        if (fields.contains("type")) {
            wh.type = field("type");
        } else if (fields.contains("provider")) {
            // ntfy and e-mail have no sender here: their type stays as the record names it.
            const std::string p = field("provider");
            wh.type = p == "Discord" || p == "Telegram" || p == "Custom" ? text::lower(p) : p;
        }
        // Without this key the entry keeps the struct's default and is enabled.
        if (fields.contains("enabled")) wh.enabled = json_truthy(fields["enabled"]);
    }
    // _send_telegram puts the token into the address, so an error text could quote it; it is
    // registered before the entry can be used.
    if (!wh.token.empty()) secrets::remember(wh.token);
    _webhooks.push_back(std::move(wh));
    return id;
}

// An unknown number changes nothing, and the remaining entries keep their order.
void WebhookManager::remove(long long webhook_id) {
    _webhooks.erase(std::remove_if(_webhooks.begin(), _webhooks.end(),
                                   [&](const WebhookConfig& w) { return w.id == webhook_id; }),
                    _webhooks.end());
}

void WebhookManager::notify_all(const std::string& message, const Json& data) {
    // The loop runs over a copy, so an entry added or removed during the sends does not affect
    // this round.
    std::vector<WebhookConfig> list = _webhooks;
    for (const auto& wh : list)
        if (wh.enabled) _send(wh, message, data);
}

// Catches the sender's exception, so one failing endpoint does not keep the message from the
// entries after it.
void WebhookManager::_send(const WebhookConfig& wh, const std::string& message, const Json& data) {
    try {
        if (wh.type == "discord")
            _send_discord(wh, message);
        else if (wh.type == "telegram")
            _send_telegram(wh, message);
        else if (wh.type == "custom")
            _send_custom(wh, message, data);
        log_.info("Webhook sent: {} ({})", wh.name, wh.type);
    } catch (const std::exception& e) {
        log_.error("Webhook failed ({}): {}", wh.name, e.what());
    }
}

void WebhookManager::_send_discord(const WebhookConfig& wh, const std::string& message) {
    Json body = Json::object();
    body["content"] = message;
    post_json(wh.url, body);
}

// The entry's own url is not used; the address comes from the API base, which tests can redirect.
void WebhookManager::_send_telegram(const WebhookConfig& wh, const std::string& message) {
    Json body = Json::object();
    body["chat_id"] = wh.chat_id;
    body["text"] = message;
    post_json(WebhookDispatcher::telegram_api_base() + "/bot" + wh.token + "/sendMessage", body);
}

// The message goes in first, so a data member also named "message" replaces it. Data that is not
// an object adds nothing.
void WebhookManager::_send_custom(const WebhookConfig& wh, const std::string& message, const Json& data) {
    Json body = Json::object();
    body["message"] = message;
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it) body[it.key()] = it.value();
    post_json(wh.url, body);
}

}  // namespace nimbex
