#pragma once

#include "network/peermessage.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class NetworkManager;
class PeerTable;
class QTcpSocket;

// File names received from a peer made safe for the file system: no separators, no drive or
// shell characters, no leading dot; fallback when nothing is left.
QString sanitizeForFilename(const QString& text, const QString& fallback);

// Remote assistance: a user who opts in offers the node's log files to network
// administrators, and an administrator's node fetches them into its own log folder.
//
// Logs tell a lot about a user, so both ends are strict: a node answers only a request that
// came on a connection proven to belong to a ledger administrator and that this administrator
// signed, with a time and a nonce, so it is answered once (a captured copy asks nothing later);
// the asking node signs each request with the account key it holds, and stores
// only answers to its own outstanding requests, from a peer it asked, with every file's size
// read and capped before anything is decompressed.
class RemoteLogExchange : public QObject
{
    Q_OBJECT

public:
    // What a response carries at most; a node collecting its logs stays within the same.
    static constexpr int MaximumFiles = 5;
    static constexpr qint64 BundleTargetBytes = 2 * 1024 * 1024;
    static constexpr qint64 MaximumFileBytes = 8 * 1024 * 1024;
    static constexpr qint64 MaximumResponseBytes = 16 * 1024 * 1024;
    // An answer later than this is not waited for any more.
    static constexpr qint64 RequestLifetimeMs = 10 * 60 * 1000;

    // Whether a request may be answered: from an administrator's proven connection, signed by
    // that administrator, fresh and not seen before.
    using RequestCheck = std::function<bool(const PeerMessage& request)>;

    RemoteLogExchange(NetworkManager* network, PeerTable& peers);

    void setRequestCheck(RequestCheck check) { m_acceptsRequest = std::move(check); }
    // The folder the node's own log files are in ("logs" beside the program unless set); the
    // files received from peers go into its "remote" sub-folder.
    // Where the node's own log files are looked for: the rotating log writer's folder unless set.
    static QString writersLogFolder();
    void setLogFolder(const QString& folder) { m_logFolder = folder; }
    QString logFolder() const { return m_logFolder; }

    bool isOfferEnabled() const { return m_offerEnabled; }
    void setLogUploadOfferEnabled(bool enabled);
    void sendLogUploadOfferStatus(QTcpSocket* socket, bool available);
    int requestLogUploadFromOptedInPeers();
    QJsonArray collectLocalLogsForUpload(qint64& originalBytes, qint64& compressedBytes) const;

    void handleLogUploadOffer(const PeerMessage& message);
    void handleLogUploadRequest(const PeerMessage& message);
    void handleLogUploadResponse(const PeerMessage& message);

    // Qt's compressed form (4-byte big-endian length, then zlib) decompressed, or nothing when
    // it is damaged, claims more than limit bytes or inflates beyond what it claims.
    static std::optional<QByteArray> uncompressBounded(const QByteArray& compressed, qint64 limit);

Q_SIGNALS:
    void logUploadOfferChanged(const QString& peerId, bool available);
    void remoteLogsSaved(const QString& senderId, const QString& directory, int fileCount,
        const QString& requestId, const QString& error);

private:
    struct Outstanding
    {
        QSet<QString> askedUserIds;
        qint64 askedAtMs = 0;
    };

    QJsonObject identityMembers(const char* idMember) const;
    QJsonObject offerMessage(bool available) const;
    void processLogUploadResponseAsync(const QString& senderId, const QString& username,
        const QString& requestId, const QString& error, const QJsonArray& files, const QJsonObject& response);
    void forgetExpiredRequests();

    NetworkManager* m_network;
    PeerTable& m_peers;
    RequestCheck m_acceptsRequest;
    QString m_logFolder;
    bool m_offerEnabled = false;
    QHash<QString, Outstanding> m_outstanding;
};
