#pragma once

#include <QString>
#include <QStringList>

// A private network for one test: a hub namespace holding a bridge, and one namespace per host,
// joined to the bridge by a veth pair, with an address on 10.77.0.0/24 and no route anywhere
// else, so nothing a node sends can leave the lab. Everything is removed when the lab ends,
// and labs left behind by a test that crashed are removed when the next one starts.
class NetworkLab
{
public:
    // Whether labs can be made here (root, and "ip netns" working); the reason when not.
    static bool isAvailable(QString* reason);

    NetworkLab();
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    bool isReady() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    // A new host: its namespace name and address; false (with error()) on failure.
    bool addHost(QString* namespaceName, QString* address);

private:
    bool ip(const QStringList& arguments);
    static void removeLeftovers();

    QString m_prefix;
    QString m_hub;
    QStringList m_hosts;
    QString m_error;
};
