#pragma once
// The frame the card-list pages share (webhooks, forum profiles): a scrolling content column, a
// header with title, subtitle and a gradient add button, a hints box, the empty-list label, and
// clearing a card list whose cards may still be handling the click that cleared them.
#include <QMargins>
#include <QString>
#include <QStringList>

class QFrame;
class QLabel;
class QLayout;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace nimbex::card_page {

// Fills `page` with a borderless scroll area and returns the column inside it (spacing 16,
// margins 20 unless given); the caller adds a stretch after its sections.
QVBoxLayout* scrolling_column(QWidget* page, int spacing = 16, const QMargins& margins = QMargins(20, 20, 20, 20));

struct Header {
    QWidget* widget = nullptr;
    QLabel* title = nullptr;
    QPushButton* add_button = nullptr;
};
// Title (22 px, accent) over subtitle (13 px, dim), and the add button at the right (none, and a
// null `add_button`, when `add_text` is empty). Made inside `parent`, where it stays.
Header header(const QString& title, const QString& subtitle, const QString& add_text = {}, QWidget* parent = nullptr);

// A rounded box on `background` with a bold accent title and one dim line per hint.
QFrame* hints_box(const QString& title, const QStringList& hints, const char* background, QWidget* parent = nullptr);

// The centred label shown while a card list is empty.
QLabel* empty_label(const QString& text, int padding = 32);

// The round "✕" delete button at the right end of a card (24 px, red while hovered); `name` is
// what a screen reader calls it.
QPushButton* round_delete_button(const char* object_name, const QString& name);

// Takes every item out of `layout`; widgets are deleted later, since the click that started the
// rebuild may come from one of them.
void clear_deferred(QLayout* layout);

// Puts the cards of `cards` (each card, then the controls in it) on the Tab path where they stand:
// after `before` and, when given, before `after`. Cards made after the rest of their page would
// otherwise come last, after the controls below them.
void tab_in_reading_order(QLayout* cards, QWidget* before, QWidget* after = nullptr);

}  // namespace nimbex::card_page
