#pragma once

#include "network/peermessage.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

// Hands each received message to the handlers registered for its type. Services register the
// message types they own, with a context object whose destruction removes its handlers, so a
// new message family needs no change to the network manager's own dispatch.
class MessageDispatcher
{
public:
    using Handler = std::function<void(const PeerMessage&)>;

    // Handlers of one type run in the order they were registered.
    void registerHandler(const QString& type, QObject* context, Handler handler);
    void unregisterHandlers(const QObject* context);
    bool hasHandler(const QString& type) const;

    // Runs every handler of the message's type whose context still exists; false when there
    // was none. A handler may register, unregister or close the connection meanwhile.
    bool dispatch(const PeerMessage& message);

private:
    struct Entry
    {
        QPointer<QObject> context;
        Handler handler;
    };

    QHash<QString, QList<Entry>> m_handlers;
};
