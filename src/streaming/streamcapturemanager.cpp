/*
 * Captures screen pictures, webcam pictures and microphone sound, and emits each with a
 * millisecond timestamp. A timer drives the screen path through grabbing and scaling, a video sink
 * pushes webcam frames, and the audio device signals when sound is ready. The set...Enabled()
 * calls only store their flag until startCapture() runs, and act at once while capturing. The
 * microphone can also be open for its level alone, so its closing depends on wantsAudioInput()
 * rather than on the capture state. Failures are reported through captureError and leave the other
 * components running.
 */
#include "streaming/streamcapturemanager.h"

#include "platform/desktopcapture.h"
#include "streaming/mediabackend.h"
#include "streaming/qtcamerasource.h"
#include "streaming/syntheticcamerasource.h"

#include <QAudioSource>
#include <QDateTime>
#include <QDebug>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {
QImage imageOf(const DesktopImage& pixels)
{
    if (pixels.isNull()) {
        return {};
    }
    // The image keeps the grabbed bytes alive instead of copying them once more.
    auto* bytes = new QByteArray(pixels.pixels);
    // The array is deleted by the cleanup function when the last copy of the image goes, so the
    // picture may outlive the grab that made it.
    return QImage(
        reinterpret_cast<const uchar*>(bytes->constData()), pixels.width, pixels.height, pixels.bytesPerLine,
        QImage::Format_RGB32, [](void* held) { delete static_cast<QByteArray*>(held); }, bytes);
}

QString audioErrorText(QAudio::Error error)
{
    switch (error) {
    case QAudio::OpenError:
        return QStringLiteral("The audio input could not be opened.");
    case QAudio::IOError:
        return QStringLiteral("The audio input stopped: the sound server no longer delivers sound.");
    case QAudio::FatalError:
        return QStringLiteral("The audio input failed and cannot be used any more.");
    default:
        return QStringLiteral("The audio input stopped unexpectedly.");
    }
}
} // namespace

StreamCaptureManager::StreamCaptureManager(QObject* parent)
    : QObject(parent)
    , m_captureTimer(new QTimer(this))
{
    connect(m_captureTimer, &QTimer::timeout, this, &StreamCaptureManager::captureScreenFrame);
}

StreamCaptureManager::~StreamCaptureManager()
{
    // Monitoring is switched off first so that it no longer asks for the microphone. The last call
    // is still needed, because stopCapture() returns early when only the level was being watched.
    m_levelMonitoring = false;
    stopCapture();
    cleanupAudioCapture();
}

// ---- sources and devices ----

void StreamCaptureManager::setScreenSource(QScreen* screen)
{
    // Each grab reads these fields anew, so a change during capture shows at the next timer tick.
    // A null screen is replaced by the primary one only in setupScreenCapture().
    m_targetScreen = screen;
    m_captureRegion = QRect();
    m_captureSource = EntireScreen;
    m_windowId = 0;
    qDebug() << "[StreamCapture] Set screen source:" << (screen ? screen->name() : QStringLiteral("null"));
}

void StreamCaptureManager::setWindowSource(quint64 windowId, const QString& title)
{
    m_windowId = windowId;
    m_windowTitle = title;
    m_captureSource = SpecificWindow;
    m_targetScreen = nullptr;
    m_captureRegion = QRect();
    qDebug() << "[StreamCapture] Set window source:" << windowId << title;
}

void StreamCaptureManager::setRegionSource(QScreen* screen, const QRect& rect)
{
    m_targetScreen = screen;
    m_captureRegion = rect;
    m_captureSource = ScreenRegion;
    m_windowId = 0;
    qDebug() << "[StreamCapture] Set region source:" << rect << "on"
             << (screen ? screen->name() : QStringLiteral("null"));
}

void StreamCaptureManager::setWebcamDevice(const QCameraDevice& device)
{
    setWebcamDevice(device.isNull() ? StreamCameraDevice() : StreamCameraDevice(device));
}

void StreamCaptureManager::setWebcamDevice(const StreamCameraDevice& device)
{
    // The source is bound to its device, so it is deleted here and rebuilt by
    // setupWebcamCapture(). With a null device that call picks the first available camera.
    const bool running = m_isCapturing && m_webcamEnabled;
    m_cameraDevice = device;
    if (!device.isNull()) {
        qDebug() << "[StreamCapture] Set webcam device:" << device.description();
    }
    replaceCameraSource();
    if (running) {
        setupWebcamCapture();
    }
}

void StreamCaptureManager::replaceCameraSource()
{
    if (m_cameraSource) {
        m_cameraSource->stop();
        delete m_cameraSource;
        m_cameraSource = nullptr;
    }
}

void StreamCaptureManager::setAudioDevice(const QAudioDevice& device)
{
    // Asked before anything is closed, so that the input is reopened on the new device only if it
    // was in use; otherwise the device just waits for the next setup.
    const bool running = wantsAudioInput();
    if (running) {
        cleanupAudioCapture();
    }
    m_audioDevice = device;
    qDebug() << "[StreamCapture] Set audio device:" << device.description();
    if (running) {
        setupAudioCapture();
    }
}

void StreamCaptureManager::setWebcamPosition(WebcamPosition position)
{
    m_webcamPosition = position;
}

void StreamCaptureManager::setWebcamCustomRect(const QRect& rect)
{
    m_webcamCustomRect = rect;
    // A custom rectangle has effect only in the Custom position, so setting one selects that
    // position too.
    m_webcamPosition = Custom;
}

// ---- components ----

void StreamCaptureManager::setScreenCaptureEnabled(bool enabled)
{
    m_screenCaptureEnabled = enabled;
    if (!m_isCapturing) {
        return;
    }
    if (enabled) {
        setupScreenCapture();
    } else {
        cleanupScreenCapture();
    }
}

void StreamCaptureManager::setWebcamEnabled(bool enabled)
{
    m_webcamEnabled = enabled;
    if (!m_isCapturing) {
        return;
    }
    if (enabled) {
        setupWebcamCapture();
    } else {
        cleanupWebcamCapture();
    }
}

void StreamCaptureManager::setAudioEnabled(bool enabled)
{
    m_audioEnabled = enabled;
    if (!m_isCapturing) {
        return;
    }
    // Switching audio off leaves the input open while something else still wants it, such as the
    // level display; processAudioBuffer() then measures the sound without emitting it.
    if (enabled) {
        setupAudioCapture();
    } else if (!wantsAudioInput()) {
        cleanupAudioCapture();
    }
}

void StreamCaptureManager::setFrameRate(int fps)
{
    // Keeps the rate between 1 and 60, which also rules out a division by zero. The interval is
    // cut to whole milliseconds: 30 fps gives 33 ms, 60 fps gives 16 ms.
    m_frameRate = qBound(1, fps, 60);
    if (m_captureTimer->isActive()) {
        m_captureTimer->setInterval(1000 / m_frameRate);
    }
}

void StreamCaptureManager::setResolution(const QSize& resolution)
{
    m_resolution = resolution;
}

int StreamCaptureManager::screenTimerInterval() const
{
    return m_captureTimer->isActive() ? m_captureTimer->interval() : 0;
}

// ---- start and stop ----

void StreamCaptureManager::startCapture()
{
    if (m_isCapturing) {
        qDebug() << "[StreamCapture] Already capturing";
        return;
    }
    qDebug() << "[StreamCapture] Starting capture - Screen:" << m_screenCaptureEnabled
             << "Webcam:" << m_webcamEnabled << "Audio:" << m_audioEnabled;
    // Set before the components start, because the frame handlers drop whatever arrives while it
    // is false. captureStarted follows even if a component has reported an error.
    m_isCapturing = true;
    m_screenFailureReported = false;
    if (m_screenCaptureEnabled) {
        setupScreenCapture();
    }
    if (m_webcamEnabled) {
        setupWebcamCapture();
    }
    if (m_audioEnabled) {
        setupAudioCapture();
    }
    Q_EMIT captureStarted();
}

void StreamCaptureManager::stopCapture()
{
    if (!m_isCapturing) {
        return;
    }
    qDebug() << "[StreamCapture] Stopping capture";
    // Cleared before the cleanup, so that a picture still arriving is dropped and
    // wantsAudioInput() answers for the time after the capture.
    m_isCapturing = false;
    cleanupScreenCapture();
    cleanupWebcamCapture();
    if (!wantsAudioInput()) {
        cleanupAudioCapture();
    }
    Q_EMIT captureStopped();
}

void StreamCaptureManager::setLevelMonitoring(bool enabled)
{
    m_levelMonitoring = enabled;
    // An input already open for the capture serves the level too and is not restarted, which would
    // leave a gap in the sound.
    if (!wantsAudioInput()) {
        cleanupAudioCapture();
    } else if (!m_audioSource) {
        setupAudioCapture();
    }
}

QImage StreamCaptureManager::getLastScreenFrame() const
{
    // Copying a QImage only shares its pixels, so the lock is held briefly and the caller's copy
    // stays unchanged when the next frame replaces the member.
    QMutexLocker locker(&m_screenFrameMutex);
    return m_lastScreenFrame;
}

QImage StreamCaptureManager::getLastWebcamFrame() const
{
    QMutexLocker locker(&m_webcamFrameMutex);
    return m_lastWebcamFrame;
}

// ---- screen ----

void StreamCaptureManager::setupScreenCapture()
{
    if (!m_screenCaptureEnabled || m_captureSource == NoSource) {
        return;
    }
    // The chosen primary screen is stored, so later ticks stay on it even if another screen
    // becomes the primary one.
    if (m_captureSource == EntireScreen && !m_targetScreen) {
        m_targetScreen = QGuiApplication::primaryScreen();
    }
    m_captureTimer->start(1000 / m_frameRate);
    qDebug() << "[StreamCapture] Screen capture started at" << m_frameRate << "fps";
}

void StreamCaptureManager::cleanupScreenCapture()
{
    m_captureTimer->stop();
}

bool StreamCaptureManager::hasValidRegion() const
{
    // A default QRect has its right edge at -1 and its left edge at 0, so an unset region fails
    // here, while a region of one pixel passes.
    return m_targetScreen && m_captureRegion.right() >= m_captureRegion.left()
        && m_captureRegion.bottom() >= m_captureRegion.top();
}

QRect StreamCaptureManager::desktopRectOf(QScreen* screen, const QRect& area) const
{
    // With the toolkit on the same X display, a screen is a part of the display; on any
    // other platform the display is captured whole.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !screen) {
        return area;
    }
    // Converts the toolkit's logical units into display pixels. On a screen at the origin with
    // ratio 2, a region at (100, 50) of 400x300 becomes (200, 100) of 800x600. A null area stands
    // for the whole screen.
    const qreal ratio = screen->devicePixelRatio();
    const QRect geometry = screen->geometry();
    const QRect part = area.isNull() ? QRect(QPoint(0, 0), geometry.size()) : area;
    return QRect(QPoint(int((geometry.x() + part.x()) * ratio), int((geometry.y() + part.y()) * ratio)),
        part.size() * ratio);
}

QImage StreamCaptureManager::grabWithDesktop(DesktopCapture& desktop)
{
    // A source that cannot be grabbed gives a null image, which captureScreenFrame() treats as a
    // tick without a picture, not as an error.
    switch (m_captureSource) {
    case SpecificWindow:
        return m_windowId == 0 ? QImage() : imageOf(desktop.grabWindow(m_windowId));
    case ScreenRegion:
        if (!hasValidRegion()) {
            return {};
        }
        return imageOf(desktop.grabRoot(desktopRectOf(m_targetScreen, m_captureRegion)));
    case EntireScreen:
        return m_targetScreen ? imageOf(desktop.grabRoot(desktopRectOf(m_targetScreen, QRect()))) : QImage();
    case NoSource:
        break;
    }
    return {};
}

QImage StreamCaptureManager::grabScreenPicture()
{
    // Direct desktop access is tried once per manager. If it is not available, m_desktop stays
    // empty and this and later grabs go through QScreen::grabWindow().
    if (!m_desktopChecked) {
        m_desktopChecked = true;
        auto desktop = std::make_unique<DesktopCapture>();
        if (desktop->isAvailable()) {
            m_desktop = std::move(desktop);
        }
    }
    if (m_desktop) {
        return grabWithDesktop(*m_desktop);
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    switch (m_captureSource) {
    case SpecificWindow:
        return (m_windowId == 0 || !primary) ? QImage() : primary->grabWindow(WId(m_windowId)).toImage();
    case ScreenRegion:
        if (!hasValidRegion()) {
            return {};
        }
        // QScreen takes the region relative to the screen and in logical units, so the conversion
        // of desktopRectOf() is not applied here.
        return m_targetScreen
            ->grabWindow(0, m_captureRegion.x(), m_captureRegion.y(), m_captureRegion.width(),
                m_captureRegion.height())
            .toImage();
    case EntireScreen:
        return m_targetScreen ? m_targetScreen->grabWindow(0).toImage() : QImage();
    case NoSource:
        break;
    }
    return {};
}

void StreamCaptureManager::captureScreenFrame()
{
    if (!m_isCapturing || !m_screenCaptureEnabled || m_captureSource == NoSource) {
        return;
    }
    // Taken before the grab, so that the time spent grabbing and scaling does not make the picture
    // look later than it is.
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    QImage picture = grabScreenPicture();
    // Checked after the grab, since the grab itself may be what finds the display gone.
    if (m_desktop && !m_desktop->isAvailable()) {
        // The display is gone: say so once and stop asking it; audio and webcam go on.
        cleanupScreenCapture();
        if (!m_screenFailureReported) {
            m_screenFailureReported = true;
            const QString reason = m_desktop->errorString();
            qWarning().noquote() << "[StreamCapture] Screen capture stopped:" << reason;
            Q_EMIT captureError(QStringLiteral("Screen capture stopped: %1").arg(reason));
        }
        // Released only after the reason has been read from it. As m_desktopChecked stays set, a
        // later start does not reconnect but grabs through QScreen.
        m_desktop.reset();
        return;
    }
    if (picture.isNull()) {
        return;
    }
    picture = scaleFrame(picture);
    {
        // The lock ends before the signal is emitted: a directly connected slot that calls
        // getLastScreenFrame() would otherwise wait for ever on a mutex its own thread holds.
        QMutexLocker locker(&m_screenFrameMutex);
        m_lastScreenFrame = picture;
    }
    Q_EMIT screenFrameCaptured(picture, time);
}

QImage StreamCaptureManager::scaleFrame(const QImage& frame) const
{
    // The resolution is a box to fit into, not the exact result: 2560x1600 for 1920x1080 is scaled
    // by 0.675 to 1728x1080. Smaller pictures are enlarged, and a zero or negative side switches
    // scaling off.
    if (m_resolution.width() > 0 && m_resolution.height() > 0 && frame.size() != m_resolution) {
        return frame.scaled(m_resolution, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return frame;
}

// ---- webcam ----

void StreamCaptureManager::setupWebcamCapture()
{
    if (!m_webcamEnabled) {
        return;
    }
    // Every camera picture passes a video sink of Qt's media back end, real camera or synthetic,
    // and without a back end Qt ends the process on the first one built.
    if (const QString problem = MediaBackend::problem(); !problem.isEmpty()) {
        qWarning().noquote() << "[StreamCapture] Webcam capture unavailable:" << problem;
        Q_EMIT captureError(QStringLiteral("The webcam cannot be used here. %1").arg(problem));
        return;
    }
    // A source from an earlier run is used again, since cleanupWebcamCapture() only stops it;
    // setWebcamDevice() is what discards it.
    if (!m_cameraSource) {
        StreamCameraDevice device = m_cameraDevice;
        if (device.isNull()) {
            // On an empty list value(0) gives a null device instead of failing, and the next check
            // reports that.
            device = availableCameras().value(0);
        }
        if (device.isNull()) {
            qWarning() << "[StreamCapture] No webcam available";
            Q_EMIT captureError(QStringLiteral("No webcam available"));
            return;
        }
        if (device.isSynthetic()) {
            m_cameraSource = new SyntheticCameraSource(this);
        } else {
            m_cameraSource = new QtCameraSource(device.cameraDevice(), this);
        }
        connect(m_cameraSource, &CameraSource::errorOccurred, this, [this](const QString& error) {
            qWarning().noquote() << "[StreamCapture]" << error;
            Q_EMIT captureError(error);
        });
    }
    // One sink serves every camera source, so its signal is connected only once; a second
    // connection would deliver each picture twice.
    if (!m_videoSink) {
        m_videoSink = new QVideoSink(this);
        connect(m_videoSink, &QVideoSink::videoFrameChanged, this, &StreamCaptureManager::processWebcamFrame);
    }
    m_webcamFramesLogged = false;
    m_cameraSource->start(m_videoSink);
    qDebug() << "[StreamCapture] Webcam capture started";
}

void StreamCaptureManager::cleanupWebcamCapture()
{
    if (m_cameraSource) {
        m_cameraSource->stop();
    }
}

void StreamCaptureManager::processWebcamFrame(const QVideoFrame& videoFrame)
{
    // The sink may still deliver a frame after the webcam was switched off or the capture stopped.
    if (!m_isCapturing || !m_webcamEnabled) {
        return;
    }
    if (!videoFrame.isValid()) {
        qDebug() << "[StreamCapture] Frame is invalid";
        return;
    }
    QImage image = videoFrame.toImage();
    if (image.isNull()) {
        qDebug() << "[StreamCapture] Image is null after conversion";
        return;
    }
    // Receivers get 32-bit pixels in one of these two formats, whatever the camera delivers.
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32) {
        image = image.convertToFormat(QImage::Format_RGB32);
    }
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    if (!m_webcamFramesLogged) {
        // Cameras deliver dozens of pictures a second: one line when they start arriving.
        m_webcamFramesLogged = true;
        qDebug() << "[StreamCapture] Webcam pictures arriving, size:" << image.size();
    }
    {
        QMutexLocker locker(&m_webcamFrameMutex);
        m_lastWebcamFrame = image;
    }
    Q_EMIT webcamFrameCaptured(image, time);
}

// ---- audio ----

void StreamCaptureManager::setupAudioCapture()
{
    if (!wantsAudioInput()) {
        return;
    }
    // Switching audio on while it runs starts it afresh rather than leaving a second source.
    cleanupAudioCapture();
    if (m_audioDevice.isNull()) {
        // The default is stored as the chosen device, so later starts keep using it even if the
        // system's default changes.
        m_audioDevice = QMediaDevices::defaultAudioInput();
    }
    if (m_audioDevice.isNull()) {
        qWarning() << "[StreamCapture] No audio input available";
        Q_EMIT captureError(QStringLiteral("No audio input available"));
        return;
    }
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!m_audioDevice.isFormatSupported(format)) {
        qWarning() << "[StreamCapture] Audio format not supported, using nearest";
        // The preferred format may differ in rate, channel count and sample type. Only the sample
        // type is converted later; rate and channels are passed on as the device has them.
        format = m_audioDevice.preferredFormat();
    }
    m_audioSource = new QAudioSource(m_audioDevice, format, this);
    // Left to itself the sound server hands over about two seconds at a time, far too late
    // for a live stream; blocks of a few tens of milliseconds keep sound and picture together.
    m_audioSource->setBufferSize(format.bytesForDuration(AudioBlockMicroseconds));
    connect(m_audioSource, &QAudioSource::stateChanged, this, &StreamCaptureManager::onAudioStateChanged);
    m_audioIODevice = m_audioSource->start();
    if (!m_audioIODevice) {
        qWarning() << "[StreamCapture] Failed to start audio capture";
        cleanupAudioCapture();
        Q_EMIT captureError(QStringLiteral("Failed to start audio capture"));
        return;
    }
    // Two formats are kept: the sample type that the device delivers, which selects the
    // conversion, and m_audioFormat, which describes the blocks after it and is therefore set to
    // Int16.
    m_deviceSampleFormat = format.sampleFormat();
    m_audioFormat = format;
    m_audioFormat.setSampleFormat(QAudioFormat::Int16);
    connect(m_audioIODevice, &QIODevice::readyRead, this, &StreamCaptureManager::processAudioBuffer);
    // Opened for the level alone, the microphone is not captured: the line says which.
    qDebug() << (m_isCapturing && m_audioEnabled ? "[StreamCapture] Audio capture started -"
                                                 : "[StreamCapture] Microphone open for its level -")
             << format.sampleRate() << "Hz," << format.channelCount() << "channels";
}

void StreamCaptureManager::onAudioStateChanged()
{
    // Only a stop with an error is handled. Changes to the active or idle state, and a stop
    // without an error, need nothing here.
    if (!m_audioSource || m_audioSource->state() != QAudio::StoppedState
        || m_audioSource->error() == QAudio::NoError) {
        return;
    }
    const QString error = audioErrorText(m_audioSource->error());
    qWarning().noquote() << "[StreamCapture]" << error;
    // Deleting the source from inside its own signal is not safe; let it go once it returns.
    QAudioSource* failed = m_audioSource;
    m_audioSource = nullptr;
    m_audioIODevice = nullptr;
    m_audioFormat = QAudioFormat();
    // Cut off at once, so that nothing the old source still emits before its deletion is taken for
    // news of a new one.
    failed->disconnect(this);
    failed->deleteLater();
    setAudioLevel(0.0f);
    // Emitted last, when the fields already show a closed input, so a slot may open the audio
    // again straight away.
    Q_EMIT captureError(error);
}

void StreamCaptureManager::cleanupAudioCapture()
{
    if (m_audioSource) {
        // Disconnected before stop(), whose state change would otherwise call
        // onAudioStateChanged() in the middle of the cleanup.
        m_audioSource->disconnect(this);
        m_audioSource->stop();
        delete m_audioSource;
    }
    m_audioSource = nullptr;
    m_audioIODevice = nullptr;
    m_audioFormat = QAudioFormat();
    // A closed input is silent; the last level it measured no longer holds.
    setAudioLevel(0.0f);
}

void StreamCaptureManager::setAudioLevel(float level)
{
    // Repeated cleanups set 0 again and again; only a real change is announced.
    if (level != m_lastAudioLevel) {
        m_lastAudioLevel = level;
        Q_EMIT audioLevelChanged(level);
    }
}

void StreamCaptureManager::processAudioBuffer()
{
    if (!m_audioIODevice) {
        return;
    }
    QByteArray block = m_audioIODevice->readAll();
    if (block.isEmpty()) {
        return;
    }
    if (m_deviceSampleFormat != QAudioFormat::Int16) {
        block = convertToInt16(block, m_deviceSampleFormat);
    }
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    const float level = calculateAudioLevel(block);
    // Small changes are not announced, but the comparison is with the last announced level, so a
    // slow drift still gets through: after 0.500, a level of 0.506 is held back and 0.512 is sent.
    if (std::fabs(level - m_lastAudioLevel) > 0.01f) {
        setAudioLevel(level);
    }
    if (m_isCapturing && m_audioEnabled) {
        Q_EMIT audioSamplesCaptured(block, time);
    }
}

float StreamCaptureManager::calculateAudioLevel(const QByteArray& block)
{
    // Takes the root mean square over the samples of all channels together, as a share of full
    // scale: a block of constant 16384 gives 0.5. An odd last byte is ignored.
    const qsizetype samples = block.size() / 2;
    if (samples == 0) {
        return 0.0f;
    }
    // A square is at most 2^30, so 64 bits hold the sum of billions of samples, where 32 bits
    // could overflow after two.
    qint64 sumOfSquares = 0;
    const char* data = block.constData();
    for (qsizetype i = 0; i < samples; ++i) {
        const qint64 sample = qFromLittleEndian<qint16>(data + 2 * i);
        sumOfSquares += sample * sample;
    }
    const double rms = std::sqrt(double(sumOfSquares) / double(samples));
    const float level = float(rms * (1.0 / 32768.0));
    if (!(level > 0.0f)) {
        return 0.0f;
    }
    return qMin(level, 1.0f);
}

QByteArray StreamCaptureManager::convertToInt16(const QByteArray& block, QAudioFormat::SampleFormat format)
{
    int bytesPerSample = 0;
    switch (format) {
    case QAudioFormat::UInt8:
        bytesPerSample = 1;
        break;
    case QAudioFormat::Int32:
    case QAudioFormat::Float:
        bytesPerSample = 4;
        break;
    default:
        // Int16 and unknown formats are returned unchanged.
        return block;
    }
    // Bytes after the last whole sample are dropped.
    const qsizetype count = block.size() / bytesPerSample;
    QByteArray converted(count * 2, Qt::Uninitialized);
    const uchar* in = reinterpret_cast<const uchar*>(block.constData());
    for (qsizetype i = 0; i < count; ++i) {
        qint16 value = 0;
        if (format == QAudioFormat::UInt8) {
            // Unsigned 8-bit sound has its silence at 128: 0 becomes -32768, 128 becomes 0 and 255
            // becomes 32512.
            value = qint16((int(in[i]) - 128) << 8);
        } else if (format == QAudioFormat::Int32) {
            // Keeps the upper 16 bits, so 0x12345678 becomes 0x1234.
            value = qint16(qFromLittleEndian<qint32>(in + 4 * i) >> 16);
        } else {
            float sample;
            // Copied bytewise because the block need not be aligned for a float. 0.5 becomes
            // 16384, and an overdriven 1.5 is held at 32767 instead of wrapping round to a
            // negative value.
            memcpy(&sample, in + 4 * i, 4);
            value = qint16(qBound(-32768.0f, std::round(sample * 32767.0f), 32767.0f));
        }
        // Written as little-endian, the order in which calculateAudioLevel() reads the samples
        // back.
        qToLittleEndian<qint16>(value, converted.data() + 2 * i);
    }
    return converted;
}

// ---- device lists ----

QList<QScreen*> StreamCaptureManager::availableScreens()
{
    return QGuiApplication::screens();
}

QList<StreamCameraDevice> StreamCaptureManager::availableCameras()
{
    return StreamCameraDevice::available();
}

QList<QAudioDevice> StreamCaptureManager::availableAudioInputs()
{
    return QMediaDevices::audioInputs();
}

QList<QPair<quint64, QString>> StreamCaptureManager::availableWindows()
{
    QList<QPair<quint64, QString>> result;
    // Uses a connection of its own, so windows can be listed before any capture has run. The
    // number in each pair is the id that setWindowSource() takes.
    DesktopCapture desktop;
    for (const DesktopWindowInfo& window : desktop.windows()) {
        result.append({ window.id, window.title });
    }
    return result;
}
