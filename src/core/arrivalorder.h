#pragma once

#include <QMap>
#include <QMutex>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtGlobal>

#include <memory>
#include <utility>
#include <vector>

// Hands on work done out of order (on worker threads) in the order it arrived: each item gets
// a number when it arrives, and a finished item waits until every item before it is handed on.
// Used on one thread.
template <typename Item>
class ArrivalOrder
{
public:
    // The number of an arriving item.
    quint64 arrive() { return m_nextArrival++; }
    // Whether an item that arrives now would be handed on as soon as it is finished.
    bool isIdle() const { return m_nextHandedOn == m_nextArrival; }
    // Every arrived item is handed on (or dropped).
    bool isDrained() const { return m_nextHandedOn >= m_nextArrival; }

    // Keeps the finished item and calls handOn(item) for every item whose turn has come.
    template <typename HandOn>
    void finish(quint64 number, Item item, HandOn&& handOn)
    {
        if (number < m_nextHandedOn) {
            return; // dropped
        }
        m_finished.insert(number, std::move(item));
        for (auto next = m_finished.find(m_nextHandedOn); next != m_finished.end();
             next = m_finished.find(m_nextHandedOn)) {
            const Item ready = std::move(next.value());
            m_finished.erase(next);
            ++m_nextHandedOn;
            handOn(ready);
        }
    }

    // Runs work() on the pool for the item numbered number, and finishes its result on the
    // thread of context, which owns this order (nothing is finished once context is gone).
    // Results that are done while that thread is busy are finished together, on one wake-up
    // of it: handOn must be the same for every item.
    template <typename Work, typename HandOn>
    void finishOnPool(QThreadPool& pool, QObject* context, quint64 number, Work work, HandOn handOn)
    {
        const QPointer<QObject> guard(context);
        pool.start([this, done = m_done, guard, number, work = std::move(work), handOn]() mutable {
            Item result = work();
            {
                const QMutexLocker lock(&done->mutex);
                done->items.emplace_back(number, std::move(result));
                if (std::exchange(done->posted, true)) {
                    return;
                }
            }
            QMetaObject::invokeMethod(
                guard.data(),
                [this, done, guard, handOn]() mutable {
                    if (guard) {
                        finishDone(*done, handOn);
                    }
                },
                Qt::QueuedConnection);
        });
    }

    // Forgets every item not handed on yet; those still finishing are dropped when they do.
    void dropWaiting()
    {
        m_finished.clear();
        m_nextHandedOn = m_nextArrival;
    }

private:
    // Results of the pool, waiting for their owner's thread.
    struct Done
    {
        QMutex mutex; // guards the rest
        std::vector<std::pair<quint64, Item>> items;
        bool posted = false; // a call to finish them is on its way
    };

    template <typename HandOn>
    void finishDone(Done& done, HandOn& handOn)
    {
        std::vector<std::pair<quint64, Item>> items;
        {
            const QMutexLocker lock(&done.mutex);
            items.swap(done.items);
            done.posted = false;
        }
        for (auto& [number, item] : items) {
            finish(number, std::move(item), handOn);
        }
    }

    // Shared with the jobs still running, which may outlive this order.
    std::shared_ptr<Done> m_done = std::make_shared<Done>();
    quint64 m_nextArrival = 0;
    quint64 m_nextHandedOn = 0;
    QMap<quint64, Item> m_finished; // finished items waiting for their turn
};
