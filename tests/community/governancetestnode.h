#pragma once

#include "community/governancemanager.h"
#include "core/clock.h"
#include "core/cryptomanager.h"
#include "identitytestnode.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

// One node for the governance tests, composed as the main window composes it: a real ledger
// with the fixture founder and the fixture users, the identity manager, the command queue
// and the governance manager. One identity manager serves every fixture user in turn, as
// the same machine would after a logout and a login.
class GovernanceTestNode
{
public:
    explicit GovernanceTestNode(const QString& name);
    ~GovernanceTestNode();

    bool isReady() const { return m_identity && m_identity->isReady(); }
    GovernanceManager& governance() { return *m_governance; }
    // Handed to the governance manager for its signals; never initialised.
    CommunityManager& communities() { return m_communities; }
    GlobalIdentityManager& identities() { return m_identity->manager(); }
    BlockchainStorage* store() const { return m_identity->store(); }
    RecordingLedgerNetwork& network() { return m_network; }
    QString ledgerPath() const { return m_ledgers.databasePath(m_name); }

    // Registers fixture users ("alice", ...) with their fixture keys, as their own nodes would:
    // signed and pooled, so that the next block the founder's validator cuts carries them
    // ahead of anything asked for later.
    bool registerUsers(const QStringList& names);
    // Makes the fixture founder ("founder") or a fixture user the current user.
    bool signIn(const QString& name);
    static QString userId(const QString& name);

    // Moves the governance manager's clock alone this many seconds off the system time, so a
    // test can date proposals and ballots in the past; the rest of the node keeps the node's
    // clock (Clock::system()), which the manager follows until this is called.
    void setClockOffset(qint64 seconds);
    // Rebuilds the state now and waits for it.
    bool settle();
    // The independent recount (recount.py) of this node's ledger file: one object per result.
    QList<QJsonObject> recount(int* exitCode) const;
    // Runs a write and waits for its callback: (ok, error).
    QPair<bool, QString> run(const std::function<void(GovernanceManager::Callback)>& write);

private:
    LedgerTestFixture m_ledgers;
    RecordingLedgerNetwork m_network;
    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<IdentityTestNode> m_identity;
    BlockchainAsyncCommandHandler m_queue;
    CommunityManager m_communities;
    Clock m_governanceClock;
    std::unique_ptr<GovernanceManager> m_governance;
    QString m_name;
};
