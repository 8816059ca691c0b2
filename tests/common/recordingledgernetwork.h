#pragma once

#include "testledgernetwork.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

// A network without peers that keeps every message the code under test hands it, so a
// test can check what a node would have sent.
class RecordingLedgerNetwork : public TestLedgerNetwork
{
public:
    explicit RecordingLedgerNetwork(QObject* parent = nullptr);

    bool sendMessageToPeer(const QString& peerId, const QJsonObject& message) override;
    // Kept in directTexts as sent, and in directSends as read back.
    bool sendMessageTextToPeer(
        const QString& peerId, const QByteArray& compactJson, const QString& type) override;
    void broadcastMessage(const QJsonObject& message) override;
    void broadcastUpdateMessage(const QJsonObject& message) override;
    void broadcastBlockProposal(const QJsonObject& message) override;
    void sendBlockVote(const QJsonObject& message, const QString& targetPeerId) override;
    void broadcastBlockCommit(const QJsonObject& message) override;
    void broadcastValidatorUpdate(const QJsonObject& message) override;
    bool isPeerConnected(const QString& id) const override;
    QList<PeerInfo> getConnectedPeers() const override;
    bool isVerboseSocketLogging() const override;
    // The gossip messages (broadcastUpdateMessage) whose "type" is the given one.
    QList<QJsonObject> updatesOfType(const QString& type) const;

    // How many slots listen to incoming messages and to new peers, so a test can tell
    // whether the code under test hooked itself up (and let go again).
    int messageListeners() const;
    int peerListeners() const;

    QList<QJsonObject> broadcasts;
    QList<QJsonObject> updates;
    QList<QJsonObject> validatorUpdates;
    // Direct sends: (peer id, message).
    QList<QPair<QString, QJsonObject>> directSends;
    // Direct sends made as text: (peer id, text).
    QList<QPair<QString, QByteArray>> directTexts;
    // What sendMessageToPeer answers.
    bool acceptsDirectSends = false;
};
