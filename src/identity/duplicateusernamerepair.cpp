/*
 * Groups identity rows by username, keeps the first-ranked account of each shared name and folds
 * the others into it, then walks the ledger's registrations for users left without a row. run()
 * drives both passes, and the second one relies on the first: it looks for missing rows once the
 * losing rows are gone. The store does the ranking, reassigning and alias lookup, while the
 * Outcome records only what the first pass did.
 */
#include "identity/duplicateusernamerepair.h"

#include "ledger/blockchainstorage.h"

#include <QDateTime>
#include <QDebug>
#include <QMap>

DuplicateUsernameRepair::DuplicateUsernameRepair(BlockchainStorage& store)
    : m_store(store)
{ }

DuplicateUsernameRepair::Outcome DuplicateUsernameRepair::run()
{
    qWarning() << "[GlobalIdentityManager] Checking for duplicate usernames in database";
    Outcome outcome;
    QMap<QString, QStringList> userIdsByName;
    const QList<GlobalIdentity> identities = m_store.searchIdentities(QString());
    for (const GlobalIdentity& identity : identities) {
        // Rows without a name are left out, or they would all gather under one empty key and be
        // settled as duplicates. Names are compared exactly, so "Ann" and "ann" form two groups.
        if (!identity.username.isEmpty()) {
            userIdsByName[identity.username].append(identity.userId);
        }
    }
    for (auto it = userIdsByName.constBegin(); it != userIdsByName.constEnd(); ++it) {
        if (it.value().size() > 1) {
            settleRows(it.key(), it.value(), outcome);
        }
    }
    aliasLostRegistrations();
    if (outcome.duplicateNames > 0) {
        qWarning() << "[GlobalIdentityManager] Duplicate username cleanup complete:" << outcome.duplicateNames
                   << "duplicates found," << outcome.removedRows << "removed";
    }
    return outcome;
}

void DuplicateUsernameRepair::settleRows(
    const QString& username, const QStringList& userIds, Outcome& outcome)
{
    ++outcome.duplicateNames;
    qWarning() << "[GlobalIdentityManager] DUPLICATE USERNAME DETECTED:" << username << "- found"
               << userIds.size() << "accounts";
    const QStringList ranked = m_store.rankUsernameClaimants(userIds);
    // first() needs a non-empty list; run() passes only groups of two or more ids. With a ranking
    // of B, A, C, the kept id is B and the others are A and C.
    const QString keptId = ranked.first();
    const auto describe = [this](const QString& userId) {
        const GlobalIdentity identity = m_store.getIdentity(userId);
        return QStringLiteral("userId=%1 admin=%2 registered=%3")
            .arg(userId, identity.isZirovaNetAdmin ? QStringLiteral("true") : QStringLiteral("false"),
                QDateTime::fromMSecsSinceEpoch(identity.registrationTimestamp, Qt::UTC)
                    .toString(Qt::ISODate));
    };
    qWarning().noquote() << "[GlobalIdentityManager]   KEEPING:" << describe(keptId);
    outcome.keptUserIds.append(keptId);

    const QStringList others = ranked.mid(1);
    if (!m_store.reassignTransactions(others, keptId)) {
        qWarning() << "[GlobalIdentityManager]   Failed to reassign some transactions";
    }
    for (const QString& otherId : others) {
        qWarning().noquote() << "[GlobalIdentityManager]   DELETING:" << describe(otherId);
        // A row counts as removed only when the store confirms it, so removedRows can be lower
        // than the number of losing accounts.
        if (m_store.removeDuplicateIdentity(otherId, keptId)) {
            ++outcome.removedRows;
        } else {
            qCritical() << "[GlobalIdentityManager]   FAILED to delete duplicate userId:" << otherId;
        }
    }
}

void DuplicateUsernameRepair::aliasLostRegistrations()
{
    // A registration whose user has no row, while an account that ranks before it holds the
    // name, lost a username contest: its transactions belong with the account that kept the
    // name. (An account deleted by an administrator ranks before a later holder of its name,
    // and stays apart.)
    const QList<ZirovaBlockchain::Transaction> registrations
        = m_store.getTransactionsByType(ZirovaBlockchain::UserRegistration);
    for (const ZirovaBlockchain::Transaction& registration : registrations) {
        const QString userId
            = registration.toUserId.isEmpty() ? registration.fromUserId : registration.toUserId;
        const QString username = registration.data.value(QLatin1String("username")).toString();
        // An id whose canonical id differs is already an alias of another account, so a later
        // start passes over it here.
        if (userId.isEmpty() || username.isEmpty() || m_store.canonicalUserId(userId) != userId) {
            continue;
        }
        const QString holder = m_store.usernameHolder(username);
        if (holder.isEmpty() || holder == userId || !m_store.getIdentity(userId).userId.isEmpty()
            || m_store.rankUsernameClaimants({ userId, holder }).first() != holder) {
            continue;
        }
        m_store.reassignTransactions({ userId }, holder);
    }
}
