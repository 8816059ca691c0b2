#pragma once

#include <QObject>

class AutomationCommands;
class QLocalServer;
class QLocalSocket;

// A local socket that takes one JSON request per line and answers each with one JSON line,
// in order. Requests run on the GUI thread; actions that may open a modal dialog run after
// their answer is sent, so a dialog's own event loop never holds up the answer.
class AutomationServer : public QObject
{
    Q_OBJECT

public:
    AutomationServer(const QString& socketPath, QObject* parent);

private:
    void acceptClients();
    void readRequests(QLocalSocket* client);

    QLocalServer* m_server = nullptr;
    AutomationCommands* m_commands = nullptr;
    bool m_actionPending = false; // an action waits to run; requests after it wait for it
};
