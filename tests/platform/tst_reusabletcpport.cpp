// A listener and dialers share one port: the acceptor sees the dialer's local port, dialers
// close with a reset, and a port held without reuse refuses the bind with the system's reason.
#include "platform/reusabletcpport.h"
#include "zirovatest.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>

class TestReusableTcpPort : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listenerAndDialersShareOnePort()
    {
        QTcpServer meshListener;
        ReusableTcpPort::Failure failure;
        QVERIFY2(ReusableTcpPort::listen(&meshListener, 0, &failure), qPrintable(failure.text));
        const quint16 meshPort = meshListener.serverPort();
        QVERIFY(meshPort != 0);

        QTcpServer remote;
        QVERIFY(remote.listen(QHostAddress::LocalHost));

        // Two dialers from the listener's port at once, to one remote: two four-tuples.
        QTcpSocket first;
        QTcpSocket second;
        for (QTcpSocket* dialer : { &first, &second }) {
            QVERIFY2(ReusableTcpPort::bindDialer(dialer, meshPort, &failure), qPrintable(failure.text));
            QCOMPARE(dialer->localPort(), meshPort);
            QCOMPARE(ReusableTcpPort::lingerOf(dialer->socketDescriptor()), qMakePair(1, 0));
        }
        first.connectToHost(QHostAddress::LocalHost, remote.serverPort());
        QVERIFY(first.waitForConnected(5000));
        QVERIFY(remote.waitForNewConnection(5000));
        QTcpSocket* accepted = remote.nextPendingConnection();
        QVERIFY(accepted);
        QCOMPARE(accepted->peerPort(), meshPort);
        QCOMPARE(first.localPort(), meshPort);

        // The listener still accepts while its port dials out.
        QTcpSocket incoming;
        incoming.connectToHost(QHostAddress::LocalHost, meshPort);
        QVERIFY(incoming.waitForConnected(5000));
        QVERIFY(meshListener.waitForNewConnection(5000));
        QVERIFY(meshListener.nextPendingConnection());

        // Closing with linger {1, 0} resets the connection, so the same four-tuple can be
        // dialled again at once instead of waiting out TIME_WAIT.
        first.abort();
        QTRY_COMPARE_WITH_TIMEOUT(accepted->state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY2(ReusableTcpPort::bindDialer(&first, meshPort, &failure), qPrintable(failure.text));
        first.connectToHost(QHostAddress::LocalHost, remote.serverPort());
        QVERIFY2(first.waitForConnected(5000), qPrintable(first.errorString()));
        QVERIFY(remote.waitForNewConnection(5000));
        QCOMPARE(remote.nextPendingConnection()->peerPort(), meshPort);
    }

    void aPortHeldWithoutReuseRefusesWithTheReason()
    {
        // An unrelated program holds the port the ordinary way, without SO_REUSEPORT.
        QTcpServer unrelated;
        QVERIFY(unrelated.listen(QHostAddress::Any));
        const quint16 port = unrelated.serverPort();

        QTcpServer listener;
        ReusableTcpPort::Failure failure;
        QVERIFY(!ReusableTcpPort::listen(&listener, port, &failure));
        QCOMPARE(failure.step, ReusableTcpPort::Step::Bind);
        QCOMPARE(failure.errorNumber, EADDRINUSE);
        QCOMPARE(failure.text, QString::fromLocal8Bit(::strerror(EADDRINUSE)));
        QVERIFY(!listener.isListening());

        QTcpSocket dialer;
        QVERIFY(!ReusableTcpPort::bindDialer(&dialer, port, &failure));
        QCOMPARE(failure.step, ReusableTcpPort::Step::Bind);
        QCOMPARE(failure.errorNumber, EADDRINUSE);
        QCOMPARE(dialer.socketDescriptor(), qintptr(-1));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestReusableTcpPort)
#include "tst_reusabletcpport.moc"
