/*
 * Builds the shared pieces of a card-list page and looks after its card layout. A page's sections
 * go into the column that scrolling_column returns. For a rebuild, clear_deferred empties the card
 * layout, and once the new cards are in it tab_in_reading_order links them into the Tab path. The
 * functions keep no state between calls.
 */
#include "src/gui/widgets/card_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "src/gui/keyboard_paths.h"
#include "src/gui/style_color.h"

namespace nimbex::card_page {

using namespace palette;

// The page must not have a layout yet, since a widget takes only one. It owns the scroll area,
// which owns the content, so the returned column lives as long as they do.
QVBoxLayout* scrolling_column(QWidget* page, int spacing, const QMargins& margins) {
    auto* root = new QVBoxLayout(page);
    root->setSpacing(0);
    root->setContentsMargins(0, 0, 0, 0);
    // Made in place and in this order: what the caller puts into the column is styled once.
    auto* scroll = new QScrollArea(page);
    root->addWidget(scroll);
    // The content follows the viewport's width; with the horizontal bar off, anything that cannot
    // shrink that far is cut off at the side.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet("QScrollArea { border: none; background: transparent; }");
    auto* content = new QWidget(scroll->viewport());
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(spacing);
    column->setContentsMargins(margins);
    return column;
}

Header header(const QString& title, const QString& subtitle, const QString& add_text, QWidget* parent) {
    Header h;
    h.widget = new QWidget(parent);
    auto* row = new QHBoxLayout(h.widget);
    row->setContentsMargins(0, 0, 0, 0);
    auto* col = new QVBoxLayout();
    h.title = new QLabel(title, h.widget);
    h.title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(_ACCENT));
    auto* sub = new QLabel(subtitle, h.widget);
    sub->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(_TEXT_DIM));
    col->addWidget(h.title);
    col->addWidget(sub);
    row->addLayout(col);
    row->addStretch();
    if (add_text.isEmpty()) return h;
    h.add_button = new QPushButton(add_text, h.widget);
    h.add_button->setCursor(Qt::PointingHandCursor);
    h.add_button->setStyleSheet(
        QStringLiteral("QPushButton { font-size: 12px; font-weight: bold; padding: 8px 18px; "
                       "background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, stop:1 %2); color: white; "
                       "border: none; border-radius: 6px; }"
                       "QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a80, "
                       "stop:1 #00e8ff); }")
            .arg(_GRADIENT_START, _GRADIENT_END));
    row->addWidget(h.add_button);
    return h;
}

QFrame* hints_box(const QString& title, const QStringList& hints, const char* background, QWidget* parent) {
    auto* box = new QFrame(parent);
    // QLabel derives from QFrame, so the first rule alone would give the labels a border and
    // background of their own; the second takes them off again.
    box->setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                      "QLabel { border: none; background: transparent; }")
                           .arg(background, _BORDER));
    auto* lay = new QVBoxLayout(box);
    lay->setContentsMargins(20, 16, 20, 16);
    lay->setSpacing(6);
    auto* head = new QLabel(title, box);
    head->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(_ACCENT));
    lay->addWidget(head);
    for (const QString& text : hints) {
        auto* hint = new QLabel(text, box);
        hint->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(_TEXT_DIM));
        lay->addWidget(hint);
    }
    return box;
}

QLabel* empty_label(const QString& text, int padding) {
    // Has no parent yet; the layout the caller adds it to gives it one.
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: #444466; font-size: 12px; padding: %1px;").arg(padding));
    return label;
}

QPushButton* round_delete_button(const char* object_name, const QString& name) {
    auto* del = new QPushButton(QStringLiteral("\u2715"));
    del->setObjectName(object_name);
    del->setAccessibleName(name);
    del->setFixedSize(24, 24);
    del->setCursor(Qt::PointingHandCursor);
    // The object name becomes part of the selectors, so it must be valid there, without spaces.
    // The radius of 12 is half the 24 px side, which makes the circle. The focus rule comes last,
    // so its border colour wins over the hover one.
    del->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; color: %3; border: 1px solid %4; "
                                      "border-radius: 12px; font-size: 12px; font-weight: bold; padding: 0; "
                                      "min-width: 24px; max-width: 24px; min-height: 24px; max-height: 24px; }"
                                      "QPushButton#%1:hover { color: %5; border-color: %5; background: #2a0a0a; }"
                                      "QPushButton#%1:focus { border-color: %6; }")
                           .arg(object_name, _BG_DARK, _TEXT_DIM, _BORDER, _RED, _ACCENT));
    return del;
}

// Only widgets directly in the layout are deleted, not those of a nested layout. Until the event
// loop gets to them they remain children of their parent.
void clear_deferred(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
}

// With B as before, A as after, and cards C and D where C holds a control x, the calls link B to
// C, C to x, x to D and D to A.
void tab_in_reading_order(QLayout* cards, QWidget* before, QWidget* after) {
    QWidget* last = before;
    auto follow = [&last](QWidget* w) {
        if (last) QWidget::setTabOrder(last, w);
        last = w;
    };
    for (int i = 0; i < cards->count(); ++i) {
        QWidget* card = cards->itemAt(i)->widget();
        if (!card) continue;
        for (QWidget* w : tab_stops(card)) follow(w);
    }
    // When no card has a Tab stop, last still equals before and the order is left as it was.
    if (after && last && last != before) QWidget::setTabOrder(last, after);
}

}  // namespace nimbex::card_page
