// Draws the program's icon and sidebar logo into resources/logo (run once; the PNGs are committed).
//   ninja -C build draw_logo && QT_QPA_PLATFORM=offscreen build/tools/draw_logo/draw_logo resources/logo
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// DEEP and ACCENT are the two ends of the cloud's gradient, LIGHT and ACCENT those of the large
// text.
const QColor DEEP("#0f3460");
const QColor ACCENT("#00d4ff");
const QColor LIGHT("#e8e8f0");
const QColor MUTED("#8888aa");

// The mark: a cloud with an arrow up through it, in a rounded square of size `s` at (x, y).
void draw_mark(QPainter& p, qreal x, qreal y, qreal s) {
    // Paired with restore() at the end, so the scaling does not reach the text draw_logo() draws
    // afterwards.
    p.save();
    // Translating before scaling keeps x and y in image pixels. With x = 6 and s = 144 the scale
    // is 0.5625, so the design's right edge at 256 lands on 6 + 144 = 150.
    p.translate(x, y);
    p.scale(s / 256.0, s / 256.0);

    QLinearGradient bg(0, 0, 256, 256);
    bg.setColorAt(0.0, QColor("#161633"));
    bg.setColorAt(1.0, QColor("#0d0d1a"));
    QPainterPath square;
    // The inset of 8 leaves room for the border, whose pen of 4 reaches 2 beyond the path.
    square.addRoundedRect(QRectF(8, 8, 240, 240), 52, 52);
    p.fillPath(square, bg);
    p.setPen(QPen(QColor("#2a2a44"), 4));
    p.drawPath(square);

    QRadialGradient glow(128, 140, 120);
    glow.setColorAt(0.0, QColor(0, 212, 255, 70));
    glow.setColorAt(1.0, QColor(0, 212, 255, 0));
    p.fillPath(square, glow);

    QPainterPath cloud;
    // With the default odd-even rule, areas covered by two shapes would become holes. It has to be
    // set before simplified(), which merges the shapes by this rule.
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QRectF(44, 110, 80, 80));
    cloud.addEllipse(QRectF(82, 72, 104, 104));
    cloud.addEllipse(QRectF(144, 112, 72, 72));
    cloud.addRoundedRect(QRectF(76, 140, 112, 50), 20, 20);
    cloud = cloud.simplified();
    QLinearGradient fill(40, 0, 220, 0);
    fill.setColorAt(0.0, DEEP);
    fill.setColorAt(1.0, ACCENT);
    p.setPen(Qt::NoPen);
    p.fillPath(cloud, fill);

    QPainterPath arrow;
    // Symmetric about x = 128: the head reaches 36 to each side, the shaft 14.
    arrow.moveTo(128, 92);
    arrow.lineTo(164, 134);
    arrow.lineTo(142, 134);
    arrow.lineTo(142, 176);
    arrow.lineTo(114, 176);
    arrow.lineTo(114, 134);
    arrow.lineTo(92, 134);
    arrow.closeSubpath();
    p.fillPath(arrow, QColor("#ffffff"));
    p.restore();
}

bool draw_icon(const QString& path) {
    QImage img(256, 256, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels until it is filled.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw_mark(p, 0, 0, 256);
    // Painting must be finished before the image is saved.
    p.end();
    return img.save(path);
}

bool draw_logo(const QString& path) {
    // 3:1, so it reads well scaled to 180 px wide on the #0d0d1a sidebar.
    QImage img(540, 180, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // 18 pixels stay free above and below: 18 + 144 + 18 = 180.
    draw_mark(p, 6, 18, 144);

    QFont big("Lato", 10);
    // Replaces the point size given above, so the text does not depend on the screen's resolution.
    big.setPixelSize(70);
    big.setWeight(QFont::Black);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    p.setFont(big);
    QLinearGradient text_fill(170, 0, 530, 0);
    text_fill.setColorAt(0.0, LIGHT);
    text_fill.setColorAt(1.0, ACCENT);
    // drawText() paints with the pen, so the gradient has to go in through the pen's brush.
    p.setPen(QPen(QBrush(text_fill), 1));
    p.drawText(QRectF(168, 20, 372, 90), Qt::AlignLeft | Qt::AlignVCenter, "NIMBEX");

    QFont small("Lato", 10);
    small.setPixelSize(32);
    small.setWeight(QFont::DemiBold);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 9);
    p.setFont(small);
    p.setPen(MUTED);
    p.drawText(QRectF(172, 106, 368, 50), Qt::AlignLeft | Qt::AlignVCenter, "DURUDOVO");
    p.end();
    return img.save(path);
}

}  // namespace

int main(int argc, char** argv) {
    // Needed before any font is used; it also takes Qt's own options out of argv.
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("resources/logo");
    // The folder is not created, and if the icon fails the logo is not tried.
    const bool ok = draw_icon(dir + "/nimbex_icon.png") && draw_logo(dir + "/nimbex_logo.png");
    if (!ok) std::fprintf(stderr, "could not write the images into %s\n", qPrintable(dir));
    return ok ? 0 : 1;
}
