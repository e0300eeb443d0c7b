/*
 * Draws a bar chart in two stages. A pure function first turns the series, the unit and the widget
 * size into rectangles and texts, then the paint event draws them in order: unit, grid, bars,
 * labels. The geometry is worked out again on each paint, so a resize needs no extra handling, and
 * new data just has to be stored and followed by a repaint request.
 */
#include "src/gui/tabs/bar_chart_widget.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>

#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// The margins hold the texts: grid labels on the left, the unit at the top, bar labels at the
// bottom. Label rectangles below are sized to fit in them.
constexpr int kMarginL = 55, kMarginR = 15, kMarginT = 25, kMarginB = 40;
const QColor kText("#e8e8f0");
const QColor kTextDim("#8888aa");
const QColor kGrid(42, 42, 68);

QString fixed(double v, int decimals) { return QString::fromStdString(text::fixed(v, decimals)); }

}  // namespace

ChartGeometry chart_geometry(const ChartSeries& data, const QString& unit, int w, int h) {
    ChartGeometry g;
    // The result keeps its default `empty` state here, which the paint event turns into the
    // no-data text.
    if (data.empty()) return g;
    g.empty = false;
    const double chart_w = w - kMarginL - kMarginR;
    const double chart_h = h - kMarginT - kMarginB;
    g.unit_text = "[" + unit + "]";
    g.unit_rect = QRectF(0, 2, kMarginL - 4, 18);

    double max_val = 0;
    for (const auto& [label, v] : data) max_val = std::max(max_val, v);
    // With no positive value the scale would be zero and the bar heights would divide by it.
    if (max_val == 0) max_val = 1;
    // The 15% headroom leaves space above the tallest bar: a maximum of 100 gives a scale of 115.
    // The floor of 0.1 applies to tiny maxima, such as 0.05.
    g.max_val = std::max(max_val * 1.15, 0.1);

    const double n = static_cast<double>(std::max<size_t>(data.size(), 1));
    const double slot = chart_w / n;
    // A bar takes 65% of its slot, up to 40 pixels. At width 670 the chart area is 600: 30 entries
    // give slots of 20, bars of 13 and a gap of 3.5 on either side, while 6 entries give slots of
    // 100 and bars capped at 40.
    const double bar_w = std::min(slot * 0.65, 40.0);
    const double gap = (slot - bar_w) / 2;

    for (int i = 0; i <= 4; ++i) {
        const double y = kMarginT + chart_h - (i / 4.0) * chart_h;
        const double v = (i / 4.0) * g.max_val;
        ChartGeometry::GridLine line;
        line.y = static_cast<int>(y);
        line.x1 = kMarginL;
        line.x2 = w - kMarginR;
        line.label = fixed(v, v < 10 ? 1 : 0);
        line.label_rect = QRectF(0, y - 10, kMarginL - 8, 20);
        g.grid.push_back(line);
    }

    for (size_t i = 0; i < data.size(); ++i) {
        const auto& [label, value] = data[i];
        ChartGeometry::Bar b;
        const double x = kMarginL + static_cast<double>(i) * slot + gap;
        const double bar_h = value / g.max_val * chart_h;
        const double y = kMarginT + chart_h - bar_h;
        b.rect = QRectF(x, y, bar_w, bar_h);
        // The gradient runs from the foot of the bar to its top, so the start colour is at the
        // bottom.
        b.gradient_start = QPointF(x, y + bar_h);
        b.gradient_end = QPointF(x, y);
        b.radius = std::min(4.0, bar_w / 2);
        // A bar no taller than twice its radius is drawn as a plain rectangle, as the corner
        // curves would take up most of it; with radius 4 that means up to 8 pixels.
        b.rounded = bar_h > 2 * b.radius;
        if (value > 0) {
            b.has_value_label = true;
            b.value_text = fixed(value, value < 100 ? 1 : 0);
            // Ten pixels wider than the bar on both sides, so a number can be wider than a narrow
            // bar.
            b.value_rect = QRectF(x - 10, y - 18, bar_w + 20, 16);
        }
        b.label = label;
        b.label_rect = QRectF(x - 5, kMarginT + chart_h + 4, bar_w + 10, 30);
        g.bars.push_back(std::move(b));
    }
    return g;
}

// Rounds just the two top corners; the foot stays square on the base line. The outline starts at
// the bottom left and goes up, across and down.
QPainterPath bar_path(const ChartGeometry::Bar& b) {
    QPainterPath path;
    const QRectF& r = b.rect;
    if (!b.rounded) {
        path.addRect(r);
        return path;
    }
    const double rad = b.radius;
    path.moveTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + rad);
    path.quadTo(r.left(), r.top(), r.left() + rad, r.top());
    path.lineTo(r.right() - rad, r.top());
    path.quadTo(r.right(), r.top(), r.right(), r.top() + rad);
    path.lineTo(r.right(), r.bottom());
    path.closeSubpath();
    return path;
}

BarChartWidget::BarChartWidget(const QString& color_start, const QString& color_end, QWidget* parent)
    : QWidget(parent), _color_start(color_start), _color_end(color_end) {
    setMinimumHeight(220);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void BarChartWidget::set_data(ChartSeries data, const QString& unit) {
    _data = std::move(data);
    _unit = unit;
    update();
}

void BarChartWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChartGeometry g = chart_geometry(_data, _unit, width(), height());
    if (g.empty) {
        p.setPen(kTextDim);
        p.setFont(QFont("Inter", 12));
        p.drawText(rect(), Qt::AlignCenter, _no_data_text);
        return;
    }
    p.setPen(kTextDim);
    p.setFont(QFont("Inter", 9, QFont::Bold));
    p.drawText(g.unit_rect, Qt::AlignRight | Qt::AlignVCenter, g.unit_text);

    const QPen grid_pen(kGrid, 1, Qt::DotLine);
    p.setFont(QFont("Inter", 9));
    for (const auto& line : g.grid) {
        p.setPen(grid_pen);
        p.drawLine(line.x1, line.y, line.x2, line.y);
        p.setPen(kTextDim);
        p.drawText(line.label_rect, Qt::AlignRight | Qt::AlignVCenter, line.label);
    }
    const QFont value_font("Inter", 8, QFont::Bold);
    const QFont label_font("Inter", 8);
    // Thirty daily labels do not fit side by side on a narrow chart: show every n-th one so
    // they never run into each other.
    size_t label_step = 1;
    if (g.bars.size() > 1) {
        const QFontMetricsF fm(label_font);
        double widest = 0;
        for (const auto& b : g.bars) widest = std::max(widest, fm.horizontalAdvance(b.label));
        // The distance between two neighbouring bars is the slot width, gaps included.
        const double slot = g.bars[1].rect.x() - g.bars[0].rect.x();
        // Six pixels keep labels apart. With a widest label of 30 and slots of 14, 36 / 14 rounds
        // up to 3, so bars 0, 3, 6 and so on are labelled.
        if (slot > 0) label_step = static_cast<size_t>(std::max(1.0, std::ceil((widest + 6) / slot)));
    }
    for (size_t i = 0; i < g.bars.size(); ++i) {
        const auto& b = g.bars[i];
        QLinearGradient grad(b.gradient_start, b.gradient_end);
        grad.setColorAt(0, QColor(_color_start));
        grad.setColorAt(1, QColor(_color_end));
        p.fillPath(bar_path(b), grad);
        if (b.has_value_label) {
            p.setPen(kText);
            p.setFont(value_font);
            p.drawText(b.value_rect, Qt::AlignCenter, b.value_text);
        }
        // Skips the label alone: the bar and its value are already drawn.
        if (i % label_step != 0) continue;
        p.setPen(kTextDim);
        p.setFont(label_font);
        p.drawText(b.label_rect, Qt::AlignHCenter | Qt::AlignTop, b.label);
    }
}

}  // namespace nimbex
