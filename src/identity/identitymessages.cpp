#include "identity/identitymessages.h"

#include "ledger/jsonfields.h"

#include <QJsonArray>

using ZirovaBlockchain::JsonFields;

const QString IdentityMessages::RequestType = QStringLiteral("identity_request");
const QString IdentityMessages::ResponseType = QStringLiteral("identity_response");
const QString IdentityMessages::AnnouncementType = QStringLiteral("identity_announcement");

namespace {

// The common members of a response and an announcement.
void insertIdentity(QJsonObject& message, const GlobalIdentity& identity)
{
    message.insert(QStringLiteral("userId"), identity.userId);
    message.insert(QStringLiteral("username"), identity.username);
    message.insert(QStringLiteral("displayName"), identity.displayName);
    message.insert(QStringLiteral("status"), identity.status);
    message.insert(QStringLiteral("publicKey"), QString::fromLatin1(identity.publicKey.toBase64()));
    message.insert(QStringLiteral("registrationTimestamp"), identity.registrationTimestamp);
    message.insert(QStringLiteral("isVerified"), identity.isVerified);
    message.insert(QStringLiteral("reputationScore"), identity.reputationScore);
    message.insert(QStringLiteral("overlayAvailable"), identity.overlayReachable);
    if (!identity.overlayAddresses.isEmpty()) {
        message.insert(
            QStringLiteral("overlayAddresses"), QJsonArray::fromStringList(identity.overlayAddresses));
    }
}

// A text member: absent or not text reads as empty; longer than the bound fails.
bool readBoundedText(const QJsonObject& message, const char* key, int maximumLength, QString* out)
{
    out->clear();
    const QJsonValue value = message.value(QLatin1String(key));
    if (value.isString()) {
        *out = value.toString();
    }
    return out->size() <= maximumLength;
}

qint64 readWholeNumber(const QJsonObject& message, const char* key)
{
    qint64 number = 0;
    return JsonFields::readInteger(message, QLatin1String(key), &number) ? number : 0;
}

} // namespace

QJsonObject IdentityMessages::request(const QString& requestedUserId, const QString& requestId, qint64 nowMs)
{
    return QJsonObject { { QStringLiteral("type"), RequestType },
        { QStringLiteral("requestedUserId"), requestedUserId }, { QStringLiteral("requestId"), requestId },
        { QStringLiteral("timestamp"), nowMs } };
}

QJsonObject IdentityMessages::foundResponse(const QString& requestId, const GlobalIdentity& identity)
{
    QJsonObject message { { QStringLiteral("type"), ResponseType },
        { QStringLiteral("requestId"), requestId }, { QStringLiteral("found"), true } };
    insertIdentity(message, identity);
    message.insert(QStringLiteral("lastSeen"), identity.lastSeen);
    message.insert(QStringLiteral("overlayPort"), int(identity.overlayPort));
    message.insert(QStringLiteral("overlayLastUpdated"), identity.overlayLastUpdated);
    return message;
}

QJsonObject IdentityMessages::notFoundResponse(const QString& requestId, const QString& requestedUserId)
{
    return QJsonObject { { QStringLiteral("type"), ResponseType }, { QStringLiteral("requestId"), requestId },
        { QStringLiteral("found"), false }, { QStringLiteral("requestedUserId"), requestedUserId } };
}

QJsonObject IdentityMessages::announcement(const GlobalIdentity& identity, qint64 nowMs)
{
    QJsonObject message { { QStringLiteral("type"), AnnouncementType } };
    insertIdentity(message, identity);
    message.insert(QStringLiteral("timestamp"), nowMs);
    if (identity.overlayPort != 0) {
        message.insert(QStringLiteral("overlayPort"), int(identity.overlayPort));
    }
    message.insert(QStringLiteral("overlayLastUpdated"), identity.overlayLastUpdated);
    return message;
}

bool IdentityMessages::readIdentity(
    const QJsonObject& message, const QString& peerId, GlobalIdentity* identity, QString* problem)
{
    GlobalIdentity read;
    QString keyText;
    if (!readBoundedText(message, "userId", MaximumIdLength, &read.userId)
        || !readBoundedText(message, "username", MaximumNameLength, &read.username)
        || !readBoundedText(message, "displayName", MaximumNameLength, &read.displayName)
        || !readBoundedText(message, "status", MaximumStatusLength, &read.status)
        || !readBoundedText(message, "publicKey", MaximumKeyLength, &keyText)) {
        *problem = QStringLiteral("a member is longer than any identity's");
        return false;
    }
    const auto decoded
        = QByteArray::fromBase64Encoding(keyText.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (read.userId.isEmpty() || read.username.isEmpty() || !decoded || decoded.decoded.isEmpty()) {
        *problem = QStringLiteral("it lacks the user id, the user name or the key");
        return false;
    }
    read.publicKey = decoded.decoded;
    if (read.displayName.isEmpty()) {
        read.displayName = read.username;
    }
    read.registrationTimestamp = readWholeNumber(message, "registrationTimestamp");
    read.lastSeen = GlobalIdentity::lastSeenInMilliseconds(readWholeNumber(message, "lastSeen"));
    read.overlayLastUpdated = readWholeNumber(message, "overlayLastUpdated");
    read.reputationScore = message.value(QLatin1String("reputationScore")).toDouble(0.0);
    read.isVerified = message.value(QLatin1String("isVerified")).toBool(false);
    read.overlayReachable = message.value(QLatin1String("overlayAvailable")).toBool(false);
    const qint64 port = readWholeNumber(message, "overlayPort");
    read.overlayPort = port > 0 && port <= 65535 ? quint16(port) : 0;

    const QJsonArray addresses = message.value(QLatin1String("overlayAddresses")).toArray();
    if (addresses.size() > MaximumOverlayAddresses) {
        *problem = QStringLiteral("it names more overlay addresses than a node has");
        return false;
    }
    for (const QJsonValue& value : addresses) {
        const QString address = value.toString().trimmed();
        if (address.size() > MaximumAddressLength) {
            *problem = QStringLiteral("an overlay address is too long");
            return false;
        }
        if (!address.isEmpty() && !read.overlayAddresses.contains(address)) {
            read.overlayAddresses.append(address);
        }
    }
    read.lastKnownIP = peerId;
    *identity = read;
    return true;
}
