#pragma once
// One saved webhook as a card of the webhook page: glyph and name, provider and event count, a
// provider badge, a status dot that switches it on or off, and a delete button. A left press
// elsewhere, or Enter or Space on the focused card, edits it. The card reads its record once and
// never changes it.
#include <functional>

#include <QString>

#include "src/gui/page_context.h"
#include "src/gui/widgets/action_card.h"
#include "src/utils/json_util.h"

class QMouseEvent;

namespace nimbex {

class WebhookCard : public ActionCard {
    Q_OBJECT
public:
    // Each callback gets the record's id; the card does nothing after calling one (the page may
    // rebuild its cards from inside it).
    using Callback = std::function<void(const QString& id)>;

    WebhookCard(const Json& wh, Callback on_edit, Callback on_toggle, Callback on_delete, const PageContext& ctx);

    const QString& webhook_id() const { return _wid; }
    QString card_id() const override { return _wid; }
    // Edits the webhook.
    void activate() override;

protected:
    void mousePressEvent(QMouseEvent* ev) override;

private:
    QString _wid;
    Callback _on_edit;
};

}  // namespace nimbex
