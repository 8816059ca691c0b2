/*
 * Maintains the ledger's validator entries and ties this node's own key pair to one of them. Calls
 * are checked here and then handed to m_validatorRegistry, which holds the entries; signals go out
 * after the registry has reported success, so listeners do not hear of a refused change. Lookups
 * by id or by user answer with a default Validator, and lists come back empty, until m_initialized
 * is set. The local key pair, set through setLocalValidatorKeyPair(), decides which validator this
 * node acts as and is also what signs validator actions.
 */
#include "ledger/blockchainstorage.h"

#include "core/clock.h"
#include "core/cryptomanager.h"

#include <QDebug>
#include <QMutexLocker>

namespace {

// Status changes, key rotations and revocations take their time from here, so the registry
// receives it from one clock and in one unit, whole seconds.
qint64 secondsNow()
{
    return Clock::system().nowSecs();
}

// The local key pair acts as a validator entry only when it holds that entry's public key:
// a key id is a label anyone can copy.
bool holdsKeyOf(const ZirovaCrypto::KeyPair& keyPair, const Validator& validator)
{
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(keyPair.publicKey)
        == ZirovaCrypto::CryptoManager::derKeyFingerprint(validator.publicKey);
}

} // namespace

bool BlockchainStorage::storeValidator(const Validator& validator, const QString& adminId)
{
    if (!m_initialized) {
        qWarning() << "[BlockchainStorage] Cannot store validator - not initialized";
        return false;
    }
    // Without an id the entry could not be looked up, since getValidator() rejects an empty one,
    // and without a key it could not be matched to a key pair. The userId may be empty and is not
    // checked.
    if (validator.validatorId.isEmpty() || validator.publicKey.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot store validator - invalid data";
        return false;
    }
    qDebug() << "[BlockchainStorage] Storing validator" << validator.validatorId << "of user"
             << validator.userId << "by admin" << adminId;
    if (!m_validatorRegistry.store(validator)) {
        return false;
    }
    Q_EMIT validatorRegistered(validator.validatorId, validator.userId);
    return true;
}

Validator BlockchainStorage::getValidator(const QString& validatorId)
{
    if (!m_initialized || validatorId.isEmpty()) {
        return Validator();
    }
    return m_validatorRegistry.find(validatorId);
}

Validator BlockchainStorage::getValidatorByUserId(const QString& userId)
{
    if (!m_initialized || userId.isEmpty()) {
        return Validator();
    }
    return m_validatorRegistry.findByUserId(userId);
}

// Accepts either an id or a public key in PEM form. The id is tried first, and a match settles the
// answer: an entry found by id but no longer active gives false without any search by key.
bool BlockchainStorage::isActiveValidator(const QString& validatorIdOrPublicKey)
{
    const Validator validator = getValidator(validatorIdOrPublicKey);
    if (!validator.validatorId.isEmpty()) {
        return validator.isActive();
    }
    // A block may name its validator by key: accept it only when an active entry holds it.
    if (!validatorIdOrPublicKey.trimmed().startsWith(QLatin1String("-----BEGIN"))) {
        return false;
    }
    // Fingerprints are compared instead of the key strings, as in holdsKeyOf(), so both ways of
    // matching a key follow one rule.
    const QString fingerprint = ZirovaCrypto::CryptoManager::derKeyFingerprint(validatorIdOrPublicKey);
    const QList<Validator> active = getActiveValidators();
    for (const Validator& candidate : active) {
        // The list already comes from the registry's active entries; asking isActive() again makes
        // the answer by key depend on the same test as the answer by id.
        if (candidate.isActive()
            && ZirovaCrypto::CryptoManager::derKeyFingerprint(candidate.publicKey) == fingerprint) {
            return true;
        }
    }
    return false;
}

QString BlockchainStorage::getValidatorPublicKey(const QString& validatorId)
{
    return getValidator(validatorId).publicKey;
}

bool BlockchainStorage::updateValidatorStatus(
    const QString& validatorId, const QString& newStatus, const QString& adminId, const QString& reason)
{
    Q_UNUSED(reason)
    if (!m_initialized || validatorId.isEmpty()) {
        return false;
    }
    qDebug() << "[BlockchainStorage] Validator" << validatorId << "status" << newStatus << "by admin"
             << adminId;
    if (!m_validatorRegistry.updateStatus(validatorId, newStatus, secondsNow())) {
        return false;
    }
    // Only a change to the active status is announced from here; other statuses are stored without
    // a signal. Revocation has its own path in revokeValidator(), which also passes on the reason.
    if (newStatus == Validator::StatusActive) {
        Q_EMIT validatorActivated(validatorId);
    }
    return true;
}

bool BlockchainStorage::revokeValidator(
    const QString& validatorId, const QString& adminId, const QString& reason)
{
    if (!m_initialized || validatorId.isEmpty()) {
        return false;
    }
    if (!m_validatorRegistry.revoke(validatorId, adminId, reason, secondsNow())) {
        return false;
    }
    Q_EMIT validatorRevoked(validatorId, reason);
    return true;
}

bool BlockchainStorage::updateValidatorKey(
    const QString& validatorId, const QString& newPublicKey, const QString& newKeyId, const QString& adminId)
{
    // The new key must not be empty, but newKeyId may be: it is passed on to the registry and to
    // the signal as given.
    if (!m_initialized || validatorId.isEmpty() || newPublicKey.isEmpty()) {
        return false;
    }
    qDebug() << "[BlockchainStorage] Rotating key of validator" << validatorId << "by admin" << adminId;
    if (!m_validatorRegistry.updateKey(validatorId, newPublicKey, newKeyId, secondsNow())) {
        return false;
    }
    Q_EMIT validatorKeyRotated(validatorId, newKeyId);
    return true;
}

bool BlockchainStorage::deleteValidator(const QString& validatorId)
{
    if (!m_initialized || validatorId.isEmpty()) {
        return false;
    }
    qDebug() << "[BlockchainStorage] Deleting validator (test cleanup):" << validatorId;
    return m_validatorRegistry.remove(validatorId);
}

int BlockchainStorage::deleteValidatorsMatchingPattern(const QString& pattern)
{
    Q_UNUSED(pattern)
    qWarning() << "[BlockchainStorage] deleteValidatorsMatchingPattern() is only available in test builds";
    return 0;
}

QList<Validator> BlockchainStorage::getActiveValidators()
{
    if (!m_initialized) {
        return {};
    }
    return m_validatorRegistry.listedActive();
}

QList<Validator> BlockchainStorage::getAllValidators()
{
    if (!m_initialized) {
        return {};
    }
    return m_validatorRegistry.all();
}

// Unlike the other reads here, this one has no m_initialized check and simply returns the
// registry's counter.
qint64 BlockchainStorage::validatorTableReads() const
{
    return m_validatorRegistry.tableReads();
}

int BlockchainStorage::getActiveValidatorCount()
{
    if (!m_initialized) {
        return 0;
    }
    return m_validatorRegistry.listedActiveCount();
}

void BlockchainStorage::setLocalValidatorKeyPair(const ZirovaCrypto::KeyPair& keyPair)
{
    m_localValidatorKeyPair = keyPair;
    // The old id is dropped before anything else, so setting a pair with an empty public key
    // closes the local validator: no id remains, nobody is revoked and the pending pool is not
    // reloaded.
    m_validatorId.clear();
    if (keyPair.publicKey.isEmpty()) {
        return;
    }

    Validator kept;
    // One snapshot of the active entries serves both the search for the kept entry and the
    // duplicate cleanup below. Before initialization it is empty, so no entry is kept and nothing
    // is revoked.
    const QList<Validator> active = getActiveValidators();
    for (const Validator& validator : active) {
        if (holdsKeyOf(keyPair, validator)) {
            kept = validator;
            break;
        }
    }
    // Stays empty when no active entry holds the key; the pair itself is still stored and the
    // reload below still runs.
    m_validatorId = kept.validatorId;

    // One user acts as one validator: other active entries of the same user are retired.
    QStringList revoked;
    // Both ids are required: without a kept entry there is nothing to be a duplicate of, and an
    // empty userId would not identify one user. For example, if user u1 has active entries v1 and
    // v2 and the key belongs to v2, then v2 is kept and v1 is a candidate for revocation.
    if (!kept.validatorId.isEmpty() && !kept.userId.isEmpty()) {
        revoked = m_validatorRegistry.revokeDuplicatesOf(kept, active, secondsNow());
    }
    for (const QString& validatorId : std::as_const(revoked)) {
        Q_EMIT validatorRevoked(validatorId, QStringLiteral("duplicate_cleanup"));
    }

    // What this node kept while no key was open waits in the ledger's table only: with the key
    // every transaction no block carries is a candidate for its blocks, as after a restart.
    // The reload schedules their processing on a later pass.
    reloadPendingTransactionsFromDatabase(false);
    qDebug() << "[BlockchainStorage] Validator keypair now available with" << m_pendingPool.size()
             << "pending transaction(s)";
}

// Needs both halves, because signing takes the private key. A pair with only a public key can
// still set m_validatorId, yet counts as absent here.
bool BlockchainStorage::hasLocalValidatorKeyPair() const
{
    return !m_localValidatorKeyPair.publicKey.isEmpty() && !m_localValidatorKeyPair.privateKey.isEmpty();
}

QString BlockchainStorage::storedValidatorId() const
{
    return m_validatorId;
}

// Searches the active entries on each call instead of returning m_validatorId, so a status or key
// change made since the pair was set is taken into account. Without a complete pair the answer is
// a fixed placeholder; with a pair that no active entry holds, it is the pair's own keyId.
QString BlockchainStorage::resolveLocalValidatorId()
{
    if (!hasLocalValidatorKeyPair()) {
        return QStringLiteral("LOCAL_VALIDATOR");
    }
    const QList<Validator> active = getActiveValidators();
    for (const Validator& validator : active) {
        if (holdsKeyOf(m_localValidatorKeyPair, validator)) {
            return validator.validatorId;
        }
    }
    return m_localValidatorKeyPair.keyId;
}

QString BlockchainStorage::signValidatorAction(
    const QString& action, const QString& validatorId, const QString& adminId)
{
    if (!m_cryptoManager || !hasLocalValidatorKeyPair()) {
        return QString();
    }
    // Action "revoke" on validator "v7" by admin "a1" gives "revoke|v7|a1".
    // verifyValidatorAction() rebuilds this text, so the order and separator must change in both
    // places together, or signatures over the old form no longer match.
    const QString text = action + QLatin1Char('|') + validatorId + QLatin1Char('|') + adminId;
    const ZirovaCrypto::DigitalSignature signature
        = m_cryptoManager->signString(text, m_localValidatorKeyPair);
    // An empty string is the one failure result, whether the crypto manager or key pair is absent
    // or signing gave an invalid signature.
    return signature.isValid() ? signature.signature : QString();
}

bool BlockchainStorage::verifyValidatorAction(
    const QString& action, const QString& validatorId, const QString& adminId, const QString& signature)
{
    if (!m_cryptoManager) {
        qWarning() << "[BlockchainStorage] Cannot verify validator action - no CryptoManager";
        return false;
    }
    // Only a network administrator by the ledger's chain of grants may change validators; a
    // flag in an identity row or a validator entry alone grants nothing.
    if (!isLedgerAdministrator(adminId)) {
        qWarning() << "[BlockchainStorage] Cannot verify validator action - admin is not a ledger-verified "
                      "administrator:"
                   << adminId;
        return false;
    }
    const QString text = action + QLatin1Char('|') + validatorId + QLatin1Char('|') + adminId;
    if (!verifyAdministratorSignature(text, signature, adminId)) {
        qWarning() << "[BlockchainStorage] Invalid validator action signature from admin:" << adminId
                   << "for action:" << action << "on validator:" << validatorId;
        return false;
    }
    qDebug() << "[BlockchainStorage] Verified validator action signature from admin:" << adminId;
    return true;
}
