// The webhook page with a real settings store and scripted dialogs: cards, add, edit, toggle,
// delete, the editor's checks and record, and the test send against local servers.
#include "src/gui/tabs/webhook_tab.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <regex>

#include "src/core/logging_manager.h"
#include "src/gui/dialogs/webhook_dialog.h"
#include "src/gui/tabs/webhook_card.h"
#include "src/utils/http_client.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/smtp_test_server.h"
#include "tests/support/test_ca.h"

namespace nimbex {
namespace {

using testing::layout_widgets_of;
using testing::ScriptedDialogService;
using testing::wait_until;
using Script = std::function<int(QDialog*)>;

// Compared as a whole with the stored array, so the order counts as well as the names.
const std::vector<std::string> ALL_EVENTS = {"upload_done",  "upload_failed", "download_done", "download_failed",
                                             "queue_empty", "vpn_lost",      "watchdog_new",  "disk_critical"};

// A minimal record without enabled, events or data_fields; several tests rely on those keys being
// absent to check how the page reads a gap.
Json wh(const std::string& id, const std::string& name, const std::string& provider) {
    return Json{{"id", id}, {"name", name}, {"provider", provider}};
}

// Fills the dialog through `fill`, presses OK and returns what the page would get.
Script press_ok(std::function<void(AddWebhookDialog&)> fill) {
    // The script runs later, when the page opens its dialog, so it keeps its own copy of fill.
    // Whatever fill captures by reference must still be alive then.
    return [fill](QDialog* d) {
        auto* dlg = qobject_cast<AddWebhookDialog*>(d);
        // Another kind of dialog is answered like a cancel, which also keeps a null pointer from
        // being dereferenced below.
        if (!dlg) return int(QDialog::Rejected);
        fill(*dlg);
        // Does the work of the OK button. If a check fails, result() stays at Rejected, its
        // initial value, and the page sees a cancelled dialog.
        dlg->_validate();
        return dlg->result();
    };
}

// Pages are built from the shared ctx and judged by two things: the records read back from the
// settings store and the cards in the page's layout. Dialogs and message boxes take their answers
// from the scripted service, so a test must queue these before the call that asks.
class WebhookTabTest : public testing::PageTest {
protected:
    std::unique_ptr<WebhookTab> page() { return std::make_unique<WebhookTab>(ctx); }
    Json stored() const { return config->get("webhooks", Json()); }
    // Cards come in layout order, so an index here is a place on the page. The pointers hold only
    // until the cards are next rebuilt.
    static std::vector<WebhookCard*> cards(WebhookTab& p) { return layout_widgets_of<WebhookCard>(p._cards_layout); }
    static QString title(WebhookCard* c) { return c->findChild<QLabel*>("whCardTitle")->text(); }
    static QString subtitle(WebhookCard* c) { return c->findChild<QLabel*>("whCardSubtitle")->text(); }
    static QString badge(WebhookCard* c) { return c->findChild<QLabel*>("whBadge")->text(); }
};

TEST_F(WebhookTabTest, AddKeepsOrderWithFreshIdsAndDefaultsAndLogs) {
    auto p = page();
    auto empty = layout_widgets_of<QLabel>(p->_cards_layout);
    ASSERT_EQ(empty.size(), 1u);
    // With no language loaded, texts read as their keys, so the expectations compare names such as
    // this one until a test switches to a language.
    EXPECT_EQ(empty[0]->text(), "wh.no_webhooks");

    // A cancelled dialog must leave neither a record nor a log line.
    dialogs.dialog_scripts.push_back([](QDialog*) { return int(QDialog::Rejected); });
    log_capture_start();
    p->_add_webhook();
    EXPECT_TRUE(stored().is_null() || stored().empty());
    EXPECT_EQ(log_capture_take(), "");

    // The numbers are combo positions: 0 is Discord, 1 Telegram and 3 ntfy.
    for (const auto& [name, provider] : std::vector<std::pair<std::string, int>>{{"A", 0}, {"B", 1}, {"C", 3}}) {
        // Fields of several providers are filled every time, so the stored record shows whether
        // those of the providers not chosen are dropped. The captures are spelled out because
        // C++17 doesn't let a lambda capture structured bindings by plain name.
        dialogs.dialog_scripts.push_back(press_ok([name = name, provider = provider](AddWebhookDialog& d) {
            d.name_edit->setText(QString::fromStdString("  " + name + " "));
            d.provider_combo->setCurrentIndex(provider);
            d.discord_url->setText("https://discord.example/api/webhooks/1");
            d.tg_token->setText("123:abc");
            d.tg_chat->setText("-100");
            d.ntfy_topic->setText("uploads");
        }));
        p->_add_webhook();
    }
    const std::string log = log_capture_take();
    log_capture_stop();
    EXPECT_NE(log.find("Webhook 'A' (Discord) wh.log_added"), std::string::npos) << log;
    EXPECT_NE(log.find("Webhook 'C' (ntfy) wh.log_added"), std::string::npos) << log;

    const Json list = stored();
    ASSERT_EQ(list.size(), 3u);
    std::set<std::string> ids;
    for (size_t i = 0; i < 3; ++i) {
        const Json& r = list[i];
        // regex_match has to cover the whole string, so the id is exactly eight lowercase hex
        // digits.
        EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(), std::regex("[0-9a-f]{8}"))) << r.dump();
        ids.insert(r["id"]);
        EXPECT_EQ(r["enabled"], true);
        EXPECT_EQ(r["events"], Json(ALL_EVENTS));
        EXPECT_EQ(r["data_fields"], Json::array({"filename", "status", "timestamp"}));
    }
    // The set swallows duplicates, so three entries mean three different ids.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(list[0]["name"], "A");
    EXPECT_EQ(list[1]["name"], "B");
    EXPECT_EQ(list[2]["name"], "C");
    // Equality of the whole record also catches a key too many, such as a Discord url or an ntfy
    // topic in a Telegram record. The id is random and so taken from the record itself.
    EXPECT_EQ(list[1], (Json{{"id", list[1]["id"]}, {"name", "B"}, {"provider", "Telegram"}, {"enabled", true},
                              {"events", ALL_EVENTS}, {"data_fields", {"filename", "status", "timestamp"}},
                              {"token", "123:abc"}, {"chat_id", "-100"}}));
    auto shown = cards(*p);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(title(shown[0]), QStringLiteral("\U0001F4AC  A"));
    EXPECT_EQ(title(shown[2]), QStringLiteral("\U0001F514  C"));
}

TEST_F(WebhookTabTest, EditKeepsIdPlaceAndEnabledAndWritesOnlyTheNewProvidersKeys) {
    Json list = Json::array();
    for (int i = 0; i < 5; ++i) list.push_back(wh(fmt::format("id{}", i), fmt::format("W{}", i), "Discord"));
    // The edited record sits in the middle, with neighbours on both sides, so a change of place
    // would show. It is switched off, has a single event and carries a key the editor doesn't
    // know.
    list[2] = Json{{"id", "id2"},          {"name", "Bot"},       {"provider", "Telegram"}, {"enabled", false},
                   {"events", {"vpn_lost"}}, {"data_fields", Json::array()}, {"token", "t0k"}, {"chat_id", "42"},
                   {"extra", "kept?"}};
    config->set("webhooks", list);
    auto p = page();

    QString loaded_token;
    // Both flags start at the opposite of what is expected, so a script that never runs, or an
    // event box that isn't found, fails the test.
    bool vpn_ticked = false, upload_ticked = true;
    dialogs.dialog_scripts.push_back(press_ok([&](AddWebhookDialog& d) {
        loaded_token = d.tg_token->text();
        for (auto& [key, cb] : d._event_cbs) {
            if (key == "vpn_lost") vpn_ticked = cb->isChecked();
            if (key == "upload_done") upload_ticked = cb->isChecked();
        }
        // Telegram and ntfy both store a key called token, so the switch also shows that the old
        // "t0k" gives way to the value typed for ntfy.
        d.provider_combo->setCurrentIndex(3);  // ntfy
        d.ntfy_topic->setText(" alerts ");
        d.ntfy_token->setText("secret");
    }));
    log_capture_start();
    p->_edit_webhook("id2");
    const std::string log = log_capture_take();
    log_capture_stop();
    EXPECT_EQ(loaded_token, "t0k");
    EXPECT_TRUE(vpn_ticked);
    EXPECT_FALSE(upload_ticked);
    EXPECT_NE(log.find("Webhook 'Bot' wh.log_edited"), std::string::npos) << log;

    const Json after = stored();
    ASSERT_EQ(after.size(), 5u);
    // The url was never typed: it is the ntfy field's preset. The topic arrives trimmed, while
    // chat_id and extra are gone because only the new provider's keys are written. Id, name,
    // events and the switched-off state carry over.
    EXPECT_EQ(after[2], (Json{{"id", "id2"},
                              {"name", "Bot"},
                              {"provider", "ntfy"},
                              {"enabled", false},
                              {"events", {"vpn_lost"}},
                              {"data_fields", Json::array()},
                              {"url", "https://ntfy.sh"},
                              {"topic", "alerts"},
                              {"token", "secret"}}));
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(after[i], list[i]) << i;

    // Cancel and an unknown id change nothing.
    dialogs.dialog_scripts.push_back([](QDialog*) { return int(QDialog::Rejected); });
    p->_edit_webhook("id0");
    p->_edit_webhook("nope");
    EXPECT_EQ(stored(), after);
    // The two dialogs belong to "id2" and "id0"; for "nope" none opens, so the record is looked up
    // before the editor is built.
    EXPECT_EQ(dialogs.calls_of("dialog").size(), 2u);
}

TEST_F(WebhookTabTest, ToggleAndDeleteActOnIdsAndTheQuestion) {
    config->set("webhooks", Json::array({wh("a", "One", "ntfy"), wh("d", "Dup", "Custom"), wh("d", "Dup2", "Custom")}));
    auto p = page();
    log_capture_start();
    p->_toggle_webhook("a");
    // The record had no enabled key. A missing one counts as on, so the first toggle writes false.
    EXPECT_EQ(stored()[0]["enabled"], false);
    p->_toggle_webhook("a");
    EXPECT_EQ(stored()[0]["enabled"], true);
    p->_toggle_webhook("d");  // the first of two with one id
    EXPECT_EQ(stored()[1]["enabled"], false);
    // The second record with the same id hasn't even gained the key, so the toggle stops at its
    // first match.
    EXPECT_FALSE(stored()[2].contains("enabled"));
    p->_toggle_webhook("none");
    std::string log = log_capture_take();
    EXPECT_NE(log.find("Webhook 'One' wh.log_disabled."), std::string::npos) << log;
    EXPECT_NE(log.find("Webhook 'One' wh.log_enabled."), std::string::npos) << log;
    EXPECT_EQ(log.find("none"), std::string::npos);

    // Answers are used in order: the first delete is declined and the second confirmed.
    dialogs.buttons = {QMessageBox::No, QMessageBox::Yes};
    p->_delete_webhook("d");
    EXPECT_EQ(stored().size(), 3u);
    p->_delete_webhook("d");
    // Unlike the toggle, deleting takes every record with the id, here two of three. An array
    // equals one made of its own first element only when a single record is left.
    EXPECT_EQ(stored(), Json::array({stored()[0]}));
    ASSERT_EQ(dialogs.calls_of("message").size(), 2u);
    EXPECT_EQ(dialogs.calls_of("message")[0].title, "wh.delete_title");
    log = log_capture_take();
    EXPECT_NE(log.find("Webhook 'Dup' wh.log_deleted"), std::string::npos) << log;

    // Deleting the last brings the empty label back; the card's delete button asks too.
    dialogs.buttons = {QMessageBox::Yes};
    // Goes through the card's own button, so the way from the click to the question and the
    // removal is covered too.
    cards(*p)[0]->findChild<QPushButton*>("whDeleteBtn")->click();
    log_capture_stop();
    EXPECT_TRUE(stored().empty());
    ASSERT_EQ(layout_widgets_of<QLabel>(p->_cards_layout).size(), 1u);
}

TEST_F(WebhookTabTest, CardsShowProviderCountStateAndRouteClicks) {
    Json list = Json::array({wh("1", "D", "Discord"), wh("2", "T", "Telegram"), wh("3", "E", "E-Mail"),
                             wh("4", "N", "ntfy"), wh("5", "C", "Custom"), wh("6", "X", "Matrix"),
                             Json{{"id", "7"}, {"name", "odd"}, {"provider", "e-mail"}},
                             Json{{"id", "8"}, {"events", {"vpn_lost"}}, {"enabled", false}}});
    list[0]["events"] = {"upload_done", "upload_failed"};
    config->set("webhooks", list);
    auto p = page();
    auto c = cards(*p);
    ASSERT_EQ(c.size(), 8u);
    // A badge is the first three characters of the provider in capitals, also for unknown ones:
    // "Matrix" gives MAT and "e-mail" gives E-M. A record without a provider gets CUS.
    const std::vector<QString> badges = {"DIS", "TEL", "E-M", "NTF", "CUS", "MAT", "E-M", "CUS"};
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(badge(c[i]), badges[i]) << i;
    // The bare key has no place for a number, so the count can't be seen until a translation is
    // loaded.
    EXPECT_EQ(subtitle(c[0]), QStringLiteral("Discord  \u00B7  wh.events"));
    EXPECT_EQ(title(c[2]), QStringLiteral("\u2709  E"));
    EXPECT_EQ(title(c[5]), QStringLiteral("\U0001F517  X"));  // unknown provider: link glyph, own name
    EXPECT_EQ(subtitle(c[5]), QStringLiteral("Matrix  \u00B7  wh.events"));
    EXPECT_EQ(title(c[6]), QStringLiteral("\U0001F517  odd"));  // names match exactly
    EXPECT_EQ(title(c[7]), QStringLiteral("\U0001F517  wh.unnamed"));
    // Without a provider the card reads as Custom, whereas the editor loads such a record as
    // Discord.
    EXPECT_EQ(subtitle(c[7]), QStringLiteral("Custom  \u00B7  wh.events"));
    EXPECT_EQ(c[7]->findChild<QPushButton*>("whStatusDot")->text(), QStringLiteral("\u25CB"));
    EXPECT_TRUE(c[7]->styleSheet().contains("#0a0a16"));
    // This record has no enabled key and still shows the filled dot, in line with the toggle's
    // reading of a gap as on.
    EXPECT_EQ(c[0]->findChild<QPushButton*>("whStatusDot")->text(), QStringLiteral("\u25CF"));
    EXPECT_TRUE(c[0]->styleSheet().contains("#5865F2"));

    // With a translator the count carries its number.
    use_english();
    auto q = page();
    EXPECT_EQ(subtitle(cards(*q)[0]), QStringLiteral("Discord  \u00B7  2 events"));
    // One event takes the singular, so the translation chooses its form by the number.
    EXPECT_EQ(subtitle(cards(*q)[7]), QStringLiteral("Custom  \u00B7  1 event"));

    // A right press on the body does nothing; any press on the dot toggles; a left press edits.
    QTest::mouseClick(cards(*q)[1], Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_TRUE(dialogs.calls.empty());
    QTest::mouseClick(cards(*q)[1]->findChild<QPushButton*>("whStatusDot"), Qt::RightButton);
    // The record had no enabled key, so the right press on the dot has switched it off without
    // opening the editor.
    EXPECT_EQ(stored()[1]["enabled"], false);
    EXPECT_TRUE(dialogs.calls.empty());
    QTest::mouseClick(cards(*q)[1], Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(dialogs.calls_of("dialog").size(), 1u);
    EXPECT_EQ(dialogs.calls_of("dialog")[0].title, "Edit webhook");

    // The stored English names read in the user's language; a name the list doesn't know as stored.
    q.reset();
    // Russian has more plural forms than English: 1 and 0 take different words below. "Custom" is
    // translated for display, while "Matrix", which has no translation, passes through unchanged.
    use_language("ru");
    auto r = page();
    EXPECT_EQ(subtitle(cards(*r)[7]), QStringLiteral("Свой  \u00B7  1 событие"));
    EXPECT_EQ(title(cards(*r)[7]), QStringLiteral("\U0001F517  Вебхук без имени"));
    EXPECT_EQ(subtitle(cards(*r)[5]), QStringLiteral("Matrix  \u00B7  0 событий"));
}

TEST_F(WebhookTabTest, HandEditedSettingsNeverCrashThePage) {
    // A value that isn't an array is treated like an empty list, so the page shows its one
    // placeholder label.
    config->set("webhooks", "not a list");
    auto p = page();
    EXPECT_EQ(layout_widgets_of<QLabel>(p->_cards_layout).size(), 1u);

    config->set("webhooks", Json::array({42, "text", Json{{"name", "No id"}, {"provider", "ntfy"}}, wh("ok", "Fine", "ntfy")}));
    // The store was changed behind the page's back, so the rebuild is called by hand.
    p->_rebuild_cards();
    auto c = cards(*p);
    // Only the two objects get cards; the number and the string are passed over but stay in the
    // store.
    ASSERT_EQ(c.size(), 2u);
    // A record without id cannot be addressed: every click on it says so and changes nothing.
    const Json before = stored();
    c[0]->findChild<QPushButton*>("whStatusDot")->setFocus();
    QTest::mouseClick(c[0]->findChild<QPushButton*>("whStatusDot"), Qt::LeftButton);
    QTest::mouseClick(c[0], Qt::LeftButton, {}, QPoint(5, 5));
    // One message is for the dot, which would toggle, and one for the body, which would edit.
    ASSERT_EQ(dialogs.calls_of("message").size(), 2u);
    EXPECT_EQ(dialogs.calls_of("message")[0].text, "wh.no_id");
    EXPECT_EQ(stored(), before);

    // Changes keep the elements the page cannot show.
    p->_toggle_webhook("ok");
    EXPECT_EQ(stored()[0], 42);
    // The second card is the fourth element of the stored array. A card's position is therefore no
    // index into the settings, and a change has to find its record by id.
    EXPECT_EQ(stored()[3]["enabled"], false);
}

// ---- the editor

class WebhookDialogTest : public testing::PageTest {
protected:
    // The default null record opens the editor for adding; a filled one opens it for editing.
    std::unique_ptr<AddWebhookDialog> dialog(const Json& rec = Json()) {
        return std::make_unique<AddWebhookDialog>(nullptr, rec, ctx);
    }
    // The field set shown, by provider position.
    static int visible_set(AddWebhookDialog& d) {
        // The order has to match the entries of provider_combo, because the result is compared
        // with combo positions.
        QWidget* sets[] = {d._discord_w, d._telegram_w, d._email_w, d._ntfy_w, d._custom_w};
        int shown = -1;
        for (int i = 0; i < 5; ++i) {
            // isHidden looks at the widget's own flag. isVisible would be false for every set
            // here, since most tests never show the dialog.
            if (!sets[i]->isHidden()) {
                // Two sets at once give -2, which no test expects, and none at all gives -1.
                if (shown != -1) return -2;
                shown = i;
            }
        }
        return shown;
    }
};

TEST_F(WebhookDialogTest, BuildsDefaultsAndHidesSecrets) {
    auto d = dialog();
    EXPECT_EQ(d->windowTitle(), "wh.dlg_add");
    EXPECT_EQ(visible_set(*d), 0);
    EXPECT_EQ(d->email_port->value(), 587);
    EXPECT_EQ(d->email_port->minimum(), 1);
    EXPECT_EQ(d->email_port->maximum(), 65535);
    EXPECT_EQ(d->ntfy_url->text(), "https://ntfy.sh");
    EXPECT_EQ(d->custom_method->currentText(), "POST");
    // PasswordEchoOnEdit shows the text while it is being typed and masks it afterwards; the pure
    // secrets below stay masked throughout.
    EXPECT_EQ(d->discord_url->echoMode(), QLineEdit::PasswordEchoOnEdit);
    EXPECT_EQ(d->custom_headers->echoMode(), QLineEdit::PasswordEchoOnEdit);
    for (QLineEdit* secret : {d->tg_token, d->email_pass, d->ntfy_token}) EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    // For a new webhook each call makes a fresh id, so a caller that needs one identity has to
    // fetch the record once and keep it.
    EXPECT_NE(d->get_webhook()["id"], d->get_webhook()["id"]);

    d->provider_combo->setCurrentIndex(4);
    d->custom_url->setText("https://api.example/webhook");
    d->provider_combo->setCurrentIndex(1);
    EXPECT_EQ(visible_set(*d), 1);
    d->provider_combo->setCurrentIndex(4);
    // Changing the provider only hides fields, so what was typed survives a detour through another
    // one.
    EXPECT_EQ(d->custom_url->text(), "https://api.example/webhook");
    // A position beyond the five sets hides them all instead of reading past the end.
    d->_on_provider(7);
    EXPECT_EQ(visible_set(*d), -1);

    // Every service's fields start at the edge of the name field, in the user's language.
    use_language("de");
    auto de = dialog();
    // The dialog has to be shown, because positions are only meaningful once the layouts have run.
    de->show();
    QLineEdit* const firsts[] = {de->discord_url, de->tg_token, de->email_host, de->ntfy_url, de->custom_url};
    for (int i = 0; i < 5; ++i) {
        de->provider_combo->setCurrentIndex(i);
        // Lets the layout settle after the switch, before the positions are read.
        QApplication::processEvents();
        // The fields have different parents, so both are mapped into dialog coordinates before
        // comparing.
        EXPECT_EQ(firsts[i]->mapTo(de.get(), QPoint()).x(), de->name_edit->mapTo(de.get(), QPoint()).x()) << i;
    }
    de->hide();
}

TEST_F(WebhookDialogTest, LoadsRecordsAsStored) {
    // The text names the case in a failure trace, set is the position visible_set must report, and
    // check looks at the loaded fields or the record built from them.
    struct Case {
        const char* what;
        Json record;
        int set;
        std::function<void(AddWebhookDialog&)> check;
    };
    const std::vector<Case> cases = {
        {"ntfy without url takes the default", Json{{"id", "1"}, {"provider", "ntfy"}, {"topic", "t"}}, 3,
         [](AddWebhookDialog& d) { EXPECT_EQ(d.ntfy_url->text(), "https://ntfy.sh"); }},
        {"ntfy with an empty url stays empty", Json{{"id", "1"}, {"provider", "ntfy"}, {"url", ""}}, 3,
         [](AddWebhookDialog& d) { EXPECT_EQ(d.ntfy_url->text(), ""); }},
        {"no provider loads as Discord", Json{{"id", "1"}, {"url", "https://d.example/x"}}, 0,
         [](AddWebhookDialog& d) { EXPECT_EQ(d.discord_url->text(), "https://d.example/x"); }},
        {"custom PUT", Json{{"id", "1"}, {"provider", "Custom"}, {"method", "PUT"}, {"headers", "{}"}}, 4,
         [](AddWebhookDialog& d) {
             EXPECT_EQ(d.custom_method->currentText(), "PUT");
             EXPECT_EQ(d.get_webhook()["method"], "PUT");
         }},
        {"unknown method stays POST", Json{{"id", "1"}, {"provider", "Custom"}, {"method", "put"}}, 4,
         [](AddWebhookDialog& d) { EXPECT_EQ(d.custom_method->currentText(), "POST"); }},
        {"unknown provider: Discord set, nothing filled", Json{{"id", "1"}, {"provider", "Slack"}, {"url", "u"}}, 0,
         [](AddWebhookDialog& d) {
             // The url isn't carried over to the fallback provider. Confirming this dialog as it
             // stands would be refused for its missing fields.
             EXPECT_EQ(d.discord_url->text(), "");
             EXPECT_EQ(d.get_webhook()["provider"], "Discord");
         }},
        {"no events: none ticked, none stored", Json{{"id", "1"}, {"provider", "ntfy"}}, 3,
         [](AddWebhookDialog& d) {
             // A loaded record without events differs from a new webhook, which starts with all
             // eight ticked.
             EXPECT_EQ(d.get_webhook()["events"], Json::array());
             EXPECT_EQ(d.get_webhook()["data_fields"], Json::array());
         }},
        {"mail: port clamped, password kept as typed, user trimmed",
         Json{{"id", "1"}, {"provider", "E-Mail"}, {"smtp_port", 99999}, {"smtp_tls", false}, {"smtp_user", " me@x "},
              {"smtp_pass", " pw "}, {"email_to", "to@x"}},
         2,
         [](AddWebhookDialog& d) {
             const Json r = d.get_webhook();
             // The spin box ends at 65535, so 99999 is cut to that when loaded.
             EXPECT_EQ(r["smtp_port"], 65535);
             EXPECT_EQ(r["smtp_tls"], false);
             EXPECT_EQ(r["smtp_user"], "me@x");
             // Blanks can be part of a password, so it is the one text here that isn't trimmed.
             EXPECT_EQ(r["smtp_pass"], " pw ");
         }},
        {"hand-edited types read as text", Json{{"id", 7}, {"name", 12}, {"provider", "Telegram"}, {"chat_id", -100}}, 1,
         [](AddWebhookDialog& d) {
             EXPECT_EQ(d.tg_chat->text(), "-100");
             // The id comes back as the number it was, not as text; otherwise the edited record
             // would no longer match the stored one.
             EXPECT_EQ(d.get_webhook()["id"], 7);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = dialog(c.record);
        EXPECT_EQ(d->windowTitle(), "wh.dlg_edit");
        EXPECT_EQ(visible_set(*d), c.set);
        c.check(*d);
    }
    // An empty object counts as no record, just like null.
    EXPECT_EQ(dialog(Json::object())->windowTitle(), "wh.dlg_add");
}

TEST_F(WebhookDialogTest, OkChecksTheProvidersRequiredFieldsInOrder) {
    struct Case {
        int provider;
        std::function<void(AddWebhookDialog&)> fill;
        const char* fault;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {0, [](AddWebhookDialog& d) { d.name_edit->setText("   "); }, "wh.dlg_enter_name"},
        {0, [](AddWebhookDialog&) {}, "wh.dlg_url_missing"},
        {0, [](AddWebhookDialog& d) { d.discord_url->setText("u"); }, nullptr},
        {1, [](AddWebhookDialog& d) { d.tg_token->setText("t"); }, "wh.dlg_tg_missing"},
        {1, [](AddWebhookDialog& d) { d.tg_chat->setText("c"); }, "wh.dlg_tg_missing"},
        {2, [](AddWebhookDialog& d) { d.email_to->setText("a@b"); }, nullptr},  // no host needed
        {2, [](AddWebhookDialog& d) { d.email_host->setText("smtp"); }, "wh.dlg_email_missing"},
        {3, [](AddWebhookDialog& d) { d.ntfy_topic->setText("  "); }, "wh.dlg_topic_missing"},
        {4, [](AddWebhookDialog&) {}, "wh.dlg_custom_url_missing"},
        {4, [](AddWebhookDialog& d) { d.custom_url->setText("https://x"); }, nullptr},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The dialog service is shared by all passes, so the box from the previous case has to go
        // before calls are counted.
        dialogs.calls.clear();
        auto d = dialog();
        // Every case starts with a valid name and its provider's defaults, and fill changes only
        // what matters. Just the first case blanks the name again to reach that check.
        d->name_edit->setText("Name");
        d->provider_combo->setCurrentIndex(cases[i].provider);
        cases[i].fill(*d);
        d->_validate();
        if (cases[i].fault) {
            // Rejected is also the value before any check, so the box below is the real evidence.
            // Exactly one appears, even if several fields are missing.
            EXPECT_EQ(d->result(), QDialog::Rejected);
            ASSERT_EQ(dialogs.calls.size(), 1u);
            EXPECT_EQ(dialogs.calls[0].title, "wh.dlg_error");
            EXPECT_EQ(dialogs.calls[0].text, cases[i].fault);
        } else {
            EXPECT_EQ(d->result(), QDialog::Accepted);
            EXPECT_TRUE(dialogs.calls.empty());
        }
    }
}

// ---- the test send

class WebhookSendTest : public WebhookDialogTest {
protected:
    // Presses the test button and waits for the box that ends the test.
    ScriptedDialogService::Call run_test(AddWebhookDialog& d) {
        dialogs.calls.clear();
        d._test_btn->click();
        // Checked straight after the click: the button is locked before the result arrives, so a
        // second test can't be started meanwhile.
        EXPECT_FALSE(d._test_btn->isEnabled());
        EXPECT_EQ(d._test_btn->text(), "wh.dlg_testing");
        // The send ends later, on its own time. The long limit only matters when something hangs,
        // since the wait stops at the first box.
        EXPECT_TRUE(wait_until([&] { return !dialogs.calls.empty(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(d._test_btn->isEnabled());
        EXPECT_EQ(d._test_btn->text(), "wh.dlg_test");
        // A failed EXPECT doesn't leave the function, and back() on an empty list is undefined, so
        // a timeout returns a blank call.
        return dialogs.calls.empty() ? ScriptedDialogService::Call{} : dialogs.calls.back();
    }
};

TEST_F(WebhookSendTest, SendsNtfyDiscordAndCustomToTheServer) {
    test::RecordingHttpServer server;
    auto d = dialog();
    d->name_edit->setText("n");
    d->provider_combo->setCurrentIndex(3);
    // The added slash checks the joining of url and topic: the request has to arrive at /uploads
    // and not at //uploads.
    d->ntfy_url->setText(QString::fromStdString(server.base_url() + "/"));
    d->ntfy_topic->setText("uploads");
    d->ntfy_token->setText("tk_secret");
    auto box = run_test(*d);
    EXPECT_EQ(box.title, "wh.dlg_test_ok");
    EXPECT_EQ(box.text, "wh.dlg_test_ok_msg");
    auto reqs = server.requests_to("/uploads");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tk_secret");
    EXPECT_NE(reqs[0].body.find("test_file.mkv"), std::string::npos);

    d->provider_combo->setCurrentIndex(0);
    d->discord_url->setText(QString::fromStdString(server.base_url() + "/api/webhooks/1"));
    // An answer of 204 without a body counts as success too. The shorter path also matches
    // /api/webhooks/1, so the server compares by prefix.
    server.script("/api/webhooks", test::ScriptedAnswer(204));
    EXPECT_EQ(run_test(*d).title, "wh.dlg_test_ok");
    ASSERT_EQ(server.requests_to("/api/webhooks").size(), 1u);
    EXPECT_EQ(server.requests_to("/api/webhooks")[0].method, "POST");

    d->provider_combo->setCurrentIndex(4);
    d->custom_url->setText(QString::fromStdString(server.base_url() + "/hook"));
    d->custom_method->setCurrentText("GET");
    EXPECT_EQ(run_test(*d).title, "wh.dlg_test_ok");
    ASSERT_EQ(server.requests_to("/hook").size(), 1u);
    EXPECT_EQ(server.requests_to("/hook")[0].method, "GET");
    // With GET the test message isn't sent as a body.
    EXPECT_EQ(server.requests_to("/hook")[0].body, "");

    // Failures come back in a warning box with the dispatcher's text.
    server.script("/hook", test::ScriptedAnswer(500, "down"));
    d->custom_method->setCurrentText("POST");
    box = run_test(*d);
    EXPECT_EQ(box.title, "wh.dlg_test_fail");
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("\u274C HTTP Error 500"))) << box.text.toStdString();
    d->provider_combo->setCurrentIndex(0);
    // The test button skips the checks made by OK: the empty url gets as far as the sender, whose
    // own text comes back instead of wh.dlg_url_missing.
    d->discord_url->clear();
    box = run_test(*d);
    EXPECT_EQ(box.text, QStringLiteral("\u274C Keine Webhook URL."));
    EXPECT_EQ(box.icon, QMessageBox::Warning);
}

TEST_F(WebhookSendTest, SendsMailOverStartTlsAndPlain) {
    // Set before the first send so that the STARTTLS certificate can be verified. The setting is
    // static and therefore holds for the whole process, not just for this dialog.
    HttpClient::set_extra_ca_file(test::shared_test_ca().cert_path().string());
    // The same mail goes out twice, first with STARTTLS and then in plain text, with a login both
    // times.
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls);
        test::SmtpTestServer srv(tls ? "starttls" : "plain", test::free_port(), "mailer@example.test", "pw");
        // Without aiosmtpd the server can't start, so the test is skipped rather than failed.
        if (!srv.ready()) GTEST_SKIP() << "aiosmtpd is not available";
        auto d = dialog();
        d->provider_combo->setCurrentIndex(2);
        d->email_host->setText("127.0.0.1");
        d->email_port->setValue(srv.port());
        d->email_tls->setChecked(tls);
        d->email_user->setText("mailer@example.test");
        d->email_pass->setText("pw");
        d->email_to->setText("ops@example.test");
        // No name was entered here, so a test send doesn't need one although OK does.
        EXPECT_EQ(run_test(*d).title, "wh.dlg_test_ok");
        const Json mail = srv.mail();
        ASSERT_TRUE(mail.is_object());
        EXPECT_EQ(mail["login"], "mailer@example.test");
        // The server reports whether the connection was encrypted, which shows that the checkbox
        // took effect and not only that the mail arrived.
        EXPECT_EQ(mail["tls"], tls);
        EXPECT_NE(mail["data"].get<std::string>().find("Test-Benachrichtigung"), std::string::npos);
    }
    HttpClient::set_extra_ca_file("");
}

TEST_F(WebhookSendTest, AClosedDialogDropsALateResult) {
    test::RecordingHttpServer server;
    // The answer is held back for 800 ms, which leaves time to close the dialog while the request
    // is still under way.
    server.script("/slow", test::ScriptedAnswer(200, "", "text/plain", std::chrono::milliseconds(800)));
    auto d = dialog();
    d->provider_combo->setCurrentIndex(4);
    d->custom_url->setText(QString::fromStdString(server.base_url() + "/slow"));
    d->_test_btn->click();
    // Waits until the request has reached the server; closing earlier might not catch the worker
    // in the middle of its send.
    ASSERT_TRUE(server.wait_for_requests(1));
    d.reset();
    // Closing the dialog doesn't take the worker with it, so the test waits until it has finished
    // and its result could have been handed over.
    ASSERT_TRUE(wait_until([] { return GuiWorkers::running() == 0; }));
    // The condition is never true, so this always waits the full 50 ms, giving a late result the
    // chance to turn up as a box. Its return value doesn't matter.
    wait_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(dialogs.calls.empty());
}

// ---- pictures

TEST_F(WebhookTabTest, Pictures) {
    use_english();
    Json list = Json::array();
    Json a = wh("a1b2c3d4", "Upload alerts", "Discord");
    a["events"] = {"upload_done", "upload_failed", "download_done"};
    Json b = wh("b2c3d4e5", "Ops channel", "Telegram");
    b["events"] = {"vpn_lost"};
    Json c = wh("c3d4e5f6", "Nightly report", "E-Mail");
    // All eight events on a card that is switched off; together with the others, the picture
    // covers counts of one, three, four and eight.
    c["events"] = ALL_EVENTS;
    c["enabled"] = false;
    Json e = wh("d4e5f6a7", "Phone push", "ntfy");
    e["events"] = {"upload_done", "download_done", "disk_critical", "vpn_lost"};
    config->set("webhooks", Json::array({a, b, c, e}));
    auto p = page();
    ASSERT_EQ(cards(*p).size(), 4u);
    testing::save_page_picture(p.get(), QSize(1000, 680), "webhook_page");

    Json edit = wh("c3d4e5f6", "Nightly report", "E-Mail");
    edit["events"] = {"upload_done", "upload_failed", "vpn_lost"};
    edit["data_fields"] = {"filename", "filesize", "status", "timestamp"};
    edit["smtp_host"] = "smtp.example.com";
    edit["smtp_port"] = 587;
    edit["smtp_user"] = "alerts@example.com";
    edit["smtp_pass"] = "secret";
    edit["email_to"] = "me@example.com";
    auto d = std::make_unique<AddWebhookDialog>(nullptr, edit, ctx);
    d->adjustSize();
    testing::gui_app();
    testing::apply_app_style();
    d->show();
    // The window system shows a window some time after show(), so the picture has to wait for the
    // exposure, and then a moment more for painting.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
    QTest::qWait(50);
    // Only checks that the picture was written; its content is not compared here.
    EXPECT_TRUE(std::filesystem::exists(testing::save_screenshot(d.get(), "webhook_dialog")));
}

}  // namespace
}  // namespace nimbex
