#pragma once
// A card of a card list that acts as one button (a press edits or selects what it shows): a Tab
// stop with a focus frame, Enter and Space do what a click does, and a screen reader hears what it
// does ("Edit: Discord alerts"), what it shows, and, for the chosen card of a list, that it is chosen.
#include <QColor>
#include <QFrame>
#include <QString>

#include <vector>

class QLayout;

namespace nimbex {

class ActionCard : public QFrame {
    Q_OBJECT
public:
    explicit ActionCard(QWidget* parent = nullptr);

    // What a click does, as a screen reader announces the card, and what the card shows.
    void set_spoken(const QString& name, const QString& description);
    // The ring drawn inside the card's border while it has the focus.
    void set_focus_frame(const QColor& color, int radius);
    // A card that stands for the chosen entry of its list is heard as a radio button, checked when chosen.
    void set_choice(bool chosen);
    bool is_choice() const { return _choice; }
    bool is_chosen() const { return _chosen; }

    // The id of the entry the card shows, by which a rebuilt list finds the card again.
    virtual QString card_id() const = 0;
    // What a left click on the card does; keys and screen readers call it as well.
    virtual void activate() = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _focus_color{"#00d4ff"};
    int _focus_radius = 10;
    bool _choice = false;
    bool _chosen = false;
};

// Where the keyboard is in a card list, kept across a rebuild of the list: the card (by the id
// of its entry), the named control inside it that had the focus, and its place in the list.
struct CardFocus {
    QString id;
    QString part;
    int index = -1;  // -1: the focus was not in the list
};
CardFocus focused_card(QLayout* list);
// Gives the focus back to the same card and control in the rebuilt list; to the card now at the
// same place when the entry has gone (the last one when the list got shorter).
void restore_card_focus(QLayout* list, const CardFocus& focus);
// The same among these cards, the ones a list shows now (one that keeps hidden cards for later).
void restore_card_focus(const std::vector<ActionCard*>& cards, const CardFocus& focus);

}  // namespace nimbex
