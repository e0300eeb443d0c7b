#pragma once
// Application-wide filter: the pop-up frame of every combo box gets the dark background and
// border, which the style sheet alone cannot reach.

#include <QObject>

class QComboBox;
class QWidget;

namespace nimbex {

class ComboPopupFix : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    void _patch_popup(QComboBox* combo);
    void _patch_container(QWidget* container);
};

}  // namespace nimbex
