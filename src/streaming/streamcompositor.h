#pragma once

#include "streaming/streamcapturemanager.h"

#include <QImage>
#include <QRect>
#include <QSize>

// Places the webcam picture into the screen picture: scaled to fit a 160 x 120 box, 10 pixels
// from the chosen edges, inside a white 2-pixel frame. The broadcast, the hub's preview and the
// set-up wizard's preview all draw it this way, so what the broadcaster sees is what viewers get.
class StreamCompositor
{
public:
    static constexpr int InsetWidth = 160;
    static constexpr int InsetHeight = 120;
    static constexpr int InsetMargin = 10;

    // Where an inset of insetSize goes on a picture of frameSize. A custom placement uses the
    // custom rectangle's top-left corner (kept inside the picture); an empty one falls back to
    // the bottom-right corner.
    static QRect insetRect(const QSize& frameSize, const QSize& insetSize,
        StreamCaptureManager::WebcamPosition position, const QRect& customRect = QRect());

    // The screen picture with the webcam inset drawn on a copy; the webcam picture alone when
    // there is no screen picture; null when there is neither.
    static QImage compose(const QImage& screen, const QImage& webcam,
        StreamCaptureManager::WebcamPosition position = StreamCaptureManager::BottomRight,
        const QRect& customRect = QRect());

    // Draws the scaled webcam picture with its frame onto the picture (in place).
    static void drawInset(QImage& picture, const QImage& webcam,
        StreamCaptureManager::WebcamPosition position, const QRect& customRect = QRect());
};
