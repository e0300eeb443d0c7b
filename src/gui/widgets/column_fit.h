#pragma once
// Fixed-width table columns that keep their whole header text and the buttons in their cells:
// a width a page gives a column is its minimum, and the column grows where a translated header or
// a cell's button needs more room. Fitted again when the view is shown, its rows change or its
// style changes. `text_columns` also fit their cells' texts (for short words such as a translated
// "unlimited"; not for columns of names, which are elided instead).
#include <vector>

class QTableView;

namespace nimbex {

void fit_columns(QTableView* view, std::vector<int> text_columns = {});

}  // namespace nimbex
