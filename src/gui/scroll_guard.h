#pragma once
// Application-wide filter: unfocused spin boxes and combo boxes pass the mouse wheel on to the
// scroll area around them, and a click into a text field selects its whole text.

#include <QObject>

namespace nimbex {

class ScrollGuard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* event) override;
};

}  // namespace nimbex
