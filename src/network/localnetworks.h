#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QStringList>

// The machine's own IPv4 addresses and the subnets of its interfaces, gathered once and
// refreshed at most every RefreshMs, so that tests made per datagram (is this sender this
// machine? is it on our LAN?) do not walk the interface list every time.
class LocalNetworks
{
public:
    static constexpr qint64 RefreshMs = 2000;

    // The IPv4 addresses of interfaces that are up, loopback interfaces left out, in the
    // platform's order.
    QStringList ipv4Addresses();
    // Loopback, or one of the machine's IPv4 addresses.
    bool isLocalAddress(const QHostAddress& address);
    // Inside the subnet of one of the machine's interfaces.
    bool isInLocalSubnet(const QHostAddress& address);
    // A private (RFC 1918, IPv6 unique local) or link-local address.
    static bool isPrivateOrLinkLocal(const QHostAddress& address);
    // Where a LAN peer may be: loopback, a local subnet, or a private or link-local range.
    bool isLanSource(const QHostAddress& address);
    // The IPv4 address an IPv4-mapped IPv6 address carries; any other address as it is.
    static QHostAddress unmapped(const QHostAddress& address);
    // Forgets the cached lists; the next test gathers them again.
    void invalidate() { m_gathered.invalidate(); }

private:
    void refreshIfStale();

    QElapsedTimer m_gathered;
    QStringList m_ipv4;
    QList<QHostAddress> m_ipv4Hosts;
    QList<QPair<QHostAddress, int>> m_subnets;
};
