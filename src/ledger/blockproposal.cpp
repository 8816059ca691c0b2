/*
 * Writes a block proposal to JSON and reads it back, and registers the type with Qt's meta-type
 * system at static initialisation. Both directions use the same member names, so a rename must be
 * made in both at once. Reading is all or nothing: a record comes back complete or as the default.
 */
#include "ledger/blockproposal.h"

#include "ledger/jsonfields.h"

#include <QJsonArray>
#include <QJsonValue>

using ZirovaBlockchain::JsonFields;

namespace {
// Queued signals, variants and the command queue find the record by its name.
[[maybe_unused]] const int s_proposalMetaTypesRegistered
    = (qRegisterMetaType<BlockProposal>(), qRegisterMetaType<QList<BlockProposal>>(), 0);
} // namespace

QJsonObject BlockProposal::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("proposalId"), proposalId);
    json.insert(QStringLiteral("blockHash"), blockHash);
    json.insert(QStringLiteral("proposerId"), proposerId);
    json.insert(QStringLiteral("proposedAt"), QJsonValue(proposedAt));
    json.insert(QStringLiteral("requiredVotes"), QJsonArray::fromStringList(requiredVotes));
    // Each vote is tied to its signature by index alone, so both lists are written in their stored
    // order. Lists of different lengths would be written as they are, but fromJson would refuse
    // them.
    json.insert(QStringLiteral("receivedVotes"), QJsonArray::fromStringList(receivedVotes));
    json.insert(QStringLiteral("voteSignatures"), QJsonArray::fromStringList(voteSignatures));
    json.insert(QStringLiteral("status"), status);
    json.insert(QStringLiteral("expiresAt"), QJsonValue(expiresAt));
    json.insert(QStringLiteral("blockData"), blockData);
    return json;
}

BlockProposal BlockProposal::fromJson(const QJsonObject& json, bool* ok)
{
    BlockProposal proposal;
    // Reading stops at the first member that fails. The two vote lists are compared only after
    // both have been read: two received votes with one signature fail the record. The status is
    // taken as any string, not matched against the Status constants.
    const bool complete = JsonFields::readString(json, QStringLiteral("proposalId"), &proposal.proposalId)
        && JsonFields::readString(json, QStringLiteral("blockHash"), &proposal.blockHash)
        && JsonFields::readString(json, QStringLiteral("proposerId"), &proposal.proposerId)
        && JsonFields::readInteger(json, QStringLiteral("proposedAt"), &proposal.proposedAt)
        && JsonFields::readStringList(json, QStringLiteral("requiredVotes"), &proposal.requiredVotes)
        && JsonFields::readStringList(json, QStringLiteral("receivedVotes"), &proposal.receivedVotes)
        && JsonFields::readStringList(json, QStringLiteral("voteSignatures"), &proposal.voteSignatures)
        && proposal.receivedVotes.size() == proposal.voteSignatures.size()
        && JsonFields::readString(json, QStringLiteral("status"), &proposal.status)
        && JsonFields::readInteger(json, QStringLiteral("expiresAt"), &proposal.expiresAt)
        && JsonFields::readObject(json, QStringLiteral("blockData"), &proposal.blockData);
    if (ok) {
        *ok = complete;
    }
    // The default record has an empty proposalId, so a caller that passed no ok can still tell
    // that reading failed.
    return complete ? proposal : BlockProposal();
}
