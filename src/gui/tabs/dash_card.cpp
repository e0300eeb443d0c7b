#include "src/gui/tabs/dash_card.h"

#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

#include "src/core/logging_manager.h"

namespace nimbex {

const Logger& dashboard_log() {
    static const Logger l("src.gui.tabs.dashboard_tab");
    return l;
}

DashCard::DashCard(const QString& title, QWidget* parent) : QFrame(parent) {
    // The type selector keeps the rule off the card's children; style sheets spell a class in a
    // namespace with "--".
    setStyleSheet("nimbex--DashCard {   background-color: #13132a;   border: 1px solid #1e2a44;   border-radius: 10px; }");
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(20, 20, 20, 20);
    _layout->setSpacing(8);
    if (!title.isEmpty()) {
        // Style sheets know neither upper case nor letter spacing: the text and font carry them.
        auto* label = new QLabel(title.toUpper());
        label->setObjectName("dashCardTitle");
        label->setStyleSheet(
            "color: #6688aa; font-size: 11px; font-weight: bold; letter-spacing: 1px; text-transform: uppercase; "
            "background: transparent; border: none;");
        QFont font = label->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        label->setFont(font);
        _layout->addWidget(label);
    }
}

DashRow::DashRow(std::function<void()> on_press, QWidget* parent) : QFrame(parent), _on_press(std::move(on_press)) {
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
}

void DashRow::mousePressEvent(QMouseEvent*) {
    if (_on_press) _on_press();
}

void set_style(QWidget* widget, const char* style) {
    const QString sheet = QString::fromUtf8(style);
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
}

}  // namespace nimbex
