// The credential paths that travel along chains of delegations, and keeping the current
// user's own published chain in step with the delegations that reach them.

#include "community/governancemanager.h"
#include "community/governancepolicy.h"

#include <QDebug>
#include <QJsonArray>

#include <algorithm>

using namespace ZirovaGovernance;

namespace {

// Reduces a path to one string so that sets of paths can be compared. The ids are joined in order,
// so one credential arriving through [a, b] and through [b, a] counts as two chains, and so does a
// chain with one link replaced.
QString chainFingerprint(const DelegationCredentialPath& path)
{
    return sha256Hex(path.credential + QLatin1Char('|') + path.delegationIds.join(QLatin1Char(',')));
}

} // namespace

// Takes the valid paths listed in the opened payload. When there are none, the record can still
// speak for its own delegator: the fallback is a chain of one link, the voting credential with
// this record's id. The result is empty when that is invalid too.
QList<DelegationCredentialPath> GovernanceManager::credentialPathsFromDelegation(
    const Delegation& record, bool asDelegator) const
{
    const QJsonObject payload = decryptDelegationPayload(record, asDelegator);
    QList<DelegationCredentialPath> paths;
    for (const QJsonValue& element : payload.value(QLatin1String("credentialPaths")).toArray()) {
        const DelegationCredentialPath path = DelegationCredentialPath::fromJson(element.toObject());
        if (path.isValid()) {
            paths.append(path);
        }
    }
    if (paths.isEmpty()) {
        const DelegationCredentialPath fallback {
            payload.value(QLatin1String("votingCredential")).toString(), { record.delegationId }
        };
        if (fallback.isValid()) {
            paths.append(fallback);
        }
    }
    return paths;
}

// Finds each delegator's latest record in the scope first, and only then asks whether it is
// revoked and whom it names. The other way round, a delegator who has revoked or moved on would
// come back through an older record that still names this representative.
QList<Delegation> GovernanceManager::activeDelegationsForRepresentative(
    const QString& representativeUserId, Scope scope, const QString& communityId) const
{
    QHash<QString, const Delegation*> latestByDelegator;
    for (const Delegation& record : std::as_const(m_state.delegations)) {
        if (record.scope != scope || record.communityId != communityId) {
            continue;
        }
        // A delegator met for the first time gets a null entry here, and the reference lets the
        // assignment below fill it in place. The pointers lead into m_state.delegations, so that
        // list must not change while they are in use.
        const Delegation*& latest = latestByDelegator[record.delegatorUserId];
        if (!latest || record.isLaterThan(*latest)) {
            latest = &record;
        }
    }
    QList<Delegation> active;
    for (const Delegation* record : std::as_const(latestByDelegator)) {
        if (!record->revoked && decryptRepresentative(*record, false) == representativeUserId) {
            active.append(*record);
        }
    }
    return active;
}

// Answers for the signed-in user and gives an empty list for anyone else. Gathers the paths from
// the delegations that name the user and keeps those the policy confirms against the records known
// at `time`.
QList<DelegationCredentialPath> GovernanceManager::activeCredentialPathsForRepresentative(
    const QString& representativeUserId, Scope scope, const QString& communityId, qint64 time) const
{
    QList<DelegationCredentialPath> kept;
    if (representativeUserId.isEmpty() || representativeUserId != currentUserId()) {
        return kept;
    }
    QSet<QString> credentials;
    const QList<Delegation> known = delegationsKnownAt(time);
    for (const Delegation& record : activeDelegationsForRepresentative(representativeUserId, scope, communityId)) {
        for (const DelegationCredentialPath& path : credentialPathsFromDelegation(record, false)) {
            // Keeps one path per credential, so no vote is counted twice. A path that fails
            // validation is not noted in `credentials`, so another path with the same credential
            // can still be taken.
            if (credentials.contains(path.credential)
                || !Policy::validateDelegationPath(
                    path, representativeUserId, scope, communityId, LedgerPosition::end(), known, nullptr)) {
                continue;
            }
            credentials.insert(path.credential);
            kept.append(path);
        }
    }
    // The paths were gathered in hash order, which can differ from run to run. Sorting by the
    // credential's hash gives the same paths the same order each time, and writeDelegation lists
    // them in that order.
    std::sort(kept.begin(), kept.end(), [](const DelegationCredentialPath& left, const DelegationCredentialPath& right) {
        return sha256Hex(left.credential) < sha256Hex(right.credential);
    });
    return kept;
}

// Validates each path a second time because the first pass does not ask for the first delegator.
// The set merges paths that begin with the same person, and the sort gives the list a fixed order.
QStringList GovernanceManager::currentUserDelegators(Scope scope, const QString& communityId) const
{
    const QString me = currentUserId();
    const qint64 now = nowSeconds();
    QSet<QString> delegators;
    const QList<Delegation> known = delegationsKnownAt(now);
    for (const DelegationCredentialPath& path : activeCredentialPathsForRepresentative(me, scope, communityId, now)) {
        QString first;
        if (Policy::validateDelegationPath(path, me, scope, communityId, LedgerPosition::end(), known, &first)) {
            delegators.insert(first);
        }
    }
    QStringList sorted(delegators.cbegin(), delegators.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Unlike the lookup above, this does not require the representative to be the signed-in user,
// because the path is handed in already opened. A negative time takes in all records.
bool GovernanceManager::validateCredentialPathAt(const DelegationCredentialPath& path,
    const QString& representativeUserId, Scope scope, const QString& communityId, qint64 time,
    QString* firstDelegator) const
{
    return Policy::validateDelegationPath(
        path, representativeUserId, scope, communityId, LedgerPosition::end(), delegationsKnownAt(time), firstDelegator);
}

// Compares, scope by scope, the chains that now reach the user with those the user's latest
// delegation carries, and writes a new record where they differ. These writes are not held to the
// 24-hour limit, which is checked in setRepresentative and clearRepresentative.
void GovernanceManager::refreshCurrentUserDelegationChains()
{
    const QString me = currentUserId();
    if (me.isEmpty() || !m_cryptoManager) {
        return;
    }
    QHash<QString, const Delegation*> latestByScope;
    for (const Delegation& record : std::as_const(m_state.delegations)) {
        if (record.delegatorUserId != me) {
            continue;
        }
        const Delegation*& latest = latestByScope[scopeKey(record.scope, record.communityId)];
        if (!latest || record.isLaterThan(*latest)) {
            latest = &record;
        }
    }
    const qint64 now = nowSeconds();
    for (auto entry = latestByScope.cbegin(); entry != latestByScope.cend(); ++entry) {
        const QString key = entry.key();
        const Delegation record = *entry.value();
        if (record.revoked) {
            m_delegationUpdates.remove(key);
            continue;
        }
        const QJsonObject payload = decryptDelegationPayload(record, true);
        const QString representative = payload.value(QLatin1String("representativeUserId")).toString();
        const QString credential = payload.value(QLatin1String("votingCredential")).toString();
        if (representative.isEmpty() || credential.isEmpty()) {
            continue; // unreadable until the key is loaded
        }
        QSet<QString> desired;
        for (const DelegationCredentialPath& path :
            activeCredentialPathsForRepresentative(me, record.scope, record.communityId, now)) {
            desired.insert(chainFingerprint(path));
        }
        // Brings the published chains back to the form in which they arrived. If [d1, d2] came in
        // and this record is d7, it published [d1, d2, d7]; cutting d7 gives [d1, d2] again.
        // Should d5 replace d2, `desired` holds [d1, d5] and the sets differ.
        QSet<QString> published;
        for (DelegationCredentialPath path : credentialPathsFromDelegation(record, true)) {
            // The user's own credential starts a chain here rather than reaching the user through
            // one, so it stays out of the comparison.
            if (path.credential == credential && path.delegationIds.size() == 1) {
                continue;
            }
            if (!path.delegationIds.isEmpty() && path.delegationIds.last() == record.delegationId) {
                path.delegationIds.removeLast();
            }
            if (path.isValid()) {
                published.insert(chainFingerprint(path));
            }
        }
        // Without this test every call would add another record to the ledger, even with nothing
        // to change.
        if (desired == published) {
            m_delegationUpdates.remove(key);
            continue;
        }
        QPointer<GovernanceManager> self(this);
        // The representative may have come to delegate to this user, directly or through others,
        // after being chosen. submitDelegation would refuse such a refresh, so the user's own link
        // is withdrawn instead.
        if (wouldCreateDelegationCycle(representative, record.scope, record.communityId)) {
            qWarning() << "[GovernanceManager] Delegation chain refresh would create a cycle" << key
                       << "- revoking the local outgoing edge";
            submitDelegationRevocation(record.scope, record.communityId, true, [self, key](bool ok, const QString& error) {
                if (!ok && self) {
                    self->m_delegationUpdates.remove(key);
                    Q_EMIT self->operationFailed(QStringLiteral("break delegation cycle"), error);
                }
            });
            continue;
        }
        // Representative, credential and selectedAt stay the same: only the carried chains change,
        // and the wait before the next choice does not start over.
        submitDelegation(record.scope, record.communityId, representative, credential, record.selectedAt, true,
            [self, key](bool ok, const QString& error) {
                if (!ok && self) {
                    self->m_delegationUpdates.remove(key);
                    Q_EMIT self->operationFailed(QStringLiteral("refresh delegation chain"), error);
                }
            });
    }
}
