/*
 * Runs one QCamera through a capture session into the sink that the caller passes to start(), and
 * forwards camera errors as readable text.
 */
#include "streaming/qtcamerasource.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QVideoSink>

QtCameraSource::QtCameraSource(const QCameraDevice& device, QObject* parent)
    : CameraSource(parent)
    , m_camera(new QCamera(device, this))
    , m_captureSession(new QMediaCaptureSession(this))
{
    connect(m_camera, &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
        Q_EMIT errorOccurred(QStringLiteral("The webcam stopped working: %1").arg(text));
    });
}

QtCameraSource::~QtCameraSource()
{
    // The camera is a child object, deleted only after this body, so it can still be stopped here.
    stop();
}

void QtCameraSource::start(QVideoSink* sink)
{
    // The session is wired up before the camera starts, so that the first pictures already have a
    // sink.
    m_captureSession->setCamera(m_camera);
    m_captureSession->setVideoSink(sink);
    m_camera->start();
}

void QtCameraSource::stop()
{
    m_camera->stop();
}

bool QtCameraSource::isActive() const
{
    return m_camera->isActive();
}
