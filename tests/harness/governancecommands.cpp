/*
 * Lets a test drive one governance manager inside a node: sign in an account, write proposals,
 * votes and results, and read back the state in a form that can be compared between nodes. The
 * manager, its identities and its clock live in one process-wide object that the commands share.
 * Commands that use the manager depend on govStart having succeeded. Writes go through a helper
 * that turns the manager's callback into a direct reply, while reads either rebuild the manager's
 * state first or replay the ledger independently of it.
 */
#include "governancecommands.h"

#include "community/governancemanager.h"
#include "community/governancerebuild.h"
#include "core/clock.h"
#include "fixtureaccounts.h"
#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "network/networkmanager.h"
#include "nodedriver.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <unistd.h>
#include <memory>

using namespace ZirovaGovernance;

namespace {

// The manager is handed plain pointers to both the identities and the clock, so neither may go
// away while it is in use. That is why shutdown resets the manager before the identities.
struct Governance
{
    std::unique_ptr<GlobalIdentityManager> identities;
    std::unique_ptr<GovernanceManager> manager;
    // The governance manager's own clock, which govClock moves apart from the node's.
    Clock clock;
};

Governance& governance()
{
    // Built on first use and kept until the process ends, so every handler sees the same object
    // without capturing it.
    static Governance state;
    return state;
}

// Uses the same two keys as an answer from await, so a test reads both kinds of failure alike.
QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// Takes a fixture account name, not a user id. The founder is a special case because that id comes
// from the ledger fixture.
QString userIdOf(const QString& account)
{
    return account == QLatin1String("founder_test") ? LedgerTestFixture::fixtureFounderUserId()
                                                    : ZirovaTest::fixtureUserId(account);
}

// A missing "scope" arrives at scopeFromString as an empty string, so the fallback there decides
// the scope.
Scope scopeOf(const QJsonObject& command)
{
    return scopeFromString(command.value("scope").toString());
}

// Runs a write of the manager and waits (with the event loop running) for its answer.
QJsonObject await(const std::function<void(GovernanceManager::Callback)>& write)
{
    QEventLoop loop;
    // Filled in beforehand so that a timeout returns a proper failure instead of an empty object.
    QJsonObject answer = failure(QStringLiteral("no answer from the governance manager"));
    bool answered = false;
    write([&](bool ok, const QString& error) {
        answer = QJsonObject { { "ok", ok }, { "error", error } };
        answered = true;
        loop.quit();
    });
    // The manager may call back before write returns. Quitting a loop that is not yet running has
    // no effect, so without this flag such an answer would still sit out the full 20 seconds. The
    // timer is tied to the loop and disappears with it.
    if (!answered) {
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return answer;
}

// Everything every node must agree on, in a fixed order; what only the author's key or a
// delegate's key can read is left out.
QJsonObject canonicalState(const GovernanceState& state)
{
    QJsonArray proposals;
    QList<Proposal> list = state.proposals.values();
    // Sorting by id makes the output independent of the container's order; ballots and refused
    // results are sorted below for the same reason. Two nodes with equal state thus give equal
    // JSON.
    std::sort(list.begin(), list.end(),
        [](const Proposal& left, const Proposal& right) { return left.proposalId < right.proposalId; });
    QJsonArray scopes;
    for (const Proposal& proposal : std::as_const(list)) {
        QJsonObject entry = proposal.toJson();
        const VoteResult result = state.results.value(proposal.proposalId);
        // A lookup without a match yields a default VoteResult with an empty proposalId, which is
        // written as null. A proposal without a result therefore still has the "result" key.
        entry.insert("result", result.proposalId.isEmpty() ? QJsonValue() : QJsonValue(result.toJson()));
        QStringList ballots;
        for (const Ballot& ballot : state.ballots.values(proposal.proposalId)) {
            ballots.append(ballot.ballotId);
        }
        ballots.sort();
        entry.insert("ballots", QJsonArray::fromStringList(ballots));
        proposals.append(entry);
        const QString key = scopeKey(proposal.scope, proposal.communityId);
        // One entry is added per proposal, not per scope, so two proposals in the same community
        // give two identical entries. Comparison still works because they follow the sorted
        // proposal order.
        scopes.append(QJsonObject { { "scope", key },
            { "rules", state.currentRules(proposal.scope, proposal.communityId) },
            { "revision", state.currentRevisionHash(proposal.scope, proposal.communityId) } });
    }
    QStringList refused = state.refusedResults.keys();
    refused.sort();
    // The global revision is listed separately so that it is present even when there are no
    // proposals at all.
    return QJsonObject { { "proposals", proposals }, { "scopes", scopes },
        { "globalRevision", state.currentRevisionHash(Scope::Global, QString()) },
        { "refusedResults", QJsonArray::fromStringList(refused) } };
}

} // namespace

// Static linkage keeps this name apart from the variable of the same name in other command files.
static const bool registered = NodeDriver::addCommandSet(&GovernanceCommands::registerOn);

void GovernanceCommands::registerOn(NodeDriver& driver)
{
    // Tears the manager down while the application object still exists; left to the static
    // object's destructor, this would happen only after main has returned.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
        governance().manager.reset();
        governance().identities.reset();
    });

    driver.registerCommand("govStart", [&driver](const QJsonObject& command) {
        const QString account = command.value("account").toString();
        const QString userId = userIdOf(account);
        Governance& state = governance();
        state.identities = std::make_unique<GlobalIdentityManager>();
        state.identities->initialize(driver.network(), driver.network()->secureSettings(), driver.ledger());
        const GlobalIdentity identity = driver.ledger()->getIdentity(userId);
        // The account must already be in this node's ledger, since the identity is read from
        // there; an empty userId means it was not found. The test short-circuits, so no activation
        // is tried for an unknown user.
        if (identity.userId.isEmpty()
            || !state.identities->activateIdentity(identity, ZirovaTest::fixtureKeyPair(account))) {
            return failure(QStringLiteral("could not sign in as %1").arg(account));
        }
        state.manager = std::make_unique<GovernanceManager>();
        // Set before initialize, so anything the manager does while starting already runs on the
        // governance clock.
        state.manager->setClock(&state.clock);
        state.manager->initialize(state.identities.get(), driver.ledgerQueue(), driver.ledger(), nullptr,
            nullptr, driver.network(), driver.crypto());
        return QJsonObject { { "userId", userId } };
    });
    driver.registerCommand("govClock", [](const QJsonObject& command) {
        // A missing offset reads as 0. The same clock stamps govSubmit's transactions and gives
        // govReplay its current time, so all of them move together with the manager.
        governance().clock.setOffsetSeconds(command.value("offset").toInteger());
        return QJsonObject();
    });
    driver.registerCommand("govSubmit", [](const QJsonObject& command) {
        GovernanceManager* manager = governance().manager.get();
        // The pointer is null until govStart has succeeded once, and again after shutdown has
        // begun.
        if (!manager) {
            return failure(QStringLiteral("governance has not been started"));
        }
        ZirovaBlockchain::Transaction transaction;
        // The number is cast without a range check, so a test can submit types and data of its own
        // making instead of going through calls such as castVote. The sender is still the
        // signed-in user.
        transaction.transactionType = static_cast<ZirovaBlockchain::TransactionType>(command.value("type").toInt());
        transaction.fromUserId = manager->currentUserId();
        transaction.toUserId = command.value("to").toString();
        transaction.data = command.value("data").toObject();
        transaction.timestamp = governance().clock.nowUtc();
        return await([&](GovernanceManager::Callback done) { manager->storeTransaction(transaction, "raw", done); });
    });
    driver.registerCommand("govPropose", [](const QJsonObject& command) {
        GovernanceManager* manager = governance().manager.get();
        if (!manager) {
            return failure(QStringLiteral("governance has not been started"));
        }
        manager->reload();
        QJsonObject answer = await([&](GovernanceManager::Callback done) {
            // A missing or non-numeric "days" becomes 1 and "threshold" becomes 50. The
            // description is fixed text, as no command field sets it.
            manager->createProposal(scopeOf(command), command.value("communityId").toString(),
                command.value("title").toString(), QStringLiteral("Because."), command.value("rules").toString(),
                command.value("days").toInt(1), command.value("threshold").toInt(50), done);
        });
        return answer;
    });
    driver.registerCommand("govVote", [](const QJsonObject& command) {
        GovernanceManager* manager = governance().manager.get();
        if (!manager) {
            return failure(QStringLiteral("governance has not been started"));
        }
        return await([&](GovernanceManager::Callback done) {
            manager->castVote(command.value("proposalId").toString(),
                choiceFromString(command.value("choice").toString()), command.value("statement").toString(), done);
        });
    });
    driver.registerCommand("govDelegate", [](const QJsonObject& command) {
        GovernanceManager* manager = governance().manager.get();
        if (!manager) {
            return failure(QStringLiteral("governance has not been started"));
        }
        // "representative" is a fixture account name and is translated to a user id here, whereas
        // proposal ids are passed through as given.
        return await([&](GovernanceManager::Callback done) {
            manager->setRepresentative(scopeOf(command), command.value("communityId").toString(),
                userIdOf(command.value("representative").toString()), done);
        });
    });
    driver.registerCommand("govFinalize", [](const QJsonObject& command) {
        GovernanceManager* manager = governance().manager.get();
        if (!manager) {
            return failure(QStringLiteral("governance has not been started"));
        }
        return await([&](GovernanceManager::Callback done) {
            manager->finalizeProposal(command.value("proposalId").toString(), done);
        });
    });
    driver.registerCommand("govState", [&driver](const QJsonObject& command) {
        GovernanceManager* manager = governance().manager.get();
        if (!manager) {
            return failure(QStringLiteral("governance has not been started"));
        }
        // A fresh rebuild first, so the answer is the ledger's as the node holds it now.
        QEventLoop loop;
        // Connected before the reload is requested, so a change signalled while the loop runs ends
        // the wait. After 10 seconds without one, the reply is made from whatever state the
        // manager then holds.
        QObject::connect(manager, &GovernanceManager::stateChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        manager->reload();
        loop.exec();
        int readable = 0;
        for (const Proposal& proposal : manager->proposals()) {
            for (const Ballot& ballot : manager->ballotsForProposal(proposal.proposalId)) {
                // Counts the ballots this identity can open; an empty decryption counts as
                // unreadable. With three ballots, one without an encrypted choice, one that
                // decrypts and one that does not, the count is 1.
                if (!ballot.encryptedChoice.isEmpty()
                    && !governance().identities->decryptForCurrentIdentity(ballot.encryptedChoice).isEmpty()) {
                    ++readable;
                }
            }
        }
        const Scope scope = scopeOf(command);
        // Only "state" is meant to match between nodes. The other fields depend on the signed-in
        // user or on this node's files, so they stay outside it.
        return QJsonObject { { "state", canonicalState(manager->state()) }, { "privateReadable", readable },
            { "delegators",
                QJsonArray::fromStringList(manager->currentUserDelegators(scope, command.value("communityId").toString())) },
            { "ledgerPath", driver.ledger()->databasePath() } };
    });
    // {"state": what a fresh replay of this node's whole ledger makes, in the form of govState}.
    driver.registerCommand("govReplay", [&driver](const QJsonObject&) {
        // Needs no manager, so it also works before govStart, and it can be compared with govState
        // to check the manager's own state.
        BlockchainStorage* ledger = driver.ledger();
        const GovernanceState replayed = GovernanceRebuild::run(
            ledger->getPlacedTransactionsByTypes(GovernanceRebuild::transactionTypes()),
            [ledger](const QString& userId, const LedgerPosition& before) {
                // Asks who was an administrator at that point of the ledger, not today, so a later
                // change of role does not alter how older transactions are judged.
                return ledger->isAdministratorAt(userId, before);
            },
            governance().clock.nowSecs());
        return QJsonObject { { "state", canonicalState(replayed) } };
    });
    // The node ends itself with SIGKILL the moment its own result transaction is stored: after
    // the result, before the rules revision that follows it.
    driver.registerCommand("govKillAfterResult", [&driver](const QJsonObject&) {
        BlockchainStorage* ledger = driver.ledger();
        // The connection stays for the rest of the process and sees every stored transaction. The
        // signal carries only an id, so the transaction is read back to learn its type and sender.
        QObject::connect(ledger, &BlockchainStorage::transactionStored, ledger, [ledger](const QString& id) {
            const ZirovaBlockchain::Transaction stored = ledger->getTransaction(id);
            // Looked up when the signal fires, not when the command runs, so this can be armed
            // before govStart. Results written by other users do not end the process. SIGKILL
            // cannot be handled, so no destructor or aboutToQuit cleanup runs, as in a real crash.
            const GovernanceManager* manager = governance().manager.get();
            if (stored.transactionType == ZirovaBlockchain::GovernanceResult && manager
                && stored.fromUserId == manager->currentUserId()) {
                ::kill(::getpid(), SIGKILL);
            }
        });
        return QJsonObject();
    });
    driver.registerCommand("govWeight", [](const QJsonObject& command) {
        GovernanceManager* manager = governance().manager.get();
        if (!manager) {
            return failure(QStringLiteral("governance has not been started"));
        }
        // Unlike govState, this asks for no reload, so the weight follows the state the manager
        // holds at that moment.
        return QJsonObject { { "weight",
            manager->currentUserVoteWeight(manager->proposal(command.value("proposalId").toString())) } };
    });
}
