#include "ledger/preparedstatements.h"

#include <QSqlError>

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

void PreparedStatements::clear()
{
    m_idle.clear();
}
