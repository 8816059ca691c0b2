#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

// A user allowed to finalise blocks, with the key that verifies its blocks and votes.
class Validator
{
public:
    inline static const QString StatusInactive = QStringLiteral("inactive");
    inline static const QString StatusActive = QStringLiteral("active");
    inline static const QString StatusRevoked = QStringLiteral("revoked");

    // Listed among the active validators: the status alone.
    bool isListedActive() const;
    // Allowed to act now: status "active" (exact), activated and never revoked.
    bool isActive() const;

    // Every field under its own name; times as integers, metadata as an object.
    QJsonObject toJson() const;
    // A missing or mistyped member gives a default record and *ok = false; "revokedBy",
    // "revokedReason" and "metadata" may be absent (empty).
    static Validator fromJson(const QJsonObject& json, bool* ok = nullptr);

    QString validatorId;
    QString userId;
    QString publicKey; // PEM text
    QString keyId;
    QString status; // empty by default, deliberately not "inactive"
    qint64 createdAt = 0; // seconds since the epoch
    qint64 activatedAt = 0; // 0: never activated
    qint64 revokedAt = 0; // 0: not revoked
    QString revokedBy;
    QString revokedReason;
    QJsonObject metadata;
};

Q_DECLARE_METATYPE(Validator)
