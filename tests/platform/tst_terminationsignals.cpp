#include "platform/terminationsignals.h"
#include "zirovatest.h"

#include <QSignalSpy>

#include <csignal>

// The signals that ask the process to end reach the event loop as a Qt signal instead of
// ending the process; the process sends them to itself.
class TestTerminationSignals : public QObject
{
    Q_OBJECT

private:
    // The handler the signal has now (Qt Test has its own for these).
    static void* currentHandler(int signalNumber)
    {
        struct sigaction current
        {
        };
        ::sigaction(signalNumber, nullptr, &current);
        return (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(current.sa_sigaction)
                                               : reinterpret_cast<void*>(current.sa_handler);
    }

private Q_SLOTS:
    void signalsBecomeRequests_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
        QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
        QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
    }

    void signalsBecomeRequests()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, name);
        void* const before = currentHandler(signalNumber);
        {
            TerminationSignals receiver;
            QVERIFY2(receiver.isActive(), qPrintable(receiver.errorText()));
            QVERIFY(currentHandler(signalNumber) != before);
            QSignalSpy requests(&receiver, &TerminationSignals::terminationRequested);
            // Twice: each one is reported, in order, and neither ends the process.
            QCOMPARE(::raise(signalNumber), 0);
            QCOMPARE(::raise(signalNumber), 0);
            QTRY_COMPARE(requests.size(), 2);
            QCOMPARE(requests.at(0).at(0).toInt(), signalNumber);
            QCOMPARE(requests.at(1).at(0).toInt(), signalNumber);
            QCOMPARE(TerminationSignals::signalName(signalNumber), name);
        }
        // Given back as they were.
        QCOMPARE(currentHandler(signalNumber), before);
    }

    void oneReceiverAtATime()
    {
        TerminationSignals first;
        QVERIFY(first.isActive());
        TerminationSignals second;
        QVERIFY(!second.isActive());
        QVERIFY(!second.errorText().isEmpty());
        QSignalSpy firstRequests(&first, &TerminationSignals::terminationRequested);
        QSignalSpy secondRequests(&second, &TerminationSignals::terminationRequested);
        QCOMPARE(::raise(SIGTERM), 0);
        QTRY_COMPARE(firstRequests.size(), 1);
        QVERIFY(secondRequests.isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_terminationsignals.moc"
