/*
 * Carries out administrator changes to stored identities: edit, delete, ban and unban. These
 * operations share one path: checkAdministrator confirms that this node holds the acting
 * administrator's ledger key, signedAdministrativeTransaction records the change under that key,
 * and commitAdministrativeChange writes the row and the transaction in one database unit. The
 * order matters, because the checks and the signing happen before the database mutex is taken for
 * the write. Two further methods queue identity gossip for other nodes, and answers about
 * administrator rights are cached for the store's own thread.
 */
#include "ledger/blockchainstorage.h"
#include "ledger/writetransaction.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "ledger/signedmessage.h"
#include "ledger/transactionsigning.h"
#include "network/ledgernetwork.h"

#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <functional>

using ZirovaBlockchain::Transaction;

namespace {

// Compact JSON carries no line breaks or indentation, so a signature object fits in the
// transaction's text field as one short string.
QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The "identity_update" gossip about one user, not yet signed: the caller signs it when the
// user named as adminId holds this node's key.
QJsonObject identityUpdateMessage(
    const QString& userId, const QString& updateType, const QString& adminId, const QJsonObject& updatedData)
{
    // The time is taken while the message is built, in milliseconds, so a caller that signs must
    // do so on this finished object and after adding its own extra fields.
    QJsonObject message;
    message.insert(QStringLiteral("type"), QStringLiteral("identity_update"));
    message.insert(QStringLiteral("userId"), userId);
    message.insert(QStringLiteral("updateType"), updateType);
    message.insert(QStringLiteral("adminId"), adminId);
    message.insert(QStringLiteral("timestamp"), Clock::system().nowMs());
    message.insert(QStringLiteral("updatedData"), updatedData);
    return message;
}

} // namespace

// Answers whether the user is an administrator at the current end of the ledger. The cache is
// consulted before the mutex is taken, so a repeated question on the store's thread costs no
// database work. An uninitialized store or an empty id gives false and is not cached. Questions
// with a depth other than 0 bypass the cache in both directions.
bool BlockchainStorage::isLedgerAdministrator(const QString& userId, int depth)
{
    if (!m_initialized || userId.isEmpty()) {
        return false;
    }
    // Other threads read the committed ledger through connections of their own, which may
    // not see what this thread has written yet: only answers of the store's thread are kept.
    const bool keepAnswer = depth == 0 && QThread::currentThread() == thread();
    if (keepAnswer) {
        if (const std::optional<bool> known = m_administratorRights.lookup(userId)) {
            return *known;
        }
    }
    QMutexLocker locker(&m_databaseMutex);
    // The generation is read before the answer is worked out and handed over with it, so the
    // answer is filed under the ledger state it was computed from, not under a later one.
    const quint64 generation = m_administratorRights.generation();
    const bool isAdministrator = isLedgerAdministratorLocked(userId, depth);
    if (keepAnswer) {
        m_administratorRights.remember(userId, isAdministrator, generation);
    }
    return isAdministrator;
}

// Expects the caller to hold the database mutex, as isLedgerAdministrator does. It keeps no answer
// itself; it only passes the current generation on to the grants.
bool BlockchainStorage::isLedgerAdministratorLocked(const QString& userId, int depth)
{
    // Now: after every block and every pending transaction, in ledger order.
    return m_administratorGrants.isAdministratorAt(
        userId, LedgerPosition::end(), m_administratorRights.generation(), depth);
}

// True means the caller must stop. For a user other than the founder the answer is false whatever
// the key is; for the founder it is true only when the given key fails the check against the
// pinned identity.
bool BlockchainStorage::refusesFounderKey(const QString& userId, const QByteArray& publicKey)
{
    if (userId != FirstAdminConfig::founderUserId()
        || FirstAdminConfig::verifyFounderIdentity(userId, publicKey)) {
        return false;
    }
    qWarning() << "[BlockchainStorage] Refusing to replace the pinned founder public key";
    return true;
}

// Gatekeeper for the administrative operations, run before anything is signed. It needs a usable
// local key pair, then the administrator right on the ledger, then a match between the two. It
// works without the database mutex held, since isLedgerAdministrator locks that mutex itself.
bool BlockchainStorage::checkAdministrator(const QString& adminUserId, const QString& operation)
{
    if (!m_cryptoManager || m_localValidatorKeyPair.privateKey.isEmpty()) {
        qWarning().noquote() << QStringLiteral(
            "[BlockchainStorage] Cannot sign admin %1 transaction — no crypto/keypair available")
                                    .arg(operation);
        return false;
    }
    if (!isLedgerAdministrator(adminUserId)) {
        qWarning().noquote() << QStringLiteral("[BlockchainStorage] Refusing admin %1: not a ledger-verified "
                                               "administrator:")
                                    .arg(operation)
                             << adminUserId;
        return false;
    }
    // Being an administrator on the ledger is not enough: the transaction will be signed with this
    // node's key, so that key must be the one the ledger has for adminUserId. Otherwise the
    // signature would not belong to the named administrator.
    const GlobalIdentity administrator = getIdentity(adminUserId);
    if (!samePublicKey(administrator.publicKey, m_localValidatorKeyPair.publicKey.toUtf8())) {
        qWarning().noquote() << QStringLiteral(
            "[BlockchainStorage] Refusing admin %1: the local key is not the "
            "ledger key of administrator")
                                    .arg(operation)
                             << adminUserId;
        return false;
    }
    return true;
}

// Builds a transaction from administrator to affected user and signs it with the local key. A
// failed signing is reported only through an empty signature field, which callers must test before
// committing. Call checkAdministrator first, because the crypto manager is used here without a
// null check.
Transaction BlockchainStorage::signedAdministrativeTransaction(ZirovaBlockchain::TransactionType type,
    const QString& adminUserId, const QString& userId, QJsonObject data)
{
    Transaction transaction;
    transaction.fromUserId = adminUserId;
    transaction.toUserId = userId;
    transaction.transactionType = type;
    transaction.timestamp = Clock::system().nowUtc();
    transaction.urgent = true;
    transaction.data = data;
    // The steps build on each other: the time is bound to the data first, the id is calculated
    // from the completed fields, and the text to sign is made last because it contains the id.
    // Changing a field after this point would leave the id and signature describing something
    // else.
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();

    // A UserUpdate with an action signs a short text: action "delete" by A on U with id T gives
    // "admin_delete|A|U|T". Other types use the common administrative text, even when their data
    // has an action, so a ban takes that branch while an unban signs "admin_unban|A|U|T".
    const QString action = data.value(QLatin1String("action")).toString();
    const QString signedText = type == ZirovaBlockchain::UserUpdate && !action.isEmpty()
        ? QStringLiteral("admin_%1|%2|%3|%4").arg(action, adminUserId, userId, transaction.transactionId)
        : ZirovaBlockchain::TransactionSigning::administrativeText(transaction);
    const ZirovaCrypto::DigitalSignature signature
        = m_cryptoManager->signString(signedText, m_localValidatorKeyPair);
    if (signature.isValid() && !signature.signature.isEmpty()) {
        transaction.signature = compactText(signature.toJson());
    }
    return transaction;
}

// Returns an empty string on success and a non-empty reason on failure. The changeRow callback
// runs with the database mutex held and inside the open write transaction, so it should use the
// Locked helpers; returning false from it abandons the whole change.
QString BlockchainStorage::commitAdministrativeChange(
    const Transaction& transaction, const std::function<bool(QString*)>& changeRow)
{
    // Checked first without the database mutex (the check reads identities itself); then the
    // transaction row, its identity effects and the row change land together or not at all.
    if (!validateTransaction(transaction)) {
        return QStringLiteral("The administrative transaction %1 did not pass validation")
            .arg(transaction.transactionId);
    }
    QString errorText;
    bool committed = false;
    {
        // This scope ends before the pending list is updated and the signal is emitted, so
        // directly connected slots do not run under this lock. The write transaction is declared
        // after the locker and is therefore destroyed first, while the mutex is still held.
        QMutexLocker locker(&m_databaseMutex);
        WriteTransaction unit(QStringLiteral("administrative_change"));
        if (!unit.begin(database(), &errorText)) {
            return errorText;
        }
        // The row first: once the transaction row is written the store has already cached and
        // announced it, so nothing that can fail may follow it.
        committed = changeRow(&errorText) && storeTransactionImpl(transaction, Trusted, QString(), false);
        if (committed) {
            committed = unit.commit(&errorText);
        } else {
            // Reached when the row change or the storing of the transaction failed. When the row
            // change fails, the transaction is not stored at all; when storing fails, this undoes
            // the row change already made.
            unit.rollback();
        }
        if (!committed) {
            // Callers read an empty string as success, so a failure that left no text of its own
            // must be given one here.
            if (errorText.isEmpty()) {
                errorText = QStringLiteral("The administrative transaction %1 could not be stored")
                                .arg(transaction.transactionId);
            }
        }
    }
    if (!committed) {
        return errorText;
    }
    // Only a committed transaction becomes pending; the failure paths have all returned by now.
    addPendingTransaction(transaction);
    // The row was changed before the transaction's effects were worked out, so they found
    // nothing left to change and announced nothing: who keeps the user's key or standing (the
    // network manager's verified sessions, the identity cache) hears of it here.
    Q_EMIT identityStored(transaction.toUserId);
    return QString();
}

// Writes an administrator's edit of an existing identity and announces it. The user must already
// exist, the username must be non-empty and not held by another user id, and the stored public key
// is kept whatever key the caller passes. For the founder, a passed key that does not match the
// pinned one refuses the whole edit.
bool BlockchainStorage::updateIdentity(
    const GlobalIdentity& identity, const QString& adminUserId, const QString& reason)
{
    if (!m_initialized || identity.userId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot update identity: not initialized or invalid userId";
        return false;
    }
    if (refusesFounderKey(identity.userId, identity.publicKey)) {
        return false;
    }
    qDebug() << "[BlockchainStorage] Admin" << adminUserId << "updating identity:" << identity.userId
             << "username:" << identity.username << "display name:" << identity.displayName
             << "reputation:" << identity.reputationScore << "verified:" << identity.isVerified
             << "banned:" << identity.isBanned;
    if (!reason.isEmpty()) {
        qDebug() << "[BlockchainStorage] Update reason:" << reason;
    }
    if (!checkAdministrator(adminUserId, QStringLiteral("update"))) {
        return false;
    }

    // Both reads happen under one lock, so the row and the holder of the username belong to the
    // same state. The holder is looked up only for a user that exists.
    GlobalIdentity stored;
    QString usernameHolder;
    {
        QMutexLocker locker(&m_databaseMutex);
        stored = readIdentityRowLocked(identity.userId);
        if (!stored.userId.isEmpty()) {
            usernameHolder = usernameHolderLocked(identity.username, identity.userId);
        }
    }
    if (stored.userId.isEmpty()) {
        qWarning() << "[BlockchainStorage] No rows updated - user may not exist:" << identity.userId;
        return false;
    }
    // The holder lookup is given the user's own id as well, so that an edit which keeps the
    // current username is not taken for a clash. Unlike the refusals above, this one is also
    // reported through databaseError.
    if (identity.username.isEmpty() || !usernameHolder.isEmpty()) {
        const QString error = identity.username.isEmpty()
            ? QStringLiteral("Username must not be empty")
            : QStringLiteral("Username '%1' already exists with different user_id").arg(identity.username);
        qWarning() << "[BlockchainStorage] Failed to update identity:" << error;
        Q_EMIT databaseError(QStringLiteral("update_identity"), error);
        return false;
    }

    // The key a user signs with comes from the ledger's registration; an edit never changes it.
    GlobalIdentity edited = identity;
    edited.publicKey = stored.publicKey;

    // Inserting a key that already exists replaces its value, so these three fields carry the
    // edited values whatever toJson wrote under the same names.
    QJsonObject updatedFields = edited.toJson();
    updatedFields.insert(QStringLiteral("isBanned"), edited.isBanned);
    updatedFields.insert(QStringLiteral("username"), edited.username);
    updatedFields.insert(QStringLiteral("reputationScore"), edited.reputationScore);
    QJsonObject data;
    data.insert(QStringLiteral("action"), QStringLiteral("edit"));
    data.insert(QStringLiteral("adminId"), adminUserId);
    data.insert(QStringLiteral("reason"), reason);
    data.insert(QStringLiteral("updatedFields"), updatedFields);
    const Transaction transaction
        = signedAdministrativeTransaction(ZirovaBlockchain::UserUpdate, adminUserId, edited.userId, data);
    if (transaction.signature.isEmpty()) {
        qWarning() << "[BlockchainStorage] Failed to sign admin update transaction";
        return false;
    }
    const QString errorText = commitAdministrativeChange(transaction, [this, &edited](QString* rowError) {
        int rowsChanged = 0;
        if (!updateIdentityRowLocked(edited, &rowsChanged, rowError)) {
            return false;
        }
        qDebug() << "[BlockchainStorage] SQL UPDATE executed, rows affected:" << rowsChanged;
        // The mutex was released after the first read, so the user may have disappeared since.
        // Treating zero changed rows as failure keeps a transaction from being stored for an edit
        // that touched nothing.
        if (rowsChanged <= 0) {
            *rowError = QStringLiteral("No rows updated - user may not exist: %1").arg(edited.userId);
            return false;
        }
        return true;
    });
    if (!errorText.isEmpty()) {
        qWarning() << "[BlockchainStorage] Failed to update identity:" << errorText;
        Q_EMIT databaseError(QStringLiteral("update_identity"), errorText);
        return false;
    }

    // The edit is already committed here, so a store without a network manager still reports
    // success. Otherwise two messages are queued: the signed transaction itself and the shorter
    // identity gossip.
    if (m_networkManager) {
        qDebug() << "[BlockchainStorage] Broadcasting signed UserUpdate transaction"
                 << transaction.transactionId;
        QJsonObject message;
        message.insert(QStringLiteral("type"), QStringLiteral("transaction"));
        message.insert(QStringLiteral("transaction"), transactionToJson(transaction));
        queueBroadcast(message);
        broadcastIdentityUpdate(edited, adminUserId, reason);
    }
    qDebug() << "[BlockchainStorage] Identity updated successfully:" << edited.userId;
    return true;
}

// Removes an identity row and records the removal as a UserUpdate with action "delete". The
// founder is refused before any rights are checked, and an unknown user is refused before anything
// is signed.
bool BlockchainStorage::deleteIdentity(
    const QString& userId, const QString& adminUserId, const QString& reason)
{
    if (!m_initialized || userId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot delete identity: not initialized or invalid userId";
        return false;
    }
    qDebug() << "[BlockchainStorage] Admin" << adminUserId << "deleting identity:" << userId;
    qDebug() << "[BlockchainStorage] Deletion reason:" << reason;
    if (userId == FirstAdminConfig::founderUserId()) {
        qWarning() << "[BlockchainStorage] Refusing to delete the founder identity";
        return false;
    }
    if (!checkAdministrator(adminUserId, QStringLiteral("deletion"))) {
        return false;
    }
    const GlobalIdentity stored = getIdentity(userId);
    if (stored.userId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Identity not found:" << userId;
        return false;
    }

    QJsonObject data;
    data.insert(QStringLiteral("action"), QStringLiteral("delete"));
    data.insert(QStringLiteral("adminId"), adminUserId);
    data.insert(QStringLiteral("reason"), reason);
    // The identity is copied into the transaction before its row is deleted, so the ledger entry
    // still shows who was removed.
    data.insert(QStringLiteral("deletedUser"), stored.toJson());
    const Transaction transaction
        = signedAdministrativeTransaction(ZirovaBlockchain::UserUpdate, adminUserId, userId, data);
    if (transaction.signature.isEmpty()) {
        qWarning() << "[BlockchainStorage] Failed to sign admin deletion transaction";
        return false;
    }
    // Capturing userId by reference works because the callback is run before
    // commitAdministrativeChange returns.
    const QString errorText = commitAdministrativeChange(transaction,
        [this, &userId](QString* rowError) { return deleteIdentityRowLocked(userId, rowError); });
    if (!errorText.isEmpty()) {
        qWarning() << "[BlockchainStorage] Failed to delete identity:" << errorText;
        Q_EMIT databaseError(QStringLiteral("delete_identity"), errorText);
        return false;
    }
    qDebug() << "[BlockchainStorage] Identity deleted successfully:" << userId;
    return true;
}

bool BlockchainStorage::banUser(const QString& userId, const QString& adminUserId, const QString& reason)
{
    return changeBan(userId, adminUserId, reason, true);
}

bool BlockchainStorage::unbanUser(const QString& userId, const QString& adminUserId, const QString& reason)
{
    return changeBan(userId, adminUserId, reason, false);
}

// Shared body of banUser and unbanUser. The ban flag selects the transaction type, the stored
// values and the error name; the founder is refused in both directions.
bool BlockchainStorage::changeBan(
    const QString& userId, const QString& adminUserId, const QString& reason, bool ban)
{
    // The verb is more than log text: it is also the operation name given to checkAdministrator
    // and the action stored in the transaction, so changing it would change the signed text of an
    // unban.
    const QString verb = ban ? QStringLiteral("ban") : QStringLiteral("unban");
    if (!m_initialized || userId.isEmpty()) {
        qWarning().noquote() << QStringLiteral(
            "[BlockchainStorage] Cannot %1 user: not initialized or invalid userId")
                                    .arg(verb);
        return false;
    }
    qDebug() << "[BlockchainStorage] Admin" << adminUserId << (ban ? "banning user:" : "unbanning user:")
             << userId;
    qDebug() << (ban ? "[BlockchainStorage] Ban reason:" : "[BlockchainStorage] Unban reason:") << reason;
    if (userId == FirstAdminConfig::founderUserId()) {
        qWarning().noquote()
            << QStringLiteral("[BlockchainStorage] Refusing to %1 the founder identity").arg(verb);
        return false;
    }
    if (!checkAdministrator(adminUserId, verb)) {
        return false;
    }
    if (getIdentity(userId).userId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Identity not found:" << userId;
        return false;
    }

    QJsonObject data;
    data.insert(QStringLiteral("action"), verb);
    data.insert(QStringLiteral("adminId"), adminUserId);
    data.insert(QStringLiteral("reason"), reason);
    // A ban has its own transaction type, while an unban travels as a UserUpdate told apart by its
    // action. The type also decides which text gets signed.
    const Transaction transaction = signedAdministrativeTransaction(
        ban ? ZirovaBlockchain::GlobalBan : ZirovaBlockchain::UserUpdate, adminUserId, userId, data);
    if (transaction.signature.isEmpty()) {
        qWarning().noquote()
            << QStringLiteral("[BlockchainStorage] Failed to sign admin %1 transaction").arg(verb);
        return false;
    }
    // The ban flag, its reason and the data JSON's copy of the reason change together.
    const QString errorText = commitAdministrativeChange(transaction, [&](QString* rowError) {
        // The row is read again under the mutex instead of reusing the earlier lookup, so edits
        // made in between are kept and only the ban fields are altered.
        GlobalIdentity row = readIdentityRowLocked(userId);
        if (row.userId.isEmpty()) {
            *rowError = QStringLiteral("identity no longer stored");
            return false;
        }
        row.isBanned = ban;
        // Lifting a ban clears the stored reason; the reason given for the unban is kept in the
        // transaction data.
        row.banReason = ban ? reason : QString();
        int rowsChanged = 0;
        // Zero changed rows counts as failure and rolls back. The row error may still be empty
        // then, in which case commitAdministrativeChange supplies the text.
        return updateIdentityRowLocked(row, &rowsChanged, rowError) && rowsChanged > 0;
    });
    if (!errorText.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[BlockchainStorage] Failed to %1 user:").arg(verb)
                             << errorText;
        Q_EMIT databaseError(ban ? QStringLiteral("ban_user") : QStringLiteral("unban_user"), errorText);
        return false;
    }
    qDebug().noquote() << (ban ? QStringLiteral("[BlockchainStorage] User banned successfully:")
                               : QStringLiteral("[BlockchainStorage] User unbanned successfully:"))
                       << userId;
    return true;
}

// Queues gossip with the user's standing: the administrator, verified and banned flags and the
// reputation score. The reason is accepted but not sent. updateIdentity calls this after its
// commit, so the values describe a stored edit.
void BlockchainStorage::broadcastIdentityUpdate(
    const GlobalIdentity& identity, const QString& adminUserId, const QString& reason)
{
    Q_UNUSED(reason)
    if (!m_networkManager) {
        qWarning() << "[BlockchainStorage] Cannot broadcast identity update - network manager not available";
        return;
    }
    // Keeps the log short: "abcdefghijkl" is shown as "abcdefgh...". The dots are added to ids of
    // eight characters or fewer too.
    const QString shortId = identity.userId.left(8) + QStringLiteral("...");
    qDebug() << "[BlockchainStorage] Broadcasting identity update for" << shortId;

    QJsonObject updatedData;
    updatedData.insert(QStringLiteral("isZirovaNetAdmin"), identity.isZirovaNetAdmin);
    updatedData.insert(QStringLiteral("isVerified"), identity.isVerified);
    updatedData.insert(QStringLiteral("isBanned"), identity.isBanned);
    updatedData.insert(QStringLiteral("reputationScore"), identity.reputationScore);
    QJsonObject message = identityUpdateMessage(
        identity.userId, QStringLiteral("identity_changed"), adminUserId, updatedData);
    // The message names adminUserId, so the local key may sign only if it is that user's ledger
    // key. If it is not, or there is no crypto manager, the message is queued as built.
    if (m_cryptoManager
        && samePublicKey(getIdentity(adminUserId).publicKey, m_localValidatorKeyPair.publicKey.toUtf8())) {
        message = SignedMessage::sign(message, *m_cryptoManager, m_localValidatorKeyPair);
    }
    queueBroadcast(message);
    qDebug() << "[BlockchainStorage] Identity update broadcast sent for" << shortId;
}

// Queues gossip in which the user speaks for themselves: the same id is passed as both the subject
// and adminId. Ban state and reputation are left out of this message.
void BlockchainStorage::broadcastCredentialSync(const GlobalIdentity& identity)
{
    if (!m_networkManager) {
        qWarning() << "[BlockchainStorage] Cannot broadcast credential sync - network manager not available";
        return;
    }
    qDebug() << "[BlockchainStorage] Broadcasting credential sync for" << identity.userId
             << identity.username;
    // Password material never travels: only the display name and the two flags.
    QJsonObject updatedData;
    updatedData.insert(QStringLiteral("displayName"), identity.displayName);
    updatedData.insert(QStringLiteral("isZirovaNetAdmin"), identity.isZirovaNetAdmin);
    updatedData.insert(QStringLiteral("isVerified"), identity.isVerified);
    QJsonObject message = identityUpdateMessage(
        identity.userId, QStringLiteral("credential_sync"), identity.userId, updatedData);
    // Added before signing, so that the reason is part of the object handed to the signer.
    message.insert(QStringLiteral("reason"), QStringLiteral("credential_sync_from_login"));
    // The key compared here is the user's own, read from the store and not taken from the identity
    // passed in, so a node holding a different key does not sign in that user's name.
    if (m_cryptoManager
        && samePublicKey(
            getIdentity(identity.userId).publicKey, m_localValidatorKeyPair.publicKey.toUtf8())) {
        message = SignedMessage::sign(message, *m_cryptoManager, m_localValidatorKeyPair);
    }
    queueBroadcast(message);
    qDebug() << "[BlockchainStorage] Credential sync broadcast sent for" << identity.userId;
}
