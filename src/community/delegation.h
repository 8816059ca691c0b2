#pragma once

#include "community/governancetypes.h"
#include "ledger/ledgerposition.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace ZirovaGovernance {

// One user's choice of a representative in one scope, or the revocation of it. Who chose
// and to whom travels only inside the envelopes; the transaction id and the delegator come
// from the transaction and are never written.
struct Delegation
{
    QString delegationId;
    QString transactionId;
    QString delegatorUserId;
    Scope scope = Scope::Global;
    QString communityId;
    QString representativeEnvelope;
    QString delegatorEnvelope;
    QString credentialCommitment;
    QString representativeCommitment;
    QStringList carriedCredentialCommitments;
    QStringList carriedRepresentativeCommitments;
    qint64 selectedAt = 0;
    qint64 changedAt = 0;
    bool revoked = false;
    // Where the ledger holds the record's transaction (set by the rebuild, never written):
    // whether its delegator may still act is decided just before this place.
    LedgerPosition position;

    QJsonObject toJson() const;
    static Delegation fromJson(const QJsonObject& json);

    // The order of one delegator's records is the ledger's: the claimed changedAt is only
    // shown and used for the cool-down, never to decide which choice stood when.
    bool isLaterThan(const Delegation& other) const { return other.position < position; }
};

} // namespace ZirovaGovernance
