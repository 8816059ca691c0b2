#pragma once

#include "streaming/streamcameradevice.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QRect>
#include <QSize>

#include <memory>

class CameraSource;
class DesktopCapture;
class QAudioSource;
class QIODevice;
class QScreen;
class QTimer;
class QVideoFrame;
class QVideoSink;

// Produces the raw material of a broadcast: pictures of the whole screen, one window or a
// region on a timer; webcam pictures as the camera delivers them; microphone audio as signed
// 16-bit PCM with a running level. It neither encodes nor sends. Failures of a component are
// reported through captureError with a sentence a user can read; the other components go on.
class StreamCaptureManager : public QObject
{
    Q_OBJECT

public:
    enum CaptureSource { NoSource = 0, EntireScreen = 1, SpecificWindow = 2, ScreenRegion = 3 };
    Q_ENUM(CaptureSource)
    enum WebcamPosition { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3, Custom = 4 };
    Q_ENUM(WebcamPosition)

    static constexpr int DefaultFrameRate = 15;
    static constexpr qint64 AudioBlockMicroseconds = 40000;

    explicit StreamCaptureManager(QObject* parent = nullptr);
    ~StreamCaptureManager() override;

    void setScreenSource(QScreen* screen);
    void setWindowSource(quint64 windowId, const QString& title);
    void setRegionSource(QScreen* screen, const QRect& rect);
    void setWebcamDevice(const StreamCameraDevice& device);
    void setWebcamDevice(const QCameraDevice& device);
    void setAudioDevice(const QAudioDevice& device);
    void setWebcamPosition(WebcamPosition position);
    void setWebcamCustomRect(const QRect& rect);

    void setScreenCaptureEnabled(bool enabled);
    void setWebcamEnabled(bool enabled);
    void setAudioEnabled(bool enabled);
    void setFrameRate(int fps);
    void setResolution(const QSize& resolution);

    void startCapture();
    void stopCapture();
    // Keeps the chosen microphone open while nothing is captured, only so that its level can
    // be shown (the set-up dialog's meter): no samples are delivered. A capture with audio
    // uses the same input; the caller switches this off when the meter goes away.
    void setLevelMonitoring(bool enabled);

    QImage getLastScreenFrame() const;
    QImage getLastWebcamFrame() const;
    float getAudioLevel() const { return m_lastAudioLevel; }
    bool isCapturing() const { return m_isCapturing; }
    bool isScreenCaptureEnabled() const { return m_screenCaptureEnabled; }
    bool isWebcamEnabled() const { return m_webcamEnabled; }
    bool isAudioEnabled() const { return m_audioEnabled; }
    CaptureSource captureSource() const { return m_captureSource; }
    WebcamPosition webcamPosition() const { return m_webcamPosition; }
    QRect webcamCustomRect() const { return m_webcamCustomRect; }
    int frameRate() const { return m_frameRate; }
    QSize resolution() const { return m_resolution; }
    // Interval of the screen timer (1000 / frame rate, whole milliseconds); 0 while it is stopped.
    int screenTimerInterval() const;
    // The format of the audio being delivered (always signed 16-bit; rate and channels as the
    // device gives them); invalid while no audio runs.
    QAudioFormat audioFormat() const { return m_audioFormat; }

    static QList<QScreen*> availableScreens();
    static QList<StreamCameraDevice> availableCameras();
    static QList<QAudioDevice> availableAudioInputs();
    static QList<QPair<quint64, QString>> availableWindows();

    // RMS of signed 16-bit little-endian samples, scaled to 0..1.
    static float calculateAudioLevel(const QByteArray& block);
    // The samples of one block in another sample format, as signed 16-bit.
    static QByteArray convertToInt16(const QByteArray& block, QAudioFormat::SampleFormat format);

Q_SIGNALS:
    void screenFrameCaptured(const QImage& frame, qint64 timestamp);
    void webcamFrameCaptured(const QImage& frame, qint64 timestamp);
    void audioSamplesCaptured(const QByteArray& samples, qint64 timestamp);
    void audioLevelChanged(float level);
    void captureStarted();
    void captureStopped();
    void captureError(const QString& error);

private Q_SLOTS:
    void captureScreenFrame();
    void processWebcamFrame(const QVideoFrame& frame);
    void processAudioBuffer();

private:
    void setupScreenCapture();
    void setupWebcamCapture();
    void setupAudioCapture();
    void cleanupScreenCapture();
    void cleanupWebcamCapture();
    void cleanupAudioCapture();
    void onAudioStateChanged();
    // The microphone is wanted while audio is captured or its level is watched.
    bool wantsAudioInput() const { return (m_isCapturing && m_audioEnabled) || m_levelMonitoring; }
    void setAudioLevel(float level);
    void replaceCameraSource();
    QImage grabScreenPicture();
    QImage grabWithDesktop(DesktopCapture& desktop);
    bool hasValidRegion() const;
    QRect desktopRectOf(QScreen* screen, const QRect& area) const;
    QImage scaleFrame(const QImage& frame) const;

    CaptureSource m_captureSource = NoSource;
    bool m_screenCaptureEnabled = false;
    QScreen* m_targetScreen = nullptr;
    quint64 m_windowId = 0;
    QString m_windowTitle;
    QRect m_captureRegion;
    QTimer* m_captureTimer = nullptr;
    QImage m_lastScreenFrame;
    mutable QMutex m_screenFrameMutex;
    std::unique_ptr<DesktopCapture> m_desktop;
    bool m_desktopChecked = false;
    bool m_screenFailureReported = false;

    bool m_webcamEnabled = false;
    StreamCameraDevice m_cameraDevice;
    CameraSource* m_cameraSource = nullptr;
    QVideoSink* m_videoSink = nullptr;
    WebcamPosition m_webcamPosition = BottomRight;
    QRect m_webcamCustomRect;
    QImage m_lastWebcamFrame;
    mutable QMutex m_webcamFrameMutex;
    bool m_webcamFramesLogged = false;

    bool m_audioEnabled = false;
    QAudioSource* m_audioSource = nullptr;
    QIODevice* m_audioIODevice = nullptr;
    QAudioDevice m_audioDevice;
    QAudioFormat m_audioFormat;
    QAudioFormat::SampleFormat m_deviceSampleFormat = QAudioFormat::Int16;
    float m_lastAudioLevel = 0.0f;
    bool m_levelMonitoring = false;

    int m_frameRate = DefaultFrameRate;
    QSize m_resolution = QSize(1280, 720);
    bool m_isCapturing = false;
};
