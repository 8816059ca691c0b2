/*
 * Computes window positions within a screen's available area, on plain rectangles without touching
 * a window. QRect's right() and bottom() are the last pixel inside, hence the + 1 wherever an edge
 * is needed.
 */
#include "ui/streaming/windowplacement.h"

#include <QtGlobal>

QRect WindowPlacement::keptInside(const QRect& frame, const QRect& available)
{
    QRect moved = frame;
    // The outer qMax wins, so a frame wider than the area keeps its left edge visible and runs
    // over on the right.
    moved.moveLeft(qMax(available.left(), qMin(frame.left(), available.right() + 1 - frame.width())));
    moved.moveTop(qMax(available.top(), qMin(frame.top(), available.bottom() + 1 - frame.height())));
    return moved;
}

WindowPlacement::Pair WindowPlacement::beside(const QRect& anchor, int anchorMinimumWidth, const QSize& side,
    int sideMinimumWidth, const QRect& available)
{
    Pair placed { anchor, QRect() };
    int width = side.width();
    int x = 0;
    if (available.right() - anchor.right() >= width) {
        x = anchor.right() + 1;
    } else if (anchor.left() - available.left() >= width) {
        x = anchor.left() - width;
    } else {
        // Neither side has room. In a 1920 wide area, an anchor at 100, 1200 wide, and a side of
        // 700 both keep their widths; the anchor moves to 20 and the side starts at 1220.
        const int spare = available.width() - anchor.width();
        if (spare < width) {
            width = qMin(width, qMax(sideMinimumWidth, spare));
            placed.anchor.setWidth(qMin(anchor.width(), qMax(anchorMinimumWidth, available.width() - width)));
        }
        // Move the anchor only as far left as the side window needs.
        placed.anchor.moveLeft(qMax(
            available.left(), qMin(anchor.left(), available.right() + 1 - width - placed.anchor.width())));
        x = placed.anchor.right() + 1;
    }
    const int height = qMin(side.height(), available.height());
    const int y = qBound(available.top(), anchor.top(), available.bottom() + 1 - height);
    placed.side = QRect(x, y, width, height);
    return placed;
}
