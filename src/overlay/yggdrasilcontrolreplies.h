#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Reading the answers of the Yggdrasil control tool ("-json getSelf", "-json getPeers").
class YggdrasilControlReplies
{
public:
    enum class PeerMatch { None, Configured, Connected };

    YggdrasilControlReplies() = delete;

    // The overlay addresses of a getSelf answer: "self"."addresses", "addresses", "address",
    // in that order; only IPv6 addresses, each once, in their canonical text.
    static QStringList selfAddresses(const QJsonObject& self);
    // Texts of the answer's listener-related members, searched recursively, each once.
    static QStringList listenerCandidates(const QJsonObject& self);
    static bool peerListHasEntries(const QByteArray& payload);
    // Whether a getPeers answer names the endpoint among its peers (or connections).
    static PeerMatch findPeer(const QByteArray& payload, const QString& endpoint);
    // A failed addPeer whose output says the peer is already there.
    static bool saysAlreadyConfigured(const QByteArray& output);
};
