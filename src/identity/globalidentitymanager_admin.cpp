// Administrators: who is one (the ledger store decides, from the signed chain of grants
// rooted in the founder), the verified flag an administrator sets, the identity updates
// administrators send to peers, and the start-up repair of duplicate usernames.

#include "identity/globalidentitymanager.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/timestamp.h"
#include "identity/duplicateusernamerepair.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/signedmessage.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QDebug>

#include <cmath>

using ZirovaBlockchain::Transaction;

namespace {

// The three updateType values a peer message may carry, compared as exact strings. The first two
// take the same path through applyIdentityChange; only credential_sync is handled apart, and it
// can change nothing but the display name.
const QString IdentityChanged = QStringLiteral("identity_changed");
const QString GeneralUpdate = QStringLiteral("general_update");
const QString CredentialSync = QStringLiteral("credential_sync");

// Reputation changes smaller than this are noise from number formatting, not an update.
constexpr double ReputationTolerance = 0.01;

} // namespace

bool GlobalIdentityManager::verifyAdminPrivileges(const QString& userId) const
{
    return verifyAdminPrivilegesInternal(userId, 0);
}

bool GlobalIdentityManager::verifyAdminPrivileges(const GlobalIdentity& identity) const
{
    // Only the userId is used. Flags held in the passed identity, such as isZirovaNetAdmin, have
    // no say in the answer.
    return verifyAdminPrivilegesInternal(identity.userId, 0);
}

// Every refusal comes back as false, so a caller cannot tell "not an administrator" from "could
// not check"; only the log separates some of the cases.
bool GlobalIdentityManager::verifyAdminPrivilegesInternal(const QString& userId, int depth) const
{
    // While the guard is set, a nested check (depth above 0) fails at once, but a fresh question
    // at depth 0 still reaches the store.
    if (m_identitySyncGuard && depth > 0) {
        return false;
    }
    // The limit is inclusive: a check at exactly MaximumGrantDepth is still answered, and one
    // level deeper is refused.
    if (depth > MaximumGrantDepth) {
        qWarning() << "[GlobalIdentityManager] Admin verification recursion limit exceeded for:" << userId;
        return false;
    }
    if (!m_ledgerStore) {
        qWarning() << "[GlobalIdentityManager] Cannot verify admin privileges - no blockchain storage";
        return false;
    }
    if (userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot verify admin privileges - empty userId";
        return false;
    }
    // The depth is handed on rather than reset to 0, since the two tests above only work if nested
    // checks keep their count.
    return m_ledgerStore->isLedgerAdministrator(userId, depth);
}

// Sets the flag by way of a ledger transaction, not by writing the record directly. The steps run
// in a fixed order: check the session and its rights, load the key, build, validate, store, read
// back, and only then tell peers and refresh the local copies. A false return before the store
// step means that nothing was written.
bool GlobalIdentityManager::setUserVerificationStatus(
    const QString& userId, bool verified, const QString& reason)
{
    if (!m_ledgerStore) {
        qWarning()
            << "[GlobalIdentityManager] Cannot update verification status - blockchain storage unavailable";
        return false;
    }
    if (!m_isLoggedIn || m_currentIdentity.userId.isEmpty()) {
        qWarning()
            << "[GlobalIdentityManager] Cannot update verification status - no active administrator identity";
        return false;
    }
    if (!verifyAdminPrivilegesInternal(m_currentIdentity.userId, 0)) {
        qWarning()
            << "[GlobalIdentityManager] Cannot update verification status - insufficient admin privileges "
               "for user:"
            << m_currentIdentity.userId;
        return false;
    }
    // The key must be in place before createAdministrativeTransaction is called below, and a
    // failure here stops the work before the target is even looked up.
    if (!ensureAdminPrivateKeyLoaded()) {
        qWarning() << "[GlobalIdentityManager] Cannot sign administrative transaction - admin private key "
                      "unavailable";
        return false;
    }
    GlobalIdentity target = m_ledgerStore->getIdentity(userId);
    if (target.userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot update verification status - target user not found"
                   << userId;
        return false;
    }
    // Asking for the value already held counts as success. No transaction is made, so the reason
    // is not recorded and peers hear nothing.
    if (target.isVerified == verified) {
        return true;
    }

    // An administrator's edit of the one field, so every node applies it as it applies any
    // signed edit, and only while the signer is an administrator.
    QJsonObject data { { QStringLiteral("userId"), target.userId },
        { QStringLiteral("username"), target.username },
        { QStringLiteral("field"), QStringLiteral("isVerified") }, { QStringLiteral("value"), verified },
        { QStringLiteral("updatedBy"), m_currentIdentity.userId },
        { QStringLiteral("timestamp"), Zirova::Timestamp::toStringCanonical(Clock::system().nowUtc()) },
        { QStringLiteral("action"), QStringLiteral("edit") },
        { QStringLiteral("adminId"), m_currentIdentity.userId },
        { QStringLiteral("updatedFields"), QJsonObject { { QStringLiteral("isVerified"), verified } } } };
    // The key is left out when there is no reason, so readers of the transaction must allow for
    // its absence.
    if (!reason.isEmpty()) {
        data.insert(QStringLiteral("reason"), reason);
    }
    const Transaction transaction
        = createAdministrativeTransaction(userId, ZirovaBlockchain::UserUpdate, data);
    if (!validateTransaction(transaction)) {
        qWarning() << "[GlobalIdentityManager] Verification update transaction failed validation for"
                   << userId;
        return false;
    }
    if (!m_ledgerStore->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
        qWarning() << "[GlobalIdentityManager] Failed to store verification update transaction"
                   << transaction.transactionId;
        return false;
    }
    // A successful store call is not taken as proof that the identity row changed. The row is read
    // again, and the broadcast and cache steps are reached only if it shows the requested value.
    target = m_ledgerStore->getIdentity(userId);
    if (target.isVerified != verified) {
        qWarning() << "[GlobalIdentityManager] Failed to persist verification update for" << userId;
        return false;
    }

    // The change is already in the ledger store by now, so a missing network manager is logged and
    // does not make the call fail.
    if (m_networkManager) {
        m_networkManager->broadcastUpdateMessage(
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    } else {
        qWarning() << "[GlobalIdentityManager] NetworkManager unavailable, verification update will "
                      "propagate via sync";
    }
    // The signed-in user is also held in m_currentIdentity. When administrators change their own
    // flag, that copy has to be updated and saved too, or it would disagree with the ledger.
    if (userId == m_currentIdentity.userId) {
        m_currentIdentity.isVerified = verified;
        saveIdentityToStorage();
        Q_EMIT identityChanged(m_currentIdentity);
    }
    // This is the record read back after the store, so the cache receives the new flag and not the
    // earlier value.
    cacheUserIdentity(target);
    return true;
}

// The repair covers the whole ledger store and runs whether or not anyone is signed in. Only the
// part after it concerns the current session, which ends if the username now belongs to another
// account.
void GlobalIdentityManager::checkAndRepairDuplicateUsernames()
{
    if (!m_ledgerStore) {
        qWarning() << "[GlobalIdentityManager] Checking for duplicate usernames in database";
        qCritical() << "[GlobalIdentityManager] Cannot check duplicates - no blockchain storage";
        return;
    }
    const DuplicateUsernameRepair::Outcome outcome = DuplicateUsernameRepair(*m_ledgerStore).run();
    if (outcome.duplicateNames == 0 || !m_isLoggedIn || m_currentIdentity.username.isEmpty()) {
        return;
    }
    // The current user may have been one of the accounts that went: continue as the account
    // that kept the name.
    const QString username = m_currentIdentity.username;
    const QString keptId = m_ledgerStore->usernameHolder(username);
    // The current account still holds its name, so the session stays as it is even though
    // duplicates were found elsewhere.
    if (keptId == m_currentIdentity.userId) {
        return;
    }
    // Identity, key pair and login flag are cleared together, because the loaded keys belong to
    // the old account and cannot act for keptId. The signal below therefore carries an empty
    // identity, which listeners must accept.
    m_currentIdentity = GlobalIdentity();
    m_currentKeyPair = ZirovaCrypto::KeyPair();
    m_isLoggedIn = false;
    qWarning() << "[GlobalIdentityManager] The current account was a duplicate of" << keptId
               << "- signed out; its holder must sign in";
    Q_EMIT identityChanged(m_currentIdentity);
}

// Checks run from cheap to costly, and nothing changes until the sender is proven: required
// fields, signature, administrator rights, freshness, then the target and type. An update that
// passes alters the cached identity and emits userResolved; this method does not write the
// identity row.
void GlobalIdentityManager::handlePeerIdentityUpdate(const QString& peerId, const QJsonObject& message)
{
    const QString userId = message.value(QLatin1String("userId")).toString();
    const QString updateType = message.value(QLatin1String("updateType")).toString();
    const QString adminId = message.value(QLatin1String("adminId")).toString();
    const QJsonObject updatedData = message.value(QLatin1String("updatedData")).toObject();
    // A missing or non-string field reads as empty and is caught here. updatedData is not tested:
    // if absent it becomes an empty object, which changes nothing further down.
    if (userId.isEmpty() || updateType.isEmpty() || adminId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Invalid identity update from peer:" << peerId;
        return;
    }
    if (!m_ledgerStore) {
        qWarning()
            << "[GlobalIdentityManager] Cannot process identity update - blockchain storage unavailable";
        return;
    }
    // The message names its administrator; only that administrator's signature proves it.
    const GlobalIdentity admin = m_ledgerStore->getIdentity(adminId);
    // The public key comes from the ledger's record of the administrator, never from the message,
    // so a sender cannot supply a key of its own. A valid signature is still not enough: the
    // signer must be an administrator now.
    if (admin.userId.isEmpty()
        || !SignedMessage::verify(message, *m_cryptoManager, QString::fromUtf8(admin.publicKey))
        || !verifyAdminPrivilegesInternal(adminId, 0)) {
        qWarning() << "[GlobalIdentityManager] Identity update rejected - not from valid admin";
        return;
    }
    qint64 sentAt = 0;
    // This comes after the signature check, so an unproven message cannot affect what accept()
    // remembers. The key joins both ids: updates by administrator A about users U1 and U2 are
    // tracked as "A|U1" and "A|U2", and one does not block the other.
    if (!ZirovaBlockchain::JsonFields::readInteger(message, QStringLiteral("timestamp"), &sentAt)
        || !m_signedMessages.accept(adminId + QLatin1Char('|') + userId, sentAt, Clock::system().nowMs())) {
        // Delivered again, recorded and replayed, or dated far from this node's clock.
        qDebug() << "[GlobalIdentityManager] Identity update already taken or out of date, from" << peerId;
        return;
    }
    GlobalIdentity record = m_ledgerStore->getIdentity(userId);
    if (record.userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot update non-existent user:"
                   << userId.left(8) + QStringLiteral("...");
        return;
    }
    if (updateType != IdentityChanged && updateType != GeneralUpdate && updateType != CredentialSync) {
        qWarning() << "[GlobalIdentityManager] Unknown update type:" << updateType;
        return;
    }
    // False means the message held nothing new, so the cache is left alone and no signal is sent.
    if (!applyIdentityChange(record, updateType, updatedData)) {
        return;
    }
    // The identity row follows the ledger, where the administrator's signed edit travels
    // beside this message; until it lands, the cache shows what the administrator said.
    cacheUserIdentity(record);
    Q_EMIT userResolved(userId, record);
}

// Edits the caller's record in place and returns true only if some field took a new value. Keys in
// updatedData that are not read here are ignored.
bool GlobalIdentityManager::applyIdentityChange(
    GlobalIdentity& record, const QString& updateType, const QJsonObject& updatedData)
{
    bool changed = false;
    // Returns whether this one flag flipped, while changed remembers whether any did. An absent
    // key leaves the field alone; a present value that is not a JSON boolean reads as false.
    const auto takeFlag = [&](const char* key, bool& field) {
        if (updatedData.contains(QLatin1String(key))) {
            const bool value = updatedData.value(QLatin1String(key)).toBool(false);
            if (value != field) {
                field = value;
                changed = true;
                return true;
            }
        }
        return false;
    };
    if (updateType == CredentialSync) {
        // Password material never comes from a peer: only the display name counts.
        const QString displayName = updatedData.value(QLatin1String("displayName")).toString();
        if (!displayName.isEmpty() && displayName != record.displayName) {
            record.displayName = displayName;
            qDebug() << "[GlobalIdentityManager] credential_sync: Applied credential update for"
                     << record.userId;
            return true;
        }
        return false;
    }
    takeFlag("isZirovaNetAdmin", record.isZirovaNetAdmin);
    takeFlag("isVerified", record.isVerified);
    // The ban reason is replaced only when the ban flag flips. Lifting a ban without sending a
    // reason therefore empties the old text, and a new reason for a standing ban is not taken.
    if (takeFlag("isBanned", record.isBanned)) {
        record.banReason = updatedData.value(QLatin1String("banReason")).toString();
    }
    if (updatedData.contains(QLatin1String("reputationScore"))) {
        const double score = updatedData.value(QLatin1String("reputationScore")).toDouble();
        // With 4.50 on record, a score of 4.505 differs by 0.005 and is ignored, while 4.52
        // differs by 0.02 and is stored.
        if (std::fabs(score - record.reputationScore) > ReputationTolerance) {
            record.reputationScore = score;
            return true;
        }
    }
    // Reached when the score is absent or within tolerance; a flag flipped above still makes the
    // result true.
    return changed;
}
