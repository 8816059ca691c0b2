#pragma once

#include <QString>
#include <QStringList>

// One peer of the mesh.
struct P2PPeerInfo
{
    QString peerId;
    QString username;
    QString publicIP;
    quint16 port = 0;
    QStringList directAddresses;
    qint64 lastSeen = 0; // milliseconds since the epoch
    QString nodeHash;
    QStringList addresses;
    quint16 publicPort = 0;
    quint16 localPort = 0;
};
