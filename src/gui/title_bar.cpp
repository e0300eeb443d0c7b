/*
 * Draws a window's title bar and does its work: minimise, maximise or restore, close, and moving
 * by drag. A drag runs through three handlers that share _drag_pos: the press stores where the
 * window was gripped, each move places the window by it, and the release clears it. On Wayland the
 * press hands the whole move to the compositor and _drag_pos stays unset.
 */
#include "src/gui/title_bar.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWindow>

namespace nimbex {

namespace {

// Wayland never lets a client place its own window: the compositor moves it instead.
bool compositor_moves_windows() { return QGuiApplication::platformName().startsWith("wayland"); }

}  // namespace

TitleBar::TitleBar(QMainWindow* window, const QString& title) : QWidget(window), _window(window) {
    setObjectName("nimbexTitleBar");
    setFixedHeight(36);
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 6, 0);
    layout->setSpacing(0);
    _title = new QLabel(title, this);
    _title->setObjectName("titleLabel");
    _title->setStyleSheet(
        "color: #6688aa; font-size: 12px; font-weight: bold; letter-spacing: 1px; border: none; background: "
        "transparent;");
    // Presses on the title act on the bar.
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(_title);
    layout->addStretch();
    QPushButton* min_btn = _make_button("titleMinBtn", QStringLiteral("\u2014"), "#1a1a2e");
    QPushButton* max_btn = _make_button("titleMaxBtn", QStringLiteral("\u25A1"), "#1a1a2e");
    QPushButton* close_btn = _make_button("titleCloseBtn", QStringLiteral("\u2715"), "#ff1744");
    connect(min_btn, &QPushButton::clicked, this, &TitleBar::_minimize);
    connect(max_btn, &QPushButton::clicked, this, &TitleBar::_maximize);
    connect(close_btn, &QPushButton::clicked, this, &TitleBar::_close);
    layout->addWidget(min_btn);
    layout->addWidget(max_btn);
    layout->addWidget(close_btn);
}

QPushButton* TitleBar::_make_button(const char* name, const QString& text, const char* hover_bg) {
    auto* btn = new QPushButton(text, this);
    btn->setObjectName(name);
    btn->setFixedSize(36, 36);
    btn->setCursor(Qt::PointingHandCursor);
    // The object name is built into the selectors, so these rules reach this button alone and each
    // button can have its own hover colour.
    btn->setStyleSheet(QStringLiteral("QPushButton#%1 { background-color: transparent; color: #8888aa; border: none;"
                                      " font-size: 14px; font-weight: bold; padding: 0px; min-width: 36px;"
                                      " max-width: 36px; min-height: 36px; max-height: 36px; }"
                                      "QPushButton#%1:hover { background-color: %2; color: #ffffff; }")
                           .arg(name, hover_bg));
    return btn;
}

void TitleBar::_minimize() { _window->showMinimized(); }

void TitleBar::_maximize() {
    if (_window->isMaximized()) {
        _window->showNormal();
    } else {
        _window->showMaximized();
    }
}

// Goes through the window's normal close event, so the window can still refuse to close.
void TitleBar::_close() { _window->close(); }

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (compositor_moves_windows()) {
        // There is no handle until the native window exists; the press then does nothing.
        if (QWindow* handle = _window->windowHandle()) handle->startSystemMove();
        return;
    }
    // The grip is measured from the frame's corner because move() places that corner. With the
    // window at (100, 50), a press at (340, 62) stores (240, 12); dragging to (400, 100) then
    // moves the window to (160, 88).
    _drag_pos = event->globalPosition().toPoint() - _window->frameGeometry().topLeft();
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    // The left button must be the only one held; pressing another as well pauses the drag.
    if (_drag_pos && event->buttons() == Qt::LeftButton) _window->move(event->globalPosition().toPoint() - *_drag_pos);
}

void TitleBar::mouseReleaseEvent(QMouseEvent*) { _drag_pos.reset(); }

// Does not call the base class, which would treat the second press as an ordinary one and start a
// new drag on the window just resized.
void TitleBar::mouseDoubleClickEvent(QMouseEvent*) { _maximize(); }

void TitleBar::paintEvent(QPaintEvent*) {
    // Painted here rather than by the style sheet, whose transparent backgrounds would show through.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(_bg_color));
    p.setPen(QPen(QColor("#2a2a44"), 1));
    // Rows count from 0, so the separator lies on the last one: row 35 at the fixed height of 36.
    p.drawLine(0, height() - 1, width(), height() - 1);
}

}  // namespace nimbex
