#pragma once

#include "core/storereadgate.h"

#include <memory>

// A service pointer for a worker thread: taken on the service's own thread (where checking
// that the service exists is sound), and used on the worker only inside the service's read
// gate. Object must offer `std::shared_ptr<StoreReadGate> readGate() const`.
//
//     const GatedPointer<BlockchainStorage> store(m_storage);            // owner's thread
//     QtConcurrent::run([store] {
//         if (const auto access = store.enter()) { access->getStatistics(); }
//     });
template<typename Object> class GatedPointer
{
public:
    // The service for as long as the pass is held; empty when the gate refused entry.
    class Access
    {
    public:
        explicit operator bool() const { return static_cast<bool>(m_pass); }
        Object* operator->() const { return m_object; }
        Object& operator*() const { return *m_object; }
        Object* get() const { return m_object; }

    private:
        friend class GatedPointer;
        Access() = default;
        Access(StoreReadGate::Pass pass, Object* object)
            : m_pass(std::move(pass))
            , m_object(m_pass ? object : nullptr)
        { }

        StoreReadGate::Pass m_pass;
        Object* m_object = nullptr;
    };

    GatedPointer() = default;
    // On the service's thread; a null object gives a pointer whose entry is always refused.
    explicit GatedPointer(Object* object)
        : m_object(object)
        , m_gate(object ? object->readGate() : nullptr)
    { }

    bool isNull() const { return m_object == nullptr; }
    // Any thread.
    Access enter() const
    {
        if (!m_gate) {
            return Access();
        }
        return Access(m_gate->enter(), m_object);
    }

private:
    Object* m_object = nullptr;
    std::shared_ptr<StoreReadGate> m_gate;
};
