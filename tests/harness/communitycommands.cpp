/*
 * Runs a set of community services inside a driven node and exposes them as commands. A start
 * command signs an account in, links the identity, permission and community managers and waits for
 * the first rebuild; the finished set is then held in one static pointer that the operation, dump,
 * rebuild and signing commands need. The replay, transaction list and import commands work on the
 * ledger alone, so they also run with no account started.
 */
#include "communitycommands.h"

#include "community/communityledgerreplay.h"
#include "community/communitymanager.h"
#include "fixtureaccounts.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "ledgertestfixture.h"
#include "network/networkmanager.h"
#include "nodedriver.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <memory>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

QString userIdOf(const QString& account)
{
    // The founder's id comes from the ledger fixture, while other names are looked up among the
    // fixture accounts.
    return account == QLatin1String("founder_test") ? LedgerTestFixture::fixtureFounderUserId()
                                                    : ZirovaTest::fixtureUserId(account);
}

// The community services of one node, gone before the services they use.
struct CommunityNode
{
    // Members are destroyed in reverse order: the community manager goes before the permission and
    // identity managers it was given pointers to.
    GlobalIdentityManager identities;
    PermissionManager permissions;
    CommunityManager communities;
    QString account;
};

std::unique_ptr<CommunityNode>& communityNode()
{
    static std::unique_ptr<CommunityNode> node;
    return node;
}

bool waitForRebuild(CommunityManager& communities)
{
    bool finished = false;
    // Connected before the load starts, so a rebuild that finishes inside that call is noticed
    // too.
    const QMetaObject::Connection connection = QObject::connect(
        &communities, &CommunityManager::rebuildFinished, [&finished] { finished = true; });
    communities.loadFromBlockchain();
    QDeadlineTimer deadline(20000);
    while (!finished && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // The handler writes to a local variable, so it must be gone before this returns; after a
    // timeout the signal could still come.
    QObject::disconnect(connection);
    return finished;
}

QJsonObject runOperation(CommunityNode& node, const QJsonObject& command)
{
    CommunityManager& communities = node.communities;
    const QString op = command.value("op").toString();
    const QString communityId = command.value("communityId").toString();
    const QString user = userIdOf(command.value("user").toString());
    // Without an "actor" the started account's name is used, and either name then goes through the
    // same lookup of its id.
    const QString actor = userIdOf(command.value("actor").toString(node.account));
    const QString reason = command.value("reason").toString();
    // Stays as the answer when no branch matches. The callbacks write into this local by
    // reference, so they have to run before the function returns.
    QJsonObject reply { { "ok", false }, { "error", QStringLiteral("no such operation") } };
    const auto result = [&reply](bool ok, const QString& error) {
        reply = QJsonObject { { "ok", ok }, { "error", error } };
    };
    if (op == "create") {
        const CommunityType type = communityTypeFromString(command.value("type").toString());
        communities.createCommunity(command.value("name").toString(), QString(), type, actor, QString(),
            command.value("requireApproval").toBool(), type == CommunityType::Public,
            [&reply](bool ok, const QString& created, const QString& error) {
                // Creation has its own callback because it also yields the id of the new
                // community, which later commands need as "communityId".
                reply = QJsonObject { { "ok", ok }, { "error", error }, { "communityId", created } };
            });
    } else if (op == "update") {
        // Starts from the current record and replaces what the command names: with "name" set to
        // "B" and no "description", the name changes and the other fields go back as they were.
        Community record = communities.state().communities.value(communityId);
        record.name = command.value("name").toString(record.name);
        record.description = command.value("description").toString(record.description);
        communities.updateCommunity(communityId, record, actor, result);
    } else if (op == "join") {
        communities.requestMembership(communityId, actor, result);
    } else if (op == "approve") {
        communities.approveMembership(communityId, user, actor, result);
    } else if (op == "reject") {
        communities.rejectMembership(communityId, user, actor, reason, result);
    } else if (op == "invite") {
        communities.inviteMember(communityId, user, actor, result);
    } else if (op == "promote") {
        communities.assignModerator(communityId, user, actor, result);
    } else if (op == "demote") {
        communities.removeModerator(communityId, user, actor, result);
    } else if (op == "ban") {
        communities.banFromCommunity(communityId, user, actor, reason, result);
    } else if (op == "unban") {
        communities.unbanFromCommunity(communityId, user, actor, result);
    } else if (op == "leave") {
        communities.leaveCommunity(communityId, actor, result);
    } else if (op == "archive") {
        communities.archiveCommunity(communityId, actor, reason, result);
    } else if (op == "unarchive") {
        communities.unarchiveCommunity(communityId, actor, result);
    } else if (op == "delete") {
        communities.deleteCommunity(communityId, actor, result);
    }
    return reply;
}

QList<ZirovaBlockchain::Transaction> communityTransactions(BlockchainStorage* ledger)
{
    QList<ZirovaBlockchain::Transaction> all;
    // The list is grouped by kind, in the order communityKinds gives. A test that needs another
    // order has to rearrange it before an import, which follows the order of its input.
    for (const ZirovaBlockchain::TransactionType kind : CommunityLedgerReplay::communityKinds()) {
        all.append(ledger->getTransactionsByType(kind));
    }
    return all;
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&CommunityCommands::registerOn);

void CommunityCommands::registerOn(NodeDriver& driver)
{
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { communityNode().reset(); });
    BlockchainStorage* ledger = driver.ledger();
    NetworkManager* network = driver.network();

    driver.registerCommand("communityStart", [ledger, network](const QJsonObject& command) {
        const QString account = command.value("account").toString();
        const GlobalIdentity identity = ledger->getIdentity(userIdOf(account));
        // Checked before the old set is dropped, so an unknown account leaves a running set in
        // place.
        if (identity.userId.isEmpty()) {
            return failure(QStringLiteral("the ledger holds no identity of %1").arg(account));
        }
        // The old set goes before a new one is built on the same network manager, so the two do
        // not overlap. A failure from here on leaves the node with no community services.
        communityNode().reset();
        auto node = std::make_unique<CommunityNode>();
        node->account = account;
        node->identities.initialize(network, network->secureSettings(), ledger);
        if (!node->identities.activateIdentity(identity, ZirovaTest::fixtureKeyPair(account))) {
            return failure(QStringLiteral("the identity manager refused the account's key"));
        }
        node->permissions.initialize(&node->identities, ledger);
        node->communities.initialize(&node->identities, ledger, &node->permissions, network);
        // The permission and community managers refer to each other, so this half of the link is
        // made after both have been initialised.
        node->permissions.setCommunityManager(&node->communities);
        if (!waitForRebuild(node->communities)) {
            return failure(QStringLiteral("the first rebuild did not finish"));
        }
        // Published once the rebuild is done; on an earlier return the local pointer destroys the
        // unfinished set.
        communityNode() = std::move(node);
        return QJsonObject();
    });
    driver.registerCommand("community", [](const QJsonObject& command) {
        if (!communityNode()) {
            return failure(QStringLiteral("communities have not been started"));
        }
        return runOperation(*communityNode(), command);
    });
    driver.registerCommand("communityDump", [](const QJsonObject&) {
        if (!communityNode()) {
            return failure(QStringLiteral("communities have not been started"));
        }
        return QJsonObject { { "state", communityNode()->communities.state().dump() } };
    });
    driver.registerCommand("communityRebuild", [](const QJsonObject&) {
        // The pointer is tested first, so no rebuild is tried without a started set. That case and
        // a rebuild of more than 20 seconds give the same error.
        if (!communityNode() || !waitForRebuild(communityNode()->communities)) {
            return failure(QStringLiteral("no rebuild"));
        }
        return QJsonObject { { "state", communityNode()->communities.state().dump() } };
    });
    driver.registerCommand("communityReplay", [ledger](const QJsonObject&) {
        // Builds a separate state from the ledger and does not touch the manager, so this dump can
        // be compared with the one from communityDump.
        const CommunityState state = CommunityLedgerReplay::replayLedger(*ledger);
        return QJsonObject { { "state", state.dump() } };
    });
    driver.registerCommand("communityTransactions", [ledger](const QJsonObject&) {
        QJsonArray transactions;
        for (const ZirovaBlockchain::Transaction& transaction : communityTransactions(ledger)) {
            transactions.append(transaction.toJson());
        }
        return QJsonObject { { "transactions", transactions } };
    });
    driver.registerCommand("communityImport", [ledger](const QJsonObject& command) {
        int stored = 0;
        for (const QJsonValue& value : command.value("transactions").toArray()) {
            const ZirovaBlockchain::Transaction transaction
                = ZirovaBlockchain::Transaction::fromJson(value.toObject());
            // A transaction already held counts as stored, so sending the same list again does not
            // lower the number. A refused one does not stop the rest: three new ones with one
            // refused give 2.
            if (ledger->hasTransaction(transaction.transactionId)
                || ledger->storeTransaction(transaction, BlockchainStorage::ValidateOnly, QString())) {
                ++stored;
            }
        }
        return QJsonObject { { "stored", stored } };
    });
    driver.registerCommand("communitySign", [](const QJsonObject& command) {
        if (!communityNode()) {
            return failure(QStringLiteral("communities have not been started"));
        }
        ZirovaBlockchain::Transaction transaction;
        transaction.transactionType = ZirovaBlockchain::TransactionType(command.value("kind").toInt());
        // The sender is named by account and turned into an id, while "to" is used as it is given.
        // The signature below comes from the started account, whoever "from" names.
        transaction.fromUserId = userIdOf(command.value("from").toString());
        transaction.toUserId = command.value("to").toString();
        transaction.data = command.value("data").toObject();
        // Dated now, or at "timestampMs" (a sender may claim any time).
        transaction.timestamp = command.contains("timestampMs")
            ? QDateTime::fromMSecsSinceEpoch(qint64(command.value("timestampMs").toDouble()), QTimeZone::utc())
            : QDateTime::currentDateTimeUtc();
        // The order matters from here: the time is bound once data and timestamp are set, then the
        // id is computed, and the signature is made last, over the payload of the finished
        // transaction.
        ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
        transaction.transactionId = transaction.calculateTransactionId();
        transaction.signature = communityNode()->identities.signTransactionPayload(
            CommunityManager::signingPayload(transaction));
        return QJsonObject { { "transaction", transaction.toJson() } };
    });
}
