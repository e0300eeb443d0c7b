// The provider editor: records stored at every change over the record each row had, the form,
// and the connection test against the fake news server (plain and TLS with the test CA).
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>

#include "src/core/ssl_helper.h"
#include "src/gui/tabs/provider_records.h"
#include "src/gui/tabs/provider_tab.h"
#include "tests/gui/tabs/settings_fixture.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_ca.h"

namespace nimbex {
namespace {

namespace pr = provider_records;
using testing::SettingsFixture;

// Label matching is case-sensitive: "upload" and "Upload" give "upload", while "UPLOAD" matches
// nothing and falls back to "both", as the empty text does.
TEST(ProviderRecords, UsageLabelsOldAndNew) {
    const std::pair<const char*, const char*> cases[] = {
        {"Beides", "both"}, {"Both", "both"},         {"both", "both"},         {"Upload", "upload"},
        {"upload", "upload"}, {"Download", "download"}, {"download", "download"}, {"UPLOAD", "both"},
        {"", "both"},        {"anything", "both"},
    };
    for (const auto& [label, value] : cases) EXPECT_EQ(pr::usage_from_label(label), value) << label;
    // The index is the position in the usage combo boxes: 1 is upload and 2 is download, the
    // numbers the later tests pass to setCurrentIndex.
    EXPECT_EQ(pr::usage_index("Download"), 2);
}

// Pins what a speed cell accepts. Surrounding spaces and a "KB/s" suffix are ignored and the word
// for no limit matches in mixed case. Text that is not a whole number, such as "12abc" or "1.5",
// gives 0, which means unlimited. A negative number comes through as it is, so parse_speed does no
// clamping.
TEST(ProviderRecords, SpeedCellTexts) {
    const std::pair<const char*, long long> cases[] = {
        {"", 0},        {"0", 0},     {"unlimited", 0}, {"UnLiMiTeD", 0}, {"Unbegrenzt", 0},
        {"500", 500},   {"500 KB/s", 500}, {" 42 ", 42}, {"-5", -5},      {"12abc", 0},
        {"1.5", 0},     {"+7", 7},
    };
    for (const auto& [text, kbps] : cases) EXPECT_EQ(pr::parse_speed(text), kbps) << text;
}

// The rebuilt record starts with the nine keys the page knows, in fixed order, whatever order the
// stored record had. Keys the page does not know follow in their stored order, here "enabled" and
// then "note". Comparing the key list works because this Json type iterates in insertion order.
TEST(ProviderRecords, RebuildKeepsTheRecordsOwnKeysAndTheNineInOrder) {
    Json stored = {{"enabled", false}, {"name", "old"}, {"password", " p w "}, {"username", "bob"},
                   {"port", 119},      {"note", "x"}};
    pr::RowValues row;
    row.name = " Spaced ";
    row.host = "news.example.com";
    // Differs from both the stored 119 and the default 563, so the check on the port shows which
    // of the two wins.
    row.port_text = "not a number";
    row.connections_text = "20";
    row.ssl = false;
    row.speed_text = "300 KB/s";
    row.usage = "upload";
    const Json rec = pr::rebuild(row, &stored);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "port", "ssl", "connections", "speed_limit_kbps",
                                              "usage", "username", "password", "enabled", "note"}));
    EXPECT_EQ(rec["name"], " Spaced ");  // cells are not trimmed
    EXPECT_EQ(rec["port"], 119);         // not a number: the stored value stays
    EXPECT_EQ(rec["connections"], 20);
    EXPECT_EQ(rec["speed_limit_kbps"], 300);
    EXPECT_EQ(rec["password"], " p w ");
    EXPECT_EQ(rec["enabled"], false);

    // Without a stored record there is no login to carry over, so the two login keys are left out
    // instead of being written empty. Port and connections come from the defaults of RowValues.
    pr::RowValues bare;
    const Json fresh = pr::rebuild(bare, nullptr);
    EXPECT_FALSE(fresh.contains("username"));
    EXPECT_FALSE(fresh.contains("password"));
    EXPECT_EQ(fresh["port"], 563);
    EXPECT_EQ(fresh["connections"], 10);
}

// Shared helpers for the page tests. The tests rely on saves() starting again from zero after it
// is read, so two checks for 1 in a row mean two separate saves.
class ProviderTabTest : public SettingsFixture {
protected:
    // The page fills its table while it is constructed, so a test has to set the configuration and
    // change ctx before calling this.
    std::unique_ptr<ProviderTab> make() {
        auto page = std::make_unique<ProviderTab>(ctx);
        page->resize(900, 700);
        return page;
    }
    // Works for columns 3, 6 and 7, which hold widgets; the text columns are read through item().
    // Column 3 holds a container with the check box inside, hence the findChild at its callers,
    // while columns 6 and 7 hold the combo box and the remove button themselves.
    static QWidget* cell(ProviderTab& p, int row, int col) { return p.table()->cellWidget(row, col); }
    // Overwrites all four fields, so leaving out user and password clears them. The fields are
    // found by object name and type; renaming one in the page makes findChild return null and the
    // test crash here.
    static void set_form(ProviderTab& p, const char* name, const char* host, const QString& user = {},
                         const QString& pass = {}) {
        p.findChild<QLineEdit*>("provName")->setText(name);
        p.findChild<QLineEdit*>("provHost")->setText(host);
        p.findChild<QLineEdit*>("provUser")->setText(user);
        p.findChild<QLineEdit*>("provPass")->setText(pass);
    }
    // The records differ on purpose: Beta stores its usage as the label "Upload", and Gamma has a
    // password with spaces around it and an "enabled" key that the table has no column for.
    Json three_providers() {
        return Json::array({
            {{"name", "Alpha"}, {"host", "a.example.com"}, {"port", 563}, {"ssl", true}, {"connections", 20},
             {"username", "ua"}, {"password", "pa"}, {"speed_limit_kbps", 0}, {"usage", "both"}},
            {{"name", "Beta"}, {"host", "b.example.com"}, {"port", 119}, {"ssl", false}, {"connections", 8},
             {"username", "ub"}, {"password", "pb"}, {"speed_limit_kbps", 500}, {"usage", "Upload"}},
            {{"name", "Gamma"}, {"host", "c.example.com"}, {"port", 443}, {"ssl", true}, {"connections", 30},
             {"username", "uc"}, {"password", " pc "}, {"speed_limit_kbps", 0}, {"usage", "download"},
             {"enabled", false}},
        });
    }
};

TEST_F(ProviderTabTest, ARecordWithOnlyNameAndHostShowsDefaultsAndIsCompletedByTheNextRebuild) {
    // "Beides" is a label, not a stored value, so this record also shows that usage is normalised
    // to "both" in the combo box and on the next save.
    config->set("providers", Json::array({{{"name", "Mini"}, {"host", "m.example.com"}, {"usage", "Beides"}}}));
    reset_saves();
    auto page = make();
    EXPECT_EQ(saves(), 0);  // filling never saves
    QTableWidget* t = page->table();
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(t->item(0, 2)->text(), "563");
    EXPECT_EQ(t->item(0, 4)->text(), "10");
    EXPECT_EQ(t->item(0, 5)->text(), "Unlimited");
    EXPECT_TRUE(cell(*page, 0, 3)->findChild<QCheckBox*>("sslCheckbox")->isChecked());
    EXPECT_EQ(qobject_cast<QComboBox*>(cell(*page, 0, 6))->currentData().toString(), "both");

    // Editing the item saves within the call itself, so the count can be read on the next line
    // without running the event loop.
    t->item(0, 1)->setText("m2.example.com");
    EXPECT_EQ(saves(), 1);
    EXPECT_NE(take_log().find("Provider table cell [0,1] changed \u2014 saving."), std::string::npos);
    const Json rec = stored("providers")[0];
    // One edit writes the whole record: defaults fill the absent keys and the login keys appear as
    // empty strings, unlike a rebuild without any stored record.
    EXPECT_EQ(rec, Json({{"name", "Mini"}, {"host", "m2.example.com"}, {"port", 563}, {"ssl", true},
                         {"connections", 10}, {"speed_limit_kbps", 0}, {"usage", "both"}, {"username", ""},
                         {"password", ""}}));
}

TEST_F(ProviderTabTest, RemovingTheMiddleRowKeepsEveryRowsLoginAndEveryButtonRemovesItsOwnRow) {
    config->set("providers", three_providers());
    auto page = make();
    reset_saves();
    QTest::mouseClick(qobject_cast<QPushButton*>(cell(*page, 1, 7)), Qt::LeftButton);
    // Waits for the row to go instead of expecting it gone when the click returns.
    ASSERT_TRUE(testing::wait_until([&] { return page->table()->rowCount() == 2; }));
    EXPECT_EQ(saves(), 1);
    EXPECT_NE(take_log().find("Provider removed at row 1"), std::string::npos);
    Json list = stored("providers");
    ASSERT_EQ(list.size(), 2u);
    // The table shows no logins, so they must follow their rows by other means. If the records
    // slipped by one after the removal, Gamma would end up with Beta's "ub" and "pb".
    EXPECT_EQ(list[0]["username"], "ua");
    EXPECT_EQ(list[1]["name"], "Gamma");
    EXPECT_EQ(list[1]["username"], "uc");
    EXPECT_EQ(list[1]["password"], " pc ");
    EXPECT_EQ(list[1]["enabled"], false);  // a key the page does not edit survives

    // The second row's button now removes row 1, the first row's row 0.
    QTest::mouseClick(qobject_cast<QPushButton*>(cell(*page, 1, 7)), Qt::LeftButton);
    // The button is looked up again after every removal, because the widgets belong to rows whose
    // numbers have changed.
    ASSERT_TRUE(testing::wait_until([&] { return page->table()->rowCount() == 1; }));
    EXPECT_EQ(stored("providers")[0]["name"], "Alpha");
    QTest::mouseClick(qobject_cast<QPushButton*>(cell(*page, 0, 7)), Qt::LeftButton);
    ASSERT_TRUE(testing::wait_until([&] { return page->table()->rowCount() == 0; }));
    // Removing the last provider stores an empty array; the key is not dropped.
    EXPECT_EQ(stored("providers"), Json::array());
}

TEST_F(ProviderTabTest, RowWidgetsSaveAtOnceAndKeepTheRecordsOtherKeys) {
    config->set("providers", three_providers());
    auto page = make();
    reset_saves();
    cell(*page, 2, 3)->findChild<QCheckBox*>("sslCheckbox")->setChecked(false);
    EXPECT_EQ(saves(), 1);
    // Beta starts at index 1, so moving to 2 is a real change; setting the index it already has
    // would emit no signal and save nothing.
    qobject_cast<QComboBox*>(cell(*page, 1, 6))->setCurrentIndex(2);
    EXPECT_EQ(saves(), 1);
    const Json list = stored("providers");
    EXPECT_EQ(list[2]["ssl"], false);
    EXPECT_EQ(list[2]["enabled"], false);
    EXPECT_EQ(list[1]["usage"], "download");
    EXPECT_EQ(list[1]["speed_limit_kbps"], 500);
    EXPECT_EQ(list[1]["password"], "pb");
}

TEST_F(ProviderTabTest, TheFormAddsTrimmedRecordsWithTheTypedPasswordAndResets) {
    auto page = make();
    reset_saves();
    // A name made of spaces counts as empty, so the record is refused although the host is filled
    // in.
    set_form(*page, "  ", "host");
    page->_add_provider();
    ASSERT_EQ(dialogs.calls_of("message").size(), 1u);
    EXPECT_EQ(dialogs.calls.back().text, "Name and server are required.");
    EXPECT_EQ(page->table()->rowCount(), 0);
    EXPECT_EQ(saves(), 0);

    // Name, server and user lose their outer spaces, but the password keeps them, since spaces can
    // be part of it.
    set_form(*page, " Eweka ", " news.eweka.nl ", " user1 ", " secret ");
    page->findChild<QSpinBox*>("provSpeed")->setValue(500);
    page->findChild<QComboBox*>("provUsage")->setCurrentIndex(1);
    page->findChild<QCheckBox*>("provSsl")->setChecked(false);
    page->_add_provider();
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(stored("providers"),
              Json::array({{{"name", "Eweka"}, {"host", "news.eweka.nl"}, {"port", 563}, {"ssl", false},
                            {"connections", 10}, {"username", "user1"}, {"password", " secret "},
                            {"speed_limit_kbps", 500}, {"usage", "upload"}}}));
    EXPECT_EQ(page->table()->item(0, 5)->text(), "500");
    EXPECT_TRUE(page->findChild<QLineEdit*>("provName")->text().isEmpty());
    EXPECT_TRUE(page->findChild<QLineEdit*>("provPass")->text().isEmpty());
    // After the reset the value is 0, which the box displays as a word instead of a number.
    EXPECT_EQ(page->findChild<QSpinBox*>("provSpeed")->text(), "Unlimited");
    EXPECT_EQ(page->findChild<QComboBox*>("provUsage")->currentIndex(), 0);
    EXPECT_FALSE(page->findChild<QCheckBox*>("provSsl")->isChecked());  // left as the user set it
    EXPECT_EQ(saves(), 0);  // the form's reset stores nothing
}

TEST_F(ProviderTabTest, WithoutATranslatorEveryTextIsItsKeyAndTheFormHasItsRanges) {
    // Has to happen before make(), because the texts are set while the page is built.
    ctx.translator = nullptr;
    auto page = make();
    EXPECT_EQ(page->table()->horizontalHeaderItem(0)->text(), "prov.col_name");
    auto* usage = page->findChild<QComboBox*>("provUsage");
    ASSERT_EQ(usage->count(), 3);
    EXPECT_EQ(usage->itemText(0), "prov.usage_both");
    EXPECT_EQ(usage->itemData(2).toString(), "download");
    auto* port = page->findChild<QSpinBox*>("provPort");
    EXPECT_EQ(port->minimum(), 1);
    EXPECT_EQ(port->maximum(), 65535);
    EXPECT_EQ(port->value(), 563);
    EXPECT_EQ(page->findChild<QSpinBox*>("provConns")->maximum(), 100);
    EXPECT_EQ(page->findChild<QSpinBox*>("provSpeed")->maximum(), 1000000);
    EXPECT_EQ(page->findChild<QSpinBox*>("provSpeed")->text(), "prov.unlimited");
}

// Fills both the table and the form so that the picture shows them together; it checks no values
// itself.
TEST_F(ProviderTabTest, Screenshot) {
    config->set("providers", three_providers());
    auto page = make();
    set_form(*page, "Backup block", "block.example.net", "myuser", "hunter2");
    shot(page.get(), "provider_tab", {1000, 720});
}

// ---- connection test

struct TestCase {
    const char* name;
    // Describes the server's side; form_tls is the check box in the form. Setting them apart
    // produces the mismatch case.
    bool tls = false;
    std::vector<std::string> tls_names{"localhost", "127.0.0.1"};
    std::string greeting = "200 Fake news server ready, posting ok";
    std::string server_user, server_pass;  // the server asks for these
    std::string user, pass;                // typed into the form
    // Scripted steps, each queued for the named event in place of the server's normal answer.
    std::vector<std::pair<std::string, test::NntpStep>> pushes;
    bool form_tls = false;
    // Selects which CA certificate the client is given to verify the server with.
    enum Bundle { OurCa, OtherCa, NoBundle } bundle = OurCa;
    // Failure is the default, so a case that should succeed has to say so.
    bool ok = false;
    std::string expect;  // part of the welcome or the error text
    int timeout_ms = 30000;  // a busy machine may take seconds for a TLS handshake
};

class ProviderConnectionTest : public ProviderTabTest {
protected:
    // The bundle override lives outside the fixture and would carry over into later tests if it
    // were not reset.
    void TearDown() override {
        ssl_helper_testing::reset();
        ProviderTabTest::TearDown();
    }
};

TEST_F(ProviderConnectionTest, OutcomesAgainstTheFakeServer) {
    test::TestCa other_ca("Untrusted CA");
    // Unusual strings, so that finding one in a dialog or in the log means a real leak and not a
    // chance match.
    const std::string user = "bob-user-x7", pass = "pw-secret-9";
    std::vector<TestCase> cases;
    // Starts from the defaults of TestCase, so each entry below names just what makes it
    // different. The filler runs at once, before the copy is stored.
    auto add = [&](const char* name, const std::function<void(TestCase&)>& fill) {
        TestCase c;
        c.name = name;
        fill(c);
        cases.push_back(c);
    };
    using S = test::NntpStep;
    add("plain, no user", [](TestCase& c) { c.ok = true, c.expect = "200 Fake news server ready"; });
    add("381 then 281", [&](TestCase& c) {
        c.server_user = c.user = user, c.server_pass = c.pass = pass, c.ok = true;
    });
    // The server accepts the user name alone, so the login must count as complete without a
    // password being asked for.
    add("281 at once", [&](TestCase& c) {
        c.user = user, c.pushes = {{"AUTHINFO USER", S::reply("281 welcome")}}, c.ok = true;
    });
    add("481", [&](TestCase& c) { c.server_user = c.user = user, c.server_pass = "other", c.pass = pass, c.expect = "481"; });
    // The server asks for a password and the form has none; the error must say so.
    add("381 without a password", [&](TestCase& c) {
        c.server_user = c.user = user, c.server_pass = pass, c.expect = "no password";
    });
    add("greeting 400", [](TestCase& c) { c.greeting = c.expect = "400 too busy"; });
    add("greeting 502", [](TestCase& c) { c.greeting = c.expect = "502 go away"; });
    add("tls", [](TestCase& c) { c.tls = c.form_tls = c.ok = true; });
    // The signer is trusted here and just the name is wrong; the next case is the reverse, so each
    // check is tested alone.
    add("tls wrong host", [](TestCase& c) { c.tls = c.form_tls = true, c.tls_names = {"other.example"}; });
    add("tls untrusted", [](TestCase& c) { c.tls = c.form_tls = true, c.bundle = TestCase::OtherCa; });
    add("tls against plain", [](TestCase& c) { c.form_tls = true; });
    add("tls without a bundle", [](TestCase& c) {
        c.tls = c.form_tls = true, c.bundle = TestCase::NoBundle, c.expect = "bundle";
    });
    // Long enough for the window's own 5 ms timer to tick a few times on a busy machine.
    add("silent server", [](TestCase& c) { c.pushes = {{"greeting", S::stall()}}, c.timeout_ms = 2000; });
    // Everything before QUIT succeeds, yet a refused QUIT still makes the whole test fail, with
    // the server's line in the message.
    add("failing QUIT", [](TestCase& c) { c.pushes = {{"QUIT", S::reply("502 no quitting")}}, c.expect = "502 no quitting"; });

    for (const TestCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeNntpOptions opt;
        opt.tls = c.tls;
        opt.tls_names = c.tls_names;
        opt.greeting = c.greeting;
        opt.username = c.server_user;
        opt.password = c.server_pass;
        test::FakeNntpServer server(opt);
        // Must be done before the click, since the greeting is sent as soon as the client
        // connects.
        for (const auto& [event, step] : c.pushes) server.push(event, step);
        // Set for every case, plain ones included, because the choice made for the previous case
        // would otherwise still apply.
        switch (c.bundle) {
            case TestCase::OurCa: ssl_helper_testing::use_bundle(test::shared_test_ca().cert_path().string()); break;
            case TestCase::OtherCa: ssl_helper_testing::use_bundle(other_ca.cert_path().string()); break;
            case TestCase::NoBundle: ssl_helper_testing::use_bundle(""); break;
        }
        // The wait below ends when this list is no longer empty, so an entry left from the
        // previous case would end it at once.
        dialogs.calls.clear();
        auto page = make();
        page->set_test_timeout(std::chrono::milliseconds(c.timeout_ms));
        set_form(*page, "x", "127.0.0.1", QString::fromStdString(c.user), QString::fromStdString(c.pass));
        page->findChild<QSpinBox*>("provPort")->setValue(server.port());
        page->findChild<QCheckBox*>("provSsl")->setChecked(c.form_tls);
        // Drops what was logged so far, so that the later checks see the connection test alone.
        take_log();

        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // These ticks need a running event loop. A connection attempt that blocked the window's
        // thread would leave the counter near zero during the 2000 ms of the silent case.
        ticker.start(5);
        auto* button = page->findChild<QPushButton*>("providerTestBtn");
        QTest::mouseClick(button, Qt::LeftButton);
        // The button is disabled before the click returns, which keeps a second test from being
        // started while one runs.
        EXPECT_FALSE(button->isEnabled());
        // Longer than the 30 second default timeout, so a test that times out still gets to show
        // its dialog.
        ASSERT_TRUE(testing::wait_until([&] { return !dialogs.calls.empty(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(button->isEnabled());
        const auto call = dialogs.calls.back();
        const std::string text = call.text.toStdString();
        EXPECT_EQ(call.icon, c.ok ? QMessageBox::Information : QMessageBox::Critical) << text;
        // Cases without an expected text, such as the TLS handshake failures, are judged by the
        // icon and the log line.
        if (!c.expect.empty()) {
            EXPECT_NE(text.find(c.expect), std::string::npos) << text;
        }
        if (std::string(c.name) == "silent server") {
            EXPECT_GT(ticks, 5);  // the window kept running
        }
        const std::string log = take_log();
        EXPECT_NE(log.find(c.ok ? "NNTP test OK: 127.0.0.1:" : "NNTP test FAILED: 127.0.0.1:"), std::string::npos) << log;
        // Checked for successes and failures alike: neither login value may appear in the dialog's
        // text, its title or the log.
        for (const std::string& secret : {user, pass}) {
            EXPECT_EQ(text.find(secret), std::string::npos);
            EXPECT_EQ(call.title.toStdString().find(secret), std::string::npos);
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
        }
        if (c.ok) {
            // A successful test ends the session properly instead of just dropping the connection.
            EXPECT_EQ(server.commands().back(), "QUIT");
        }
    }
}

TEST_F(ProviderConnectionTest, AnEmptyHostIsRefusedWithoutAConnection) {
    auto page = make();
    set_form(*page, "x", "   ");
    take_log();
    // The refusal comes within this call, so the dialog is checked without waiting. Its icon is a
    // warning, while a failed connection shows a critical one.
    page->_test_connection();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "Test connection");
    EXPECT_EQ(dialogs.calls[0].icon, QMessageBox::Warning);
    EXPECT_EQ(take_log().find("Testing NNTP"), std::string::npos);
    EXPECT_FALSE(page->test_running());
}

// Sending a login without TLS must leave a warning in the log. The outcome of the test itself is
// not checked here; the wait just makes sure that it has finished before the log is read.
TEST_F(ProviderConnectionTest, APlainLoginIsLoggedAsAWarning) {
    test::FakeNntpServer server;
    auto page = make();
    set_form(*page, "x", "127.0.0.1", "someone", "pw");
    page->findChild<QSpinBox*>("provPort")->setValue(server.port());
    page->findChild<QCheckBox*>("provSsl")->setChecked(false);
    take_log();
    page->_test_connection();
    ASSERT_TRUE(testing::wait_until([&] { return !dialogs.calls.empty(); }));
    const std::string log = take_log();
    EXPECT_NE(log.find("[WARNING ]"), std::string::npos);
    EXPECT_NE(log.find("plain connection"), std::string::npos);
}

}  // namespace
}  // namespace nimbex
