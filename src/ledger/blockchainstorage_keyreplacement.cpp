// Key replacements after a password reset: which of them count, in ledger order, and the key
// each account signs with at a place in the ledger.
//
// Everything here is judged from the ledger up to the place alone, so that every node that
// holds the same blocks gives the same verdict: never from this node's validators table (which
// messages and the console fill, differently on each node) and never from its pending rows.

#include "ledger/blockchainstorage.h"

#include "core/blockchainvalidator.h"
#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/adminsignedmessage.h"
#include "ledger/preparedquery.h"
#include "ledger/transactiontype.h"
#include "ledger/zirovablock.h"

#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlQuery>

#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

// An administrator's key may itself come from a replacement approved by another: followed this
// far back, and no further.
constexpr int MaximumKeyDepth = 8;

} // namespace

QList<BlockchainStorage::PlacedTransaction> BlockchainStorage::keyReplacementsLocked(const QString& userId)
{
    static const QString statement
        = QStringLiteral("SELECT t.data, %1 FROM %2 WHERE t.type = %3 AND t.target_user_id = ?")
              .arg(LedgerPosition::columns(), LedgerPosition::fromClause())
              .arg(int(ZirovaBlockchain::AccountKeyReplacement));
    PreparedQuery query(preparedStatements(), database(), statement);
    query->addBindValue(userId);
    return placedTransactions(query.query(), "[BlockchainStorage] Failed to read key replacements:");
}

bool BlockchainStorage::hasKeyReplacementsLocked(const QString& userId)
{
    if (!m_keyReplacedUsers) {
        QSet<QString> users;
        QSqlQuery query(database());
        if (query.exec(QStringLiteral("SELECT DISTINCT target_user_id FROM transactions WHERE type = %1")
                           .arg(int(ZirovaBlockchain::AccountKeyReplacement)))) {
            while (query.next()) {
                users.insert(query.value(0).toString());
            }
        }
        m_keyReplacedUsers = users;
    }
    return m_keyReplacedUsers->contains(userId);
}

QString BlockchainStorage::keyReplacementRefusalLocked(
    const Transaction& transaction, const LedgerPosition& position, int depth)
{
    // Only a verdict worked out from the top is kept and reused: one cut short by the depth
    // bound below would otherwise make the answer depend on what this node judged before.
    const bool settled = depth == 0 && !position.isPending() && position.blockTimeMs == 0;
    if (settled) {
        if (const std::optional<QString> kept
            = m_keyReplacementVerdicts.lookup(transaction.transactionId, position.blockNumber)) {
            return *kept;
        }
    }
    const QString refusal = judgeKeyReplacementLocked(transaction, position, depth);
    if (settled) {
        m_keyReplacementVerdicts.remember(transaction.transactionId, position.blockNumber, refusal);
    }
    return refusal;
}

QString BlockchainStorage::judgeKeyReplacementLocked(
    const Transaction& transaction, const LedgerPosition& position, int depth)
{
    const QString refusal = AccountKeyReplacement::refusalOf(transaction);
    if (!refusal.isEmpty()) {
        return refusal;
    }
    if (depth > MaximumKeyDepth) {
        return QStringLiteral("The approving administrator's key cannot be traced back far enough.");
    }
    const QJsonObject approval = AccountKeyReplacement::approvalOf(transaction);
    const QString adminId = approval.value(QLatin1String("adminId")).toString();
    // Judged by the time of the block that carries it, the same on every node whatever their
    // clocks say; while pending, by the earliest time a block could still carry it.
    const qint64 placeTimeMs = timeOfPlaceLocked(transaction, position);
    if (placeTimeMs > AccountKeyReplacement::expiryOf(transaction) * 1000) {
        return QStringLiteral("The reset approval had expired where the key replacement stands.");
    }
    if (!isAdministratorAtLocked(adminId, position)) {
        return QStringLiteral("The reset was approved by someone who was no network administrator there.");
    }
    // One administrator taking over another's account (or a validator's) would take the
    // rights with it: such an account's key is replaced only with the founder's approval.
    if (adminId != FirstAdminConfig::founderUserId()
        && (isAdministratorAtLocked(transaction.toUserId, position)
            || accountSignedBlockBeforeLocked(transaction.toUserId, position, depth + 1))) {
        return QStringLiteral(
            "The key of an administrator's or validator's account can be replaced only with the founder's approval.");
    }
    const QString adminKey = publicKeyAtLocked(adminId, position, depth + 1);
    if (!m_cryptoManager || adminKey.isEmpty() || !AdminSignedMessage::verify(approval, *m_cryptoManager, adminKey)) {
        return QStringLiteral("The reset approval is not signed by the administrator it names.");
    }
    // A token gives one new key: the first replacement in ledger order that counts takes it.
    const QString tokenHash = approval.value(QLatin1String("token_hash")).toString();
    for (const PlacedTransaction& earlier : keyReplacementsLocked(transaction.toUserId)) {
        if (!(earlier.position < position)) {
            break;
        }
        if (earlier.transaction.transactionId != transaction.transactionId
            && AccountKeyReplacement::approvalOf(earlier.transaction).value(QLatin1String("token_hash")).toString()
                == tokenHash
            && keyReplacementRefusalLocked(earlier.transaction, earlier.position, depth + 1).isEmpty()) {
            return QStringLiteral("The reset token has given the account a new key already.");
        }
    }
    return QString();
}

qint64 BlockchainStorage::timeOfPlaceLocked(const Transaction& transaction, const LedgerPosition& position)
{
    if (position.isPending()) {
        // No block can carry it earlier than now: one that has waited past its approval's
        // expiry counts nowhere any more, whatever time it claims.
        return std::max(transaction.timestamp.toMSecsSinceEpoch(), Clock::system().nowMs());
    }
    if (position.blockTimeMs > 0) {
        return position.blockTimeMs;
    }
    PreparedQuery query(
        preparedStatements(), database(), QStringLiteral("SELECT timestamp FROM blocks WHERE number = ?"));
    query->addBindValue(position.blockNumber);
    if (query->exec() && query->next()) {
        return query->value(0).toLongLong();
    }
    // A block this store does not hold: its transaction's own time is the best left.
    return transaction.timestamp.toMSecsSinceEpoch();
}

bool BlockchainStorage::accountSignedBlockBeforeLocked(const QString& userId, const LedgerPosition& position, int depth)
{
    // Whether the account served as a block maker before the place, as the blocks themselves
    // show it: a block cut by an administrator before any validator served names the user,
    // and a validator's block verifies under a key the account held. Each block maker's first
    // and last block there is checked, which finds an account that a validator's key was
    // moved to or from once. The validators table is not asked: nodes fill it from messages
    // and hear of a validator at different times, or never.
    QList<qint64> otherMakersBlocks;
    {
        PreparedQuery makers(preparedStatements(), database(),
            QStringLiteral("SELECT creator_id, MIN(number), MAX(number) FROM blocks WHERE number < ? GROUP BY creator_id"));
        makers->addBindValue(position.blockNumber);
        if (!makers->exec()) {
            return false;
        }
        while (makers->next()) {
            if (makers->value(0).toString() == userId) {
                return true;
            }
            const qint64 firstBlock = makers->value(1).toLongLong();
            const qint64 lastBlock = makers->value(2).toLongLong();
            otherMakersBlocks.append(firstBlock);
            if (lastBlock != firstBlock) {
                otherMakersBlocks.append(lastBlock);
            }
        }
    }
    if (otherMakersBlocks.isEmpty() || !m_blockValidator) {
        return false;
    }
    const QStringList keys = keysHeldBeforeLocked(userId, position, depth);
    if (keys.isEmpty()) {
        return false;
    }
    for (const qint64 number : std::as_const(otherMakersBlocks)) {
        PreparedQuery stored(
            preparedStatements(), database(), QStringLiteral("SELECT data FROM blocks WHERE number = ? LIMIT 1"));
        stored->addBindValue(number);
        if (!stored->exec() || !stored->next()) {
            continue;
        }
        const QJsonDocument document = QJsonDocument::fromJson(stored->value(0).toByteArray());
        stored->finish();
        const std::unique_ptr<ZirovaBlock> block(document.isObject() ? blockFromJson(document.object()) : nullptr);
        if (!block) {
            continue;
        }
        const QJsonObject header = block->header().toJson();
        for (const QString& key : keys) {
            if (m_blockValidator->validateBlockSignature(header, key)) {
                return true;
            }
        }
    }
    return false;
}

QStringList BlockchainStorage::keysHeldBeforeLocked(const QString& userId, const LedgerPosition& position, int depth)
{
    // The first registration in ledger order that makes the user brings the first key; each
    // replacement that counts after it brings the next.
    QStringList keys;
    for (const PlacedTransaction& registration : ledgerRegistrationsLocked(userId)) {
        if (identityFromRegistration(registration.transaction).userId.isEmpty()) {
            continue;
        }
        if (registration.position < position) {
            keys.append(publicKeyPemOf(registration.transaction.data.value(QLatin1String("publicKey")).toString()));
        }
        break;
    }
    if (keys.isEmpty() || !hasKeyReplacementsLocked(userId)) {
        return keys;
    }
    for (const PlacedTransaction& replacement : keyReplacementsLocked(userId)) {
        if (!(replacement.position < position)) {
            break;
        }
        if (keyReplacementRefusalLocked(replacement.transaction, replacement.position, depth).isEmpty()) {
            keys.append(publicKeyPemOf(AccountKeyReplacement::publicKeyOf(replacement.transaction)));
        }
    }
    return keys;
}

QString BlockchainStorage::publicKeyAtLocked(const QString& userId, const LedgerPosition& position, int depth)
{
    if (userId == FirstAdminConfig::founderUserId()) {
        return FirstAdminConfig::founderPublicKeyPem();
    }
    const QStringList keys = keysHeldBeforeLocked(userId, position, depth);
    if (!keys.isEmpty()) {
        return keys.last();
    }
    // Not registered before the place: the key a later registration brings, or that of a row
    // no registration made (kept from before the ledger held them).
    const FirstRegistration first = firstRegistrationOf(ledgerRegistrationsLocked(userId));
    return publicKeyPemOf(first.found ? first.publicKey : QString::fromUtf8(readIdentityRowLocked(userId).publicKey));
}

QString BlockchainStorage::keyReplacementRefusal(const Transaction& transaction)
{
    // The block that takes it will be later than now: an approval already past is refused here.
    if (AccountKeyReplacement::expiryOf(transaction) < Clock::system().nowSecs()) {
        return QStringLiteral("The reset token has expired.");
    }
    QMutexLocker locker(&m_databaseMutex);
    return keyReplacementRefusalLocked(transaction,
        LedgerPosition::pending(transaction.timestamp.toMSecsSinceEpoch(), transaction.transactionId));
}

QString BlockchainStorage::ledgerPublicKey(const QString& userId)
{
    QMutexLocker locker(&m_databaseMutex);
    return publicKeyAtLocked(userId, LedgerPosition::chainEnd());
}

bool BlockchainStorage::ledgerEverBoundKey(const QString& userId, const QString& publicKey)
{
    const QString wanted = publicKeyPemOf(publicKey).trimmed();
    if (wanted.isEmpty()) {
        return false;
    }
    QMutexLocker locker(&m_databaseMutex);
    const QStringList keys = keysHeldBeforeLocked(userId, LedgerPosition::end(), 0);
    return std::any_of(keys.cbegin(), keys.cend(), [&wanted](const QString& key) { return key.trimmed() == wanted; });
}

bool BlockchainStorage::keyReplacementNeedsFounder(const QString& userId)
{
    // As a replacement made now would be judged: after everything this node holds.
    QMutexLocker locker(&m_databaseMutex);
    const LedgerPosition now = LedgerPosition::end();
    return isAdministratorAtLocked(userId, now) || accountSignedBlockBeforeLocked(userId, now, 0);
}

void BlockchainStorage::withdrawLapsedKeyReplacements()
{
    // A replacement no block can carry any more (its approval expired, or the ledger has come
    // to refuse it) would keep the account's identity row on a key no other node takes, and a
    // node holding it could cut blocks with that key that every other node refuses. It leaves
    // the pool and the table on every node that holds it, and the row goes back to the
    // ledger's key; a block that carried it before it lapsed still brings it back.
    struct Lapsed
    {
        QString userId;
        QString transactionId;
        QString reason;
    };
    QList<Lapsed> lapsed;
    StoreNotifications recomputed;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        if (!db.isOpen()) {
            return;
        }
        static const QString statement = QStringLiteral(
            "SELECT t.data, %1 FROM %2 WHERE t.type = %3 AND (t.block_hash IS NULL OR t.block_hash = '')")
                                             .arg(LedgerPosition::columns(), LedgerPosition::fromClause())
                                             .arg(int(ZirovaBlockchain::AccountKeyReplacement));
        QList<PlacedTransaction> pending;
        {
            PreparedQuery query(preparedStatements(), db, statement);
            pending = placedTransactions(query.query(), "[BlockchainStorage] Failed to read pending key replacements:");
        }
        QList<Transaction> withdrawn;
        for (const PlacedTransaction& placed : std::as_const(pending)) {
            const Transaction& transaction = placed.transaction;
            const QString refusal = keyReplacementRefusalLocked(transaction,
                LedgerPosition::pending(transaction.timestamp.toMSecsSinceEpoch(), transaction.transactionId));
            if (refusal.isEmpty()) {
                continue;
            }
            if (!withdrawPendingRowLocked(transaction.transactionId)) {
                continue;
            }
            withdrawn.append(transaction);
            lapsed.append(Lapsed { transaction.toUserId, transaction.transactionId, refusal });
        }
        if (withdrawn.isEmpty()) {
            return;
        }
        m_identityCache.clear();
        recomputeDerivedRowsLocked(withdrawn, recomputed.identityUserIds);
    }
    QStringList ids;
    for (const Lapsed& entry : std::as_const(lapsed)) {
        ids.append(entry.transactionId);
    }
    forgetPooledTransactions(ids);
    applyNotifications(recomputed);
    for (const Lapsed& entry : std::as_const(lapsed)) {
        qWarning().noquote() << "[BlockchainStorage] Withdrew key replacement" << entry.transactionId << "for"
                             << entry.userId << "- no block can carry it any more:" << entry.reason;
        Q_EMIT keyReplacementWithdrawn(entry.userId, entry.transactionId, entry.reason);
    }
}
