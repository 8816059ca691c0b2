#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// One user of the network as every node's directory holds it.
class GlobalIdentity
{
public:
    // The identity's "data" JSON: the fields without a column of their own in the identities
    // table, plus copies of some that have one. Never carries the password hash, its salt or
    // the last known address: this object also travels inside ledger transactions.
    QJsonObject toJson() const;
    // Reads that data JSON into a default record, field by field; a missing key or a value of
    // the wrong kind leaves the field's default. Overlay addresses skip empty and repeated texts.
    static GlobalIdentity fromJson(const QJsonObject& json);
    // A stored or received last-seen time in milliseconds. Sign-ins of earlier builds wrote
    // seconds; no millisecond time of this network is that small, so such a value is scaled.
    static qint64 lastSeenInMilliseconds(qint64 stored);

    QString userId; // 16 lowercase hex digits; empty means "no such identity"
    QString username;
    QString displayName;
    QString avatarHash;
    QByteArray publicKey; // PEM text bytes
    QString status;
    qint64 registrationTimestamp = 0; // milliseconds since the epoch
    double reputationScore = 0.0;
    quint64 communityContributions = 0;
    bool isVerified = false;
    bool isZirovaNetAdmin = false; // display cache only: rights come from the ledger chain
    bool isBanned = false;
    QString banReason;
    QStringList communityMemberships;
    QString lastKnownIP;
    qint64 lastSeen = 0; // milliseconds since the epoch
    QString passwordHash;
    QString passwordSalt;
    QString encryptedCredentials;
    int verifiedAge = -1; // -1: none given
    bool ageVerified = false;
    QStringList overlayAddresses;
    quint16 overlayPort = 0;
    bool overlayReachable = false;
    qint64 overlayLastUpdated = 0; // seconds since the epoch
};

Q_DECLARE_METATYPE(GlobalIdentity)
