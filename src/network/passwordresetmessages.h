#pragma once

#include "network/peermessage.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>

class NetworkManager;

// The five password-reset messages. They change nothing here: the ledger store's router,
// listening on the message bus, stores requests and, for what only an administrator may do,
// checks the administrator's signature the message carries. This class sees to it that each
// message reaches the bus exactly once: the dispatch already put a known peer's message there,
// so only a message from a connection that has not introduced itself is handed on (with an
// empty peer key).
//
// Member names, one set for senders, these lines and the router: "request_id", "username",
// "timestamp", "admin_username" (approval, denial, token), "denial_reason", "token_hash",
// "expires_at", "created_at", the token's "reset_key" and "reset_salt" (token notices), the
// user's "reset_proof" (completions), and the administrator's "adminId" and "signature".
class PasswordResetMessages : public QObject
{
    Q_OBJECT

public:
    explicit PasswordResetMessages(NetworkManager* network);

    static const QStringList& messageTypes();

    void handlePasswordResetRequest(const PeerMessage& message);
    void handlePasswordResetApproval(const PeerMessage& message);
    void handlePasswordResetDenial(const PeerMessage& message);
    void handlePasswordResetTokenGenerated(const PeerMessage& message);
    void handlePasswordResetCompleted(const PeerMessage& message);

Q_SIGNALS:
    // A message the bus has not carried yet (its sender is not in the peer table).
    void deliverToBus(const QString& peerKey, const QJsonObject& message);

private:
    void deliverOnce(const PeerMessage& message);
};
