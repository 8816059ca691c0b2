#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

// One connected peer as the network manager keeps it (keyed by user id and device id).
// A record without a socket is a peer reached through a relay, a UDP session or the mesh.
struct PeerInfo
{
    QString peerId;
    QString userId;
    QString deviceId;
    QString username;
    QString displayName;
    QHostAddress address;
    quint16 port = 0;
    QPointer<QTcpSocket> socket;
    QString text;
    qint64 lastSeen = 0; // milliseconds since the epoch
    bool isInternet = false;
    QString connectionType;
    QString relaySessionId;
    QString buildTrack;
    bool isStreaming = false;
    QString streamId;
    QString streamTitle;
    QString streamDescription;
    QStringList overlayAddresses;
    bool logUploadOffer = false;
    bool overlayEnabled = false;
    bool overlayAvailable = false;
    bool relayEnabled = false;
    // The peer proved on this connection that it holds the account key the ledger has for
    // userId (the session proof of "user_info"); only then may rights follow from userId.
    bool verified = false;
};
