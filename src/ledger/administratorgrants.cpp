#include "ledger/administratorgrants.h"

#include "core/firstadminconfig.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/preparedquery.h"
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

AdministratorGrants::ParsedGrant AdministratorGrants::parseGrant(const QByteArray& text)
{
    ParsedGrant parsed;
    parsed.text = text;
    const Transaction transaction = Transaction::fromJson(QJsonDocument::fromJson(text).object());
    const QJsonObject fields = transaction.data.value(QLatin1String("updatedFields")).toObject();
    const QString adminId = transaction.data.value(QLatin1String("adminId")).toString();
    // Only a grant its signer made in its own name counts, and nobody grants himself.
    parsed.counts = !transaction.transactionId.isEmpty()
        && transaction.data.value(QLatin1String("action")).toString() == QLatin1String("edit")
        && fields.contains(QLatin1String("isZirovaNetAdmin")) && !adminId.isEmpty()
        && adminId == transaction.fromUserId && adminId != transaction.toUserId;
    if (parsed.counts) {
        parsed.transactionId = transaction.transactionId;
        parsed.target = transaction.toUserId;
        parsed.adminId = adminId;
        parsed.granted = fields.value(QLatin1String("isZirovaNetAdmin")).toBool();
    }
    return parsed;
}

void AdministratorGrants::loadIfStale(quint64 generation)
{
    if (m_loaded && m_generation == generation) {
        return;
    }
    m_grants.clear();
    // Any change of the ledger starts a new generation, but few touch a grant: the rows and
    // their places are read again, while a row whose text is what it was is not parsed again.
    PreparedQuery query(m_database.statements(), m_database.connection(),
        QStringLiteral("SELECT t.id, t.data, %1 FROM %2 WHERE t.type = 2 AND json_extract(CAST(t.data "
                       "AS TEXT), '$.data.updatedFields.isZirovaNetAdmin') IS NOT NULL")
            .arg(LedgerPosition::columns(), LedgerPosition::fromClause()));
    query->setForwardOnly(true);
    if (!query->exec()) {
        qWarning() << "[BlockchainStorage] Failed to read administrator grants:" << query->lastError().text();
        return;
    }
    QHash<QString, ParsedGrant> parsedNow;
    while (query->next()) {
        const QString rowId = query->value(0).toString();
        const QByteArray text = query->value(1).toByteArray();
        auto known = m_parsed.constFind(rowId);
        const ParsedGrant parsed
            = known != m_parsed.constEnd() && known->text == text ? known.value() : parseGrant(text);
        parsedNow.insert(rowId, parsed);
        if (parsed.counts) {
            m_grants.append(Grant { parsed.target, parsed.adminId, parsed.granted,
                LedgerPosition::fromQuery(query.query(), 2, parsed.transactionId) });
        }
    }
    // Only the rows that hold grants now are kept, so the memory follows the ledger.
    m_parsed = std::move(parsedNow);
    std::sort(m_grants.begin(), m_grants.end(),
        [](const Grant& left, const Grant& right) { return right.position < left.position; });
    m_loaded = true;
    m_generation = generation;
}

bool AdministratorGrants::founderHoldsPinnedKey(const QString& founderId, quint64 generation)
{
    // The answer rests on the founder's identity row, whose every change starts a new
    // generation, and on the founder settings, compared here: while neither moved, the row is
    // not read again. After a change the row is read, but its key is hashed again only when
    // the key or the settings differ from those last checked.
    const QString fingerprint = FirstAdminConfig::pinnedFingerprint();
    if (m_founderCheck.decided && m_founderCheck.generation == generation && m_founderCheck.founderId == founderId
        && m_founderCheck.fingerprint == fingerprint) {
        return m_founderCheck.holdsPinnedKey;
    }
    PreparedQuery query(m_database.statements(), m_database.connection(),
        QStringLiteral("SELECT public_key FROM identities WHERE user_id = ?"));
    query.bind(0, founderId);
    if (!query->exec()) {
        return false;
    }
    const bool found = query->next();
    const QByteArray keyText = found ? query->value(0).toByteArray() : QByteArray();
    bool holds = false;
    if (found && m_founderCheck.decided && m_founderCheck.founderId == founderId
        && m_founderCheck.fingerprint == fingerprint && m_founderCheck.keyText == keyText) {
        holds = m_founderCheck.holdsPinnedKey;
    } else {
        holds = found
            && FirstAdminConfig::verifyFounderIdentity(
                founderId, QByteArray::fromBase64(QString::fromUtf8(keyText).toLatin1()));
    }
    m_founderCheck
        = FounderCheck { true, generation, founderId, fingerprint, found ? keyText : QByteArray(), holds };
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
