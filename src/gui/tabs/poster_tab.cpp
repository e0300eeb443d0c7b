/*
 * Lays out the forum poster page and runs its profile half: stored profiles are read, shown as
 * cards and changed on request. A card reports only an id, so each handler looks the record up
 * again in the store, writes through _modify_profiles and then calls _rebuild_cards, which draws
 * the list afresh. Dialogs and questions are closed before a change is written, so the change
 * applies to the list as it stands then. The queue area is only created here, with its placeholder
 * label.
 */
#include "src/gui/tabs/poster_tab.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>
#include <optional>

#include "src/automation/forum_engines/forum_poster.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/dialogs/profile_dialog.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/poster_tab_log.h"
#include "src/gui/tabs/poster_vocabulary.h"
#include "src/gui/tabs/profile_card.h"
#include "src/gui/widgets/card_page.h"

namespace nimbex {

using namespace poster_ui;

PosterTab::PosterTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("posterTab");
    // Creates _cards_layout, which _rebuild_cards fills, so the two calls can't be swapped.
    _setup_ui();
    _rebuild_cards();
    // The queue lives in memory only: what is still queued at quit is named in the log.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { _log_unposted(); });
}

void PosterTab::_setup_ui() {
    QVBoxLayout* layout = card_page::scrolling_column(this);
    // Each part is made in the column it stays in: moved there later, it would be styled again.
    QWidget* content = layout->parentWidget();
    const card_page::Header header =
        card_page::header(_t("poster.title"), _t("poster.subtitle"), _t("poster.add_profile"), content);
    header.title->setObjectName("posterTitle");
    header.add_button->setObjectName("posterAddBtn");
    connect(header.add_button, &QPushButton::clicked, this, &PosterTab::_add_profile);
    layout->addWidget(header.widget);

    // The cards get a container of their own, so a rebuild can empty its layout without touching
    // the header, the queue or the hints.
    _cards_widget = new QWidget(content);
    _cards_widget->setObjectName("posterCards");
    _cards_widget->setStyleSheet("background: transparent;");
    _cards_layout = new QVBoxLayout(_cards_widget);
    _cards_layout->setContentsMargins(0, 0, 0, 0);
    _cards_layout->setSpacing(6);
    layout->addWidget(_cards_widget);

    auto* queue_title = new QLabel(_t("poster.queue_title"), content);
    queue_title->setStyleSheet(
        QStringLiteral("font-size: 14px; font-weight: bold; color: %1; margin-top: 12px;").arg(_YELLOW));
    layout->addWidget(queue_title);

    _queue_widget = new QWidget(content);
    _queue_widget->setObjectName("posterQueue");
    _queue_widget->setStyleSheet("background: transparent;");
    _queue_layout = new QVBoxLayout(_queue_widget);
    _queue_layout->setContentsMargins(0, 0, 0, 0);
    _queue_layout->setSpacing(4);
    // The queue starts out empty, so the placeholder is in its layout from the beginning.
    _queue_empty_label = new QLabel(_t("poster.no_queue"), _queue_widget);
    _queue_empty_label->setObjectName("queueEmpty");
    _queue_empty_label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding: 12px;").arg(_TEXT_DIM));
    _queue_empty_label->setAlignment(Qt::AlignCenter);
    _queue_layout->addWidget(_queue_empty_label);
    layout->addWidget(_queue_widget);

    layout->addWidget(card_page::hints_box(_t("poster.hints"),
                                           {_t("poster.hint_url"), _t("poster.hint_auto"), _t("poster.hint_manual"),
                                            _t("poster.hint_spam"), _t("poster.hint_engine")},
                                           _BG_CARD_ALT, content));
    // Takes up spare height, so the sections stay together at the top of a tall window.
    layout->addStretch();
}

// ---- forum profiles

Json PosterTab::_get_profiles() const {
    // The warned flag is a mutable member: this const read can hand it over, and its state
    // outlasts the call.
    return stored_records(ctx().config, "forum_profiles", poster_log(), _warned_profiles);
}

Json PosterTab::_get_templates() const {
    return stored_records(ctx().config, "posting_templates", poster_log(), _warned_templates);
}

void PosterTab::_modify_profiles(const std::function<void(Json& profiles)>& change) {
    modify_records(ctx().config, "forum_profiles", change);
}

void PosterTab::_rebuild_cards() {
    // The keyboard stays on the card it acted on (the old cards go once this returns).
    const CardFocus focus = focused_card(_cards_layout);
    // A rebuild is often started by a click inside one of these cards. Destroying them here would
    // delete the button while its own signal is still being handled.
    card_page::clear_deferred(_cards_layout);
    const Json profiles = _get_profiles();
    if (profiles.empty()) {
        QLabel* empty = card_page::empty_label(_t("poster.no_profiles"));
        empty->setObjectName("profilesEmpty");
        _cards_layout->addWidget(empty);
        return;
    }
    std::map<std::string, QString> mode_labels;
    for (const auto& m : POST_MODES) mode_labels[std::string(m.id)] = _t(m.label_key);
    for (const auto& p : profiles) {
        ProfileCard* card = nullptr;
        // Edit, toggle and delete find their record by id. A record without one can't be found
        // again, so it is still shown, but all three of its callbacks lead to the warning.
        if (record_has_id(p)) {
            card = new ProfileCard(
                p, [this](const QString& id) { _edit_profile(id); }, [this](const QString& id) { _toggle_profile(id); },
                [this](const QString& id) { _delete_profile(id); }, ctx(), mode_labels);
        } else {
            auto warn = [this](const QString&) { _warn_no_id(); };
            card = new ProfileCard(p, warn, warn, warn, ctx(), mode_labels);
        }
        _cards_layout->addWidget(card);
    }
    // Comes after the loop because the new cards must be in the layout before one of them can take
    // the focus.
    restore_card_focus(_cards_layout, focus);
}

void PosterTab::_warn_no_id() { dialogs().warning(this, _t("poster.dlg_error"), _t("poster.no_id")); }

void PosterTab::_add_profile() {
    ProfileDialog dlg(this, Json(), _get_templates(), ctx());
    // Leaving the dialog any other way returns before the store or the cards are touched.
    if (dialogs().exec_dialog(&dlg) != QDialog::Accepted) return;
    const Json profile = dlg.get_profile();
    _modify_profiles([&](Json& list) { list.push_back(profile); });
    _rebuild_cards();
    poster_log().info("Forum profile '{}' ({}) added.", record_text(profile, "name").toStdString(),
                      record_text(profile, "engine").toStdString());
}

// Works in two passes: a copy of the record fills the dialog, and after it closes the record is
// searched again by id in the current list. The first copy is never written back.
void PosterTab::_edit_profile(const QString& pid) {
    Json found;
    for (const auto& p : _get_profiles()) {
        if (record_id_is(p, pid)) {
            found = p;
            break;
        }
    }
    // The id is no longer stored, so there is nothing to edit and no dialog opens.
    if (found.is_null()) return;
    ProfileDialog dlg(this, found, _get_templates(), ctx());
    if (dialogs().exec_dialog(&dlg) != QDialog::Accepted) return;
    Json updated = dlg.get_profile();
    // The list as it stands now: the automatic post may have written a last_post meanwhile, into
    // this profile too (the dialog neither shows nor changes that field).
    _modify_profiles([&](Json& list) {
        for (auto& p : list) {
            if (!record_id_is(p, pid)) continue;
            // Must run before the assignment below, which overwrites the stored record. If a post
            // wrote a new last_post while the dialog was open, that value is copied into the
            // edited record and survives; without this step the dialog's older one would replace
            // it.
            if (const auto last = p.find("last_post"); last != p.end()) updated["last_post"] = *last;
            p = updated;
            break;
        }
    });
    _rebuild_cards();
    poster_log().info("Forum profile '{}' updated.", record_text(updated, "name", "?").toStdString());
}

// Flips the stored state, not the one the card shows, inside the change itself. A profile that
// reads as enabled gives now = false, which is stored and logged with the disabled text. With no
// matching id, now stays empty and nothing is logged, but the cards are still rebuilt from the
// store.
void PosterTab::_toggle_profile(const QString& pid) {
    std::optional<bool> now;
    std::string name;
    _modify_profiles([&](Json& list) {
        for (auto& p : list) {
            if (!record_id_is(p, pid)) continue;
            now = !forum_profile_enabled(p);
            p["enabled"] = *now;
            name = record_text(p, "name", "?").toStdString();
            break;
        }
    });
    if (now) {
        poster_log().info("Forum profile '{}' {}.", name,
                          _t(*now ? "poster.toggle_enabled" : "poster.toggle_disabled").toStdString());
    }
    _rebuild_cards();
}

// The first lookup only supplies the name for the question and the log, "?" if the id isn't found.
// No is the default button, so a stray Enter deletes nothing.
void PosterTab::_delete_profile(const QString& pid) {
    QString name = QStringLiteral("?");
    for (const auto& p : _get_profiles()) {
        if (record_id_is(p, pid)) {
            name = record_text(p, "name", "?");
            break;
        }
    }
    const auto answer =
        dialogs().question(this, _t("poster.delete_profile"), _t("poster.delete_confirm", {{"name", name.toStdString()}}),
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _modify_profiles([&](Json& list) {
        // Collects the records to keep and then replaces the list, so no element is erased while
        // the loop runs over it. Each record with this id goes: ids a, b, b, c with pid b leave a,
        // c. Edit and toggle stop at the first match instead.
        Json kept = Json::array();
        for (auto& p : list)
            if (!record_id_is(p, pid)) kept.push_back(std::move(p));
        list = std::move(kept);
    });
    _rebuild_cards();
    poster_log().info("Forum profile '{}' deleted.", name.toStdString());
}

namespace {

// Copies the matching records in stored order. Both tests must hold: a profile that is switched
// off is left out whatever its mode, and one whose mode is "disabled" is in neither the manual nor
// the automatic list.
Json profiles_in_mode(const Json& profiles, std::string_view mode) {
    Json out = Json::array();
    for (const auto& p : profiles)
        if (forum_profile_enabled(p) && forum_profile_mode(p) == mode) out.push_back(p);
    return out;
}

}  // namespace

Json PosterTab::get_manual_profiles() const { return profiles_in_mode(_get_profiles(), "manual"); }

Json PosterTab::get_auto_profiles() const { return profiles_in_mode(_get_profiles(), "auto"); }

}  // namespace nimbex
