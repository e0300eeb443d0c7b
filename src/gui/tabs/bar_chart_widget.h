#pragma once
// A self-painted bar chart of (label, value) pairs. Its geometry is a pure function of the series
// and the widget's size, so it can be checked without painting; paintEvent only draws it.

#include <utility>
#include <vector>

#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

namespace nimbex {

using ChartSeries = std::vector<std::pair<QString, double>>;

struct ChartGeometry {
    struct GridLine {
        int y = 0;  // the dotted line runs from x1 to x2 at this height
        int x1 = 0, x2 = 0;
        QString label;
        QRectF label_rect;
    };
    struct Bar {
        QRectF rect;   // top-left at the bar's top, height down to the baseline
        double radius = 0;
        bool rounded = false;  // rounded top corners (only when taller than two radii)
        QPointF gradient_start, gradient_end;
        bool has_value_label = false;
        QString value_text;
        QRectF value_rect;
        QString label;
        QRectF label_rect;
    };
    bool empty = true;  // only the no-data text is drawn
    QRectF unit_rect;
    QString unit_text;
    double max_val = 0;
    std::vector<GridLine> grid;
    std::vector<Bar> bars;
};

// Where every part of the chart goes in a widget of `width` × `height` pixels.
ChartGeometry chart_geometry(const ChartSeries& data, const QString& unit, int width, int height);
// The outline of one bar: rounded top corners, square foot.
QPainterPath bar_path(const ChartGeometry::Bar& bar);

class BarChartWidget : public QWidget {
    Q_OBJECT
public:
    explicit BarChartWidget(const QString& color_start = "#0f3460", const QString& color_end = "#00d4ff",
                            QWidget* parent = nullptr);

    void set_data(ChartSeries data, const QString& unit = "GB");
    void set_no_data_text(const QString& text) { _no_data_text = text; }
    const ChartSeries& data() const { return _data; }
    const QString& unit() const { return _unit; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ChartSeries _data;
    QString _unit = "GB";
    QString _color_start, _color_end;
    QString _no_data_text = "No data available";
};

}  // namespace nimbex
