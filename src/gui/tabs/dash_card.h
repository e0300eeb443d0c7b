#pragma once
// The dashboard's building blocks: the dark titled card every section sits in, and the clickable
// row frame of its lists.

#include <functional>

#include <QFrame>
#include <QString>

class QVBoxLayout;

namespace nimbex {

class Logger;

// The logger all parts of the dashboard write to.
const Logger& dashboard_log();

class DashCard : public QFrame {
    Q_OBJECT
public:
    explicit DashCard(const QString& title = QString(), QWidget* parent = nullptr);
    // The card's column; builders put their rows and widgets into it.
    QVBoxLayout* card_layout() const { return _layout; }

private:
    QVBoxLayout* _layout;
};

// A list row that selects its task on a press of any mouse button. The handler carries the task
// id by value; a list rebuilt from inside it releases this row with deleteLater.
class DashRow : public QFrame {
    Q_OBJECT
public:
    explicit DashRow(std::function<void()> on_press, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> _on_press;
};

// Sets a style sheet only when it differs: a repeated set would polish the widget again.
void set_style(QWidget* widget, const char* style);

// Takes every item out of a layout; widgets go by deleteLater (a row may be running its own
// press handler).
void clear_layout(QLayout* layout);

}  // namespace nimbex
