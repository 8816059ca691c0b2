/*
 * Tells whether an address is this machine's own or lies on its LAN, working from a cached
 * snapshot of the interfaces. Queries that need the snapshot call refreshIfStale first, which
 * rebuilds the three lists together. Subnet and range tests reduce IPv4-mapped addresses to plain
 * IPv4, because a subnet matches only its own address family. Nothing locks the lists, so calls on
 * one instance must not overlap.
 */
#include "localnetworks.h"

#include <QNetworkInterface>

#include <algorithm>

QHostAddress LocalNetworks::unmapped(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

void LocalNetworks::refreshIfStale()
{
    // An invalid timer, before the first gathering or after invalidate(), forces a refresh
    // whatever the elapsed time.
    if (m_gathered.isValid() && m_gathered.elapsed() < RefreshMs) {
        return;
    }
    m_ipv4.clear();
    m_ipv4Hosts.clear();
    m_subnets.clear();
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : interfaces) {
        const auto flags = networkInterface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback() || ip.isNull()) {
                continue;
            }
            // The prefix length is negative when the system does not know it; such an entry
            // defines no subnet.
            if (entry.prefixLength() >= 0) {
                m_subnets.append({ ip, entry.prefixLength() });
            }
            // An address found on two interfaces is listed once, and both lists keep the same
            // order.
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !m_ipv4.contains(ip.toString())) {
                m_ipv4.append(ip.toString());
                m_ipv4Hosts.append(ip);
            }
        }
    }
    m_gathered.start();
}

QStringList LocalNetworks::ipv4Addresses()
{
    refreshIfStale();
    return m_ipv4;
}

bool LocalNetworks::isLocalAddress(const QHostAddress& address)
{
    if (address.isNull()) {
        return false;
    }
    // Must be tested apart from the list, which leaves loopback addresses out.
    if (address.isLoopback()) {
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    refreshIfStale();
    return m_ipv4Hosts.contains(address);
}

bool LocalNetworks::isInLocalSubnet(const QHostAddress& address)
{
    const QHostAddress host = unmapped(address);
    if (host.isNull()) {
        return false;
    }
    refreshIfStale();
    return std::any_of(m_subnets.cbegin(), m_subnets.cend(),
        [&host](const QPair<QHostAddress, int>& subnet) { return host.isInSubnet(subnet); });
}

bool LocalNetworks::isPrivateOrLinkLocal(const QHostAddress& address)
{
    const QHostAddress host = unmapped(address);
    if (host.isLinkLocal()) {
        return true;
    }
    static const QList<QPair<QHostAddress, int>> privateRanges {
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
    };
    return std::any_of(privateRanges.cbegin(), privateRanges.cend(),
        [&host](const QPair<QHostAddress, int>& range) { return host.isInSubnet(range); });
}

bool LocalNetworks::isLanSource(const QHostAddress& address)
{
    const QHostAddress host = unmapped(address);
    if (host.isNull() || host.isMulticast() || host.isBroadcast()) {
        return false;
    }
    // The subnet test comes last because only it may walk the interfaces.
    return host.isLoopback() || isPrivateOrLinkLocal(host) || isInLocalSubnet(host);
}
