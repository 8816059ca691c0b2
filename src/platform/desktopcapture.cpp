/*
 * Lists the visible windows of an X11 display and copies the pixels of the screen or of one window
 * into images. The constructor connects and picks the root window; when it fails, the root id
 * stays 0 and the other calls return empty results. A grab first settles its rectangle, then
 * grabDrawable() fetches the pixels through a shared memory segment or, failing that, in the reply
 * itself, and copies them into a recycled buffer. Requests wait for their replies, so each call
 * blocks on the server. Without ZIROVA_HAVE_XCB the same public methods exist but report that
 * nothing is available.
 */
#include "platform/desktopcapture.h"

#ifdef ZIROVA_HAVE_XCB
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#endif

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {
const int s_maxTitleUnits = 255;
} // namespace

#ifdef ZIROVA_HAVE_XCB

// Each early return leaves m_root at 0, which marks the object unusable, with the reason in
// m_error. Ignoring SIGPIPE applies to the whole process and outlasts this object.
DesktopCapture::DesktopCapture(const QString& displayName)
{
    // A display that closes under a write would otherwise end the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const QByteArray name = displayName.toLocal8Bit();
    if (displayName.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY")) {
        m_error = QStringLiteral("No X11 display is set (DISPLAY is empty).");
        return;
    }
    int screenNumber = 0;
    // A failed connect still yields an object that has to be disconnected, so the pointer is kept
    // for the destructor. The call also fills screenNumber from the name: ":0.1" gives 1.
    m_connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (!m_connection || xcb_connection_has_error(m_connection)) {
        m_error = QStringLiteral("Cannot connect to the X11 display %1.")
                      .arg(name.isEmpty() ? qEnvironmentVariable("DISPLAY") : displayName);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // Screens can only be reached by stepping. For screen 1 on a display with a single screen, one
    // step takes rem from 1 to 0, and the check below reports the missing screen.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        m_error = QStringLiteral("The X11 display has no screen %1.").arg(screenNumber);
        return;
    }
    m_root = screens.data->root;
    m_rootSize = QSize(screens.data->width_in_pixels, screens.data->height_in_pixels);
    // The reply belongs to the connection's cache and must not be freed. It only tells that the
    // server knows the extension; whether it can reach our memory shows in ensureSharedMemory().
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(m_connection, &xcb_shm_id);
    m_shmAvailable = shm && shm->present;
}

DesktopCapture::~DesktopCapture()
{
    // Must come before the disconnect, because the detach request needs the connection.
    releaseSharedMemory();
    if (m_connection) {
        xcb_disconnect(m_connection);
    }
}

// Harmless when nothing is held, and leaves the fields ready for a new segment.
void DesktopCapture::releaseSharedMemory()
{
    // On a broken connection the request is skipped, since the server drops a client's attachments
    // itself. The local mapping is still undone below.
    if (m_shmSegment != 0 && m_connection && !xcb_connection_has_error(m_connection)) {
        xcb_shm_detach(m_connection, m_shmSegment);
        xcb_flush(m_connection);
    }
    if (m_shmAddress) {
        shmdt(m_shmAddress);
    }
    m_shmSegment = 0;
    m_shmAddress = nullptr;
    m_shmSize = 0;
}

// The segment only ever grows: after a 1920x1080 grab (8294400 bytes) an 800x600 one (1920000
// bytes) reuses it. On false no segment is held, and grabDrawable() falls back to the plain
// request.
bool DesktopCapture::ensureSharedMemory(qsizetype bytes)
{
    if (m_shmAddress && m_shmSize >= bytes) {
        return true;
    }
    releaseSharedMemory();
    const int id = shmget(IPC_PRIVATE, size_t(bytes), IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    // shmat() signals failure with -1, not null. The id has to be removed here, or the segment
    // would outlive the process.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(m_connection);
    // The checked form waits for the server's answer, so its attach is settled before the removal
    // below. The last argument, 0, lets the server write to the segment.
    xcb_generic_error_t* error
        = xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, segment, id, 0));
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        free(error);
        shmdt(address);
        return false;
    }
    m_shmSegment = segment;
    m_shmAddress = address;
    m_shmSize = bytes;
    return true;
}

// Called before requests and again after a missing reply, which alone does not tell a refused
// request from a lost connection. When the constructor failed, its message in m_error is kept.
bool DesktopCapture::checkConnection()
{
    if (!m_connection || m_root == 0) {
        return false;
    }
    if (xcb_connection_has_error(m_connection)) {
        m_error = QStringLiteral("The connection to the X11 display was lost.");
        return false;
    }
    return true;
}

bool DesktopCapture::isAvailable() const
{
    return m_connection && m_root != 0 && !xcb_connection_has_error(m_connection);
}

QString DesktopCapture::errorString() const
{
    return m_error;
}

QSize DesktopCapture::rootSize() const
{
    return m_rootSize;
}

quint32 DesktopCapture::atom(const char* name)
{
    // The 1 asks for an existing atom only, so a name the server has never seen gives 0, as does a
    // failed request.
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(m_connection, 1, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
    const quint32 result = reply ? reply->atom : 0;
    free(reply);
    return result;
}

QString DesktopCapture::windowTitle(quint32 window)
{
    const quint32 utf8 = atom("UTF8_STRING");
    const quint32 netName = atom("_NET_WM_NAME");
    QString title;
    // In order of preference: the UTF-8 title first, then the older property in whatever type it
    // has.
    const struct
    {
        quint32 property;
        quint32 type;
    } candidates[] = { { netName, utf8 }, { XCB_ATOM_WM_NAME, XCB_ATOM_ANY } };
    for (const auto& candidate : candidates) {
        if (candidate.property == 0) {
            continue;
        }
        // The length counts 32-bit units, so at most 4096 bytes are read. A property that is
        // absent or of another type comes back with no value, and the next candidate is tried.
        xcb_get_property_cookie_t cookie
            = xcb_get_property(m_connection, 0, window, candidate.property, candidate.type, 0, 1024);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection, cookie, nullptr);
        if (reply) {
            const int length = xcb_get_property_value_length(reply);
            if (length > 0) {
                const char* value = static_cast<const char*>(xcb_get_property_value(reply));
                // The older property may hold UTF-8 too, so the type in the reply decides, not the
                // candidate.
                title = reply->type == utf8 ? QString::fromUtf8(value, length)
                                            : QString::fromLatin1(value, length);
            }
            free(reply);
        }
        if (!title.isEmpty()) {
            break;
        }
    }
    return title.left(s_maxTitleUnits);
}

bool DesktopCapture::isViewable(quint32 window)
{
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    // Viewable means that the window and all its ancestors are mapped. A window that is already
    // gone gives no reply and counts as not viewable.
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    return viewable;
}

QList<DesktopWindowInfo> DesktopCapture::windows()
{
    QList<DesktopWindowInfo> result;
    if (!checkConnection()) {
        return result;
    }
    // A window manager lists its managed windows; without one, the root's children are the
    // top-level windows.
    QList<quint32> candidates;
    const quint32 clientList = atom("_NET_CLIENT_LIST");
    if (clientList != 0) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection,
            xcb_get_property(m_connection, 0, m_root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
        if (reply && reply->type == XCB_ATOM_WINDOW) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
            // The length is in bytes: 40 bytes hold 10 window ids.
            const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_window_t));
            for (int i = 0; i < count; ++i) {
                candidates.append(ids[i]);
            }
        }
        free(reply);
    }
    if (candidates.isEmpty()) {
        xcb_query_tree_reply_t* tree
            = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            const int count = xcb_query_tree_children_length(tree);
            for (int i = 0; i < count; ++i) {
                candidates.append(children[i]);
            }
            free(tree);
        }
    }
    // A window may close after it was listed; both queries below then come back empty-handed and
    // it is skipped.
    for (const quint32 window : std::as_const(candidates)) {
        if (!isViewable(window)) {
            continue;
        }
        const QString title = windowTitle(window);
        if (!title.isEmpty()) {
            result.append({ window, title });
        }
    }
    // Records a connection lost during the loop; the windows found until then are still returned.
    checkConnection();
    return result;
}

DesktopImage DesktopCapture::grabRoot(const QRect& rect)
{
    const QRect whole(QPoint(0, 0), m_rootSize);
    // Clipping can shrink the image: on a 1920x1080 root, a 200x200 rectangle at (1800, 1000)
    // becomes 120x80. One wholly outside yields a null image.
    const QRect area = rect.isNull() ? whole : rect.intersected(whole);
    if (area.isEmpty()) {
        return {};
    }
    return grabDrawable(m_root, area);
}

DesktopImage DesktopCapture::grabWindow(quint64 windowId)
{
    // X11 ids have 32 bits; a larger value would be cut by the cast and could name another window.
    if (!checkConnection() || windowId == 0 || windowId > 0xffffffffULL) {
        return {};
    }
    const auto window = xcb_window_t(windowId);
    if (!isViewable(window)) {
        return {};
    }
    xcb_get_geometry_reply_t* geometry
        = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (!geometry) {
        checkConnection();
        return {};
    }
    // Coordinates are relative to the window's inside, so its border is not part of the image.
    const QRect area(0, 0, geometry->width, geometry->height);
    free(geometry);
    return grabDrawable(window, area);
}

QByteArray& DesktopCapture::reusableBuffer(qsizetype bytes)
{
    // Fresh multi-megabyte buffers for every frame cost page faults on every frame; a buffer
    // that nobody holds any more is written again instead.
    for (QByteArray& buffer : m_buffers) {
        // Detached means that no image shares the bytes any more. The size must match exactly, so
        // a new grab size brings new buffers.
        if (buffer.size() == bytes && buffer.isDetached()) {
            return buffer;
        }
    }
    // All slots are in use or of another size: they are replaced in turn (0, 1, 2, 0). An image
    // still sharing the replaced buffer keeps its bytes alive.
    QByteArray& fresh = m_buffers[m_nextBuffer];
    fresh = QByteArray(bytes, Qt::Uninitialized);
    m_nextBuffer = (m_nextBuffer + 1) % int(std::size(m_buffers));
    return fresh;
}

DesktopImage DesktopCapture::grabDrawable(quint32 drawable, const QRect& rect)
{
    if (!checkConnection()) {
        return {};
    }
    // Four bytes per pixel; widening the first factor keeps the product from overflowing int.
    const qsizetype expected = qsizetype(rect.width()) * rect.height() * 4;
    // Shared memory spares copying the pixels through the socket, by far the largest cost of
    // a grab; without it (a remote display) the pixels come in the reply.
    if (m_shmAvailable && ensureSharedMemory(expected)) {
        // The reply arrives once the server has written the pixels, so the segment may be read
        // only after it.
        xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(m_connection,
            xcb_shm_get_image(m_connection, drawable, int16_t(rect.x()), int16_t(rect.y()),
                uint16_t(rect.width()), uint16_t(rect.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_shmSegment,
                0),
            nullptr);
        if (reply) {
            DesktopImage image;
            if (reply->depth == 24 || reply->depth == 32) {
                image.width = rect.width();
                image.height = rect.height();
                image.bytesPerLine = rect.width() * 4;
                QByteArray& buffer = reusableBuffer(expected);
                // Copied out because the next grab overwrites the segment.
                memcpy(buffer.data(), m_shmAddress, size_t(expected));
                image.pixels = buffer;
            }
            free(reply);
            return image;
        }
        if (!checkConnection()) {
            return {};
        }
        // The server refused (a window that is not viewable, say): try the plain request.
    }
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(rect.x()), int16_t(rect.y()),
            uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
        &error);
    free(error);
    DesktopImage image;
    if (!reply) {
        checkConnection();
        return image;
    }
    const int length = xcb_get_image_data_length(reply);
    // The length check keeps the copy within the reply: 100x100 pixels need 40000 bytes, while a
    // format packed into 3 bytes per pixel would bring only 30000.
    if ((reply->depth == 24 || reply->depth == 32) && length >= expected) {
        image.width = rect.width();
        image.height = rect.height();
        image.bytesPerLine = rect.width() * 4;
        QByteArray& buffer = reusableBuffer(expected);
        memcpy(buffer.data(), xcb_get_image_data(reply), size_t(expected));
        image.pixels = buffer;
    } else {
        m_error = QStringLiteral("The X11 display uses a pixel depth of %1, which cannot be captured.")
                      .arg(reply->depth);
    }
    free(reply);
    return image;
}

#else

// The fixed message is what errorString() returns for the object's whole life, as nothing else
// here writes it.
DesktopCapture::DesktopCapture(const QString&)
    : m_error(QStringLiteral("This build has no X11 support."))
{ }

DesktopCapture::~DesktopCapture() = default;

bool DesktopCapture::isAvailable() const
{
    return false;
}

QString DesktopCapture::errorString() const
{
    return m_error;
}

QSize DesktopCapture::rootSize() const
{
    // A default QSize is -1 by -1, so isValid() is false on it.
    return {};
}

QList<DesktopWindowInfo> DesktopCapture::windows()
{
    return {};
}

DesktopImage DesktopCapture::grabRoot(const QRect&)
{
    return {};
}

DesktopImage DesktopCapture::grabWindow(quint64)
{
    return {};
}

#endif
