#pragma once

#include "network/peerinbox.h"
#include "network/peerinfo.h"
#include "testledgernetwork.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <deque>

// Two ledger nodes on two threads joined as peers: what one sends reaches the other as
// compact JSON text, which is parsed and handed to the receiving node's router as the network
// manager does with a peer's message: a large one (a catch-up answer) is parsed on the thread
// pool, a small one on the receiving thread, and every message reaches the router on that
// thread in the order it arrived. Each end lives on its node's thread and delivers through
// that thread's event loop, never inside the sending call.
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
        return sendMessageTextToPeer(
            peerId, QJsonDocument(message).toJson(QJsonDocument::Compact), QString());
    }
    bool sendMessageTextToPeer(const QString& peerId, const QByteArray& text, const QString&) override
    {
        if (!m_other || peerId != m_other->m_ownId) {
            return false;
        }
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

    // A message on its way to the router: parsed here at once, or on the thread pool.
    struct Arrival
    {
        QString from;
        QJsonDocument document;
        QFuture<QJsonDocument> parsing; // valid while parsed on the pool
    };

    void receive(const QString& from, const QByteArray& text)
    {
        m_deliveredBytes += text.size();
        Arrival arrival { from, QJsonDocument(), QFuture<QJsonDocument>() };
        if (text.size() >= PeerInbox::OffThreadBytes) {
            arrival.parsing = QtConcurrent::run([text] { return QJsonDocument::fromJson(text); });
            auto* watcher = new QFutureWatcher<QJsonDocument>(this);
            connect(watcher, &QFutureWatcher<QJsonDocument>::finished, this, [this, watcher] {
                watcher->deleteLater();
                handOnInOrder();
            });
            watcher->setFuture(arrival.parsing);
        } else {
            arrival.document = QJsonDocument::fromJson(text);
        }
        m_arrivals.push_back(arrival);
        handOnInOrder();
    }

    void handOnInOrder()
    {
        while (!m_arrivals.empty()) {
            Arrival& head = m_arrivals.front();
            if (head.parsing.isValid()) {
                if (!head.parsing.isFinished()) {
                    return;
                }
                head.document = head.parsing.result();
            }
            const QString from = head.from;
            const QJsonDocument document = head.document;
            m_arrivals.pop_front();
            if (document.isObject()) {
                Q_EMIT messageReceived(from, document.object());
            }
        }
    }

    QString m_ownId;
    ThreadedLinkEnd* m_other = nullptr;
    qint64 m_deliveredBytes = 0;
    std::deque<Arrival> m_arrivals;
};
