#pragma once

#include "pinnedrun.h"

// Helpers shared by the streaming benchmarks: raw libjpeg-turbo as the baseline, realistic
// desktop pictures, and running the whole benchmark again pinned to two cores.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <jpeglib.h>

namespace StreamBench {

// Runs the event loop, sleeping between events, for the given time.
inline void runEventLoopFor(qint64 milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds or the time is up.
inline void runEventLoopFor(qint64 milliseconds, const std::function<bool()>& done)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A full-HD desktop: a window with text over a gradient wallpaper, a photo-like noisy region
// and a changing clock, so frames neither compress to nothing nor all look alike.
inline QImage desktopFrame(const QSize& size, int frameNumber)
{
    QImage picture(size, QImage::Format_RGB32);
    QLinearGradient wallpaper(0, 0, size.width(), size.height());
    wallpaper.setColorAt(0, QColor(0x1e, 0x3c, 0x72));
    wallpaper.setColorAt(1, QColor(0x2a, 0x52, 0x98));
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), wallpaper);
    const QRect window(size.width() / 12, size.height() / 10, size.width() * 2 / 3, size.height() * 3 / 4);
    painter.fillRect(window, Qt::white);
    painter.fillRect(QRect(window.topLeft(), QSize(window.width(), 32)), QColor(0x34, 0x98, 0xdb));
    painter.setPen(Qt::black);
    for (int line = 0; line < 40; ++line) {
        painter.drawText(window.x() + 16, window.y() + 56 + line * 20,
            QStringLiteral("%1  The quick brown fox jumps over the lazy dog; 0123456789 frame %2")
                .arg(line, 2)
                .arg(frameNumber));
    }
    painter.end();
    QRandomGenerator random { quint32(frameNumber) };
    const QRect photo(size.width() * 3 / 4, size.height() / 8, size.width() / 5, size.height() / 4);
    for (int y = photo.top(); y <= photo.bottom(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = photo.left(); x <= photo.right(); ++x) {
            const int noise = int(random.bounded(40));
            line[x] = qRgb(120 + noise, 90 + (x & 63), 60 + (y & 63));
        }
    }
    return picture;
}

// libjpeg-turbo straight from 32-bit BGRX pixels at the given quality, default settings.
inline QByteArray rawEncode(const QImage& picture, int quality)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(picture.width());
    info.image_height = JDIMENSION(picture.height());
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.constScanLine(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    QByteArray jpeg(reinterpret_cast<const char*>(buffer), qsizetype(size));
    jpeg_destroy_compress(&info);
    free(buffer);
    return jpeg;
}

// libjpeg-turbo decoding into 32-bit BGRX pixels.
inline QImage rawDecode(const QByteArray& jpeg)
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&info);
    QImage picture(int(info.output_width), int(info.output_height), QImage::Format_RGB32);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = picture.scanLine(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return picture;
}

} // namespace StreamBench
