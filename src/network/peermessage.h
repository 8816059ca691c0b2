#pragma once

#include "network/peermessagebody.h"

#include <QPointer>
#include <QString>
#include <QTcpSocket>

// One message received from a peer, with what the node knows of its sender. Handlers decide
// from peerKey and verifiedUserId, never from ids written in the body.
struct PeerMessage
{
    QString type;
    PeerMessageBody body;
    // Key of the sender's peer-table record; empty while the connection has not introduced
    // itself with "user_info", and for paths without a connection.
    QString peerKey;
    // The account the connection proved with its session proof; empty when unverified.
    QString verifiedUserId;
    // The connection it came on (null for paths without a TCP connection, or once closed).
    QPointer<QTcpSocket> socket;
    // It came inside the session envelope.
    bool encrypted = false;
};
