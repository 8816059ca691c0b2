/*
 * Turns part of an identity record into a JSON object and back, and brings last-seen times to one
 * unit. toJson leaves out empty texts, empty lists and zero numbers; fromJson starts from a
 * default record, so what was left out reads back as that same default. Neither touches fields
 * such as userId, publicKey or lastSeen, so a record from fromJson is partial until its caller
 * fills those in. The record's metatypes are registered during static initialisation.
 */
#include "ledger/globalidentity.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace {
// Queued signals, variants and the command queue find the record by its name.
[[maybe_unused]] const int s_identityMetaTypesRegistered
    = (qRegisterMetaType<GlobalIdentity>(), qRegisterMetaType<QList<GlobalIdentity>>(), 0);
} // namespace

QJsonObject GlobalIdentity::toJson() const
{
    QJsonObject json;
    const auto insertText = [&json](const QString& key, const QString& value) {
        if (!value.isEmpty()) {
            json.insert(key, value);
        }
    };
    insertText(QStringLiteral("displayName"), displayName);
    insertText(QStringLiteral("status"), status);
    insertText(QStringLiteral("banReason"), banReason);
    insertText(QStringLiteral("encryptedCredentials"), encryptedCredentials);
    // Flags are written even when false, so these three keys are present in each object.
    json.insert(QStringLiteral("isVerified"), isVerified);
    json.insert(QStringLiteral("isZirovaNetAdmin"), isZirovaNetAdmin);
    json.insert(QStringLiteral("overlayReachable"), overlayReachable);
    if (!communityMemberships.isEmpty()) {
        json.insert(QStringLiteral("communityMemberships"), QJsonArray::fromStringList(communityMemberships));
    }
    if (!overlayAddresses.isEmpty()) {
        json.insert(QStringLiteral("overlayAddresses"), QJsonArray::fromStringList(overlayAddresses));
    }
    if (overlayPort != 0) {
        json.insert(QStringLiteral("overlayPort"), static_cast<int>(overlayPort));
    }
    if (overlayLastUpdated != 0) {
        json.insert(QStringLiteral("overlayLastUpdated"), QJsonValue(overlayLastUpdated));
    }
    return json;
}

GlobalIdentity GlobalIdentity::fromJson(const QJsonObject& json)
{
    GlobalIdentity identity;
    const auto readText = [&json](const QString& key, QString* field) {
        const QJsonValue value = json.value(key);
        if (value.isString()) {
            *field = value.toString();
        }
    };
    readText(QStringLiteral("displayName"), &identity.displayName);
    readText(QStringLiteral("status"), &identity.status);
    readText(QStringLiteral("banReason"), &identity.banReason);
    readText(QStringLiteral("encryptedCredentials"), &identity.encryptedCredentials);
    // toJson writes none of these three, so an object it made leaves them empty here; they are
    // filled only when the JSON came with them.
    readText(QStringLiteral("lastKnownIP"), &identity.lastKnownIP);
    readText(QStringLiteral("passwordHash"), &identity.passwordHash);
    readText(QStringLiteral("passwordSalt"), &identity.passwordSalt);

    identity.isVerified = json.value(QStringLiteral("isVerified")).toBool(false);
    identity.isZirovaNetAdmin = json.value(QStringLiteral("isZirovaNetAdmin")).toBool(false);
    identity.overlayReachable = json.value(QStringLiteral("overlayReachable")).toBool(false);

    // A missing or mistyped list gives an empty array and so no entries. Memberships keep repeats,
    // unlike the addresses below.
    const QJsonArray memberships = json.value(QStringLiteral("communityMemberships")).toArray();
    for (const QJsonValue& membership : memberships) {
        identity.communityMemberships.append(membership.toString());
    }
    const QJsonArray addresses = json.value(QStringLiteral("overlayAddresses")).toArray();
    for (const QJsonValue& address : addresses) {
        const QString text = address.toString();
        // The first occurrence keeps its place: "a", "", "a", "b" becomes "a", "b".
        if (!text.isEmpty() && !identity.overlayAddresses.contains(text)) {
            identity.overlayAddresses.append(text);
        }
    }

    // A port outside 0..65535 is no port at all, rather than a wrapped-around wrong one.
    const int port = json.value(QStringLiteral("overlayPort")).toInt(0);
    // 70000 cast straight to quint16 would become 4464. A fraction such as 80.5 already came out
    // of toInt as 0.
    identity.overlayPort = port > 0 && port <= 65535 ? static_cast<quint16>(port) : 0;
    const QJsonValue lastUpdated = json.value(QStringLiteral("overlayLastUpdated"));
    const double lastUpdatedNumber = lastUpdated.toDouble();
    // Outside the 64-bit range the conversion would be undefined; such a time is no time.
    if (lastUpdated.isDouble() && std::isfinite(lastUpdatedNumber) && std::fabs(lastUpdatedNumber) < 9.2e18) {
        // A whole number comes back exact; the truncated double is only the fallback for a
        // fraction, so 12.7 gives 12.
        identity.overlayLastUpdated = lastUpdated.toInteger(static_cast<qint64>(lastUpdatedNumber));
    }
    return identity;
}

qint64 GlobalIdentity::lastSeenInMilliseconds(qint64 stored)
{
    // 10^11 ms is March 1973; 10^11 s lies thousands of years ahead.
    constexpr qint64 firstMillisecondTime = 100'000'000'000;
    // 1700000000 becomes 1700000000000, which lies past the bound and so passes a second call
    // unchanged. Zero and negative values are returned as they are.
    return stored > 0 && stored < firstMillisecondTime ? stored * 1000 : stored;
}
