#pragma once
// Fans an event out to the user's webhook records (ntfy, Discord, Telegram, e-mail, custom HTTP).
// `fire_event` never blocks: deliveries run on one shared pool of at most eight threads.
#include <functional>
#include <string>
#include <utility>

#include "src/utils/json_util.h"

namespace nimbex {

class ConfigManager;

using DeliveryResult = std::pair<bool, std::string>;

class WebhookDispatcher {
public:
    explicit WebhookDispatcher(ConfigManager* config = nullptr) : _config(config) {}

    // Fire and forget. `data` is an ordered object of data items.
    void fire_event(const std::string& event_key, const Json& data);
    // Sends the sample data synchronously, ignoring the record's filters.
    DeliveryResult send_test(const Json& webhook);
    // A stop flag for this dispatcher's HTTP requests (a test send on a worker at quit): true ends them.
    void set_abort_check(std::function<bool()> check) { _abort_check = std::move(check); }

    // Records that receive the event with the data each gets ("event" added); what fire_event queues.
    std::vector<std::pair<Json, Json>> _matching(const std::string& event_key, const Json& data) const;
    Json _get_webhooks() const;
    void _send(const Json& webhook, const std::string& event_key, const Json& data) const;
    DeliveryResult _send_sync(const Json& webhook, const std::string& event_key, const Json& data) const;

    DeliveryResult _send_ntfy(const Json& wh, const std::string& event_key, const Json& data) const;
    DeliveryResult _send_discord(const Json& wh, const std::string& event_key, const Json& data) const;
    DeliveryResult _send_telegram(const Json& wh, const std::string& event_key, const Json& data) const;
    DeliveryResult _send_custom(const Json& wh, const std::string& event_key, const Json& data) const;
    DeliveryResult _send_email(const Json& wh, const std::string& event_key, const Json& data) const;

    static std::string _event_title(const std::string& key);
    static std::string _event_tag(const std::string& key);
    static std::string _field_label(const std::string& key);

    // Pieces of the e-mail, exposed for tests.
    static std::string _email_plain(const std::string& event_key, const Json& data);
    static std::string _email_html(const std::string& event_key, const Json& data);

    static constexpr const char* NTFY_DEFAULT_URL = "https://ntfy.sh";
    static constexpr const char* TELEGRAM_API_BASE = "https://api.telegram.org";
    // Tests point the Telegram Bot API at a local server.
    static void set_telegram_api_base(std::string base);
    static std::string telegram_api_base();

    // Waits for queued deliveries (tests) and ends the delivery threads at quit.
    static bool wait_idle(int timeout_ms);
    static void shutdown();
    static size_t peak_parallel_deliveries();

private:
    ConfigManager* _config;
    std::function<bool()> _abort_check;
};

// A value of the event data as the deliveries show it: text as it is, anything else as JSON text.
std::string webhook_value_text(const Json& value);

}  // namespace nimbex
