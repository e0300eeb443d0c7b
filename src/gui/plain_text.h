#pragma once
// Outside text (file names, server replies, feed titles, error texts) shown in widgets is never
// read as markup: these helpers set it as plain text or escape it.

#include <QString>

class QLabel;
class QWidget;

namespace nimbex {

// Sets the label's format to plain text, then its text.
void set_plain_text(QLabel* label, const QString& text);
// A tool tip that shows `text` literally (tool tips read markup whenever it looks like some).
void set_plain_tooltip(QWidget* widget, const QString& text);
// `text` escaped for a rich-text string the code itself builds ("<b>" + html_escape(name) + "</b>").
QString html_escape(const QString& text);
// `text` as rich text that shows it literally, line breaks and blanks kept.
QString plain_as_rich(const QString& text);

}  // namespace nimbex
