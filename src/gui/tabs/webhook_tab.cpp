/*
 * Shows the stored webhook list as cards and carries out what the user does on them. A card's
 * callback brings only an id; the method behind it looks the record up in the store, changes the
 * list through _modify_webhooks and calls _rebuild_cards, which reads the store again. The page
 * keeps no copy of the list, so the cards show what was last saved. Dialogs and questions run
 * before the change begins, never inside the function given to _modify_webhooks.
 */
#include "src/gui/tabs/webhook_tab.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/dialogs/webhook_dialog.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/webhook_card.h"
#include "src/gui/tabs/webhook_vocabulary.h"
#include "src/gui/widgets/card_page.h"

namespace nimbex {

using namespace webhook_ui;

namespace {

const Logger& log_() {
    static const Logger l("src.gui.tabs.webhook_tab");
    return l;
}

}  // namespace

WebhookTab::WebhookTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("webhookTab");
    // Must come before loading, which fills the _cards_layout created here.
    _setup_ui();
    _load_webhooks();
}

void WebhookTab::_setup_ui() {
    QVBoxLayout* layout = card_page::scrolling_column(this);
    // Each part is made in the column it stays in: moved there later, it would be styled again.
    QWidget* content = layout->parentWidget();
    const card_page::Header header = card_page::header(_t("wh.title"), _t("wh.subtitle"), _t("wh.add"), content);
    header.title->setObjectName("whTitle");
    header.add_button->setObjectName("whAddBtn");
    connect(header.add_button, &QPushButton::clicked, this, &WebhookTab::_add_webhook);
    layout->addWidget(header.widget);

    // The cards get a widget and layout of their own, so a rebuild can empty that layout without
    // touching the header or the hints.
    _cards_widget = new QWidget(content);
    _cards_widget->setObjectName("whCards");
    _cards_widget->setStyleSheet("background: transparent;");
    _cards_layout = new QVBoxLayout(_cards_widget);
    _cards_layout->setContentsMargins(0, 0, 0, 0);
    _cards_layout->setSpacing(6);
    layout->addWidget(_cards_widget);

    layout->addWidget(card_page::hints_box(
        _t("wh.hints"), {_t("wh.hint_edit"), _t("wh.hint_toggle"), _t("wh.hint_multi"), _t("wh.hint_events")},
        _BG_CARD_ALT, content));
    // Takes up the spare height, so a short list stays at the top.
    layout->addStretch();
}

Json WebhookTab::_get_webhooks() const {
    return stored_records(ctx().config, "webhooks", log_(), _warned_bad_entries);
}

void WebhookTab::_modify_webhooks(const std::function<void(Json& webhooks)>& change) {
    modify_records(ctx().config, "webhooks", change);
}

void WebhookTab::_rebuild_cards() {
    // The keyboard stays on the card it acted on (the old cards go once this returns).
    const CardFocus focus = focused_card(_cards_layout);
    // The removal has to be deferred because a rebuild often starts inside an old card:
    // StatusDot::press calls _toggle_webhook, which calls this method. Deleting the card at once
    // would destroy the button and the callback that are still running.
    card_page::clear_deferred(_cards_layout);
    const Json webhooks = _get_webhooks();
    if (webhooks.empty()) {
        QLabel* empty = card_page::empty_label(_t("wh.no_webhooks"));
        empty->setObjectName("whEmpty");
        _cards_layout->addWidget(empty);
        // Without cards there is nothing to give the focus back to.
        return;
    }
    for (const auto& wh : webhooks) {
        WebhookCard* card = nullptr;
        if (record_has_id(wh)) {
            card = new WebhookCard(
                wh, [this](const QString& id) { _edit_webhook(id); }, [this](const QString& id) { _toggle_webhook(id); },
                [this](const QString& id) { _delete_webhook(id); }, ctx());
        } else {
            // Edit, toggle and delete all find their record by id, so for this card each of them
            // leads to the same warning.
            auto warn = [this](const QString&) { _warn_no_id(); };
            card = new WebhookCard(wh, warn, warn, warn, ctx());
        }
        _cards_layout->addWidget(card);
    }
    restore_card_focus(_cards_layout, focus);
}

void WebhookTab::_warn_no_id() { dialogs().warning(this, _t("wh.dlg_error"), _t("wh.no_id")); }

void WebhookTab::_add_webhook() {
    // A null record opens the editor for a new webhook; _edit_webhook passes the stored one
    // instead.
    AddWebhookDialog dlg(this, Json(), ctx());
    if (dialogs().exec_dialog(&dlg) != QDialog::Accepted) return;
    const Json wh = dlg.get_webhook();
    _modify_webhooks([&](Json& list) { list.push_back(wh); });
    _rebuild_cards();
    log_().info("Webhook '{}' ({}) {}", record_text(wh, "name", "?").toStdString(), record_text(wh, "provider", "?").toStdString(),
                _t("wh.log_added").toStdString());
}

void WebhookTab::_edit_webhook(const QString& wid) {
    Json found;
    for (const auto& rec : _get_webhooks()) {
        if (record_id_is(rec, wid)) {
            // Copied, because the list being searched is a temporary that is gone after the loop.
            found = rec;
            break;
        }
    }
    // The id is no longer in the store, so there is nothing to edit and no dialog opens.
    if (found.is_null()) return;
    AddWebhookDialog dlg(this, found, ctx());
    if (dialogs().exec_dialog(&dlg) != QDialog::Accepted) return;
    const Json updated = dlg.get_webhook();
    // The list as it stands now, not as it was when the dialog opened.
    _modify_webhooks([&](Json& list) {
        // The first record with this id is replaced as a whole, not merged, so the dialog's result
        // has to be complete. If the record was removed while the dialog was open, nothing matches
        // and the list stays as it is.
        for (auto& rec : list) {
            if (record_id_is(rec, wid)) {
                rec = updated;
                break;
            }
        }
    });
    _rebuild_cards();
    log_().info("Webhook '{}' {}", record_text(updated, "name", "?").toStdString(), _t("wh.log_edited").toStdString());
}

void WebhookTab::_toggle_webhook(const QString& wid) {
    // Stays empty unless a record matches, so an unknown id logs nothing. The name is carried out
    // of the lambda too, which lets the log line be written after the change is done.
    std::optional<bool> now;
    std::string name;
    _modify_webhooks([&](Json& list) {
        for (auto& rec : list) {
            if (!record_id_is(rec, wid)) continue;
            const auto en = rec.find("enabled");
            // A missing key means on, so the first toggle of such a record stores false and the
            // next one stores true.
            now = !(en == rec.end() || json_truthy(*en));
            rec["enabled"] = *now;
            name = record_text(rec, "name", "?").toStdString();
            break;
        }
    });
    if (now) log_().info("Webhook '{}' {}.", name, _t(*now ? "wh.log_enabled" : "wh.log_disabled").toStdString());
    _rebuild_cards();
}

void WebhookTab::_delete_webhook(const QString& wid) {
    std::string name = "?";
    for (const auto& rec : _get_webhooks()) {
        if (record_id_is(rec, wid)) {
            name = record_text(rec, "name", "?").toStdString();
            break;
        }
    }
    // No is the default button, so a hasty Enter keeps the webhook.
    const auto answer = dialogs().question(this, _t("wh.delete_title"), _t("wh.delete_confirm", {{"name", name}}),
                                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _modify_webhooks([&](Json& list) {
        // Keeps the records whose id differs, in their old order. Duplicates go together: deleting
        // "a" from a, b, a leaves only b, while editing and toggling stop at the first match.
        // Records may be moved out because the old list is overwritten right after.
        Json kept = Json::array();
        for (auto& rec : list)
            if (!record_id_is(rec, wid)) kept.push_back(std::move(rec));
        list = std::move(kept);
    });
    _rebuild_cards();
    log_().info("Webhook '{}' {}", name, _t("wh.log_deleted").toStdString());
}

}  // namespace nimbex
