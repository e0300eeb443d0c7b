/*
 * Drives WebhookDispatcher against a local HTTP server that records requests and answers with
 * scripted statuses. Events fired through fire_event are delivered on background threads from the
 * records stored under "webhooks", so those tests call wait_idle before they look at the server.
 * _send_sync and send_test take a record directly and return the result as a success flag plus
 * message. The Telegram base address, the extra CA file and the delivery pool belong to the class
 * or process rather than to one dispatcher, so tests set them afresh or drain them.
 */
#include "src/automation/webhook_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/test_ca.h"

using namespace nimbex;
using nimbex::test::RecordingHttpServer;
using nimbex::test::ScriptedAnswer;

namespace {

// Holds no "event" key: when it goes through fire_event, the dispatcher adds that one itself.
Json sample_data() {
    Json d = Json::object();
    d["filename"] = "Movie.2026.mkv";
    d["filesize"] = "1.5 GB";
    d["status"] = "done";
    d["timestamp"] = "2026-12-16 10:00:00";
    return d;
}

// Leaves "enabled" out on purpose: a record without the flag still counts as active, and a test
// that wants it off sets it to false.
Json custom_record(const std::string& id, const std::string& url, Json events, Json fields) {
    Json r = Json::object();
    r["id"] = id;
    r["name"] = "rec-" + id;
    r["provider"] = "Custom";
    r["url"] = url;
    r["events"] = std::move(events);
    r["data_fields"] = std::move(fields);
    return r;
}

// Gives each test its own config directory and server. The server member is built before SetUp
// runs, so its address is already known there, and it is destroyed only after TearDown has waited
// for running deliveries.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps test processes that run side by side out of each other's
        // directories.
        dir = std::filesystem::temp_directory_path() / ("nimbex-wh-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left, so the config starts
        // empty.
        std::filesystem::remove_all(dir);
        config = std::make_unique<ConfigManager>(dir);
        // A static setting that would otherwise point at an earlier test's server, so it is set
        // again for each one.
        WebhookDispatcher::set_telegram_api_base(server.base_url());
    }
    void TearDown() override {
        // Drain first: a delivery still queued would otherwise run into the next test or reach for
        // a server that is gone.
        WebhookDispatcher::wait_idle(20000);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::unique_ptr<ConfigManager> config;
    RecordingHttpServer server;
};

}  // namespace

// Who receives what: enabled flag, subscribed events and the data-field filter.
TEST_F(DispatcherTest, FireEventRoutesByRecordFilters) {
    std::string u = server.base_url();
    Json all_events = Json::array({"upload_done", "upload_failed"});
    Json hooks = Json::array();
    hooks.push_back(custom_record("a", u + "/a", all_events, Json::array({"filename", "status"})));  // gets filtered data
    // Matches the event and has a field list, so the flag alone is what keeps it from firing.
    Json disabled = custom_record("b", u + "/b", all_events, Json::array({"filename"}));
    disabled["enabled"] = false;
    hooks.push_back(disabled);
    hooks.push_back(custom_record("c", u + "/c", Json::array({"upload_failed"}), Json::array({"filename"})));  // other event
    // An empty field list lets no caller data through; it does not mean "send everything".
    Json no_fields = custom_record("d", u + "/d", all_events, Json::array());
    hooks.push_back(no_fields);                                                      // only "event"
    Json no_events = custom_record("e", u + "/e", Json::array(), Json::array({"filename"}));
    hooks.push_back(no_events);                                                      // never fired
    Json missing_flag = custom_record("f", u + "/f", Json::array({"upload_done"}), Json::array({"nzb_name", "speed"}));
    hooks.push_back(missing_flag);  // fields the caller did not send add nothing
    Json upper = custom_record("g", u + "/g", Json::array({"UPLOAD_DONE"}), Json::array());
    hooks.push_back(upper);  // matching is case-sensitive
    config->set("webhooks", hooks);

    WebhookDispatcher d(config.get());
    d.fire_event("upload_done", sample_data());
    ASSERT_TRUE(WebhookDispatcher::wait_idle(20000));

    // Yields a null Json for a path without requests, so a missing delivery shows up as a failed
    // comparison instead of an out-of-range access. Only the first request is read; the total at
    // the end catches duplicates.
    auto body_of = [&](const std::string& path) -> Json {
        auto r = server.requests_to(path);
        return r.empty() ? Json() : json_parse(r[0].body);
    };
    // Compared as text, so key order counts: the filtered fields come first and "event" is
    // appended last.
    EXPECT_EQ(json_dump(body_of("/a")["data"]),
              R"({"filename": "Movie.2026.mkv", "status": "done", "event": "upload_done"})");
    EXPECT_TRUE(server.requests_to("/b").empty());
    EXPECT_TRUE(server.requests_to("/c").empty());
    EXPECT_EQ(json_dump(body_of("/d")["data"]), R"({"event": "upload_done"})");
    EXPECT_TRUE(server.requests_to("/e").empty());
    EXPECT_EQ(json_dump(body_of("/f")["data"]), R"({"event": "upload_done"})");
    EXPECT_TRUE(server.requests_to("/g").empty());
    // Records a, d and f deliver once each; the other four stay silent.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(DispatcherTest, NoStoreOrUnknownProviderSendsNothing) {
    // Without a config there are no records to route, so fire_event has to return quietly instead
    // of touching the null pointer.
    WebhookDispatcher none(nullptr);
    none.fire_event("upload_done", sample_data());
    Json r = Json::object();
    // Provider names match by exact case: "Discord" is known, "discord" is not. A record without
    // the key is reported as having an empty name.
    r["provider"] = "discord";
    EXPECT_EQ(none.send_test(r), DeliveryResult(false, "Provider 'discord' noch nicht implementiert."));
    EXPECT_EQ(none.send_test(Json::object()), DeliveryResult(false, "Provider '' noch nicht implementiert."));
    ASSERT_TRUE(WebhookDispatcher::wait_idle(5000));
    EXPECT_TRUE(server.requests().empty());
}

// Hundreds of events never run more than eight deliveries at once, and firing never waits.
TEST_F(DispatcherTest, DeliveriesRunOnABoundedPool) {
    // The delay makes deliveries overlap, without which the limit of eight would never be put to
    // the test.
    server.script("/slow", ScriptedAnswer{200, "", "text/plain", std::chrono::milliseconds(200)});
    Json hooks = Json::array();
    for (int i = 0; i < 5; ++i)
        hooks.push_back(custom_record(std::to_string(i), server.base_url() + "/slow", Json::array({"watchdog_new"}),
                                      Json::array({"filename"})));
    config->set("webhooks", hooks);
    WebhookDispatcher d(config.get());
    auto t0 = std::chrono::steady_clock::now();
    // 30 events times 5 subscribed records make 150 deliveries.
    for (int i = 0; i < 30; ++i) d.fire_event("watchdog_new", sample_data());
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, std::chrono::seconds(10));  // 150 deliveries of 200 ms each would take 30 s in line
    // Eight at a time, 150 deliveries take 19 rounds of 200 ms, about 3.8 s, which leaves ample
    // room for a slow machine.
    ASSERT_TRUE(WebhookDispatcher::wait_idle(60000));
    EXPECT_EQ(server.requests().size(), 150u);
    // The limit is checked from both ends: overlapping requests as the server saw them, then the
    // dispatcher's own peak.
    EXPECT_LE(server.max_concurrent(), 8);
    EXPECT_LE(WebhookDispatcher::peak_parallel_deliveries(), 8u);
}

TEST_F(DispatcherTest, NtfyRequestAndAnswers) {
    WebhookDispatcher d;
    Json r = Json::object();
    r["provider"] = "ntfy";
    // Trailing slashes must be dropped before the topic is joined on, giving "/uploads" and not
    // "////uploads".
    r["url"] = server.base_url() + "///";
    r["topic"] = "uploads";
    r["token"] = "tk_secret_123";
    Json data = Json::object();
    data["event"] = "upload_done";
    data["filename"] = "a.mkv";
    data["filesize"] = "2 GB";
    EXPECT_EQ(d._send_sync(r, "upload_done", data), DeliveryResult(true, "OK"));
    auto req = server.requests_to("/uploads");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].path, "/uploads");
    EXPECT_EQ(req[0].method, "POST");
    EXPECT_EQ(req[0].header("Title"), "Nimbex: Upload abgeschlossen");
    EXPECT_EQ(req[0].header("Tags"), "rocket");
    EXPECT_EQ(req[0].header("Authorization"), "Bearer tk_secret_123");
    // One labelled line per data item, joined without a trailing newline. "event" is left out
    // because the title already tells it.
    EXPECT_EQ(req[0].body, "🔹 Datei: a.mkv\n🔹 Grösse: 2 GB");

    // No data items: the bare title; no token: no Authorization; 202 is not accepted.
    r["token"] = "";
    server.script("/uploads", ScriptedAnswer{202});
    Json only_event = Json::object();
    // An event missing from the tables serves as its own title and gets the fallback tag. The body
    // carries that title without the "Nimbex: " prefix.
    only_event["event"] = "weird_event";
    EXPECT_EQ(d._send_sync(r, "weird_event", only_event), DeliveryResult(false, "HTTP 202"));
    req = server.requests_to("/uploads");
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[1].body, "weird_event");
    EXPECT_EQ(req[1].header("Tags"), "bell");
    EXPECT_FALSE(req[1].has_header("Authorization"));

    r["topic"] = "";
    EXPECT_EQ(d._send_sync(r, "test", data), DeliveryResult(false, "Kein Topic konfiguriert."));
    r["topic"] = "x";
    r["url"] = "";  // "/x" names no server
    auto [ok, msg] = d._send_sync(r, "test", data);
    // Only the failure and a non-empty explanation are required here; the wording is left open.
    EXPECT_FALSE(ok);
    EXPECT_FALSE(msg.empty());
}

TEST_F(DispatcherTest, DiscordEmbedAndStatuses) {
    WebhookDispatcher d;
    Json r = Json::object();
    r["provider"] = "Discord";
    r["url"] = server.base_url() + "/api/webhooks/1/tok";
    // Scripts match by path prefix, so "/api" also answers "/api/webhooks/1/tok", and they stay in
    // force until replaced.
    server.script("/api", ScriptedAnswer{204});
    Json data = Json::object();
    data["filename"] = "x";
    data["event"] = "download_done";
    EXPECT_EQ(d._send_sync(r, "download_done", data), DeliveryResult(true, "OK"));
    auto req = server.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].header("Content-Type"), "application/json");
    // Parsing and dumping again evens out whitespace, while key order still has to match. "event"
    // does not become an embed field.
    EXPECT_EQ(json_dump(json_parse(req[0].body)),
              R"({"embeds": [{"title": "Nimbex: Download abgeschlossen", "color": 54527, "fields": [{"name": "Datei", "value": "x", "inline": true}]}]})");

    // Without data the "fields" key is still sent, as an empty array.
    EXPECT_EQ(d._send_sync(r, "vpn_lost", Json::object()), DeliveryResult(true, "OK"));
    EXPECT_EQ(json_dump(json_parse(server.requests()[1].body)),
              R"({"embeds": [{"title": "Nimbex: VPN-Verbindung verloren", "color": 16717636, "fields": []}]})");

    // A 2xx status is not enough: 204 passes for this provider, 201 does not.
    server.script("/api", ScriptedAnswer{201});
    EXPECT_EQ(d._send_sync(r, "test", data), DeliveryResult(false, "HTTP 201"));
    server.script("/api", ScriptedAnswer{404});
    auto [ok, msg] = d._send_sync(r, "test", data);
    EXPECT_FALSE(ok);
    EXPECT_NE(msg.find("404"), std::string::npos);
    r["url"] = "";
    EXPECT_EQ(d._send_sync(r, "test", data), DeliveryResult(false, "Keine Webhook URL."));
}

TEST_F(DispatcherTest, TelegramMessageAndAnswers) {
    WebhookDispatcher d;
    Json r = Json::object();
    r["provider"] = "Telegram";
    r["token"] = "123456:ABCsecretTOKEN";
    r["chat_id"] = "-1001";
    // Telegram reports its outcome in the JSON body, so success needs "ok": true and not just
    // status 200.
    server.script("/bot", ScriptedAnswer{200, R"({"ok": true})", "application/json"});
    auto res = d.send_test(r);
    EXPECT_EQ(res, DeliveryResult(true, "OK"));
    auto req = server.requests();
    ASSERT_EQ(req.size(), 1u);
    // The bot token is part of the request path, which is why error texts that quote the URL need
    // care.
    EXPECT_EQ(req[0].path, "/bot123456:ABCsecretTOKEN/sendMessage");
    Json body = json_parse(req[0].body);
    EXPECT_EQ(body["chat_id"], "-1001");
    EXPECT_EQ(body["parse_mode"], "Markdown");
    std::string text = body["text"];
    EXPECT_EQ(text.substr(0, text.find('\n')), "*Nimbex: Test-Benachrichtigung*");
    EXPECT_NE(text.find("\n🔹 Grösse: `1.5 GB`"), std::string::npos);
    // The title and six sample items make seven lines, hence six line breaks; "event" is again
    // left out.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);

    // Status 200 with "ok": false is a failure, and the description becomes the message. Without a
    // description, "Unknown error" stands in.
    server.script("/bot", ScriptedAnswer{200, R"({"ok": false, "description": "chat not found"})", "application/json"});
    EXPECT_EQ(d.send_test(r), DeliveryResult(false, "chat not found"));
    server.script("/bot", ScriptedAnswer{200, R"({"ok": false})", "application/json"});
    EXPECT_EQ(d.send_test(r), DeliveryResult(false, "Unknown error"));
    r["chat_id"] = "";
    EXPECT_EQ(d.send_test(r), DeliveryResult(false, "Token oder Chat ID fehlt."));
}

// A failing delivery's log line never shows the bot token.
TEST_F(DispatcherTest, TokensStayOutOfLogs) {
    server.script("/bot", ScriptedAnswer{500});
    Json r = Json::object();
    r["id"] = "t1";
    r["name"] = "tg";
    r["provider"] = "Telegram";
    r["token"] = "987654:VerySecretBotToken";
    r["chat_id"] = "5";
    r["events"] = Json::array({"vpn_lost"});
    config->set("webhooks", Json::array({r}));
    // Capture has to start before the event fires and be taken after wait_idle, since the failure
    // is logged from the background delivery.
    log_capture_start();
    // The dispatcher is a temporary that is gone after this statement; the delivery must still
    // finish and log its result.
    WebhookDispatcher(config.get()).fire_event("vpn_lost", Json::object());
    ASSERT_TRUE(WebhookDispatcher::wait_idle(20000));
    std::string logs = log_capture_take();
    // Proves that a failure line was logged at all; without it the token check below would also
    // pass on an empty log.
    EXPECT_NE(logs.find("Webhook 'tg' failed: "), std::string::npos) << logs;
    EXPECT_EQ(logs.find("VerySecretBotToken"), std::string::npos) << logs;
}

TEST_F(DispatcherTest, CustomRequestForms) {
    WebhookDispatcher d;
    std::string u = server.base_url();
    Json r = Json::object();
    r["provider"] = "Custom";
    r["url"] = u + "/hook";

    // Test send: data holds the seven sample items with "event" first, ASCII-only JSON.
    EXPECT_EQ(d.send_test(r), DeliveryResult(true, "OK"));
    auto req = server.requests().back();
    // The record names no method, so this also pins POST as the default.
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body.rfind(R"({"event": "test", "source": "nimbex-uploader", "data": {"event": "test", "filename": "test_file.mkv", "filesize": "1.5 GB", "status": "\u2705 Erfolgreich", )", 0), 0u)
        << req.body;

    // Null headers mean the key is left out of the record. Header text may be a JSON object or a
    // list of pairs; empty or unparsable text is ignored and the send goes on. A given
    // "content-type" replaces the default whatever its case, and GET sends no body but keeps the
    // header.
    struct Case {
        const char* method;
        Json headers;
        bool body_sent;
        std::string content_type;
        const char* extra_name;
        const char* extra_value;
    } cases[] = {
        {"GET", Json(), false, "application/json", nullptr, nullptr},
        {"PUT", "{\"content-type\": \"text/x-nimbex\", \"X-Key\": \"abc\"}", true, "text/x-nimbex", "X-Key", "abc"},
        {"POST", "not json at all", true, "application/json", nullptr, nullptr},
        {"POST", "", true, "application/json", nullptr, nullptr},
        {"POST", "[[\"X-Pair\", \"1\"]]", true, "application/json", "X-Pair", "1"},
    };
    for (const auto& c : cases) {
        Json rec = r;
        rec["method"] = c.method;
        if (!c.headers.is_null()) rec["headers"] = c.headers;
        // Earlier sends of this test are on record too, so each case is measured by the increase.
        size_t before = server.requests().size();
        EXPECT_EQ(d._send_sync(rec, "upload_done", sample_data()), DeliveryResult(true, "OK")) << c.method;
        auto all = server.requests();
        ASSERT_EQ(all.size(), before + 1);
        const auto& got = all.back();
        EXPECT_EQ(got.header("Content-Type"), c.content_type) << c.method;
        EXPECT_EQ(!got.body.empty(), c.body_sent) << c.method;
        if (c.extra_name) {
            EXPECT_EQ(got.header(c.extra_name), c.extra_value);
        }
    }

    Json bad = r;
    // Valid JSON that is neither an object nor a list of pairs fails the delivery, unlike text
    // that does not parse, which is ignored.
    bad["headers"] = "42";
    EXPECT_FALSE(d._send_sync(bad, "test", sample_data()).first);
    // The JSON escapes decode to a real CR LF inside the value, which would start a second header
    // line. The unchanged request count shows that the refusal comes before anything is sent.
    bad["headers"] = "{\"X-Evil\": \"a\\r\\nInjected: yes\"}";
    size_t before = server.requests().size();
    EXPECT_FALSE(d._send_sync(bad, "test", sample_data()).first);
    EXPECT_EQ(server.requests().size(), before);

    server.script("/hook", ScriptedAnswer{404});
    auto [ok, msg] = d._send_sync(r, "test", sample_data());
    EXPECT_FALSE(ok);
    EXPECT_NE(msg.find("404"), std::string::npos);
    r["url"] = "";
    EXPECT_EQ(d._send_sync(r, "test", sample_data()), DeliveryResult(false, "Keine URL."));
    // A file: URL must fail as a delivery instead of opening a local file.
    r["url"] = "file:///etc/passwd";
    EXPECT_FALSE(d._send_sync(r, "test", sample_data()).first);
}

TEST(WebhookTextTables, TitlesTagsLabels) {
    EXPECT_EQ(WebhookDispatcher::_event_title("upload_done"), "Upload abgeschlossen");
    EXPECT_EQ(WebhookDispatcher::_event_title("queue_empty"), "Warteschlange leer");
    // Unknown keys come back unchanged as title or label, while an unknown tag falls back to
    // "bell".
    EXPECT_EQ(WebhookDispatcher::_event_title("other"), "other");
    EXPECT_EQ(WebhookDispatcher::_event_tag("upload_failed"), "x");
    EXPECT_EQ(WebhookDispatcher::_event_tag("download_failed"), "x");
    EXPECT_EQ(WebhookDispatcher::_event_tag("disk_critical"), "rotating_light");
    EXPECT_EQ(WebhookDispatcher::_event_tag("other"), "bell");
    EXPECT_EQ(WebhookDispatcher::_field_label("filesize"), "Grösse");
    EXPECT_EQ(WebhookDispatcher::_field_label("my_key"), "my_key");
}

// HTTPS endpoints are verified: the test CA's certificate is accepted only while it is trusted.
TEST(WebhookHttps, CertificateIsVerified) {
    nimbex::test::RecordingHttpServer tls(nimbex::test::shared_test_ca().localhost_cert());
    tls.script("/api", ScriptedAnswer{204});
    WebhookDispatcher d;
    Json r = Json::object();
    r["provider"] = "Discord";
    r["url"] = tls.base_url() + "/api/webhooks/9/abcdefsecret";
    // Process-wide setting: it makes the client trust the test CA until it is cleared again below.
    HttpClient::set_extra_ca_file(nimbex::test::shared_test_ca().cert_path().string());
    EXPECT_EQ(d._send_sync(r, "upload_done", Json::object()), DeliveryResult(true, "OK"));
    HttpClient::set_extra_ca_file("");
    // Same record and server as before, so the withdrawn trust is the only difference.
    auto [ok, msg] = d._send_sync(r, "upload_done", Json::object());
    EXPECT_FALSE(ok);
    // The last part of the webhook URL is a secret and must not appear in the error text.
    EXPECT_EQ(msg.find("abcdefsecret"), std::string::npos) << msg;
    // Still only the first request: the refused connection must end before a second one is sent.
    EXPECT_EQ(tls.requests().size(), 1u);
}
