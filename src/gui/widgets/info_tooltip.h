#pragma once
// A small round "?" button beside a field: hovering shows its explanation, a click shows it at once.

#include <QPushButton>

namespace nimbex {

class InfoTooltip : public QPushButton {
    Q_OBJECT
public:
    explicit InfoTooltip(const QString& tooltip_text, QWidget* parent = nullptr);
};

}  // namespace nimbex
