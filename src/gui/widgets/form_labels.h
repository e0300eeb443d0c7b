#pragma once
// Form labels level with their fields.
class QFormLayout;

namespace nimbex {

// A form lays a label out at most 7/4 of its own height tall at the top of its row, so beside a
// field taller than that (padded, or given a minimum height) its text sits above the field's text.
// Let every label of `form` take its row's height and centre its text in it. Call after the rows
// are added.
void level_form_labels(QFormLayout* form);

}  // namespace nimbex
