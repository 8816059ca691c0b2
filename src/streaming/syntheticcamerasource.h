#pragma once

#include "streaming/camerasource.h"

#include <QPointer>
#include <QSize>
#include <QTimer>

// A test camera: paints numbered pictures (a colour that changes with the number and the
// number as text) and hands them to the sink as video frames, like a real camera would.
class SyntheticCameraSource : public CameraSource
{
    Q_OBJECT

public:
    static constexpr int DefaultFps = 30;

    explicit SyntheticCameraSource(
        QObject* parent = nullptr, const QSize& size = QSize(640, 480), int fps = DefaultFps);

    void start(QVideoSink* sink) override;
    void stop() override;
    bool isActive() const override;

    qint64 framesDelivered() const { return m_frameNumber; }

private:
    void deliverFrame();

    QSize m_size;
    QTimer m_timer;
    QPointer<QVideoSink> m_sink;
    qint64 m_frameNumber = 0;
};
