#include "platform/backgroundpriority.h"
#include "zirovatest.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sched.h>
#include <sys/resource.h>

#include <functional>

namespace {

// Runs work on a thread of its own, so that what it does to that thread's priority stays there.
void onOwnThread(const std::function<void()>& work)
{
    QThread* thread = QThread::create(work);
    thread->start();
    thread->wait();
    delete thread;
}

} // namespace

class TestBackgroundPriority : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Any program may call itself "a) (b c": the fields are found after the name, not by
    // counting blanks from the start.
    void readsTheNicenessPastAnAwkwardProgramName()
    {
        QTemporaryDir folder;
        const QString program = folder.filePath("a) (b c");
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QProcess child;
        child.start(program, { "10" });
        QVERIFY(child.waitForStarted());
        QVERIFY(setpriority(PRIO_PROCESS, id_t(child.processId()), 6) == 0);
        QCOMPARE(BackgroundPriority::nicenessOf(child.processId()), std::optional<int>(6));
        child.kill();
        QVERIFY(child.waitForFinished());
        QCOMPARE(BackgroundPriority::nicenessOf(0), std::nullopt);
    }

    // A child is asked for the configured niceness, but never for a higher priority than the
    // thread that starts it already runs at: that request would be refused for an ordinary
    // user (it is only granted here because tests run as root).
    void neverAsksForMoreThanTheStarterHas_data()
    {
        QTest::addColumn<int>("starter");
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("expected");
        QTest::newRow("lower than the starter") << 0 << 10 << 10;
        QTest::newRow("starter already lower") << 12 << 5 << 12;
    }

    void neverAsksForMoreThanTheStarterHas()
    {
        QFETCH(int, starter);
        QFETCH(int, requested);
        QFETCH(int, expected);
        std::optional<int> actual;
        int policy = -1;
        int asked = -1;
        onOwnThread([&] {
            setpriority(PRIO_PROCESS, 0, starter);
            QProcess child;
            asked = BackgroundPriority::applyTo(child, requested);
            child.start(QStringLiteral("/bin/sleep"), { "10" });
            if (child.waitForStarted()) {
                actual = BackgroundPriority::nicenessOf(child.processId());
                policy = sched_getscheduler(pid_t(child.processId()));
                child.kill();
                child.waitForFinished();
            }
        });
        QCOMPARE(asked, expected);
        QCOMPARE(actual, std::optional<int>(expected));
        QCOMPARE(policy, SCHED_BATCH);
    }

    // A child that still runs at the starter's priority is reported, once; one that has
    // already gone passes.
    void reportsAChildThatWasNotLowered()
    {
        QProcess child;
        child.start(QStringLiteral("/bin/sleep"), { "10" });
        QVERIFY(child.waitForStarted());
        // The child inherits whatever niceness the suite itself runs at (a loaded machine may run
        // it at 19); it is put back to the ordinary priority so that it is plainly not lowered.
        QVERIFY(setpriority(PRIO_PROCESS, id_t(child.processId()), 0) == 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not lower the priority of /bin/sleep to niceness 10"));
        QVERIFY(!BackgroundPriority::confirm(child.processId(), 10, child.program()));
        QVERIFY(!BackgroundPriority::confirm(child.processId(), 10, child.program()));
        const qint64 gone = child.processId();
        child.kill();
        QVERIFY(child.waitForFinished());
        QVERIFY(BackgroundPriority::confirm(gone, 10, child.program()));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestBackgroundPriority)
#include "tst_backgroundpriority.moc"
