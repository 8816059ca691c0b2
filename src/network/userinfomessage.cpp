#include "userinfomessage.h"

#include <QJsonArray>

namespace {

bool readText(const QJsonObject& message, const char* key, int maximumLength, QString& out, QString& error)
{
    out = message.value(QLatin1String(key)).toString();
    if (out.size() > maximumLength) {
        error = QStringLiteral("\"%1\" is longer than %2 characters")
                    .arg(QLatin1String(key))
                    .arg(maximumLength);
        return false;
    }
    return true;
}

} // namespace

bool UserInfoMessage::parse(const QJsonObject& message, UserInfoMessage& out, QString& error)
{
    UserInfoMessage info;
    if (!readText(message, "userId", MaximumIdLength, info.userId, error)
        || !readText(message, "deviceId", MaximumIdLength, info.deviceId, error)
        || !readText(message, "username", MaximumNameLength, info.username, error)
        || !readText(message, "displayName", MaximumNameLength, info.displayName, error)
        || !readText(message, "connectionType", MaximumIdLength, info.connectionType, error)
        || !readText(message, "buildTrack", MaximumIdLength, info.buildTrack, error)
        || !readText(message, "connectionId", MaximumIdLength, info.connectionId, error)) {
        return false;
    }
    if (info.userId.isEmpty()) {
        error = QStringLiteral("it names no user id");
        return false;
    }
    info.port = quint16(message.value(QLatin1String("port")).toInteger() & 0xffff);

    const QJsonArray addresses = message.value(QLatin1String("overlayAddresses")).toArray();
    for (const QJsonValue& value : addresses) {
        const QString address = value.toString();
        if (address.isEmpty() || info.overlayAddresses.contains(address)) {
            continue;
        }
        if (address.size() > MaximumNameLength || info.overlayAddresses.size() >= MaximumOverlayAddresses) {
            error = QStringLiteral("its overlay addresses exceed the limits");
            return false;
        }
        info.overlayAddresses.append(address);
    }

    if (message.contains(QLatin1String("logUploadOffer"))) {
        info.logUploadOffer = message.value(QLatin1String("logUploadOffer")).toBool();
    }
    info.overlayEnabled = message.value(QLatin1String("overlayEnabled")).toBool();
    info.overlayAvailable = message.value(QLatin1String("overlayAvailable")).toBool();
    info.relayEnabled = message.value(QLatin1String("relayEnabled")).toBool();
    info.sessionProof = message.value(QLatin1String("sessionProof")).toObject();
    out = info;
    return true;
}
