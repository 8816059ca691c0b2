/*
 * Restores a window from saved geometry bytes, applying the stored client rectangle directly where
 * possible and otherwise falling back to Qt. The bytes are decoded first, then the window state
 * and the connected screens decide which way is taken.
 */
#include "ui/main/windowgeometry.h"

#include <QDataStream>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {

// The layout QWidget::saveGeometry() writes (version 3, Qt 5.12 and later): magic number,
// version, frame geometry, normal geometry, screen number, maximized, full screen, screen
// width, and the client geometry.
struct SavedGeometry
{
    // Client area without the frame, as setGeometry() expects it.
    QRect geometry;
    bool maximized = false;
    bool fullScreen = false;
};

// The client rectangle comes last, so the fields before it are read just to reach it. Truncated
// data sets the stream status and gives false, as does an empty rectangle.
bool read(const QByteArray& saved, SavedGeometry* out)
{
    QDataStream stream(saved);
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    stream >> magic >> major >> minor;
    if (magic != 0x1D9D0CB || major < 3) {
        return false;
    }
    QRect frame;
    QRect normal;
    qint32 screenNumber = 0;
    quint8 maximized = 0;
    quint8 fullScreen = 0;
    qint32 screenWidth = 0;
    stream >> frame >> normal >> screenNumber >> maximized >> fullScreen >> screenWidth >> out->geometry;
    out->maximized = maximized != 0;
    out->fullScreen = fullScreen != 0;
    return stream.status() == QDataStream::Ok && out->geometry.isValid();
}

// One shared pixel is enough. On a single screen with x from 0 to 1919, a window starting at x
// 1900 can count as shown, but one at 1920 cannot.
bool anyScreenShows(const QRect& rectangle)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.cbegin(), screens.cend(),
        [&rectangle](const QScreen* screen) { return screen->availableGeometry().intersects(rectangle); });
}

} // namespace

// The window is tested before the bytes are read, and the decoded fields are used only after
// read() succeeds.
bool WindowGeometry::restore(QWidget* window, const QByteArray& saved)
{
    SavedGeometry geometry;
    if (!window || !read(saved, &geometry) || geometry.maximized || geometry.fullScreen
        || !anyScreenShows(geometry.geometry)) {
        return window && window->restoreGeometry(saved);
    }
    // Clears a maximized or full-screen state first, so that the rectangle applies to a normal
    // window; other state flags are kept.
    window->setWindowState(window->windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
    window->setGeometry(geometry.geometry);
    return true;
}
