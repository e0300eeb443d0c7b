/*
 * Builds the header and the tab widget as plain Qt widgets, styled here and owned by the parent
 * passed in. A page calls inner_tabs first, then page_parent on the result to get the parent for
 * each sub-page it creates.
 */
#include "src/gui/widgets/tab_container.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

namespace nimbex::tab_container {

namespace {

// The hover rule leaves out the selected tab, so pointing at it keeps the accent colour.
constexpr const char* INNER_TAB_STYLE =
    "QTabWidget::pane { border: none; background: transparent; }"
    "QTabBar { background: #0d0d1a; border: none; }"
    "QTabBar::tab { background: #13132a; color: #8888aa; font-size: 12px; font-weight: bold; padding: 10px 24px; "
    "margin-right: 2px; border: 1px solid #1e2a44; border-bottom: none; border-top-left-radius: 6px; "
    "border-top-right-radius: 6px; }"
    "QTabBar::tab:selected { background: #1a1a2e; color: #00d4ff; border-color: #00d4ff; "
    "border-bottom: 2px solid #00d4ff; }"
    "QTabBar::tab:hover:!selected { color: #bbbbdd; background: #1a1a30; }";

}  // namespace

QWidget* header(const QString& title, const QString& subtitle, const char* title_object_name, QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 12);
    auto* column = new QVBoxLayout();
    auto* title_label = new QLabel(title, header);
    title_label->setObjectName(title_object_name);
    title_label->setStyleSheet("font-size: 22px; font-weight: bold; color: #00d4ff;");
    auto* subtitle_label = new QLabel(subtitle, header);
    subtitle_label->setStyleSheet("font-size: 13px; color: #8888aa;");
    column->addWidget(title_label);
    column->addWidget(subtitle_label);
    row->addLayout(column);
    // The stretch takes the spare width, which keeps both labels at the left.
    row->addStretch();
    return header;
}

QTabWidget* inner_tabs(const char* object_name, QWidget* parent) {
    auto* tabs = new QTabWidget(parent);
    tabs->setObjectName(object_name);
    tabs->setTabPosition(QTabWidget::North);
    tabs->setStyleSheet(INNER_TAB_STYLE);
    return tabs;
}

QWidget* page_parent(QTabWidget* tabs) {
    // Pages end up inside the stack that QTabWidget keeps internally, found here by the object
    // name Qt gives it. Searching direct children only keeps a tab widget nested in a page from
    // answering with its own stack.
    auto* stack = tabs->findChild<QStackedWidget*>(QStringLiteral("qt_tabwidget_stackedwidget"), Qt::FindDirectChildrenOnly);
    // If no stack has that name, the tab widget itself serves as parent and addTab moves the page
    // later.
    return stack ? static_cast<QWidget*>(stack) : tabs;
}

}  // namespace nimbex::tab_container
