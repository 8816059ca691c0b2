#include "ledger/blockchainstorage.h"

#include "core/firstadminconfig.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <limits>
#include <tuple>

using ZirovaBlockchain::Transaction;

namespace {

const QString ActionEdit = QStringLiteral("edit");
const QString ActionUnban = QStringLiteral("unban");
const QString ActionDelete = QStringLiteral("delete");

// A registration's key: PEM text as given, otherwise Base64 of the key bytes.
QByteArray publicKeyBytesFrom(const QJsonValue& value)
{
    if (!value.isString()) {
        return QByteArray();
    }
    const QString text = value.toString();
    if (text.trimmed().startsWith(QLatin1String("-----BEGIN"))) {
        return text.toUtf8();
    }
    return QByteArray::fromBase64(text.toLatin1());
}

QString registeredUserIdOf(const Transaction& transaction)
{
    return transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
}

bool isAdministrativeChange(const Transaction& transaction)
{
    if (transaction.transactionType == ZirovaBlockchain::GlobalBan) {
        return true;
    }
    if (transaction.transactionType != ZirovaBlockchain::UserUpdate) {
        return false;
    }
    const QString action = transaction.data.value(QLatin1String("action")).toString();
    return action == ActionEdit || action == ActionUnban || action == ActionDelete;
}

// Applies the fields an administrator's edit carries; an absent key leaves its field alone.
void applyEditedFields(GlobalIdentity& identity, const QJsonObject& fields, const QString& usernameHolder)
{
    const auto flag = [&fields](const char* key, bool& target) {
        const QJsonValue value = fields.value(QLatin1String(key));
        if (value.isBool()) {
            target = value.toBool();
        }
    };
    flag("isZirovaNetAdmin", identity.isZirovaNetAdmin);
    flag("isVerified", identity.isVerified);
    const QJsonValue banned = fields.value(QLatin1String("isBanned"));
    if (banned.isBool()) {
        identity.isBanned = banned.toBool();
        if (!identity.isBanned) {
            identity.banReason.clear();
        }
    }
    if (fields.value(QLatin1String("banReason")).isString()) {
        identity.banReason = fields.value(QLatin1String("banReason")).toString();
    }

    const QString username = fields.value(QLatin1String("username")).toString();
    if (!username.isEmpty()) {
        if (usernameHolder.isEmpty()) {
            identity.username = username;
        } else {
            qWarning() << "[BlockchainStorage] Edit keeps the username of" << identity.userId << "- the name"
                       << username << "belongs to" << usernameHolder;
        }
    }
    const QString displayName = fields.value(QLatin1String("displayName")).toString();
    if (!displayName.isEmpty()) {
        identity.displayName = displayName;
    }
    const double reputation = fields.value(QLatin1String("reputationScore")).toDouble();
    if (reputation > 0) {
        identity.reputationScore = reputation;
    }

    // Fields that live in the data JSON. Password material and addresses never come from a
    // ledger transaction.
    const GlobalIdentity given = GlobalIdentity::fromJson(fields);
    if (fields.contains(QLatin1String("status"))) {
        identity.status = given.status;
    }
    if (fields.contains(QLatin1String("avatarHash"))) {
        identity.avatarHash = fields.value(QLatin1String("avatarHash")).toString();
    }
    if (fields.contains(QLatin1String("communityMemberships"))) {
        identity.communityMemberships = given.communityMemberships;
    }
    if (fields.contains(QLatin1String("encryptedCredentials"))) {
        identity.encryptedCredentials = given.encryptedCredentials;
    }
    if (fields.contains(QLatin1String("overlayAddresses"))) {
        identity.overlayAddresses = given.overlayAddresses;
    }
    if (fields.contains(QLatin1String("overlayPort"))) {
        identity.overlayPort = given.overlayPort;
    }
    if (fields.contains(QLatin1String("overlayReachable"))) {
        identity.overlayReachable = given.overlayReachable;
    }
    if (fields.contains(QLatin1String("overlayLastUpdated"))) {
        identity.overlayLastUpdated = given.overlayLastUpdated;
    }
}

bool sameLedgerFields(const GlobalIdentity& left, const GlobalIdentity& right)
{
    return left.username == right.username && left.displayName == right.displayName
        && left.avatarHash == right.avatarHash && left.publicKey == right.publicKey
        && left.reputationScore == right.reputationScore && left.isBanned == right.isBanned
        && left.banReason == right.banReason && left.isVerified == right.isVerified
        && left.isZirovaNetAdmin == right.isZirovaNetAdmin && left.toJson() == right.toJson();
}

} // namespace

bool BlockchainStorage::LedgerPosition::operator<(const LedgerPosition& other) const
{
    // Carried by a block before pending, then by time, then by id.
    return std::tie(blockNumber, timestamp, transactionId)
        < std::tie(other.blockNumber, other.timestamp, other.transactionId);
}

QStringList BlockchainStorage::applyIdentityEffects(const Transaction& transaction)
{
    QStringList changedUserIds;
    if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
        applyRegistrationLocked(transaction, changedUserIds);
        return changedUserIds;
    }
    if (!isAdministrativeChange(transaction)) {
        return changedUserIds;
    }

    const QString userId = transaction.toUserId;
    if (userId.isEmpty()) {
        return changedUserIds;
    }
    if (userId == FirstAdminConfig::founderUserId()) {
        qWarning() << "[BlockchainStorage] Ignoring administrative change targeting founder identity:"
                   << userId;
        return changedUserIds;
    }
    if (!isAuthorisedAdministrativeChangeLocked(transaction)) {
        qWarning()
            << "[BlockchainStorage] Ignoring administrative change not signed by a ledger administrator:"
            << transaction.transactionId << "from:" << transaction.fromUserId;
        return changedUserIds;
    }

    const GlobalIdentity existing = readIdentityRowLocked(userId);
    if (existing.userId.isEmpty()) {
        const bool isEdit = transaction.transactionType == ZirovaBlockchain::UserUpdate
            && transaction.data.value(QLatin1String("action")).toString() == ActionEdit;
        if (!isEdit) {
            return changedUserIds;
        }
        qWarning() << "[BlockchainStorage] UserUpdate(edit) matched no identity row for userId:" << userId
                   << "— attempting to create identity from updatedFields";
        const QJsonObject fields = transaction.data.value(QLatin1String("updatedFields")).toObject();
        const QString username = fields.value(QLatin1String("username")).toString();
        const QByteArray publicKey = publicKeyBytesFrom(fields.value(QLatin1String("publicKey")));
        if (username.isEmpty() || publicKey.isEmpty()) {
            qWarning() << "[BlockchainStorage] Updated fields do not contain identity data to create row for"
                       << userId;
            return changedUserIds;
        }
        if (!usernameHolderLocked(username, userId).isEmpty()) {
            qWarning() << "[BlockchainStorage] Not creating identity" << userId << "- username" << username
                       << "is taken";
            return changedUserIds;
        }
        GlobalIdentity created;
        created.userId = userId;
        created.username = username;
        created.displayName = username;
        created.publicKey = publicKey;
        created.registrationTimestamp = transaction.timestamp.toMSecsSinceEpoch();
        created.lastSeen = created.registrationTimestamp;
        QString errorText;
        if (!writeIdentityRowLocked(created, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to create identity from UserUpdate for" << userId
                       << errorText;
            return changedUserIds;
        }
        qDebug() << "[BlockchainStorage] Created identity row from UserUpdate for userId:" << userId;
        changedUserIds.append(userId);
    }

    // Rebuild what the ledger says about the user from all administrative changes in ledger
    // order, so a change that arrives late or twice cannot undo a newer one.
    replayAdministrativeChangesLocked(userId, changedUserIds);
    return changedUserIds;
}

bool BlockchainStorage::applyRegistrationLocked(const Transaction& transaction, QStringList& changedUserIds)
{
    const QString userId = registeredUserIdOf(transaction);
    if (transaction.toUserId.isEmpty()) {
        qDebug() << "[BlockchainStorage] Using fromUserId as fallback:" << userId;
    }
    const QString username = transaction.data.value(QLatin1String("username")).toString();
    if (userId.isEmpty() || username.isEmpty()) {
        qWarning()
            << "[BlockchainStorage] Cannot extract identity - missing userId or username in transaction data";
        return false;
    }

    GlobalIdentity incoming;
    incoming.userId = userId;
    incoming.username = username;
    incoming.displayName = transaction.data.value(QLatin1String("displayName")).toString();
    if (incoming.displayName.isEmpty()) {
        incoming.displayName = username;
    }
    const QJsonValue keyValue = transaction.data.value(QLatin1String("publicKey"));
    if (!keyValue.isString()) {
        qWarning() << "[BlockchainStorage] publicKey is not a string in transaction data";
    }
    incoming.publicKey = publicKeyBytesFrom(keyValue);
    incoming.registrationTimestamp = transaction.timestamp.toMSecsSinceEpoch();
    incoming.lastSeen = incoming.registrationTimestamp;
    incoming.encryptedCredentials = transaction.data.value(QLatin1String("encryptedCredentials")).toString();

    const bool isFounder = userId == FirstAdminConfig::founderUserId();
    if (isFounder && !FirstAdminConfig::verifyFounderIdentity(userId, incoming.publicKey)) {
        qWarning() << "[BlockchainStorage] Refusing to replace the pinned founder public key";
        return false;
    }
    // A registration is signed by the key it brings, so anyone can write any flag into it:
    // only the founder's own registration (pinned key) is taken at its word.
    if (isFounder) {
        incoming.isZirovaNetAdmin = transaction.data.value(QLatin1String("isZirovaNetAdmin")).toBool();
        incoming.isVerified = transaction.data.value(QLatin1String("isVerified")).toBool();
    }

    const GlobalIdentity existing = readIdentityRowLocked(userId);
    // A row without a key (written before any registration reached this node) is completed.
    if (!existing.userId.isEmpty() && !existing.publicKey.isEmpty()) {
        const bool sameKey = samePublicKey(existing.publicKey, incoming.publicKey);
        if (sameKey) {
            // Offered again (from a peer, in a block): the row already reflects it and any
            // later ban or edit must stay.
            return false;
        }
        if (!isFounder) {
            qWarning() << "[BlockchainStorage] Refusing registration that would replace the key of identity:"
                       << userId;
            return false;
        }
    }

    // Later administrative changes of this user (a ban, a deletion) hold even when they
    // reached this node before the registration did.
    GlobalIdentity finalState = incoming;
    QHash<QString, bool> administrators;
    if (!isFounder && !applyAdministrativeHistoryLocked(finalState, administrators)) {
        qDebug() << "[BlockchainStorage] Registration of deleted identity not restored:" << userId;
        return false;
    }

    const QString holder = usernameHolderLocked(finalState.username, userId);
    if (!holder.isEmpty()) {
        const GlobalIdentity holderRow = readIdentityRowLocked(holder);
        qWarning() << "[BlockchainStorage] DUPLICATE USERNAME in block sync:" << finalState.username
                   << "- existing userId:" << holder << holderRow.isZirovaNetAdmin
                   << holderRow.registrationTimestamp << "- incoming userId:" << userId
                   << incoming.isZirovaNetAdmin << incoming.registrationTimestamp;
        if (holder == FirstAdminConfig::founderUserId()) {
            qWarning()
                << "[BlockchainStorage] Protecting seeded founder identity — skipping incoming duplicate:"
                << userId;
            return false;
        }
        const bool incomingWins = isFounder
            || registrationPositionLocked(transaction.transactionId, userId, incoming.registrationTimestamp)
                < registrationPositionLocked(QString(), holder, holderRow.registrationTimestamp);
        if (!incomingWins) {
            qWarning() << "[BlockchainStorage] Keeping existing userId:" << holder
                       << "- skipping duplicate:" << userId;
            return false;
        }
        qWarning() << "[BlockchainStorage] Incoming identity wins — deleting existing userId:" << holder;
        QString errorText;
        if (deleteIdentityRowLocked(holder, &errorText)) {
            changedUserIds.append(holder);
        } else {
            qWarning() << "[BlockchainStorage] Failed to delete old duplicate:" << errorText;
        }
    }

    QString errorText;
    if (!writeIdentityRowLocked(finalState, &errorText)) {
        qWarning() << "[BlockchainStorage] Failed to store identity extracted from USER_REGISTER transaction:"
                   << username << errorText;
        return false;
    }
    changedUserIds.append(userId);
    return true;
}

void BlockchainStorage::replayAdministrativeChangesLocked(const QString& userId, QStringList& changedUserIds)
{
    const GlobalIdentity stored = readIdentityRowLocked(userId);
    if (stored.userId.isEmpty()) {
        return;
    }
    GlobalIdentity replayed = stored;
    QHash<QString, bool> administrators;
    QString errorText;
    if (!applyAdministrativeHistoryLocked(replayed, administrators)) {
        if (!deleteIdentityRowLocked(userId, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to delete identity removed by an administrator:"
                       << userId << errorText;
            return;
        }
        changedUserIds.append(userId);
        return;
    }
    if (sameLedgerFields(stored, replayed)) {
        return;
    }
    int rowsChanged = 0;
    if (!updateIdentityRowLocked(replayed, &rowsChanged, &errorText)) {
        qWarning() << "[BlockchainStorage] Failed to apply UserUpdate(edit) to identities table:"
                   << errorText;
        return;
    }
    if (rowsChanged > 0 && !changedUserIds.contains(userId)) {
        changedUserIds.append(userId);
    }
}

bool BlockchainStorage::applyAdministrativeHistoryLocked(
    GlobalIdentity& identity, QHash<QString, bool>& administrators)
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT data FROM transactions WHERE target_user_id = ? AND type IN (2, 3) "
                                 "ORDER BY timestamp ASC, id ASC"));
    query.addBindValue(identity.userId);
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to read administrative changes of" << identity.userId
                   << query.lastError().text();
        return true;
    }
    QList<Transaction> changes;
    while (query.next()) {
        const QJsonDocument document = QJsonDocument::fromJson(query.value(0).toByteArray());
        if (!document.isObject()) {
            continue;
        }
        const Transaction change = transactionFromJson(document.object());
        if (isAdministrativeChange(change)) {
            changes.append(change);
        }
    }
    query.finish();

    for (const Transaction& change : changes) {
        if (!isAuthorisedAdministrativeChangeLocked(change, &administrators)) {
            continue;
        }
        if (change.transactionType == ZirovaBlockchain::GlobalBan) {
            identity.isBanned = true;
            identity.banReason = change.data.value(QLatin1String("reason")).toString();
            continue;
        }
        const QString action = change.data.value(QLatin1String("action")).toString();
        if (action == ActionDelete) {
            return false;
        }
        if (action == ActionUnban) {
            identity.isBanned = false;
            identity.banReason.clear();
            continue;
        }
        const QJsonObject fields = change.data.value(QLatin1String("updatedFields")).toObject();
        const QString username = fields.value(QLatin1String("username")).toString();
        const QString holder = username.isEmpty() || username == identity.username
            ? QString()
            : usernameHolderLocked(username, identity.userId);
        applyEditedFields(identity, fields, holder);
    }
    return true;
}

bool BlockchainStorage::isAuthorisedAdministrativeChangeLocked(
    const Transaction& transaction, QHash<QString, bool>* administrators)
{
    // The signer is the administrator: the write path has checked the signature against the
    // sender's key, so a change counts only when the sender is the administrator it names.
    const QString adminId = transaction.data.value(QLatin1String("adminId")).toString();
    if (adminId.isEmpty() || adminId != transaction.fromUserId) {
        return false;
    }
    if (administrators) {
        const auto known = administrators->constFind(adminId);
        if (known != administrators->constEnd()) {
            return known.value();
        }
    }
    const bool isAdministrator = isLedgerAdministratorLocked(adminId);
    if (administrators) {
        administrators->insert(adminId, isAdministrator);
    }
    return isAdministrator;
}

BlockchainStorage::LedgerPosition BlockchainStorage::registrationPositionLocked(
    const QString& transactionId, const QString& userId, qint64 fallbackTimestamp)
{
    // With a transaction id, that registration's place; otherwise the earliest registration
    // of the user in the ledger.
    QSqlQuery query(database());
    if (!transactionId.isEmpty()) {
        query.prepare(QStringLiteral("SELECT t.id, t.timestamp, b.number FROM transactions t "
                                     "LEFT JOIN blocks b ON b.hash = t.block_hash WHERE t.id = ?"));
        query.addBindValue(transactionId);
    } else {
        query.prepare(QStringLiteral("SELECT t.id, t.timestamp, b.number FROM transactions t LEFT JOIN "
                                     "blocks b ON b.hash = t.block_hash "
                                     "WHERE t.type = 1 AND (t.target_user_id = ? OR ((t.target_user_id IS "
                                     "NULL OR t.target_user_id = '') "
                                     "AND t.user_id = ?))"));
        query.addBindValue(userId);
        query.addBindValue(userId);
    }
    LedgerPosition best;
    best.blockNumber = std::numeric_limits<qint64>::max();
    best.timestamp = fallbackTimestamp;
    best.transactionId = transactionId.isEmpty() ? userId : transactionId;
    bool found = false;
    if (query.exec()) {
        while (query.next()) {
            LedgerPosition position;
            position.blockNumber = std::numeric_limits<qint64>::max();
            position.transactionId = query.value(0).toString();
            position.timestamp = query.value(1).toLongLong();
            if (!query.value(2).isNull()) {
                position.blockNumber = query.value(2).toLongLong();
            }
            if (!found || position < best) {
                best = position;
                found = true;
            }
        }
    }
    return best;
}
