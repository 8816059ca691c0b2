#include "ledger/preparedstatements.h"

#include <QSqlError>

#include <sqlite3.h>

#include <array>

namespace {

// Enough for every statement the ledger keeps; a statement with more marks binds the rest
// by position.
constexpr int NamedMarks = 16;

const std::array<QString, NamedMarks>& markNames()
{
    static const std::array<QString, NamedMarks> names = [] {
        std::array<QString, NamedMarks> made;
        for (int index = 0; index < NamedMarks; ++index) {
            made[index] = QLatin1Char(':') + QString::number(index);
        }
        return made;
    }();
    return names;
}

// The statement with every ? outside quotes replaced by its name.
QString withNamedMarks(const QString& statement)
{
    QString named;
    named.reserve(statement.size() + statement.size() / 4);
    QChar closingQuote;
    int mark = 0;
    for (const QChar c : statement) {
        if (!closingQuote.isNull()) {
            if (c == closingQuote) {
                closingQuote = QChar();
            }
            named += c;
        } else if (c == u'?') {
            named += QLatin1Char(':') + QString::number(mark++);
        } else {
            if (c == u'\'' || c == u'"' || c == u'`') {
                closingQuote = c;
            } else if (c == u'[') {
                closingQuote = u']';
            }
            named += c;
        }
    }
    return named;
}

} // namespace

PreparedStatements::~PreparedStatements()
{
    clear();
}

bool PreparedStatements::namesMarks(const QString& statement)
{
    // A statement with names of its own (or any colon a rewrite could misread) keeps its text.
    return !statement.contains(u':') && statement.contains(u'?');
}

bool PreparedStatements::prepare(QSqlQuery& query, const QString& statement)
{
    return query.prepare(namesMarks(statement) ? withNamedMarks(statement) : statement);
}

const QString* PreparedStatements::markName(int index)
{
    return index >= 0 && index < NamedMarks ? &markNames()[index] : nullptr;
}

QSqlQuery PreparedStatements::take(const QSqlDatabase& database, const QString& statement)
{
    auto kept = m_idle.find(statement);
    if (kept != m_idle.end()) {
        QSqlQuery query = std::move(kept.value());
        m_idle.erase(kept);
        return query;
    }
    QSqlQuery query(database);
    prepare(query, statement);
    return query;
}

void PreparedStatements::giveBack(const QString& statement, QSqlQuery query)
{
    // Only a statement SQLite took is worth keeping; a refused one is prepared (and refused)
    // again on its next use, with its error then.
    if (query.lastQuery().isEmpty() || query.lastError().isValid()) {
        return;
    }
    query.finish();
    if (!m_idle.contains(statement)) {
        m_idle.insert(statement, std::move(query));
    }
}

sqlite3_stmt* PreparedStatements::prepareSqlite(sqlite3* connection, const char* statement, QString* errorText)
{
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(connection, statement, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
        if (errorText) {
            *errorText = QString::fromUtf8(sqlite3_errmsg(connection));
        }
        sqlite3_finalize(prepared);
        return nullptr;
    }
    return prepared;
}

sqlite3_stmt* PreparedStatements::takeSqlite(sqlite3* connection, const char* statement, QString* errorText)
{
    sqlite3_stmt* kept = m_idleSqlite.take(QByteArray::fromRawData(statement, qstrlen(statement)));
    // One kept for another connection (this one was opened again) is of no use here.
    if (kept && sqlite3_db_handle(kept) == connection) {
        return kept;
    }
    sqlite3_finalize(kept);
    return prepareSqlite(connection, statement, errorText);
}

void PreparedStatements::giveBackSqlite(const char* statement, sqlite3_stmt* prepared)
{
    sqlite3_reset(prepared);
    sqlite3_clear_bindings(prepared);
    const QByteArray key(statement);
    if (m_idleSqlite.contains(key)) {
        sqlite3_finalize(prepared); // a nested use's own statement
        return;
    }
    m_idleSqlite.insert(key, prepared);
}

void PreparedStatements::clear()
{
    m_idle.clear();
    for (sqlite3_stmt* prepared : std::as_const(m_idleSqlite)) {
        sqlite3_finalize(prepared);
    }
    m_idleSqlite.clear();
}
