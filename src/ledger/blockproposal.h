#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>

// One proposed block of the proof-of-authority round, with the votes gathered for it.
class BlockProposal
{
public:
    inline static const QString StatusPending = QStringLiteral("pending");
    inline static const QString StatusApproved = QStringLiteral("approved");
    inline static const QString StatusCommitted = QStringLiteral("committed");
    inline static const QString StatusFailed = QStringLiteral("failed");
    inline static const QString StatusExpired = QStringLiteral("expired");
    inline static const QString StatusRejected = QStringLiteral("rejected");

    // Every field under its own name; lists as arrays of strings, times as integers.
    QJsonObject toJson() const;
    // A missing or mistyped member (including a list element that is not a string) gives a
    // default record and *ok = false. The two vote lists must be index-aligned.
    static BlockProposal fromJson(const QJsonObject& json, bool* ok = nullptr);

    QString proposalId; // empty marks "not found"
    QString blockHash;
    QString proposerId;
    qint64 proposedAt = 0; // seconds since the epoch
    QStringList requiredVotes;
    QStringList receivedVotes;
    QStringList voteSignatures; // index-aligned with receivedVotes
    QString status;
    qint64 expiresAt = 0; // seconds since the epoch
    QJsonObject blockData; // {"header": ..., "transactions": [...]}
};

Q_DECLARE_METATYPE(BlockProposal)
