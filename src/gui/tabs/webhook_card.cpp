/*
 * Turns one webhook record into a row of labels, a switch and a delete button. The constructor
 * does nearly all the work: it reads the record, picks colours by provider and state, and gives
 * each button a copy of the id together with the callback to run. A press then goes from the
 * widget through its callback to whoever made the card. No method here redraws the card for a
 * changed record, so a new state needs a new card.
 */
#include "src/gui/tabs/webhook_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/gui/accessible_names.h"
#include "src/gui/page_context.h"
#include "src/gui/plain_text.h"
#include "src/gui/stored_records.h"
#include "src/gui/tabs/webhook_vocabulary.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/plural.h"

namespace nimbex {

using namespace webhook_ui;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The on/off dot: a check button, checked while the webhook is on. Every mouse press on it (any
// button) switches the webhook and goes no further; Space on it, and a screen reader, switch it
// as a click does.
class StatusDot : public QPushButton {
public:
    StatusDot(bool enabled, std::function<void()> on_press)
        : QPushButton(enabled ? QStringLiteral("\u25CF") : QStringLiteral("\u25CB")), _on_press(std::move(on_press)) {
        setCheckable(true);
        setChecked(enabled);
        // Serves the keyboard and assistive tools: the mouse handler below never reaches
        // QPushButton, so a mouse press emits no clicked signal.
        connect(this, &QPushButton::clicked, this, [this] { press(); });
    }

protected:
    // The base class is not called: it would emit clicked on release and switch the webhook a
    // second time, back to where it was. Accepting the event keeps it from the card underneath,
    // whose own press handler would open the editor.
    void mousePressEvent(QMouseEvent* ev) override {
        ev->accept();
        press();
    }

private:
    void press() {
        if (_on_press) _on_press();
    }
    std::function<void()> _on_press;
};


}  // namespace

WebhookCard::WebhookCard(const Json& wh, Callback on_edit, Callback on_toggle, Callback on_delete,
                         const PageContext& ctx)
    : _wid(record_text(wh, "id", "")), _on_edit(std::move(on_edit)) {
    setObjectName("webhookCard");
    setCursor(Qt::PointingHandCursor);
    set_focus_frame(QColor(_ACCENT), 10);

    // A record without the key counts as on. WebhookTab::_toggle_webhook applies the same test,
    // and the two must agree, or the first press on such a card would seem to do nothing.
    const auto en = wh.find("enabled");
    const bool enabled = en == wh.end() || json_truthy(*en);
    const std::string provider = record_text(wh, "provider", "Custom").toStdString();
    const QString color = qs(provider_color(provider));
    // A webhook that is off loses the provider's colour on its border and gets another background,
    // but hovering still shows the colour.
    const QString border = enabled ? color : _BORDER;
    const QString background = enabled ? _BG_CARD : "#0a0a16";
    setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                 "QFrame:hover { border-color: %3; background: %4; }"
                                 "QLabel { border: none; background: transparent; }")
                      .arg(background, border, color, _BG_CARD_HOVER));
    setFixedHeight(68);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);

    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    auto* title = new QLabel();
    title->setObjectName("whCardTitle");
    const QString name = record_text(wh, "name", ctx._t("wh.unnamed"));
    set_plain_text(title, qs(provider_icon(provider)) + "  " + name);
    title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(_TEXT));
    const auto ev = wh.find("events");
    // Anything but an array counts as zero events, so the card can still be built from such a
    // record.
    const long long count = ev != wh.end() && ev->is_array() ? static_cast<long long>(ev->size()) : 0;
    const QString count_text = _tn(ctx, "wh.events", count);
    auto* subtitle = new QLabel();
    subtitle->setObjectName("whCardSubtitle");
    // The record keeps the list's English name; the card shows it in the user's language.
    const QString shown = provider == "Custom" ? ctx._shown("wh.provider_custom", provider) : qs(provider);
    set_plain_text(subtitle, shown + QStringLiteral("  \u00B7  ") + count_text);
    subtitle->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(_TEXT_DIM));
    col->addWidget(title);
    col->addWidget(subtitle);
    row->addLayout(col, 1);

    auto* badge = new QLabel();
    badge->setObjectName("whBadge");
    // The first three characters in capitals: "Discord" gives "DIS", "E-Mail" gives "E-M".
    set_plain_text(badge, qs(provider).left(3).toUpper());
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(36, 22);
    badge->setStyleSheet(QStringLiteral("background: %1; color: white; font-size: 9px; font-weight: bold; "
                                        "border-radius: 4px;")
                             .arg(color));
    row->addWidget(badge);

    // The button lambdas hold their own copies of the id and the callback, so they need no pointer
    // to the card.
    const QString wid = _wid;
    auto* dot = new StatusDot(enabled, [on_toggle, wid] { on_toggle(wid); });
    dot->setObjectName("whStatusDot");
    // Named by what it switches; its check mark says whether the webhook is on.
    dot->setAccessibleName(name_for(ctx, ctx._t("a11y.on_off"), name));
    dot->setStyleSheet(QStringLiteral("QPushButton#whStatusDot, QPushButton#whStatusDot:hover, "
                                      "QPushButton#whStatusDot:pressed { color: %1; font-size: 16px; padding: 0 4px; "
                                      "background: transparent; border: 1px solid transparent; border-radius: 4px; }"
                                      "QPushButton#whStatusDot:focus { border-color: %2; }")
                           .arg(enabled ? _GREEN : _TEXT_DIM, _ACCENT));
    dot->setCursor(Qt::PointingHandCursor);
    row->addWidget(dot);

    QPushButton* del = card_page::round_delete_button("whDeleteBtn", name_for(ctx, ctx._t("a11y.remove"), name));
    connect(del, &QPushButton::clicked, this, [on_delete, wid] { on_delete(wid); });
    row->addWidget(del);

    // Comes last because the spoken description is taken from the finished subtitle.
    set_spoken(name_for(ctx, ctx._t("a11y.edit"), name), spoken_words(subtitle->text()));
}

void WebhookCard::activate() {
    // Both the left press and the base class's keyboard handling end here; an empty callback is
    // skipped.
    if (_on_edit) _on_edit(_wid);
}

void WebhookCard::mousePressEvent(QMouseEvent* ev) {
    // Not passed on to the frame: the press is this card's alone.
    if (ev->button() == Qt::LeftButton) activate();
}

}  // namespace nimbex
