#include "core/storereadgate.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>

namespace {

// Short enough that queued calls a worker waits on are served promptly.
constexpr int s_waitSliceMs = 10;
// After this long the wait is reported once, so a hang at shut-down can be told from a slow
// ledger operation.
constexpr qint64 s_reportAfterMs = 5000;

} // namespace

StoreReadGate::Pass::Pass(std::shared_ptr<StoreReadGate> gate)
    : m_gate(std::move(gate))
{ }

StoreReadGate::Pass& StoreReadGate::Pass::operator=(Pass&& other) noexcept
{
    if (this != &other) {
        leave();
        m_gate = std::move(other.m_gate);
    }
    return *this;
}

StoreReadGate::Pass::~Pass()
{
    leave();
}

void StoreReadGate::Pass::leave()
{
    if (m_gate) {
        m_gate->leave();
        m_gate.reset();
    }
}

std::shared_ptr<StoreReadGate> StoreReadGate::create()
{
    // The constructor is private; make_shared cannot reach it.
    return std::shared_ptr<StoreReadGate>(new StoreReadGate());
}

StoreReadGate::Pass StoreReadGate::enter()
{
    QMutexLocker locker(&m_readersMutex);
    // Checked under the lock close() takes to set it, so no worker slips in after close()
    // has counted the ones inside.
    if (m_closing.load()) {
        return Pass();
    }
    ++m_readers;
    return Pass(shared_from_this());
}

bool StoreReadGate::isClosing() const
{
    return m_closing.load();
}

int StoreReadGate::readersInside() const
{
    QMutexLocker locker(&m_readersMutex);
    return m_readers;
}

void StoreReadGate::close(const std::function<void()>& whileWaiting)
{
    QElapsedTimer waited;
    waited.start();
    bool reported = false;
    QMutexLocker locker(&m_readersMutex);
    m_closing.store(true);
    while (m_readers > 0) {
        m_readerLeft.wait(&m_readersMutex, QDeadlineTimer(s_waitSliceMs));
        if (m_readers == 0) {
            break;
        }
        if (whileWaiting) {
            locker.unlock();
            whileWaiting();
            locker.relock();
        }
        if (!reported && waited.elapsed() >= s_reportAfterMs) {
            reported = true;
            qWarning().noquote() << QStringLiteral("[StoreReadGate] Still waiting for %1 worker(s) to finish "
                                                   "with the ledger store before it closes")
                                        .arg(m_readers);
        }
    }
}

void StoreReadGate::leave()
{
    QMutexLocker locker(&m_readersMutex);
    --m_readers;
    if (m_readers == 0) {
        m_readerLeft.wakeAll();
    }
}
