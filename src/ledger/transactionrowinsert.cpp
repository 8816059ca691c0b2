#include "ledger/transactionrowinsert.h"

#include "ledger/preparedstatements.h"
#include "ledger/sqlitehandle.h"
#include "ledger/transaction.h"

#include <sqlite3.h>

namespace {

// Text bound without a copy: the bytes stay alive until the row is stepped.
int bindText(sqlite3_stmt* statement, int place, const QString& text, QByteArray* bytes)
{
    if (text.isNull()) {
        return sqlite3_bind_null(statement, place);
    }
    *bytes = text.toUtf8();
    return sqlite3_bind_text(statement, place, bytes->constData(), int(bytes->size()), SQLITE_STATIC);
}

} // namespace

const char* TransactionRowInsert::statementText()
{
    return "INSERT INTO transactions (id, type, timestamp, user_id, target_user_id, community_id, "
           "data, signature, block_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
           "ON CONFLICT(id) DO NOTHING";
}

TransactionRowInsert::TransactionRowInsert(PreparedStatements* statements, const QSqlDatabase& database)
    : m_statements(statements)
    , m_connection(SqliteHandle::of(database))
{
    if (!m_connection) {
        m_prepareError = QStringLiteral("The ledger connection is not open.");
        return;
    }
    m_statement = m_statements ? m_statements->takeSqlite(m_connection, statementText(), &m_prepareError)
                               : PreparedStatements::prepareSqlite(m_connection, statementText(), &m_prepareError);
}

TransactionRowInsert::~TransactionRowInsert()
{
    if (!m_statement) {
        return;
    }
    if (m_statements) {
        m_statements->giveBackSqlite(statementText(), m_statement);
    } else {
        sqlite3_finalize(m_statement);
    }
}

TransactionRowInsert::Outcome TransactionRowInsert::insert(const ZirovaBlockchain::Transaction& transaction,
    const QByteArray& data, const QString& blockHash, QString* errorText)
{
    if (!m_statement) {
        if (errorText) {
            *errorText = m_prepareError;
        }
        return Outcome::Failed;
    }
    QByteArray id;
    QByteArray sender;
    QByteArray recipient;
    QByteArray signature;
    QByteArray block;
    // The community column is written empty; the community tables read it from the data.
    static const char s_noCommunity[] = "";
    const int bound = bindText(m_statement, 1, transaction.transactionId, &id)
        | sqlite3_bind_int(m_statement, 2, int(transaction.transactionType))
        | sqlite3_bind_int64(m_statement, 3, transaction.timestamp.toMSecsSinceEpoch())
        | bindText(m_statement, 4, transaction.fromUserId, &sender)
        | bindText(m_statement, 5, transaction.toUserId, &recipient)
        | sqlite3_bind_text(m_statement, 6, s_noCommunity, 0, SQLITE_STATIC)
        | (data.isNull() ? sqlite3_bind_null(m_statement, 7)
                         : sqlite3_bind_blob(m_statement, 7, data.constData(), int(data.size()), SQLITE_STATIC))
        | bindText(m_statement, 8, transaction.signature, &signature)
        | (blockHash.isEmpty() ? sqlite3_bind_null(m_statement, 9) : bindText(m_statement, 9, blockHash, &block));
    const int stepped = bound == SQLITE_OK ? sqlite3_step(m_statement) : SQLITE_MISUSE;
    const bool inserted = stepped == SQLITE_DONE && sqlite3_changes(m_connection) > 0;
    if (stepped != SQLITE_DONE && errorText) {
        *errorText = bound == SQLITE_OK ? QString::fromUtf8(sqlite3_errmsg(m_connection))
                                        : QStringLiteral("The row's values could not be bound.");
    }
    // Reset at once: the statement keeps no lock, and no binding outlives the bytes above.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    if (stepped != SQLITE_DONE) {
        return Outcome::Failed;
    }
    return inserted ? Outcome::Inserted : Outcome::AlreadyStored;
}
