// The forum poster page with a real settings store, scripted dialogs and a fake vBulletin board:
// the profile dialog and its login test, the profile list, and the manual post queue with its worker.
#include "src/gui/tabs/poster_tab.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <atomic>
#include <regex>

#include "src/core/logging_manager.h"
#include "src/gui/dialogs/profile_dialog.h"
#include "src/gui/tabs/profile_card.h"
#include "src/utils/sync.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/fake_vbulletin_forum.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
using test::FakeVBulletinForum;
using testing::layout_widgets_of;
using testing::ScriptedDialogService;
using testing::wait_until;

// The id is built from the name, so two templates called Dup also share the id t-Dup. The tests
// pick templates by name only, which is why a list may hold such twins.
Json tpl(const std::string& name, const std::string& content) {
    return Json{{"id", "t-" + name}, {"name", name}, {"format", "BBCode"}, {"content", content}};
}

// The plus in the password is there on purpose. In a URL-encoded form a bare plus decodes to a
// space, so a body that comes back with pw+1 shows that the field was encoded properly on its way
// to the board.
Json upload(const std::string& title = "Big.Movie") {
    return Json{{"title", title}, {"filename", "big.movie.mkv"}, {"password", "pw+1"}, {"header", "h4d3r"}};
}

// The labels, titles and messages of the page are compared as translation keys such as
// poster.no_profiles, because only the picture test switches to English. Texts from the log and
// from the posting engine are compared as real words.
class PosterTest : public testing::PageTest {
protected:
    PosterTest() { forum.start(); }

    // A profile that posts at once: manual, enabled, on the fake board and with a timer of 0, so
    // no anti-spam pause gets in the way. Tests that need something else overwrite or erase single
    // keys of the returned copy.
    Json profile(const std::string& id = "ab12cd34", const std::string& name = "Testboard") const {
        return Json{{"id", id},           {"name", name},          {"engine", "vBulletin"},
                    {"forum_url", forum.board_url("12")}, {"username", "anna"}, {"password", "geheim123"},
                    {"template_name", ""}, {"subject_format", "[REL] {title}"}, {"mode", "manual"},
                    {"anti_spam_timer", 0}, {"enabled", true},       {"last_post", ""}};
    }
    // Builds the page with a pause that records the requested seconds instead of sleeping them.
    // The callback uses the fixture's members, so the page and its workers must end before the
    // fixture does; the tests keep the page in a local variable for that.
    std::unique_ptr<PosterTab> page() {
        auto p = std::make_unique<PosterTab>(ctx);
        p->set_post_sleeper([this](double s) {
            waits.push_back(s);
            // The pointer is read when the pause begins, not when the page is built, so a test can
            // put in a new event between two posts. Without an event the answer is true at once
            // and the post goes on. With one the worker blocks until the event is set, for 60
            // seconds at most.
            return !hold || hold->wait_for(60s);
        });
        return p;
    }
    // Reads the settings store and not the page, so a check on it shows what was really saved. A
    // missing key gives a null value instead of an empty list.
    Json stored() const { return config->get("forum_profiles", Json()); }
    static std::vector<ProfileCard*> cards(PosterTab& p) { return layout_widgets_of<ProfileCard>(p._cards_layout); }
    // QLabel derives from QFrame, so a search for frames also finds the label shown for an empty
    // queue. The object name filter keeps the result to real queue cards, in layout order.
    static std::vector<QFrame*> queue_cards(PosterTab& p) {
        std::vector<QFrame*> out;
        for (QFrame* f : layout_widgets_of<QFrame>(p._queue_layout))
            if (f->objectName().startsWith("queueCard_")) out.push_back(f);
        return out;
    }
    // The label must exist on the card: findChild gives a null pointer for an unknown name, and
    // text() is called on it unchecked. Tests that expect a missing label use findChild
    // themselves.
    static QString line(QFrame* card, const char* name) { return card->findChild<QLabel*>(name)->text(); }
    // Waits for the worker count and for the page's own count of running posts, so the queue is
    // looked at only when both are done with the post. A failed ASSERT leaves just this helper;
    // the calling test is marked as failed but runs on.
    static void wait_posts(PosterTab& p) {
        ASSERT_TRUE(wait_until([&] { return GuiWorkers::running() == 0 && p._posts_running() == 0; }, 30s));
    }

    FakeVBulletinForum forum;
    std::vector<double> waits;  // touched by the worker only while the GUI thread waits
    // Null means that pauses end at once. The worker reads this pointer, so it may be replaced
    // only while no post runs, either before the first one or after wait_posts().
    std::shared_ptr<Event> hold;
};

// ---- profile dialog

using Fill = std::function<void(ProfileDialog&)>;

// Presses Save without running the dialog's event loop. A refused save gives a null value and not
// a half-filled profile, so callers that read fields from the result rely on the save being
// accepted.
Json saved_profile(ProfileDialog& d, const Fill& fill = {}) {
    if (fill) fill(d);
    d._on_save();
    return d.result() == QDialog::Accepted ? d.get_profile() : Json();
}

// Covers the defaults of an empty dialog and then the clean-up at saving: blanks around the name,
// address and user are cut off, while those around the password stay, since they may belong to it.
TEST_F(PosterTest, NewProfileStartsOnTheWorkingEngineAndSavesTwelveFields) {
    ProfileDialog d(nullptr, Json(), Json::array({tpl("A", "a"), tpl("B", "b")}), ctx);
    EXPECT_EQ(d.windowTitle(), "poster.dlg_new");
    EXPECT_EQ(d.engine_combo->currentText(), "vBulletin");
    EXPECT_EQ(d.engine_combo->count(), 5);
    EXPECT_EQ(d.mode_combo->currentData().toString(), "auto");
    EXPECT_EQ(d.mode_combo->currentText(), "poster.mode_auto");
    EXPECT_EQ(d.timer_spin->value(), 30);
    EXPECT_EQ(d.timer_spin->maximum(), 600);
    EXPECT_EQ(d.subject_edit->text(), "{filename}");
    // Two templates plus the default entry in front of them. That makes A entry 1 and B entry 2,
    // so choosing index 2 further down must save B.
    EXPECT_EQ(d.template_combo->count(), 3);
    EXPECT_EQ(d.pass_edit->echoMode(), QLineEdit::Password);

    const Json p = saved_profile(d, [](ProfileDialog& d) {
        d.name_edit->setText(" Board ");
        d.url_edit->setText(" https://f.example/forumdisplay.php?f=3 ");
        d.user_edit->setText(" anna ");
        d.pass_edit->setText(" pw ");
        d.subject_edit->setText("   ");
        d.template_combo->setCurrentIndex(2);
    });
    // The keys are compared in sequence, not as a set. The expected order is not alphabetical, so
    // this also relies on Json keeping the order in which the fields were inserted.
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "engine", "forum_url", "username", "password",
                                              "template_name", "subject_format", "mode", "anti_spam_timer", "enabled",
                                              "last_post"}));
    EXPECT_TRUE(std::regex_match(p["id"].get<std::string>(), std::regex("[0-9a-f]{8}")));
    EXPECT_EQ(p["name"], "Board");
    EXPECT_EQ(p["forum_url"], "https://f.example/forumdisplay.php?f=3");
    EXPECT_EQ(p["username"], "anna");
    EXPECT_EQ(p["password"], " pw ");
    EXPECT_EQ(p["template_name"], "B");
    EXPECT_EQ(p["subject_format"], "{filename}");
    EXPECT_EQ(p["enabled"], true);
    EXPECT_EQ(p["last_post"], "");
    // For a new profile each call of get_profile() makes another id. Code that needs the id must
    // call it once and keep the result, as a second call would describe a different profile.
    EXPECT_NE(d.get_profile()["id"], d.get_profile()["id"]);
}

// Each case puts a few odd values into a good profile, opens it and saves without touching a
// field. Differences between the stored and the saved value therefore come from loading and saving
// alone.
TEST_F(PosterTest, EditingLoadsStoredValuesTheWayThePostingCodeReadsThem) {
    struct Case {
        const char* what;
        Json changes;  // merged into a stored profile
        std::function<void(ProfileDialog&, const Json& saved)> check;
    };
    // Behind the default entry at 0 the combo box holds A at 1, the two Dup templates at 2 and 3,
    // and the nameless one, listed as ?. Index 2 in the duplicate case is therefore the first Dup.
    const Json templates = Json::array({tpl("A", "a"), tpl("Dup", "1"), tpl("Dup", "2"), Json{{"content", "x"}}});
    const std::vector<Case> cases = {
        {"unchanged keeps id, enabled and last_post", Json{{"enabled", false}, {"last_post", "01.02.2026 10:00"}},
         [](ProfileDialog& d, const Json& s) {
             EXPECT_EQ(d.url_edit->cursorPosition(), 0);  // a long address shows its start
             EXPECT_EQ(s["id"], "ab12cd34");
             EXPECT_EQ(s["enabled"], false);
             EXPECT_EQ(s["last_post"], "01.02.2026 10:00");
         }},
        {"legacy mode label", Json{{"mode", "Manuell"}},
         [](ProfileDialog& d, const Json& s) {
             // The stored label Manuell must select the manual entry, and the save then writes the
             // id manual in its place. A value that is neither id nor label ends as disabled, so
             // an unreadable mode does not start posting by itself.
             EXPECT_EQ(d.mode_combo->currentIndex(), 1);
             EXPECT_EQ(s["mode"], "manual");
         }},
        {"mode neither id nor label", Json{{"mode", "sometimes"}}, [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["mode"], "disabled"); }},
        {"other known engine kept", Json{{"engine", "XenForo"}}, [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["engine"], "XenForo"); }},
        {"unknown engine loads as vBulletin", Json{{"engine", "Joomla"}},
         [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["engine"], "vBulletin"); }},
        {"stored empty subject stays empty on screen", Json{{"subject_format", ""}},
         [](ProfileDialog& d, const Json& s) {
             EXPECT_EQ(d.subject_edit->text(), "");
             // The empty field is shown as it is stored, but saving turns it into {filename}. That
             // matters because a stored empty subject is posted as an empty one: opening such a
             // profile and pressing Save changes what it posts.
             EXPECT_EQ(s["subject_format"], "{filename}");
         }},
        {"timer above the range", Json{{"anti_spam_timer", 900}}, [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["anti_spam_timer"], 600); }},
        {"negative timer", Json{{"anti_spam_timer", -5}}, [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["anti_spam_timer"], 0); }},
        {"timer of the wrong type", Json{{"anti_spam_timer", "45"}}, [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["anti_spam_timer"], 30); }},
        {"deleted template", Json{{"template_name", "Gone"}}, [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["template_name"], ""); }},
        {"duplicate names pick the first", Json{{"template_name", "Dup"}},
         [](ProfileDialog& d, const Json& s) {
             EXPECT_EQ(d.template_combo->currentIndex(), 2);
             EXPECT_EQ(s["template_name"], "Dup");
         }},
        {"nameless template listed as ?", Json{{"template_name", "?"}}, [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["template_name"], "?"); }},
        {"name equal to the default entry", Json{{"template_name", "poster.dlg_default_tpl"}},
         [](ProfileDialog&, const Json& s) { EXPECT_EQ(s["template_name"], ""); }},
    };
    // The timer cases show two different rules. Numbers are clamped to the range, so 900 becomes
    // 600 and -5 becomes 0, while the text "45" is not converted and gives the default of 30.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json p = profile();
        p.update(c.changes);
        ProfileDialog d(nullptr, p, templates, ctx);
        EXPECT_EQ(d.windowTitle(), "poster.dlg_edit");
        // The save runs before the body of the check, since it is an argument of the call. What a
        // check reads from the dialog is thus its state after saving.
        c.check(d, saved_profile(d));
    }
    // A stored profile without a mode loads as disabled, unlike a new one, which starts on auto.
    // The other gaps get the defaults of a new profile, and a template list that is null leaves
    // only the default entry.
    Json bare = Json{{"id", "x1"}, {"name", "N"}, {"forum_url", "u"}};
    ProfileDialog d(nullptr, bare, Json(), ctx);
    const Json s = saved_profile(d);
    EXPECT_EQ(s["engine"], "vBulletin");
    EXPECT_EQ(s["mode"], "disabled");
    EXPECT_EQ(s["anti_spam_timer"], 30);
    EXPECT_EQ(s["subject_format"], "{filename}");
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(d.template_combo->count(), 1);
}

// The name is tested before the address and the first fault ends the save. With both fields blank
// only the name is reported, so there is exactly one message box.
TEST_F(PosterTest, SaveNeedsNameThenAddress) {
    const std::vector<std::tuple<QString, QString, const char*>> cases = {
        {"  ", "", "poster.dlg_enter_name"}, {"  ", "u", "poster.dlg_enter_name"}, {"N", " ", "poster.dlg_enter_url"}, {"N", "u", nullptr}};
    for (const auto& [name, url, fault] : cases) {
        dialogs.calls.clear();
        ProfileDialog d(nullptr, Json(), Json(), ctx);
        d.name_edit->setText(name);
        d.url_edit->setText(url);
        d._on_save();
        if (fault) {
            // Rejected is also the result of a dialog that has not been closed yet. The check
            // therefore means that the save did not go through, not that the dialog was cancelled.
            EXPECT_EQ(d.result(), QDialog::Rejected);
            ASSERT_EQ(dialogs.calls.size(), 1u);
            EXPECT_EQ(dialogs.calls[0].title, "poster.dlg_error");
            EXPECT_EQ(dialogs.calls[0].text, fault);
        } else {
            EXPECT_EQ(d.result(), QDialog::Accepted);
            EXPECT_TRUE(dialogs.calls.empty());
        }
    }
}

TEST_F(PosterTest, ConnectionTestShowsTheEnginesAnswer) {
    // Runs one connection test to its end and returns the message box it led to. The old calls are
    // cleared first, so the wait ends on the box of this run and not on an earlier one.
    auto run = [&](ProfileDialog& d) {
        dialogs.calls.clear();
        d._test_btn->click();
        // The label is looked at only while the button is still disabled, so a test that is
        // already over at this point is accepted too. The checks after the wait make sure the
        // button comes back with its normal text in either case.
        if (!d._test_btn->isEnabled()) {
            EXPECT_EQ(d._test_btn->text(), "poster.dlg_testing");
        }
        EXPECT_TRUE(wait_until([&] { return !dialogs.calls.empty(); }, 30s));
        EXPECT_TRUE(d._test_btn->isEnabled());
        EXPECT_EQ(d._test_btn->text(), "poster.dlg_test");
        // After a timeout the list is empty and back() on it would be undefined behaviour. An
        // empty call is returned instead, and the comparisons in the test then fail in the normal
        // way.
        return dialogs.calls.empty() ? ScriptedDialogService::Call{} : dialogs.calls.back();
    };
    ProfileDialog d(nullptr, profile(), Json(), ctx);
    auto box = run(d);
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.title, "poster.dlg_conn_ok");
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("\u2705 Eingeloggt als 'anna' (Charset: "))) << box.text.toStdString();

    forum.set_login(FakeVBulletinForum::Login::Invalid);
    box = run(d);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, "poster.dlg_conn_fail");
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("\u274C Login fehlgeschlagen"))) << box.text.toStdString();

    // The engine can be chosen in the dialog but has no implementation behind the test, so the
    // answer must come without contacting the board. The unchanged request count proves that.
    const size_t before = forum.requests().size();
    d.engine_combo->setCurrentText("XenForo");
    EXPECT_EQ(run(d).text, QStringLiteral("\u274C Unknown forum engine: XenForo"));
    EXPECT_EQ(forum.requests().size(), before);

    // Missing fields: a warning and no test. A password of blanks counts as given.
    for (QLineEdit* field : {d.url_edit, d.user_edit, d.pass_edit}) {
        ProfileDialog e(nullptr, profile(), Json(), ctx);
        // The loop takes its fields from the first dialog and uses them for their object names
        // only. The matching field is looked up in a fresh dialog, which is back on vBulletin and
        // has its other fields filled.
        QLineEdit* same = e.findChild<QLineEdit*>(field->objectName());
        same->setText("   ");
        dialogs.calls.clear();
        e._test_btn->click();
        if (field == d.pass_edit) {
            // A disabled button shows that the test has started. Its message is awaited before the
            // loop goes on, so that it cannot turn up among the calls of a later check.
            EXPECT_FALSE(e._test_btn->isEnabled());
            ASSERT_TRUE(wait_until([&] { return !dialogs.calls.empty(); }, 30s));
        } else {
            ASSERT_EQ(dialogs.calls.size(), 1u);
            EXPECT_EQ(dialogs.calls[0].text, "poster.dlg_fields_required");
            EXPECT_TRUE(e._test_btn->isEnabled());
        }
    }
}

TEST_F(PosterTest, ADialogClosedDuringAStalledTestDropsTheResult) {
    FakeVBulletinForum slow;
    // The answer comes only once the dialog is gone.
    auto answer = std::make_shared<Event>();
    // The handler runs on a thread of the server and holds its own reference to the event. The
    // limit of 60 seconds keeps a failed test from blocking that thread for good.
    slow.get("/stall/index.php", [answer](const httplib::Request&, httplib::Response& res) {
        answer->wait_for(60s);
        res.set_content("<html></html>", "text/html");
    });
    slow.start();
    auto d = std::make_unique<ProfileDialog>(nullptr, profile(), Json(), ctx);
    d->url_edit->setText(QString::fromStdString(slow.origin() + "/stall/forumdisplay.php?f=1"));
    d->_test_btn->click();
    // The request must have reached the server before the dialog is destroyed. Otherwise the
    // dialog could go away before its test was under way, and the check would prove nothing about
    // a late answer.
    ASSERT_TRUE(wait_until([&] { return !slow.requests().empty(); }));
    d.reset();
    answer->set();
    ASSERT_TRUE(wait_until([] { return GuiWorkers::running() == 0; }, 30s));
    // The condition is never true, so this simply waits 50 ms. It gives a result that was still on
    // its way the chance to open a box, which the next line would then notice.
    wait_until([] { return false; }, 50ms);
    EXPECT_TRUE(dialogs.calls.empty());
}

// ---- profile list

TEST_F(PosterTest, ListAddsTogglesDeletesAndEditsInPlace) {
    auto p = page();
    ASSERT_EQ(layout_widgets_of<QLabel>(p->_cards_layout).size(), 1u);
    EXPECT_EQ(layout_widgets_of<QLabel>(p->_cards_layout)[0]->text(), "poster.no_profiles");

    log_capture_start();
    // Two profiles share the name Forum1, which is allowed because profiles are told apart by id.
    // Each script answers one dialog, and the fourth dialog below is cancelled, so four dialogs
    // leave three profiles.
    for (const char* name : {"Forum1", "Forum2", "Forum1"}) {
        dialogs.dialog_scripts.push_back([name](QDialog* dlg) {
            auto* d = qobject_cast<ProfileDialog*>(dlg);
            d->name_edit->setText(name);
            d->url_edit->setText("https://f.example/forumdisplay.php?f=1");
            d->_on_save();
            return d->result();
        });
        p->_add_profile();
    }
    dialogs.dialog_scripts.push_back([](QDialog*) { return int(QDialog::Rejected); });
    p->_add_profile();
    EXPECT_NE(log_capture_take().find("Forum profile 'Forum1' (vBulletin) added."), std::string::npos);
    ASSERT_EQ(stored().size(), 3u);
    ASSERT_EQ(cards(*p).size(), 3u);

    // Toggle without `enabled`, twice.
    Json list = stored();
    // A profile without the flag counts as enabled, so the first toggle writes false and the
    // second true. The store is changed behind the page's back here, and the toggle must still
    // work on the current list.
    list[1].erase("enabled");
    config->set("forum_profiles", list);
    const QString id1 = QString::fromStdString(list[1]["id"]);
    p->_toggle_profile(id1);
    EXPECT_EQ(stored()[1]["enabled"], false);
    p->_toggle_profile(id1);
    EXPECT_EQ(stored()[1]["enabled"], true);
    std::string log = log_capture_take();
    EXPECT_NE(log.find("Forum profile 'Forum2' poster.toggle_disabled."), std::string::npos) << log;
    EXPECT_NE(log.find("Forum profile 'Forum2' poster.toggle_enabled."), std::string::npos) << log;

    // An edit keeps its place; a last_post written while the dialog was open survives, in the
    // edited profile and in the others.
    const QString id0 = QString::fromStdString(list[0]["id"]);
    dialogs.dialog_scripts.push_back([&](QDialog* dlg) {
        Json now = config->get("forum_profiles");
        now[1]["last_post"] = "05.05.2026 12:00";
        now[1]["extra"] = "kept";
        now[0]["last_post"] = "05.05.2026 12:01";
        config->set("forum_profiles", now);
        auto* d = qobject_cast<ProfileDialog*>(dlg);
        d->name_edit->setText("Renamed");
        d->_on_save();
        return d->result();
    });
    // The dialog was filled before its script changed the store, so it still holds an empty
    // last_post. The page has to take that field from the store as it is after the dialog closes,
    // and replace only this record in the current list; writing back its earlier copy would lose
    // both times.
    p->_edit_profile(id1);
    EXPECT_EQ(stored()[1]["name"], "Renamed");
    EXPECT_EQ(stored()[1]["id"], id1.toStdString());
    EXPECT_EQ(stored()[1]["last_post"], "05.05.2026 12:00");
    EXPECT_FALSE(stored()[1].contains("extra"));  // the dialog writes its twelve fields only
    EXPECT_EQ(stored()[0]["last_post"], "05.05.2026 12:01");
    EXPECT_EQ(cards(*p)[1]->findChild<QLabel*>("profileName")->text(), "Renamed");
    EXPECT_NE(log_capture_take().find("Forum profile 'Renamed' updated."), std::string::npos);

    // Delete: No keeps; Yes removes every record with that id.
    list = stored();
    // Gives the third profile the id of the first. Deleting that id must then remove both records
    // and leave one out of three, the renamed profile.
    list[2]["id"] = list[0]["id"];
    config->set("forum_profiles", list);
    // The answers are used up in order: the first delete is declined and must change nothing, the
    // second is confirmed.
    dialogs.buttons = {QMessageBox::No, QMessageBox::Yes};
    p->_delete_profile(id0);
    EXPECT_EQ(stored().size(), 3u);
    p->_delete_profile(id0);
    log = log_capture_take();
    log_capture_stop();
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["name"], "Renamed");
    EXPECT_EQ(dialogs.calls_of("message").back().text, "poster.delete_confirm");
    EXPECT_NE(log.find("Forum profile 'Forum1' deleted."), std::string::npos);
    EXPECT_EQ(cards(*p).size(), 1u);
}

TEST_F(PosterTest, FiltersAndCardsReadHandEditedProfiles) {
    const std::string long_url = "https://forum.example.org/board/forumdisplay.php?f=";
    // The card shows at most 50 characters of the address. At 51 this one is just over the limit,
    // so the expected text is its first 50 characters and an ellipsis.
    ASSERT_EQ(long_url.size(), 51u);
    config->set("forum_profiles",
                Json::array({Json{{"id", "m1"}, {"name", "Legacy"}, {"mode", "Manuell"}},
                             Json{{"id", "m2"}, {"name", "Off"}, {"mode", "manual"}, {"enabled", false}},
                             Json{{"id", "m3"}, {"name", "NoFlag"}, {"mode", "manual"}, {"engine", "Joomla"},
                                  {"forum_url", long_url}, {"last_post", "01.01.2026 08:00"}},
                             Json{{"id", "a 1"}, {"name", "Auto"}, {"mode", "Automatisch"}, {"enabled", 1}},
                             Json{{"id", "d1"}, {"name", "Dis"}, {"mode", "disabled"}},
                             Json{{"name", "NoId"}},
                             "junk", 7}));
    auto p = page();
    auto names = [](const Json& l) {
        std::vector<std::string> out;
        for (const auto& r : l) out.push_back(r["name"]);
        return out;
    };
    // Off is left out because its flag is false, while NoFlag counts as enabled without one. NoId
    // has no mode and so appears in neither list, and the two entries that are not objects are
    // passed over.
    EXPECT_EQ(names(p->get_manual_profiles()), (std::vector<std::string>{"Legacy", "NoFlag"}));
    EXPECT_EQ(names(p->get_auto_profiles()), (std::vector<std::string>{"Auto"}));

    auto c = cards(*p);
    // Eight entries give six cards: disabled profiles are shown as well, but the text and the
    // number have no card.
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0]->findChild<QLabel*>("profileBadge")->text(), QStringLiteral("\U0001F4CB poster.mode_manual"));
    EXPECT_EQ(c[1]->findChild<QPushButton*>("profileDot")->text(), QStringLiteral("\u25CB"));
    EXPECT_EQ(c[2]->findChild<QLabel*>("profileIcon")->text(), QStringLiteral("\U0001F4DD"));
    EXPECT_EQ(c[2]->findChild<QLabel*>("profileSub")->text(),
              QStringLiteral("Joomla  \u2022  ") + QString::fromStdString(long_url.substr(0, 50)) + QStringLiteral("\u2026"));
    EXPECT_EQ(c[2]->findChild<QLabel*>("profileLastPost")->text(), QStringLiteral("\U0001F4C5 01.01.2026 08:00"));
    EXPECT_EQ(c[0]->findChild<QLabel*>("profileLastPost"), nullptr);
    // A blank in the id becomes an underscore in the object name, and a profile without an id gets
    // x.
    EXPECT_EQ(c[3]->objectName(), "profileCard_a_1");
    EXPECT_EQ(c[3]->findChild<QLabel*>("profileBadge")->text(), QStringLiteral("\U0001F916 poster.mode_auto"));
    EXPECT_EQ(c[4]->findChild<QLabel*>("profileBadge")->text(), QStringLiteral("\u23F8 poster.mode_disabled"));
    EXPECT_EQ(c[5]->objectName(), "profileCard_x");

    // The sanitised name is for the style sheet only: the callbacks get the id as stored.
    c[3]->findChild<QPushButton*>("profileDot")->click();
    // The number 1 counted as enabled, so the toggle writes false. The record is found by its
    // stored id "a 1", not by the name with the underscore.
    EXPECT_EQ(stored()[3]["enabled"], false);
    EXPECT_EQ(stored()[6], "junk");  // what the page cannot show stays
    // A right press opens nothing; a left press edits; a profile without id only says so.
    QTest::mouseClick(c[0], Qt::RightButton, {}, QPoint(60, 10));
    EXPECT_TRUE(dialogs.calls.empty());
    QTest::mouseClick(c[0], Qt::LeftButton, {}, QPoint(60, 10));
    ASSERT_EQ(dialogs.calls_of("dialog").size(), 1u);
    c[5]->findChild<QPushButton*>("profileDeleteBtn")->click();
    EXPECT_EQ(dialogs.calls_of("message").back().text, "poster.no_id");
    EXPECT_EQ(stored().size(), 8u);

    // An object or a number where a list belongs is treated like an empty list. The page has to
    // survive this, as the settings can be edited by hand.
    config->set("forum_profiles", Json{{"not", "a list"}});
    config->set("posting_templates", 5);
    p->_rebuild_cards();
    EXPECT_EQ(cards(*p).size(), 0u);
    EXPECT_TRUE(p->get_manual_profiles().empty());
    EXPECT_TRUE(p->_get_templates().empty());
}

// ---- manual post queue

TEST_F(PosterTest, QueueCardsFollowTheQueue) {
    auto p = page();
    log_capture_start();
    Json nameless = profile();
    nameless.erase("name");
    p->add_to_queue(upload("Show.S01"), profile("b1", "Board A"));
    p->add_to_queue(upload("Second"), nameless);
    // Even an empty upload for an empty profile is queued. Each missing text is shown as a
    // question mark, including the engine, which the nameless profile above still has.
    p->add_to_queue(Json::object(), Json::object());
    const std::string log = log_capture_take();
    log_capture_stop();
    EXPECT_NE(log.find("Post queued: 'Show.S01' \u2192 Board A"), std::string::npos) << log;
    EXPECT_NE(log.find("Post queued: 'Second' \u2192 ?"), std::string::npos) << log;
    auto c = queue_cards(*p);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(line(c[0], "queueTitle"), QStringLiteral("\U0001F4C4 Show.S01"));
    EXPECT_EQ(line(c[0], "queueTarget"), QStringLiteral("\u2192 Board A (vBulletin)"));
    EXPECT_EQ(line(c[1], "queueTarget"), QStringLiteral("\u2192 ? (vBulletin)"));
    EXPECT_EQ(line(c[2], "queueTitle"), QStringLiteral("\U0001F4C4 ?"));
    EXPECT_EQ(line(c[2], "queueTarget"), QStringLiteral("\u2192 ? (?)"));

    // Deleting the middle card moves the last one up, and the names are numbered anew from 0. A
    // card's number is its present position and must not be kept as the identity of an item.
    c[1]->findChild<QPushButton*>("queueDeleteBtn")->click();
    c = queue_cards(*p);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]->objectName(), "queueCard_0");
    EXPECT_EQ(c[1]->objectName(), "queueCard_1");
    EXPECT_EQ(line(c[1], "queueTitle"), QStringLiteral("\U0001F4C4 ?"));
    // Two items are left, so 2 is one past the end and must be ignored. The two removals after it
    // both use 0, because the second item moves up after the first is gone.
    p->_remove_from_queue(2);
    EXPECT_EQ(p->_queue().size(), 2u);
    p->_remove_from_queue(0);
    p->_remove_from_queue(0);
    ASSERT_EQ(layout_widgets_of<QLabel>(p->_queue_layout).size(), 1u);
    EXPECT_EQ(layout_widgets_of<QLabel>(p->_queue_layout)[0]->text(), "poster.no_queue");
}

TEST_F(PosterTest, APostedItemLeavesTheQueueAndNothingIsStored) {
    config->set("forum_profiles", Json::array({profile()}));
    config->set("posting_templates", Json::array({tpl("A", "Body {title} {password}")}));
    auto p = page();
    p->add_to_queue(upload(), profile());
    p->add_to_queue(upload("Other"), profile());
    log_capture_start();
    queue_cards(*p)[0]->findChild<QPushButton*>("queuePostBtn")->click();
    wait_posts(*p);
    const std::string log = log_capture_take();
    log_capture_stop();
    EXPECT_NE(log.find("Manual post: \u2705 Thread posted \u2192 " + forum.base_url() + "/showthread.php"),
              std::string::npos)
        << log;
    // The account password of the profile must not reach the log. The password in the message body
    // is a different one, that of the upload.
    EXPECT_EQ(log.find("geheim123"), std::string::npos);
    EXPECT_EQ(forum.posted_field("subject"), "[REL] Big.Movie");
    EXPECT_EQ(forum.posted_field("message"), "Body Big.Movie pw+1");
    ASSERT_EQ(p->_queue().size(), 1u);
    EXPECT_EQ(p->_queue()[0].upload["title"], "Other");
    EXPECT_EQ(queue_cards(*p).size(), 1u);
    EXPECT_EQ(stored(), Json::array({profile()}));  // a manual post writes no last_post
    // With a timer of 0 the pause is skipped altogether; it is not called with zero seconds.
    EXPECT_TRUE(waits.empty());
}

TEST_F(PosterTest, TemplateAndSubjectComeFromTheProfileAndTheStore) {
    struct Case {
        const char* what;
        Json templates;
        Json profile_changes;
        std::string body;
        std::string subject;
    };
    // The body comes from the template with the profile's name if that has content, else from the
    // first template. In the second case B matches but is empty, so A's text is sent. A missing
    // subject format falls back to the file name, whereas a stored empty one is kept and posts an
    // empty subject.
    const std::vector<Case> cases = {
        {"name match", Json::array({tpl("A", "a:{title}"), tpl("B", "b:{title}")}), Json{{"template_name", "B"}},
         "b:Big.Movie", "[REL] Big.Movie"},
        {"empty content gives the first", Json::array({tpl("A", "a"), tpl("B", "")}), Json{{"template_name", "B"}}, "a",
         "[REL] Big.Movie"},
        {"no match gives the first", Json::array({tpl("A", "a"), tpl("B", "b")}), Json{{"template_name", "Gone"}}, "a",
         "[REL] Big.Movie"},
        {"an empty name matches the default entry", Json::array({tpl("A", "a"), tpl("", "nameless")}),
         Json{{"template_name", ""}}, "nameless", "[REL] Big.Movie"},
        {"subject missing", Json::array({tpl("A", "a")}), Json{{"subject_format", nullptr}}, "a", "big.movie.mkv"},
        {"subject stored empty", Json::array({tpl("A", "a")}), Json{{"subject_format", ""}}, "a", ""},
    };
    auto p = page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config->set("posting_templates", c.templates);
        Json prof = profile();
        prof.update(c.profile_changes);
        // Merging can overwrite a key but not remove it, so a null in the table stands for a field
        // that is to be missing.
        if (prof["subject_format"].is_null()) prof.erase("subject_format");
        p->add_to_queue(upload(), prof);
        p->_post_from_queue(static_cast<int>(p->_queue().size()) - 1);
        wait_posts(*p);
        EXPECT_EQ(forum.posted_field("message"), c.body);
        EXPECT_EQ(forum.posted_field("subject"), c.subject);
    }
    EXPECT_TRUE(p->_queue().empty());

    // No templates at all: an empty body goes out.
    config->set("posting_templates", Json::array());
    p->add_to_queue(upload(), profile());
    p->_post_from_queue(0);
    wait_posts(*p);
    EXPECT_EQ(forum.posted_field("message"), "");
}

TEST_F(PosterTest, AntiSpamWaitIsTheProfilesOrThirtySeconds) {
    auto p = page();
    Json missing = profile();
    missing.erase("anti_spam_timer");
    log_capture_start();
    p->add_to_queue(upload(), missing);
    p->_post_from_queue(0);
    wait_posts(*p);
    EXPECT_EQ(waits, std::vector<double>{30});
    EXPECT_NE(log_capture_take().find("Manual post: Waiting 30s (anti-spam)..."), std::string::npos);
    p->add_to_queue(upload(), profile());
    p->_post_from_queue(0);
    wait_posts(*p);
    // The list still holds only the 30 of the first post, so the second one, with its timer of 0,
    // added no pause. The log text taken next covers the second post alone, as taking it empties
    // the capture.
    EXPECT_EQ(waits, std::vector<double>{30});
    EXPECT_EQ(log_capture_take().find("Waiting"), std::string::npos);
    log_capture_stop();
    EXPECT_TRUE(p->_queue().empty());
}

// The column for the pause shows how far a post came, since the login is done first, then the
// pause, then the post. A refused login therefore has no pause, while a refused post has one. An
// answer without a thread address keeps the item too, although the thread may exist.
TEST_F(PosterTest, FailuresKeepTheItemAndSayWhyInTheLog) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Json profile_changes;
        std::string level;
        std::string message;
        bool waited;
    };
    const std::vector<Case> cases = {
        {"refused login", [&] { forum.set_login(FakeVBulletinForum::Login::Invalid); }, Json::object(),
         "[WARNING ]", "Manual post: Login failed \u2014 Login fehlgeschlagen", false},
        {"refused post", [&] { forum.set_answer(FakeVBulletinForum::Answer::ErrorBox); }, Json::object(), "[WARNING ]",
         "Manual post: \u274C Forum-Fehler: Titel zu kurz", true},
        {"post without thread address", [&] { forum.set_answer(FakeVBulletinForum::Answer::LongWithoutAddress); },
         Json::object(), "[WARNING ]", "Manual post: \u274C Thread wahrscheinlich erstellt (keine URL extrahiert).", true},
        {"unknown engine", [] {}, Json{{"engine", "XenForo"}}, "[ERROR   ]",
         "Manual post error: Unknown forum engine: XenForo", false},
    };
    auto p = page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The board is shared by all cases, so its answers are set back to success before each
        // one. Otherwise the refused login of the first case would also decide the later ones.
        forum.set_login(FakeVBulletinForum::Login::Ok);
        forum.set_answer(FakeVBulletinForum::Answer::MetaRefresh);
        c.arrange();
        Json prof = profile();
        prof["anti_spam_timer"] = 5;
        prof.update(c.profile_changes);
        waits.clear();
        const size_t requests_before = forum.requests().size();
        p->add_to_queue(upload(), prof);
        log_capture_start();
        p->_post_from_queue(0);
        wait_posts(*p);
        const std::string log = log_capture_take();
        log_capture_stop();
        const size_t at = log.find(c.message);
        ASSERT_NE(at, std::string::npos) << log;
        const size_t line_start = log.rfind('\n', at);
        EXPECT_NE(log.substr(line_start == std::string::npos ? 0 : line_start, at).find(c.level), std::string::npos) << log;
        EXPECT_EQ(!waits.empty(), c.waited);
        if (std::string(c.what) == "unknown engine") {
            EXPECT_EQ(forum.requests().size(), requests_before);
        }
        ASSERT_EQ(p->_queue().size(), 1u);
        EXPECT_TRUE(queue_cards(*p)[0]->findChild<QPushButton*>("queuePostBtn")->isEnabled());  // may be pressed again
        // The failed item has to go before the next case, which posts index 0 and expects a queue
        // of one.
        p->_remove_from_queue(0);
    }
}

TEST_F(PosterTest, CompletionFindsItsItemByIdentityAndOnePressPostsOnce) {
    Json waiting = profile();
    // Any timer above 0 makes the worker call the pause, where the event holds it. The length does
    // not matter, as nothing really sleeps.
    waiting["anti_spam_timer"] = 1;
    hold = std::make_shared<Event>();
    auto p = page();
    p->add_to_queue(upload("First"), profile());
    p->add_to_queue(upload("Second"), waiting);
    p->add_to_queue(upload("Third"), profile());

    QPushButton* second_btn = queue_cards(*p)[1]->findChild<QPushButton*>("queuePostBtn");
    second_btn->click();
    ASSERT_TRUE(wait_until([&] { return !waits.empty(); }));  // the worker waits in the anti-spam pause
    // Its button is disabled; pressing again (even around the button) starts nothing.
    QPushButton* rebuilt = queue_cards(*p)[1]->findChild<QPushButton*>("queuePostBtn");
    EXPECT_FALSE(rebuilt->isEnabled());
    rebuilt->click();
    // Calls the page directly, past the disabled button, so the guard against a double post must
    // also sit in the method itself. One running worker shows that neither attempt started
    // another.
    p->_post_from_queue(1);
    EXPECT_EQ(GuiWorkers::running(), 1u);

    // Meanwhile the first item is deleted and a new one arrives.
    p->_remove_from_queue(0);
    p->add_to_queue(upload("Fourth"), profile());
    hold->set();
    wait_posts(*p);
    EXPECT_EQ(forum.thread_posts(), 1u);
    std::vector<std::string> left;
    for (const auto& item : p->_queue()) left.push_back(item.upload["title"]);
    EXPECT_EQ(left, (std::vector<std::string>{"Third", "Fourth"}));

    // The posted item deleted while its post runs: nothing else leaves.
    hold = std::make_shared<Event>();
    // Without clearing, the entry left by the first post would end the next wait at once, before
    // the worker of this post had reached its pause.
    waits.clear();
    p->add_to_queue(upload("Fifth"), waiting);
    p->_post_from_queue(2);
    ASSERT_TRUE(wait_until([&] { return !waits.empty(); }));
    // Deleting the item does not cancel the running post: the board still counts a second thread.
    // Completion then finds no item to remove and must leave Third and Fourth alone.
    p->_remove_from_queue(2);
    hold->set();
    wait_posts(*p);
    EXPECT_EQ(forum.thread_posts(), 2u);
    EXPECT_EQ(p->_queue().size(), 2u);

    log_capture_start();
    p->_log_unposted();
    const std::string log = log_capture_take();
    log_capture_stop();
    EXPECT_NE(log.find("Manual post still queued at quit, not posted: 'Third' \u2192 Testboard"), std::string::npos);
    EXPECT_NE(log.find("'Fourth'"), std::string::npos);
}

TEST_F(PosterTest, APostStoppedAtQuitIsLoggedAndKept) {
    Json waiting = profile();
    waiting["anti_spam_timer"] = 600;
    // The page is built without the recording pause. The timer of 600 seconds is far longer than
    // the shutdown below allows, so only a pause that notices the stop can end in time.
    auto p = std::make_unique<PosterTab>(ctx);  // the real, stop-aware wait
    p->add_to_queue(upload(), waiting);
    p->_post_from_queue(0);
    // Once the login request has arrived the post is really under way. Shutting down earlier might
    // meet a worker that had not begun.
    ASSERT_TRUE(wait_until([&] { return forum.requests_to("/forum/login.php").size() == 1; }));
    log_capture_start();
    GuiWorkers::shutdown(std::chrono::seconds(5));
    const std::string log = log_capture_take();
    log_capture_stop();
    // The worker state is shared by the whole program and not owned by the page. It has to be
    // opened again, or later tests in the same run could not start workers.
    GuiWorkers::reopen();
    EXPECT_NE(log.find("Manual post abandoned at quit: 'Big.Movie' \u2192 Testboard"), std::string::npos) << log;
    EXPECT_EQ(log.find("still running at quit"), std::string::npos) << log;
    EXPECT_EQ(forum.thread_posts(), 0u);
    EXPECT_EQ(p->_queue().size(), 1u);
}

// ---- pictures

TEST_F(PosterTest, Pictures) {
    // The pictures are meant for people, so they show real English texts instead of keys. The
    // three profiles give three different cards: automatic with a last post, manual with a long
    // address, and a disabled one on another engine.
    use_english();
    Json a = profile("a1", "Usenet-Board");
    a["mode"] = "auto";
    a["last_post"] = "14.03.2026 21:47";
    Json b = profile("b2", "Release Forum");
    b["forum_url"] = "https://releases.example.org/community/forumdisplay.php?f=214&order=desc&daysprune=-1";
    Json c = profile("c3", "Old XenForo board");
    c["engine"] = "XenForo";
    c["mode"] = "disabled";
    c["enabled"] = false;
    c["forum_url"] = "https://xf.example.net/forums/uploads.12/";
    config->set("forum_profiles", Json::array({a, b, c}));
    auto p = page();
    // The items are only queued and never posted, so the example addresses are not contacted.
    p->add_to_queue(upload("The.Great.Documentary.2025.1080p.WEB"), b);
    p->add_to_queue(upload("Linux.Distro.Collection.2026"), b);
    testing::save_page_picture(p.get(), QSize(1000, 800), "poster_page");

    config->set("posting_templates", Json::array({tpl("vBulletin 3", "x"), tpl("Short", "y")}));
    Json edit = b;
    edit["template_name"] = "Short";
    ProfileDialog d(nullptr, edit, config->get("posting_templates"), ctx);
    d.adjustSize();
    testing::apply_app_style();
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // An exposed window may not have painted all its content yet, so the event loop gets another
    // 50 ms. The check after it only proves that a picture file was written, not how it looks.
    QTest::qWait(50);
    EXPECT_TRUE(std::filesystem::exists(testing::save_screenshot(&d, "profile_dialog")));
}

}  // namespace
}  // namespace nimbex
