#include "ledger/administratorgrants.h"

#include "core/firstadminconfig.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/transaction.h"

#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <functional>

using ZirovaBlockchain::Transaction;

AdministratorGrants::AdministratorGrants(LedgerDatabase& database)
    : m_database(database)
{ }

void AdministratorGrants::loadIfStale(quint64 generation)
{
    if (m_loaded && m_generation == generation) {
        return;
    }
    m_grants.clear();
    QSqlQuery query(m_database.connection());
    query.setForwardOnly(true);
    if (!query.exec(
            QStringLiteral("SELECT t.id, t.data, %1 FROM %2 WHERE t.type = 2 AND json_extract(CAST(t.data "
                           "AS TEXT), '$.data.updatedFields.isZirovaNetAdmin') IS NOT NULL")
                .arg(LedgerPosition::columns(), LedgerPosition::fromClause()))) {
        qWarning() << "[BlockchainStorage] Failed to read administrator grants:" << query.lastError().text();
        return;
    }
    while (query.next()) {
        const Transaction transaction
            = Transaction::fromJson(QJsonDocument::fromJson(query.value(1).toByteArray()).object());
        const QJsonObject fields = transaction.data.value(QLatin1String("updatedFields")).toObject();
        const QString adminId = transaction.data.value(QLatin1String("adminId")).toString();
        // Only a grant its signer made in its own name counts, and nobody grants himself.
        if (transaction.transactionId.isEmpty()
            || transaction.data.value(QLatin1String("action")).toString() != QLatin1String("edit")
            || !fields.contains(QLatin1String("isZirovaNetAdmin")) || adminId.isEmpty()
            || adminId != transaction.fromUserId || adminId == transaction.toUserId) {
            continue;
        }
        m_grants.append(
            Grant { transaction.toUserId, adminId, fields.value(QLatin1String("isZirovaNetAdmin")).toBool(),
                LedgerPosition::fromQuery(query, 2, transaction.transactionId) });
    }
    std::sort(m_grants.begin(), m_grants.end(),
        [](const Grant& left, const Grant& right) { return right.position < left.position; });
    m_loaded = true;
    m_generation = generation;
}

bool AdministratorGrants::founderHoldsPinnedKey(const QString& founderId, quint64 generation)
{
    // The answer rests on the founder's identity row, whose every change starts a new
    // generation, and on the founder settings, compared here: while neither moved, the row is
    // neither read nor its key hashed again.
    const QString fingerprint = FirstAdminConfig::pinnedFingerprint();
    if (m_founderCheck.decided && m_founderCheck.generation == generation && m_founderCheck.founderId == founderId
        && m_founderCheck.fingerprint == fingerprint) {
        return m_founderCheck.holdsPinnedKey;
    }
    bool holds = false;
    QSqlQuery query(m_database.connection());
    query.prepare(QStringLiteral("SELECT public_key FROM identities WHERE user_id = ?"));
    query.addBindValue(founderId);
    if (query.exec()) {
        holds = query.next()
            && FirstAdminConfig::verifyFounderIdentity(
                founderId, QByteArray::fromBase64(query.value(0).toString().toLatin1()));
        m_founderCheck = FounderCheck { true, generation, founderId, fingerprint, holds };
    }
    return holds;
}

bool AdministratorGrants::isAdministratorAt(
    const QString& userId, const LedgerPosition& before, quint64 generation, int depth)
{
    const QString founderId = FirstAdminConfig::founderUserId();
    if (userId == founderId && depth <= maxDepth) {
        // The root of every right needs no grant: the grants are not read for it. Blocks of a
        // bootstrap chain are the founder's, and each asks this.
        return founderHoldsPinnedKey(founderId, generation);
    }
    loadIfStale(generation);
    // Keyed by user and depth: the same user may be decided differently with less depth left.
    QHash<QString, bool> decided;
    std::function<bool(const QString&, int)> verify = [&](const QString& candidate, int level) -> bool {
        if (level > maxDepth || candidate.isEmpty()) {
            return false;
        }
        const QString key = candidate + QLatin1Char('@') + QString::number(level);
        const auto known = decided.constFind(key);
        if (known != decided.constEnd()) {
            return known.value();
        }
        bool result = false;
        if (candidate == founderId) {
            result = founderHoldsPinnedKey(founderId, generation);
        } else {
            for (const Grant& grant : std::as_const(m_grants)) {
                if (grant.target != candidate || !(grant.position < before)) {
                    continue;
                }
                if (verify(grant.adminId, level + 1)) {
                    result = grant.granted;
                    break;
                }
            }
        }
        decided.insert(key, result);
        return result;
    };
    return verify(userId, depth);
}

QStringList AdministratorGrants::grantedUsers(quint64 generation)
{
    loadIfStale(generation);
    QStringList users;
    for (const Grant& grant : std::as_const(m_grants)) {
        if (!users.contains(grant.target)) {
            users.append(grant.target);
        }
    }
    return users;
}
