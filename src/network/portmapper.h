#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QTimer>

class UPnPClient;

// Keeps the peer port forwarded on the router without ever blocking the GUI thread: gateway
// search and mapping run on a worker thread of their own, one job at a time. The mapping has a
// finite lease, renewed well before it runs out, so a node that crashes does not leave the port
// open for good.
class PortMapper : public QObject
{
    Q_OBJECT

public:
    static constexpr int DiscoveryTimeoutMs = 2000;
    static constexpr int DefaultLeaseSeconds = 3600;

    struct Outcome
    {
        bool gatewayFound = false;
        bool mapped = false;
        quint16 port = 0;
        QString externalAddress;
        QString error;
    };

    PortMapper(UPnPClient* client, QObject* parent = nullptr);
    ~PortMapper() override;

    // Searches the gateway and maps the TCP port; the outcome arrives as mappingFinished.
    void mapPortAsync(quint16 port);
    quint16 mappedPort() const { return m_mappedPort; }
    // The lease asked for (renewed at half of it); before mapPortAsync.
    void setLeaseSeconds(int seconds);
    int leaseSeconds() const { return m_leaseSeconds; }
    // What the last search and mapping gave; hasFinished is false until one has ended.
    Outcome lastOutcome() const { return m_lastOutcome; }
    bool hasFinished() const { return m_finished; }
    bool isBusy() const { return m_watcher.isRunning(); }
    // Waits for a running job, then removes the mapping (at shut-down); false when none was made
    // or the gateway refused.
    bool removeMapping();

Q_SIGNALS:
    void mappingFinished(const PortMapper::Outcome& outcome);

private:
    void onJobFinished();
    static Outcome mapOnWorker(UPnPClient* client, quint16 port, int leaseSeconds, bool rediscover);

    QPointer<UPnPClient> m_client;
    QThreadPool m_pool;
    QFutureWatcher<Outcome> m_watcher;
    QTimer m_renewalTimer;
    quint16 m_requestedPort = 0;
    quint16 m_mappedPort = 0;
    int m_leaseSeconds = DefaultLeaseSeconds;
    Outcome m_lastOutcome;
    bool m_finished = false;
};
