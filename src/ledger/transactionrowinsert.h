#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;

class PreparedStatements;

namespace ZirovaBlockchain {
class Transaction;
}

// The insert of one transaction row after another through SQLite's own calls. Qt SQL wraps
// every bound value in a variant, keeps copies of them and binds text as UTF-16, which
// SQLite then converts back to UTF-8 for each of the row's text columns; peers' transactions
// come by the thousand, so the row goes in with its text bound as UTF-8 and its bytes as they
// are. The values stored are the ones the Qt SQL insert stored: a null string is NULL, an
// empty one empty text, the data bytes a blob. The statement is taken from the connection's
// kept statements and given back, reset, when the insert goes out of scope.
class TransactionRowInsert
{
public:
    enum class Outcome { Inserted, AlreadyStored, Failed };

    // statements may be null: the statement is then prepared for this insert alone.
    TransactionRowInsert(PreparedStatements* statements, const QSqlDatabase& database);
    ~TransactionRowInsert();
    TransactionRowInsert(const TransactionRowInsert&) = delete;
    TransactionRowInsert& operator=(const TransactionRowInsert&) = delete;

    // Writes the row of transaction with data as its stored text and blockHash (none when
    // empty); a row of the same id already stored is left as it is (AlreadyStored). Failed
    // with errorText when SQLite refuses the statement or the row.
    Outcome insert(const ZirovaBlockchain::Transaction& transaction, const QByteArray& data,
        const QString& blockHash, QString* errorText);

    static const char* statementText();

private:
    PreparedStatements* m_statements;
    sqlite3* m_connection = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    QString m_prepareError;
};
