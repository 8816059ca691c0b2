#pragma once

#include <QRect>
#include <QSize>

// Where to put top-level windows so that they stay on their screen and clear of each other.
// Works on frame rectangles (decorations included) in screen coordinates.
class WindowPlacement
{
public:
    struct Pair
    {
        QRect anchor;
        QRect side;
    };

    // The frame moved, not resized, so that it lies inside available as far as it fits: back
    // from the right and bottom edges first, then from the left and top.
    static QRect keptInside(const QRect& frame, const QRect& available);

    // A side window next to an anchor window, covering none of it: right of the anchor when
    // the screen has the room there, else left of it. Otherwise the anchor moves over to make
    // the room; on a screen too narrow for both, the side window narrows (to no less than
    // sideMinimumWidth) and then the anchor (to no less than anchorMinimumWidth). The side
    // window is level with the anchor's top and no taller than the screen.
    static Pair beside(const QRect& anchor, int anchorMinimumWidth, const QSize& side, int sideMinimumWidth,
        const QRect& available);
};
