// Key replacements after a password reset: which of them count, in ledger order, and the key
// each account signs with at a place in the ledger.

#include "ledger/blockchainstorage.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/adminsignedmessage.h"
#include "ledger/preparedquery.h"
#include "ledger/transactiontype.h"

#include <QMutexLocker>
#include <QSqlQuery>

using ZirovaBlockchain::Transaction;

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
    const QString refusal = AccountKeyReplacement::refusalOf(transaction);
    if (!refusal.isEmpty()) {
        return refusal;
    }
    if (depth > MaximumKeyDepth) {
        return QStringLiteral("The approving administrator's key cannot be traced back far enough.");
    }
    const QJsonObject approval = AccountKeyReplacement::approvalOf(transaction);
    const QString adminId = approval.value(QLatin1String("adminId")).toString();
    // Judged by the time of the block that carries it (its own claimed time while pending,
    // which the pool bounds), the same on every node whatever their clocks say.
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
        && (isAdministratorAtLocked(transaction.toUserId, position) || isValidatorAccountLocked(transaction.toUserId))) {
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
        return transaction.timestamp.toMSecsSinceEpoch();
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

bool BlockchainStorage::isValidatorAccountLocked(const QString& userId)
{
    // Any entry, whatever its status: a validator set aside may be taken back into service.
    PreparedQuery query(
        preparedStatements(), database(), QStringLiteral("SELECT 1 FROM validators WHERE user_id = ? LIMIT 1"));
    query->addBindValue(userId);
    return query->exec() && query->next();
}

QString BlockchainStorage::publicKeyAtLocked(const QString& userId, const LedgerPosition& position, int depth)
{
    if (userId == FirstAdminConfig::founderUserId()) {
        return FirstAdminConfig::founderPublicKeyPem();
    }
    const FirstRegistration first = firstRegistrationOf(ledgerRegistrationsLocked(userId));
    QString key = first.found ? publicKeyPemOf(first.publicKey)
                              : QString::fromUtf8(readIdentityRowLocked(userId).publicKey);
    if (!hasKeyReplacementsLocked(userId)) {
        return publicKeyPemOf(key);
    }
    for (const PlacedTransaction& replacement : keyReplacementsLocked(userId)) {
        if (!(replacement.position < position)) {
            break;
        }
        if (keyReplacementRefusalLocked(replacement.transaction, replacement.position, depth).isEmpty()) {
            key = AccountKeyReplacement::publicKeyOf(replacement.transaction);
        }
    }
    return publicKeyPemOf(key);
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
