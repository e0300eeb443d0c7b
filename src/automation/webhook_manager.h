#pragma once
// Sends one free-text message to a list of Discord, Telegram and custom endpoints kept in memory.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

struct WebhookConfig {
    long long id = 0;
    std::string name;
    std::string type;  // "discord", "telegram" or "custom"
    std::string url;
    std::string token;
    std::string chat_id;
    bool enabled = true;
};

class WebhookManager {
public:
    WebhookManager() = default;

    // Named values of WebhookConfig fields. The keys of a stored webhook record are accepted too:
    // "provider" ("Discord", "Telegram", "Custom") gives the type, and the record's other keys,
    // its "id" among them (the manager numbers entries itself), are ignored. Any other name is
    // refused with std::invalid_argument; the number taken is then used up.
    long long add(const Json& fields);
    void remove(long long webhook_id);
    void notify_all(const std::string& message, const Json& data = nullptr);

    void _send(const WebhookConfig& wh, const std::string& message, const Json& data = nullptr);
    void _send_discord(const WebhookConfig& wh, const std::string& message);
    void _send_telegram(const WebhookConfig& wh, const std::string& message);
    void _send_custom(const WebhookConfig& wh, const std::string& message, const Json& data = nullptr);

    const std::vector<WebhookConfig>& webhooks() const { return _webhooks; }

private:
    std::vector<WebhookConfig> _webhooks;  // in the order of addition
    long long _next_id = 1;
};

}  // namespace nimbex
