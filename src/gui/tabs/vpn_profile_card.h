#pragma once
// One saved VPN profile as a card of the VPN page: flag and name, provider, country and protocol,
// a protocol badge, a dot on the selected profile and a delete button. A press of any mouse button
// elsewhere on the card, or Enter or Space on the focused card, selects the profile. The card
// reads its record once and never changes.
#include <functional>

#include <QString>

#include "src/gui/widgets/action_card.h"
#include "src/utils/json_util.h"

class QMouseEvent;

namespace nimbex {

struct PageContext;

class VpnProfileCard : public ActionCard {
    Q_OBJECT
public:
    // Called with the profile's id; the card does nothing after calling one, since the page
    // rebuilds its cards (and schedules this one for deletion) from inside it.
    using Callback = std::function<void(const QString& id)>;

    VpnProfileCard(const Json& profile, bool selected, Callback on_click, Callback on_delete, const PageContext& ctx);

    const QString& profile_id() const { return _pid; }
    QString card_id() const override { return _pid; }
    // Selects the profile.
    void activate() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString _pid;
    Callback _on_click;
};

}  // namespace nimbex
