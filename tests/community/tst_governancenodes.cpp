// Rules votes between five real nodes, each a process in a network namespace of its own: a
// global and a community proposal, public, private and representative ballots through a
// chain of three delegations, a refused cycle; after the authors finalize, every node holds
// the same state, an independent recount of a ledger file agrees, and only an author's node
// can read a private choice.

#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "programrun.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <memory>

namespace {

constexpr qint64 Day = 86400;
const QStringList s_accounts { "founder_test", "alice", "bob", "carol", "dave" };

bool ok(const QJsonObject& reply)
{
    return reply.value("ok").toBool(true) && reply.value("error").toString().isEmpty();
}

QString describe(const QJsonObject& reply)
{
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

} // namespace

class TestGovernanceNodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        m_network = std::make_unique<HarnessNetwork>();
        QString error;
        QVERIFY2(m_network->start(s_accounts, &error), qPrintable(error));
        for (int from = 0; from < s_accounts.size(); ++from) {
            for (int to = from + 1; to < s_accounts.size(); ++to) {
                QVERIFY2(HarnessNetwork::connect(node(from), s_accounts[from], node(to), s_accounts[to]),
                    qPrintable(node(from).diagnostics()));
            }
        }
        for (int index = 0; index < s_accounts.size(); ++index) {
            QVERIFY2(ok(node(index).command("govStart", { { "account", s_accounts[index] } })),
                qPrintable(node(index).diagnostics()));
            // Everything happens two days ago, so that the votes have closed by now.
            node(index).command("govClock", { { "offset", -2 * Day } });
        }
    }

    void cleanupTestCase() { m_network.reset(); }

    void votesAgreeOnEveryNode()
    {
        const QString founder = HarnessNetwork::userIdOf("founder_test");
        // A community of the founder's, with carol as its moderator and the others as members.
        QVERIFY(ok(node(0).command("govSubmit",
            { { "type", 10 }, { "to", "garden" },
                { "data", QJsonObject { { "communityId", "garden" }, { "creatorUserId", founder },
                              { "name", "Garden" }, { "description", "" } } } })));
        for (const int index : { 1, 2, 3, 4 }) {
            const QString user = HarnessNetwork::userIdOf(s_accounts[index]);
            QVERIFY2(ok(node(index).command("govSubmit",
                         { { "type", 11 }, { "to", user },
                             { "data", QJsonObject { { "communityId", "garden" }, { "userId", user }, { "role", 1 } } } })),
                qPrintable(node(index).diagnostics()));
        }
        const QString carol = HarnessNetwork::userIdOf("carol");
        QVERIFY(ok(node(0).command("govSubmit",
            { { "type", 11 }, { "to", carol },
                { "data", QJsonObject { { "communityId", "garden" }, { "userId", carol }, { "role", 2 } } } })));

        // A chain of three delegations in the global scope: alice to bob to carol to dave.
        const QList<QPair<int, QString>> chain { { 1, "bob" }, { 2, "carol" }, { 3, "dave" } };
        for (const auto& [index, representative] : chain) {
            const int expectedBefore = index - 1; // the delegators that must reach this node first
            QVERIFY2(waitFor(index,
                         [expectedBefore](const QJsonObject& reply) {
                             return reply.value("delegators").toArray().size() == expectedBefore;
                         }),
                qPrintable(node(index).diagnostics()));
            const QJsonObject chosen
                = node(index).command("govDelegate", { { "scope", "global" }, { "representative", representative } });
            QVERIFY2(ok(chosen), qPrintable(describe(chosen)));
        }
        QVERIFY2(waitFor(4, [](const QJsonObject& reply) { return reply.value("delegators").toArray().size() == 3; }),
            qPrintable(node(4).diagnostics()));
        // dave choosing alice would close the circle.
        const QJsonObject cycle = node(4).command("govDelegate", { { "scope", "global" }, { "representative", "alice" } });
        QCOMPARE(cycle.value("error").toString(), QStringLiteral("That representative would create a delegation cycle"));

        // The proposals: the founder's for the network, carol's for the garden.
        QJsonObject reply = node(0).command("govPropose",
            { { "scope", "global" }, { "title", "Network rules" }, { "rules", "Be kind everywhere." }, { "days", 1 } });
        QVERIFY2(ok(reply), qPrintable(describe(reply)));
        QVERIFY(waitFor(3, [](const QJsonObject& state) { return canProposeSeen(state); }));
        reply = node(3).command("govPropose",
            { { "scope", "community" }, { "communityId", "garden" }, { "title", "Garden rules" },
                { "rules", "Water in the morning." }, { "days", 1 } });
        QVERIFY2(ok(reply), qPrintable(describe(reply)));
        for (int index = 0; index < s_accounts.size(); ++index) {
            QVERIFY2(waitFor(index, [](const QJsonObject& state) { return proposalCount(state) == 2; }),
                qPrintable(node(index).diagnostics()));
        }
        const QString global = proposalIdWithTitle(0, "Network rules");
        const QString garden = proposalIdWithTitle(0, "Garden rules");

        // dave carries three delegated votes; the others vote as they like.
        QCOMPARE(node(4).command("govWeight", { { "proposalId", global } }).value("weight").toInt(), 4);
        QVERIFY(ok(node(4).command(
            "govVote", { { "proposalId", global }, { "choice", "yay" }, { "statement", "For all four of us." } })));
        QVERIFY(ok(node(0).command("govVote", { { "proposalId", global }, { "choice", "nay" }, { "statement", "" } })));
        QCOMPARE(node(1).command("govVote", { { "proposalId", global }, { "choice", "nay" }, { "statement", "x" } })
                     .value("error")
                     .toString(),
            QStringLiteral("Your vote is delegated; clear the representative before voting directly"));
        QVERIFY(ok(node(1).command("govVote", { { "proposalId", garden }, { "choice", "yay" }, { "statement", "" } })));
        QVERIFY(ok(node(2).command("govVote", { { "proposalId", garden }, { "choice", "nay" }, { "statement", "" } })));
        QVERIFY(ok(node(4).command(
            "govVote", { { "proposalId", garden }, { "choice", "yay" }, { "statement", "Mornings are best." } })));
        for (int index = 0; index < s_accounts.size(); ++index) {
            QVERIFY2(waitFor(index, [](const QJsonObject& state) { return ballotCount(state) == 5; }),
                qPrintable(node(index).diagnostics()));
        }

        // Now: the votes have closed; each author counts its own proposal.
        for (int index = 0; index < s_accounts.size(); ++index) {
            node(index).command("govClock", { { "offset", 0 } });
        }
        // alice, not the author, publishes a result of her own first: every node refuses it.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(ok(node(1).command("govSubmit",
            { { "type", 27 }, { "to", global },
                { "data", QJsonObject { { "proposalId", global }, { "yayWeight", 0 }, { "nayWeight", 9 },
                              { "thresholdPercent", 50 }, { "passed", false }, { "finalizedAt", now },
                              { "rulesRevisionHash", QString(64, QLatin1Char('0')) } } } })));
        reply = node(0).command("govFinalize", { { "proposalId", global } });
        QVERIFY2(ok(reply), qPrintable(describe(reply)));
        reply = node(3).command("govFinalize", { { "proposalId", garden } });
        QVERIFY2(ok(reply), qPrintable(describe(reply)));

        // Every node reaches the same state: both results, and alice's refused, which travels
        // on a connection of its own and may come after them.
        for (int index = 0; index < s_accounts.size(); ++index) {
            QVERIFY2(waitFor(index,
                         [](const QJsonObject& state) {
                             return resultCount(state) == 2 && refusedCount(state) == 1;
                         }),
                qPrintable(node(index).diagnostics()));
        }
        const QJsonObject reference = node(0).command("govState").value("state").toObject();
        for (int index = 1; index < s_accounts.size(); ++index) {
            QCOMPARE(node(index).command("govState").value("state").toObject(), reference);
        }
        QCOMPARE(reference.value("refusedResults").toArray().size(), 1);
        const QJsonObject globalEntry = proposalEntry(reference, global);
        QCOMPARE(globalEntry.value("result").toObject().value("yayWeight").toInt(), 4);
        QCOMPARE(globalEntry.value("result").toObject().value("nayWeight").toInt(), 1);
        QCOMPARE(globalEntry.value("status").toString(), QStringLiteral("passed"));
        const QJsonObject gardenEntry = proposalEntry(reference, garden);
        QCOMPARE(gardenEntry.value("result").toObject().value("yayWeight").toInt(), 2);
        QCOMPARE(gardenEntry.value("result").toObject().value("nayWeight").toInt(), 1);

        // Only an author's node opens private choices: the founder's one, carol's two.
        QCOMPARE(node(0).command("govState").value("privateReadable").toInt(), 1);
        QCOMPARE(node(3).command("govState").value("privateReadable").toInt(), 2);
        for (const int index : { 1, 2, 4 }) {
            QCOMPARE(node(index).command("govState").value("privateReadable").toInt(), 0);
        }

        // A node killed outright rebuilds the same state from its ledger file when it comes back.
        node(2).kill();
        QVERIFY2(node(2).start(), qPrintable(node(2).error()));
        QVERIFY(ok(node(2).command("login", { { "account", "bob" } })));
        QVERIFY(ok(node(2).command("govStart", { { "account", "bob" } })));
        QCOMPARE(node(2).command("govState").value("state").toObject(), reference);

        // An independent recount of one node's ledger file agrees with both results.
        const QString ledgerPath = node(2).command("govState").value("ledgerPath").toString();
        const ProgramRun recount = ProgramRun::run(QStringLiteral("python3"),
            { QStringLiteral(ZIROVA_FIXTURES_DIR "/../community/recount.py"), ledgerPath },
            QProcessEnvironment::systemEnvironment());
        QVERIFY2(recount.exitCode == 0, qPrintable(recount.standardError + recount.standardOutput));
        int lines = 0;
        for (const QString& line : recount.standardOutput.split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject counted = QJsonDocument::fromJson(line.toUtf8()).object();
            if (!counted.value("fromAuthor").toBool()) {
                // alice's result: not the author's, and not even of the right revision.
                QVERIFY(!counted.value("revisionHashOk").toBool());
                continue;
            }
            QVERIFY(counted.value("consistent").toBool() && counted.value("revisionHashOk").toBool());
            if (counted.value("proposalId").toString() == global) {
                QCOMPARE(counted.value("carriedYayAtMost").toInt(), 3);
                QCOMPARE(counted.value("publicYay").toInt(), 1);
            }
            ++lines;
        }
        QCOMPARE(lines, 2);
    }

    void killedBetweenResultAndRulesAdoptsThemOnce()
    {
        // The founder proposes again; dave, who carries the chain, votes for it.
        node(0).command("govClock", { { "offset", -2 * Day } });
        node(4).command("govClock", { { "offset", -2 * Day } });
        QJsonObject reply = node(0).command("govPropose",
            { { "scope", "global" }, { "title", "Second rules" }, { "rules", "Be kinder still." }, { "days", 1 } });
        QVERIFY2(ok(reply), qPrintable(describe(reply)));
        QVERIFY(waitFor(4, [](const QJsonObject& state) { return proposalCount(state) == 3; }));
        const QString second = proposalIdWithTitle(4, "Second rules");
        QVERIFY(ok(node(4).command(
            "govVote", { { "proposalId", second }, { "choice", "yay" }, { "statement", "Still for all of us." } })));
        QVERIFY(waitFor(0, [](const QJsonObject& state) { return ballotCount(state) == 6; }));

        // The founder's node dies the moment its result is stored, before the rules revision.
        node(0).command("govClock", { { "offset", 0 } });
        node(4).command("govClock", { { "offset", 0 } });
        QVERIFY(ok(node(0).command("govKillAfterResult")));
        node(0).command("govFinalize", { { "proposalId", second } }, 3000);
        node(0).kill();
        QVERIFY2(node(0).start(), qPrintable(node(0).error()));
        QVERIFY(ok(node(0).command("loginFounder")));
        QVERIFY(ok(node(0).command("govStart", { { "account", "founder_test" } })));

        // After the restart the result stands, the rules are adopted, and nothing is counted
        // or written again.
        const QJsonObject state = node(0).command("govState").value("state").toObject();
        const QJsonObject entry = proposalEntry(state, second);
        QCOMPARE(entry.value("status").toString(), QStringLiteral("passed"));
        QCOMPARE(entry.value("result").toObject().value("yayWeight").toInt(), 4);
        for (const QJsonValue& scope : state.value("scopes").toArray()) {
            if (scope.toObject().value("scope").toString() == QLatin1String("global")) {
                QCOMPARE(scope.toObject().value("rules").toString(), QStringLiteral("Be kinder still."));
                QCOMPARE(scope.toObject().value("revision").toString(),
                    entry.value("result").toObject().value("rulesRevisionHash").toString());
            }
        }
        const QString ledgerPath = node(0).command("govState").value("ledgerPath").toString();
        const ProgramRun recount = ProgramRun::run(QStringLiteral("python3"),
            { QStringLiteral(ZIROVA_FIXTURES_DIR "/../community/recount.py"), ledgerPath },
            QProcessEnvironment::systemEnvironment());
        QCOMPARE(recount.exitCode, 0);
        QCOMPARE(recount.standardOutput.count(second), 1);
        // The node died before it wrote the rules revision: the rules come from the result alone.
        const ProgramRun kinds = ProgramRun::run(QStringLiteral("python3"),
            { QStringLiteral("-c"),
                QStringLiteral("import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print(*[c.execute("
                               "'SELECT count(*) FROM transactions WHERE type=? AND instr(CAST(data AS TEXT), ?)>0',"
                               "(k, sys.argv[2])).fetchone()[0] for k in (27, 28)])"),
                ledgerPath, second },
            QProcessEnvironment::systemEnvironment());
        QCOMPARE(kinds.standardOutput.trimmed(), QStringLiteral("1 0"));
        QTest::qWait(500);
        QCOMPARE(node(0).command("govState").value("state").toObject(), state);
    }

private:
    HarnessNode& node(int index) { return m_network->node(index); }

    // Polls the node's state until it satisfies the test (or 20 s pass).
    bool waitFor(int index, const std::function<bool(const QJsonObject&)>& test)
    {
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            const QJsonObject reply = node(index).command("govState", { { "scope", "global" } });
            if (reply.value("ok").toBool(true) && test(reply)) {
                return true;
            }
            QTest::qWait(300);
        }
        return false;
    }

    static QJsonArray proposalsOf(const QJsonObject& reply)
    {
        return reply.value("state").toObject().value("proposals").toArray();
    }
    static int proposalCount(const QJsonObject& reply) { return int(proposalsOf(reply).size()); }
    static bool canProposeSeen(const QJsonObject& reply) { return proposalCount(reply) >= 1; }
    static int ballotCount(const QJsonObject& reply)
    {
        int count = 0;
        for (const QJsonValue& proposal : proposalsOf(reply)) {
            count += int(proposal.toObject().value("ballots").toArray().size());
        }
        return count;
    }
    static int resultCount(const QJsonObject& reply)
    {
        int count = 0;
        for (const QJsonValue& proposal : proposalsOf(reply)) {
            count += proposal.toObject().value("result").isObject() ? 1 : 0;
        }
        return count;
    }
    static int refusedCount(const QJsonObject& reply)
    {
        return int(reply.value("state").toObject().value("refusedResults").toArray().size());
    }
    QString proposalIdWithTitle(int index, const QString& title)
    {
        for (const QJsonValue& proposal : proposalsOf(node(index).command("govState"))) {
            if (proposal.toObject().value("title").toString() == title) {
                return proposal.toObject().value("proposalId").toString();
            }
        }
        return QString();
    }
    static QJsonObject proposalEntry(const QJsonObject& state, const QString& id)
    {
        for (const QJsonValue& proposal : state.value("proposals").toArray()) {
            if (proposal.toObject().value("proposalId").toString() == id) {
                return proposal.toObject();
            }
        }
        return QJsonObject();
    }

    std::unique_ptr<HarnessNetwork> m_network;
};

ZIROVA_TEST_GUILESS_MAIN(TestGovernanceNodes)
#include "tst_governancenodes.moc"
