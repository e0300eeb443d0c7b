/*
 * Runs WebhookManager through adding, removing and notifying, with a local recording server in
 * place of the real services. Entries are built by fields() and passed to add, which numbers them;
 * notify_all then walks the stored entries, and the test compares the requests that arrived and
 * the log lines written on the way.
 */
#include "src/automation/webhook_manager.h"

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/automation/webhook_dispatcher.h"
#include "tests/support/recording_http_server.h"

using namespace nimbex;
using nimbex::test::RecordingHttpServer;

namespace {
// A key given twice keeps its later value, as each pair is assigned in turn.
Json fields(std::initializer_list<std::pair<const char*, Json>> kv) {
    Json j = Json::object();
    for (auto& [k, v] : kv) j[k] = v;
    return j;
}
}  // namespace

TEST(WebhookManager, IdsOnlyGrowAndUnknownNamesAreRefused) {
    WebhookManager m;
    EXPECT_EQ(m.add(fields({{"name", "a"}, {"type", "discord"}})), 1);
    EXPECT_EQ(m.add(fields({{"name", "b"}, {"type", "custom"}})), 2);
    m.remove(1);
    // Removing an id a second time, or one that was not given out, does nothing. The number is not
    // freed either: the next add gets 3.
    m.remove(1);
    m.remove(99);
    EXPECT_EQ(m.add(fields({{"name", "c"}})), 3);
    EXPECT_THROW(m.add(fields({{"colour", "red"}})), std::invalid_argument);
    EXPECT_EQ(m.add(fields({{"name", "d"}})), 5);  // a refused add used its number up
    // What is left is b, c and d; the refused entry was not stored.
    ASSERT_EQ(m.webhooks().size(), 3u);
    EXPECT_EQ(m.webhooks()[0].name, "b");

    // A stored webhook record, with its own "id", is accepted: its provider gives the type, the
    // manager numbers it, and the other keys are ignored.
    long long id = m.add(fields({{"id", "a1b2c3d4"}, {"name", "rec"}, {"enabled", true}, {"provider", "Telegram"},
                                 {"token", "t"}, {"chat_id", "1"}, {"events", Json::array({"upload_done"})},
                                 {"data_fields", Json::array()}}));
    EXPECT_EQ(id, 6);
    EXPECT_EQ(m.webhooks().back().id, id);
    EXPECT_EQ(m.webhooks().back().type, "telegram");
}

TEST(WebhookManager, NotifyAllSendsToEnabledEntriesInOrder) {
    RecordingHttpServer server;
    // An answer of 404 still counts as sent: the log line for "disc" is expected below.
    server.script("/d", nimbex::test::ScriptedAnswer{404});
    WebhookDispatcher::set_telegram_api_base(server.base_url());
    std::string u = server.base_url();
    WebhookManager m;
    // This address is meant to fail. It stands first to show that a failed entry is logged and the
    // later ones still get their turn.
    m.add(fields({{"name", "down"}, {"type", "custom"}, {"url", "http://127.0.0.1:1/x"}}));
    m.add(fields({{"name", "disc"}, {"type", "discord"}, {"url", u + "/d"}}));
    m.add(fields({{"name", "off"}, {"type", "custom"}, {"url", u + "/off"}, {"enabled", false}}));
    // The type is matched with its exact case, so "Discord" leads to no request although its log
    // line appears.
    m.add(fields({{"name", "Cap"}, {"type", "Discord"}, {"url", u + "/cap"}}));
    // Without a token the path has nothing after "bot": /bot/sendMessage.
    m.add(fields({{"name", "tg"}, {"type", "telegram"}, {"chat_id", "42"}}));
    m.add(fields({{"name", "cu"}, {"type", "custom"}, {"url", u + "/c"}}));

    log_capture_start();
    // A "message" in the data replaces the notified text in the custom body; discord and telegram
    // send the text itself.
    Json data = fields({{"header", "abc"}, {"message", "from data"}});
    m.notify_all("Upload fertig", data);
    std::string logs = log_capture_take();

    auto reqs = server.requests();
    // Six entries less "down", "off" and "Cap" leave three requests, in the order the entries were
    // added.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/d");
    EXPECT_EQ(reqs[0].body, R"({"content": "Upload fertig"})");
    EXPECT_EQ(reqs[1].path, "/bot/sendMessage");
    EXPECT_EQ(reqs[1].body, R"({"chat_id": "42", "text": "Upload fertig"})");
    EXPECT_EQ(reqs[2].path, "/c");
    EXPECT_EQ(reqs[2].body, R"({"message": "from data", "header": "abc"})");
    EXPECT_NE(logs.find("Webhook failed (down): "), std::string::npos) << logs;
    EXPECT_NE(logs.find("Webhook sent: disc (discord)"), std::string::npos);
    EXPECT_NE(logs.find("Webhook sent: Cap (Discord)"), std::string::npos);
    EXPECT_EQ(logs.find("Webhook sent: off"), std::string::npos);
}
