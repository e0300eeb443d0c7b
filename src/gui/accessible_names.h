#pragma once
// Names that screen readers speak: a field is announced by the label of its row, not by the title
// of the group around it, and a "?" button's help also belongs to the field beside it.
class QWidget;

namespace nimbex {

struct PageContext;

// Under `root`: every label that stands before a field in a layout (a form row, or a label
// followed by its field in a row or grid) becomes the field's buddy and, unless the field has
// one, its accessible name; every "?" info button is named, described by its help text, and
// gives that text to the field of its row as description and tooltip.
void name_fields(QWidget* root, const PageContext& ctx);

}  // namespace nimbex
