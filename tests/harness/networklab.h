#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// A private network for one test: a hub namespace holding a bridge (or a line of them, see
// Layout), and one namespace per host, joined to a bridge by a veth pair, with an address on the
// bridge's /24 and no route anywhere but the lab's own segments, so nothing a node sends can
// leave the lab. Everything is removed when the lab ends,
// and labs left behind by a test that crashed are removed when the next one starts.
class NetworkLab
{
public:
    // Whether labs can be made here (root, and "ip netns" working); the reason when not.
    static bool isAvailable(QString* reason);
    // Whether labs can be made here and their hosts and routers can filter and translate
    // traffic (nftables); the reason when not.
    static bool isAvailableWithNftables(QString* reason);

    // The bridge's addresses. Private: 10.77.0.0/24, a LAN. Public: 198.18.0.0/24, a range set
    // aside for testing network devices that no rule of a node counts as private, so that the
    // bridge stands for the Internet between the routers of hosts behind NATs.
    enum class Bridge { Private, Public };

    // How a lab is laid out. Segments above one make a line of private bridges (10.77.<n>.0/24)
    // joined by router namespaces, each router holding back what it forwards by linkDelayMs
    // (tc netem), so that a message between the ends crosses segments - 1 delayed links. Hosts
    // are placed on the segments in turn, with routes to the lab's other segments and to
    // nothing else. Names begin with namePrefix: a lab of its own kind takes a prefix no other
    // lab uses, and only labs of the same prefix are taken for leftovers. ZIROVA_LAB_PREFIX, when
    // set, goes in front of it, for a run that must keep apart from others on the machine.
    struct Layout
    {
        Bridge bridge = Bridge::Private;
        QString namePrefix = QStringLiteral("zlab");
        int segments = 1;
        int linkDelayMs = 0;
    };

    explicit NetworkLab(Bridge bridge = Bridge::Private);
    explicit NetworkLab(const Layout& layout);
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    bool isReady() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    // A new host: its namespace name and address; false (with error()) on failure.
    bool addHost(QString* namespaceName, QString* address);
    // An address of the bridge's subnet that no host is given (a second address for a server).
    QString spareBridgeAddress() const { return m_bridgePrefix + QStringLiteral("250"); }
    // Two hosts of the bridge that cannot reach each other, as if no route joined their
    // networks: each drops everything the other sends, broadcasts included. Before the hosts'
    // programs start, so that nothing passes between them first.
    bool separateHosts(const QString& firstNamespace, const QString& firstAddress, const QString& secondNamespace,
        const QString& secondAddress);
    // Moves the calling thread, and the threads it starts from then on, into a host's network
    // namespace: a test process becomes a node of the lab itself. False (with error()) on failure.
    bool enterHost(const QString& namespaceName);

    // How a router of the lab translates its host's traffic (nftables inside the router):
    // FullCone maps the host's UDP port to the same public port and lets anyone send to it;
    // AddressRestricted lets in only addresses the host has sent to; PortRestricted is plain
    // masquerading (only the exact endpoints contacted); Symmetric masquerades with a random
    // port per destination.
    enum class NatType { FullCone, AddressRestricted, PortRestricted, Symmetric };
    static QString natTypeName(NatType type);
    // A host on a private network of its own behind a router on the lab's bridge: the host's
    // namespace name and the router's public address. lossPercent of the UDP datagrams the
    // router forwards are dropped at random. natUdpPort is the host's UDP port a full-cone or
    // address-restricted router forwards.
    bool addHostBehindNat(NatType type, quint16 natUdpPort, int lossPercent, QString* namespaceName,
        QString* publicAddress);
    // Makes the router in front of a host (from addHostBehindNat) drop unsolicited TCP for itself
    // instead of answering it with a reset, as most home routers do.
    bool dropUnsolicitedTcp(const QString& hostNamespace);

    // The segments of the line and the delay each link between two of them adds.
    int segments() const { return m_layout.segments; }
    int linkDelayMs() const { return m_layout.linkDelayMs; }
    // The segment a host's address is on (0 for a lab of one bridge); -1 for no lab address.
    int segmentOf(const QString& address) const;

    // Splits hosts in two, as a broken link between two parts of a network would: every host
    // of one side drops whatever comes from an address of the other, until heal(). Hosts are
    // given as (namespace, address).
    using HostAddress = QPair<QString, QString>;
    bool partition(const QList<HostAddress>& first, const QList<HostAddress>& second);
    // Lifts every partition of the lab.
    bool heal();

    // Bytes a host has sent on its link ("eth0") since its namespace was made; -1 on failure.
    qint64 sentBytes(const QString& namespaceName);
    // Shapes what a host sends on its link to rate (as tc writes it, "8mbit") with a token
    // bucket, as a slow uplink would; an empty rate lifts the shaping.
    bool shapeLink(const QString& namespaceName, const QString& rate);

private:
    bool ip(const QStringList& arguments);
    bool inNamespace(const QString& name, const QString& program, const QStringList& arguments,
        const QByteArray& input = QByteArray());
    // A namespace on the next segment's bridge with the segment's next address.
    bool addBridgedNamespace(const QString& name, QString* address);
    bool reserveNodePorts(const QString& name);
    // The routers between neighbouring segments of a line, with their delays.
    bool addRouters();
    QString segmentPrefix(int segment) const;
    void removeLeftovers() const;

    Layout m_layout;
    QString m_prefix;
    QString m_bridgePrefix;
    QString m_hub;
    QStringList m_hosts;
    int m_bridged = 0;
    QList<int> m_onSegment;
    int m_natted = 0;
    QStringList m_partitioned;
    QString m_error;
};
