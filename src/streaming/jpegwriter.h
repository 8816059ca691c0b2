#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Writes a picture as a baseline JPEG with libjpeg-turbo, reading 32-bit pixels as they are
// (no conversion pass): the encoder's work for every frame of a broadcast. Without libjpeg at
// build time it uses Qt's JPEG image writer instead.
class JpegWriter
{
public:
    // Format_RGB32, Format_ARGB32 (alpha ignored) or Format_RGB888; quality 1..100.
    // False, with a reason, when the picture cannot be written.
    static bool write(const QImage& picture, int quality, QByteArray& jpeg, QString* error = nullptr);
    // Whether libjpeg-turbo does the writing (false: Qt's image writer).
    static bool usesLibjpeg();
};
