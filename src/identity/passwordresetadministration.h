#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

class BlockchainStorage;
class GlobalIdentityManager;

// What a network administrator does with password resets: approve a pending request, deny it,
// or issue a token for a user without a request. The token itself ("RESET-XXXX-XXXX-XXXX",
// 60 random bits) is returned once to be handed over by another channel; only a key made from
// it by a slow derivation, and the hash of that key, are stored and sent. Every change is made only for a signed-in administrator of the ledger and
// yields the messages that tell the other nodes, each signed by that administrator, naming
// them by the name the receivers compare with the signer.
class PasswordResetAdministration
{
public:
    static constexpr qint64 TokenLifetimeSeconds = 86400;

    struct Outcome
    {
        bool ok = false;
        QString error; // a complete sentence when not ok
        QString username; // the account the reset is for
        QString token; // approvals and issued tokens only
        QString tokenHash; // what names the token in records and messages
        QList<QJsonObject> messages; // to send to every peer, in order
    };

    // A fresh token with its salt and the key slowly derived from it. Making one takes a
    // noticeable fraction of a second and touches nothing shared, so windows make it on a
    // worker thread and hand it to approve() or issueToken().
    struct PreparedToken
    {
        QString token;
        QString salt;
        QString resetKey; // empty when the derivation failed
    };

    PasswordResetAdministration(GlobalIdentityManager* identities, BlockchainStorage* store);

    static QString generateToken();
    static PreparedToken prepareToken();

    Outcome approve(const QString& requestId, const PreparedToken& prepared);
    Outcome approve(const QString& requestId) { return approve(requestId, prepareToken()); }
    Outcome deny(const QString& requestId, const QString& reason);
    Outcome issueToken(const QString& username, const PreparedToken& prepared);
    Outcome issueToken(const QString& username) { return issueToken(username, prepareToken()); }

private:
    // The signed-in administrator's id and the name receivers know them by; false (with the
    // refusal in *outcome) when nobody or no ledger administrator is signed in.
    bool administrator(QString* adminId, QString* adminName, Outcome* outcome) const;
    // The ledger's user id of exactly this user name; empty when the ledger knows none.
    QString userIdOf(const QString& username) const;
    // The token record and its signed notice; false when signing or storing failed.
    bool storeToken(const QString& username, const QString& requestId, const QString& adminId,
        const QString& adminName, const PreparedToken& prepared, Outcome* outcome);

    GlobalIdentityManager* m_identities = nullptr;
    BlockchainStorage* m_store = nullptr;
};
