#pragma once

#include <QString>

// What the owner of a session without a TCP link (a reliable-UDP or relay session) makes of the
// far peer's "user_info": the peer key the session's messages are attributed to from now on;
// or none yet, while the peer's session proof waits for the ledger to learn its account's key
// (the session stays open, its messages are dropped, and the owner binds or ends it later);
// or none at all, and the session ends.
struct SessionBinding
{
    QString peerKey;
    bool awaitingKey = false;

    static SessionBinding bound(const QString& peerKey) { return SessionBinding { peerKey, false }; }
    static SessionBinding awaiting() { return SessionBinding { QString(), true }; }
    static SessionBinding refused() { return SessionBinding {}; }
};
