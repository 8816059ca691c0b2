#pragma once

#include "community/communitymanager.h"
#include "identity/permissionmanager.h"
#include "identitytestnode.h"
#include "ledger/transaction.h"

#include <QHash>
#include <QString>

#include <memory>

class LedgerTestFixture;
class LedgerNetwork;

// One node of the community tests, composed as the main window composes it: a ledger with the
// fixture founder and the fixture accounts "alice", "bob", "carol" and "dave" registered, the
// identity manager, the permission manager and the community manager, with the manager's
// first rebuild done.
class CommunityTestNode
{
public:
    static const QStringList Accounts;
    static QString userId(const QString& account);

    CommunityTestNode(LedgerTestFixture& ledgers, const QString& name, LedgerNetwork* network);
    ~CommunityTestNode();

    bool isReady() const { return m_ready; }
    // Signs in the account ("founder_test" or a fixture account) whose key signs from now on.
    bool signIn(const QString& account);
    CommunityManager& communities() { return *m_communities; }
    PermissionManager& permissions() { return *m_permissions; }
    IdentityTestNode& identity() { return *m_identity; }
    BlockchainStorage* store() const { return m_identity->store(); }
    // Which account a peer key stands for, as a verified connection would prove it.
    QHash<QString, QString> verifiedPeers;

    // Rebuilds from the ledger and waits for the answer; false on time-out.
    bool rebuild();
    // A transaction signed by the signed-in account, as its node would write it.
    ZirovaBlockchain::Transaction sign(ZirovaBlockchain::TransactionType type, const QString& from,
        const QString& to, const QJsonObject& data);

    // Runs an operation taking a ResultCallback and gives its (ok, error).
    template<typename Operation> std::pair<bool, QString> run(Operation&& operation)
    {
        std::pair<bool, QString> outcome { false, QStringLiteral("no callback") };
        operation([&outcome](bool ok, const QString& error) { outcome = { ok, error }; });
        return outcome;
    }

private:
    std::unique_ptr<IdentityTestNode> m_identity;
    std::unique_ptr<PermissionManager> m_permissions;
    std::unique_ptr<CommunityManager> m_communities;
    bool m_ready = false;
};
