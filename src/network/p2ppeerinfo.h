#pragma once

#include <QString>
#include <QStringList>

// One peer of the mesh: what announcements, the peer cache and share codes tell of it.
struct P2PPeerInfo
{
    QString peerId;
    QString username;
    QString publicIP;
    // The port to try first: the public port when known, else the announced one, else the local one.
    quint16 port = 0;
    // Extra addresses a share code or a saved manual peer carried; the mesh keeps them with the
    // record and neither fills nor reads them.
    QStringList directAddresses;
    qint64 lastSeen = 0; // milliseconds since the epoch, by this node's clock
    QString nodeHash;
    // Contact candidates: LAN addresses, the public address, the address datagrams came from.
    QStringList addresses;
    quint16 publicPort = 0;
    quint16 localPort = 0;
};
