#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// One message spread through the mesh by gossip, as it travels in the "gossip" envelope.
struct GossipMessage
{
    QString messageType; // "peer_announcement", "peer_discovery", "text_update", "connection_offer"
    QString sourceId;    // the originating peer id
    QString targetId;    // empty for everyone; carried, not examined on receipt
    QJsonObject payload;
    qint64 timestamp = 0; // milliseconds at origination, unchanged by relays
    QString messageId;    // 16 lowercase hex digits, unchanged by relays
    int hopCount = 0;     // hops travelled so far
    QStringList path;     // peer ids the message passed through, originator first
};
