/*
 * Shrinks a webcam picture and paints it, framed in white, into a corner or a custom spot of a
 * screen picture. compose decides whether there is anything to combine and makes the copy,
 * drawInset scales and paints in place, and insetRect does the placement arithmetic. No state is
 * kept between calls.
 */
#include "streaming/streamcompositor.h"

#include <QPainter>
#include <QPen>

QRect StreamCompositor::insetRect(const QSize& frameSize, const QSize& insetSize,
    StreamCaptureManager::WebcamPosition position, const QRect& customRect)
{
    const int w = insetSize.width();
    const int h = insetSize.height();
    const int right = frameSize.width() - w - InsetMargin;
    const int bottom = frameSize.height() - h - InsetMargin;
    switch (position) {
    case StreamCaptureManager::TopLeft:
        return QRect(InsetMargin, InsetMargin, w, h);
    case StreamCaptureManager::TopRight:
        return QRect(right, InsetMargin, w, h);
    case StreamCaptureManager::BottomLeft:
        return QRect(InsetMargin, bottom, w, h);
    case StreamCaptureManager::Custom:
        if (!customRect.isEmpty()) {
            // The inner qMax keeps the upper bound from going below 0 when the inset is larger
            // than the picture. A 160 x 120 inset asked for at (1200, 700) on 1280 x 720 lands at
            // (1120, 600).
            const int x = qBound(0, customRect.x(), qMax(0, frameSize.width() - w));
            const int y = qBound(0, customRect.y(), qMax(0, frameSize.height() - h));
            return QRect(x, y, w, h);
        }
        break;
    case StreamCaptureManager::BottomRight:
        break;
    }
    return QRect(right, bottom, w, h);
}

void StreamCompositor::drawInset(QImage& picture, const QImage& webcam,
    StreamCaptureManager::WebcamPosition position, const QRect& customRect)
{
    if (picture.isNull() || webcam.isNull()) {
        return;
    }
    const QImage inset
        = webcam.scaled(InsetWidth, InsetHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Placement uses the scaled size, not the box: a 1280 x 720 webcam picture becomes 160 x 90.
    const QRect place = insetRect(picture.size(), inset.size(), position, customRect);
    QPainter painter(&picture);
    painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // Drawn before the picture, which then covers any part of the line falling inside place.
    painter.drawRect(QRect(place.x() - 1, place.y() - 1, place.width() + 2, place.height() + 2));
    painter.drawImage(place.topLeft(), inset);
}

QImage StreamCompositor::compose(const QImage& screen, const QImage& webcam,
    StreamCaptureManager::WebcamPosition position, const QRect& customRect)
{
    if (screen.isNull() || webcam.isNull()) {
        // Nothing to draw: the picture goes out as it is, without copying its pixels.
        return screen.isNull() ? webcam : screen;
    }
    QImage picture = screen.copy();
    drawInset(picture, webcam, position, customRect);
    return picture;
}
