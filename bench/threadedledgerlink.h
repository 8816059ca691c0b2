#pragma once

#include "network/peerinfo.h"
#include "testledgernetwork.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>

// Two ledger nodes on two threads joined as peers: what one sends reaches the other as
// compact JSON text, which the receiving thread parses and hands to its node's router, as
// the network manager does with a peer's decrypted message. Each end lives on its node's
// thread and delivers through that thread's event loop, never inside the sending call.
class ThreadedLinkEnd : public TestLedgerNetwork
{
public:
    explicit ThreadedLinkEnd(const QString& ownId)
        : m_ownId(ownId)
    { }

    void pairWith(ThreadedLinkEnd* other) { m_other = other; }

    // Both ends hear of the connection on their own threads.
    void announceConnection()
    {
        if (m_other) {
            const QString otherId = m_other->m_ownId;
            QMetaObject::invokeMethod(
                this, [this, otherId] { Q_EMIT peerConnected(otherId, otherId); }, Qt::QueuedConnection);
        }
    }

    qint64 deliveredBytes() const { return m_deliveredBytes; }

    bool sendMessageToPeer(const QString& peerId, const QJsonObject& message) override
    {
        if (!m_other || peerId != m_other->m_ownId) {
            return false;
        }
        const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
        const QString from = m_ownId;
        ThreadedLinkEnd* receiver = m_other;
        QMetaObject::invokeMethod(
            receiver, [receiver, from, text] { receiver->receive(from, text); }, Qt::QueuedConnection);
        return true;
    }
    void broadcastMessage(const QJsonObject& message) override { sendToOther(message); }
    void broadcastUpdateMessage(const QJsonObject& message) override { sendToOther(message); }
    void broadcastBlockProposal(const QJsonObject& message) override { sendToOther(message); }
    void sendBlockVote(const QJsonObject& message, const QString& targetPeerId) override
    {
        sendMessageToPeer(targetPeerId, message);
    }
    void broadcastBlockCommit(const QJsonObject& message) override { sendToOther(message); }
    void broadcastValidatorUpdate(const QJsonObject& message) override { sendToOther(message); }
    bool isPeerConnected(const QString& id) const override { return m_other && id == m_other->m_ownId; }
    QList<PeerInfo> getConnectedPeers() const override
    {
        QList<PeerInfo> peers;
        if (m_other) {
            PeerInfo peer;
            peer.peerId = m_other->m_ownId;
            peer.userId = m_other->m_ownId;
            peers.append(peer);
        }
        return peers;
    }
    bool isVerboseSocketLogging() const override { return false; }

private:
    void sendToOther(const QJsonObject& message)
    {
        if (m_other) {
            sendMessageToPeer(m_other->m_ownId, message);
        }
    }

    void receive(const QString& from, const QByteArray& text)
    {
        m_deliveredBytes += text.size();
        const QJsonDocument document = QJsonDocument::fromJson(text);
        if (document.isObject()) {
            Q_EMIT messageReceived(from, document.object());
        }
    }

    QString m_ownId;
    ThreadedLinkEnd* m_other = nullptr;
    qint64 m_deliveredBytes = 0;
};
