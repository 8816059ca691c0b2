#pragma once

#include <QJsonObject>
#include <QString>

namespace ZirovaGovernance {

// The finalized outcome of one proposal; its JSON (with the writer's "thresholdMet" and
// "outcomeReason") is the data of a result transaction.
struct VoteResult
{
    QString proposalId;
    int yayWeight = 0;
    int nayWeight = 0;
    int thresholdPercent = 50;
    bool passed = false;
    qint64 finalizedAt = 0;
    QString rulesRevisionHash;

    QJsonObject toJson() const;
    static VoteResult fromJson(const QJsonObject& json);
};

} // namespace ZirovaGovernance
