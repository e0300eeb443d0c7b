#pragma once
// Places items left to right at their preferred sizes and wraps to a new line when the next one
// no longer fits, like words in a paragraph; its height follows its width.

#include <QLayout>
#include <QList>

namespace nimbex {

class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int hspacing = 6, int vspacing = 4);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    // Lays the items out in `rect` (or only measures with `test_only`); returns the height used.
    int _do_layout(const QRect& rect, bool test_only) const;

    QList<QLayoutItem*> _items;
    int _hspacing;
    int _vspacing;
};

}  // namespace nimbex
