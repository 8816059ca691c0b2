#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// One peer the user reached with a connection share code, remembered so that the node finds it
// again after a restart without any discovery server.
struct ManualPeerRecord
{
    QString peerId;
    QString username;
    QString nodeHash;
    QString publicIP;
    // Addresses for the TCP dial, best first.
    QStringList directAddresses;
    QStringList overlayAddresses;
    // Overlay listener endpoints per provider id; an empty id stands for whichever enabled
    // provider accepts the endpoint.
    QMap<QString, QStringList> overlayListeners;
    quint16 serverPort = 0;
    quint16 publicP2PPort = 0;
    quint16 localP2PPort = 0;
    // The mesh port the share code named "p2pPort".
    quint16 fallbackP2PPort = 0;
    bool autoConnect = true;
    // Milliseconds since the epoch of the last store; 0 when unknown.
    qint64 lastUpdated = 0;

    bool operator==(const ManualPeerRecord& other) const = default;
};
