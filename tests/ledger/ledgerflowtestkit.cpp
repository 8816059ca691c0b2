/*
 * Makes ready-to-use identities, validators, signed transactions and signed blocks for ledger
 * tests, and reads or changes a store's file behind the store's back. A short name ties everything
 * together: it selects both the fixed user id and the fixture key pair, so an identity, a
 * transaction and a block made for the same name agree. Transactions are assembled in a strict
 * order of time, id and signature, because the later steps use the earlier ones. The SQL helpers
 * open a separate connection to the store's file for each call.
 */
#include "ledgerflowtestkit.h"

#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/merkleroot.h"
#include "ledger/transactionsigning.h"
#include "ledger/validator.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>

using ZirovaBlockchain::Transaction;

namespace {

// Grows by one for each transaction made without an explicit time and never goes back during the
// process. Three made within the same millisecond T, starting from zero, are dated T+1, T+2 and
// T+3, so they run slightly ahead of the clock.
qint64 s_timeOffset = 0;

// Runs a callback on a short-lived connection of its own to the store's file.
template<typename Callback> auto withConnection(const BlockchainStorage& store, Callback callback)
{
    const QString name = QStringLiteral("kit_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // This value is returned unchanged when the file does not open: 0 for scalar() and false for
    // execute().
    decltype(callback(std::declval<QSqlDatabase&>())) result {};
    {
        // The handle has to be gone before removeDatabase() below, hence the inner scope; the
        // callback's query ends with the callback.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(store.databasePath());
        if (db.open()) {
            result = callback(db);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

} // namespace

QString LedgerFlowTestKit::userIdOf(const QString& name)
{
    if (name == QLatin1String("founder_test")) {
        return LedgerTestFixture::fixtureFounderUserId();
    }
    if (name == QLatin1String("alice")) {
        return QStringLiteral("a1a1a1a1a1a1a1a1");
    }
    if (name == QLatin1String("bob")) {
        return QStringLiteral("b0b0b0b0b0b0b0b0");
    }
    if (name == QLatin1String("erin")) {
        return QStringLiteral("e0e0e0e0e0e0e0e0");
    }
    // Every other name shares this id, so a test that needs two distinct further users has to add
    // a branch for one of them.
    return QStringLiteral("c0c0c0c0c0c0c0c0");
}

GlobalIdentity LedgerFlowTestKit::identityOf(const QString& name)
{
    GlobalIdentity identity;
    identity.userId = userIdOf(name);
    // The founder's key is filed under founder_test while the username is testfounder; for the
    // other names the two are the same.
    identity.username = name == QLatin1String("founder_test") ? QStringLiteral("testfounder") : name;
    identity.displayName = identity.username;
    identity.publicKey = LedgerTestFixture::fixtureKeyPair(name).publicKey.toUtf8();
    identity.registrationTimestamp = QDateTime::currentMSecsSinceEpoch();
    identity.lastSeen = identity.registrationTimestamp;
    return identity;
}

bool LedgerFlowTestKit::registerIdentity(BlockchainStorage& store, const QString& name)
{
    return store.storeIdentity(identityOf(name));
}

// Returns the new validator's id, such as "validator-alice", or an empty string if the store
// refuses it. Callers pass that id on to signedBlock().
QString LedgerFlowTestKit::registerActiveValidator(BlockchainStorage& store, const QString& name)
{
    const ZirovaCrypto::KeyPair keyPair = LedgerTestFixture::fixtureKeyPair(name);
    Validator validator;
    validator.validatorId = QStringLiteral("validator-") + name;
    validator.userId = userIdOf(name);
    validator.publicKey = keyPair.publicKey;
    validator.keyId = keyPair.keyId;
    validator.status = Validator::StatusActive;
    // Validator times are in seconds, unlike the milliseconds used for identities above.
    validator.createdAt = QDateTime::currentSecsSinceEpoch();
    validator.activatedAt = validator.createdAt;
    return store.storeValidator(validator, LedgerTestFixture::fixtureFounderUserId()) ? validator.validatorId
                                                                                      : QString();
}

QString LedgerFlowTestKit::signatureFor(
    ZirovaCrypto::CryptoManager& crypto, const QString& signer, const QString& text)
{
    const ZirovaCrypto::DigitalSignature signature
        = crypto.signString(text, LedgerTestFixture::fixtureKeyPair(signer));
    return QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
}

// For a transaction altered after it was made. It works on a copy and renews only the id; the
// signature stays as it was and still covers the old text.
Transaction LedgerFlowTestKit::withFreshId(Transaction transaction)
{
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}

Transaction LedgerFlowTestKit::signedTransaction(ZirovaCrypto::CryptoManager& crypto, const QString& signer,
    ZirovaBlockchain::TransactionType type, const QJsonObject& data, const QString& toUserId,
    const QDateTime& time)
{
    Transaction transaction(userIdOf(signer), type, data);
    transaction.toUserId = toUserId;
    // Distinct, strictly increasing times keep ids distinct and pool order predictable.
    transaction.timestamp = time.isValid()
        ? time.toUTC()
        : QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() + (++s_timeOffset), Qt::UTC);
    // This step works on the transaction's data, so it has to run before the id is calculated from
    // the content.
    if (ZirovaBlockchain::TransactionSigning::signsAdministrativeText(type)) {
        ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    }
    transaction.transactionId = transaction.calculateTransactionId();
    QString text;
    // The text to sign depends on the type. A registration signs its username and public key, so
    // the transaction id is no part of it.
    if (type == ZirovaBlockchain::UserRegistration) {
        text = QStringLiteral("registration_%1_%2")
                   .arg(data.value(QLatin1String("username")).toString(),
                       data.value(QLatin1String("publicKey")).toString());
    } else if (type == ZirovaBlockchain::UserUpdate
        && !data.value(QLatin1String("action")).toString().isEmpty()) {
        // With action "verify", sent by the founder to alice, the text is "admin_verify|", the
        // founder's id, "|a1a1a1a1a1a1a1a1|" and the transaction id, which must therefore be set
        // already. Passing all values to one arg() call keeps a percent sign in a value from being
        // taken for a placeholder.
        text = QStringLiteral("admin_%1|%2|%3|%4")
                   .arg(data.value(QLatin1String("action")).toString(), transaction.fromUserId, toUserId,
                       transaction.transactionId);
    } else {
        text = ZirovaBlockchain::TransactionSigning::administrativeText(transaction);
    }
    transaction.signature = signatureFor(crypto, signer, text);
    return transaction;
}

// Sender and recipient are the same user, as in a registration made for oneself.
Transaction LedgerFlowTestKit::registration(
    ZirovaCrypto::CryptoManager& crypto, const QString& name, const QDateTime& time)
{
    return signedTransaction(crypto, name, ZirovaBlockchain::UserRegistration,
        QJsonObject { { QStringLiteral("username"), name }, { QStringLiteral("displayName"), name },
            { QStringLiteral("publicKey"), LedgerTestFixture::fixtureKeyPair(name).publicKey } },
        userIdOf(name), time);
}

Transaction LedgerFlowTestKit::membership(
    ZirovaCrypto::CryptoManager& crypto, const QString& signer, const QString& communityId)
{
    // The member named in the data is the signer, so this is always somebody's own membership.
    return signedTransaction(crypto, signer, ZirovaBlockchain::CommunityMembership,
        QJsonObject { { QStringLiteral("communityId"), communityId },
            { QStringLiteral("userId"), userIdOf(signer) }, { QStringLiteral("role"), 1 } });
}

// The caller owns the returned block and has to delete it. The signer and the validator id are
// separate arguments, so a test can also sign with a key that is not the validator's.
ZirovaBlockchain::ZirovaBlock* LedgerFlowTestKit::signedBlock(ZirovaCrypto::CryptoManager& crypto,
    const QString& signer, const QString& validatorId, quint64 number, const QString& previousHash,
    const QList<Transaction>& transactions, const QDateTime& timestamp)
{
    QStringList ids;
    for (const Transaction& transaction : transactions) {
        ids.append(transaction.transactionId);
    }
    ZirovaBlockchain::BlockHeader header;
    header.previousHash = previousHash;
    // The root depends on the order of the ids, so it is computed from the same sequence that goes
    // into the block.
    header.merkleRoot = ZirovaBlockchain::computeMerkleRoot(ids);
    // As a validator dates it: now, and never before what it carries.
    header.timestamp = QDateTime::currentDateTimeUtc();
    // Generated transaction times can lie ahead of the clock. If it is 10:00:00.000 and a
    // transaction is dated 10:00:00.003, the block takes 10:00:00.003.
    for (const Transaction& transaction : transactions) {
        header.timestamp = std::max(header.timestamp, transaction.timestamp);
    }
    // An explicit time wins without any adjustment, so a test can date a block before its own
    // transactions.
    if (timestamp.isValid()) {
        header.timestamp = timestamp;
    }
    header.blockNumber = number;
    header.validatorId = validatorId;
    header.transactionCount = int(transactions.size());
    auto* block = new ZirovaBlockchain::ZirovaBlock(header, transactions);
    // The payload is taken from the header, so every header field has to be set before this point.
    const ZirovaCrypto::DigitalSignature signature = crypto.signString(
        QString::fromUtf8(header.signingPayload()), LedgerTestFixture::fixtureKeyPair(signer));
    block->finalizeBlock(validatorId, signature.signature);
    return block;
}

// The values are bound to the placeholders in order. A statement that fails or yields no row gives
// -1, while a NULL or text that is not a number converts to 0.
qint64 LedgerFlowTestKit::scalar(
    const BlockchainStorage& store, const QString& sql, const QVariantList& values)
{
    return withConnection(store, [&](QSqlDatabase& db) -> qint64 {
        QSqlQuery query(db);
        query.prepare(sql);
        for (const QVariant& value : values) {
            query.addBindValue(value);
        }
        if (!query.exec() || !query.next()) {
            return -1;
        }
        return query.value(0).toLongLong();
    });
}

// True means that the statement ran, not that it changed anything: an UPDATE matching no row also
// returns true.
bool LedgerFlowTestKit::execute(const BlockchainStorage& store, const QString& sql)
{
    return withConnection(store, [&](QSqlDatabase& db) -> bool {
        QSqlQuery query(db);
        return query.exec(sql);
    });
}
