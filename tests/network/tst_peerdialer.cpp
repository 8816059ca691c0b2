/*
 * Checks that a dial ends in one of two ways, a connected socket or a reported failure, and that
 * the number of dials under way is bounded. Dials go to loopback addresses that accept, refuse or
 * stay silent. A dial counts as pending from the moment it is accepted until its signal, and its
 * outcome arrives through the event loop, so the tests wait on signal spies set up beforehand.
 */
#include "network/peerdialer.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// A listener whose accept queue is full: the kernel drops further SYNs, so a dial to it hangs
// until its own time-out, the way a dial to a silent host does.
class FullListener
{
public:
    FullListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, so the kernel picks a free one at bind and getsockname reads
        // it back.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_fd, 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Nothing ever calls accept, so a connection that completes stays in the queue and takes
        // up its room.
        for (int index = 0; index < 4; ++index) {
            auto filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(QHostAddress::LocalHost, m_port);
            m_fillers.push_back(std::move(filler));
        }
        // The queue is full once a filler's handshake is done: later dials get no answer.
        m_full = QTest::qWaitFor(
            [this] {
                return std::any_of(m_fillers.cbegin(), m_fillers.cend(),
                    [](const auto& filler) { return filler->state() == QAbstractSocket::ConnectedState; });
            },
            30000);
    }
    ~FullListener() { ::close(m_fd); }
    quint16 port() const { return m_port; }
    bool isFull() const { return m_full; }

private:
    int m_fd = -1;
    bool m_full = false;
    quint16 m_port = 0;
    // The unique pointers also make the class impossible to copy, so the descriptor has one owner
    // and is closed once.
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

} // namespace

class TestPeerDialer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusedDialMovesToTheOverlayAddress()
    {
        QTcpServer overlay;
        QVERIFY(overlay.listen(QHostAddress("127.0.0.3"), 0));
        PeerDialer dialer;
        QSignalSpy connected(&dialer, &PeerDialer::dialConnected);
        QSignalSpy failed(&dialer, &PeerDialer::dialFailed);
        // Nothing listens on 127.0.0.2 at that port; the first address repeated among the
        // candidates is not tried twice.
        QVERIFY(dialer.dial(
            "127.0.0.2", overlay.serverPort(), "peer", { "127.0.0.2", "127.0.0.3", "127.0.0.3" }));
        // Holds as soon as dial returns, before any network event has been handled.
        QVERIFY(dialer.hasPendingConnectionForPeer("peer"));
        QVERIFY(connected.wait(5000));
        QCOMPARE(connected.first().at(1).toBool(), true);
        QCOMPARE(connected.first().at(2).toString(), QString("peer"));
        QCOMPARE(failed.count(), 0);
        QVERIFY(!dialer.hasPendingConnectionForPeer("peer"));
        // The socket no longer belongs to a pending dial, so the receiver of the signal disposes
        // of it.
        delete connected.first().at(0).value<QTcpSocket*>();
    }

    void everyDialEnds_data()
    {
        QTest::addColumn<bool>("silentHost");
        QTest::newRow("refused everywhere") << false;
        QTest::newRow("silent host") << true;
    }
    void everyDialEnds()
    {
        QFETCH(bool, silentHost);
        std::unique_ptr<FullListener> listener;
        // Nothing is expected to listen on port 1 of loopback, so the dial there is refused at
        // once.
        quint16 port = 1;
        if (silentHost) {
            listener = std::make_unique<FullListener>();
            QVERIFY(listener->isFull());
            port = listener->port();
        }
        PeerDialer dialer;
        // The silent host never answers, so this time-out is what ends that dial; 300 ms leaves
        // ample room within the 5 second wait.
        dialer.setAttemptTimeout(300);
        QSignalSpy failed(&dialer, &PeerDialer::dialFailed);
        QVERIFY(dialer.dial("127.0.0.1", port, "peer", { "127.0.0.1" }));
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.first().at(0).toString(), QString("peer"));
        // A failed dial must give back its place, or failures would use up the bound on pending
        // dials.
        QCOMPARE(dialer.pendingCount(), 0);
    }

    void pendingDialsAreBounded()
    {
        PeerDialer dialer;
        // Far longer than the test takes, so no dial times out and frees a place while they are
        // being counted.
        dialer.setAttemptTimeout(60000);
        FullListener listener;
        QVERIFY(listener.isFull());
        for (int index = 0; index < PeerDialer::MaximumPendingDials; ++index) {
            // Dials with an empty peer id and the same target are not merged: each takes a place
            // of its own.
            QVERIFY(dialer.dial("127.0.0.1", listener.port(), QString(), {}));
        }
        // At the bound a new dial is turned away with false, and the ones already pending are
        // kept.
        QVERIFY(!dialer.dial("127.0.0.1", listener.port(), "one more", {}));
        QCOMPARE(dialer.pendingCount(), PeerDialer::MaximumPendingDials);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerDialer)
#include "tst_peerdialer.moc"
