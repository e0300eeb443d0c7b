#pragma once
// The frameless window's own 36 px title bar: title, drag to move, double-click to maximise,
// and the minimise, maximise/restore and close buttons.

#include <optional>

#include <QPoint>
#include <QWidget>

class QLabel;
class QMainWindow;
class QPushButton;

namespace nimbex {

class TitleBar : public QWidget {
    Q_OBJECT
public:
    TitleBar(QMainWindow* window, const QString& title);

    // The offset of a drag under way (cursor minus the window's top-left corner), if any.
    std::optional<QPoint> drag_offset() const { return _drag_pos; }

public Q_SLOTS:
    void _minimize();
    void _maximize();
    void _close();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPushButton* _make_button(const char* name, const QString& text, const char* hover_bg);

    QMainWindow* _window;
    std::optional<QPoint> _drag_pos;
    QString _bg_color = "#161633";
    QLabel* _title;
};

}  // namespace nimbex
