/*
 * Jobs run mapOnWorker on a pool and come back through a future watcher, whose finished signal
 * lands in onJobFinished on this object's thread. A call to mapPortAsync searches for the gateway
 * anew, while the renewal timer runs the same worker with the search left out. The first success
 * starts that timer. The worker uses the client through a raw pointer, so removeMapping and the
 * destructor stop the timer and wait for the pool before going on.
 */
#include "portmapper.h"

#include "network/upnpclient.h"

#include <QtConcurrent/QtConcurrentRun>

PortMapper::PortMapper(UPnPClient* client, QObject* parent)
    : QObject(parent)
    , m_client(client)
{
    m_pool.setMaxThreadCount(1);
    connect(&m_watcher, &QFutureWatcher<Outcome>::finished, this, &PortMapper::onJobFinished);
    setLeaseSeconds(DefaultLeaseSeconds);
    connect(&m_renewalTimer, &QTimer::timeout, this, [this] {
        if (!m_watcher.isRunning() && m_client && m_requestedPort != 0) {
            m_watcher.setFuture(QtConcurrent::run(
                &m_pool, &PortMapper::mapOnWorker, m_client.data(), m_requestedPort, m_leaseSeconds, false));
        }
    });
}

PortMapper::~PortMapper()
{
    m_renewalTimer.stop();
    m_pool.waitForDone();
}

void PortMapper::setLeaseSeconds(int seconds)
{
    // The floor of 2 keeps the renewal interval at 1000 ms or more; the default 3600 s gives
    // 1,800,000 ms.
    m_leaseSeconds = qMax(seconds, 2);
    m_renewalTimer.setInterval(m_leaseSeconds * 1000 / 2);
}

void PortMapper::mapPortAsync(quint16 port)
{
    if (!m_client || m_watcher.isRunning()) {
        return;
    }
    m_requestedPort = port;
    m_watcher.setFuture(
        QtConcurrent::run(&m_pool, &PortMapper::mapOnWorker, m_client.data(), port, m_leaseSeconds, true));
}

PortMapper::Outcome PortMapper::mapOnWorker(UPnPClient* client, quint16 port, int leaseSeconds, bool rediscover)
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
                port, port, QStringLiteral("TCP"), QStringLiteral("ZirovaNet P2P"), leaseSeconds)) {
            outcome.mapped = true;
            outcome.error.clear();
            return outcome;
        }
        outcome.error = client->lastError();
        if (rediscover) {
            return outcome;
        }
        // The second pass must search again: the gateway found earlier may have changed or
        // restarted.
        rediscover = true;
    }
    return outcome;
}

void PortMapper::onJobFinished()
{
    const Outcome outcome = m_watcher.result();
    // Stored before the signal, so a slot that asks lastOutcome or hasFinished sees this job's
    // result.
    m_lastOutcome = outcome;
    m_finished = true;
    // A failed renewal leaves the timer running, so the next tick tries again.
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
    // Cleared before the gateway is asked, so a second call returns false without another request.
    const quint16 port = std::exchange(m_mappedPort, quint16(0));
    return m_client->deletePortMapping(port, QStringLiteral("TCP"));
}
