/*
 * Hands each thread its own set of database connection names, tagged from a process-wide counter
 * and removed from Qt's registry when the thread finishes.
 */
#include "ledger/threadconnections.h"

#include <QSqlDatabase>
#include <QThreadStorage>

#include <atomic>

namespace {

std::atomic<quint64> s_nextTag { 1 };
QThreadStorage<ThreadConnections*> s_threadConnections;

} // namespace

ThreadConnections::ThreadConnections()
    : m_tag(QString::number(s_nextTag.fetch_add(1)))
{ }

ThreadConnections::~ThreadConnections()
{
    // Runs on the finishing thread itself, the one Qt lets close these connections.
    for (const QString& name : std::as_const(m_names)) {
        QSqlDatabase::removeDatabase(name);
    }
}

ThreadConnections& ThreadConnections::ofCurrentThread()
{
    if (!s_threadConnections.hasLocalData()) {
        // QThreadStorage owns the pointer and deletes it as the thread ends, which is what runs
        // the destructor above.
        s_threadConnections.setLocalData(new ThreadConnections());
    }
    return *s_threadConnections.localData();
}

QString ThreadConnections::nameFor(const QString& connectionName) const
{
    return QStringLiteral("%1_t%2").arg(connectionName, m_tag);
}

void ThreadConnections::remember(const QString& name)
{
    m_names.insert(name);
}
