// Checks of a run go to the workers in stages: the first blocks' checks run while the caller
// still plans the later ones, and each group's results come from its own stage only. A caller
// waiting for a group lends its core to that group's checks.

#include "ledger/backgroundchecks.h"
#include "ledger/parallelwork.h"
#include "zirovatest.h"

#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>

class TestBackgroundChecks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stagesRunAsTheyStartAndKeepTheirGroups();
    void unknownOrUnstartedGroupsGiveNothing();
    void aWaitingCallerTakesPart();
    void aNotedResultStandsForTheSameCheckOnly_data();
    void aNotedResultStandsForTheSameCheckOnly();
};

void TestBackgroundChecks::stagesRunAsTheyStartAndKeepTheirGroups()
{
    // Three stages of groups; in every group the check numbered 1 fails.
    const QList<QStringList> stages { { QStringLiteral("g0"), QStringLiteral("g1") },
        { QStringLiteral("g2"), QStringLiteral("g3"), QStringLiteral("g4"), QStringLiteral("g5") },
        { QStringLiteral("g6") } };
    constexpr int checksPerGroup = 3;

    BackgroundChecks checks;
    for (const QStringList& stage : stages) {
        for (const QString& group : stage) {
            for (int number = 0; number < checksPerGroup; ++number) {
                checks.add(group, SignatureCheckKey(group, QString::number(number), QString()),
                    [number] { return number != 1; });
            }
        }
        checks.start();
        // Ready before anything of the next stage is even added.
        QCOMPARE(checks.passed(stage.first()).size(), checksPerGroup - 1);
    }

    for (const QStringList& stage : stages) {
        for (const QString& group : stage) {
            QSet<QString> passed;
            for (const SignatureCheckKey& key : checks.passed(group)) {
                QCOMPARE(key.signedText(), group);
                passed.insert(key.publicKey());
            }
            QCOMPARE(passed, (QSet<QString> { QStringLiteral("0"), QStringLiteral("2") }));
        }
    }
}

void TestBackgroundChecks::unknownOrUnstartedGroupsGiveNothing()
{
    BackgroundChecks checks;
    checks.add(QStringLiteral("started"), SignatureCheckKey(QStringLiteral("a"), QString(), QString()), [] { return true; });
    checks.start();
    checks.add(QStringLiteral("waiting"), SignatureCheckKey(QStringLiteral("b"), QString(), QString()), [] { return true; });
    QCOMPARE(checks.passed(QStringLiteral("started")).size(), 1);
    // Not started: the caller checks it itself rather than wait for workers that never come.
    QVERIFY(checks.passed(QStringLiteral("waiting")).isEmpty());
    QVERIFY(checks.passed(QStringLiteral("never added")).isEmpty());
}

void TestBackgroundChecks::aWaitingCallerTakesPart()
{
    // One worker, as on a machine of two cores. Its first check holds until the caller has run
    // one of the group's checks itself: a caller that only waited would leave it holding.
    ParallelWork::pool()->setMaxThreadCount(2);
    QThread* const caller = QThread::currentThread();
    QSemaphore callerRan;
    std::atomic<int> onCaller { 0 };
    std::atomic<bool> held { false };
    constexpr int count = 8;

    BackgroundChecks checks;
    for (int number = 0; number < count; ++number) {
        checks.add(QStringLiteral("g"), SignatureCheckKey(QString::number(number), QString(), QString()), [&] {
            if (QThread::currentThread() == caller) {
                ++onCaller;
                callerRan.release();
            } else if (!held.exchange(true)) {
                callerRan.tryAcquire(1, 5000);
            }
            return true;
        });
    }
    checks.start();
    QCOMPARE(checks.passed(QStringLiteral("g")).size(), count);
    QVERIFY(onCaller.load() > 0);
}

void TestBackgroundChecks::aNotedResultStandsForTheSameCheckOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<bool>("found");
    const QString text = QStringLiteral("admin_tx|ban|alice|bob|{}");
    const QString key = QStringLiteral("key of alice");
    const QString signature = QStringLiteral("c2lnbmF0dXJl");
    QTest::newRow("same check") << text << key << signature << true;
    QTest::newRow("other text") << text + QLatin1Char(' ') << key << signature << false;
    QTest::newRow("other key") << text << QStringLiteral("key of mallory") << signature << false;
    QTest::newRow("other signature") << text << key << QStringLiteral("b3RoZXI=") << false;
    QTest::newRow("no signature") << text << key << QString() << false;
}

void TestBackgroundChecks::aNotedResultStandsForTheSameCheckOnly()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, signature);
    QFETCH(bool, found);
    // The keys are hashed by their signature alone; a text or key of another check under the
    // same signature must still miss.
    const QSet<SignatureCheckKey> passed { SignatureCheckKey(QStringLiteral("admin_tx|ban|alice|bob|{}"),
        QStringLiteral("key of alice"), QStringLiteral("c2lnbmF0dXJl")) };
    QCOMPARE(passed.contains(SignatureCheckKey(text, key, signature)), found);
}

ZIROVA_TEST_GUILESS_MAIN(TestBackgroundChecks)
#include "tst_backgroundchecks.moc"
