/*
 * Turns a rebuilt governance state into one JSON object, so that two rebuilds can be compared as a
 * whole. Ledger places are gathered while the proposals and their ballots are written out, and the
 * history is then asked about the given users at those places. The state itself is only read.
 */
#include "governancestatedump.h"

#include <QJsonArray>

#include <algorithm>

using namespace ZirovaGovernance;

QString GovernanceStateDump::placeText(const LedgerPosition& position)
{
    return position.isPending() ? QStringLiteral("pending:%1").arg(position.transactionId)
                                : QStringLiteral("%1.%2").arg(position.blockNumber).arg(position.index);
}

QJsonObject GovernanceStateDump::of(const GovernanceState& state, const QStringList& users, const QString& community)
{
    // Seeded with the ledger's end, so each user is asked about at least once even without
    // proposals.
    QList<LedgerPosition> places { LedgerPosition::end() };
    QJsonObject proposals;
    for (const Proposal& proposal : state.proposals) {
        QJsonObject json = proposal.toJson();
        json.insert("status", int(proposal.status));
        json.insert("yay", proposal.yayWeight);
        json.insert("nay", proposal.nayWeight);
        json.insert("place", placeText(proposal.position));
        places.append(proposal.position);
        QJsonArray ballots;
        // A JSON array keeps its order, so the order of the ballots is part of the comparison.
        for (const Ballot& ballot : state.ballotsInLedgerOrder(proposal.proposalId)) {
            QJsonObject entry = ballot.toJson();
            entry.insert("ballotId", ballot.ballotId);
            entry.insert("voter", ballot.voterUserId);
            entry.insert("place", placeText(ballot.position));
            places.append(ballot.position);
            ballots.append(entry);
        }
        json.insert("ballots", ballots);
        proposals.insert(proposal.proposalId, json);
    }
    QJsonArray delegations;
    // Delegation places appear in the text but do not join the places list, so they add no
    // standing entries.
    for (const Delegation& delegation : state.delegations) {
        QJsonObject json = delegation.toJson();
        json.insert("transactionId", delegation.transactionId);
        json.insert("place", placeText(delegation.position));
        delegations.append(json);
    }
    QJsonObject results;
    for (auto result = state.results.cbegin(); result != state.results.cend(); ++result) {
        results.insert(result.key(), result->toJson());
    }
    QJsonObject scopes;
    for (auto rule = state.rules.cbegin(); rule != state.rules.cend(); ++rule) {
        // A scope absent from either of the other two tables still gets its entry, with a default
        // value in that slot.
        scopes.insert(rule.key(),
            QJsonArray { rule.value(), state.rulesAppliedAt.value(rule.key()), state.revisionHashes.value(rule.key()) });
    }
    QJsonObject refused;
    for (auto refusal = state.refusedResults.cbegin(); refusal != state.refusedResults.cend(); ++refusal) {
        refused.insert(refusal.key(), refusal.value());
    }
    // Sorting makes the standing entries independent of the order in which proposals were visited.
    // Equal places are kept, not merged.
    std::sort(places.begin(), places.end());
    QJsonArray standing;
    // Users stay in the caller's order: 2 users and 3 places give 6 entries.
    for (const QString& user : users) {
        for (const LedgerPosition& at : std::as_const(places)) {
            standing.append(QStringLiteral("%1@%2:%3%4").arg(user, placeText(at)).arg(
                state.history->isEligibleAt(user, Scope::Global, QString(), at) ? 'g' : '-',
                state.history->isEligibleAt(user, Scope::Community, community, at) ? 'c' : '-'));
        }
    }
    QStringList lapsed(state.lapsedProposals.cbegin(), state.lapsedProposals.cend());
    lapsed.sort();
    return QJsonObject { { "proposals", proposals }, { "delegations", delegations }, { "results", results },
        { "scopes", scopes }, { "refused", refused }, { "standing", standing },
        { "lapsed", QJsonArray::fromStringList(lapsed) } };
}

