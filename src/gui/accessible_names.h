#pragma once
// Names that screen readers speak: a field is announced by the label of its row, not by the title
// of the group around it, a drop-down list by that label and its current value, and a glyph button
// beside a field ("?", browse) by what it does for which field.
#include <QString>

class QAbstractButton;
class QWidget;

namespace nimbex {

struct PageContext;

// Lets drop-down lists be heard with their label and value and labels and buttons without the glyphs
// that decorate their texts, keeps tables, text fields and page scroll areas off the keyboard's
// way (KeyboardPaths) and frames the control the keyboard is on (FocusRing). Once, after the application object is made and before any widget: Qt keeps
// the first description it makes of a widget.
void install_accessibility();

// `text` as a screen reader should speak it, without the emoji or sign that decorates it in front
// or behind ("📊  Dashboard", "+ Add files", "Settings  🔒"); the text shown keeps them.
QString spoken_words(const QString& text);

// Text from outside or a hint (a file name, a state, an example) as a screen reader should speak
// it: without the emoji or sign that decorates it ("✓ Safe", "🔍 Search the log…"), but keeping an
// ASCII sign, which is part of the text ("~/Downloads", "notes~"); a text of signs alone stays.
QString spoken_text(const QString& text);

// Under `root` (a label a page gave a field as its buddy already names it, as Qt reads it): every
// label that stands before a field in a layout (a form row, or a label followed by its field in a
// row or grid; a row with a label of its own keeps it) becomes the field's buddy and, unless the
// field has one, its accessible name; every "?" info button is described by its help text and
// gives that text to the field it explains (the first of its row, else the next on the Tab path)
// as description (added to one it has) and tooltip: a screen reader reads it with the field; every "?" button and every
// button marked by `serves_field` is named after the field (else the label) of its row: "Help:
// Port", "Choose folder: NZB folder"; a tab whose title has a glyph in front is spoken without it.
void name_fields(QWidget* root, const PageContext& ctx);

// Marks a glyph button as serving the field of its row, `what` being what it does ("Choose
// folder"); name_fields adds the field's name once the field has one.
void serves_field(QAbstractButton* button, const QString& what);

// Says `text` to a screen reader at once, as a notification of the window that `from` is in: what
// a key did that no focus or state change tells (a row paused by its key, an error under a field).
// Nothing is shown.
void announce(QWidget* from, const QString& text);

// The name of a control that acts on one item of a list: "Remove: Series feed".
QString name_for(const PageContext& ctx, const QString& what, const QString& item);

}  // namespace nimbex
