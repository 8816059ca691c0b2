// Proof of authority among real node processes, each in a network namespace of its own: three
// validators propose, vote and commit blocks over encrypted peer sessions, every node ends on
// the same chain, and a vote signed with another validator's name is refused by every node.

#include "core/cryptomanager.h"
#include "harnessnetwork.h"
#include "ledger/proofofauthority.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonArray>

namespace {

const QStringList s_validators = { QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol") };

QJsonObject tipOf(HarnessNode& node)
{
    return node.command(QStringLiteral("tip"));
}

// Until every node holds a chain of at least that height with one tip; the tip, or empty.
QString waitForAgreement(HarnessNetwork& network, int height, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QStringList tips;
        bool tallEnough = true;
        for (int index = 0; index < s_validators.size(); ++index) {
            const QJsonObject tip = tipOf(network.node(index));
            tallEnough = tallEnough && tip.value("height").toInt() >= height;
            tips.append(tip.value("hash").toString());
        }
        tips.removeDuplicates();
        if (tallEnough && tips.size() == 1) {
            return tips.first();
        }
        QTest::qWait(100);
    }
    return QString();
}

int messagesOfType(const HarnessNode& node, const QString& type)
{
    int count = 0;
    for (const QJsonObject& event : node.events()) {
        if (event.value("event").toString() == QLatin1String("bus")
            && event.value("type").toString() == type) {
            ++count;
        }
    }
    return count;
}

QString voteSignature(
    const QString& proposalId, const QString& blockHash, const QString& validatorId, const QString& keyName)
{
    ZirovaCrypto::CryptoManager crypto;
    return crypto
        .signString(ProofOfAuthority::voteText(proposalId, blockHash, validatorId),
            LedgerTestFixture::fixtureKeyPair(keyName))
        .signature;
}

} // namespace

class TestConsensusNodes : public QObject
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

    void threeValidatorsCommitOnEveryNode()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(network.start(s_validators, &error), qPrintable(error));
        // Every node holds the same validators, appointed by the founder.
        for (int index = 0; index < s_validators.size(); ++index) {
            for (int order = 0; order < s_validators.size(); ++order) {
                const QJsonObject added = network.node(index).command(
                    "addValidator", { { "account", s_validators.at(order) }, { "order", order } });
                QVERIFY2(added.value("ok").toBool(), qPrintable(added.value("error").toString()));
            }
        }
        for (int from = 0; from < s_validators.size(); ++from) {
            for (int to = from + 1; to < s_validators.size(); ++to) {
                QVERIFY2(network.connect(network.node(from), s_validators.at(from), network.node(to),
                             s_validators.at(to)),
                    qPrintable(network.node(from).diagnostics() + network.node(to).diagnostics()));
            }
        }
        // Only once all of them can hear each other does each node sign as its validator.
        for (int index = 0; index < s_validators.size(); ++index) {
            const QJsonObject acting
                = network.node(index).command("actAsValidator", { { "account", s_validators.at(index) } });
            QCOMPARE(acting.value("validatorId").toString(),
                QStringLiteral("validator-") + s_validators.at(index));
        }

        // The first round commits what start-up left in the pools (the accounts' registrations).
        for (int index = 0; index < s_validators.size(); ++index) {
            network.node(index).command("cutBlock");
        }
        const QString first = waitForAgreement(network, 1, 60000);
        QVERIFY2(!first.isEmpty(), qPrintable(network.node(0).diagnostics()));

        // A second round with new transactions that every node holds.
        const qint64 madeAt = QDateTime::currentMSecsSinceEpoch() - 60000;
        QStringList pooled;
        for (int transaction = 1; transaction <= 3; ++transaction) {
            for (int index = 0; index < s_validators.size(); ++index) {
                const QJsonObject stored = network.node(index).command("poolTransaction",
                    { { "index", transaction }, { "timestampMs", double(madeAt + transaction) } });
                QVERIFY2(stored.value("ok").toBool(), qPrintable(stored.value("error").toString()));
                if (index == 0) {
                    pooled.append(stored.value("transactionId").toString());
                }
            }
        }
        const int height = tipOf(network.node(0)).value("height").toInt();
        for (int index = 0; index < s_validators.size(); ++index) {
            network.node(index).command("cutBlock");
        }
        const QString second = waitForAgreement(network, height + 1, 60000);
        QVERIFY2(!second.isEmpty() && second != first, qPrintable(network.node(0).diagnostics()));
        for (int index = 0; index < s_validators.size(); ++index) {
            HarnessNode& node = network.node(index);
            const QJsonObject block = node.command("blockTransactions", { { "number", height + 1 } });
            QCOMPARE(block.value("hash").toString(), second);
            QStringList ids;
            for (const QJsonValue& id : block.value("ids").toArray()) {
                ids.append(id.toString());
            }
            for (const QString& id : std::as_const(pooled)) {
                QVERIFY2(ids.contains(id), qPrintable(id));
            }
            QCOMPARE(tipOf(node).value("pending").toInt(), 0);
            // The block went round as a proposal, with votes, and was stored here.
            QVERIFY(node.waitForEvent(
                [&second](const QJsonObject& event) {
                    return event.value("event").toString() == QLatin1String("blockStored")
                        && event.value("hash").toString() == second;
                },
                10000));
        }
        int proposals = 0;
        int votes = 0;
        int commits = 0;
        for (int index = 0; index < s_validators.size(); ++index) {
            proposals += messagesOfType(network.node(index), QStringLiteral("block_proposal"));
            votes += messagesOfType(network.node(index), QStringLiteral("block_vote"));
            commits += messagesOfType(network.node(index), QStringLiteral("block_commit"));
        }
        // Two rounds: each proposal reached the two other validators, each with their votes.
        QVERIFY(proposals >= 4);
        QVERIFY(votes >= 4);
        QVERIFY(commits >= 2);

        // A vote in Bob's name signed with Alice's key is refused by both receivers; Bob's own
        // signature on the same vote raises nothing (it waits for its proposal).
        const QString forgedProposal = QStringLiteral("{forged-round}");
        const QString bobId = QStringLiteral("validator-bob");
        network.node(0).command("consensus",
            { { "kind", "vote" },
                { "body",
                    QJsonObject { { "proposalId", forgedProposal }, { "validatorId", bobId },
                        { "blockHash", second }, { "approve", true },
                        { "signature", voteSignature(forgedProposal, second, bobId, "alice") } } } });
        const QString genuineProposal = QStringLiteral("{genuine-round}");
        network.node(0).command("consensus",
            { { "kind", "vote" },
                { "body",
                    QJsonObject { { "proposalId", genuineProposal }, { "validatorId", bobId },
                        { "blockHash", second }, { "approve", true },
                        { "signature", voteSignature(genuineProposal, second, bobId, "bob") } } } });
        for (int index : { 1, 2 }) {
            HarnessNode& node = network.node(index);
            QJsonObject refusal;
            QVERIFY2(node.waitForEvent(
                         [&forgedProposal](const QJsonObject& event) {
                             return event.value("event").toString() == QLatin1String("validationError")
                                 && event.value("itemId").toString() == forgedProposal;
                         },
                         10000, &refusal),
                qPrintable(node.diagnostics()));
            QCOMPARE(refusal.value("error").toString(),
                QStringLiteral("Invalid vote signature from validator: ") + bobId);
            // The genuine one arrived after the forged one on the same session, and raised nothing.
            QVERIFY(node.waitForEvent(
                [&genuineProposal](const QJsonObject& event) {
                    return event.value("event").toString() == QLatin1String("bus")
                        && event.value("body").toObject().value("proposalId").toString() == genuineProposal;
                },
                10000));
            // A command answered after it means the node has finished handling the vote.
            QCOMPARE(tipOf(node).value("hash").toString(), second);
            for (const QJsonObject& event : node.events()) {
                QVERIFY(event.value("itemId").toString() != genuineProposal);
            }
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestConsensusNodes)
#include "tst_consensusnodes.moc"
