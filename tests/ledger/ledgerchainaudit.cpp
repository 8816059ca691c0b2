/*
 * Reads a ledger database through a read-only connection of its own and checks its blocks in
 * ascending order of number. For each block it reads, problems() rebuilds the header hash and the
 * Merkle root from the block's JSON and compares them with the stored columns, then follows the
 * link to the previous block and the links from its transactions. The checks within a block are
 * independent, each adding its own line of text.
 */
#include "ledgerchainaudit.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Qt keeps connections by name for the whole process, so each audit takes a new number, starting
// with ledger_chain_audit_1.
int s_auditCounter = 0;

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// QJsonObject keeps its keys sorted, so the order written here does not affect the hash, but the
// key names do: the block's creatorId enters the header as validatorId. The count comes from the
// transactions actually listed.
QString headerHash(const QJsonObject& block, qsizetype transactionCount)
{
    const QJsonObject header { { QStringLiteral("blockNumber"), block.value(QLatin1String("blockNumber")) },
        { QStringLiteral("merkleRoot"), block.value(QLatin1String("merkleRoot")) },
        { QStringLiteral("previousHash"), block.value(QLatin1String("previousHash")) },
        { QStringLiteral("timestamp"), block.value(QLatin1String("timestamp")) },
        { QStringLiteral("transactionCount"), qint64(transactionCount) },
        { QStringLiteral("validatorId"), block.value(QLatin1String("creatorId")) },
        { QStringLiteral("version"), block.value(QLatin1String("version")) } };
    return sha256Hex(QJsonDocument(header).toJson(QJsonDocument::Compact));
}

} // namespace

// For the ids a, b and c the first level is H(ab) and H(cc), and the root is H(H(ab)H(cc)). What
// is joined is the hexadecimal text of the hashes, not their raw bytes.
QString LedgerChainAudit::merkleRoot(const QStringList& ids)
{
    if (ids.isEmpty()) {
        return QString();
    }
    QStringList level = ids;
    while (level.size() > 1) {
        QStringList next;
        for (qsizetype index = 0; index < level.size(); index += 2) {
            const QString& left = level.at(index);
            const QString& right = index + 1 < level.size() ? level.at(index + 1) : left;
            next.append(sha256Hex((left + right).toUtf8()));
        }
        level = next;
    }
    return level.first();
}

QStringList LedgerChainAudit::problems(const QString& databasePath)
{
    QStringList found;
    const QString name = QStringLiteral("ledger_chain_audit_%1").arg(++s_auditCounter);
    {
        // The inner scope destroys the connection handle and its queries before removeDatabase()
        // is called; Qt warns that a connection is still in use otherwise.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        QSqlQuery blocks(db);
        if (!db.open()
            || !blocks.exec(QStringLiteral(
                "SELECT number, hash, previous_hash, merkle_root, data FROM blocks ORDER BY number"))) {
            found.append(QStringLiteral("cannot read %1: %2").arg(databasePath, db.lastError().text()));
        }
        QHash<qint64, QString> hashByNumber;
        while (found.isEmpty() && blocks.next()) {
            const qint64 number = blocks.value(0).toLongLong();
            const QString hash = blocks.value(1).toString();
            const QString previousHash = blocks.value(2).toString();
            const QJsonObject block = QJsonDocument::fromJson(blocks.value(4).toByteArray()).object();
            hashByNumber.insert(number, hash);
            const QString where = QStringLiteral("block %1:").arg(number);

            QStringList ids;
            const QJsonArray transactions = block.value(QLatin1String("transactions")).toArray();
            for (const QJsonValue& transaction : transactions) {
                ids.append(transaction.toObject().value(QLatin1String("transactionId")).toString());
            }
            if (headerHash(block, ids.size()) != hash) {
                found.append(where + QStringLiteral(" header does not hash to ") + hash);
            }
            if (merkleRoot(ids) != blocks.value(3).toString()) {
                found.append(where + QStringLiteral(" merkle_root is not the root of its transaction ids"));
            }
            // Block 0 has no predecessor and must carry 64 zeros. Later blocks are compared with
            // the stored hash of number - 1. If the numbers run 0, 1, 3, the lookup for 2 gives an
            // empty string, so the gap shows up as a wrong previous_hash on block 3.
            const QString expectedPrevious
                = number == 0 ? QString(64, QLatin1Char('0')) : hashByNumber.value(number - 1);
            if (previousHash != expectedPrevious) {
                found.append(
                    where + QStringLiteral(" previous_hash is not the hash of block %1").arg(number - 1));
            }
            for (const QString& id : std::as_const(ids)) {
                QSqlQuery row(db);
                row.prepare(QStringLiteral("SELECT block_hash FROM transactions WHERE id = ?"));
                row.addBindValue(id);
                // A lookup that fails to run is reported in the same words as a missing row.
                if (!row.exec() || !row.next()) {
                    found.append(where + QStringLiteral(" transaction %1 is not stored").arg(id));
                } else if (row.value(0).toString() != hash) {
                    found.append(where + QStringLiteral(" transaction %1 points at another block").arg(id));
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return found;
}
