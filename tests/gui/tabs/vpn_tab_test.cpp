// The VPN page with a real settings store, scripted dialogs and a fake controller: profiles and
// the flat settings, the cards, the add dialog, connection control and status display, the kill
// switch and the privilege warning.
#include "src/gui/tabs/vpn_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include <fstream>
#include <regex>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/gui/dialogs/vpn_profile_dialog.h"
#include "src/gui/tabs/vpn_profile_card.h"
#include "src/gui/tabs/vpn_vocabulary.h"
#include "src/utils/secret_mask.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/gui/fakes.h"

namespace nimbex {
namespace {

using testing::layout_widgets_of;
using testing::wait_until;
using Script = std::function<int(QDialog*)>;
namespace fs = std::filesystem;

// Answers vpn_connect as the real controller does: a refusal is reported during the call with
// the reason alone; an accepted start is reported as connecting with the stored tunnel kind.
class VpnController : public testing::FakeAppController {
public:
    // Borrowed, and may stay null. A test that wants the reported tunnel kind to follow what the
    // page has just written points it at the fixture's store; with null the kind is "openvpn".
    ConfigManager* config = nullptr;

    // The base call comes first so that the attempt is in `calls` even when it is refused. Both
    // reports go out before this returns, so whatever the page logs ahead of the call stands above
    // the answer in its log.
    void vpn_connect() override {
        FakeAppController::vpn_connect();
        // A vpn_answer without the "available" key also counts as a refusal, because a missing
        // value converts to false.
        if (!vpn_answer.value("available").toBool()) {
            Q_EMIT vpn_status_changed({{"connected", false}, {"type", ""}, {"ip", ""}, {"error", vpn_answer.value("reason")}});
            return;
        }
        // Read at the moment of the call, so the page must have copied its selection into the flat
        // keys before it asks for a connection.
        const QString type = QString::fromStdString(config ? config->get_str("vpn_type", "openvpn") : "openvpn");
        Q_EMIT vpn_status_changed({{"connected", false}, {"type", type}, {"ip", ""}, {"error", ""}, {"connecting", true}});
    }
    // Emits in whichever thread calls it; one test uses that to report from a worker thread.
    void report(const QVariantMap& status) { Q_EMIT vpn_status_changed(status); }
};

// Provider and country are fixed to Mullvad and Sweden, so cards built from it carry the Swedish
// flag. The credentials default to empty, as in a WireGuard profile.
Json profile(const std::string& id, const std::string& name, const std::string& protocol, const std::string& path,
             const std::string& user = "", const std::string& pass = "") {
    return Json{{"id", id},         {"name", name},        {"provider", "Mullvad"}, {"protocol", protocol},
                {"country", "Sweden"}, {"config_path", path}, {"auth_user", user},   {"auth_pass", pass}};
}

// Fills the add dialog through `fill`, presses OK and returns what the page would get.
Script press_ok(std::function<void(AddVpnProfileDialog&)> fill) {
    // `fill` is captured by value because the script runs later, when the page opens its dialog,
    // and the caller's lambda is gone by then.
    return [fill](QDialog* d) {
        auto* dlg = qobject_cast<AddVpnProfileDialog*>(d);
        // Any other kind of dialog is answered as cancelled, so the test fails on its expectations
        // instead of on a null pointer.
        if (!dlg) return int(QDialog::Rejected);
        fill(*dlg);
        // Calls the check directly instead of clicking OK. When the input is refused the dialog is
        // not accepted, result() stays Rejected, and the page sees a cancelled dialog.
        dlg->_validate();
        return dlg->result();
    };
}

// Counts occurrences that don't overlap, going on behind each hit: "aa" in "aaaa" is found at 0
// and at 2, which gives 2. `what` must not be empty, since the search advances by its length.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class VpnTabTest : public testing::PageTest {
protected:
    // The user id is injected so that the privilege check doesn't depend on who runs the tests;
    // the default 0 keeps the warning hidden. Each call builds a new page over the same store,
    // which is how the tests look at loading.
    std::unique_ptr<VPNTab> page(unsigned euid = 0) {
        return std::make_unique<VPNTab>(ctx, [euid] { return euid; });
    }
    // Reads the five keys that mirror the selected profile. The fallback is null and not "", so a
    // key that is absent can't pass for one that was emptied.
    Json flat() const {
        Json out = Json::object();
        for (const char* k : {"vpn_active_profile_id", "vpn_type", "vpn_config_path", "vpn_auth_user", "vpn_auth_pass"})
            out[k] = config->get(k, Json());
        return out;
    }
    static Json flat_of(const std::string& active, const std::string& type, const std::string& path,
                        const std::string& user, const std::string& pass) {
        return Json{{"vpn_active_profile_id", active},
                    {"vpn_type", type},
                    {"vpn_config_path", path},
                    {"vpn_auth_user", user},
                    {"vpn_auth_pass", pass}};
    }
    // Walks the layout and not the page's children, because replaced cards live on until their
    // deferred deletion. The result follows the layout, so an index here matches the position of
    // the profile among the valid records.
    static std::vector<VpnProfileCard*> cards(VPNTab& p) { return layout_widgets_of<VpnProfileCard>(p._profiles_layout); }
    // Empty parts are dropped so that an empty log gives an empty list and not a list with one
    // empty string.
    static QStringList log_lines(VPNTab& p) {
        return p._log_output->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    // The selected card is the one with a "vpnCardSelected" child. The title comes back with its
    // flag, and a null string, which equals "", means that no card is marked.
    static QString selected_name(VPNTab& p) {
        for (VpnProfileCard* c : cards(p))
            if (c->findChild<QLabel*>("vpnCardSelected")) return c->findChild<QLabel*>("vpnCardTitle")->text();
        return {};
    }
};

// Walks one store through cancel, add, select and delete. After each step the flat keys must
// describe the selected profile, because they and not the profile list are where the connection
// settings are read from.
TEST_F(VpnTabTest, AddSelectAndDeleteKeepTheFlatKeysInStep) {
    auto p = page();
    auto empty = layout_widgets_of<QLabel>(p->_profiles_layout);
    ASSERT_EQ(empty.size(), 1u);
    // Without use_english() or use_language() the page shows the translation keys themselves, so
    // expectations here name keys.
    EXPECT_EQ(empty[0]->text(), "vpn.no_profiles");
    const Json defaults = flat();
    EXPECT_EQ(defaults, flat_of("", "openvpn", "", "", ""));

    // Cancelled: nothing stored, nothing logged.
    dialogs.dialog_scripts.push_back([](QDialog*) { return int(QDialog::Rejected); });
    p->_add_profile();
    EXPECT_EQ(config->get("vpn_profiles"), Json::array());
    EXPECT_EQ(flat(), defaults);
    EXPECT_TRUE(p->_log_output->toPlainText().isEmpty());

    // Both dialogs are scripted ahead; each _add_profile() below uses up the next script. The
    // blanks around name, path and user name must be trimmed, while those in the password belong
    // to it and must survive.
    dialogs.dialog_scripts.push_back(press_ok([](AddVpnProfileDialog& d) {
        d.name_edit->setText("  Proton CH ");
        d.provider_combo->setCurrentIndex(1);
        d.country_combo->setCurrentIndex(4);
        d.path_edit->setText(" /home/u/vpn/ch.ovpn ");
        d.user_edit->setText(" alice ");
        d.pass_edit->setText(" pa ss ");
    }));
    // Leaves the credential fields untouched, so this record has empty ones to put over those of
    // the first profile.
    dialogs.dialog_scripts.push_back(press_ok([](AddVpnProfileDialog& d) {
        d.name_edit->setText("Mullvad SE");
        d.proto_combo->setCurrentIndex(1);
        d.country_combo->setCurrentIndex(5);
        d.path_edit->setText("/home/u/vpn/se.conf");
    }));
    p->_add_profile();
    const Json first = config->get("vpn_profiles")[0];
    // The id is made up when the record is built, so it is read back and only its form is checked:
    // eight lowercase hex digits.
    const std::string id1 = first["id"];
    EXPECT_TRUE(std::regex_match(id1, std::regex("[0-9a-f]{8}"))) << id1;
    EXPECT_EQ(first.dump(), Json({{"id", id1},
                                  {"name", "Proton CH"},
                                  {"provider", "ProtonVPN"},
                                  {"protocol", "openvpn"},
                                  {"country", "Switzerland"},
                                  {"config_path", "/home/u/vpn/ch.ovpn"},
                                  {"auth_user", "alice"},
                                  {"auth_pass", " pa ss "}})
                                .dump());
    // Adding a profile also selects it: the flat keys are filled without a separate call to
    // _select_profile().
    EXPECT_EQ(flat(), flat_of(id1, "openvpn", "/home/u/vpn/ch.ovpn", "alice", " pa ss "));
    EXPECT_EQ(p->_selected_id.toStdString(), id1);

    // A WireGuard profile after it overwrites the credentials with its own empty ones.
    p->_add_profile();
    const Json list = config->get("vpn_profiles");
    ASSERT_EQ(list.size(), 2u);
    // New records go to the end of the list, which makes the second profile list[1].
    const std::string id2 = list[1]["id"];
    EXPECT_NE(id1, id2);
    EXPECT_EQ(flat(), flat_of(id2, "wireguard", "/home/u/vpn/se.conf", "", ""));
    EXPECT_EQ(log_lines(*p), (QStringList{"vpn.profile_added", "vpn.profile_added"}));
    EXPECT_EQ(selected_name(*p), QStringLiteral("\U0001F1F8\U0001F1EA  Mullvad SE"));

    // Selecting writes its five keys in one save.
    log_capture_start();
    p->_select_profile(QString::fromStdString(id1));
    const std::string saves = log_capture_take();
    log_capture_stop();
    // The store logs one such line per save, so writing the five keys one by one would show up
    // here as a higher count.
    EXPECT_EQ(count_of(saves, "Config saved (encrypted)."), 1u) << saves;
    EXPECT_EQ(flat(), flat_of(id1, "openvpn", "/home/u/vpn/ch.ovpn", "alice", " pa ss "));

    // An id no record has moves only the selection.
    p->_select_profile("nothing");
    // The active id changes, but type, path and credentials still belong to the profile selected
    // before, as there is no record to copy from.
    EXPECT_EQ(flat(), flat_of("nothing", "openvpn", "/home/u/vpn/ch.ovpn", "alice", " pa ss "));
    EXPECT_EQ(selected_name(*p), "");
    // Selects the first profile again, so that the next deletion hits one that is not selected.
    p->_select_profile(QString::fromStdString(id1));

    // Deleting another profile keeps the selection; an unknown id changes nothing.
    p->_delete_profile(QString::fromStdString(id2));
    p->_delete_profile("nothing");
    EXPECT_EQ(config->get("vpn_profiles"), Json::array({first}));
    EXPECT_EQ(flat(), flat_of(id1, "openvpn", "/home/u/vpn/ch.ovpn", "alice", " pa ss "));

    // Deleting the selected one takes its file and credentials out of the flat keys too.
    p->_delete_profile(QString::fromStdString(id1));
    EXPECT_EQ(config->get("vpn_profiles"), Json::array());
    // The same values as `defaults` at the start: after the last deletion the store looks as if no
    // profile had ever been selected.
    EXPECT_EQ(flat(), flat_of("", "openvpn", "", "", ""));
    EXPECT_TRUE(p->_selected_id.isEmpty());
    EXPECT_EQ(layout_widgets_of<QLabel>(p->_profiles_layout).size(), 1u);
}

// Opening the page must only read. Saving during construction would replace settings the user has
// not touched, so the test counts saves while the page is being built.
TEST_F(VpnTabTest, LoadingMarksTheStoredSelectionAndWritesNothing) {
    Json list = Json::array({profile("a", "A", "openvpn", "/a.ovpn", "ua", "pa"), profile("b", "B", "wireguard", "/b.conf"),
                             profile("a", "A twin", "wireguard", "/twin.conf"), "junk"});
    config->set("vpn_profiles", list);
    config->set("vpn_active_profile_id", "b");
    // Disagrees on purpose with the path of profile "b", "/b.conf". A page that copied its
    // selection into the flat keys while loading would overwrite it.
    config->set("vpn_config_path", "/older.ovpn");
    log_capture_start();
    auto p = page();
    const std::string during = log_capture_take();
    EXPECT_EQ(count_of(during, "Config saved"), 0u) << during;
    EXPECT_EQ(config->get_str("vpn_config_path"), "/older.ovpn");
    EXPECT_EQ(p->_selected_id, "b");
    ASSERT_EQ(cards(*p).size(), 3u);  // what is no record is left out
    EXPECT_EQ(selected_name(*p), QStringLiteral("\U0001F1F8\U0001F1EA  B"));

    // Two records with one id: selection takes the first, deletion removes both (and keeps the junk).
    p->_select_profile("a");
    // The path is "/a.ovpn" and not "/twin.conf", which shows that the search stops at the first
    // match.
    EXPECT_EQ(flat(), flat_of("a", "openvpn", "/a.ovpn", "ua", "pa"));
    p->_delete_profile("a");
    log_capture_stop();
    EXPECT_EQ(config->get("vpn_profiles"), Json::array({list[1], "junk"}));
    EXPECT_EQ(flat(), flat_of("", "openvpn", "", "", ""));

    // A record without an id can be neither selected nor deleted: the log says so.
    config->set("vpn_profiles", Json::array({Json{{"name", "hand-made"}}, list[1]}));
    // The store was changed behind the page's back. Selecting rebuilds the cards, and that is what
    // brings the two new records into the layout.
    p->_select_profile("b");
    auto c = cards(*p);
    ASSERT_EQ(c.size(), 2u);
    QTest::mouseClick(c[0], Qt::LeftButton, {}, QPoint(100, 10));
    c[0]->findChild<QPushButton*>("profileDeleteBtn")->click();
    EXPECT_EQ(log_lines(*p), (QStringList{"vpn.no_id", "vpn.no_id"}));
    EXPECT_EQ(p->_selected_id, "b");
    EXPECT_EQ(config->get("vpn_profiles").size(), 2u);

    // Without a settings store nothing is kept, but the page still works.
    PageContext bare = ctx;
    // Only the copy loses its store; the fixture's context still has one for the first page.
    bare.config = nullptr;
    VPNTab storeless(bare, [] { return 0u; });
    // Before the first rebuild the layout holds no widget at all, not even the "no profiles"
    // label.
    EXPECT_TRUE(layout_widgets_of<QWidget>(storeless._profiles_layout).empty());
    dialogs.dialog_scripts.push_back(press_ok([](AddVpnProfileDialog& d) {
        d.name_edit->setText("X");
        d.path_edit->setText("/x.conf");
    }));
    storeless._add_profile();
    // The new id is kept in memory although no record could be stored. So the page has a selection
    // and still shows the empty-list label, and deleting that id clears the selection again.
    EXPECT_FALSE(storeless._selected_id.isEmpty());
    EXPECT_EQ(layout_widgets_of<QLabel>(storeless._profiles_layout)[0]->text(), "vpn.no_profiles");
    storeless._delete_profile(storeless._selected_id);
    EXPECT_TRUE(storeless._selected_id.isEmpty());
    EXPECT_TRUE(storeless._kill_switch_cb->isChecked());
    storeless._kill_switch_cb->setChecked(false);  // toggles, saves nothing
}

TEST_F(VpnTabTest, CardsShowFlagNameProviderCountryAndProtocol) {
    struct Case {
        Json rec;
        QString title, sub, badge;
        const char* badge_color;
    };
    const QString globe = QStringLiteral("\U0001F30D");
    // The title is flag, two blanks and name. A missing name becomes "vpn.unnamed", but a stored
    // empty one stays empty; likewise a missing protocol reads OPENVPN while an empty one shows
    // nothing. The badge is the first two letters in capitals, so "ikev2" gives IKEV2 and "IK".
    // Unknown countries, "Other" and missing ones get the globe, and only "wireguard" is green.
    const std::vector<Case> cases = {
        {profile("1", "Home", "wireguard", "/x"), QStringLiteral("\U0001F1F8\U0001F1EA  Home"),
         QStringLiteral("Mullvad  \u00B7  Sweden  \u00B7  WIREGUARD"), "WI", vpn_ui::_GREEN},
        {Json{{"id", "2"}, {"name", "Office"}, {"country", "UK"}, {"provider", "PIA"}},
         QStringLiteral("\U0001F1EC\U0001F1E7  Office"), QStringLiteral("PIA  \u00B7  UK  \u00B7  OPENVPN"), "OP",
         vpn_ui::_ACCENT},
        {Json{{"id", "3"}, {"protocol", "openvpn"}}, globe + "  vpn.unnamed", QStringLiteral("  \u00B7    \u00B7  OPENVPN"),
         "OP", vpn_ui::_ACCENT},
        {Json{{"id", "4"}, {"name", ""}, {"country", "Atlantis"}, {"protocol", "ikev2"}}, globe + "  ",
         QStringLiteral("  \u00B7  Atlantis  \u00B7  IKEV2"), "IK", vpn_ui::_ACCENT},
        {Json{{"id", "5"}, {"name", "<b>Bold</b>"}, {"country", "Other"}, {"protocol", ""}}, globe + "  <b>Bold</b>",
         QStringLiteral("  \u00B7  Other  \u00B7  "), "", vpn_ui::_ACCENT},
    };
    Json list = Json::array();
    for (const Case& c : cases) list.push_back(c.rec);
    config->set("vpn_profiles", list);
    // Selects the second record, which is why the loop expects the marker and the selection colour
    // at i == 1 alone.
    config->set("vpn_active_profile_id", "2");
    auto p = page();
    auto c = cards(*p);
    ASSERT_EQ(c.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto* title = c[i]->findChild<QLabel*>("vpnCardTitle");
        EXPECT_EQ(title->text(), cases[i].title);
        // Names come from the user, so the label must show "<b>Bold</b>" letter by letter and not
        // render it as markup.
        EXPECT_EQ(title->textFormat(), Qt::PlainText);
        EXPECT_EQ(c[i]->findChild<QLabel*>("vpnCardSub")->text(), cases[i].sub);
        auto* badge = c[i]->findChild<QLabel*>("vpnCardBadge");
        EXPECT_EQ(badge->text(), cases[i].badge);
        EXPECT_TRUE(badge->styleSheet().startsWith(QStringLiteral("background: ") + cases[i].badge_color));
        EXPECT_EQ(c[i]->findChild<QLabel*>("vpnCardSelected") != nullptr, i == 1);
        EXPECT_EQ(c[i]->styleSheet().contains("#0d2a3a"), i == 1);
        // Equal minimum and maximum fix the height, so cards neither grow nor shrink with the
        // space the layout has.
        EXPECT_EQ(c[i]->minimumHeight(), 68);
        EXPECT_EQ(c[i]->maximumHeight(), 68);
    }
    // Rebuilt twice: one card per profile and one stretch, never duplicates.
    p->_rebuild_profiles();
    p->_rebuild_profiles();
    EXPECT_EQ(cards(*p).size(), cases.size());
    EXPECT_EQ(p->_profiles_layout->count(), static_cast<int>(cases.size()) + 1);

    // The stored English names read in the user's language; a name the lists don't know as stored.
    use_language("ru");
    // The new list reuses two records from the table: cases[3] has a country the lists don't know,
    // and cases[1] pairs a provider shown as it is, PIA, with a country that does get translated.
    config->set("vpn_profiles", Json::array({Json{{"id", "6"}, {"provider", "Custom"}, {"country", "Germany"}},
                                             cases[3].rec, cases[1].rec}));
    auto q = page();
    auto shown = cards(*q);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]->findChild<QLabel*>("vpnCardTitle")->text(),
              QStringLiteral("\U0001F1E9\U0001F1EA  Профиль без имени"));
    EXPECT_EQ(shown[0]->findChild<QLabel*>("vpnCardSub")->text(), QStringLiteral("Свой  \u00B7  Германия  \u00B7  OPENVPN"));
    EXPECT_EQ(shown[1]->findChild<QLabel*>("vpnCardSub")->text(), QStringLiteral("  \u00B7  Atlantis  \u00B7  IKEV2"));
    EXPECT_EQ(shown[2]->findChild<QLabel*>("vpnCardSub")->text(), QStringLiteral("PIA  \u00B7  Великобритания  \u00B7  OPENVPN"));
}

// Cards are rebuilt from inside their own press and delete handlers: the old ones may only go
// once those have returned (run under AddressSanitizer too).
TEST_F(VpnTabTest, CardPressedOrDeletedFromItsOwnHandler) {
    config->set("vpn_profiles", Json::array({profile("a", "A", "openvpn", "/a.ovpn"), profile("b", "B", "wireguard", "/b.conf"),
                                             profile("c", "C", "openvpn", "/c.ovpn")}));
    auto p = page();
    p->resize(700, 900);
    p->show();
    // Each mouse button selects. Right and middle go to card b, left to card c; in the
    // middle-button round b is already selected, and its card is replaced all the same.
    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton, Qt::LeftButton}) {
        // Watches the card at index 1 even in the round that presses c, because a selection
        // rebuilds the whole list and not just the pressed card.
        QPointer<VpnProfileCard> old = cards(*p)[1];
        const QString pick = button == Qt::LeftButton ? "c" : "b";
        VpnProfileCard* target = cards(*p)[pick == "b" ? 1 : 2];
        QTest::mouseClick(target, button, {}, QPoint(40, 20));
        EXPECT_EQ(p->_selected_id, pick);
        EXPECT_EQ(config->get_str("vpn_config_path"), pick == "b" ? "/b.conf" : "/c.ovpn");
        // No event loop is running here, so deferred deletions have to be sent by hand. Only after
        // that may the old card be gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(old.isNull());
    }
    // The delete button deletes without selecting first, and its card outlives its click.
    QPointer<VpnProfileCard> doomed = cards(*p)[0];
    QTest::mouseClick(doomed->findChild<QPushButton*>("profileDeleteBtn"), Qt::LeftButton);
    // The click has replaced the cards, but the old one must still exist: its button's handler was
    // running inside it, and destroying it there would leave that handler on freed memory.
    EXPECT_FALSE(doomed.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(doomed.isNull());
    EXPECT_EQ(p->_selected_id, "c");
    ASSERT_EQ(cards(*p).size(), 2u);
    // And the selected one, by its own button.
    QTest::mouseClick(cards(*p)[1]->findChild<QPushButton*>("profileDeleteBtn"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(p->_selected_id.isEmpty());
    EXPECT_EQ(flat(), flat_of("", "openvpn", "", "", ""));
    EXPECT_EQ(cards(*p).size(), 1u);
}

// Feeds status maps to the page and checks label, detail, buttons and log together, as one report
// has to move them all in step.
TEST_F(VpnTabTest, StatusReportsShowOnTheCardButtonsAndLog) {
    struct Case {
        const char* what;
        QVariantMap status;
        QString word, detail;
        const char* color;
        bool bold, connect_enabled;
        QString connect_text;
        bool disconnect_enabled;
        QString log;  // "" for none
    };
    const QString determining = "vpn.determining_ip";
    // The cases fix which flag wins. "connecting" counts only while "connected" is false, and then
    // beats even an error text; otherwise an error beats "connected", and "connected" beats the
    // idle state. A missing key counts as false or empty, so an empty map reads as disconnected.
    const std::vector<Case> cases = {
        {"connecting", {{"connected", false}, {"type", "wireguard"}, {"connecting", true}, {"error", "late"}},
         "vpn.status_connecting", "vpn.connecting_to", vpn_ui::_YELLOW, false, true, "vpn.connect_btn", true, ""},
        {"connected", {{"connected", true}, {"type", "wireguard"}, {"ip", "185.65.134.82 (Sweden)"}},
         "vpn.status_connected", QStringLiteral("WIREGUARD  \u00B7  IP: 185.65.134.82 (Sweden)"), vpn_ui::_GREEN, true,
         false, "vpn.connected_label", true, "vpn.connected_via"},
        {"connected, no address yet", {{"connected", true}, {"connecting", true}, {"type", "openvpn"}},
         "vpn.status_connected", QStringLiteral("OPENVPN  \u00B7  IP: ") + determining, vpn_ui::_GREEN, true, false,
         "vpn.connected_label", true, "vpn.connected_via"},
        {"error wins over connected", {{"connected", true}, {"error", "<i>TLS handshake failed</i>"}},
         "vpn.status_error", "<i>TLS handshake failed</i>", vpn_ui::_RED, false, true, "vpn.connect_btn", false,
         "ERROR: <i>TLS handshake failed</i>"},
        {"down", {{"connected", false}, {"type", "openvpn"}, {"ip", ""}, {"error", ""}}, "vpn.status_inactive",
         "vpn.no_vpn", vpn_ui::_TEXT_DIM, false, true, "vpn.connect_btn", false, "vpn.disconnected"},
        {"empty", {}, "vpn.status_inactive", "vpn.no_vpn", vpn_ui::_TEXT_DIM, false, true, "vpn.connect_btn", false,
         "vpn.disconnected"},
    };
    auto p = page();
    VpnController ctl;
    // Attaching a controller logs nothing and leaves the page idle; only a report changes the
    // display.
    p->set_controller(&ctl);
    EXPECT_EQ(p->_status_label->text(), "vpn.status_inactive");
    EXPECT_TRUE(p->_connect_btn->isEnabled());
    EXPECT_FALSE(p->_disconnect_btn->isEnabled());
    EXPECT_TRUE(p->_log_output->toPlainText().isEmpty());
    // All reports go to the same page in this order, so each case also checks that nothing is left
    // over from the one before, such as the bold detail or the disabled Connect button.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log keeps growing over the cases, so a case is judged by how many lines it adds:
        // none for connecting, one for each of the others.
        const qsizetype lines_before = log_lines(*p).size();
        ctl.report(c.status);
        EXPECT_EQ(p->_status_label->text(), c.word);
        EXPECT_EQ(p->_status_detail->text(), c.detail);
        EXPECT_EQ(p->_status_label->textFormat(), Qt::PlainText);
        // Error texts come from outside the page, so the detail must show "<i>" as typed.
        EXPECT_EQ(p->_status_detail->textFormat(), Qt::PlainText);
        EXPECT_TRUE(p->_status_label->styleSheet().contains(QStringLiteral("color: ") + c.color));
        EXPECT_TRUE(p->_status_label->styleSheet().contains("font-size: 28px"));
        EXPECT_TRUE(p->_status_detail->styleSheet().contains(QStringLiteral("color: ") + c.color));
        EXPECT_EQ(p->_status_detail->styleSheet().contains("font-weight: bold"), c.bold);
        EXPECT_EQ(p->_connect_btn->isEnabled(), c.connect_enabled);
        EXPECT_EQ(p->_connect_btn->text(), c.connect_text);
        EXPECT_EQ(p->_disconnect_btn->isEnabled(), c.disconnect_enabled);
        const QStringList lines = log_lines(*p);
        if (c.log.isEmpty()) {
            EXPECT_EQ(lines.size(), lines_before);
        } else {
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_EQ(lines.back(), c.log);
        }
    }
    EXPECT_EQ(p->_status_icon->text(), QStringLiteral("\U0001F6E1"));

    // The connected report comes from the controller's address-lookup thread.
    std::thread lookup([&] { ctl.report({{"connected", true}, {"type", "openvpn"}, {"ip", "10.8.0.2"}}); });
    lookup.join();
    // join() only shows that the signal was sent. Widgets may be touched in the GUI thread alone,
    // so the update arrives there later and the check has to wait for it.
    EXPECT_TRUE(wait_until([&] { return p->_status_label->text() == "vpn.status_connected"; }));
    EXPECT_EQ(p->_status_detail->text(), QStringLiteral("OPENVPN  \u00B7  IP: 10.8.0.2"));

    // A password that turns up in an error text is not shown.
    secrets::remember("hunter2-secret");
    ctl.report({{"connected", false}, {"error", "AUTH: password hunter2-secret rejected"}});
    // The error text goes to two places, the detail label and the log, so it must be masked for
    // both.
    EXPECT_EQ(p->_status_detail->text().contains("hunter2-secret"), false);
    EXPECT_EQ(p->_log_output->toPlainText().contains("hunter2-secret"), false);
    // Empties the list of remembered secrets, so that this password is not masked in a later test.
    secrets::forget_all();

    // The log keeps every line, stays scrolled to the newest and never grows past 180 pixels.
    p->resize(800, 1200);
    p->show();
    // The page must be shown and laid out before the height and the scroll range below mean
    // anything.
    QCoreApplication::processEvents();
    // Far more lines than fit into 180 pixels, so the scroll bar gets a range and its value can
    // show whether the view followed the newest line.
    for (int i = 0; i < 200; ++i) p->_log(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(log_lines(*p).back(), "line 199");
    EXPECT_LE(p->_log_output->height(), 180);
    QScrollBar* bar = p->_log_output->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// Follows the buttons from no controller through refusal, start and stop. English texts are loaded
// here so that the names and addresses filled into the log lines can be checked too.
TEST_F(VpnTabTest, ConnectAndDisconnectGoThroughTheController) {
    use_english();
    config->set("vpn_profiles", Json::array({profile("a", "Mullvad SE", "wireguard", "/vpn/se.conf")}));
    auto p = page();
    VpnController ctl;
    // Shares the page's store, so the kind the controller reports is the one the page has just
    // written.
    ctl.config = config.get();

    // No controller yet: one line, nothing else; Disconnect is silent.
    p->_connect_btn->click();
    // Disconnect is disabled without a tunnel, and click() does nothing on a disabled button. It
    // is enabled by hand to reach the handler, then put back.
    p->_disconnect_btn->setEnabled(true);
    p->_disconnect_btn->click();
    p->_disconnect_btn->setEnabled(false);
    EXPECT_EQ(log_lines(*p), (QStringList{"The VPN control is not ready yet."}));

    p->set_controller(&ctl);
    p->_connect_btn->click();
    EXPECT_EQ(log_lines(*p).back(), "Select a VPN profile first.");
    // The missing selection is caught in the page itself, so the controller is never asked.
    EXPECT_TRUE(ctl.calls.empty());

    // A refused start: the connect line, then the reason; Connect comes back, Disconnect goes.
    p->_select_profile("a");
    config->set("vpn_config_path", "/elsewhere.conf");  // the page copies its selection afresh
    ctl.vpn_answer = {{"available", false}, {"reason", "Config file not found: /vpn/se.conf"}};
    p->_connect_btn->click();
    EXPECT_EQ(config->get_str("vpn_config_path"), "/vpn/se.conf");
    EXPECT_EQ(ctl.calls, (std::vector<std::string>{"vpn_connect"}));
    QStringList lines = log_lines(*p);
    ASSERT_GE(lines.size(), 2);
    // The page logs its line before it calls the controller. The refusal is reported inside that
    // call, so the other order would put the error above the attempt.
    EXPECT_EQ(lines[lines.size() - 2], "Connecting to 'Mullvad SE'…");
    EXPECT_EQ(lines.back(), "ERROR: Config file not found: /vpn/se.conf");
    EXPECT_EQ(p->_status_detail->text(), "Config file not found: /vpn/se.conf");
    EXPECT_TRUE(p->_connect_btn->isEnabled());
    EXPECT_EQ(p->_connect_btn->text(), "Connect");
    EXPECT_FALSE(p->_disconnect_btn->isEnabled());

    // An accepted start: Connect waits, Disconnect stays usable while the tunnel comes up.
    ctl.vpn_answer = {{"available", true}, {"reason", ""}};
    p->_connect_btn->click();
    // Connect is disabled because this page started the tunnel; the same kind of report leaves it
    // enabled on a page that did not.
    EXPECT_FALSE(p->_connect_btn->isEnabled());
    EXPECT_EQ(p->_connect_btn->text(), "Connecting…");
    EXPECT_TRUE(p->_disconnect_btn->isEnabled());
    // WIREGUARD has come a long way round: from the record into "vpn_type", from there into the
    // controller's report, and back into the detail text.
    EXPECT_EQ(p->_status_detail->text(), "Starting the WIREGUARD tunnel…");
    ctl.report({{"connected", true}, {"type", "wireguard"}, {"ip", "185.65.134.82 (Sweden)"}, {"error", ""}});
    EXPECT_EQ(log_lines(*p).back(), "Connected via WIREGUARD, IP: 185.65.134.82 (Sweden)");
    p->_disconnect_btn->click();
    EXPECT_EQ(ctl.calls.back(), "vpn_disconnect");
    EXPECT_EQ(log_lines(*p).back(), "Disconnecting…");
    // The fake notes the disconnect request but reports nothing by itself, so the test sends the
    // final state. Until then the log ends with "Disconnecting…".
    ctl.report({{"connected", false}, {"type", "wireguard"}, {"ip", ""}, {"error", ""}});
    EXPECT_EQ(log_lines(*p).back(), "VPN disconnected.");
    EXPECT_EQ(p->_status_label->text(), "INACTIVE");

    // A selected id that no record has: the profile is named "?", the controller is still asked.
    p->_selected_id = "gone";
    p->_connect_btn->click();
    EXPECT_EQ(log_lines(*p)[log_lines(*p).size() - 1], "Connecting to '?'…");
    EXPECT_EQ(config->get_str("vpn_config_path"), "/vpn/se.conf");
    // The three requests are the refused one, the accepted one and the one for "?". The clicks
    // without controller or selection don't count.
    EXPECT_EQ(std::count(ctl.calls.begin(), ctl.calls.end(), "vpn_connect"), 3);

    // A tunnel started elsewhere: Connecting leaves Connect as it is.
    VPNTab other(ctx, [] { return 0u; });
    other.set_controller(&ctl);
    ctl.report({{"connected", false}, {"type", "openvpn"}, {"connecting", true}});
    // `other` never had its Connect button pressed, so a foreign start must not lock it.
    // Disconnect is enabled all the same, so that the tunnel can be stopped from here.
    EXPECT_TRUE(other._connect_btn->isEnabled());
    EXPECT_EQ(other._connect_btn->text(), "Connect");
    EXPECT_TRUE(other._disconnect_btn->isEnabled());
}

TEST_F(VpnTabTest, KillSwitchLoadsWithoutWritingAndSavesEachToggle) {
    {
        // Capturing starts before the page is built, because setting the check box while loading
        // could trigger its toggle handler and save the value just read.
        log_capture_start();
        auto p = page();
        const std::string during = log_capture_take();
        EXPECT_EQ(count_of(during, "Config saved"), 0u) << during;
        EXPECT_TRUE(p->_kill_switch_cb->isChecked());  // the built-in default
    }
    config->set("vpn_kill_switch", false);
    // Throws away what was captured so far; the save made by the line above would otherwise be
    // counted against the page.
    log_capture_take();
    auto p = page();
    EXPECT_EQ(count_of(log_capture_take(), "Config saved"), 0u);
    log_capture_stop();
    EXPECT_FALSE(p->_kill_switch_cb->isChecked());
    // Two clicks, off to on and back, check that both directions reach the store.
    p->_kill_switch_cb->click();
    EXPECT_EQ(config->get("vpn_kill_switch"), true);
    p->_kill_switch_cb->click();
    EXPECT_EQ(config->get("vpn_kill_switch"), false);
}

// A start needs either root or pkexec. The four combinations show that only a normal user without
// pkexec in PATH is warned.
TEST_F(VpnTabTest, PrivilegeWarningShowsWhenNoStartIsPossible) {
    testing::ToolsTempDir with, without;
    {
        // The inner block closes the file before its mode is set and PATH points to it. It has to
        // be executable to count as a program.
        std::ofstream(with / "pkexec") << "#!/bin/sh\nexit 0\n";
        fs::permissions(with / "pkexec", fs::perms::owner_all);
    }
    // PATH belongs to the whole process, so it is restored at the end for the tests that follow.
    const QByteArray old_path = qgetenv("PATH");
    struct Case {
        unsigned euid;
        bool pkexec, warned;
    };
    for (const Case& c : std::vector<Case>{{0, false, false}, {0, true, false}, {1000, true, false}, {1000, false, true}}) {
        SCOPED_TRACE(std::to_string(c.euid) + (c.pkexec ? " with pkexec" : " without pkexec"));
        // Must be set before the page is built, as the warning is checked right after
        // construction.
        qputenv("PATH", QByteArray::fromStdString((c.pkexec ? with : without).path().string()));
        auto p = page(c.euid);
        // isHidden() reads the widget's own flag. The page is never shown, so isVisible() would be
        // false in every case.
        EXPECT_EQ(!p->_root_warning->isHidden(), c.warned);
        EXPECT_EQ(p->_root_warning->text(), c.warned ? "vpn.root_warning" : "");
    }
    qputenv("PATH", old_path);
}

// Notes the filter of each file picker and passes the call on, so scripted files and the list of
// calls keep working as in the base class.
class RecordingDialogs : public testing::ScriptedDialogService {
public:
    std::vector<QString> filters;
    QString open_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) override {
        filters.push_back(filter);
        return ScriptedDialogService::open_file(parent, caption, dir, filter);
    }
};

TEST_F(VpnTabTest, AddDialogChecksItsInputAndBuildsTheRecord) {
    RecordingDialogs rec;
    ctx.dialogs = &rec;
    struct Check {
        QString name, path, warning;  // warning "" = accepted
    };
    // The name is checked before the path, so with both empty only the name is complained about.
    // Blanks count as empty. The file's extension is not checked: "/x.txt" is accepted.
    for (const Check& c : std::vector<Check>{{"", "", "vpn.dlg_enter_name"},
                                             {"   ", "/x.ovpn", "vpn.dlg_enter_name"},
                                             {"N", "", "vpn.dlg_choose_file"},
                                             {"N", "  ", "vpn.dlg_choose_file"},
                                             {"N", "/x.txt", ""}}) {
        SCOPED_TRACE(c.name.toStdString() + "|" + c.path.toStdString());
        // A new dialog for each case, since result() has to start at Rejected for the refused
        // inputs to prove anything.
        AddVpnProfileDialog d(nullptr, ctx);
        d.name_edit->setText(c.name);
        d.path_edit->setText(c.path);
        // Clears earlier calls so that exactly one warning can be expected from this check.
        rec.calls.clear();
        d._validate();
        const auto warnings = rec.calls_of("message");
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(d.result(), QDialog::Accepted);
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].title, "vpn.dlg_error");
            EXPECT_EQ(warnings[0].text, c.warning);
            EXPECT_EQ(d.result(), QDialog::Rejected);
            EXPECT_EQ(d.name_edit->text(), c.name);  // input kept
        }
    }

    AddVpnProfileDialog d(nullptr, ctx);
    ASSERT_EQ(d.provider_combo->count(), 10);
    ASSERT_EQ(d.country_combo->count(), 21);
    // Positions matter because the tests choose countries by index. The item shows flag and name,
    // but the record further down stores the bare "Netherlands".
    EXPECT_EQ(d.country_combo->itemText(0), QStringLiteral("\U0001F1F3\U0001F1F1  Netherlands"));
    EXPECT_EQ(d.country_combo->itemText(3), QStringLiteral("\U0001F1EC\U0001F1E7  UK"));
    EXPECT_EQ(d.country_combo->itemText(2), QStringLiteral("\U0001F1FA\U0001F1F8  USA"));
    EXPECT_EQ(d.country_combo->itemText(20), QStringLiteral("\U0001F30D  Other"));
    EXPECT_EQ(d.windowTitle(), "vpn.dlg_title");
    EXPECT_EQ(d.pass_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.path_edit->placeholderText(), "vpn.dlg_path_ovpn");

    // The file picker: per protocol filter; a cancelled pick keeps the path.
    d.path_edit->setText("/kept.ovpn");
    // No file is scripted yet, so this pick counts as cancelled.
    d._browse();
    EXPECT_EQ(d.path_edit->text(), "/kept.ovpn");
    rec.files = {"/home/u/se.conf"};
    d.proto_combo->setCurrentIndex(1);
    d._browse();
    EXPECT_EQ(d.path_edit->text(), "/home/u/se.conf");
    // Qt separates the filters of one picker with ";;". The first follows the chosen protocol, and
    // the second lets the user pick a file of any kind.
    EXPECT_EQ(rec.filters, (std::vector<QString>{"OpenVPN (*.ovpn);;vpn.dlg_all_files (*)",
                                                 "WireGuard (*.conf);;vpn.dlg_all_files (*)"}));
    EXPECT_EQ(rec.calls_of("open_file").back().title, "vpn.dlg_choose_config");

    // WireGuard hides the credential rows and keeps what was typed in them.
    d.proto_combo->setCurrentIndex(0);
    d.user_edit->setText(" bob ");
    d.pass_edit->setText(" p w ");
    d.proto_combo->setCurrentIndex(1);
    for (QWidget* w : {static_cast<QWidget*>(d.user_edit), static_cast<QWidget*>(d.pass_edit),
                       static_cast<QWidget*>(d.user_label), static_cast<QWidget*>(d.pass_label)})
        EXPECT_TRUE(w->isHidden());
    EXPECT_EQ(d.path_edit->placeholderText(), "vpn.dlg_path_conf");
    EXPECT_EQ(d.path_edit->text(), "/home/u/se.conf");
    d.proto_combo->setCurrentIndex(0);
    EXPECT_FALSE(d.user_edit->isHidden());
    EXPECT_EQ(d.user_edit->text(), " bob ");
    d.proto_combo->setCurrentIndex(1);

    d.name_edit->setText(" Mine ");
    // Each call makes a new id, so whoever needs the record has to call once and keep the result;
    // a second call would describe another profile.
    const Json a = d.get_profile();
    const Json b = d.get_profile();
    EXPECT_NE(a["id"], b["id"]);
    // The credential rows are hidden for WireGuard, yet what was typed in them still goes into the
    // record, with the user name trimmed and the password as it is.
    EXPECT_EQ(a.dump(), Json({{"id", a["id"]},
                              {"name", "Mine"},
                              {"provider", "Mullvad"},
                              {"protocol", "wireguard"},
                              {"country", "Netherlands"},
                              {"config_path", "/home/u/se.conf"},
                              {"auth_user", "bob"},
                              {"auth_pass", " p w "}})
                            .dump());

    // The example path is a user text in each language, per protocol.
    struct Example {
        const char* lang;
        QString ovpn, conf;
    };
    const Example examples[] = {
        {"en", "/path/to/config.ovpn", "/path/to/config.conf"},
        {"de", "/pfad/zu/config.ovpn", "/pfad/zu/config.conf"},
        {"ru", QStringLiteral("/\u043F\u0443\u0442\u044C/\u043A/config.ovpn"),
         QStringLiteral("/\u043F\u0443\u0442\u044C/\u043A/config.conf")},
    };
    for (const Example& e : examples) {
        // The language is set before the dialog is built, and switching the protocol there and
        // back checks that the example is looked up anew each time.
        use_language(e.lang);
        AddVpnProfileDialog shown(nullptr, ctx);
        EXPECT_EQ(shown.path_edit->placeholderText(), e.ovpn) << e.lang;
        shown.proto_combo->setCurrentIndex(1);
        EXPECT_EQ(shown.path_edit->placeholderText(), e.conf) << e.lang;
        shown.proto_combo->setCurrentIndex(0);
        EXPECT_EQ(shown.path_edit->placeholderText(), e.ovpn) << e.lang;
    }
}

// Produces the two pictures, the connected page and the filled add dialog, from data that looks
// real. Apart from the dialog's window and picture file it checks nothing here.
TEST_F(VpnTabTest, Screenshot) {
    use_english();

    config->set("vpn_profiles",
                Json::array({Json{{"id", "3f9a1c2e"}, {"name", "Mullvad Stockholm"}, {"provider", "Mullvad"},
                                  {"protocol", "wireguard"}, {"country", "Sweden"},
                                  {"config_path", "/home/anna/vpn/se-sto-wg-004.conf"}, {"auth_user", ""},
                                  {"auth_pass", ""}},
                             Json{{"id", "b7d20e41"}, {"name", "ProtonVPN Zürich (Secure Core)"}, {"provider", "ProtonVPN"},
                                  {"protocol", "openvpn"}, {"country", "Switzerland"},
                                  {"config_path", "/home/anna/vpn/ch-03.protonvpn.udp.ovpn"}, {"auth_user", "anna.k+pmp"},
                                  {"auth_pass", "correct horse"}},
                             Json{{"id", "0c55e7a9"}, {"name", "AirVPN Amsterdam"}, {"provider", "AirVPN"},
                                  {"protocol", "openvpn"}, {"country", "Netherlands"},
                                  {"config_path", "/home/anna/vpn/AirVPN_NL-Amsterdam_UDP-443.ovpn"}, {"auth_user", ""},
                                  {"auth_pass", ""}}}));
    config->set("vpn_active_profile_id", "3f9a1c2e");
    auto p = page(1000);
    VpnController ctl;
    ctl.config = config.get();
    p->set_controller(&ctl);
    // Connects through the button first, so that the log in the picture has the attempt above the
    // connected line.
    p->_connect_btn->click();
    ctl.report({{"connected", true}, {"type", "wireguard"}, {"ip", "185.65.134.82 (Sweden)"}, {"error", ""}});
    testing::save_page_picture(p.get(), QSize(1000, 980), "vpn");

    AddVpnProfileDialog d(nullptr, ctx);
    d.name_edit->setText("Mullvad Frankfurt");
    d.country_combo->setCurrentIndex(1);
    d.path_edit->setText("/home/anna/vpn/de-fra-ovpn-001.ovpn");
    d.user_edit->setText("1234567890123456");
    d.pass_edit->setText("m");
    testing::apply_app_style();
    d.show();
    // Waits until the window is really on screen; a picture taken earlier could be blank.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_TRUE(fs::exists(testing::save_screenshot(&d, "vpn_add_profile")));
}

}  // namespace
}  // namespace nimbex
