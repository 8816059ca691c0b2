#pragma once

#include <QObject>
#include <QString>

class AdminConsoleContext;
class QElapsedTimer;

// The Network tab and the announcement controls: statistics, the connected peers, kicks,
// announcements and remote log assistance. Kicks and announcements travel only inside a
// peer's encrypted session and carry the administrator's signature with a time and a nonce,
// so they cannot be injected as plain lines or replayed.
class AdminNetworkTab : public QObject
{
    Q_OBJECT

public:
    AdminNetworkTab(AdminConsoleContext& context, const QElapsedTimer& uptime, QObject* parent = nullptr);

    QString getSelectedPeerId() const;
    // Sends a signed announcement to every peer with an encrypted session; the count reached.
    int sendNetworkAnnouncement(const QString& message, const QString& priority);

public Q_SLOTS:
    void updateNetworkStats();
    void populatePeersTable();
    void populateRemoteSupportTable();
    void onPeerConnected(const QString& peerId, const QString& username);
    void onPeerDisconnected(const QString& peerId);
    void onPeerSelectionChanged();
    void onKickPeer();
    void onBroadcastMessage();
    void onSendAnnouncement();
    void onRequestRemoteLogs();
    void onRemoteLogsSaved(const QString& peerId, const QString& folderPath, int fileCount, const QString& requestId,
        const QString& errorMessage);

Q_SIGNALS:
    void peerArrived(const QString& peerId);

private:
    // The administrator's signed command, or an empty object (after a box) when it cannot be signed.
    QJsonObject signedCommand(QJsonObject command);

    AdminConsoleContext& m_context;
    const QElapsedTimer& m_uptime;
};
