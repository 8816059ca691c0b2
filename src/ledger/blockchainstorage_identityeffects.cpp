#include "ledger/blockchainstorage.h"

#include "core/firstadminconfig.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/administratorgrants.h"
#include "ledger/ledgerposition.h"
#include "ledger/preparedquery.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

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

// A user's own signed profile update (no administrator's action, sender and subject the same).
bool isOwnProfileUpdate(const Transaction& transaction)
{
    return transaction.transactionType == ZirovaBlockchain::UserUpdate && !transaction.fromUserId.isEmpty()
        && transaction.fromUserId == transaction.toUserId
        && !transaction.data.contains(QLatin1String("action"));
}

// The display name a user's own profile update gives, or empty when it gives none that a
// row may hold (blank, or longer than a display name may be).
QString ownDisplayNameOf(const Transaction& transaction)
{
    constexpr qsizetype MaximumDisplayNameLength = 50;
    const QString name = transaction.data.value(QLatin1String("displayName")).toString().trimmed();
    return name.size() <= MaximumDisplayNameLength ? name : QString();
}

bool sameLedgerFields(const GlobalIdentity& left, const GlobalIdentity& right)
{
    return left.username == right.username && left.displayName == right.displayName
        && left.avatarHash == right.avatarHash && left.publicKey == right.publicKey
        && left.reputationScore == right.reputationScore && left.isBanned == right.isBanned
        && left.banReason == right.banReason && left.isVerified == right.isVerified
        && left.isZirovaNetAdmin == right.isZirovaNetAdmin && left.toJson() == right.toJson();
}

bool isRightsGrant(const Transaction& transaction)
{
    return transaction.transactionType == ZirovaBlockchain::UserUpdate
        && transaction.data.value(QLatin1String("action")).toString() == ActionEdit
        && transaction.data.value(QLatin1String("updatedFields"))
               .toObject()
               .contains(QLatin1String("isZirovaNetAdmin"));
}

} // namespace

QList<BlockchainStorage::PlacedTransaction> BlockchainStorage::placedTransactions(
    QSqlQuery& query, const char* failureText)
{
    QList<PlacedTransaction> placed;
    if (!query.exec()) {
        qWarning() << failureText << query.lastError().text();
        return placed;
    }
    while (query.next()) {
        const Transaction transaction
            = Transaction::fromJson(QJsonDocument::fromJson(query.value(0).toByteArray()).object());
        if (!transaction.transactionId.isEmpty()) {
            placed.append(PlacedTransaction {
                transaction, LedgerPosition::fromQuery(query, 1, transaction.transactionId) });
        }
    }
    std::sort(
        placed.begin(), placed.end(), [](const PlacedTransaction& left, const PlacedTransaction& right) {
            return left.position < right.position;
        });
    return placed;
}

QStringList BlockchainStorage::identitySubjectsOf(const Transaction& transaction, bool* rightsChange)
{
    QStringList subjects;
    if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
        subjects.append(registeredUserIdOf(transaction));
    } else if (isAdministrativeChange(transaction)
        || transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement) {
        subjects.append(transaction.toUserId);
    } else if (isOwnProfileUpdate(transaction) && transaction.data.contains(QLatin1String("displayName"))) {
        subjects.append(transaction.fromUserId);
    }
    subjects.removeAll(QString());
    if (!subjects.isEmpty() && isRightsGrant(transaction) && rightsChange) {
        *rightsChange = true;
    }
    return subjects;
}

QStringList BlockchainStorage::applyIdentityEffects(const Transaction& transaction)
{
    bool rightsChange = false;
    QStringList subjects = identitySubjectsOf(transaction, &rightsChange);
    if (subjects.isEmpty()) {
        return {};
    }
    if (rightsChange) {
        // A right given or taken at some place changes which later changes count, for every
        // user an administrator changed.
        for (const QString& userId : administrativelyChangedUsersLocked()) {
            if (!subjects.contains(userId)) {
                subjects.append(userId);
            }
        }
    }
    QStringList changedUserIds;
    for (const QString& userId : std::as_const(subjects)) {
        recomputeIdentityLocked(userId, changedUserIds);
    }
    return changedUserIds;
}

QStringList BlockchainStorage::administrativelyChangedUsersLocked()
{
    QStringList users = m_administratorGrants.grantedUsers(m_administratorRights.generation());
    QSqlQuery query(database());
    if (query.exec(QStringLiteral("SELECT DISTINCT target_user_id FROM transactions WHERE type IN (2, 3, 35)"))) {
        while (query.next()) {
            const QString userId = query.value(0).toString();
            if (!userId.isEmpty() && !users.contains(userId)) {
                users.append(userId);
            }
        }
    }
    return users;
}

bool BlockchainStorage::isAdministratorAtLocked(const QString& userId, const LedgerPosition& before)
{
    return m_administratorGrants.isAdministratorAt(userId, before, m_administratorRights.generation());
}

LedgerPosition BlockchainStorage::registrationPositionLocked(
    const QString& transactionId, const QString& userId, qint64 fallbackTimestamp)
{
    // With a transaction id, that registration's place; otherwise the first registration of
    // the user in the ledger, or, for a row no registration made, a place after every one.
    const QList<PlacedTransaction> registrations = ledgerRegistrationsLocked(userId);
    for (const PlacedTransaction& registration : registrations) {
        if (transactionId.isEmpty() || registration.transaction.transactionId == transactionId) {
            return registration.position;
        }
    }
    return LedgerPosition::pending(fallbackTimestamp, transactionId.isEmpty() ? userId : transactionId);
}

namespace {

// A user's registrations: those naming the user as recipient, and those without one that the
// user sent. In three parts, each found through the index of kind and recipient, so a lookup
// reads the user's registrations and nothing else (+t.user_id keeps the planner on it).
QString registrationsStatement(const QString& columns)
{
    const QString part = QStringLiteral("SELECT t.data, %1 FROM %2 WHERE t.type = 1 AND %3")
                             .arg(columns, LedgerPosition::fromClause(), QStringLiteral("%1"));
    return part.arg(QStringLiteral("t.target_user_id = ?")) + QStringLiteral(" UNION ALL ")
        + part.arg(QStringLiteral("t.target_user_id IS NULL AND +t.user_id = ?")) + QStringLiteral(" UNION ALL ")
        + part.arg(QStringLiteral("t.target_user_id = '' AND +t.user_id = ?"));
}

} // namespace

QList<BlockchainStorage::PlacedTransaction> BlockchainStorage::ledgerRegistrationsLocked(
    const QString& userId)
{
    // Asked for every signer of every block a peer sends: prepared once, not on each call.
    static const QString statement = registrationsStatement(LedgerPosition::columns());
    PreparedQuery query(preparedStatements(), database(), statement);
    for (int part = 0; part < 3; ++part) {
        query->addBindValue(userId);
    }
    return placedTransactions(query.query(), "[BlockchainStorage] Failed to read registrations:");
}

QList<BlockchainStorage::PlacedTransaction> BlockchainStorage::ledgerRegistrationBlocksLocked(
    const QString& userId)
{
    static const QString statement = registrationsStatement(
        QStringLiteral("b.number, CASE WHEN b.number IS NULL THEN NULL ELSE 0 END, t.timestamp"));
    QList<PlacedTransaction> registrations;
    {
        PreparedQuery query(preparedStatements(), database(), statement);
        for (int part = 0; part < 3; ++part) {
            query->addBindValue(userId);
        }
        registrations = placedTransactions(query.query(), "[BlockchainStorage] Failed to read registrations:");
    }
    for (qsizetype index = 1; index < registrations.size(); ++index) {
        const LedgerPosition& previous = registrations.at(index - 1).position;
        if (!previous.isPending() && previous.blockNumber == registrations.at(index).position.blockNumber) {
            return ledgerRegistrationsLocked(userId);
        }
    }
    return registrations;
}

// Builds the user's row from the registration data alone; empty when the registration
// cannot make one.
GlobalIdentity BlockchainStorage::identityFromRegistration(const Transaction& transaction)
{
    const QString userId = registeredUserIdOf(transaction);
    const QString username = transaction.data.value(QLatin1String("username")).toString();
    if (userId.isEmpty() || username.isEmpty()) {
        qWarning()
            << "[BlockchainStorage] Cannot extract identity - missing userId or username in transaction data";
        return GlobalIdentity();
    }
    GlobalIdentity identity;
    identity.userId = userId;
    identity.username = username;
    identity.displayName = transaction.data.value(QLatin1String("displayName")).toString();
    if (identity.displayName.isEmpty()) {
        identity.displayName = username;
    }
    const QJsonValue keyValue = transaction.data.value(QLatin1String("publicKey"));
    if (!keyValue.isString()) {
        qWarning() << "[BlockchainStorage] publicKey is not a string in transaction data";
    }
    identity.publicKey = publicKeyBytesFrom(keyValue);
    identity.registrationTimestamp = transaction.timestamp.toMSecsSinceEpoch();
    identity.lastSeen = identity.registrationTimestamp;
    identity.encryptedCredentials = transaction.data.value(QLatin1String("encryptedCredentials")).toString();
    const bool isFounder = userId == FirstAdminConfig::founderUserId();
    if (isFounder && !FirstAdminConfig::verifyFounderIdentity(userId, identity.publicKey)) {
        qWarning() << "[BlockchainStorage] Refusing to replace the pinned founder public key";
        return GlobalIdentity();
    }
    // A registration is signed by the key it brings, so anyone can write any flag into it:
    // only the founder's own registration (pinned key) is taken at its word.
    if (isFounder) {
        identity.isZirovaNetAdmin = transaction.data.value(QLatin1String("isZirovaNetAdmin")).toBool();
        identity.isVerified = transaction.data.value(QLatin1String("isVerified")).toBool();
    }
    return identity;
}

bool BlockchainStorage::recomputeIdentityLocked(const QString& userId, QStringList& changedUserIds)
{
    const QString founderId = FirstAdminConfig::founderUserId();
    const bool isFounder = userId == founderId;
    const GlobalIdentity existing = readIdentityRowLocked(userId);

    // The user's first registration in ledger order that can make a row defines the user; a
    // later one (offered again, or with another key) changes nothing. Their order needs only
    // their blocks; the place inside the block is read once a username contest asks for it.
    GlobalIdentity derived;
    LedgerPosition registeredAt = LedgerPosition::end();
    for (const PlacedTransaction& registration : ledgerRegistrationBlocksLocked(userId)) {
        derived = identityFromRegistration(registration.transaction);
        if (!derived.userId.isEmpty()) {
            registeredAt = registration.position;
            break;
        }
    }
    const bool registered = !derived.userId.isEmpty();
    if (!registered) {
        // A row no registration made (kept locally, or made by an administrator's edit) is
        // the starting point of its administrative history.
        derived = existing;
    }

    // Username contest: of two users claiming one name, the one registered first in ledger
    // order keeps it; the founder always keeps the founder's.
    if (registered) {
        const QString holder = usernameHolderLocked(derived.username, userId);
        if (!holder.isEmpty()) {
            if (!registeredAt.isPending()) {
                for (const PlacedTransaction& registration : ledgerRegistrationsLocked(userId)) {
                    if (registration.transaction.transactionId == registeredAt.transactionId) {
                        registeredAt = registration.position;
                        break;
                    }
                }
            }
            const GlobalIdentity holderRow = readIdentityRowLocked(holder);
            const bool incomingWins = isFounder
                || (holder != founderId
                    && registeredAt
                        < registrationPositionLocked(QString(), holder, holderRow.registrationTimestamp));
            qWarning() << "[BlockchainStorage] DUPLICATE USERNAME in block sync:" << derived.username
                       << "- existing userId:" << holder << "- incoming userId:" << userId
                       << (incomingWins ? "- incoming wins" : "- existing kept");
            QString errorText;
            if (!incomingWins) {
                derived = GlobalIdentity();
            } else if (deleteIdentityRowLocked(holder, &errorText)) {
                changedUserIds.append(holder);
            } else {
                qWarning() << "[BlockchainStorage] Failed to delete old duplicate:" << errorText;
                derived = GlobalIdentity();
            }
        }
    }

    // The administrators' changes, the user's own display names and the key replacements of a
    // password reset in ledger order, each administrator's change (and each reset's approval)
    // counted only when its signer held the right at its place.
    bool deleted = false;
    QList<PlacedTransaction> changes;
    {
        static const QString statement
            = QStringLiteral("SELECT t.data, %1 FROM %2 WHERE t.target_user_id = ? AND t.type IN (2, 3, 35)")
                  .arg(LedgerPosition::columns(), LedgerPosition::fromClause());
        PreparedQuery changesQuery(preparedStatements(), database(), statement);
        changesQuery->addBindValue(userId);
        changes = placedTransactions(
            changesQuery.query(), "[BlockchainStorage] Failed to read administrative changes:");
    }
    QSet<QString> editedFields;
    for (const PlacedTransaction& change : changes) {
        const Transaction& transaction = change.transaction;
        if (transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement) {
            // The old key is retired from here on; the account and all it holds stay.
            if (!derived.userId.isEmpty()
                && keyReplacementRefusalLocked(transaction, change.position).isEmpty()) {
                derived.publicKey = AccountKeyReplacement::publicKeyOf(transaction).toUtf8();
                const QString credentials
                    = transaction.data.value(QLatin1String("encryptedCredentials")).toString();
                if (!credentials.isEmpty()) {
                    derived.encryptedCredentials = credentials;
                }
            }
            continue;
        }
        if (isOwnProfileUpdate(transaction)) {
            // The ledger took it only with the user's own signature.
            const QString displayName = ownDisplayNameOf(transaction);
            if (!derived.userId.isEmpty() && !displayName.isEmpty()) {
                derived.displayName = displayName;
            }
            continue;
        }
        // No change of another reaches the founder's row.
        if (isFounder || !isAdministrativeChange(transaction)) {
            continue;
        }
        const QString adminId = transaction.data.value(QLatin1String("adminId")).toString();
        if (adminId.isEmpty() || adminId != transaction.fromUserId
            || !isAdministratorAtLocked(adminId, change.position)) {
            continue;
        }
        if (transaction.transactionType == ZirovaBlockchain::GlobalBan) {
            if (!derived.userId.isEmpty()) {
                derived.isBanned = true;
                derived.banReason = transaction.data.value(QLatin1String("reason")).toString();
            }
            continue;
        }
        const QString action = transaction.data.value(QLatin1String("action")).toString();
        if (action == ActionDelete) {
            deleted = true;
            break;
        }
        if (action == ActionUnban) {
            derived.isBanned = false;
            derived.banReason.clear();
            continue;
        }
        const QJsonObject fields = transaction.data.value(QLatin1String("updatedFields")).toObject();
        if (derived.userId.isEmpty()) {
            // An edit may bring a user this node has no registration of.
            const QString username = fields.value(QLatin1String("username")).toString();
            const QByteArray publicKey = publicKeyBytesFrom(fields.value(QLatin1String("publicKey")));
            if (username.isEmpty() || publicKey.isEmpty()
                || !usernameHolderLocked(username, userId).isEmpty()) {
                continue;
            }
            derived.userId = userId;
            derived.username = username;
            derived.displayName = username;
            derived.publicKey = publicKey;
            derived.registrationTimestamp = transaction.timestamp.toMSecsSinceEpoch();
            derived.lastSeen = derived.registrationTimestamp;
        }
        const QString username = fields.value(QLatin1String("username")).toString();
        const QString holder = username.isEmpty() || username == derived.username
            ? QString()
            : usernameHolderLocked(username, userId);
        applyEditedFields(derived, fields, holder);
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            editedFields.insert(it.key());
        }
    }
    if (deleted) {
        derived = GlobalIdentity();
    }

    if (!derived.userId.isEmpty()) {
        // What the ledger does not hold stays as this node keeps it: when the user was last
        // seen, the user's addresses and the age check; everything the ledger can say is
        // taken from the ledger alone, and the administrator flag is its chain of grants.
        if (!existing.userId.isEmpty()) {
            derived.lastSeen = std::max(derived.lastSeen, existing.lastSeen);
            derived.communityContributions = existing.communityContributions;
            derived.lastKnownIP = existing.lastKnownIP;
            derived.verifiedAge = existing.verifiedAge;
            derived.ageVerified = existing.ageVerified;
            if (!editedFields.contains(QLatin1String("overlayAddresses"))) {
                derived.overlayAddresses = existing.overlayAddresses;
            }
            if (!editedFields.contains(QLatin1String("overlayPort"))) {
                derived.overlayPort = existing.overlayPort;
            }
            if (!editedFields.contains(QLatin1String("overlayReachable"))) {
                derived.overlayReachable = existing.overlayReachable;
            }
            if (!editedFields.contains(QLatin1String("overlayLastUpdated"))) {
                derived.overlayLastUpdated = existing.overlayLastUpdated;
            }
        }
        derived.isZirovaNetAdmin
            = isFounder ? derived.isZirovaNetAdmin : isAdministratorAtLocked(userId, LedgerPosition::end());
    }

    QString errorText;
    if (derived.userId.isEmpty()) {
        if (existing.userId.isEmpty()) {
            return false;
        }
        if (!deleteIdentityRowLocked(userId, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to delete identity removed by the ledger:" << userId
                       << errorText;
            return false;
        }
        changedUserIds.append(userId);
        return false;
    }
    if (!existing.userId.isEmpty() && sameLedgerFields(existing, derived)
        && existing.lastSeen == derived.lastSeen) {
        return true;
    }
    if (!writeIdentityRowLocked(derived, &errorText)) {
        qWarning() << "[BlockchainStorage] Failed to store identity extracted from the ledger:" << userId
                   << errorText;
        return false;
    }
    if (!changedUserIds.contains(userId)) {
        changedUserIds.append(userId);
    }
    return true;
}
