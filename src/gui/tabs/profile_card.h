#pragma once
// One forum profile as a row card of the poster page: enable dot, engine icon, name, engine and
// board address, posting-mode badge, the time of the last automatic post, and a delete button.
// A left press elsewhere, or Enter or Space on the focused card, edits the profile. The card only
// shows and reports.
#include <functional>
#include <map>
#include <string>

#include <QString>

#include "src/gui/widgets/action_card.h"
#include "src/utils/json_util.h"

class QMouseEvent;

namespace nimbex {

struct PageContext;

class ProfileCard : public ActionCard {
    Q_OBJECT
public:
    // Called with the profile's id as stored (the card does nothing after calling one).
    using Callback = std::function<void(const QString& id)>;

    // `mode_labels`: mode id to the text its badge shows (the id itself when absent).
    ProfileCard(Json profile, Callback on_edit, Callback on_toggle, Callback on_delete, const PageContext& ctx,
                std::map<std::string, QString> mode_labels = {});

    const Json& profile() const { return _profile; }
    QString card_id() const override;
    // Edits the profile.
    void activate() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _build(const PageContext& ctx);

    Json _profile;
    Callback _on_edit;
    Callback _on_toggle;
    Callback _on_delete;
    std::map<std::string, QString> _mode_labels;
};

// The card's object name for an id: "profileCard_" and the id with every character outside
// [A-Za-z0-9_-] replaced by "_", so it stays a valid style-sheet selector.
QString profile_card_name(const QString& id);

}  // namespace nimbex
