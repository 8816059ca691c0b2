/*
 * Accepts clients on a local socket, splits what they send into lines and passes each JSON object
 * to AutomationCommands, whose answer goes back as one compact line. A command may also hand back
 * a follow-up action, which runs from the event loop once the answer is written. Until it begins,
 * m_actionPending, shared by all clients, holds back further reading.
 */
#include "automationserver.h"

#include "automationcommands.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

AutomationServer::AutomationServer(const QString& socketPath, QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_commands(new AutomationCommands(this))
{
    // A socket file left by a killed process would make listen() fail because the address is in
    // use.
    QFile::remove(socketPath);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath)) {
        qWarning("[Automation] Cannot listen on %s: %s", qPrintable(socketPath), qPrintable(m_server->errorString()));
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, &AutomationServer::acceptClients);
}

void AutomationServer::acceptClients()
{
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::readyRead, this, [this, client] { readRequests(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    }
}

void AutomationServer::readRequests(QLocalSocket* client)
{
    // The lines stay in the socket's buffer. The timer below reads the acting client again, since
    // data that has already arrived raises no new readyRead.
    if (m_actionPending) {
        return;
    }
    while (client->canReadLine()) {
        const QByteArray line = client->readLine().trimmed();
        if (line.isEmpty()) {
            continue;
        }
        QJsonParseError error;
        const QJsonDocument request = QJsonDocument::fromJson(line, &error);
        QJsonObject answer;
        std::function<void()> afterAnswer;
        if (!request.isObject()) {
            answer = { { "ok", false }, { "error", QStringLiteral("Not a JSON object: %1").arg(error.errorString()) } };
        } else {
            answer = m_commands->run(request.object(), &afterAnswer);
        }
        client->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
        client->flush();
        if (afterAnswer) {
            // After this handler returns: an action that opens a modal dialog runs the dialog's
            // loop, in which the next requests on this socket must still be read. The next
            // requests wait until the action has begun, so that they see what it did.
            m_actionPending = true;
            QTimer::singleShot(0, this, [this, afterAnswer, client = QPointer<QLocalSocket>(client)] {
                // Cleared before the action, which may not return until its dialog closes.
                m_actionPending = false;
                // Queued before the action so that a dialog's nested loop can run it. The client
                // may have disconnected and been deleted by now; the action runs all the same.
                if (client) {
                    QTimer::singleShot(0, client, [this, client] { readRequests(client); });
                }
                afterAnswer();
            });
            return;
        }
    }
}
