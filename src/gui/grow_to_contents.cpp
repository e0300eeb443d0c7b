#include "src/gui/grow_to_contents.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QLayout>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QWidget>

namespace nimbex {

namespace {

class Grower : public QObject {
public:
    Grower(QWidget* window, QSize least, bool open_at_least)
        : QObject(window), _window(window), _least(least), _open_at_least(open_at_least) {
        window->setMinimumSize(least);
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            fit();
            // Opens at its least size, not at the layout's wider wish for wrapped texts.
            if (_open_at_least) _window->resize(_window->minimumSize());
            // The children's style sheet fonts may land only as they are shown: once more after that.
            QTimer::singleShot(0, this, [this] { fit(); });
        } else if (event->type() == QEvent::LayoutRequest) {
            fit();
        }
        return false;
    }

private:
    void fit() {
        QLayout* layout = _window->layout();
        if (!layout) return;
        QSize need = _least.expandedTo(layout->totalMinimumSize());
        if (layout->hasHeightForWidth()) need.setHeight(std::max(need.height(), layout->totalHeightForWidth(need.width())));
        // Raising the minimum also widens a window that is narrower.
        if (_window->minimumSize() != need) _window->setMinimumSize(need);
    }

    QWidget* _window;
    QSize _least;
    bool _open_at_least;
};

}  // namespace

void grow_to_contents(QWidget* window, QSize least, bool open_at_least) {
    if (window) new Grower(window, least, open_at_least);
}

void hold_field_hints(QWidget* root) {
    if (!root) return;
    for (QLineEdit* edit : root->findChildren<QLineEdit*>()) {
        if (edit->placeholderText().isEmpty()) continue;
        // A spin box's or combo box's own line edit shows its value.
        if (qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) || qobject_cast<QComboBox*>(edit->parentWidget()))
            continue;
        edit->ensurePolished();
        // What the frame, the style sheet's padding and the field's own margins take of its width.
        QStyleOptionFrame opt;
        opt.initFrom(edit);
        opt.rect = QRect(0, 0, 1000, 30);
        opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
        opt.midLineWidth = 0;
        opt.state |= QStyle::State_Sunken;
        const QRect text = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit)
                               .marginsRemoved(edit->textMargins());
        const int frame = opt.rect.width() - text.width() + 2 * 2;
        const int need = edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + frame + 2;
        if (edit->minimumWidth() < need) edit->setMinimumWidth(need);
    }
}

}  // namespace nimbex
