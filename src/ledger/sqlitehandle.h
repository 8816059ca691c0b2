#pragma once

#include <QSqlDatabase>

struct sqlite3;

// The SQLite connection behind a Qt SQL connection, for what Qt SQL does not offer (whether a
// transaction is open) or does only at a cost (a value object per column of every row).
class SqliteHandle
{
public:
    // Null when the connection is closed or not SQLite's.
    static sqlite3* of(const QSqlDatabase& database);
};
