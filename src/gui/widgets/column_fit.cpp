/*
 * Widens a table view's columns until headers, cell widgets and the texts of chosen columns fit. A
 * ColumnFitter listens to the model and to events of the view and its header; these only ask for a
 * fit, and one queued pass then measures all rows. The present width is a minimum: columns grow
 * here and do not shrink.
 */
#include "src/gui/widgets/column_fit.h"

#include <QEvent>
#include <QHeaderView>
#include <QPointer>
#include <QStyle>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace nimbex {

namespace {

class ColumnFitter : public QObject {
public:
    ColumnFitter(QTableView* view, std::vector<int> text_columns)
        : QObject(view), _view(view), _text_columns(std::move(text_columns)) {
        view->installEventFilter(this);
        view->horizontalHeader()->installEventFilter(this);
        // The signals come from the model set at this moment, so the view needs its model before
        // the fitter is made.
        if (QAbstractItemModel* model = view->model()) {
            connect(model, &QAbstractItemModel::rowsInserted, this, &ColumnFitter::later);
            connect(model, &QAbstractItemModel::modelReset, this, &ColumnFitter::later);
            connect(model, &QAbstractItemModel::headerDataChanged, this, &ColumnFitter::later);
            // Changed cell data matters only where text is measured.
            if (!_text_columns.empty()) connect(model, &QAbstractItemModel::dataChanged, this, &ColumnFitter::later);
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
        // While a fit is queued, further requests add nothing: a hundred rows inserted in one go
        // lead to one pass.
        if (_pending) return;
        _pending = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before fitting, so that a change made during the fit can queue another.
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
            // Qt itself sizes stretched and content-sized columns.
            if (mode != QHeaderView::Fixed && mode != QHeaderView::Interactive) continue;
            int need = header->sectionSizeHint(c);
            for (int r = 0; r < model->rowCount(); ++r) {
                if (QWidget* w = _view->indexWidget(model->index(r, c))) need = std::max(need, w->sizeHint().width());
            }
            if (std::find(_text_columns.begin(), _text_columns.end(), c) != _text_columns.end()) {
                // Room for the cell's padding and focus frame on both sides.
                const int margins = 2 * (_view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, _view) + 6);
                for (int r = 0; r < model->rowCount(); ++r) {
                    const QString text = model->index(r, c).data(Qt::DisplayRole).toString();
                    // With a style margin of 2 px, margins is 2 * (2 + 6) = 16, so a text 80 px
                    // wide needs 96.
                    need = std::max(need, _view->fontMetrics().horizontalAdvance(text) + margins);
                }
            }
            if (need > header->sectionSize(c)) header->resizeSection(c, need);
        }
    }

    QPointer<QTableView> _view;
    std::vector<int> _text_columns;
    bool _pending = false;
};

}  // namespace

void fit_columns(QTableView* view, std::vector<int> text_columns) {
    // The view owns the fitter, which is deleted with it, so the pointer is not kept.
    if (view) new ColumnFitter(view, std::move(text_columns));
}

}  // namespace nimbex
