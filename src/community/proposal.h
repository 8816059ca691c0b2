#pragma once

#include "community/governancetypes.h"
#include "ledger/ledgerposition.h"

#include <QJsonObject>
#include <QString>

namespace ZirovaGovernance {

// A rules proposal for one scope; its JSON is the data of a proposal transaction. Times are
// whole seconds since the epoch.
struct Proposal
{
    QString proposalId;
    Scope scope = Scope::Global;
    QString communityId;
    QString title;
    QString rationale;
    QString previousRules;
    QString proposedRules;
    QString proposerUserId;
    QString electionPublicKey;
    QString baseRevisionHash;
    bool testingDuration = false;
    qint64 createdAt = 0;
    qint64 closesAt = 0;
    int thresholdPercent = 50;
    ProposalStatus status = ProposalStatus::Open;
    int yayWeight = 0;
    int nayWeight = 0;
    // Where the ledger holds the proposal's transaction (set by the rebuild, never written):
    // who may vote on it is decided just before this place.
    LedgerPosition position;

    // Ballots are taken strictly before closesAt.
    bool isOpenAt(qint64 time) const
    {
        return status == ProposalStatus::Open && createdAt <= time && time < closesAt;
    }

    QJsonObject toJson() const;
    static Proposal fromJson(const QJsonObject& json);
};

} // namespace ZirovaGovernance
