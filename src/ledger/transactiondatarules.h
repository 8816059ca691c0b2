#pragma once

#include "ledger/transactiontype.h"

#include <QJsonObject>
#include <QString>

namespace ZirovaBlockchain {

// What the data object (and recipient) of each transaction kind must hold before the ledger
// accepts it. Kinds without a rule of their own (updates, most community kinds) pass.
class TransactionDataRules
{
public:
    // Empty when the data passes; otherwise the first rule it breaks.
    static QString check(TransactionType type, const QString& recipient, const QJsonObject& data);

    // Follow and favourite data is a few ids, a title and a time; each user may write any
    // number of them, so each is small.
    static constexpr qsizetype MaximumFollowDataBytes = 4096;

private:
    static QString checkRegistration(const QJsonObject& data);
    static QString checkFollow(const QJsonObject& data);
    static QString checkCommunity(const QJsonObject& data);
    static QString checkCommunityBan(const QJsonObject& data, bool needsReason);
    static QString checkProposal(const QJsonObject& data);
    static QString checkBallot(const QJsonObject& data);
    static QString checkDelegation(const QJsonObject& data);
    static QString checkDelegationRevocation(const QJsonObject& data);
    static QString checkResult(const QJsonObject& data);
    static QString checkRulesRevision(const QJsonObject& data);
};

} // namespace ZirovaBlockchain
