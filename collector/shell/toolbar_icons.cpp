// The five toolbar images, drawn once at start-up on transparent 32 x 32
// pixmaps: a magnifier (search), a sheet with an arrow (export), a question
// mark (help), an "i" (about) and a power sign (exit).

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "toolbar.h"

namespace collector {

namespace {

// Draws the lens as a 17 px ring from (4,4), ending near (21,21). The handle starts at (19,19) so
// it overlaps the ring, and runs with a round cap towards the corner.
void drawSearch(QPainter& p) {
    p.setPen(QPen(QColor(40, 90, 160), 3));
    p.setBrush(QColor(200, 225, 250));
    p.drawEllipse(QRectF(4, 4, 17, 17));
    p.setPen(QPen(QColor(110, 70, 30), 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(19, 19), QPointF(28, 28));
}

void drawExport(QPainter& p) {
    p.setPen(QPen(QColor(30, 110, 50), 1.5));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(3, 3, 20, 26));
    p.setPen(QPen(QColor(30, 110, 50), 1));
    // y takes 9, 13, 17, 21 and 25: five rule lines across the sheet below its top edge, plus one
    // vertical line at x = 10.
    for (int y = 9; y <= 25; y += 4) p.drawLine(QPointF(3, y), QPointF(23, y));
    p.drawLine(QPointF(10, 3), QPointF(10, 29));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 120, 20));
    // The arrow's shaft runs from x 16 to 24 and its head reaches x 31. It therefore sticks out
    // past the sheet's right edge at 23.
    QPainterPath arrow;
    arrow.moveTo(16, 14);
    arrow.lineTo(24, 14);
    arrow.lineTo(24, 9);
    arrow.lineTo(31, 18);
    arrow.lineTo(24, 27);
    arrow.lineTo(24, 22);
    arrow.lineTo(16, 22);
    arrow.closeSubpath();
    p.drawPath(arrow);
}

// The circle spans 2 to 30 px with an outline 140 % darker than the fill. The 20 px bold white
// letter is centred in the same rectangle.
void drawLetterInCircle(QPainter& p, const QColor& fill, const QString& letter) {
    p.setPen(QPen(fill.darker(140), 1.5));
    p.setBrush(fill);
    p.drawEllipse(QRectF(2, 2, 28, 28));
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(2, 2, 28, 28), Qt::AlignCenter, letter);
}

void drawExit(QPainter& p) {
    p.setPen(QPen(QColor(190, 30, 30), 3.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree. Starting at 120 degrees and sweeping 300 leaves a
    // 60-degree gap around the top (90 degrees), where the vertical bar stands.
    p.drawArc(QRectF(5, 6, 22, 22), 120 * 16, 300 * 16);
    p.drawLine(QPointF(16, 3), QPointF(16, 15));
}

}  // namespace

QPixmap toolbarImage(int index) {
    QPixmap pixmap(32, 32);
    // Filled transparent first, since a new QPixmap's content is undefined.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (index) {
    case 0: drawSearch(p); break;
    case 1: drawExport(p); break;
    case 2: drawLetterInCircle(p, QColor(40, 120, 200), QStringLiteral("?")); break;
    case 3: drawLetterInCircle(p, QColor(40, 150, 90), QStringLiteral("i")); break;
    // Any index other than 0 to 3 falls to the exit image.
    default: drawExit(p); break;
    }
    return pixmap;
}

}  // namespace collector
