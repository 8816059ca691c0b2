#include "core/gatedpointer.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QtConcurrent>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

// Workers on the thread pool read the ledger store while the store's own thread may destroy
// it (shut-down). A worker either gets in before the store starts closing, and the store then
// waits for it, or is refused and never touches the store.
class TestStoreLifetime : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<LedgerTestFixture> m_fixture;

    // Raised by the store's QObject part at the very end of its destruction.
    static std::shared_ptr<std::atomic<bool>> watchDestruction(BlockchainStorage* store)
    {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        QObject::connect(store, &QObject::destroyed, [gone] { gone->store(true); });
        return gone;
    }

    // Spins (bounded) until the condition holds; false when it never did.
    template<typename Condition> static bool waitFor(Condition condition, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!condition()) {
            if (deadline.hasExpired()) {
                return false;
            }
            QThread::msleep(1);
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase() { LedgerTestFixture::installFixtureFounder(); }
    void init() { m_fixture = std::make_unique<LedgerTestFixture>(); }
    void cleanup() { m_fixture.reset(); }

    // The fault seen at shut-down: a worker past its check of the store when the store's thread
    // destroys it. The worker here waits, inside, until destruction has begun, then gives the
    // destructor time to finish before it reads; the store must still be there.
    void destructionWaitsForTheWorkerInside()
    {
        BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("node"));
        QVERIFY(store);
        const std::shared_ptr<std::atomic<bool>> gone = watchDestruction(store);
        const std::shared_ptr<StoreReadGate> gate = store->readGate();
        const GatedPointer<BlockchainStorage> reader(store);
        QSemaphore inside;
        struct Seen
        {
            bool entered = false;
            bool closingSeen = false;
            bool goneWhileInside = false;
            quint64 blocks = 0;
        };
        QFuture<Seen> work = QtConcurrent::run([reader, gate, gone, &inside] {
            Seen seen;
            const auto ledger = reader.enter();
            seen.entered = bool(ledger);
            inside.release();
            if (!ledger) {
                return seen;
            }
            seen.closingSeen = waitFor([&gate] { return gate->isClosing(); }, 10000);
            // Without the wait in the destructor the store is gone well within this.
            waitFor([&gone] { return gone->load(); }, 300);
            seen.goneWhileInside = gone->load();
            if (!seen.goneWhileInside) {
                seen.blocks = ledger->getStatistics().totalBlocks;
            }
            return seen;
        });
        QVERIFY(inside.tryAcquire(1, 10000));
        m_fixture->destroyStore(store);
        QVERIFY(gone->load());
        const Seen seen = work.result();
        QVERIFY(seen.entered);
        QVERIFY(seen.closingSeen);
        QVERIFY2(!seen.goneWhileInside, "the store was destroyed while a worker was still reading it");
        QCOMPARE(seen.blocks, quint64(1)); // genesis, read from a store still open
        QCOMPARE(gate->readersInside(), 0);
    }

    // Workers that come once closing has begun, or after the store has gone, are refused: the
    // gate is shared, so asking it stays safe after the store went.
    void lateWorkersAreRefused()
    {
        BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("node"));
        QVERIFY(store);
        const GatedPointer<BlockchainStorage> reader(store);
        QVERIFY(bool(reader.enter()));
        QCOMPARE(store->readGate()->readersInside(), 0); // a pass leaves when it goes

        store->readGate()->close();
        const auto refused = QtConcurrent::run([reader] { return reader.enter().get(); }).result();
        QVERIFY(refused == nullptr);
        QVERIFY(store->isInitialized()); // closing the gate alone does not touch the store

        m_fixture->destroyStore(store);
        QVERIFY(!reader.enter());
        QVERIFY(!GatedPointer<BlockchainStorage>(nullptr).enter());
    }

    // A worker inside that waits on a call queued to the store (as a permission check run on
    // the store's thread does) must not hang the destruction that waits for it.
    void destructionServesCallsTheWorkerInsideWaitsOn()
    {
        BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("node"));
        QVERIFY(store);
        const std::shared_ptr<StoreReadGate> gate = store->readGate();
        const GatedPointer<BlockchainStorage> reader(store);
        QSemaphore inside;
        std::atomic<bool> served { false };
        QFuture<bool> work = QtConcurrent::run([reader, gate, &inside, &served] {
            const auto ledger = reader.enter();
            inside.release();
            if (!ledger || !waitFor([&gate] { return gate->isClosing(); }, 10000)) {
                return false;
            }
            return QMetaObject::invokeMethod(
                ledger.get(), [&served] { served.store(true); }, Qt::BlockingQueuedConnection);
        });
        QVERIFY(inside.tryAcquire(1, 10000));
        QElapsedTimer timer;
        timer.start();
        m_fixture->destroyStore(store);
        QVERIFY(work.result());
        QVERIFY(served.load());
        QVERIFY(timer.elapsed() < 10000);
    }
};

QTEST_GUILESS_MAIN(TestStoreLifetime)
#include "tst_storelifetime.moc"
