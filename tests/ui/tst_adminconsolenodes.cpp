// The administration console between real nodes: three driver processes, each in a network
// namespace of its own and each a validator (the founder's node among them). Ban, unban, edit and
// delete done in the founder's console reach the two other nodes once a block the validators
// finalised carries them, and change what those nodes hold.

#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonArray>

namespace {

const QStringList s_accounts = { QStringLiteral("founder_test"), QStringLiteral("bob"), QStringLiteral("carol") };

QString tipHash(HarnessNode& node)
{
    return node.command(QStringLiteral("tip")).value("hash").toString();
}

QJsonArray rowsOf(HarnessNode& node, const QString& sql)
{
    return node.command(QStringLiteral("ledgerSql"), { { "sql", sql } }).value("rows").toArray();
}

// The newest administrative transaction about the user on the node, or an empty id.
QString newestTransactionAbout(HarnessNode& node, const QString& userId)
{
    const QJsonArray rows = rowsOf(node,
        QStringLiteral("SELECT id FROM transactions WHERE target_user_id = '%1' AND type IN (2, 3) "
                       "ORDER BY timestamp DESC LIMIT 1")
            .arg(userId));
    return rows.isEmpty() ? QString() : rows.first().toArray().first().toString();
}

QString blockHoldingTransaction(HarnessNode& node, const QString& transactionId)
{
    const QJsonArray rows
        = rowsOf(node, QStringLiteral("SELECT block_hash FROM transactions WHERE id = '%1'").arg(transactionId));
    return rows.isEmpty() ? QString() : rows.first().toArray().first().toString();
}

} // namespace

class TestAdminConsoleNodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
    }

    void moderationReachesTheOthersThroughABlock();

private:
    // Until the transaction sits in one block that every node holds, and every node's view of the
    // user passes the check; the nodes are asked to cut blocks meanwhile, since blocks here are
    // cut on demand. The failure text, or empty.
    QString waitForBlock(const QString& transactionId, const QString& userId,
        const std::function<bool(const QJsonObject& identity)>& applied);

    HarnessNetwork m_network;
};

QString TestAdminConsoleNodes::waitForBlock(const QString& transactionId, const QString& userId,
    const std::function<bool(const QJsonObject& identity)>& applied)
{
    const QDeadlineTimer deadline(60000);
    QString state;
    while (!deadline.hasExpired()) {
        QStringList blocks;
        QStringList tips;
        bool everywhere = true;
        for (int index = 0; index < s_accounts.size(); ++index) {
            HarnessNode& node = m_network.node(index);
            blocks.append(blockHoldingTransaction(node, transactionId));
            tips.append(tipHash(node));
            everywhere = everywhere && applied(node.command("identity", { { "userId", userId } }));
        }
        blocks.removeDuplicates();
        tips.removeDuplicates();
        if (everywhere && blocks.size() == 1 && !blocks.first().isEmpty() && tips.size() == 1) {
            return QString();
        }
        state = QStringLiteral("blocks %1, tips %2, applied everywhere: %3")
                    .arg(blocks.join(QLatin1Char(',')), tips.join(QLatin1Char(',')))
                    .arg(everywhere);
        for (int index = 0; index < s_accounts.size(); ++index) {
            m_network.node(index).command("cutBlock");
        }
        QTest::qWait(300);
    }
    return state + QLatin1Char('\n') + m_network.node(0).diagnostics();
}

void TestAdminConsoleNodes::moderationReachesTheOthersThroughABlock()
{
    QString error;
    QVERIFY2(m_network.start(s_accounts, &error), qPrintable(error));
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString dave = ZirovaTest::fixtureUserId(QStringLiteral("dave"));
    const QString alice = ZirovaTest::fixtureUserId(QStringLiteral("alice"));
    // Every node holds the same users and the same three validators: the founder's node signs as
    // the founder, whose console acts.
    for (int index = 0; index < s_accounts.size(); ++index) {
        HarnessNode& node = m_network.node(index);
        // The turn to propose passes on after a short wait, so whichever validator holds the
        // console's transaction proposes it within seconds.
        QVERIFY(node.command("proposalLifetime", { { "seconds", 4 } }).value("ok").toBool());
        for (const char* account : { "alice", "dave" }) {
            QVERIFY(node.command("register", { { "account", account } }).value("ok").toBool());
        }
        for (int order = 0; order < s_accounts.size(); ++order) {
            QJsonObject validator { { "account", s_accounts.at(order) }, { "order", order } };
            if (order == 0) {
                validator.insert("userId", founder);
            }
            const QJsonObject added = node.command("addValidator", validator);
            QVERIFY2(added.value("ok").toBool(), qPrintable(added.value("error").toString()));
        }
    }
    for (int from = 0; from < s_accounts.size(); ++from) {
        for (int to = from + 1; to < s_accounts.size(); ++to) {
            QVERIFY2(HarnessNetwork::connect(
                         m_network.node(from), s_accounts.at(from), m_network.node(to), s_accounts.at(to)),
                qPrintable(m_network.node(from).diagnostics() + m_network.node(to).diagnostics()));
        }
    }
    for (int index = 0; index < s_accounts.size(); ++index) {
        QVERIFY(m_network.node(index).command("actAsValidator", { { "account", s_accounts.at(index) } })
                    .value("ok")
                    .toBool());
    }
    HarnessNode& console = m_network.node(0);
    QVERIFY(console.command("identityStart").value("ok").toBool());
    const QJsonObject opened = console.command("adminConsole");
    QVERIFY2(opened.value("ok").toBool(), qPrintable(opened.value("error").toString() + console.diagnostics()));

    const auto act = [&console](const QJsonObject& action) {
        return console.command("adminUserAction", action, 30000);
    };
    const auto everywhere = [this](const QString& userId, const std::function<bool(const QJsonObject&)>& check) {
        for (int index = 0; index < s_accounts.size(); ++index) {
            if (!check(m_network.node(index).command("identity", { { "userId", userId } }))) {
                return false;
            }
        }
        return true;
    };

    // Ban.
    QJsonObject outcome = act({ { "action", "ban" }, { "userId", dave }, { "answers", QJsonArray { "spam", "yes" } } });
    QVERIFY2(outcome.value("title").toString() == QLatin1String("Success"), qPrintable(outcome.value("text").toString()
                                                                                       + outcome.value("error").toString()));
    QString transaction = newestTransactionAbout(console, dave);
    QVERIFY(!transaction.isEmpty());
    error = waitForBlock(transaction, dave, [](const QJsonObject& identity) { return identity.value("banned").toBool(); });
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Unban.
    outcome = act({ { "action", "unban" }, { "userId", dave }, { "answers", QJsonArray { "appealed", "yes" } } });
    QVERIFY2(outcome.value("title").toString() == QLatin1String("Success"), qPrintable(outcome.value("text").toString()));
    const QString unban = newestTransactionAbout(console, dave);
    QVERIFY(!unban.isEmpty() && unban != transaction);
    error = waitForBlock(unban, dave, [](const QJsonObject& identity) {
        return identity.value("found").toBool() && !identity.value("banned").toBool();
    });
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Edit: a new display name.
    outcome = act({ { "action", "edit" }, { "userId", alice }, { "displayName", "Alice in Charge" },
        { "reason", "asked for a new name" } });
    QVERIFY2(outcome.value("title").toString() == QLatin1String("Success"), qPrintable(outcome.value("text").toString()));
    transaction = newestTransactionAbout(console, alice);
    QVERIFY(!transaction.isEmpty());
    error = waitForBlock(transaction, alice, [](const QJsonObject& identity) {
        return identity.value("displayName").toString() == QLatin1String("Alice in Charge");
    });
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Delete: the typed username confirms it.
    outcome = act({ { "action", "delete" }, { "userId", dave },
        { "answers", QJsonArray { "left the network", "yes", "dave" } } });
    QVERIFY2(outcome.value("title").toString() == QLatin1String("Success"), qPrintable(outcome.value("text").toString()));
    transaction = newestTransactionAbout(console, dave);
    QVERIFY(!transaction.isEmpty() && transaction != unban);
    error = waitForBlock(transaction, dave, [](const QJsonObject& identity) { return !identity.value("found").toBool(); });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(everywhere(alice, [](const QJsonObject& identity) { return identity.value("found").toBool(); }));
}

ZIROVA_TEST_GUILESS_MAIN(TestAdminConsoleNodes)
#include "tst_adminconsolenodes.moc"
