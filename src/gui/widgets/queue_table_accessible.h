#pragma once
// What a screen reader reads of a QueueTable: a table of cells, as Qt describes any table, whose
// select cells are checkable and report their tick, and whose cells each offer the row's actions
// (tick, pause or end the pause, start, delete) with their names and keys. The rows own no
// widgets, so these are the only way a screen reader reaches the drawn boxes and buttons.

namespace nimbex {

// Once, before Qt first describes a QueueTable (it keeps the first description it makes); the
// table's constructor calls it.
void install_queue_table_accessible();

}  // namespace nimbex
