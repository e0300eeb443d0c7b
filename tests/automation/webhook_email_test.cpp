/*
 * Compares the mail texts that WebhookDispatcher builds from an event name and a JSON object, and
 * the answers of its E-Mail provider when settings are missing. The layout test feeds one object
 * to the plain and the HTML builder, so both show the same rows in their own escaping. The second
 * test goes through _send_sync and adds one setting at a time, which makes the order of the checks
 * visible.
 */
#include <gtest/gtest.h>

#include "src/automation/webhook_dispatcher.h"

using namespace nimbex;

TEST(WebhookEmailText, PlainAndHtmlLayout) {
    Json d = Json::object();
    // The name holds <, > and & so that one input shows both rules: the plain text keeps it as it
    // is, the HTML cell reads a&lt;b&gt;&amp;c.mkv.
    d["filename"] = "a<b>&c.mkv";
    d["event"] = "upload_done";
    d["speed"] = "1 MB/s";
    EXPECT_EQ(WebhookDispatcher::_email_plain("upload_done", d),
              "Nimbex: Upload abgeschlossen\n\nDatei: a<b>&c.mkv\nSpeed: 1 MB/s");
    Json only = Json::object();
    only["event"] = "x";
    // A name without a German title stands for itself, and "event" gives no row. Without rows the
    // title keeps one line end, where with rows an empty line follows it.
    EXPECT_EQ(WebhookDispatcher::_email_plain("x", only), "Nimbex: x\n");

    const std::string td_l = "<td style=\"padding:8px 12px;color:#8888aa;font-size:13px;border-bottom:1px solid #2a2a44;\">";
    const std::string td_v = "<td style=\"padding:8px 12px;color:#e8e8f0;font-size:13px;border-bottom:1px solid #2a2a44;font-weight:bold;\">";
    std::string expected =
        "<html>\n"
        "<body style=\"margin:0;padding:0;background:#0d0d14;font-family:'Inter',Helvetica,Arial,sans-serif;\">\n"
        "<div style=\"max-width:520px;margin:24px auto;background:#12121e;border:1px solid #2a2a44;\n"
        "            border-radius:12px;overflow:hidden;\">\n"
        "  <div style=\"background:linear-gradient(135deg,#0f3460,#1a1a2e);padding:20px 24px;\n"
        "              border-bottom:2px solid #00e676;\">\n"
        "    <h2 style=\"margin:0;color:#00e676;font-size:18px;\">⚡ Nimbex: Upload abgeschlossen</h2>\n"
        "  </div>\n"
        "  <div style=\"padding:4px 0;\">\n"
        "    <table style=\"width:100%;border-collapse:collapse;\">\n"
        "      <tr>" + td_l + "Datei</td>" + td_v + "a&lt;b&gt;&amp;c.mkv</td></tr><tr>" + td_l + "Speed</td>" + td_v +
        "1 MB/s</td></tr>\n"
        "    </table>\n"
        "  </div>\n"
        "  <div style=\"padding:12px 24px;text-align:center;border-top:1px solid #2a2a44;\">\n"
        "    <span style=\"color:#555;font-size:11px;\">Nimbex Usenet Durudovo</span>\n"
        "  </div>\n"
        "</div>\n"
        "</body>\n"
        "</html>";
    // The whole string is compared, so indentation and line ends count too; the two table rows
    // share one line.
    EXPECT_EQ(WebhookDispatcher::_email_html("upload_done", d), expected);

    // Accent colours by event kind; no rows leaves the six-space line.
    EXPECT_NE(WebhookDispatcher::_email_html("vpn_lost", only).find("color:#ff1744;"), std::string::npos);
    EXPECT_NE(WebhookDispatcher::_email_html("watchdog_new", only).find("color:#00d4ff;"), std::string::npos);
    EXPECT_NE(WebhookDispatcher::_email_html("x", only).find("collapse;\">\n      \n    </table>"), std::string::npos);
}

TEST(WebhookEmailText, MissingKeysAnswerBeforeConnecting) {
    WebhookDispatcher d;
    Json r = Json::object();
    r["provider"] = "E-Mail";
    EXPECT_EQ(d._send_sync(r, "test", Json::object()), DeliveryResult(false, "Kein SMTP Host konfiguriert."));
    r["smtp_host"] = "127.0.0.1";
    EXPECT_EQ(d._send_sync(r, "test", Json::object()), DeliveryResult(false, "Kein Empfänger konfiguriert."));
    // A line break in the recipient would start a further mail header. The flag alone is compared
    // here, not the text.
    r["email_to"] = "a@b.test\r\nBcc: evil@x.test";
    EXPECT_FALSE(d._send_sync(r, "test", Json::object()).first);
}
