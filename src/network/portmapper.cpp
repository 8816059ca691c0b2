#include "portmapper.h"

#include "network/upnpclient.h"

#include <QtConcurrent/QtConcurrentRun>

PortMapper::PortMapper(UPnPClient* client, QObject* parent)
    : QObject(parent)
    , m_client(client)
{
    m_pool.setMaxThreadCount(1);
    connect(&m_watcher, &QFutureWatcher<Outcome>::finished, this, &PortMapper::onJobFinished);
    m_renewalTimer.setInterval(RenewalIntervalMs);
    connect(&m_renewalTimer, &QTimer::timeout, this, [this] {
        if (!m_watcher.isRunning() && m_client && m_requestedPort != 0) {
            m_watcher.setFuture(QtConcurrent::run(
                &m_pool, &PortMapper::mapOnWorker, m_client.data(), m_requestedPort, false));
        }
    });
}

PortMapper::~PortMapper()
{
    m_renewalTimer.stop();
    m_pool.waitForDone();
}

void PortMapper::mapPortAsync(quint16 port)
{
    if (!m_client || m_watcher.isRunning()) {
        return;
    }
    m_requestedPort = port;
    m_watcher.setFuture(QtConcurrent::run(&m_pool, &PortMapper::mapOnWorker, m_client.data(), port, true));
}

PortMapper::Outcome PortMapper::mapOnWorker(UPnPClient* client, quint16 port, bool rediscover)
{
    Outcome outcome;
    outcome.port = port;
    // A renewal reuses the gateway found before, and searches again only when that fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((rediscover || !client->isAvailable()) && !client->discover(DiscoveryTimeoutMs)) {
            outcome.error = client->lastError();
            return outcome;
        }
        outcome.gatewayFound = true;
        outcome.externalAddress = client->getExternalIPAddress();
        if (client->addPortMapping(
                port, port, QStringLiteral("TCP"), QStringLiteral("ZirovaNet P2P"), LeaseSeconds)) {
            outcome.mapped = true;
            outcome.error.clear();
            return outcome;
        }
        outcome.error = client->lastError();
        if (rediscover) {
            return outcome;
        }
        rediscover = true;
    }
    return outcome;
}

void PortMapper::onJobFinished()
{
    const Outcome outcome = m_watcher.result();
    if (outcome.mapped) {
        m_mappedPort = outcome.port;
        m_renewalTimer.start();
    }
    Q_EMIT mappingFinished(outcome);
}

bool PortMapper::removeMapping()
{
    m_renewalTimer.stop();
    m_pool.waitForDone();
    if (!m_client || m_mappedPort == 0) {
        return false;
    }
    const quint16 port = std::exchange(m_mappedPort, quint16(0));
    return m_client->deletePortMapping(port, QStringLiteral("TCP"));
}
