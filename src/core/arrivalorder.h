#pragma once

#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtGlobal>

#include <utility>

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
    template <typename Work, typename HandOn>
    void finishOnPool(QThreadPool& pool, QObject* context, quint64 number, Work work, HandOn handOn)
    {
        const QPointer<QObject> guard(context);
        pool.start([this, guard, number, work = std::move(work), handOn]() mutable {
            Item result = work();
            QMetaObject::invokeMethod(
                guard.data(),
                [this, guard, number, result = std::move(result), handOn]() mutable {
                    if (guard) {
                        finish(number, std::move(result), handOn);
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
    quint64 m_nextArrival = 0;
    quint64 m_nextHandedOn = 0;
    QMap<quint64, Item> m_finished; // finished items waiting for their turn
};
