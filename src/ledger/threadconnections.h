#pragma once

#include <QSet>
#include <QString>

// The database connections one thread opened to ledger files, removed when the thread ends.
// Qt lets a connection be used only by the thread that made it; pool threads come and go, and
// a connection left behind would keep the file open until its store closes (or be picked up
// by a later thread that happens to get the same thread id).
class ThreadConnections
{
public:
    ThreadConnections();
    ~ThreadConnections();
    ThreadConnections(const ThreadConnections&) = delete;
    ThreadConnections& operator=(const ThreadConnections&) = delete;

    // The calling thread's set, made on first use and destroyed as the thread finishes.
    static ThreadConnections& ofCurrentThread();

    // The name this thread uses for its connection beside connectionName: unique for the
    // life of the process, unlike a thread id.
    QString nameFor(const QString& connectionName) const;
    // Marks a connection this thread added, to be removed with the thread.
    void remember(const QString& name);

private:
    QString m_tag;
    QSet<QString> m_names;
};
