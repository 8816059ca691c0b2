/*
 * Counts a proposal's votes and works out the limits that a stated result must fall within. Both
 * start from the same list of admissible ballots in ledger order. The count needs a decrypt
 * function to open private choices and delegation proofs; the limits use only what is readable
 * without it, so a result can be checked against them without decrypting anything.
 */
#include "community/ballottally.h"

#include "community/delegationcredentialpath.h"
#include "community/governancepolicy.h"

#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

using namespace ZirovaGovernance;

namespace {

// Each voter's delegation records in the proposal's scope, so that asking whether a voter
// had a representative at a moment reads that voter's few records, not everyone's.
class DelegationsByVoter
{
public:
    explicit DelegationsByVoter(const BallotTally::Context& context)
    {
        const Proposal& proposal = context.proposal;
        for (const Delegation& record : *context.delegations) {
            if (record.scope == proposal.scope && record.communityId == proposal.communityId) {
                m_records[record.delegatorUserId].append(record);
            }
        }
        m_scope = proposal.scope;
        m_communityId = proposal.communityId;
    }

    // Whether the ledger holds, before `place`, a standing choice of a representative.
    bool hasRepresentativeBefore(const QString& userId, const LedgerPosition& place) const
    {
        const auto found = m_records.constFind(userId);
        if (found == m_records.constEnd()) {
            return false;
        }
        // One record decides: if the latest is a revocation, the voter has no representative,
        // whatever older records say.
        const Delegation* latest = Policy::latestRecord(found.value(), userId, m_scope, m_communityId, place);
        return latest && !latest->revoked;
    }

private:
    QHash<QString, QList<Delegation>> m_records;
    Scope m_scope = Scope::Global;
    QString m_communityId;
};

// Eligible in the proposal's scope just before the proposal's place, just before `ownPlace`
// (where the act of this user stands) and just before the result's place.
bool mayActOn(const BallotTally::Context& context, const QString& userId, const LedgerPosition& ownPlace)
{
    const Proposal& proposal = context.proposal;
    const GovernanceHistory* history = context.history;
    // Without a history nobody is eligible, so no ballot gets through unchecked.
    return history
        && history->isEligibleAt(userId, proposal.scope, proposal.communityId, proposal.position)
        && history->isEligibleAt(userId, proposal.scope, proposal.communityId, ownPlace)
        && history->isEligibleAt(userId, proposal.scope, proposal.communityId, context.resultPosition);
}

// Whether every delegation on a path was written by someone who could still act where the
// ledger placed it; the first delegator's own vote is what the path carries.
bool pathWritersMayAct(const BallotTally::Context& context, const DelegationCredentialPath& path)
{
    // An id that no record carries fails the whole path, as does a single writer who may not act.
    // An empty list passes here; the caller has validated the path before asking.
    for (const QString& delegationId : path.delegationIds) {
        const auto link = std::find_if(context.delegations->cbegin(), context.delegations->cend(),
            [&delegationId](const Delegation& record) { return record.delegationId == delegationId; });
        if (link == context.delegations->cend() || !mayActOn(context, link->delegatorUserId, link->position)) {
            return false;
        }
    }
    return true;
}

// Ballots count in the ledger's order; a claimed casting time decides nothing but whether the
// ballot falls inside the proposal's own voting window.
bool countsBefore(const Ballot& left, const Ballot& right)
{
    return left.position < right.position;
}

// Decrypts a text and parses it as a JSON object. When that fails, or the JSON is an array, ok is
// false and the object returned is empty, so lookups in it give empty strings.
QJsonObject openObject(const BallotTally::Decrypt& decrypt, const QString& text, bool* ok)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(decrypt(text), &error);
    *ok = error.error == QJsonParseError::NoError && document.isObject();
    return document.object();
}

} // namespace

// The same credential gives the same tag throughout one proposal, which lets the count notice a
// vote carried twice, but another tag on another proposal. An empty input gives an empty tag,
// which the count skips.
QString BallotTally::delegatedVoteTag(const QString& credential, const QString& proposalId)
{
    if (credential.isEmpty() || proposalId.isEmpty()) {
        return QString();
    }
    return sha256Hex(credential + QLatin1Char('|') + proposalId);
}

// Several ballots of one voter can remain in the list. The count takes the first that yields a
// choice, so a later ballot cannot change a vote already counted.
QList<Ballot> BallotTally::candidates(const Context& context)
{
    const Proposal& proposal = context.proposal;
    QList<Ballot> sorted = context.ballots;
    std::sort(sorted.begin(), sorted.end(), countsBefore);
    const DelegationsByVoter delegations(context);
    QList<Ballot> kept;
    for (const Ballot& ballot : std::as_const(sorted)) {
        // The window includes its start but not its end: from 100 to 200, a ballot cast at 100 or
        // 199 passes and one cast at 200 does not.
        if (ballot.castAt < proposal.createdAt || ballot.castAt >= proposal.closesAt) {
            continue;
        }
        if (!mayActOn(context, ballot.voterUserId, ballot.position)) {
            continue;
        }
        // Whoever had a representative when casting is represented, not voting directly.
        if (delegations.hasRepresentativeBefore(ballot.voterUserId, ballot.position)) {
            continue;
        }
        kept.append(ballot);
    }
    return kept;
}

BallotTally::Count BallotTally::count(const Context& context, const Decrypt& decrypt)
{
    const Proposal& proposal = context.proposal;
    // A voter enters this set by voting or by being carried by a representative, so whichever the
    // ledger places first shuts out the other.
    QSet<QString> countedVoters;
    QSet<QString> carriedTags;
    // A private choice copied into another voter's ballot carries the same nonce: it counts
    // once, for whoever cast it first.
    QSet<QString> seenNonces;
    Count total;
    for (const Ballot& ballot : candidates(context)) {
        if (countedVoters.contains(ballot.voterUserId)) {
            continue;
        }
        VoteChoice choice = VoteChoice::None;
        if (ballot.isPublic || ballot.representative) {
            choice = ballot.choice;
        } else {
            bool ok = false;
            const QJsonObject opened = openObject(decrypt, ballot.encryptedChoice, &ok);
            const QString nonce = opened.value(QLatin1String("nonce")).toString();
            // The sealed text must name this proposal, so a choice sealed for another cannot be
            // reused here. A rejected ballot leaves its voter unmarked, and a later one may still
            // count.
            if (!ok || opened.value(QLatin1String("proposalId")).toString() != proposal.proposalId
                || (!nonce.isEmpty() && seenNonces.contains(nonce))) {
                qWarning().noquote() << QStringLiteral("[GovernanceManager] Skipping invalid private ballot \"%1\"")
                                            .arg(ballot.ballotId);
                continue;
            }
            seenNonces.insert(nonce);
            choice = choiceFromString(opened.value(QLatin1String("choice")).toString());
        }
        if (choice == VoteChoice::None) {
            continue;
        }
        // Marked before the delegations are read, so that representatives cannot carry themselves.
        countedVoters.insert(ballot.voterUserId);
        // One own vote plus one for each proven delegation: three tags of which one fails give 3.
        int weight = 1;
        // Tags and proofs are paired by index; lists of unequal length cannot be, and the ballot
        // then counts as a single vote.
        if (ballot.representative && !ballot.delegatedVoteTags.isEmpty()
            && ballot.delegatedVoteTags.size() == ballot.delegationProofs.size()) {
            for (qsizetype index = 0; index < ballot.delegatedVoteTags.size(); ++index) {
                const QString& tag = ballot.delegatedVoteTags.at(index);
                if (tag.isEmpty() || carriedTags.contains(tag)) {
                    continue;
                }
                bool ok = false;
                const QJsonObject opened = openObject(decrypt, ballot.delegationProofs.at(index), &ok);
                const DelegationCredentialPath path = DelegationCredentialPath::fromJson(opened);
                QString delegator;
                // A failed check drops this delegation only, not the ballot. Validating the path
                // fills in the delegator, so it has to come before the test for a voter already
                // counted.
                if (!ok || !path.isValid()
                    || opened.value(QLatin1String("proposalId")).toString() != proposal.proposalId
                    || delegatedVoteTag(path.credential, proposal.proposalId) != tag
                    || !Policy::validateDelegationPath(path, ballot.voterUserId, proposal.scope,
                        proposal.communityId, ballot.position, *context.delegations, &delegator)
                    || countedVoters.contains(delegator) || !pathWritersMayAct(context, path)) {
                    continue;
                }
                carriedTags.insert(tag);
                countedVoters.insert(delegator);
                ++weight;
            }
        }
        (choice == VoteChoice::Yay ? total.yay : total.nay) += weight;
    }
    return total;
}

// Definite votes form the lower limit. The upper one adds the voters whose vote is open or
// uncertain, and the distinct tags that representatives claim, whose proofs are not opened here.
BallotTally::Bounds BallotTally::bounds(const Context& context)
{
    const Proposal& proposal = context.proposal;
    const QList<Ballot> ordered = candidates(context);
    const DelegationsByVoter delegations(context);
    QList<const Ballot*> representatives;
    for (const Ballot& ballot : ordered) {
        if (ballot.representative && !ballot.delegatedVoteTags.isEmpty()) {
            representatives.append(&ballot);
        }
    }
    // Whether a representative's ballot before this one could have carried its voter.
    const auto mayBeCarriedBefore = [&](const Ballot& ballot) {
        for (const Ballot* representative : std::as_const(representatives)) {
            if (!countsBefore(*representative, ballot)) {
                break;
            }
            // A voter whose representative voted first, and who then revoked the delegation and
            // voted directly, may already have been counted with that representative.
            if (representative->voterUserId != ballot.voterUserId
                && delegations.hasRepresentativeBefore(ballot.voterUserId, representative->position)) {
                return true;
            }
        }
        return false;
    };

    Bounds bounds;
    QSet<QString> seenVoters;
    QSet<QString> seenTags;
    for (const Ballot& ballot : ordered) {
        // Comes before the check for repeated voters, because the count may pass over a voter's
        // first ballot and take a later one, whose tags the upper limit must allow for.
        if (ballot.representative && ballot.choice != VoteChoice::None) {
            int carried = 0;
            for (const QString& tag : ballot.delegatedVoteTags) {
                if (!tag.isEmpty() && !seenTags.contains(tag)) {
                    seenTags.insert(tag);
                    ++carried;
                }
            }
            (ballot.choice == VoteChoice::Yay ? bounds.carriedYay : bounds.carriedNay) += carried;
        }
        if (seenVoters.contains(ballot.voterUserId)) {
            continue;
        }
        seenVoters.insert(ballot.voterUserId);
        const bool open = ballot.isPublic || ballot.representative;
        // Any other ballot, such as a private one, may land on either side or not count at all, so
        // it raises only the upper limit.
        if (open && ballot.choice != VoteChoice::None && !mayBeCarriedBefore(ballot)) {
            (ballot.choice == VoteChoice::Yay ? bounds.definiteYay : bounds.definiteNay) += 1;
        } else {
            bounds.either += 1;
        }
    }
    Q_UNUSED(proposal);
    return bounds;
}

QString BallotTally::checkWeights(const VoteResult& result, const Bounds& bounds)
{
    const qint64 yay = result.yayWeight;
    const qint64 nay = result.nayWeight;
    if (yay < bounds.definiteYay || nay < bounds.definiteNay) {
        return QStringLiteral("the result counts fewer votes than its public ballots show");
    }
    // An uncertain vote can fall on one side but not both, so the sum is checked too. With 2 yay
    // and 1 nay definite, 3 uncertain and none carried, 5 to 1 fits, but 5 to 4 fails although
    // each side alone is within its limit.
    if (yay > qint64(bounds.definiteYay) + bounds.either + bounds.carriedYay
        || nay > qint64(bounds.definiteNay) + bounds.either + bounds.carriedNay
        || yay + nay > qint64(bounds.definiteYay) + bounds.definiteNay + bounds.either + bounds.carriedYay
                + bounds.carriedNay) {
        return QStringLiteral("the result counts more votes than its ballots can carry");
    }
    return QString();
}
