#pragma once

#include "content/attachmenttransfermanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "content/pagemessagetransport.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

// Page and attachment chunk messages between nodes of one process. Each message travels as compact JSON text to its
// addressee and its answers straight back to the sender, each side's user id proved as a
// verified connection proves it, unless the test marks the sender unverified. A node marked
// down receives nothing (sending to it fails); one marked silent takes messages and never
// answers.
class AttachmentTransferManager;

class MemoryPageNetwork
{
public:
    void addNode(const QString& userId, PageMessages* messages);
    // Chunk messages to userId go to this transfer manager, one event-loop pass later (as a
    // socket would deliver them), so a long transfer does not nest its calls.
    void addTransferManager(const QString& userId, AttachmentTransferManager* manager);
    void removeNode(const QString& userId);
    bool deliver(const QString& from, const QString& to, const QJsonObject& message);
    PageMessagePeer peer(const QString& userId) const;
    // The message as the other end reads it.
    static QJsonObject overTheWire(const QJsonObject& message);

    QSet<QString> down;
    QSet<QString> silent;
    int undelivered = 0; // messages sent to a node that was down

    // Answers to the nodes named here wait in held until the test delivers them, in whatever
    // order it likes.
    struct HeldAnswer
    {
        QString from;
        QString to;
        QJsonObject message;
    };
    QSet<QString> holdAnswersTo;
    QList<HeldAnswer> held;
    void deliverHeld(const HeldAnswer& answer);
    QSet<QString> unverified;

private:
    QMap<QString, PageMessages*> m_nodes;
    QMap<QString, QPointer<AttachmentTransferManager>> m_transferManagers;
};

// One node's side of a MemoryPageNetwork; its user name is its id followed by "-name".
class MemoryPageTransport : public PageMessageTransport
{
public:
    MemoryPageTransport(MemoryPageNetwork* network, const QString& userId);

    QString localUserId() const override { return m_userId; }
    QString localUsername() const override { return m_userId + QStringLiteral("-name"); }
    QString resolveUserId(const QString& peerKey) const override { return peerKey; }
    bool sendToPeer(const QString& peerId, const QJsonObject& message) override;

private:
    MemoryPageNetwork* m_network;
    QString m_userId;
};

// Sends nothing: keeps what would have been sent, to whom, for the test to read. The local
// user is "me".
class RecordingPageTransport : public PageMessageTransport
{
public:
    QString localUserId() const override { return QStringLiteral("me"); }
    QString localUsername() const override { return QStringLiteral("Me"); }
    QString resolveUserId(const QString& peerKey) const override { return peerKey; }
    bool sendToPeer(const QString& peerId, const QJsonObject& message) override
    {
        sent.append({ peerId, message });
        return true;
    }
    bool isIntroducedTo(const QString&) const override { return introduced; }
    bool hasUnreadInputFrom(const QString&) const override { return unreadInput; }
    QList<QPair<QString, QJsonObject>> sent;
    bool introduced = true;
    bool unreadInput = false;
};

// An attachment store and a transfer manager in a folder of their own, whose messages a
// RecordingPageTransport keeps.
struct RecordedTransfers
{
    RecordedTransfers()
    {
        files.setDataDirectory(directory.filePath(QStringLiteral("store")));
        transfers.setTransport(&transport);
        transfers.setAttachmentManager(&files);
        transfers.setTransferDirectory(directory.filePath(QStringLiteral("transfers")));
    }

    QTemporaryDir directory;
    RecordingPageTransport transport;
    PageAttachmentManager files;
    AttachmentTransferManager transfers;
};
