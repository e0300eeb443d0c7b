// E-mail deliveries against a real local SMTP server (Debian's aiosmtpd): plain, STARTTLS and
// implicit TLS, with the test CA.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <filesystem>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/automation/webhook_dispatcher.h"
#include "src/utils/http_client.h"
#include "src/utils/json_util.h"
#include "src/utils/secure_fs.h"
#include "tests/support/smtp_test_server.h"
#include "tests/support/test_ca.h"

using namespace nimbex;
namespace fs = std::filesystem;

namespace {

using test::SmtpTestServer;
using test::free_port;

Json record(int port, bool tls, const std::string& user = "", const std::string& pass = "") {
    Json r = Json::object();
    r["provider"] = "E-Mail";
    r["smtp_host"] = "127.0.0.1";
    r["smtp_port"] = port;
    r["smtp_tls"] = tls;
    r["smtp_user"] = user;
    r["smtp_pass"] = pass;
    r["email_to"] = "ops@example.test";
    return r;
}

// Decodes the base64 body of the MIME part with the given subtype.
std::string part(const std::string& mail, const std::string& subtype) {
    size_t at = mail.find("Content-Type: text/" + subtype);
    if (at == std::string::npos) return "";
    size_t body = mail.find("\n\n", at);
    size_t crlf = mail.find("\r\n\r\n", at);
    size_t start = body == std::string::npos ? crlf + 4 : (crlf != std::string::npos && crlf < body ? crlf + 4 : body + 2);
    size_t end = mail.find("--=", start);
    QByteArray b64 = QByteArray::fromStdString(mail.substr(start, end - start));
    return QByteArray::fromBase64(b64).toStdString();
}

class EmailDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
        HttpClient::set_extra_ca_file(test::shared_test_ca().cert_path().string());
    }
    void TearDown() override { HttpClient::set_extra_ca_file(""); }
};

}  // namespace

TEST_F(EmailDelivery, StartTlsWithLoginSendsTheMimeMail) {
    SmtpTestServer srv("starttls", free_port(), "mailer@example.test", "s3cret-pass");
    ASSERT_TRUE(srv.ready());
    WebhookDispatcher d;
    Json data = Json::object();
    data["filename"] = "<script>&.mkv";
    data["status"] = "ok";
    data["event"] = "upload_done";
    auto res = d._send_sync(record(srv.port(), true, "mailer@example.test", "s3cret-pass"), "upload_done", data);
    ASSERT_EQ(res, DeliveryResult(true, "OK"));
    Json m = srv.mail();
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["mail_from"], "mailer@example.test");
    EXPECT_EQ(m["rcpt_tos"], Json::array({"ops@example.test"}));
    EXPECT_EQ(m["login"], "mailer@example.test");
    EXPECT_TRUE(m["tls"].get<bool>());
    std::string mail = m["data"];
    EXPECT_NE(mail.find("Subject: Nimbex: Upload abgeschlossen"), std::string::npos);
    EXPECT_NE(mail.find("multipart/alternative"), std::string::npos);
    EXPECT_NE(mail.find("To: ops@example.test"), std::string::npos);
    EXPECT_EQ(part(mail, "plain"),  "Nimbex: Upload abgeschlossen\n\nDatei: <script>&.mkv\nStatus: ok");
    std::string html = part(mail, "html");
    EXPECT_NE(html.find("&lt;script&gt;&amp;.mkv"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST_F(EmailDelivery, PlainConnectionAndItsFailures) {
    SmtpTestServer srv("plain", free_port(), "u", "p");
    ASSERT_TRUE(srv.ready());
    WebhookDispatcher d;
    log_capture_start();
    // No TLS asked: plain, with a login, and a warning that the password went in the clear.
    EXPECT_EQ(d._send_sync(record(srv.port(), false, "u", "p"), "test", Json::object()), DeliveryResult(true, "OK"));
    EXPECT_NE(log_capture_take().find("without TLS"), std::string::npos);
    Json m = srv.mail();
    EXPECT_EQ(m["mail_from"], "u");
    EXPECT_FALSE(m["tls"].get<bool>());

    // TLS asked but the server offers no STARTTLS: refused, never sent in the clear.
    auto [ok, msg] = d._send_sync(record(srv.port(), true, "u", "p"), "test", Json::object());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find("p\"@"), std::string::npos);

    // Nobody listening.
    int closed = free_port();
    EXPECT_FALSE(d._send_sync(record(closed, false), "test", Json::object()).first);
}

TEST_F(EmailDelivery, UntrustedCertificateIsRefused) {
    SmtpTestServer srv("starttls", free_port());
    ASSERT_TRUE(srv.ready());
    HttpClient::set_extra_ca_file("");  // the test CA is not trusted now
    WebhookDispatcher d;
    auto [ok, msg] = d._send_sync(record(srv.port(), true), "test", Json::object());
    EXPECT_FALSE(ok);
    // The server files a mail before it answers the sender: none can come after the refusal.
    EXPECT_TRUE(srv.mail(std::chrono::milliseconds(500)).is_null());
}

TEST_F(EmailDelivery, ImplicitTlsOnPort465) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 465 needs root";
    SmtpTestServer srv("tls", 465);
    if (!srv.ready()) GTEST_SKIP() << "port 465 is taken";
    WebhookDispatcher d;
    EXPECT_EQ(d._send_sync(record(465, true), "vpn_lost", Json::object()), DeliveryResult(true, "OK"));
    Json m = srv.mail();
    ASSERT_TRUE(m.is_object());  // this server speaks TLS only
    EXPECT_EQ(m["mail_from"], "nimbex@127.0.0.1");
}
