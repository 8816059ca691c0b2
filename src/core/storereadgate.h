#pragma once

#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

// Lets other threads use a service that lives on its owner's thread (the ledger store) only
// while the service is sure to stay. A worker enters before the service starts closing and
// holds it open until it leaves; a worker that comes later is refused and does without. The
// service's destructor closes the gate first and waits for the workers inside.
//
// A QPointer cannot do this: it can be checked on a worker, but the object can go right after
// the check. The gate is shared (std::shared_ptr), so a worker that still holds it after the
// service has gone is refused safely.
//
// Workers inside must not wait for the owner's thread, except through calls queued to the
// service itself: close() serves those while it waits (whileWaiting). Long work done inside
// asks isClosing() between steps and stops early, undoing what it began.
class StoreReadGate : public std::enable_shared_from_this<StoreReadGate>
{
public:
    // Held while inside; empty (false) when the gate refused entry. Leaves when destroyed.
    class Pass
    {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();

        explicit operator bool() const { return m_gate != nullptr; }

    private:
        friend class StoreReadGate;
        explicit Pass(std::shared_ptr<StoreReadGate> gate);
        void leave();

        std::shared_ptr<StoreReadGate> m_gate;
    };

    // Gates live in a std::shared_ptr only: a pass keeps the gate it came from.
    static std::shared_ptr<StoreReadGate> create();

    // Any thread. Refused once the gate is closing.
    Pass enter();
    bool isClosing() const;
    int readersInside() const;
    // Refuses entry from now on and returns once every worker inside has left. whileWaiting
    // runs on the closing thread between short waits (the owner serves its queued calls
    // there). Calling it again returns at once when nobody is inside.
    void close(const std::function<void()>& whileWaiting = {});

private:
    StoreReadGate() = default;
    void leave();

    mutable QMutex m_readersMutex;
    QWaitCondition m_readerLeft;
    int m_readers = 0; // guarded by m_readersMutex
    std::atomic<bool> m_closing { false };
};
