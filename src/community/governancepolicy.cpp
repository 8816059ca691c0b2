/*
 * Decides whether a proposal is well formed, whether a count passes, and whether a chain of
 * delegations really leads from one voter to a representative. The functions keep no state and
 * work from their arguments alone. Delegation records hold hashes in place of credentials:
 * validateDelegationPath computes the same hashes from the credential in the path and compares
 * them with those in the records, using latestRecord to make sure each link still stands.
 */
#include "community/governancepolicy.h"

#include <QSet>

namespace ZirovaGovernance {

namespace {

// The pointer leads into the caller's list and is good only while that list is left unchanged.
// Where ids repeat, the first record wins.
const Delegation* firstWithId(const QList<Delegation>& records, const QString& delegationId)
{
    for (const Delegation& record : records) {
        if (record.delegationId == delegationId) {
            return &record;
        }
    }
    return nullptr;
}

// Field order and separator are part of what gets hashed, so changing either would stop stored
// commitments from matching. An empty delegation id adds no separator: "key|credential" against
// "key|credential|id".
QString saltedText(const QString& scopeKey, const QString& credential, const QString& delegationId)
{
    QString text = scopeKey + QLatin1Char('|') + credential;
    if (!delegationId.isEmpty()) {
        text += QLatin1Char('|') + delegationId;
    }
    return text;
}

} // namespace

QString Policy::validateProposal(const Proposal& proposal)
{
    return validateProposalForBuild(proposal, false);
}

// Returns the first problem found, or an empty text for a valid proposal.
QString Policy::validateProposalForBuild(const Proposal& proposal, bool minutePeriodsAllowed)
{
    if (proposal.title.trimmed().isEmpty()) {
        return QStringLiteral("A proposal title is required");
    }
    if (proposal.proposedRules.trimmed().isEmpty()) {
        return QStringLiteral("Proposed rules are required");
    }
    if (proposal.scope == Scope::Community && proposal.communityId.isEmpty()) {
        return QStringLiteral("A community proposal requires a community");
    }
    // Times read from text may be anywhere in the 64-bit range: a span that does not fit in it
    // is out of range, never wrapped around into it.
    qint64 span = 0;
    // The builtin returns true when the difference does not fit. The -1 then fails the lower bound
    // in both branches, as does a proposal that closes before it opens.
    if (__builtin_sub_overflow(proposal.closesAt, proposal.createdAt, &span)) {
        span = -1;
    }
    if (proposal.testingDuration) {
        if (!minutePeriodsAllowed) {
            return QStringLiteral("Minute voting periods are only allowed in Debug builds");
        }
        // Both kinds of period share the upper bound: 44640 minutes is 31 days of 1440 minutes.
        if (span < ShortestMinuteSpanSeconds || span > LongestSpanSeconds) {
            return QStringLiteral("Voting duration must be between 1 and 44640 minutes");
        }
    } else if (span < ShortestSpanSeconds || span > LongestSpanSeconds) {
        return QStringLiteral("Voting duration must be between 1 and 31 days");
    }
    if (proposal.thresholdPercent < 1 || proposal.thresholdPercent > 100) {
        return QStringLiteral("Passing threshold must be between 1 and 100 percent");
    }
    return QString();
}

// A lastChange of zero or less means no earlier change. In whole seconds the test allows a change
// once the full interval has gone by: with an interval of 100 and a change at 1000, 1099 is too
// early and 1100 is allowed.
bool Policy::canChangeDelegation(qint64 lastChange, qint64 now)
{
    return lastChange <= 0 || now - lastChange > DelegationChangeIntervalSeconds - 1;
}

bool Policy::hasPassed(int yay, int nay, int thresholdPercent)
{
    if (yay < 0 || nay < 0 || thresholdPercent < 1 || thresholdPercent > 100) {
        return false;
    }
    const qint64 total = qint64(yay) + qint64(nay);
    // Without this an empty vote would pass, since 0 >= 0 holds below.
    if (total == 0) {
        return false;
    }
    // Multiplying avoids the rounding of a division. With 2 yay and 1 nay, a threshold of 66
    // passes (200 >= 198) and 67 fails (200 >= 201).
    return qint64(yay) * 100 >= total * thresholdPercent;
}

QString Policy::initialGlobalRules()
{
    return QStringLiteral(
        "To leave behind a better world than the one we came into.\n"
        "To accept no compromise on the innocence of children, and the protection of the innocent.\n"
        "To treat each other with love and decency.\n"
        "To stand against tyranny and oppression.\n"
        "To stop the meaningless and wasteful wars.\n"
        "\n"
        "To provide the basic necessities, shelter and sustenance, so that humanity can truly be unleashed.\n"
        "\n"
        "To promote freedom and peace worldwide, because we are all sharing the same planet, whether we like it "
        "or not.");
}

// Adding the delegation id gives the same credential a different hash in each link that carries it
// on.
QString Policy::credentialCommitment(const QString& scopeKey, const QString& credential, const QString& delegationId)
{
    return sha256Hex(saltedText(scopeKey, credential, delegationId));
}

QString Policy::representativeCommitment(const QString& scopeKey, const QString& credential,
    const QString& representativeUserId, const QString& delegationId)
{
    return sha256Hex(saltedText(scopeKey, credential, delegationId) + QLatin1Char('|') + representativeUserId);
}

int Policy::uniqueDelegatedVoteCount(const QList<DelegationCredentialPath>& paths)
{
    QSet<QString> credentials;
    for (const DelegationCredentialPath& path : paths) {
        if (path.isValid()) {
            credentials.insert(path.credential);
        }
    }
    return int(credentials.size());
}

// Revoked records are not skipped, so a revocation can come back as the latest and hide the
// delegation before it. A record exactly at the given position is left out, and null means there
// was none.
const Delegation* Policy::latestRecord(const QList<Delegation>& records, const QString& delegatorUserId,
    Scope scope, const QString& communityId, const LedgerPosition& before)
{
    const Delegation* latest = nullptr;
    for (const Delegation& record : records) {
        if (record.delegatorUserId != delegatorUserId || record.scope != scope || record.communityId != communityId
            || !(record.position < before)) {
            continue;
        }
        if (!latest || record.isLaterThan(*latest)) {
            latest = &record;
        }
    }
    return latest;
}

// Walks from the first delegator to the representative. Each link must name the next link's
// delegator, and the last must name representativeUserId: for A to B to C, the first link is
// checked against B and the second against C.
bool Policy::validateDelegationPath(const DelegationCredentialPath& path, const QString& representativeUserId,
    Scope scope, const QString& communityId, const LedgerPosition& before, const QList<Delegation>& records,
    QString* firstDelegator)
{
    if (!path.isValid() || representativeUserId.isEmpty()) {
        return false;
    }
    const QString key = scopeKey(scope, communityId);
    QSet<QString> seenDelegators;
    QString first;
    const Delegation* previous = nullptr;
    for (qsizetype position = 0; position < path.delegationIds.size(); ++position) {
        const Delegation* link = firstWithId(records, path.delegationIds.at(position));
        if (!link || link->revoked || link->scope != scope || link->communityId != communityId) {
            return false;
        }
        // Links must stand in ledger order, each strictly after the one before and before the
        // given position: 5 then 9 holds, 9 then 5 does not.
        if ((previous && !(previous->position < link->position)) || !(link->position < before)) {
            return false;
        }
        // A delegator met twice would mean that the chain runs in a circle.
        if (seenDelegators.contains(link->delegatorUserId)) {
            return false;
        }
        // The link must be its delegator's newest record, so a later change or revocation anywhere
        // along the chain ends the whole path.
        const Delegation* latest = latestRecord(records, link->delegatorUserId, scope, communityId, before);
        if (!latest || latest->revoked || latest->transactionId != link->transactionId) {
            return false;
        }
        seenDelegators.insert(link->delegatorUserId);
        if (position == 0) {
            first = link->delegatorUserId;
        }
        QString expectedRepresentative = representativeUserId;
        if (position + 1 < path.delegationIds.size()) {
            const Delegation* next = firstWithId(records, path.delegationIds.at(position + 1));
            expectedRepresentative = next ? next->delegatorUserId : QString();
        }
        if (expectedRepresentative.isEmpty()) {
            return false;
        }
        // The first link commits to its delegator's own credential without an id. Later links hold
        // it among the credentials they carry on, salted with their own delegation id.
        if (position == 0) {
            if (credentialCommitment(key, path.credential, QString()) != link->credentialCommitment
                || representativeCommitment(key, path.credential, expectedRepresentative, QString())
                    != link->representativeCommitment) {
                return false;
            }
        } else {
            const QString carriedCredential = credentialCommitment(key, path.credential, link->delegationId);
            const QString carriedRepresentative
                = representativeCommitment(key, path.credential, expectedRepresentative, link->delegationId);
            const qsizetype limit
                = qMin(link->carriedCredentialCommitments.size(), link->carriedRepresentativeCommitments.size());
            bool found = false;
            for (qsizetype index = 0; index < limit && !found; ++index) {
                // Both hashes must match at the same index; matches at different ones would join a
                // credential to a representative recorded for another. The shorter list sets the
                // limit, so neither is read past its end.
                found = link->carriedCredentialCommitments.at(index) == carriedCredential
                    && link->carriedRepresentativeCommitments.at(index) == carriedRepresentative;
            }
            if (!found) {
                return false;
            }
        }
        previous = link;
    }
    if (first.isEmpty()) {
        return false;
    }
    // Written only on success, so after a refusal the caller's variable is unchanged.
    if (firstDelegator) {
        *firstDelegator = first;
    }
    return true;
}

} // namespace ZirovaGovernance
