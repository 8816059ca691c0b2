/*
 * Draws input pictures for the stream tests and encodes them as JPEG in memory. The pictures
 * depend on their arguments rather than on a screen: one mixes a gradient with noise from a seeded
 * generator, the other paints bars and numbered text. Either can be passed on to the encoder.
 */
#include "testpictures.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>

namespace StreamTestPictures {

QImage noisyPicture(const QSize& size, quint32 seed)
{
    QImage picture(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int noise = int(random.bounded(64));
            // Red and green wrap around instead of saturating: a gradient value of 240 plus noise
            // 40 is 280, which becomes 24. Blue stays at 189 or less.
            line[x] = qRgb((x * 255 / qMax(1, size.width()) + noise) & 0xff,
                (y * 255 / qMax(1, size.height()) + noise) & 0xff, (noise * 3) & 0xff);
        }
    }
    return picture;
}

QImage desktopPicture(const QSize& size, int frameNumber)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor(0x2c, 0x3e, 0x50));
    QPainter painter(&picture);
    painter.fillRect(QRect(0, 0, size.width(), qMax(1, size.height() / 20)), QColor(0x34, 0x98, 0xdb));
    painter.fillRect(
        QRect(size.width() / 10, size.height() / 6, size.width() / 2, size.height() / 2), Qt::white);
    painter.setPen(Qt::black);
    // The frame number changes only this text. At 1280 x 720 the baselines run from 140 to 482 in
    // steps of 18.
    for (int line = 0; line < 20; ++line) {
        painter.drawText(size.width() / 10 + 10, size.height() / 6 + 20 + line * 18,
            QStringLiteral("Frame %1 line %2: the quick brown fox jumps over the lazy dog")
                .arg(frameNumber)
                .arg(line));
    }
    painter.end();
    return picture;
}

QByteArray jpegOf(const QImage& picture, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(quality);
    writer.write(picture);
    return bytes;
}

} // namespace StreamTestPictures
