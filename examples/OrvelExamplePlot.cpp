/*
 * Renders a magnitude curve into a 900×500 RGB image and saves it as PNG. The frame, title, axis
 * labels and curve are painted in one QPainter session, which is ended before the save; the result
 * tells whether the file was written.
 */
#include "OrvelExamplePlot.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

bool OrvelExamplePlot::writePng(const QString& path, const QString& title,
                                const std::vector<double>& magnitudes)
{
    const int width = 900;
    const int height = 500;
    // The plot area is 780 × 400 px, leaving 90 px on the left for scale labels, 30 on the right,
    // 40 at the top for the title and 60 at the bottom for the pixel label.
    const QRect plot(90, 40, width - 120, height - 100);
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawText(QRect(0, 8, width, 24), Qt::AlignCenter, title);
    painter.setPen(QPen(Qt::gray, 1));
    painter.drawRect(plot);

    // The vertical scale runs from 0 to the largest magnitude but never below 1, so an empty or
    // all-zero result divides safely and lies along the bottom edge.
    double top = 1.0;
    if (!magnitudes.empty())
        top = std::max(top, *std::max_element(magnitudes.begin(), magnitudes.end()));
    const int count = int(magnitudes.size());
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, plot.top() - 8, plot.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(top, 'f', top < 100 ? 2 : 0));
    painter.drawText(QRect(0, plot.bottom() - 8, plot.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("0"));
    painter.drawText(QRect(plot.left(), plot.bottom() + 4, plot.width(), 20), Qt::AlignCenter,
                     QStringLiteral("pixel (0 .. %1)").arg(std::max(count - 1, 0)));
    // The save/restore pair keeps the rotation to the vertical axis label, which then reads
    // upwards.
    painter.save();
    painter.translate(16, plot.center().y());
    painter.rotate(-90);
    painter.drawText(QRect(-100, -10, 200, 20), Qt::AlignCenter, QStringLiteral("magnitude"));
    painter.restore();

    if (count > 0) {
        QPainterPath line;
        for (int i = 0; i < count; ++i) {
            // Points are spread evenly over the width. With 2048 values, pixel 1023 lands at 90 +
            // 1023/2047 × 780 ≈ 480; a single value is drawn at the centre.
            const double x = plot.left() + (count > 1 ? double(i) / (count - 1) : 0.5) * plot.width();
            // Clamping to 0..1 of the scale keeps the curve inside the frame.
            const double y =
                plot.bottom() - std::clamp(magnitudes[std::size_t(i)] / top, 0.0, 1.0) * plot.height();
            if (i == 0)
                line.moveTo(x, y);
            else
                line.lineTo(x, y);
        }
        painter.setPen(QPen(QColor(20, 90, 180), 1.5));
        painter.drawPath(line);
    }
    painter.end();
    return image.save(path, "PNG");
}
