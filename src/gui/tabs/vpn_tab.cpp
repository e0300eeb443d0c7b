/*
 * Builds the VPN page's widgets and manages its stored profiles. Construction lays out the page
 * first and then loads the profiles, because loading fills a layout that must already exist.
 * Selecting, adding and deleting a profile each write to the config store and end in
 * _rebuild_profiles, which draws the cards anew from what is stored. The store holds the records
 * and _selected_id is the page's own note of which one is chosen. Selecting also copies the record
 * into the flat vpn_* settings, and the connection handlers rely on that copy.
 */
#include "src/gui/tabs/vpn_tab.h"

#include <unistd.h>

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/dialogs/vpn_profile_dialog.h"
#include "src/gui/plain_text.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/vpn_profile_card.h"
#include "src/gui/tabs/vpn_vocabulary.h"
#include "src/gui/widgets/card_page.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

using namespace vpn_ui;

namespace {

// Built on the first call, so it does not depend on the order in which static objects of other
// files are set up.
const Logger& log_() {
    static const Logger l("src.gui.tabs.vpn_tab");
    return l;
}

// The size rules go into the normal state only; the hover rule replaces just the background, so
// the button keeps its size under the mouse. The three values are filled in one pass, so a percent
// sign inside one of them is not taken for a placeholder.
QString gradient_button_style(const char* size_rules) {
    return QStringLiteral("QPushButton { %1 background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %2, stop:1 %3); "
                          "color: white; border: none; }"
                          "QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a80, "
                          "stop:1 #00e8ff); }")
        .arg(size_rules, _GRADIENT_START, _GRADIENT_END);
}

// The label has no parent here; it gets one when the layout it is added to belongs to a widget.
// The name becomes the Qt object name, not shown text.
QLabel* section_title(const QString& text, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold; color: %1; margin-top: 4px;").arg(_ACCENT));
    return label;
}

// A rounded card whose direct child labels (and check boxes) draw no frame of their own, with
// its column of contents.
struct Card {
    QFrame* frame;
    // Contents go into this column; the caller still has to add the frame to the page's layout.
    QVBoxLayout* column;
};
// Made inside `parent`, where it stays: a card moved later would be styled again.
Card card_frame(const char* name, const char* background, int radius, const QMargins& margins, int spacing,
                QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    // The selector uses the object name set just above, so the border reaches this frame and not
    // frames nested in it. The first arg call fills %1 to %3, which leaves %4 for the radius: 14
    // gives "border-radius: 14px".
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }"
                                        "QFrame#%1 > QLabel, QFrame#%1 > QCheckBox { border: none; background: transparent; }")
                             .arg(name, background, _BORDER)
                             .arg(radius));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(margins);
    column->setSpacing(spacing);
    return {frame, column};
}

// Left, top, right, bottom; shared by the settings card and the log card so that their contents
// line up.
const QMargins SECTION_MARGINS(20, 16, 20, 16);

}  // namespace

// The user id source must be in place before _setup_ui, which calls it through _check_root.
// _load_profiles comes last because it needs the card layout, the add button and the kill-switch
// box.
VPNTab::VPNTab(const PageContext& ctx, EuidSource euid, QWidget* parent) : Page(ctx, parent), _euid(std::move(euid)) {
    // Calling an empty std::function throws, so a missing source is replaced by the real geteuid
    // before anything can call it.
    if (!_euid) _euid = [] { return static_cast<unsigned>(::geteuid()); };
    setObjectName("vpnTab");
    _setup_ui();
    _load_profiles();
}

// Adds the parts from top to bottom: header, privilege warning, status card, profile list,
// settings and log. The content widget is the parent for cards, so they are created where they
// will stay.
void VPNTab::_setup_ui() {
    QVBoxLayout* layout = card_page::scrolling_column(this);
    QWidget* content = layout->parentWidget();
    const card_page::Header header = card_page::header(_t("vpn.title"), _t("vpn.subtitle"), {}, content);
    header.title->setObjectName("vpnTitle");
    layout->addWidget(header.widget);

    _root_warning = new QLabel();
    _root_warning->setObjectName("vpnRootWarning");
    _root_warning->setTextFormat(Qt::PlainText);
    _root_warning->setAlignment(Qt::AlignCenter);
    _root_warning->setWordWrap(true);
    // %1 occurs twice, so text and border take the same yellow.
    _root_warning->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: bold; padding: 8px; "
                                                "background: #2a1a00; border: 1px solid %1; border-radius: 6px;")
                                     .arg(_YELLOW));
    // Hidden by default, and _check_root only ever shows it. The label must join the layout before
    // that call: showing a label without a parent would open it as a separate window.
    _root_warning->hide();
    layout->addWidget(_root_warning);
    _check_root();

    _build_status_card(layout);

    auto* profiles_head = new QHBoxLayout();
    profiles_head->addWidget(section_title(_t("vpn.profiles_title"), "vpnProfilesTitle"));
    profiles_head->addStretch();
    _add_btn = new QPushButton(_t("vpn.add_profile"));
    _add_btn->setObjectName("vpnAddBtn");
    _add_btn->setCursor(Qt::PointingHandCursor);
    _add_btn->setStyleSheet(
        gradient_button_style("font-size: 12px; font-weight: bold; padding: 6px 16px; border-radius: 6px;"));
    connect(_add_btn, &QPushButton::clicked, this, &VPNTab::_add_profile);
    profiles_head->addWidget(_add_btn);
    layout->addLayout(profiles_head);

    _profiles_widget = new QWidget(content);
    _profiles_widget->setObjectName("vpnProfiles");
    _profiles_widget->setStyleSheet("background: transparent;");
    // The list's own stretch only keeps the cards at its top; it must not claim the page's spare room.
    _profiles_widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    _profiles_layout = new QVBoxLayout(_profiles_widget);
    _profiles_layout->setContentsMargins(0, 0, 0, 0);
    _profiles_layout->setSpacing(6);
    // Only a first filler; _rebuild_profiles clears the layout and puts a new stretch below the
    // cards it adds.
    _profiles_layout->addStretch();
    layout->addWidget(_profiles_widget);

    _build_settings_and_log(layout);
    layout->addStretch();
}

// Builds the card that _show_status and _on_vpn_status_changed later update through the member
// pointers. Those pointers must be set here before the first _show_status call.
void VPNTab::_build_status_card(QVBoxLayout* layout) {
    const auto [card, col] =
        card_frame("vpnStatusCard", _BG_CARD_ALT, 14, QMargins(32, 24, 32, 24), 10, layout->parentWidget());

    _status_icon = new QLabel(QStringLiteral("\U0001F6E1"));
    _status_icon->setObjectName("vpnStatusIcon");
    _status_icon->setAlignment(Qt::AlignCenter);
    _status_icon->setStyleSheet("font-size: 36px;");
    _status_label = new QLabel();
    _status_label->setObjectName("vpnStatusLabel");
    _status_label->setAlignment(Qt::AlignCenter);
    _status_detail = new QLabel();
    _status_detail->setObjectName("vpnStatusDetail");
    _status_detail->setAlignment(Qt::AlignCenter);
    _status_detail->setWordWrap(true);
    // The same words and colour as the idle branch of _on_vpn_status_changed, so the page looks
    // idle until a status is reported.
    _show_status(_t("vpn.status_inactive"), _t("vpn.no_vpn"), _TEXT_DIM, false);
    col->addWidget(_status_icon);
    col->addWidget(_status_label);
    col->addWidget(_status_detail);

    _connect_btn = new QPushButton(_t("vpn.connect_btn"));
    _connect_btn->setObjectName("vpnConnectBtn");
    // The disabled rule is appended because the gradient would otherwise stay when the button is
    // switched off. The arg call belongs to the second literal alone.
    _connect_btn->setStyleSheet(
        gradient_button_style("font-size: 14px; font-weight: bold; padding: 10px 28px; border-radius: 8px;") +
        QStringLiteral("QPushButton:disabled { background: %1; color: #555577; }").arg(_BORDER));
    _disconnect_btn = new QPushButton(_t("vpn.disconnect_btn"));
    _disconnect_btn->setObjectName("vpnDisconnectBtn");
    _disconnect_btn->setStyleSheet(
        QStringLiteral("QPushButton { font-size: 14px; font-weight: bold; padding: 10px 28px; background: transparent; "
                       "color: %1; border: 1px solid #3a0a0a; border-radius: 8px; }"
                       "QPushButton:hover { background: rgba(255,23,68,0.1); border-color: %1; }"
                       "QPushButton:disabled { background: transparent; color: #333355; border-color: #1e1e30; }")
            .arg(_RED));
    // Nothing to stop yet. _connect_vpn enables it as soon as a start is asked for, and an idle or
    // failed status disables it again.
    _disconnect_btn->setEnabled(false);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->addStretch();
    // Equal minimum sizes keep the pair balanced between the two stretches; a longer translation
    // can still widen a button.
    for (QPushButton* b : {_connect_btn, _disconnect_btn}) {
        b->setMinimumSize(160, 44);
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b);
    }
    buttons->addStretch();
    col->addLayout(buttons);
    connect(_connect_btn, &QPushButton::clicked, this, &VPNTab::_connect_vpn);
    connect(_disconnect_btn, &QPushButton::clicked, this, &VPNTab::_disconnect_vpn);
    layout->addWidget(card);
}

// Creates the kill-switch box and the log box. The log box has to exist before _log is called,
// since _log writes into its document unchecked.
void VPNTab::_build_settings_and_log(QVBoxLayout* layout) {
    layout->addWidget(section_title(_t("vpn.settings_title"), "vpnSettingsTitle"));
    const auto [settings, s_col] = card_frame("vpnSettingsCard", _BG_CARD, 10, SECTION_MARGINS, 8, layout->parentWidget());
    _kill_switch_cb = new QCheckBox(_t("vpn.kill_switch"));
    _kill_switch_cb->setObjectName("vpnKillSwitch");
    _kill_switch_cb->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(_TEXT));
    // Set before the handler is connected, so building the page never writes the setting.
    _kill_switch_cb->setChecked(ctx().config ? ctx().config->get_bool("vpn_kill_switch", true) : true);
    // toggled also fires when code changes the box, not only on a click; that is why reload_stored
    // blocks signals around its setChecked.
    connect(_kill_switch_cb, &QCheckBox::toggled, this, &VPNTab::_save_kill_switch);
    auto* desc = new QLabel(_t("vpn.kill_switch_desc"));
    desc->setObjectName("vpnKillSwitchDesc");
    desc->setWordWrap(true);
    desc->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(_TEXT_DIM));
    s_col->addWidget(_kill_switch_cb);
    s_col->addWidget(desc);
    layout->addWidget(settings);

    const auto [log_card, l_col] = card_frame("vpnLogCard", _BG_CARD, 10, SECTION_MARGINS, 8, layout->parentWidget());
    auto* log_title = new QLabel(_t("vpn.log_title"));
    log_title->setObjectName("vpnLogTitle");
    log_title->setStyleSheet(
        QStringLiteral("font-size: 14px; font-weight: bold; color: %1; border: none; background: transparent;").arg(_ACCENT));
    _log_output = new QTextEdit();
    _log_output->setObjectName("vpnLog");
    // Read-only stops typing by the user; _log still writes, as it works with a cursor on the
    // document.
    _log_output->setReadOnly(true);
    _log_output->setAcceptRichText(false);
    _log_output->setMaximumHeight(180);
    _log_output->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; font-family: monospace; "
                                              "font-size: 11px; border: 1px solid %3; border-radius: 8px; padding: 8px; }")
                                   .arg(_BG_DARK, _TEXT_DIM, _BORDER));
    l_col->addWidget(log_title);
    l_col->addWidget(_log_output);
    layout->addWidget(log_card);
}

// Reads the store on each call and keeps no copy, so a caller gets the records as they are now.
// The flag is handed over for the helper to update, hence mutable in this const method.
Json VPNTab::_profiles() const { return stored_records(ctx().config, "vpn_profiles", log_(), _warned_bad_entries); }

// Only reads: the flat settings are not rewritten here, unlike in _select_profile. The selected id
// is fetched before the rebuild, which compares each record with it to mark the card. Without a
// config store it returns before drawing anything.
void VPNTab::_load_profiles() {
    if (!ctx().config) return;
    _selected_id = QString::fromStdString(ctx().config->get_str("vpn_active_profile_id", ""));
    _rebuild_profiles();
}

void VPNTab::reload_stored() {
    _load_profiles();
    // Lasts to the end of the function. Without it, setChecked would fire toggled and write the
    // value just read back to the store.
    const QSignalBlocker block(_kill_switch_cb);
    _kill_switch_cb->setChecked(ctx().config ? ctx().config->get_bool("vpn_kill_switch", true) : true);
}

// Runs on a card's choice, after adding a profile, and again from _connect_vpn just before
// connecting. That last call passes _selected_id itself, so the first assignment may assign the
// string to itself, which is harmless.
void VPNTab::_select_profile(const QString& pid) {
    _selected_id = pid;
    if (ConfigManager* config = ctx().config) {
        Json updates = Json::object();
        updates["vpn_active_profile_id"] = pid.toStdString();
        for (const Json& rec : _profiles()) {
            // The loop stops at the first record with this id, so a later duplicate is never
            // copied.
            if (!record_id_is(rec, pid)) continue;
            // A record without a protocol counts as "openvpn", so the type setting gets a usable
            // value.
            updates["vpn_type"] = record_text(rec, "protocol", "openvpn").toStdString();
            updates["vpn_config_path"] = record_text(rec, "config_path").toStdString();
            updates["vpn_auth_user"] = record_text(rec, "auth_user").toStdString();
            const std::string pass = record_text(rec, "auth_pass").toStdString();
            updates["vpn_auth_pass"] = pass;
            // Whatever echoes the password later (a tunnel's error text) shows it masked.
            secrets::remember(pass);
            break;
        }
        // One write: the controller never sees the selection half copied.
        config->update(updates);
    }
    _rebuild_profiles();
}

void VPNTab::_add_profile() {
    AddVpnProfileDialog dlg(this, ctx());
    // A cancelled dialog ends here, before the store or the selection is touched.
    if (dialogs().exec_dialog(&dlg) != QDialog::Accepted) return;
    const Json profile = dlg.get_profile();
    // The record has to be stored before _select_profile runs, because that method finds the
    // values to copy by searching the stored list.
    modify_records(ctx().config, "vpn_profiles", [&](Json& list) { list.push_back(profile); });
    _select_profile(record_text(profile, "id"));
    _log(_t("vpn.profile_added", {{"name", record_text(profile, "name").toStdString()}}));
}

// Removes the record from the list first and then, if it was the selected one, the copies made
// from it. No other profile is chosen in its place, so _connect_vpn will ask for a selection.
void VPNTab::_delete_profile(const QString& pid) {
    modify_records(ctx().config, "vpn_profiles", [&](Json& list) {
        // Collects the records to keep in a new array instead of erasing during the loop. Every
        // record with this id is dropped, duplicates included, and the rest keep their order.
        Json kept = Json::array();
        for (auto& rec : list)
            if (!record_id_is(rec, pid)) kept.push_back(std::move(rec));
        list = std::move(kept);
    });
    // Deleting a profile that is not selected leaves the flat settings alone, as they belong to
    // another one.
    if (pid == _selected_id) {
        _selected_id.clear();
        // The deleted profile's file and password must not stay behind for the next connect.
        if (ConfigManager* config = ctx().config)
            config->update(Json{{"vpn_active_profile_id", ""},
                                {"vpn_config_path", ""},
                                {"vpn_auth_user", ""},
                                {"vpn_auth_pass", ""}});
    }
    _rebuild_profiles();
}

void VPNTab::_rebuild_profiles() {
    // The keyboard stays on the card it acted on (the old cards go once this returns).
    const CardFocus focus = focused_card(_profiles_layout);
    // Deferred because this often runs inside a click handler of one of these cards; destroying
    // the card at once would pull it away under its own handler.
    card_page::clear_deferred(_profiles_layout);
    const Json profiles = _profiles();
    if (profiles.empty()) {
        QLabel* empty = card_page::empty_label(_t("vpn.no_profiles"), 24);
        empty->setObjectName("vpnNoProfiles");
        _profiles_layout->addWidget(empty);
    }
    for (const Json& rec : profiles) {
        VpnProfileCard* card = nullptr;
        if (record_has_id(rec)) {
            // The card hands its id back through these callbacks. Both lead to this method again,
            // which replaces the card that made the call.
            card = new VpnProfileCard(
                rec, record_id_is(rec, _selected_id), [this](const QString& id) { _select_profile(id); },
                [this](const QString& id) { _delete_profile(id); }, ctx());
        } else {
            // A hand-edited record without an id cannot be addressed: say so instead of acting on another.
            auto no_id = [this](const QString&) { _log(_t("vpn.no_id")); };
            // Never drawn as selected, and both of its actions only write the log line.
            card = new VpnProfileCard(rec, false, no_id, no_id, ctx());
        }
        _profiles_layout->addWidget(card);
    }
    // Has to follow the loop, since the new cards must be in the layout before one of them can
    // take the focus.
    restore_card_focus(_profiles_layout, focus);
    // Must come last: cards are appended, so a stretch added earlier would push them down.
    _profiles_layout->addStretch();
    // New widgets join the end of the tab chain, so after each rebuild the cards are put back
    // between the add button and the kill-switch box.
    card_page::tab_in_reading_order(_profiles_layout, _add_btn, _kill_switch_cb);
}

}  // namespace nimbex
