#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace StreamTestPictures {

// A picture with a gradient and seeded noise: it compresses badly, so its JPEG is large
// enough to travel in chunks.
QImage noisyPicture(const QSize& size, quint32 seed = 1);
// A flat picture with a few bars and text, like a desktop window.
QImage desktopPicture(const QSize& size, int frameNumber = 0);
// The JPEG of a picture at the given quality, written straight by Qt's writer.
QByteArray jpegOf(const QImage& picture, int quality = 50);

} // namespace StreamTestPictures
