#include "messagedispatcher.h"

void MessageDispatcher::registerHandler(const QString& type, QObject* context, Handler handler)
{
    if (!context || !handler) {
        return;
    }
    m_handlers[type].append(Entry { context, std::move(handler) });
}

void MessageDispatcher::unregisterHandlers(const QObject* context)
{
    for (auto it = m_handlers.begin(); it != m_handlers.end();) {
        it->removeIf([context](const Entry& entry) { return entry.context == context || !entry.context; });
        it = it->isEmpty() ? m_handlers.erase(it) : std::next(it);
    }
}

bool MessageDispatcher::hasHandler(const QString& type) const
{
    const auto it = m_handlers.constFind(type);
    if (it == m_handlers.constEnd()) {
        return false;
    }
    return std::any_of(it->cbegin(), it->cend(), [](const Entry& entry) { return !entry.context.isNull(); });
}

bool MessageDispatcher::dispatch(const PeerMessage& message)
{
    const auto it = m_handlers.constFind(message.type);
    if (it == m_handlers.constEnd()) {
        return false;
    }
    // A copy: handlers may change the registrations while they run.
    const QList<Entry> entries = *it;
    bool handled = false;
    for (const Entry& entry : entries) {
        if (entry.context) {
            entry.handler(message);
            handled = true;
        }
    }
    return handled;
}
