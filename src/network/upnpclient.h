#pragma once

#include <QObject>
#include <QString>

struct UPNPUrls;
struct IGDdatas;

// Asks an Internet gateway device on the LAN, through UPnP IGD, to forward a port of the
// router's public address to this machine. A thin synchronous wrapper around miniupnpc: every
// call blocks its caller for as long as the gateway takes, so the node calls it from a worker
// thread (see PortMapper), one call at a time.
class UPnPClient : public QObject
{
    Q_OBJECT

public:
    explicit UPnPClient(QObject* parent = nullptr);
    ~UPnPClient() override;

    bool discover(int timeoutMs);
    QString getExternalIPAddress();
    // A lease of 0 lasts until removed; externalPort 0 maps the internal port.
    bool addPortMapping(quint16 internalPort, quint16 externalPort, const QString& protocol,
        const QString& description, int leaseSeconds);
    bool deletePortMapping(quint16 externalPort, const QString& protocol);
    void cleanup();

    bool isAvailable() const { return m_available; }
    QString lastError() const { return m_lastError; }
    QString lanAddress() const { return m_lanAddress; }

Q_SIGNALS:
    void discoveryCompleted(bool success, const QString& externalIP);
    void portMappingAdded(quint16 internalPort, quint16 externalPort, bool success);
    void portMappingRemoved(quint16 externalPort);

private:
    UPNPUrls* m_urls = nullptr;
    IGDdatas* m_igdData = nullptr;
    bool m_available = false;
    QString m_lastError;
    QString m_lanAddress;
};
