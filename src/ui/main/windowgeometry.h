#pragma once

#include <QByteArray>

class QWidget;

// Puts a window back where QWidget::saveGeometry() found it, to the pixel.
//
// Qt's restoreGeometry() moves a window whose title bar it would put off the screen, judging
// by a title bar height of its own (about 20 px) rather than the window's real frame: a window
// whose top was at the screen's top (as on an X server without a window manager, or one moved
// there) came back that much lower. Here the saved client rectangle is applied as it is,
// frame-exclusive, as it was read; only a rectangle that no screen shows any more, or a
// maximized or full-screen window, is left to Qt's own placement.
class WindowGeometry
{
public:
    // False (and the window unchanged) when the bytes are not saved geometry.
    static bool restore(QWidget* window, const QByteArray& saved);
};
