#pragma once

#include "streaming/camerasource.h"

#include <QCameraDevice>

class QCamera;
class QMediaCaptureSession;

// A system camera through Qt Multimedia: camera and capture session feed the sink.
class QtCameraSource : public CameraSource
{
    Q_OBJECT

public:
    explicit QtCameraSource(const QCameraDevice& device, QObject* parent = nullptr);
    ~QtCameraSource() override;

    void start(QVideoSink* sink) override;
    void stop() override;
    bool isActive() const override;

private:
    QCamera* m_camera = nullptr;
    QMediaCaptureSession* m_captureSession = nullptr;
};
