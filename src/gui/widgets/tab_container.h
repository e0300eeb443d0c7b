#pragma once
// The frame of the pages that hold sub-pages in tabs (auto-post, remote input): the header with
// title and subtitle, and the inner tab widget with its look.
#include <QString>

class QTabWidget;
class QWidget;

namespace nimbex::tab_container {

// Title (22 px, accent) over subtitle (13 px, dim), at the left; the title carries the object name.
QWidget* header(const QString& title, const QString& subtitle, const char* title_object_name, QWidget* parent = nullptr);
// A tab widget with its tabs on top, in the inner-tab look.
QTabWidget* inner_tabs(const char* object_name, QWidget* parent = nullptr);
// Where a tab's page is built, so that adding it as a tab moves (and restyles) nothing.
QWidget* page_parent(QTabWidget* tabs);

}  // namespace nimbex::tab_container
