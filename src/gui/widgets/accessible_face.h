#pragma once

#include <QAccessible>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QWindow>

#include <mutex>

namespace nimbex {

// Makes `Face` what a screen reader meets for every widget of class `W` and of classes derived
// from it that have no face of their own. Called before Qt first describes such a widget: Qt
// keeps the first description it makes.
template <class W, class Face>
void describe_as() {
    static std::once_flag once;
    std::call_once(once, [] {
        QAccessible::installFactory([](const QString& class_name, QObject* object) -> QAccessibleInterface* {
            if (class_name != QLatin1String(W::staticMetaObject.className())) return nullptr;
            auto* widget = qobject_cast<W*>(object);
            return widget ? new Face(widget) : nullptr;
        });
    });
}

// An object that a widget's face hands out as one of its children and that has none of its own (a
// table's cell, a list's entry): its parent is the widget's face, its window the widget's.
class ChildFace : public QAccessibleInterface {
public:
    explicit ChildFace(QWidget* owner) : _owner(owner) {}

    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return _owner ? _owner->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return _owner ? QAccessible::queryAccessibleInterface(_owner.data()) : nullptr;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    void setText(QAccessible::Text, const QString&) override {}

private:
    QPointer<QWidget> _owner;
};

}  // namespace nimbex
