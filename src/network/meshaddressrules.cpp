/*
 * Sorts IPv4 addresses into private blocks and builds the contact rules of the mesh on that:
 * whether an address can be reached from this node, which port belongs to it, and which addresses
 * of a peer to try. It keeps no state, so calls may come in any order, and the caller passes in
 * this node's own addresses.
 */
#include "meshaddressrules.h"

namespace {

// The three private blocks that a LAN can share; index 0 when the address is in none.
int privateBlock(const QHostAddress& address)
{
    // A null address and an IPv4-mapped IPv6 address both stop here, as neither reports the IPv4
    // protocol.
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        return 0;
    }
    if (address.isInSubnet(QHostAddress(QStringLiteral("10.0.0.0")), 8)) {
        return 1;
    }
    if (address.isInSubnet(QHostAddress(QStringLiteral("172.16.0.0")), 12)) {
        return 2;
    }
    if (address.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16)) {
        return 3;
    }
    return 0;
}

} // namespace

bool MeshAddressRules::isPrivateIPv4(const QHostAddress& address)
{
    // Link-local is tested apart because privateBlock gives it 0. A 169.254 address is therefore
    // private yet shares no block, and isContactable refuses it even when this node has one too.
    return privateBlock(address) != 0
        || (address.protocol() == QAbstractSocket::IPv4Protocol
            && address.isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16));
}

bool MeshAddressRules::sharesPrivateSubnet(const QHostAddress& address, const QStringList& localAddresses)
{
    const int block = privateBlock(address);
    if (block == 0) {
        return false;
    }
    for (const QString& local : localAddresses) {
        // Text that does not parse becomes a null address with block 0, which cannot match since
        // block is nonzero here.
        if (privateBlock(QHostAddress(local)) == block) {
            return true;
        }
    }
    return false;
}

bool MeshAddressRules::isContactable(const QHostAddress& address, const QStringList& localAddresses)
{
    if (address.isNull()) {
        return false;
    }
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        return true;
    }
    return !isPrivateIPv4(address) || sharesPrivateSubnet(address, localAddresses);
}

quint16 MeshAddressRules::selectTargetPort(const P2PPeerInfo& peer, const QString& addressText)
{
    const QHostAddress address(addressText);
    // Without a usable address the private test says nothing, so the local port is preferred to
    // the announced one here, unlike at the end.
    if (address.isNull()) {
        return peer.publicPort != 0 ? peer.publicPort : (peer.localPort != 0 ? peer.localPort : peer.port);
    }
    // With localPort 5000, publicPort 40000 and port 6000, a 10.x address gets 5000 and a public
    // one 40000, or 6000 once publicPort is 0.
    if (isPrivateIPv4(address) && peer.localPort != 0) {
        return peer.localPort;
    }
    if (peer.publicPort != 0) {
        return peer.publicPort;
    }
    return peer.port != 0 ? peer.port : peer.localPort;
}

QStringList MeshAddressRules::contactCandidates(const P2PPeerInfo& peer)
{
    QStringList candidates = peer.addresses;
    // Duplicates are found by exact text, so two spellings of one address both stay.
    if (!peer.publicIP.isEmpty() && !candidates.contains(peer.publicIP)) {
        candidates.append(peer.publicIP);
    }
    return candidates;
}
