#include "ledgercommands.h"

#include "fixtureaccounts.h"
#include "ledger/blockchainstorage.h"
#include "ledger/validator.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "nodedriver.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QTimeZone>

#include <memory>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

QString validatorIdOf(const QString& account)
{
    return QStringLiteral("validator-") + account;
}

// Where a maintenance run stops to be killed: at the given occurrence of a log line of its own,
// so that a crash test's kill lands at a known point of the run, however loaded the machine.
struct HaltPoint
{
    QMutex mutex;
    QString text;
    int occurrencesLeft = 0;
    QtMessageHandler previous = nullptr;
};

HaltPoint& haltPoint()
{
    static HaltPoint point;
    return point;
}

void haltingMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    HaltPoint& point = haltPoint();
    bool halt = false;
    {
        QMutexLocker locker(&point.mutex);
        if (point.previous) {
            point.previous(type, context, message);
        }
        halt = point.occurrencesLeft > 0 && message.contains(point.text) && --point.occurrencesLeft == 0;
    }
    if (halt) {
        NodeDriver::emitEvent("maintenanceHalted", { { "message", message } });
        // The test kills the node now; one that does not gets it back after a while.
        QThread::sleep(120);
    }
}

// Halts the run at the occurrence of text while it lives (nothing when text is empty).
class HaltScope
{
public:
    HaltScope(const QString& text, int occurrence)
        : m_active(!text.isEmpty())
    {
        if (!m_active) {
            return;
        }
        HaltPoint& point = haltPoint();
        QMutexLocker locker(&point.mutex);
        point.text = text;
        point.occurrencesLeft = qMax(1, occurrence);
        point.previous = qInstallMessageHandler(haltingMessageHandler);
    }
    ~HaltScope()
    {
        if (!m_active) {
            return;
        }
        HaltPoint& point = haltPoint();
        QMutexLocker locker(&point.mutex);
        qInstallMessageHandler(point.previous);
        point.occurrencesLeft = 0;
    }
    HaltScope(const HaltScope&) = delete;
    HaltScope& operator=(const HaltScope&) = delete;

private:
    bool m_active;
};

} // namespace

static const bool registered = NodeDriver::addCommandSet(&LedgerCommands::registerOn);

void LedgerCommands::registerOn(NodeDriver& driver)
{
    BlockchainStorage* ledger = driver.ledger();
    QObject::connect(
        ledger, &BlockchainStorage::blockStored, &driver, [](const QString& hash, quint64 number) {
            // When, by the machine's clock, which every namespace of a lab shares: how long a
            // block took to reach each node is read from these.
            NodeDriver::emitEvent("blockStored",
                { { "hash", hash }, { "number", double(number) },
                    { "atMs", double(QDateTime::currentMSecsSinceEpoch()) } });
        });
    QObject::connect(ledger, &BlockchainStorage::validationError, &driver,
        [](const QString& itemId, const QString& error) {
            NodeDriver::emitEvent("validationError", { { "itemId", itemId }, { "error", error } });
        });

    // {"account": "alice", "order": 0, "userId": id}: the account's node becomes an active
    // validator, as the founder appoints it; equal arguments give equal rows on every node. The
    // user is the account's own unless "userId" names another holder of its key (the founder).
    driver.registerCommand("addValidator", [ledger](const QJsonObject& command) {
        const QString account = command.value("account").toString();
        Validator validator;
        validator.validatorId = validatorIdOf(account);
        validator.userId = command.value("userId").toString(ZirovaTest::fixtureUserId(account));
        validator.publicKey = ZirovaTest::fixturePublicKey(account);
        validator.keyId = account;
        validator.status = Validator::StatusActive;
        // Active since well before any block of the run, in the order given.
        validator.createdAt = 1700000000 + command.value("order").toInt();
        validator.activatedAt = validator.createdAt;
        if (validator.userId.isEmpty() || validator.publicKey.isEmpty()) {
            return failure(QStringLiteral("\"%1\" is not a fixture account").arg(account));
        }
        if (!ledger->storeValidator(validator, LedgerTestFixture::fixtureFounderUserId())) {
            return failure(QStringLiteral("the ledger refused the validator"));
        }
        return QJsonObject { { "validatorId", validator.validatorId } };
    });
    // {"account": "alice"}: this node signs proposals and votes with the account's key.
    driver.registerCommand("actAsValidator", [ledger](const QJsonObject& command) {
        ledger->setLocalValidatorKeyPair(ZirovaTest::fixtureKeyPair(command.value("account").toString()));
        const QString id = ledger->resolveLocalValidatorId();
        return QJsonObject { { "ok", !id.isEmpty() }, { "validatorId", id } };
    });
    // {"seconds": 5}: the voting window of a proposal, which is also how long the turn to
    // propose stays with one validator while transactions wait; equal on every node of a lab.
    driver.registerCommand("proposalLifetime", [ledger](const QJsonObject& command) {
        ledger->setProposalLifetime(command.value("seconds").toInteger(300));
        return QJsonObject();
    });
    // {"index": 3, "timestampMs": ..., "branch": "lab"}: a founder-signed community transaction
    // into the pool; equal arguments give the same transaction on every node, and transactions
    // of different branches found different communities.
    auto founder = std::make_shared<TestChainBuilder>(LedgerTestFixture::fixtureFounderUserId(),
        LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    driver.registerCommand("poolTransaction", [ledger, founder](const QJsonObject& command) {
        const ZirovaBlockchain::Transaction transaction
            = founder->makeTransaction(command.value("branch").toString(QStringLiteral("lab")),
                command.value("index").toInt(),
                QDateTime::fromMSecsSinceEpoch(
                    qint64(command.value("timestampMs").toDouble()), QTimeZone::utc()));
        if (!ledger->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
            return failure(QStringLiteral("the ledger refused the transaction"));
        }
        return QJsonObject { { "transactionId", transaction.transactionId } };
    });
    // {"transactions": [...]}: stored as given and pooled, unchecked, as a validator that judged
    // no rights would take them; the next block this node cuts carries them.
    driver.registerCommand("poolUnchecked", [ledger](const QJsonObject& command) {
        int pooled = 0;
        for (const QJsonValue& value : command.value("transactions").toArray()) {
            const ZirovaBlockchain::Transaction transaction
                = ZirovaBlockchain::Transaction::fromJson(value.toObject());
            if (ledger->storeTransaction(transaction, BlockchainStorage::Trusted)
                && ledger->addPendingTransaction(transaction)) {
                ++pooled;
            }
        }
        return QJsonObject { { "pooled", pooled } };
    });
    // Every row no block carries yet goes into this node's pool, as at a restart.
    driver.registerCommand("poolStored", [ledger](const QJsonObject&) {
        ledger->reloadPendingTransactionsFromDatabase(false);
        return QJsonObject { { "pending", ledger->getPendingTransactions(100000).size() } };
    });
    // The node tries to cut the next block (it proposes only when it is its turn).
    driver.registerCommand("cutBlock", [ledger](const QJsonObject&) {
        return QJsonObject { { "cut", ledger->processPendingTransactions() } };
    });
    // {"transactions": 400, "startMs": ...}: founder-signed transactions cut into blocks here,
    // as many blocks as the pool's block size makes (the node must act as a validator).
    driver.registerCommand("growChain", [ledger, founder](const QJsonObject& command) {
        const int count = command.value("transactions").toInt();
        const qint64 start = qint64(command.value("startMs").toDouble());
        for (int index = 0; index < count; ++index) {
            const ZirovaBlockchain::Transaction transaction = founder->makeTransaction(
                QStringLiteral("grow"), index, QDateTime::fromMSecsSinceEpoch(start + index, QTimeZone::utc()));
            if (!ledger->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
                return failure(QStringLiteral("the ledger refused transaction %1").arg(index));
            }
            // Cut as the pool fills, as the node's own threshold would: one signer may hold only
            // a share of the pool at a time.
            if (ledger->getPendingTransactions(10).size() == 10) {
                ledger->processPendingTransactions();
            }
        }
        for (int round = 0; round < count && !ledger->getPendingTransactions(1).isEmpty(); ++round) {
            if (!ledger->processPendingTransactions()) {
                break;
            }
        }
        return QJsonObject { { "height", double(ledger->getBlockchainHeight()) } };
    });
    // {"operation": "repairHashes" | "rebuild" | "diagnose"}: a maintenance run of the store,
    // as the administration console starts it. With {"haltAt": text, "occurrence": n} the run
    // stops where it logs a line holding text for the n-th time (1 by default), reports a
    // "maintenanceHalted" event and waits there to be killed.
    driver.registerCommand("maintain", [ledger](const QJsonObject& command) {
        const QString operation = command.value("operation").toString();
        const HaltScope halt(command.value("haltAt").toString(), command.value("occurrence").toInt(1));
        if (operation == QLatin1String("repairHashes")) {
            return QJsonObject { { "done", ledger->repairBlockchainHashes() } };
        }
        if (operation == QLatin1String("rebuild")) {
            return QJsonObject { { "done", ledger->rebuildBlockchainFromScratch() } };
        }
        const BlockchainStorage::BlockchainDiagnostics report = ledger->diagnoseBlockchain();
        return QJsonObject { { "valid", report.valid }, { "blocks", double(report.totalBlocks) },
            { "corrupt", double(report.corruptBlocks) } };
    });
    // {"sql": "UPDATE ..."} through a connection of its own, as damage from outside would come (a
    // SELECT answers its "rows"); without "sql", "integrity" answers PRAGMA integrity_check and the row counts.
    driver.registerCommand("ledgerSql", [ledger](const QJsonObject& command) {
        const QString name = QStringLiteral("ledgerSql");
        QJsonObject answer;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(ledger->databasePath());
            if (!db.open()) {
                answer = failure(db.lastError().text());
            } else {
                QSqlQuery query(db);
                const QString sql = command.value("sql").toString();
                if (!query.exec(sql.isEmpty() ? QStringLiteral("PRAGMA integrity_check") : sql)) {
                    answer = failure(query.lastError().text());
                } else if (!sql.isEmpty()) {
                    // A query's rows, each an array of its columns as text.
                    QJsonArray rows;
                    while (query.next()) {
                        QJsonArray row;
                        for (int column = 0; column < query.record().count(); ++column) {
                            row.append(query.value(column).toString());
                        }
                        rows.append(row);
                    }
                    answer.insert("rows", rows);
                } else if (query.next()) {
                    answer.insert("integrity", query.value(0).toString());
                    QSqlQuery counts(db);
                    if (counts.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM blocks), (SELECT COUNT(*) FROM transactions)"))
                        && counts.next()) {
                        answer.insert("blocks", counts.value(0).toDouble());
                        answer.insert("transactions", counts.value(1).toDouble());
                    }
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return answer;
    });
    driver.registerCommand("tip", [ledger](const QJsonObject&) {
        return QJsonObject { { "height", double(ledger->getBlockchainHeight()) },
            { "hash", ledger->getLatestBlockHash() },
            { "pending", ledger->getPendingTransactions(1000).size() } };
    });
    // {"from": 3}: every stored block from that number to the tip, as blocks travel.
    driver.registerCommand("blocksFrom", [ledger](const QJsonObject& command) {
        QJsonArray blocks;
        const qint64 height = ledger->getBlockchainHeight();
        for (qint64 number = command.value("from").toInteger(); number >= 0 && number <= height; ++number) {
            std::unique_ptr<ZirovaBlockchain::ZirovaBlock> block(ledger->getBlockByNumber(quint64(number)));
            if (block) {
                blocks.append(ledger->blockToJson(block.get()));
            }
        }
        return QJsonObject { { "blocks", blocks } };
    });
    // {"blocks": [...]}: stored in the given order, a block whose parent is missing kept as an
    // orphan, as blocks from several peers may arrive.
    driver.registerCommand("storeBlocks", [ledger](const QJsonObject& command) {
        int stored = 0;
        for (const QJsonValue& value : command.value("blocks").toArray()) {
            std::unique_ptr<ZirovaBlockchain::ZirovaBlock> block(ledger->blockFromJson(value.toObject()));
            if (block && ledger->storeBlock(block.get(), false, true)) {
                ++stored;
            }
        }
        return QJsonObject { { "stored", stored } };
    });
    // {"number": 2}: the ids of the block's transactions, in order.
    driver.registerCommand("blockTransactions", [ledger](const QJsonObject& command) {
        std::unique_ptr<ZirovaBlockchain::ZirovaBlock> block(
            ledger->getBlockByNumber(quint64(command.value("number").toInteger())));
        if (!block) {
            return failure(QStringLiteral("no such block"));
        }
        QJsonArray ids;
        for (const ZirovaBlockchain::Transaction& transaction : block->transactions()) {
            ids.append(transaction.transactionId);
        }
        return QJsonObject { { "hash", block->hash() }, { "ids", ids } };
    });
}
