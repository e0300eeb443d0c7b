#include "src/gui/widgets/column_fit.h"

#include <QEvent>
#include <QHeaderView>
#include <QPointer>
#include <QTableView>
#include <QTimer>

#include <algorithm>

namespace nimbex {

namespace {

class ColumnFitter : public QObject {
public:
    explicit ColumnFitter(QTableView* view) : QObject(view), _view(view) {
        view->installEventFilter(this);
        view->horizontalHeader()->installEventFilter(this);
        if (QAbstractItemModel* model = view->model()) {
            connect(model, &QAbstractItemModel::rowsInserted, this, &ColumnFitter::later);
            connect(model, &QAbstractItemModel::modelReset, this, &ColumnFitter::later);
            connect(model, &QAbstractItemModel::headerDataChanged, this, &ColumnFitter::later);
        }
        later();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Polish:
            case QEvent::StyleChange:
            case QEvent::FontChange: later(); break;
            default: break;
        }
        return false;
    }

private:
    // Cell widgets are placed after the rows arrive: fit once the event loop has laid them out.
    void later() {
        if (_pending) return;
        _pending = true;
        QTimer::singleShot(0, this, [this] {
            _pending = false;
            fit();
        });
    }

    void fit() {
        QHeaderView* header = _view->horizontalHeader();
        QAbstractItemModel* model = _view->model();
        if (!model) return;
        for (int c = 0; c < header->count(); ++c) {
            const QHeaderView::ResizeMode mode = header->sectionResizeMode(c);
            if (mode != QHeaderView::Fixed && mode != QHeaderView::Interactive) continue;
            int need = header->sectionSizeHint(c);
            for (int r = 0; r < model->rowCount(); ++r) {
                if (QWidget* w = _view->indexWidget(model->index(r, c))) need = std::max(need, w->sizeHint().width());
            }
            if (need > header->sectionSize(c)) header->resizeSection(c, need);
        }
    }

    QPointer<QTableView> _view;
    bool _pending = false;
};

}  // namespace

void fit_columns(QTableView* view) {
    if (view) new ColumnFitter(view);
}

}  // namespace nimbex
