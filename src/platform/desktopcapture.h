#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

struct xcb_connection_t;

// A top-level window that can be captured: its native handle and its title.
struct DesktopWindowInfo
{
    quint64 id = 0;
    QString title;
};

// Pixels read from the display: 32 bits per pixel, blue, green, red and an unused byte in
// memory order (the layout of QImage::Format_RGB32 on little-endian machines).
struct DesktopImage
{
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;
    QByteArray pixels;

    bool isNull() const { return pixels.isEmpty(); }
};

// The window list and screen and window grabs of an X11 display, over a connection of its own
// (so a display that goes away is reported here as an error instead of ending the process
// through the toolkit's own connection). Not thread-safe: use one instance per thread.
class DesktopCapture
{
public:
    // Connects to the named display, or to $DISPLAY when the name is empty.
    explicit DesktopCapture(const QString& displayName = QString());
    ~DesktopCapture();
    DesktopCapture(const DesktopCapture&) = delete;
    DesktopCapture& operator=(const DesktopCapture&) = delete;

    // True while the connection works; after a failure errorString() says why.
    bool isAvailable() const;
    QString errorString() const;
    QSize rootSize() const;

    // Visible top-level windows with a non-empty title, in the display's stacking order;
    // titles are cut to 255 UTF-16 units.
    QList<DesktopWindowInfo> windows();
    // A part of the whole display (a null rectangle: all of it), clipped to the display.
    DesktopImage grabRoot(const QRect& rect = QRect());
    // One window, whole; null when it does not exist or is not viewable.
    DesktopImage grabWindow(quint64 windowId);

private:
    bool checkConnection();
    DesktopImage grabDrawable(quint32 drawable, const QRect& rect);
    QString windowTitle(quint32 window);
    bool isViewable(quint32 window);
    quint32 atom(const char* name);
    // A buffer of the given size that no earlier image still uses, to be written and then
    // shared with the caller.
    QByteArray& reusableBuffer(qsizetype bytes);
    bool ensureSharedMemory(qsizetype bytes);
    void releaseSharedMemory();

    xcb_connection_t* m_connection = nullptr;
    quint32 m_root = 0;
    QSize m_rootSize;
    QString m_error;
    QByteArray m_buffers[3];
    int m_nextBuffer = 0;
    bool m_shmAvailable = false;
    quint32 m_shmSegment = 0;
    void* m_shmAddress = nullptr;
    qsizetype m_shmSize = 0;
};
