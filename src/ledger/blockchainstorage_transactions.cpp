// The transaction side of the ledger store: the one write path into the transactions
// table, the checks that guard it, the store's transaction JSON, the transaction cache,
// the queries, and transactions sent by peers.

#include "ledger/blockchainstorage.h"
#include "ledger/writetransaction.h"
#include "ledger/jsonfields.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "core/firstadminconfig.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/privatekeymaterial.h"
#include "ledger/jsontextsize.h"
#include "ledger/ledgerlogging.h"
#include "ledger/parallelwork.h"
#include "ledger/preparedquery.h"
#include "ledger/preparedstatements.h"
#include "ledger/sqlitehandle.h"
#include "ledger/transaction.h"
#include "ledger/transactionrowinsert.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"
#include "platform/heappolicy.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <vector>

using ZirovaBlockchain::JsonFields;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::TransactionSigning;
using ZirovaBlockchain::TransactionType;

namespace {

constexpr int TransactionCacheCapacity = 1000;
// Text is held as UTF-16: two bytes a character, the data members once more as JSON (counted,
// not written out: this runs for every transaction a peer sends).
qsizetype heldBytes(const Transaction& transaction)
{
    const qsizetype characters = transaction.transactionId.size() + transaction.fromUserId.size()
        + transaction.toUserId.size() + transaction.signature.size();
    return 2 * characters + JsonTextSize::of(transaction.data);
}
constexpr int IncomingTransactionCapacity = 10000;
// Peers' transactions waiting for the next pass are bounded in bytes as well: 10,000 of the
// largest allowed would otherwise hold gigabytes.
constexpr qsizetype IncomingTransactionBytes = 32 * 1024 * 1024;
// No one connection may take more than a quarter of that room, so one peer's flood leaves
// space for the others'.
constexpr int IncomingPeerCapacity = IncomingTransactionCapacity / 4;
constexpr qsizetype IncomingPeerBytes = IncomingTransactionBytes / 4;
constexpr int IncomingBatchSize = 256;
// The heaps keep free memory for the next messages (HeapPolicy), on every thread that worked
// on them. Once this much of peers' data has passed through and the queue has stayed empty
// for a moment (a burst or a flood is over: giving pages back while it lasts would only
// fault them in again), or once this much waiting data expires, that memory goes back.
constexpr qsizetype IncomingBytesBeforeRelease = 8 * 1024 * 1024;
constexpr int QuietMsBeforeRelease = 1000;
constexpr qsizetype ExpiredBytesBeforeRelease = 1024 * 1024;

// A bare follow or favourite marker proves nothing: anyone could write one in any user's
// name. These kinds carry their sender's signature over the marker instead.
const ZirovaBlockchain::TransactionType s_followKinds[] = { ZirovaBlockchain::UserFollow,
    ZirovaBlockchain::UserUnfollow, ZirovaBlockchain::PageFavorite, ZirovaBlockchain::PageUnfavorite };

const char s_genesisMarkerPrefix[] = "GENESIS_";
const char s_genesisSender[] = "SYSTEM";
const char s_genesisRecipient[] = "NETWORK";

// PEM text from a public key as identities and registrations carry it: PEM text, Base64
// of PEM text, or Base64 of the DER bytes.
QString publicKeyPemFromText(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    if (trimmed.startsWith(QLatin1String("-----BEGIN"))) {
        return text;
    }
    const QByteArray decoded = QByteArray::fromBase64(trimmed.toLatin1());
    if (decoded.trimmed().startsWith("-----BEGIN")) {
        return QString::fromUtf8(decoded);
    }
    if (decoded.isEmpty()) {
        return QString();
    }
    QString pem = QStringLiteral("-----BEGIN PUBLIC KEY-----\n");
    const QString body = QString::fromLatin1(decoded.toBase64());
    for (qsizetype offset = 0; offset < body.size(); offset += 64) {
        pem += body.mid(offset, 64) + QLatin1Char('\n');
    }
    pem += QStringLiteral("-----END PUBLIC KEY-----\n");
    return pem;
}

QString publicKeyPemFromBytes(const QByteArray& bytes)
{
    // Peers' transactions come by the hundred from a few senders: the text of the key read
    // last is kept, so the store's thread does not decode the same key again for each one.
    thread_local QByteArray lastBytes;
    thread_local QString lastPem;
    if (bytes == lastBytes && !bytes.isEmpty()) {
        return lastPem;
    }
    lastPem = bytes.trimmed().startsWith("-----BEGIN")
        ? QString::fromUtf8(bytes)
        : publicKeyPemFromText(QString::fromLatin1(bytes.toBase64()));
    lastBytes = bytes;
    return lastPem;
}

// The text a transaction's signer signed, by kind.
QString signedTextFor(const Transaction& transaction, const QString& publicKeyPem)
{
    switch (transaction.transactionType) {
    case ZirovaBlockchain::UserRegistration:
        return QStringLiteral("registration_%1_%2")
            .arg(transaction.data.value(QLatin1String("username")).toString(), publicKeyPem);
    case ZirovaBlockchain::UserUpdate: {
        const QString action = transaction.data.value(QLatin1String("action")).toString();
        if (!action.isEmpty()) {
            return QStringLiteral("admin_%1|%2|%3|%4")
                .arg(action, transaction.fromUserId, transaction.toUserId, transaction.transactionId);
        }
        return TransactionSigning::profileUpdateText(transaction);
    }
    case ZirovaBlockchain::UserFollow:
    case ZirovaBlockchain::UserUnfollow:
    case ZirovaBlockchain::PageFavorite:
    case ZirovaBlockchain::PageUnfavorite:
        return TransactionSigning::followText(transaction);
    default:
        return TransactionSigning::administrativeText(transaction);
    }
}

// The administrative text names no time: without the data's own copy of the transaction
// time, one signature would fit the same data under any number of later times.
bool lacksBoundTime(const Transaction& transaction)
{
    if (!TransactionSigning::signsAdministrativeText(transaction.transactionType)
        || TransactionSigning::isTimeBound(transaction)) {
        return false;
    }
    qWarning() << "[BlockchainStorage] Transaction data does not carry the transaction's own time:"
               << transaction.transactionId;
    return true;
}

// Registrations, administrators' changes and bans: what identity rows and rights follow.
bool isIdentityTransaction(const Transaction& transaction)
{
    return transaction.transactionType == ZirovaBlockchain::UserRegistration
        || transaction.transactionType == ZirovaBlockchain::UserUpdate
        || transaction.transactionType == ZirovaBlockchain::GlobalBan
        || transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement;
}

// What the administrator rights of any user follow from: the administrators' changes and bans,
// and the founder's own registration (its row must hold the pinned key). A user's own profile
// update and another user's registration change no right.
bool mayChangeRights(const Transaction& transaction)
{
    switch (transaction.transactionType) {
    case ZirovaBlockchain::UserRegistration:
        return (transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId)
            == FirstAdminConfig::founderUserId();
    case ZirovaBlockchain::UserUpdate:
        return !transaction.data.value(QLatin1String("action")).toString().isEmpty();
    case ZirovaBlockchain::GlobalBan:
        return true;
    default:
        return false;
    }
}

bool isFounderSeedRegistration(const Transaction& transaction)
{
    const QString founderId = FirstAdminConfig::founderUserId();
    const QString registeredId
        = transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
    if (transaction.transactionType != ZirovaBlockchain::UserRegistration
        || transaction.fromUserId != founderId || registeredId != founderId
        || transaction.data.value(QLatin1String("username")).toString()
            != FirstAdminConfig::founderUsername()) {
        return false;
    }
    const QString key = publicKeyPemFromText(transaction.data.value(QLatin1String("publicKey")).toString());
    return FirstAdminConfig::verifyFounderIdentity(founderId, key.toUtf8());
}

// Which of these ids the transactions table holds, in one read for a batch (in pieces well
// within SQLite's limit on bound values), through SQLite's own calls: the ids go in as UTF-8
// text, with no value object for each. None when the table cannot be read: the insert still
// refuses a second row of one id.
QSet<QString> storedTransactionIds(
    PreparedStatements* statements, const QSqlDatabase& database, const QStringList& ids)
{
    constexpr qsizetype IdsPerQuery = 256;
    QSet<QString> stored;
    sqlite3* const connection = SqliteHandle::of(database);
    for (qsizetype offset = 0; connection && offset < ids.size(); offset += IdsPerQuery) {
        const QStringList part = ids.mid(offset, IdsPerQuery);
        // As many places as the next power of two, the last id standing in the spare ones: a
        // few texts serve every size of batch, and each is parsed once for the connection.
        qsizetype places = 1;
        while (places < part.size()) {
            places *= 2;
        }
        const QByteArray statement = "SELECT id FROM transactions WHERE id IN ("
            + PreparedQuery::bindMarks(places).toLatin1() + ')';
        QString errorText;
        sqlite3_stmt* query = statements ? statements->takeSqlite(connection, statement.constData(), &errorText)
                                         : PreparedStatements::prepareSqlite(connection, statement.constData(), &errorText);
        if (!query) {
            qWarning() << "[BlockchainStorage] Failed to look up stored transactions:" << errorText;
            continue;
        }
        QList<QByteArray> texts;
        texts.reserve(part.size());
        for (const QString& id : part) {
            texts.append(id.toUtf8());
        }
        for (qsizetype place = 0; place < places; ++place) {
            const QByteArray& text = texts.at(qMin(place, texts.size() - 1));
            sqlite3_bind_text(query, int(place + 1), text.constData(), int(text.size()), SQLITE_STATIC);
        }
        int stepped = SQLITE_ROW;
        while ((stepped = sqlite3_step(query)) == SQLITE_ROW) {
            stored.insert(QString::fromUtf8(
                reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), sqlite3_column_bytes(query, 0)));
        }
        if (stepped != SQLITE_DONE) {
            qWarning() << "[BlockchainStorage] Failed to look up stored transactions:"
                       << QString::fromUtf8(sqlite3_errmsg(connection));
        }
        if (statements) {
            statements->giveBackSqlite(statement.constData(), query);
        } else {
            sqlite3_finalize(query);
        }
    }
    return stored;
}

} // namespace

QString BlockchainStorage::publicKeyPemOf(const QString& text)
{
    return publicKeyPemFromText(text);
}

bool BlockchainStorage::storeTransaction(
    const Transaction& transaction, TransactionOrigin origin, const QString& blockHash)
{
    return storeTransactionImpl(transaction, origin, blockHash, true);
}

bool BlockchainStorage::storeTransactionImpl(
    const Transaction& transaction, TransactionOrigin origin, const QString& blockHash, bool lockDatabase)
{
    // Trusted writes may come while the store is still opening (the genesis block and the
    // starter database); everything else waits for a finished initialisation.
    if (!m_initialized && !(origin == Trusted && m_ledgerDatabase.isOpen())) {
        return false;
    }

    if (origin != Trusted && !admitChecked(transaction, checkTransaction(transaction), origin)) {
        return false;
    }
    // Every transaction stored without a block, pooled or not: a node that does not cut blocks
    // keeps what it stores as surely as one that does.
    if (origin != Trusted && blockHash.isEmpty() && !admitRights(transaction)) {
        return false;
    }

    // One line per transaction would flood the log when many arrive: only on request.
    const bool verbose = LedgerLogging::verbose();
    // A node that cuts blocks takes every transaction it keeps without a block as a candidate
    // for one: kept without pooling, it would wait for a restart, and a later transaction of
    // the same signer would go into a block without the one that makes its signer known.
    const bool pooled = origin == ValidateAndEnqueue
        || (origin == ValidateOnly && blockHash.isEmpty() && hasLocalValidatorKeyPair());
    if (pooled) {
        if (verbose) {
            qDebug() << "[BlockchainStorage] Adding transaction to pending queue:"
                     << transaction.transactionId;
        }
        // Pooled before its row is written: what the pool refuses for its signer's share is
        // not stored either.
        if (!addPendingTransaction(transaction)) {
            return false;
        }
    } else if (verbose) {
        qDebug().noquote() << QStringLiteral(
            "[BlockchainStorage] Storing transaction without enqueuing (origin=%1)")
                                  .arg(int(origin));
    }

    StoreNotifications notifications;
    QString errorText;
    bool attachFailed = false;
    bool written = false;
    {
        QMutexLocker locker(lockDatabase ? &m_databaseMutex : nullptr);
        // The row and what follows from it (community tables, identity effects) land as one
        // unit; a savepoint also nests inside a caller's own SQL transaction.
        WriteTransaction unit(QStringLiteral("store_transaction"));
        written = unit.begin(database(), &errorText)
            && writeTransactionRowLocked(transaction, blockHash, notifications, &errorText, &attachFailed);
        if (written) {
            written = unit.commit(&errorText);
        } else {
            unit.rollback();
        }
        if (!written) {
            notifications = StoreNotifications();
        }
    }

    if (!written) {
        qCritical() << "Failed to store transaction:" << errorText;
        Q_EMIT databaseError(QStringLiteral("store_transaction"), errorText);
        return false;
    }
    if (attachFailed) {
        qWarning() << "[BlockchainStorage] Failed to update transaction block hash"
                   << transaction.transactionId << errorText;
    }
    if (verbose && !notifications.transactionIds.isEmpty()) {
        qDebug() << "Transaction stored successfully:" << transaction.transactionId << "origin"
                 << int(origin);
    }

    if (lockDatabase) {
        noteCommittedWrites(1);
        applyNotifications(notifications);
    } else {
        // The caller still holds the database mutex: cache now (this thread owns the caches)
        // but let the signals go out once the caller has returned to the event loop.
        StoreNotifications cacheOnly;
        cacheOnly.cachedTransactions = notifications.cachedTransactions;
        applyNotifications(cacheOnly);
        notifications.cachedTransactions.clear();
        if (!notifications.transactionIds.isEmpty() || !notifications.identityUserIds.isEmpty()) {
            QMetaObject::invokeMethod(
                this, [this, notifications] { applyNotifications(notifications); }, Qt::QueuedConnection);
        }
    }
    return true;
}

bool BlockchainStorage::writeTransactionRowLocked(const Transaction& transaction, const QString& blockHash,
    StoreNotifications& notifications, QString* errorText, bool* attachFailed, TransactionRowInsert* rowInsert,
    const QByteArray* rowData, bool* rowChanged)
{
    if (rowChanged) {
        *rowChanged = false;
    }
    const QByteArray data = rowData ? *rowData : transaction.toCompactJson();
    QSqlDatabase db = database();
    // Most writes bring a new row: insert first, and touch a stored row only when one exists.
    std::optional<TransactionRowInsert> ownInsert;
    if (!rowInsert) {
        ownInsert.emplace(preparedStatements(), db);
    }
    const TransactionRowInsert::Outcome outcome
        = (rowInsert ? *rowInsert : *ownInsert).insert(transaction, data, blockHash, errorText);
    if (outcome == TransactionRowInsert::Outcome::Failed) {
        return false;
    }
    if (outcome == TransactionRowInsert::Outcome::Inserted) {
        if (blockHash.isEmpty()) {
            m_noPendingCommunityRows = false;
        }
        if (rowChanged) {
            *rowChanged = true;
        }
        notifications.transactionIds.append(transaction.transactionId);
        // Community tables follow a transaction once, when its row first appears, so a
        // transaction that later receives its block hash is not counted twice.
        followCommunityLocked(transaction, true, !blockHash.isEmpty());
        if (mayChangeRights(transaction)) {
            m_administratorRights.invalidate();
        }
        if (transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement) {
            m_keyReplacedUsers.reset();
        }
    } else if (!blockHash.isEmpty()) {
        // Stored earlier while pending; the first block that carries it gives it its hash,
        // and no later block moves it.
        PreparedQuery attach(preparedStatements(), db,
            QStringLiteral("UPDATE transactions SET block_hash = ?, data = ?, signature = ? "
                           "WHERE id = ? AND (block_hash IS NULL OR block_hash = '')"));
        attach.bind(0, blockHash);
        attach.bind(1, data);
        attach.bind(2, transaction.signature);
        attach.bind(3, transaction.transactionId);
        QSqlQuery& update = attach.query();
        if (!update.exec()) {
            if (attachFailed) {
                *attachFailed = true;
            }
            if (errorText) {
                *errorText = update.lastError().text();
            }
        } else if (update.numRowsAffected() > 0) {
            if (rowChanged) {
                *rowChanged = true;
            }
            followCommunityLocked(transaction, false, true);
            if (mayChangeRights(transaction)) {
                // It has a place in the chain now: rights that follow from it may move.
                m_administratorRights.invalidate();
            }
            notifications.transactionIds.append(transaction.transactionId);
        }
    }

    if (m_cacheStoredTransactions) {
        notifications.cachedTransactions.append(transaction);
    } else {
        notifications.uncachedTransactionIds.append(transaction.transactionId);
    }

    if (isIdentityTransaction(transaction)) {
        notifications.identityUserIds.append(applyIdentityEffects(transaction));
    }
    return true;
}

bool BlockchainStorage::admitChecked(
    const Transaction& transaction, TransactionCheck check, TransactionOrigin origin, const QString& fromPeer)
{
    if (check == TransactionCheck::Valid) {
        return true;
    }
    if (check == TransactionCheck::SignerUnknown) {
        parkTransaction(transaction, origin, fromPeer);
        Q_EMIT validationError(transaction.transactionId,
            QStringLiteral("Transaction signer unknown; held until the signer's identity arrives"));
        return false;
    }
    qWarning() << "Transaction validation failed:" << transaction.transactionId;
    Q_EMIT validationError(transaction.transactionId, QStringLiteral("Transaction validation failed"));
    return false;
}

void BlockchainStorage::setRightsCheck(const QObject* owner, RightsCheck check)
{
    m_rightsChecks.removeIf([owner](const QPair<const QObject*, RightsCheck>& entry) { return entry.first == owner; });
    if (check) {
        m_rightsChecks.append({ owner, std::move(check) });
    }
}

bool BlockchainStorage::admitRights(const Transaction& transaction)
{
    // A private key, sealed or not, published to every peer could be attacked offline for ever.
    // Older rows that carry one stay readable (it is ignored); a new transaction is refused.
    const QString keyMember = PrivateKeyMaterial::memberIn(transaction.data);
    if (!keyMember.isEmpty()) {
        const QString refusal
            = QStringLiteral("It carries a private key (\"%1\"); no private key, sealed or not, may enter the ledger.")
                  .arg(keyMember);
        qWarning().noquote() << "[BlockchainStorage] Transaction" << transaction.transactionId << "refused:" << refusal;
        Q_EMIT validationError(transaction.transactionId, refusal);
        return false;
    }
    if (transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement) {
        // Judged as it would stand now: an approval that does not count, or a token already
        // spent, would only keep a key the account does not hold waiting in the pool.
        const QString refusal = keyReplacementRefusal(transaction);
        if (!refusal.isEmpty()) {
            qWarning().noquote() << "[BlockchainStorage] Key replacement" << transaction.transactionId
                                 << "refused:" << refusal;
            Q_EMIT validationError(transaction.transactionId, refusal);
            return false;
        }
    }
    for (const QPair<const QObject*, RightsCheck>& entry : std::as_const(m_rightsChecks)) {
        const QString refusal = entry.second(transaction);
        if (refusal.isEmpty()) {
            continue;
        }
        qWarning().noquote() << "[BlockchainStorage] Transaction" << transaction.transactionId << "refused:" << refusal;
        Q_EMIT validationError(transaction.transactionId, refusal);
        return false;
    }
    return true;
}

bool BlockchainStorage::execLocked(const QString& statement, QString* errorText)
{
    return m_ledgerDatabase.exec(statement, errorText);
}

void BlockchainStorage::applyNotifications(const StoreNotifications& notifications)
{
    for (const Transaction& transaction : notifications.cachedTransactions) {
        cacheTransaction(transaction);
    }
    for (const QString& transactionId : notifications.uncachedTransactionIds) {
        if (m_transactionCache.remove(transactionId) > 0) {
            m_cacheAccessTimes.forget(transactionId);
        }
    }
    for (const QString& transactionId : notifications.transactionIds) {
        Q_EMIT transactionStored(transactionId);
    }
    for (const QString& userId : notifications.identityUserIds) {
        Q_EMIT identityStored(userId);
    }
}

bool BlockchainStorage::isDatedTooFarAhead(const QDateTime& time)
{
    return time.isValid() && time.toMSecsSinceEpoch() > Clock::system().nowMs() + MaxTimeAheadMs;
}

bool BlockchainStorage::validateTransaction(const Transaction& transaction)
{
    return checkTransaction(transaction) == TransactionCheck::Valid;
}

BlockchainStorage::TransactionCheck BlockchainStorage::planTransactionCheck(const Transaction& transaction,
    QString* signedText, QString* publicKey, bool wellFormedKnown,
    ZirovaCrypto::DigitalSignature* parsedSignature, const QString& signedTextBefore, KnownUsers knownUsers)
{
    // Recomputing the id is the costly part of isValid(): once per transaction is enough.
    if (!wellFormedKnown && !transaction.isValid()) {
        qWarning() << "[BlockchainStorage] Transaction is malformed:" << transaction.transactionId
                   << transaction.validationError();
        return TransactionCheck::Invalid;
    }
    if (isDatedTooFarAhead(transaction.timestamp)) {
        qWarning()
            << "[BlockchainStorage] Transaction is dated more than two hours ahead of this node's clock:"
            << transaction.transactionId << transaction.timestamp;
        return TransactionCheck::Invalid;
    }
    const QString& signatureText = transaction.signature;
    if (signatureText.isEmpty()) {
        qWarning() << "[BlockchainStorage] Transaction has empty signature:" << transaction.transactionId;
        return TransactionCheck::Invalid;
    }

    for (const ZirovaBlockchain::TransactionType kind : s_followKinds) {
        if (signatureText.startsWith(TransactionSigning::markerPrefix(kind))) {
            qWarning() << "[BlockchainStorage] A marker stands where the sender's signature belongs:"
                       << transaction.transactionId << "type" << int(transaction.transactionType);
            return TransactionCheck::Invalid;
        }
    }
    if (signatureText.startsWith(QLatin1String(s_genesisMarkerPrefix))) {
        // Only the genesis transaction that this node's own block 0 carries, and the
        // founder's seeded registration, which can carry nothing but the pinned key.
        if (transaction.transactionType == ZirovaBlockchain::UserRegistration
            && transaction.fromUserId == QLatin1String(s_genesisSender)
            && transaction.toUserId == QLatin1String(s_genesisRecipient)
            && isGenesisTransaction(transaction.transactionId)) {
            return TransactionCheck::Valid;
        }
        if (isFounderSeedRegistration(transaction)) {
            return TransactionCheck::Valid;
        }
        qWarning()
            << "[BlockchainStorage] Genesis marker on a transaction that is not the genesis transaction:"
            << transaction.transactionId;
        return TransactionCheck::Invalid;
    }

    if (lacksBoundTime(transaction)) {
        return TransactionCheck::Invalid;
    }
    if (transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement) {
        const QString refusal = AccountKeyReplacement::refusalOf(transaction);
        if (!refusal.isEmpty()) {
            qWarning().noquote() << "[BlockchainStorage] Key replacement" << transaction.transactionId
                                 << "is not well made:" << refusal;
            return TransactionCheck::Invalid;
        }
    }

    // A whole signature read beforehand from this transaction's text (on a worker) is taken as
    // it is; anything else is read here, which also says why it is refused.
    ZirovaCrypto::DigitalSignature signature;
    if (parsedSignature && parsedSignature->isValid()) {
        signature = *parsedSignature;
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(signatureText.toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning() << "[BlockchainStorage] Transaction signature is not valid JSON:"
                       << transaction.transactionId << parseError.errorString();
            return TransactionCheck::Invalid;
        }
        signature = ZirovaCrypto::DigitalSignature::fromJson(document.object());
        if (!signature.isValid()) {
            qWarning() << "[BlockchainStorage] Transaction has invalid DigitalSignature structure:"
                       << transaction.transactionId;
            return TransactionCheck::Invalid;
        }
        if (parsedSignature) {
            *parsedSignature = signature;
        }
    }

    if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
        // A registration brings its own key; it must not replace the key of a user this
        // node already knows, or anyone could take over an account by registering again.
        const QString registeredUserId
            = transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
        QString knownKey;
        if (knownUsers == KnownUsers::StoredBlocks) {
            QMutexLocker locker(&m_databaseMutex);
            const FirstRegistration first = firstRegistrationLocked(registeredUserId);
            if (first.found && !first.pending) {
                knownKey = publicKeyPemFromText(first.publicKey);
            }
        } else if (const GlobalIdentity known = getIdentity(registeredUserId);
                   !known.userId.isEmpty() && !known.publicKey.isEmpty()) {
            knownKey = publicKeyPemFromBytes(known.publicKey);
        }
        const QString claimedKey
            = publicKeyPemFromText(transaction.data.value(QLatin1String("publicKey")).toString());
        if (!knownKey.isEmpty() && knownKey.trimmed() != claimedKey.trimmed()) {
            qWarning() << "[BlockchainStorage] Registration would replace the key of known user"
                       << registeredUserId << "in transaction" << transaction.transactionId;
            return TransactionCheck::Invalid;
        }
    }

    const QString signerKey = resolveSignerPublicKey(transaction, signature.publicKeyId);
    if (signerKey.isEmpty()) {
        qDebug() << "[BlockchainStorage] Cannot resolve public key for tx signature verification:"
                 << transaction.transactionId << "from:" << transaction.fromUserId;
        return TransactionCheck::SignerUnknown;
    }
    if (!m_cryptoManager) {
        qWarning() << "[BlockchainStorage] No crypto manager to verify transaction"
                   << transaction.transactionId;
        return TransactionCheck::Invalid;
    }
    *signedText = signedTextBefore.isEmpty() ? signedTextFor(transaction, signerKey) : signedTextBefore;
    *publicKey = signerKey;
    return TransactionCheck::NeedsSignature;
}

BlockchainStorage::TransactionCheck BlockchainStorage::checkTransaction(const Transaction& transaction)
{
    QString signedText;
    QString publicKey;
    const TransactionCheck planned = planTransactionCheck(transaction, &signedText, &publicKey);
    if (planned != TransactionCheck::NeedsSignature) {
        return planned;
    }
    return verifySignature(transaction, signedText, publicKey) ? TransactionCheck::Valid
                                                               : TransactionCheck::Invalid;
}

BlockchainStorage::PlannedCheck BlockchainStorage::planCheck(const Transaction& transaction, bool wellFormedKnown,
    const ZirovaCrypto::DigitalSignature& readBefore, const QString& signedTextBefore, KnownUsers knownUsers)
{
    PlannedCheck planned;
    planned.transaction = &transaction;
    planned.signature = readBefore;
    // Set only once the signature was read and found whole (which names a key id).
    planned.check = planTransactionCheck(transaction, &planned.signedText, &planned.publicKey, wellFormedKnown,
        &planned.signature, signedTextBefore, knownUsers);
    planned.signatureRead = planned.signature.isValid();
    return planned;
}

BlockchainStorage::PlannedCheck BlockchainStorage::planBlockCheck(
    const Transaction& transaction, const ZirovaCrypto::DigitalSignature& readBefore, const QString& signedTextBefore)
{
    // A block's own checks have found every transaction well formed (ids recomputed).
    return planCheck(transaction, true, readBefore, signedTextBefore, KnownUsers::StoredBlocks);
}

BlockchainStorage::ReadAhead BlockchainStorage::readAhead(const Transaction& transaction)
{
    ReadAhead read;
    read.signature = readSignature(transaction);
    if (transaction.transactionType != ZirovaBlockchain::UserRegistration) {
        read.signedText = signedTextFor(transaction, QString());
    }
    return read;
}

BlockchainStorage::PlannedCheck BlockchainStorage::planCheckWithKey(
    const Transaction& transaction, const QString& publicKeyText, const QString& signedTextBefore)
{
    PlannedCheck planned;
    planned.transaction = &transaction;
    planned.publicKey = publicKeyPemFromText(publicKeyText);
    if (planned.publicKey.isEmpty() || !m_cryptoManager || lacksBoundTime(transaction)) {
        planned.check = TransactionCheck::Invalid;
        return planned;
    }
    planned.signedText = signedTextBefore.isEmpty() ? signedTextFor(transaction, planned.publicKey) : signedTextBefore;
    planned.check = TransactionCheck::NeedsSignature;
    return planned;
}

BlockchainStorage::PlannedCheck BlockchainStorage::replanWithKey(
    const PlannedCheck& planned, const QString& publicKeyText, const QString& signedTextBefore)
{
    // Planned for a signature against the very key given, the check stands as it is: the
    // signed text of every kind but a registration leaves the key out, and the time binding
    // was checked when it was planned.
    const ZirovaBlockchain::Transaction& transaction = *planned.transaction;
    if (planned.check == TransactionCheck::NeedsSignature
        && transaction.transactionType != ZirovaBlockchain::UserRegistration
        && planned.publicKey == publicKeyPemFromText(publicKeyText)) {
        return planned;
    }
    PlannedCheck replanned = planCheckWithKey(transaction, publicKeyText, signedTextBefore);
    replanned.signature = planned.signature;
    replanned.signatureRead = planned.signatureRead;
    return replanned;
}

void BlockchainStorage::settleSignatures(QList<PlannedCheck>& checks) const
{
    QList<PlannedCheck*> pending;
    for (PlannedCheck& planned : checks) {
        takePreverified(planned);
        if (planned.check == TransactionCheck::NeedsSignature) {
            pending.append(&planned);
        }
    }
    ParallelWork::forEachIndex(
        pending.size(), [this, &pending](qsizetype index) { settleSignature(*pending.at(index)); });
}

void BlockchainStorage::takePreverified(PlannedCheck& planned) const
{
    // Verified already, ahead of a run of blocks, for exactly this text, key and signature.
    if (planned.check == TransactionCheck::NeedsSignature && !m_preverifiedSignatures.isEmpty()
        && m_preverifiedSignatures.contains(
            SignatureCheckKey(planned.signedText, planned.publicKey, planned.transaction->signature))) {
        planned.check = TransactionCheck::Valid;
    }
}

void BlockchainStorage::settleSignature(PlannedCheck& planned) const
{
    if (planned.check != TransactionCheck::NeedsSignature) {
        return;
    }
    planned.check = verifySignature(*planned.transaction, planned.signedText, planned.publicKey,
                        planned.signatureRead ? &planned.signature : nullptr)
        ? TransactionCheck::Valid
        : TransactionCheck::Invalid;
}

ZirovaCrypto::DigitalSignature BlockchainStorage::signatureOf(const PlannedCheck& planned)
{
    return planned.signatureRead ? planned.signature : readSignature(*planned.transaction);
}

ZirovaCrypto::DigitalSignature BlockchainStorage::readSignature(const Transaction& transaction)
{
    return ZirovaCrypto::DigitalSignature::fromJsonText(transaction.signature);
}

bool BlockchainStorage::verifySignature(const Transaction& transaction, const QString& signedText,
    const QString& publicKey, const ZirovaCrypto::DigitalSignature* parsed) const
{
    const ZirovaCrypto::DigitalSignature signature = parsed ? *parsed : readSignature(transaction);
    if (!m_cryptoManager || !m_cryptoManager->verifyStringSignature(signedText, signature, publicKey)) {
        qWarning() << "[BlockchainStorage] Transaction signature verification FAILED:"
                   << transaction.transactionId;
        return false;
    }
    return true;
}

bool BlockchainStorage::isGenesisTransaction(const QString& transactionId)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT 1 FROM transactions t JOIN blocks b ON t.block_hash = b.hash "
                                 "WHERE t.id = ? AND b.number = 0 LIMIT 1"));
    query.addBindValue(transactionId);
    return query.exec() && query.next();
}

QString BlockchainStorage::resolveSignerPublicKey(
    const Transaction& transaction, const QString& signatureKeyId)
{
    // A registration and a key replacement are signed by the key they bring.
    if (transaction.transactionType == ZirovaBlockchain::UserRegistration
        || transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement) {
        const QString own
            = publicKeyPemFromText(transaction.data.value(QLatin1String("publicKey")).toString());
        if (!own.isEmpty()) {
            return own;
        }
    }
    if (!transaction.fromUserId.isEmpty()) {
        const GlobalIdentity sender = getIdentity(transaction.fromUserId);
        if (!sender.userId.isEmpty() && !sender.publicKey.isEmpty()) {
            return publicKeyPemFromBytes(sender.publicKey);
        }
    }
    if (!signatureKeyId.isEmpty()) {
        // A validator's key signs only for the validator's own user.
        const Validator validator = getValidator(signatureKeyId);
        if (!validator.validatorId.isEmpty() && !validator.publicKey.isEmpty()
            && (transaction.fromUserId.isEmpty() || validator.userId == transaction.fromUserId)) {
            return validator.publicKey;
        }
    }
    return QString();
}

void BlockchainStorage::parkTransaction(
    const Transaction& transaction, TransactionOrigin origin, const QString& fromPeer)
{
    if (!m_parkedRetryConnected) {
        // Queued, so a retry never runs inside the write that stored the identity.
        connect(
            this, &BlockchainStorage::identityStored, this,
            [this](const QString& userId) { retryParkedTransactions(userId); }, Qt::QueuedConnection);
        connect(
            this, &BlockchainStorage::validatorRegistered, this,
            [this](const QString& validatorId, const QString&) { retryParkedTransactions(validatorId); },
            Qt::QueuedConnection);
        m_parkedRetryConnected = true;
    }
    const QStringList dropped = m_parkedTransactions.add(
        transaction, origin, fromPeer, QDateTime::currentMSecsSinceEpoch());
    for (const QString& id : dropped) {
        qWarning() << "[BlockchainStorage] Too many transactions waiting for their signer; dropping" << id
                   << "to make room for one from" << (fromPeer.isEmpty() ? QStringLiteral("this node") : fromPeer);
    }
    qDebug() << "[BlockchainStorage] Transaction waits for its signer's identity:" << transaction.transactionId
             << "from:" << transaction.fromUserId << "waiting:" << m_parkedTransactions.count();
}

void BlockchainStorage::expireParkedTransactions(qint64 nowMs)
{
    const int waiting = m_parkedTransactions.count();
    const qsizetype expiredBytes = m_parkedTransactions.expire(nowMs, ParkedTransactionLifetimeMs);
    if (expiredBytes >= ExpiredBytesBeforeRelease) {
        releaseFreeMemory();
    }
    if (m_parkedTransactions.count() < waiting) {
        qDebug() << "[BlockchainStorage] Dropped" << waiting - m_parkedTransactions.count()
                 << "transactions whose signer did not become known in time";
    }
}

void BlockchainStorage::retryParkedTransactions(const QString& signerId)
{
    QList<IncomingTransaction> fromPeers;
    for (const WaitingTransactions::Taken& parked : m_parkedTransactions.takeSignedBy(signerId)) {
        qDebug() << "[BlockchainStorage] Signer known now; storing waiting transaction"
                 << parked.transaction.transactionId;
        // A peer's transaction goes on as it would have when it came, unless this node has
        // meanwhile taken it some other way (and passed it on then).
        const bool passOn
            = !parked.fromPeer.isEmpty() && !hasTransaction(parked.transaction.transactionId);
        if (storeTransactionImpl(parked.transaction, TransactionOrigin(parked.origin), QString(), true) && passOn) {
            fromPeers.append(IncomingTransaction { parked.fromPeer, parked.transaction });
        }
    }
    passOnReceivedTransactions(fromPeers);
}

bool BlockchainStorage::hasTransaction(const QString& transactionId)
{
    if (transactionId.isEmpty()) {
        return false;
    }
    if (m_transactionCache.contains(transactionId)) {
        return true;
    }
    QMutexLocker locker(&m_databaseMutex);
    PreparedQuery query(
        preparedStatements(), database(), QStringLiteral("SELECT 1 FROM transactions WHERE id = ? LIMIT 1"));
    query->addBindValue(transactionId);
    return query->exec() && query->next();
}

Transaction BlockchainStorage::getTransaction(const QString& transactionId)
{
    if (!m_initialized || transactionId.isEmpty()) {
        return Transaction();
    }
    QByteArray payload;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.prepare(QStringLiteral("SELECT data FROM transactions WHERE id = ? LIMIT 1"));
        query.addBindValue(transactionId);
        if (!query.exec() || !query.next()) {
            return Transaction();
        }
        payload = query.value(0).toByteArray();
    }
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject()) {
        qWarning() << "[BlockchainStorage] Failed to parse transaction JSON for" << transactionId;
        return Transaction();
    }
    const Transaction transaction = transactionFromJson(document.object());
    if (transaction.transactionId != transactionId) {
        qWarning() << "[BlockchainStorage] Stored transaction JSON is damaged for" << transactionId;
        return Transaction();
    }
    return transaction;
}

namespace {

QList<Transaction> readTransactionRows(
    QSqlQuery& query, const BlockchainStorage& storage, const char* corruptText)
{
    QList<Transaction> result;
    while (query.next()) {
        const QJsonDocument document = QJsonDocument::fromJson(query.value(0).toByteArray());
        if (!document.isObject()) {
            qWarning() << corruptText;
            continue;
        }
        Transaction transaction = storage.transactionFromJson(document.object());
        if (!transaction.transactionId.isEmpty()) {
            result.append(transaction);
        }
    }
    return result;
}

} // namespace

QList<Transaction> BlockchainStorage::getTransactionsByType(TransactionType type)
{
    if (!m_initialized) {
        qDebug() << "[BlockchainStorage] getTransactionsByType: Not initialized";
        return {};
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT data FROM transactions WHERE type = ? ORDER BY timestamp ASC"));
    query.addBindValue(int(type));
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to query transactions by type" << int(type)
                   << "error:" << query.lastError().text();
        return {};
    }
    return readTransactionRows(
        query, *this, "[BlockchainStorage] Skipping corrupt transaction payload in type query");
}

QList<BlockchainStorage::RecentTransaction> BlockchainStorage::getRecentTransactions(
    const QList<TransactionType>& types, int limit)
{
    if (!m_initialized || types.isEmpty() || limit <= 0) {
        return {};
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    // Carried by a block means: its block hash names a block the chain holds.
    query.prepare(QStringLiteral("SELECT t.data, EXISTS (SELECT 1 FROM blocks b WHERE b.hash = t.block_hash) "
                                 "FROM transactions t WHERE t.type IN (%1) ORDER BY t.timestamp DESC LIMIT ?")
                      .arg(PreparedQuery::bindMarks(types.size())));
    for (TransactionType type : types) {
        query.addBindValue(int(type));
    }
    query.addBindValue(limit);
    QList<RecentTransaction> result;
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to read recent transactions:" << query.lastError().text();
        return result;
    }
    while (query.next()) {
        const QJsonDocument document = QJsonDocument::fromJson(query.value(0).toByteArray());
        if (!document.isObject()) {
            continue;
        }
        RecentTransaction recent;
        recent.transaction = transactionFromJson(document.object());
        recent.inBlock = query.value(1).toBool();
        if (!recent.transaction.transactionId.isEmpty()) {
            result.append(recent);
        }
    }
    return result;
}

QList<Transaction> BlockchainStorage::getTransactionsForUser(const QString& userId)
{
    if (!m_initialized || userId.isEmpty()) {
        return {};
    }
    // The accounts that stand for this one (duplicates of its username) count as this one.
    const QStringList userIds = QStringList { userId } + m_userAliases.aliasesOf(userId);
    const QString inList = PreparedQuery::bindMarks(userIds.size());
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT data FROM transactions WHERE user_id IN (%1) OR target_user_id IN "
                                 "(%1) ORDER BY timestamp ASC")
                      .arg(inList));
    for (int pass = 0; pass < 2; ++pass) {
        for (const QString& id : userIds) {
            query.addBindValue(id);
        }
    }
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to query transactions for user" << userId
                   << "error:" << query.lastError().text();
        return {};
    }
    return readTransactionRows(
        query, *this, "[BlockchainStorage] Skipping corrupt transaction payload for user");
}

QJsonObject BlockchainStorage::transactionToJson(const Transaction& transaction) const
{
    return transaction.toJson();
}

Transaction BlockchainStorage::transactionFromJson(const QJsonObject& json) const
{
    // The record's own strict reader, for stored rows and peers alike: a member that is
    // missing or of the wrong kind refuses the whole record (an empty one comes back).
    return Transaction::fromJson(json);
}

void BlockchainStorage::cacheTransaction(const Transaction& transaction)
{
    if (transaction.transactionId.isEmpty()) {
        return;
    }
    if (!m_transactionCache.contains(transaction.transactionId)
        && m_transactionCache.size() >= TransactionCacheCapacity) {
        trimCache(m_transactionCache.keys(), TransactionCacheCapacity);
    }
    m_transactionCache.insert(transaction.transactionId, transaction);
    m_cacheAccessTimes.touch(transaction.transactionId, QDateTime::currentMSecsSinceEpoch());
}

// Evicts the least recently used keys of one cache (never another cache's keys), an
// eighth of the capacity at a time so that a full cache does not rescan on every insert.
void BlockchainStorage::trimCache(const QStringList& keys, int capacity)
{
    const QStringList evicted
        = m_cacheAccessTimes.leastRecent(keys, keys.size() - capacity + qMax(1, capacity / 8));
    for (const QString& key : evicted) {
        m_transactionCache.remove(key);
        m_identityCache.remove(key);
        if (ZirovaBlockchain::ZirovaBlock* block = m_blockCache.take(key)) {
            delete block;
        }
        m_cacheAccessTimes.forget(key);
    }
}

void BlockchainStorage::onTransactionReceived(const QString& peerId, const QJsonObject& message)
{
    if (!m_initialized || message.isEmpty()) {
        return;
    }
    const QJsonValue nested = message.value(QLatin1String("transaction"));
    if (message.contains(QLatin1String("transaction")) && !nested.isObject()) {
        qWarning() << "[BlockchainStorage] Ignoring malformed transaction message from peer" << peerId;
        return;
    }
    const Transaction transaction = transactionFromJson(nested.isObject() ? nested.toObject() : message);
    if (transaction.transactionId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Ignoring malformed transaction from peer" << peerId;
        return;
    }
    // Rows already in the table are looked up once per batch when it is stored; here only what
    // costs no query.
    if (m_incomingTransactionIds.contains(transaction.transactionId)
        || m_transactionCache.contains(transaction.transactionId)) {
        if (LedgerLogging::verbose()) {
            qDebug() << "[BlockchainStorage] Transaction already present, skipping"
                     << transaction.transactionId;
        }
        return;
    }
    const qsizetype bytes = heldBytes(transaction);
    const PeerShare share = m_incomingByPeer.value(peerId);
    if (m_incomingTransactions.size() >= IncomingTransactionCapacity
        || m_incomingBytes + bytes > IncomingTransactionBytes || share.count >= IncomingPeerCapacity
        || share.bytes + bytes > IncomingPeerBytes) {
        qWarning() << "[BlockchainStorage] Too many transactions from peers waiting to be stored; dropping"
                   << transaction.transactionId << "from" << peerId;
        return;
    }
    m_incomingTransactions.append(IncomingTransaction { peerId, transaction, bytes });
    m_incomingTransactionIds.insert(transaction.transactionId);
    m_incomingBytes += bytes;
    PeerShare& held = m_incomingByPeer[peerId];
    ++held.count;
    held.bytes += bytes;
    if (!m_incomingDrainScheduled) {
        m_incomingDrainScheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { storeIncomingTransactions(); }, Qt::QueuedConnection);
    }
}

void BlockchainStorage::storeIncomingTransactions()
{
    m_incomingDrainScheduled = false;
    const QList<IncomingTransaction> batch = m_incomingTransactions.mid(0, IncomingBatchSize);
    m_incomingTransactions.remove(0, batch.size());
    for (const IncomingTransaction& incoming : batch) {
        m_incomingTransactionIds.remove(incoming.transaction.transactionId);
        m_incomingBytes -= incoming.bytes;
        const auto share = m_incomingByPeer.find(incoming.peerId);
        if (share != m_incomingByPeer.end() && --share->count <= 0) {
            m_incomingByPeer.erase(share);
        } else if (share != m_incomingByPeer.end()) {
            share->bytes -= incoming.bytes;
        }
    }
    storeTransactionBatch(batch);
    for (const IncomingTransaction& incoming : batch) {
        m_incomingBytesSinceRelease += incoming.bytes;
    }
    if (m_incomingTransactions.isEmpty() && m_incomingBytesSinceRelease >= IncomingBytesBeforeRelease) {
        if (!m_heapReleaseTimer) {
            m_heapReleaseTimer = new QTimer(this);
            m_heapReleaseTimer->setSingleShot(true);
            m_heapReleaseTimer->setInterval(QuietMsBeforeRelease);
            connect(m_heapReleaseTimer, &QTimer::timeout, this, [this] {
                if (m_incomingTransactions.isEmpty()) {
                    releaseFreeMemory();
                }
            });
        }
        m_heapReleaseTimer->start(); // from now: every later burst puts it off again
    }
    if (!m_incomingTransactions.isEmpty() && !m_incomingDrainScheduled) {
        // The rest on a later pass, so a flood never holds the event loop for long.
        m_incomingDrainScheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { storeIncomingTransactions(); }, Qt::QueuedConnection);
    }
}

void BlockchainStorage::releaseFreeMemory()
{
    m_incomingBytesSinceRelease = 0;
    HeapPolicy::releaseFreeMemory(ParallelWork::pool());
}

void BlockchainStorage::storeTransactionBatch(const QList<IncomingTransaction>& batch)
{
    if (!m_initialized || batch.isEmpty()) {
        return;
    }
    // A node that cuts blocks pools what its peers send, so forwarded transactions reach a
    // block without waiting for a restart.
    const TransactionOrigin origin = hasLocalValidatorKeyPair() ? ValidateAndEnqueue : ValidateOnly;

    QStringList ids;
    ids.reserve(batch.size());
    for (const IncomingTransaction& incoming : batch) {
        ids.append(incoming.transaction.transactionId);
    }
    QSet<QString> stored;
    {
        QMutexLocker locker(&m_databaseMutex);
        stored = storedTransactionIds(preparedStatements(), database(), ids);
    }

    // What needs no store, each record's own checks and its signature read from its text, on
    // every core: the store's thread keeps only what reads the store.
    // The data's text is made once there for the id, the signed text and the row.
    const qsizetype count = batch.size();
    std::vector<char> wellFormed(count, 0);
    QList<ZirovaCrypto::DigitalSignature> signatures(count);
    std::vector<std::optional<Transaction::DataText>> dataTexts(count);
    QList<QString> signedTexts(count);
    ParallelWork::forEachIndex(count,
        [&batch, &stored, flags = wellFormed.data(), read = signatures.data(), texts = dataTexts.data(),
            signedText = signedTexts.data()](qsizetype index) {
            const Transaction& transaction = batch.at(index).transaction;
            if (stored.contains(transaction.transactionId)) {
                return;
            }
            const Transaction::DataText& dataText = texts[index].emplace(transaction.dataText());
            if (transaction.validationError(dataText).isEmpty()) {
                flags[index] = 1;
                read[index] = readSignature(transaction);
                if (TransactionSigning::signsAdministrativeText(transaction.transactionType)) {
                    signedText[index] = TransactionSigning::administrativeText(transaction, dataText);
                }
            }
        });

    QList<PlannedCheck> checks;
    QList<qsizetype> checkedIndexes;
    checks.reserve(count);
    checkedIndexes.reserve(count);
    for (qsizetype index = 0; index < count; ++index) {
        const Transaction& transaction = batch.at(index).transaction;
        if (stored.contains(transaction.transactionId)) {
            if (LedgerLogging::verbose()) {
                qDebug() << "[BlockchainStorage] Transaction already present, skipping"
                         << transaction.transactionId;
            }
            continue;
        }
        // A malformed record is checked again here, which refuses it with its reason.
        checks.append(planCheck(transaction, wellFormed[index] != 0, signatures.at(index), signedTexts.at(index)));
        checkedIndexes.append(index);
    }
    // The signatures, the one costly step, on every core; each row is written as soon as its
    // check is settled, while the rest are still being verified. When one of the batch may
    // change rights and rights decide admission, every admission comes first, so none sees a
    // change its batch has yet to commit.
    const bool admitAllFirst = std::any_of(checks.cbegin(), checks.cend(),
        [](const PlannedCheck& planned) { return mayChangeRights(*planned.transaction); });
    for (PlannedCheck& planned : checks) {
        takePreverified(planned);
    }
    // A row's text is made beside its signature check, on the same thread, and only for a
    // row that passes.
    QList<QByteArray> rowTexts(count);
    QList<qsizetype> accepted;
    qsizetype written = 0;
    StoreNotifications notifications;
    notifications.transactionIds.reserve(checks.size());
    notifications.cachedTransactions.reserve(checks.size());
    QStringList failures;
    QString errorText;
    bool unitOpened = false;
    bool unit = false;
    WriteTransaction batchUnit(QStringLiteral("store_batch"));
    std::optional<TransactionRowInsert> insert;
    // The database mutex is held only while rows are written: admissions may read the store.
    const auto writeAccepted = [&] {
        QMutexLocker locker(&m_databaseMutex);
        if (!unitOpened) {
            unitOpened = true;
            unit = batchUnit.begin(database(), &errorText);
            insert.emplace(preparedStatements(), database());
        }
        if (!unit) {
            return;
        }
        for (; written < accepted.size(); ++written) {
            const qsizetype index = accepted.at(written);
            // One statement per row: a row that cannot be written takes nothing else with it.
            QString rowError;
            if (!writeTransactionRowLocked(batch.at(index).transaction, QString(), notifications, &rowError,
                    nullptr, &*insert, &rowTexts.at(index))) {
                failures.append(rowError);
            }
        }
    };
    ParallelWork::forEachIndexInOrder(
        checks.size(),
        [this, &checks, texts = rowTexts.data(), &checkedIndexes, &dataTexts](qsizetype position) {
            PlannedCheck& planned = checks[position];
            settleSignature(planned);
            if (planned.check == TransactionCheck::Valid) {
                const qsizetype index = checkedIndexes.at(position);
                const std::optional<Transaction::DataText>& dataText = dataTexts.at(size_t(index));
                texts[index] = dataText ? planned.transaction->toCompactJson(*dataText)
                                        : planned.transaction->toCompactJson();
            }
        },
        [&](qsizetype position) {
            const qsizetype index = checkedIndexes.at(position);
            const Transaction& transaction = batch.at(index).transaction;
            const TransactionCheck check = checks.at(position).check;
            if (admitChecked(transaction, check, origin, batch.at(index).peerId) && admitRights(transaction)) {
                // A signer that holds its share of the pool gets nothing more in; the peer that
                // passed it on is not held to blame, as it only relays what it was sent.
                if (origin == ValidateAndEnqueue && !addPendingTransaction(transaction)) {
                    return;
                }
                accepted.append(index);
                if (!admitAllFirst) {
                    writeAccepted();
                }
            } else if (check != TransactionCheck::SignerUnknown) {
                qWarning() << "[BlockchainStorage] Failed to store transaction" << transaction.transactionId
                           << "received from" << batch.at(index).peerId;
            }
        });
    if (accepted.isEmpty()) {
        return;
    }
    if (admitAllFirst) {
        writeAccepted();
    }
    {
        QMutexLocker locker(&m_databaseMutex);
        insert.reset();
        if (!unit || !batchUnit.commit(&errorText)) {
            notifications = StoreNotifications();
            failures = QStringList { errorText };
        }
    }
    for (const QString& failure : std::as_const(failures)) {
        qCritical() << "Failed to store transaction:" << failure;
        Q_EMIT databaseError(QStringLiteral("store_transaction"), failure);
    }
    if (!notifications.transactionIds.isEmpty()) {
        qDebug() << "[BlockchainStorage] Stored" << notifications.transactionIds.size()
                 << "transactions from peers";
        noteCommittedWrites(int(notifications.transactionIds.size()));
    }
    // Only rows this batch wrote: what was stored before went on when it first came.
    const QSet<QString> newRows(notifications.transactionIds.cbegin(), notifications.transactionIds.cend());
    QList<IncomingTransaction> passOn;
    for (const qsizetype index : std::as_const(accepted)) {
        if (newRows.contains(batch.at(index).transaction.transactionId)) {
            passOn.append(batch.at(index));
        }
    }
    applyNotifications(notifications);
    passOnReceivedTransactions(passOn);
}
