/*
 * Makes outside text literal, either by switching a label to plain format or by escaping it into
 * rich text.
 */
#include "src/gui/plain_text.h"

#include <QLabel>
#include <QWidget>

namespace nimbex {

void set_plain_text(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void set_plain_tooltip(QWidget* widget, const QString& text) {
    // Empty text stays empty: wrapped in the span it would be a non-empty tool tip.
    widget->setToolTip(text.isEmpty() ? QString() : plain_as_rich(text));
}

QString html_escape(const QString& text) { return text.toHtmlEscaped(); }

QString plain_as_rich(const QString& text) {
    return QStringLiteral("<span style=\"white-space: pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</span>");
}

}  // namespace nimbex
