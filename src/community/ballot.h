#pragma once

#include "community/governancetypes.h"
#include "ledger/ledgerposition.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace ZirovaGovernance {

// One voter's ballot on one proposal; its JSON is the data of a ballot transaction. The
// ballot id and the voter are not in the JSON: they come from the transaction.
struct Ballot
{
    QString ballotId;
    QString proposalId;
    QString voterUserId;
    VoteChoice choice = VoteChoice::None;
    QString encryptedChoice;
    QString statement;
    QStringList delegatedVoteTags;
    QStringList delegationProofs;
    bool isPublic = false;
    bool representative = false;
    int weight = 1;
    qint64 castAt = 0;
    // Where the ledger holds the ballot's transaction (set by the rebuild, never written):
    // whether its voter may still act is decided just before this place.
    LedgerPosition position;

    // A private ballot of a voter who is not a representative writes its encrypted choice
    // only: no choice, no statement.
    QJsonObject toJson() const;
    static Ballot fromJson(const QJsonObject& json);
};

} // namespace ZirovaGovernance
