#pragma once

#include <QtGlobal>

class QSqlDatabase;
struct sqlite3;

// Makes one commit on a SQLite connection fail, as a full disk would: the first commit after
// this object is made that changed at least minChangedRows rows is turned into a rollback.
// Smaller commits pass, so a test can aim at one large write among the small ones around it.
// The hook goes with the object.
class FailingCommit
{
public:
    FailingCommit(const QSqlDatabase& connection, qint64 minChangedRows);
    ~FailingCommit();
    FailingCommit(const FailingCommit&) = delete;
    FailingCommit& operator=(const FailingCommit&) = delete;

    bool isArmed() const { return m_handle != nullptr; }
    bool fired() const { return m_fired; }

private:
    static int onCommit(void* self);

    sqlite3* m_handle = nullptr;
    qint64 m_minChangedRows = 0;
    qint64 m_changesAtLastCommit = 0;
    bool m_fired = false;
};
