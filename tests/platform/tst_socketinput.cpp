// Bytes that reached a socket but that Qt has not read yet (its event loop did not run) are
// seen in the kernel; once read they are gone from there.
#include "platform/socketinput.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

class TestSocketInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytesNotYetReadByQtAreSeen()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(30000));
        QVERIFY(server.waitForNewConnection(30000));
        QTcpSocket* accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        QCOMPARE(SocketInput::unreadBytes(accepted->socketDescriptor()), 0);

        client.write("seven b");
        QVERIFY(client.waitForBytesWritten(30000));
        // No event loop runs here, so Qt's own buffer stays empty while the kernel holds them.
        const QDeadlineTimer deadline(30000);
        while (SocketInput::unreadBytes(accepted->socketDescriptor()) < 7 && !deadline.hasExpired()) {
            QThread::yieldCurrentThread();
        }
        QCOMPARE(SocketInput::unreadBytes(accepted->socketDescriptor()), 7);
        QCOMPARE(accepted->bytesAvailable(), 0);

        QVERIFY(accepted->waitForReadyRead(30000));
        QCOMPARE(accepted->readAll(), QByteArray("seven b"));
        QCOMPARE(SocketInput::unreadBytes(accepted->socketDescriptor()), 0);
        QCOMPARE(SocketInput::unreadBytes(-1), 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSocketInput)
#include "tst_socketinput.moc"
