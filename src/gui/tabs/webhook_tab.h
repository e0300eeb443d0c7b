#pragma once
// The webhook page: one card per saved webhook endpoint (setting `webhooks`), the editor dialog
// to add or edit one, switching on and off, deleting after a question, and a box of hints. Every
// change reads the list from the settings, changes it, writes it back whole and rebuilds the cards.
#include <functional>

#include <QString>

#include "src/gui/page.h"
#include "src/utils/json_util.h"

class QVBoxLayout;
class QWidget;

namespace nimbex {

class WebhookTab : public Page {
    Q_OBJECT
public:
    explicit WebhookTab(const PageContext& ctx, QWidget* parent = nullptr);

    // The stored records; elements that are not records are left out.
    Json _get_webhooks() const;
    // Changes the stored list under the store's lock and saves it.
    void _modify_webhooks(const std::function<void(Json& webhooks)>& change);
    void _load_webhooks() { _rebuild_cards(); }
    void reload_stored() override { _rebuild_cards(); }
    void _rebuild_cards();

    void _add_webhook();
    void _edit_webhook(const QString& wid);
    void _toggle_webhook(const QString& wid);
    void _delete_webhook(const QString& wid);

    QWidget* _cards_widget = nullptr;
    QVBoxLayout* _cards_layout = nullptr;

private:
    void _setup_ui();
    // A hand-edited record without an id cannot be addressed: say so instead of acting on another.
    void _warn_no_id();

    mutable bool _warned_bad_entries = false;
};

}  // namespace nimbex
