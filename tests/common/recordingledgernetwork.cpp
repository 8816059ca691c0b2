/*
 * Appends outgoing messages to public lists for a test to read, and answers questions about peers
 * as if there were none. Text sends go on through sendMessageToPeer(), so they land in both direct
 * lists. Block proposals, votes and commits are dropped unrecorded.
 */
#include "recordingledgernetwork.h"

#include <QJsonDocument>

RecordingLedgerNetwork::RecordingLedgerNetwork(QObject* parent)
    : TestLedgerNetwork(parent)
{ }

bool RecordingLedgerNetwork::sendMessageToPeer(const QString& peerId, const QJsonObject& message)
{
    // Recorded before answering, so a send that is refused is still listed.
    directSends.append({ peerId, message });
    return acceptsDirectSends;
}

bool RecordingLedgerNetwork::sendMessageTextToPeer(
    const QString& peerId, const QByteArray& compactJson, const QString&)
{
    directTexts.append({ peerId, compactJson });
    // Text that does not parse as a JSON object is listed in directSends as an empty object.
    return sendMessageToPeer(peerId, QJsonDocument::fromJson(compactJson).object());
}

void RecordingLedgerNetwork::broadcastMessage(const QJsonObject& message)
{
    broadcasts.append(message);
}

void RecordingLedgerNetwork::broadcastUpdateMessage(const QJsonObject& message)
{
    updates.append(message);
}

void RecordingLedgerNetwork::broadcastBlockProposal(const QJsonObject&) { }

void RecordingLedgerNetwork::sendBlockVote(const QJsonObject&, const QString&) { }

void RecordingLedgerNetwork::broadcastBlockCommit(const QJsonObject&) { }

void RecordingLedgerNetwork::broadcastValidatorUpdate(const QJsonObject& message)
{
    validatorUpdates.append(message);
}

bool RecordingLedgerNetwork::isPeerConnected(const QString&) const
{
    return false;
}

QList<PeerInfo> RecordingLedgerNetwork::getConnectedPeers() const
{
    return {};
}

bool RecordingLedgerNetwork::isVerboseSocketLogging() const
{
    return false;
}

QList<QJsonObject> RecordingLedgerNetwork::updatesOfType(const QString& type) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject& message : updates) {
        if (message.value(QLatin1String("type")).toString() == type) {
            matching.append(message);
        }
    }
    return matching;
}

int RecordingLedgerNetwork::messageListeners() const
{
    // receivers() is protected in QObject, so tests need this method to reach it. It counts
    // connections: a slot connected twice counts as two.
    return receivers(SIGNAL(messageReceived(QString, QJsonObject)));
}

int RecordingLedgerNetwork::peerListeners() const
{
    return receivers(SIGNAL(peerConnected(QString, QString)));
}
