/*
 * Builds the list of selectable cameras from Qt's video inputs and the optional synthetic one,
 * each carrying an id that decides equality. Real cameras come first, so a caller that takes the
 * first entry gets the synthetic one only when no real camera is listed.
 */
#include "streaming/streamcameradevice.h"

#include "core/securesettingsmanager.h"
#include "streaming/mediabackend.h"

#include <QMediaDevices>

StreamCameraDevice::StreamCameraDevice(const QCameraDevice& device)
    : m_id(device.id())
    , m_description(device.description())
    , m_device(device)
{ }

StreamCameraDevice StreamCameraDevice::synthetic()
{
    StreamCameraDevice device;
    device.m_id = SyntheticId;
    device.m_description = QStringLiteral("Synthetic Test Camera");
    return device;
}

QList<StreamCameraDevice> StreamCameraDevice::available()
{
    QList<StreamCameraDevice> devices;
    // Qt lists cameras through its media back end, and without one it ends the process.
    if (MediaBackend::problem().isEmpty()) {
        for (const QCameraDevice& device : QMediaDevices::videoInputs()) {
            devices.append(StreamCameraDevice(device));
        }
    }
    SecureSettingsManager settings;
    // The value is compared as text, so "TRUE" counts as well; a missing setting reads as "false".
    if (settings.getPlainValue(QString::fromLatin1(SyntheticSettingKey), false)
            .toString()
            .compare(QLatin1String("true"), Qt::CaseInsensitive)
        == 0) {
        devices.append(synthetic());
    }
    return devices;
}
