// Choosing and clearing a representative, and reading one's own and others' delegations.

#include "community/governancemanager.h"
#include "community/governancepolicy.h"
#include "core/cryptomanager.h"
#include "identity/globalidentitymanager.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace ZirovaGovernance;
using ZirovaBlockchain::Transaction;

// Runs all checks before anything is written; a failed one answers through the callback at once,
// before this method returns. What passes goes to submitDelegation with the user's existing
// credential for the scope, or with a new one when none can be read.
void GovernanceManager::setRepresentative(
    Scope scope, const QString& communityId, const QString& representativeUserId, Callback callback)
{
    const QString me = currentUserId();
    if (!m_cryptoManager || !m_identityManager || !m_commandQueue || me.isEmpty()) {
        callback(false, QStringLiteral("Governance is not initialized"));
        return;
    }
    if (representativeUserId.isEmpty() || representativeUserId == me) {
        callback(false, QStringLiteral("Choose another eligible person as your representative"));
        return;
    }
    if (!isUserEligibleForScope(me, scope, communityId)
        || !isUserEligibleForScope(representativeUserId, scope, communityId)) {
        callback(false, QStringLiteral("Both people must be eligible in this voting scope"));
        return;
    }
    // The limit is checked here and not in submitDelegation, because chain refreshes go through
    // that method too and must not wait a day.
    if (delegationCooldownRemaining(scope, communityId) > 0) {
        callback(false, QStringLiteral("A representative can only be changed once every 24 hours"));
        return;
    }
    if (wouldCreateDelegationCycle(representativeUserId, scope, communityId)) {
        callback(false, QStringLiteral("That representative would create a delegation cycle"));
        return;
    }
    // Both keys are needed because the payload is encrypted twice, once for the representative and
    // once for the user.
    if (identityPublicKey(representativeUserId).isEmpty() || identityPublicKey(me).isEmpty()) {
        callback(false, QStringLiteral("Could not resolve both identity encryption keys"));
        return;
    }
    QString credential;
    // Any earlier choice in the scope will do, not just the latest, so the credential survives a
    // revocation. Revocation records are passed over because they are written without envelopes.
    // The search goes on past records whose envelope gives no credential.
    for (const Delegation& record : std::as_const(m_state.delegations)) {
        if (record.delegatorUserId == me && !record.revoked && record.scope == scope
            && record.communityId == communityId) {
            credential = delegationCredential(record, true);
            if (!credential.isEmpty()) {
                break;
            }
        }
    }
    if (credential.isEmpty()) {
        // A credential stands for this user's vote in this scope for good: made once.
        const QString first = newUuid();
        const QString second = newUuid();
        credential = second + first;
    }
    // The current time as selectedAt starts a new 24-hour wait; refreshes pass the old value
    // instead.
    submitDelegation(scope, communityId, representativeUserId, credential, nowSeconds(), false, callback);
}

// Clearing is held to the same wait as changing. The revocation keeps the old selectedAt, so once
// clearing is allowed, a new representative can be chosen straight after it.
void GovernanceManager::clearRepresentative(Scope scope, const QString& communityId, Callback callback)
{
    if (currentUserId().isEmpty() || !hasCurrentUserDelegation(scope, communityId)) {
        callback(false, QStringLiteral("No representative is selected for this scope"));
        return;
    }
    if (delegationCooldownRemaining(scope, communityId) > 0) {
        callback(false, QStringLiteral("A representative can only be changed once every 24 hours"));
        return;
    }
    submitDelegationRevocation(scope, communityId, false, callback);
}

void GovernanceManager::atSecondForDelegation(
    Scope scope, const QString& communityId, bool refresh, std::function<void()> write)
{
    // A record's changedAt is its transaction's second. A second change within the same
    // second would tie with the first, so it waits for the next second instead.
    const std::optional<Delegation> latest = latestDelegation(currentUserId(), scope, communityId);
    // With the latest record at second 1700 and the clock also at 1700, the write waits for 1701;
    // with the clock at 1705 it runs at once. A record stamped ahead of the clock, say 1710, holds
    // the write until 1711. Without a record the clock alone decides.
    const qint64 earliest = latest ? latest->changedAt + 1 : 0;
    // Set before the wait begins, so that a second refresh asked for meanwhile is turned away by
    // the check in the submit methods.
    if (refresh) {
        m_delegationUpdates.insert(scopeKey(scope, communityId));
    }
    atSecond(qMax(earliest, nowSeconds()), std::move(write));
}

// The common way in for a user's choice and for a chain refresh. Checks what can be checked now,
// then leaves the record to writeDelegation, which may run a little later with the keys resolved
// here.
void GovernanceManager::submitDelegation(Scope scope, const QString& communityId,
    const QString& representativeUserId, const QString& votingCredential, qint64 selectedAt, bool refresh,
    Callback callback)
{
    const QString me = currentUserId();
    const QString representativeKey = identityPublicKey(representativeUserId);
    const QString ownKey = identityPublicKey(me);
    const QString key = scopeKey(scope, communityId);
    if (!m_cryptoManager || !m_commandQueue || me.isEmpty() || votingCredential.isEmpty()
        || representativeKey.isEmpty() || ownKey.isEmpty()) {
        callback(false, QStringLiteral("Could not prepare the private delegation chain"));
        return;
    }
    if (wouldCreateDelegationCycle(representativeUserId, scope, communityId)) {
        callback(false, QStringLiteral("That representative would create a delegation cycle"));
        return;
    }
    // A refresh already under way counts as success and nothing more is written. If the chains
    // change again meanwhile, a later refreshCurrentUserDelegationChains finds the difference. A
    // user's own choice is not held back by the mark.
    if (refresh && m_delegationUpdates.contains(key)) {
        callback(true, QString());
        return;
    }
    QPointer<GovernanceManager> self(this);
    // The write may run after this method has returned, so the arguments are captured as copies
    // and the manager through a guarded pointer. If the manager is gone by then, nothing is
    // written and the callback is not called.
    atSecondForDelegation(scope, communityId, refresh, [=] {
        if (self) {
            self->writeDelegation(scope, communityId, representativeUserId, votingCredential, selectedAt, refresh,
                representativeKey, ownKey, callback);
        }
    });
}

// Builds the record and hands it to the store. The representative's id is not written in the
// clear: the record holds commitments to it, and the id itself goes into the two envelopes. The
// carried chains are collected now, not when the write was asked for, so they include what changed
// during the wait.
void GovernanceManager::writeDelegation(Scope scope, const QString& communityId,
    const QString& representativeUserId, const QString& votingCredential, qint64 selectedAt, bool refresh,
    const QString& representativeKey, const QString& ownKey, Callback callback)
{
    const QString me = currentUserId();
    const QString key = scopeKey(scope, communityId);
    // The clock is read once, so that changedAt and the transaction's time fall in the same
    // second. Two readings could straddle a second boundary.
    const QDateTime time = m_clock->nowUtc();
    const qint64 now = time.toSecsSinceEpoch();
    Delegation record;
    record.delegationId = newUuid();
    record.delegatorUserId = me;
    record.scope = scope;
    record.communityId = communityId;
    // A refresh hands in the time of the original choice, which keeps the cooldown running from
    // there. Values below 1 mean no such time, and the record's own second is used.
    record.selectedAt = selectedAt < 1 ? now : selectedAt;
    record.changedAt = now;
    record.credentialCommitment = Policy::credentialCommitment(key, votingCredential, QString());
    record.representativeCommitment
        = Policy::representativeCommitment(key, votingCredential, representativeUserId, QString());

    QJsonArray paths;
    // The user's own chain begins with this record as its single link. Its credential goes into
    // `seen` at once, so it cannot be listed a second time as a carried one.
    DelegationCredentialPath own { votingCredential, { record.delegationId } };
    paths.append(own.toJson());
    QSet<QString> seen { votingCredential };
    for (DelegationCredentialPath carried : activeCredentialPathsForRepresentative(me, scope, communityId, now)) {
        if (!carried.isValid() || seen.contains(carried.credential)) {
            continue;
        }
        seen.insert(carried.credential);
        // The two carried lists run in parallel: the same index in both belongs to the same
        // credential, so they must be filled together.
        record.carriedCredentialCommitments.append(
            Policy::credentialCommitment(key, carried.credential, record.delegationId));
        record.carriedRepresentativeCommitments.append(
            Policy::representativeCommitment(key, carried.credential, representativeUserId, record.delegationId));
        // Adds this record as the newest link: a chain that arrived as [d1, d2] is passed on by
        // record d9 as [d1, d2, d9]. refreshCurrentUserDelegationChains relies on this id being
        // last when it cuts it off again.
        if (carried.appendDelegation(record.delegationId)) {
            paths.append(carried.toJson());
        }
    }
    // Ids, scope, community and times repeat the record's own fields on purpose:
    // decryptDelegationPayload compares them and drops a payload that does not match. A field
    // changed here must be changed there too.
    const QJsonObject payload { { QStringLiteral("delegationId"), record.delegationId },
        { QStringLiteral("representativeUserId"), representativeUserId }, { QStringLiteral("delegatorUserId"), me },
        { QStringLiteral("scope"), scopeToString(scope) }, { QStringLiteral("communityId"), communityId },
        { QStringLiteral("selectedAt"), record.selectedAt }, { QStringLiteral("changedAt"), record.changedAt },
        { QStringLiteral("votingCredential"), votingCredential }, { QStringLiteral("credentialPaths"), paths },
        { QStringLiteral("nonce"), newUuid() } };
    const QByteArray text = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // Both envelopes hold the same text. The representative needs it to vote with the credentials
    // or pass them on; the user needs it to read back the choice and reuse the credential.
    record.representativeEnvelope = m_cryptoManager->encryptEnvelopeForPublicKey(text, representativeKey);
    record.delegatorEnvelope = m_cryptoManager->encryptEnvelopeForPublicKey(text, ownKey);
    if (record.representativeEnvelope.isEmpty() || record.delegatorEnvelope.isEmpty()) {
        // delegationStored is not reached on this path, so the mark has to be freed here;
        // otherwise later refreshes of the scope would be skipped as already under way.
        if (refresh) {
            m_delegationUpdates.remove(key);
        }
        callback(false, QStringLiteral("Could not encrypt the private delegation chain"));
        return;
    }
    QPointer<GovernanceManager> self(this);
    storeTransaction(newTransaction(ZirovaBlockchain::GovernanceDelegation, key, record.toJson(), time),
        refresh ? QStringLiteral("refresh delegation chain") : QStringLiteral("set representative"),
        delegationStored(key, refresh, callback));
}

// Serves both the user's own clearing and the breaking of a cycle. It needs a latest record that
// is not yet revoked, so a second revocation in a row is refused.
void GovernanceManager::submitDelegationRevocation(
    Scope scope, const QString& communityId, bool refresh, Callback callback)
{
    const QString me = currentUserId();
    const QString key = scopeKey(scope, communityId);
    const std::optional<Delegation> latest = latestDelegation(me, scope, communityId);
    if (me.isEmpty() || !latest || latest->revoked) {
        callback(false, QStringLiteral("No representative is selected for this scope"));
        return;
    }
    if (refresh && m_delegationUpdates.contains(key)) {
        callback(true, QString());
        return;
    }
    // Carried over from the choice being revoked, so that the revocation does not start a new
    // wait: a choice made at 1000 still counts from 1000 afterwards.
    const qint64 selectedAt = latest->selectedAt;
    QPointer<GovernanceManager> self(this);
    atSecondForDelegation(scope, communityId, refresh, [=] {
        if (!self) {
            return;
        }
        const QDateTime time = self->m_clock->nowUtc();
        Delegation record;
        record.delegationId = newUuid();
        record.delegatorUserId = me;
        record.scope = scope;
        record.communityId = communityId;
        record.selectedAt = selectedAt;
        record.changedAt = time.toSecsSinceEpoch();
        // The record carries no envelopes or commitments, so readers test `revoked` before they
        // try to open anything.
        record.revoked = true;
        self->storeTransaction(
            self->newTransaction(ZirovaBlockchain::GovernanceDelegationRevocation, key, record.toJson(), time),
            refresh ? QStringLiteral("break delegation cycle") : QStringLiteral("clear representative"),
            self->delegationStored(key, refresh, callback));
    });
}

// The mark is freed before the signal goes out, so a slot that starts another refresh is not
// turned away. The callback stands outside the check on the manager, and the caller gets an answer
// even when the manager has been destroyed.
GovernanceManager::Callback GovernanceManager::delegationStored(const QString& key, bool refresh, Callback callback)
{
    QPointer<GovernanceManager> self(this);
    return [self, key, refresh, callback](bool ok, const QString& error) {
        if (self) {
            if (refresh) {
                self->m_delegationUpdates.remove(key);
            }
            if (ok) {
                Q_EMIT self->representativeChanged(key);
            }
        }
        callback(ok, error);
    };
}

// Opens the envelope of the chosen side and accepts it only if it speaks of the same scope,
// community and delegator as the record around it. An envelope placed in a record of another scope
// therefore reads as empty, just like one that cannot be opened.
QJsonObject GovernanceManager::decryptDelegationPayload(const Delegation& record, bool asDelegator) const
{
    if (!m_identityManager) {
        return QJsonObject();
    }
    const QString& envelope = asDelegator ? record.delegatorEnvelope : record.representativeEnvelope;
    // The envelope's text is its own cache key. The comparisons with the record are made on every
    // call, since the same envelope could stand in two records.
    const QJsonObject payload = openEnvelope(envelope, envelope);
    if (payload.isEmpty() || payload.value(QLatin1String("scope")).toString() != scopeToString(record.scope)
        || payload.value(QLatin1String("communityId")).toString() != record.communityId
        || payload.value(QLatin1String("delegatorUserId")).toString() != record.delegatorUserId) {
        return QJsonObject();
    }
    // Envelopes with this prefix must also match the record's id and both times, which ties them
    // to one single record. Others are accepted on the three fields above alone.
    if (envelope.startsWith(QLatin1String("ZNE1:"))
        && (payload.value(QLatin1String("delegationId")).toString() != record.delegationId
            || payload.value(QLatin1String("selectedAt")).toInteger() != record.selectedAt
            || payload.value(QLatin1String("changedAt")).toInteger() != record.changedAt)) {
        return QJsonObject();
    }
    return payload;
}

QString GovernanceManager::decryptRepresentative(const Delegation& record, bool asDelegator) const
{
    return decryptDelegationPayload(record, asDelegator).value(QLatin1String("representativeUserId")).toString();
}

QString GovernanceManager::delegationCredential(const Delegation& record, bool asDelegator) const
{
    return decryptDelegationPayload(record, asDelegator).value(QLatin1String("votingCredential")).toString();
}

std::optional<Delegation> GovernanceManager::delegationById(const QString& delegationId) const
{
    for (const Delegation& record : std::as_const(m_state.delegations)) {
        if (record.delegationId == delegationId) {
            return record;
        }
    }
    return std::nullopt;
}

// The result may be a revocation, so callers have to test `revoked` themselves. `latest` points
// into the local list `known` and is copied before that list goes away.
std::optional<Delegation> GovernanceManager::latestDelegationAt(
    const QString& userId, Scope scope, const QString& communityId, qint64 time) const
{
    const QList<Delegation> known = delegationsKnownAt(time);
    const Delegation* latest = Policy::latestRecord(known, userId, scope, communityId, LedgerPosition::end());
    return latest ? std::optional<Delegation>(*latest) : std::nullopt;
}

// The bound is inclusive: of records changed at 100, 200 and 300, time 200 gives the first two.
QList<Delegation> GovernanceManager::delegationsKnownAt(qint64 time) const
{
    if (time < 0) {
        return m_state.delegations;
    }
    QList<Delegation> known;
    for (const Delegation& record : m_state.delegations) {
        if (record.changedAt <= time) {
            known.append(record);
        }
    }
    return known;
}

// The -1 lifts the time bound, so a record stamped ahead of this node's clock counts too;
// atSecondForDelegation depends on seeing it.
std::optional<Delegation> GovernanceManager::latestDelegation(
    const QString& userId, Scope scope, const QString& communityId) const
{
    return latestDelegationAt(userId, scope, communityId, -1);
}

bool GovernanceManager::hasCurrentUserDelegation(Scope scope, const QString& communityId) const
{
    const std::optional<Delegation> latest = latestDelegation(currentUserId(), scope, communityId);
    return latest && !latest->revoked;
}

// Empty has two meanings: no representative is chosen, or the user's envelope could not be read.
// hasCurrentUserDelegation tells them apart, as it does not open the envelope.
QString GovernanceManager::selectedRepresentative(Scope scope, const QString& communityId) const
{
    const std::optional<Delegation> latest = latestDelegation(currentUserId(), scope, communityId);
    return latest && !latest->revoked ? decryptRepresentative(*latest, true) : QString();
}

// Counts from selectedAt, not changedAt, so chain refreshes do not lengthen the wait. A choice
// made 3600 seconds ago leaves the interval less 3600; once the interval has passed the result
// stays at 0. A revocation as the latest record counts as well.
qint64 GovernanceManager::delegationCooldownRemaining(Scope scope, const QString& communityId) const
{
    const std::optional<Delegation> latest = latestDelegation(currentUserId(), scope, communityId);
    if (!latest) {
        return 0;
    }
    return qMax<qint64>(0, latest->selectedAt + Policy::DelegationChangeIntervalSeconds - nowSeconds());
}

// Choosing the candidate closes a circle if the candidate is a delegator anywhere in the chains
// that already reach the user. If A delegates to B and B to the user, the path holds both records,
// and the first one gives A away. A link whose record is not in the state is passed over.
bool GovernanceManager::wouldCreateDelegationCycle(
    const QString& candidateUserId, Scope scope, const QString& communityId) const
{
    const QString me = currentUserId();
    if (candidateUserId == me) {
        return true;
    }
    for (const DelegationCredentialPath& path :
        activeCredentialPathsForRepresentative(me, scope, communityId, nowSeconds())) {
        for (const QString& id : path.delegationIds) {
            const std::optional<Delegation> link = delegationById(id);
            if (link && link->delegatorUserId == candidateUserId) {
                return true;
            }
        }
    }
    return false;
}
