#pragma once

#include "network/p2ppeerinfo.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

// Which addresses of a mesh peer this node may contact, and on which port. Private IPv4
// addresses of another LAN are unreachable from here (and contacting them leaks traffic to
// whatever network the default route leads to), so they are tried only when this node has an
// address in the same private block.
class MeshAddressRules
{
public:
    // 10.0.0.0/8, 172.16.0.0/12, 169.254.0.0/16 or 192.168.0.0/16; never an IPv6 address.
    static bool isPrivateIPv4(const QHostAddress& address);
    // The address lies in 10/8, 172.16/12 or 192.168/16 and one of localAddresses lies in the
    // same whole block. Link-local addresses never share a subnet.
    static bool sharesPrivateSubnet(const QHostAddress& address, const QStringList& localAddresses);
    // Worth contacting from here: IPv6, a public IPv4 address, or a private one of our own block.
    static bool isContactable(const QHostAddress& address, const QStringList& localAddresses);
    // The port to use for one address of a peer: its own mesh port on a private address, else
    // the public port, the announced port or the local port, the first that is set. 0 means
    // the address is not contacted.
    static quint16 selectTargetPort(const P2PPeerInfo& peer, const QString& addressText);
    // The peer's addresses followed by its public address when that is not already listed.
    static QStringList contactCandidates(const P2PPeerInfo& peer);
};
