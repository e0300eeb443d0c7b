#include "src/gui/widgets/info_tooltip.h"

#include <QToolTip>

namespace nimbex {

InfoTooltip::InfoTooltip(const QString& tooltip_text, QWidget* parent) : QPushButton(parent) {
    setText("?");
    setFixedSize(20, 20);
    setToolTip(tooltip_text);
    setCursor(Qt::WhatsThisCursor);
    setObjectName("infoTooltipBtn");
    // Not a stop between the fields: the field beside it carries the same text as its help.
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(
        "QPushButton#infoTooltipBtn {"
        " background-color: #1a1a2e; color: #00d4ff; border: 1px solid #00d4ff; border-radius: 10px;"
        " font-size: 11px; font-weight: bold; padding: 0px;"
        " min-width: 20px; max-width: 20px; min-height: 20px; max-height: 20px; }"
        "QPushButton#infoTooltipBtn:hover { background-color: #00d4ff; color: #0d0d1a; }");
    // The click shows the text given here, whatever the hover tip has become since.
    connect(this, &QPushButton::clicked, this,
            [this, tooltip_text] { QToolTip::showText(mapToGlobal(rect().bottomLeft()), tooltip_text, this); });
}

}  // namespace nimbex
