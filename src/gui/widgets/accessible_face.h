#pragma once

#include <QAccessible>
#include <QString>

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

}  // namespace nimbex
