#pragma once

#include "network/peerinfo.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

// The part of the network manager that the ledger store, the identity manager and the
// consensus code talk to: exactly the sends and signals they use. The network manager
// implements it; tests implement it with an in-memory bus so that several ledgers can
// talk inside one process, quickly and deterministically.
class LedgerNetwork : public QObject
{
    Q_OBJECT

public:
    explicit LedgerNetwork(QObject* parent = nullptr);
    ~LedgerNetwork() override;

    // Sends to one peer (a peer-map key or a user id). True once handed to a connection.
    virtual bool sendMessageToPeer(const QString& peerId, const QJsonObject& message) = 0;
    // The same for a message already written as compact JSON text (its "type" is type): the
    // text goes out as it is, so the caller vouches that it is one whole, valid JSON object.
    virtual bool sendMessageTextToPeer(
        const QString& peerId, const QByteArray& compactJson, const QString& type)
        = 0;
    // Sends to every connected peer.
    virtual void broadcastMessage(const QJsonObject& message) = 0;
    // Gossip to every peer; announcements of one type at most every 3 s, ledger traffic never dropped.
    virtual void broadcastUpdateMessage(const QJsonObject& message) = 0;
    virtual void broadcastBlockProposal(const QJsonObject& message) = 0;
    virtual void sendBlockVote(const QJsonObject& message, const QString& targetPeerId) = 0;
    virtual void broadcastBlockCommit(const QJsonObject& message) = 0;
    virtual void broadcastValidatorUpdate(const QJsonObject& message) = 0;
    virtual bool isPeerConnected(const QString& id) const = 0;
    virtual QList<PeerInfo> getConnectedPeers() const = 0;
    // Whether raw frames are dumped on short reads (read by the sync code for diagnostics).
    virtual bool isVerboseSocketLogging() const = 0;
    // The node's user name towards peers; setting a new one saves it and tells the peers.
    virtual QString username() const = 0;
    virtual void setUsername(const QString& name) = 0;
    // Dials the user's node through its first usable overlay address when the overlay is on
    // and the user is neither connected nor being connected; nothing otherwise.
    virtual void considerOverlayCandidate(
        const QString& userId, const QList<QString>& overlayAddresses, quint16 port)
        = 0;

Q_SIGNALS:
    void messageReceived(const QString& peerId, const QJsonObject& message);
    void peerConnected(const QString& peerId, const QString& username);
    void peerDisconnected(const QString& peerId);
    void blockProposalReceived(const QString& peerId, const QJsonObject& message);
    void blockVoteReceived(const QString& peerId, const QJsonObject& message);
    void blockCommitReceived(const QString& peerId, const QJsonObject& message);
    void validatorUpdateReceived(const QString& peerId, const QJsonObject& message);
    // The node's own overlay addresses or their availability changed.
    void overlayMetadataChanged(const QList<QString>& addresses, bool available, quint16 port);
};
