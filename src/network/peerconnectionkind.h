#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <functional>

// How this node reaches a peer, judged at this end of the live session: what the peers window
// and the admin console show. The "connectionType" a peer sends in its user information tells
// how the peer sees its own end, and from there every other computer looks like the Internet,
// so it is never shown as the way this node reaches the peer.
class PeerConnectionKind
{
public:
    enum class Kind { Lan, Mesh, Relay, Internet, Unknown };

    // What this node knows of the session that carries the peer.
    struct Path
    {
        bool relayed = false; // carried by a relay session
        bool meshLink = false; // a TCP link the P2P mesh opened
        QHostAddress address; // the far end of the TCP link or UDP session; null when none
        QStringList overlayAddresses; // the peer's addresses on overlay networks
    };

    // inLocalSubnet tells whether an address lies in the subnet of one of this machine's
    // interfaces (a LAN may use public addresses).
    static Kind classify(const Path& path, const std::function<bool(const QHostAddress&)>& inLocalSubnet);
    // The word a user reads: "LAN", "mesh", "relay", "internet" or "unknown".
    static QString label(Kind kind);
};
