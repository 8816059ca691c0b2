#pragma once

#include <QHash>
#include <QString>

class NetworkManager;

// What a node's ledger holds of account keys, for nodes that run without a ledger: the fixture
// accounts' own keys, except for the user ids the test registers with another fixture account's
// key, or with none yet.
class LedgerKeys
{
public:
    // Makes this the key lookup of manager (it must outlive the manager's use of it).
    void installOn(NetworkManager& manager);
    // The ledger holds the key of fixture account keyAccount for userId; none when keyAccount is
    // empty.
    void registerKey(const QString& userId, const QString& keyAccount);

private:
    QHash<QString, QString> m_keyAccounts;
};
