#include "src/gui/tabs/webhook_tab.h"

#include <QDialog>

#include <optional>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/dialogs/webhook_dialog.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/webhook_card.h"
#include "src/gui/tabs/webhook_vocabulary.h"

namespace nimbex {

using namespace webhook_ui;

namespace {

const Logger& log_() {
    static const Logger l("src.gui.tabs.webhook_tab");
    return l;
}

}  // namespace

WebhookTab::WebhookTab(const PageContext& ctx) : Page(ctx) {
    setObjectName("webhookTab");
    _setup_ui();
    _load_webhooks();
}

void WebhookTab::_setup_ui() {
    auto* root = new QVBoxLayout(this);
    root->setSpacing(0);
    root->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet("QScrollArea { border: none; background: transparent; }");
    auto* content = new QWidget();
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* header = new QWidget();
    auto* hdr = new QHBoxLayout(header);
    hdr->setContentsMargins(0, 0, 0, 0);
    auto* text_col = new QVBoxLayout();
    auto* title = new QLabel(_t("wh.title"));
    title->setObjectName("whTitle");
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(_ACCENT));
    auto* subtitle = new QLabel(_t("wh.subtitle"));
    subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(_TEXT_DIM));
    text_col->addWidget(title);
    text_col->addWidget(subtitle);
    hdr->addLayout(text_col);
    hdr->addStretch();
    auto* add_btn = new QPushButton(_t("wh.add"));
    add_btn->setObjectName("whAddBtn");
    add_btn->setCursor(Qt::PointingHandCursor);
    add_btn->setStyleSheet(
        QStringLiteral("QPushButton { font-size: 12px; font-weight: bold; padding: 8px 18px; "
                       "background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, stop:1 %2); color: white; "
                       "border: none; border-radius: 6px; }"
                       "QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a80, "
                       "stop:1 #00e8ff); }")
            .arg(_GRADIENT_START, _GRADIENT_END));
    connect(add_btn, &QPushButton::clicked, this, &WebhookTab::_add_webhook);
    hdr->addWidget(add_btn);
    layout->addWidget(header);

    _cards_widget = new QWidget();
    _cards_widget->setObjectName("whCards");
    _cards_widget->setStyleSheet("background: transparent;");
    _cards_layout = new QVBoxLayout(_cards_widget);
    _cards_layout->setContentsMargins(0, 0, 0, 0);
    _cards_layout->setSpacing(6);
    layout->addWidget(_cards_widget);

    auto* hints = new QFrame();
    hints->setObjectName("whHints");
    hints->setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                        "QLabel { border: none; background: transparent; }")
                             .arg(_BG_CARD_ALT, _BORDER));
    auto* hl = new QVBoxLayout(hints);
    hl->setContentsMargins(20, 16, 20, 16);
    hl->setSpacing(6);
    auto* hints_title = new QLabel(_t("wh.hints"));
    hints_title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(_ACCENT));
    hl->addWidget(hints_title);
    for (const char* key : {"wh.hint_edit", "wh.hint_toggle", "wh.hint_multi", "wh.hint_events"}) {
        auto* hint = new QLabel(_t(key));
        hint->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(_TEXT_DIM));
        hl->addWidget(hint);
    }
    layout->addWidget(hints);
    layout->addStretch();

    scroll->setWidget(content);
    root->addWidget(scroll);
}

Json WebhookTab::_get_webhooks() const {
    return stored_records(ctx().config, "webhooks", log_(), _warned_bad_entries);
}

void WebhookTab::_modify_webhooks(const std::function<void(Json& webhooks)>& change) {
    modify_records(ctx().config, "webhooks", change);
}

void WebhookTab::_rebuild_cards() {
    while (QLayoutItem* item = _cards_layout->takeAt(0)) {
        // Deferred: the rebuild runs inside the click handler of a card it removes.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    const Json webhooks = _get_webhooks();
    if (webhooks.empty()) {
        auto* empty = new QLabel(_t("wh.no_webhooks"));
        empty->setObjectName("whEmpty");
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet("color: #444466; font-size: 12px; padding: 32px;");
        _cards_layout->addWidget(empty);
        return;
    }
    for (const auto& wh : webhooks) {
        WebhookCard* card = nullptr;
        if (record_has_id(wh)) {
            card = new WebhookCard(
                wh, [this](const QString& id) { _edit_webhook(id); }, [this](const QString& id) { _toggle_webhook(id); },
                [this](const QString& id) { _delete_webhook(id); }, ctx());
        } else {
            auto warn = [this](const QString&) { _warn_no_id(); };
            card = new WebhookCard(wh, warn, warn, warn, ctx());
        }
        _cards_layout->addWidget(card);
    }
}

void WebhookTab::_warn_no_id() { dialogs().warning(this, _t("wh.dlg_error"), _t("wh.no_id")); }

void WebhookTab::_add_webhook() {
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
            found = rec;
            break;
        }
    }
    if (found.is_null()) return;
    AddWebhookDialog dlg(this, found, ctx());
    if (dialogs().exec_dialog(&dlg) != QDialog::Accepted) return;
    const Json updated = dlg.get_webhook();
    // The list as it stands now, not as it was when the dialog opened.
    _modify_webhooks([&](Json& list) {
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
    std::optional<bool> now;
    std::string name;
    _modify_webhooks([&](Json& list) {
        for (auto& rec : list) {
            if (!record_id_is(rec, wid)) continue;
            const auto en = rec.find("enabled");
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
    const auto answer = dialogs().question(this, _t("wh.delete_title"), _t("wh.delete_confirm", {{"name", name}}),
                                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _modify_webhooks([&](Json& list) {
        Json kept = Json::array();
        for (auto& rec : list)
            if (!record_id_is(rec, wid)) kept.push_back(std::move(rec));
        list = std::move(kept);
    });
    _rebuild_cards();
    log_().info("Webhook '{}' {}", name, _t("wh.log_deleted").toStdString());
}

}  // namespace nimbex
