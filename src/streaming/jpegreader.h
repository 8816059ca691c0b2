#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// Decodes a JPEG from a peer into a 32-bit picture with libjpeg-turbo (Qt's JPEG reader when
// libjpeg is missing at build time). The picture's size is read from its header first and a
// picture larger than the given bounds is refused before any pixel memory is taken; the
// decoder's own working memory is capped too.
class JpegReader
{
public:
    enum class Result { Decoded, TooLarge, Invalid };

    static Result read(const QByteArray& jpeg, const QSize& largest, int allocationLimitMiB, QImage& picture,
        QSize* claimedSize = nullptr);
};
