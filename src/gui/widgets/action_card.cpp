/*
 * Routes Enter, Space and a screen reader's press to a card's activate(), and draws the ring that
 * shows where the keyboard is. CardFace asks the card at each query, so it holds no copy of the
 * choice state that could go stale. The free functions carry the focus over a list rebuild:
 * focused_card must run before the old cards leave the layout, restore_card_focus once the new
 * ones are in.
 */
#include "src/gui/widgets/action_card.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLayout>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "src/gui/widgets/accessible_face.h"

namespace nimbex {

namespace {

// A card as a screen reader meets it: a button (a radio button for the chosen card of a list)
// named by what a press does, described by what it shows, pressed by the reader as by a click.
class CardFace : public QAccessibleWidget {
public:
    explicit CardFace(ActionCard* card) : QAccessibleWidget(card, QAccessible::Button) {}

    QAccessible::Role role() const override {
        return card()->is_choice() ? QAccessible::RadioButton : QAccessible::Button;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (card()->is_choice()) {
            s.checkable = true;
            s.checked = card()->is_chosen();
        }
        return s;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled()) names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        // Checked again, since a caller may ask for the press without first reading actionNames().
        if (!widget()->isEnabled()) return;
        // Once the reader's call has returned: the page may rebuild its cards or open a dialog.
        ActionCard* c = card();
        // The card is the timer's context, so the call is dropped if the card is deleted first;
        // the lambda does not depend on the face.
        QTimer::singleShot(0, c, [c] { c->activate(); });
    }
    QStringList keyBindingsForAction(const QString& action) const override {
        if (action != pressAction()) return QAccessibleWidget::keyBindingsForAction(action);
        return {QKeySequence(Qt::Key_Return).toString(), QKeySequence(Qt::Key_Space).toString()};
    }

private:
    ActionCard* card() const { return static_cast<ActionCard*>(widget()); }
};

// Only widgets directly in the layout count, in layout order; stretches and nested layouts are
// skipped, so an index here is a place among cards, not among layout items.
std::vector<ActionCard*> cards_of(QLayout* list) {
    std::vector<ActionCard*> out;
    for (int i = 0; i < list->count(); ++i)
        if (auto* card = qobject_cast<ActionCard*>(list->itemAt(i)->widget())) out.push_back(card);
    return out;
}

}  // namespace

ActionCard::ActionCard(QWidget* parent) : QFrame(parent) {
    describe_as<ActionCard, CardFace>();
    // Tab reaches the card; a click acts without moving the focus, as before.
    setFocusPolicy(Qt::TabFocus);
}

void ActionCard::set_spoken(const QString& name, const QString& description) {
    setAccessibleName(name);
    setAccessibleDescription(description);
}

void ActionCard::set_focus_frame(const QColor& color, int radius) {
    _focus_color = color;
    _focus_radius = radius;
}

// Either value makes the card a choice for good: false means an unchecked radio button, not a
// plain button.
void ActionCard::set_choice(bool chosen) {
    _choice = true;
    _chosen = chosen;
}

void ActionCard::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Keypad Enter carries the keypad modifier, so that one is masked out; Ctrl+Enter or
    // Shift+Space goes on to the base class.
    const bool plain = !(event->modifiers() & ~Qt::KeypadModifier);
    if (plain && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        event->accept();
        // Held down, the key acts once.
        if (!event->isAutoRepeat()) activate();
        return;
    }
    QFrame::keyPressEvent(event);
}

void ActionCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(_focus_color, 2));
    p.setBrush(Qt::NoBrush);
    // The ring is inset by 2 px, so its radius shrinks by as much: 10 gives 8, and 0 or 1 ends at
    // 0.
    const qreal radius = std::max(0, _focus_radius - 2);
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), radius, radius);
}

CardFocus focused_card(QLayout* list) {
    QWidget* host = list ? list->parentWidget() : nullptr;
    // The window's focus widget, also while another window is active.
    QWidget* focus = host ? host->window()->focusWidget() : nullptr;
    if (!focus) return {};
    const std::vector<ActionCard*> cards = cards_of(list);
    for (size_t i = 0; i < cards.size(); ++i) {
        ActionCard* card = cards[i];
        // A focused control without an object name yields an empty part, so the focus later
        // returns to the card itself.
        if (card == focus || card->isAncestorOf(focus))
            return {card->card_id(), card == focus ? QString() : focus->objectName(), static_cast<int>(i)};
    }
    return {};
}

void restore_card_focus(QLayout* list, const CardFocus& focus) {
    if (!list || focus.index < 0) return;
    restore_card_focus(cards_of(list), focus);
}

void restore_card_focus(const std::vector<ActionCard*>& cards, const CardFocus& focus) {
    if (focus.index < 0 || cards.empty()) return;
    const auto same = std::find_if(cards.begin(), cards.end(), [&](ActionCard* c) { return c->card_id() == focus.id; });
    QWidget* target = nullptr;
    if (same != cards.end()) {
        QWidget* part = focus.part.isEmpty() ? nullptr : (*same)->findChild<QWidget*>(focus.part);
        // A control that is gone or takes no focus now falls back to its card.
        target = part && part->focusPolicy() != Qt::NoFocus ? part : *same;
    } else {
        // With index 3 and three cards left, min(3, 2) picks the last; index 1 stays 1.
        target = cards[std::min(static_cast<size_t>(focus.index), cards.size() - 1)];
    }
    target->setFocus(Qt::OtherFocusReason);
}

}  // namespace nimbex
