#pragma once

#include <QByteArray>
#include <QCameraDevice>
#include <QList>
#include <QString>

// A camera the capture manager can use: a real video input of the system, or the synthetic
// test camera, which is offered only when the plain setting "streaming/synthetic_camera" is
// "true" (machines without a video device, such as test runners, still exercise the path).
class StreamCameraDevice
{
public:
    static constexpr const char* SyntheticId = "zirova-synthetic-camera";
    static constexpr const char* SyntheticSettingKey = "streaming/synthetic_camera";

    StreamCameraDevice() = default;
    explicit StreamCameraDevice(const QCameraDevice& device);
    static StreamCameraDevice synthetic();

    // The system's video inputs, then the synthetic camera when the setting asks for it.
    static QList<StreamCameraDevice> available();

    bool isNull() const { return m_id.isEmpty(); }
    bool isSynthetic() const { return m_id == SyntheticId; }
    QByteArray id() const { return m_id; }
    QString description() const { return m_description; }
    QCameraDevice cameraDevice() const { return m_device; }

    bool operator==(const StreamCameraDevice& other) const { return m_id == other.m_id; }

private:
    QByteArray m_id;
    QString m_description;
    QCameraDevice m_device;
};

Q_DECLARE_METATYPE(StreamCameraDevice)
