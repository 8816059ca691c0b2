/*
 * Drives a relay service through its hooks, with loopback sockets as links and a clock that the
 * tests move by hand. Outgoing messages land in a list instead of on the wire, and incoming ones
 * are passed straight to the handlers together with the socket they supposedly came from. The
 * first two tests cover the side that asks candidates for a session, the last two the side that
 * hosts sessions for others. Time passes for the service only when a test advances the clock and
 * calls expire(), so each deadline can be checked to the millisecond.
 */
#include "network/relayservice.h"
#include "zirovatest.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace {

// Connected TCP sockets standing for the links to peers; what the service sends on them is
// recorded, not written.
class Links
{
public:
    // Port 0 lets the system pick a free port, which add() reads back to connect to.
    Links() { m_server.listen(QHostAddress::LocalHost, 0); }

    // The socket is owned by m_sockets, and the returned pointer is valid as long as this object
    // lives. Adding a peer twice replaces its entry in the map: the older socket stays open, but
    // peerOf() no longer knows it.
    QTcpSocket* add(const QString& peer)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_server.serverPort());
        socket->waitForConnected(2000);
        QTcpSocket* raw = socket.get();
        m_links.insert(peer, raw);
        m_sockets.push_back(std::move(socket));
        return raw;
    }
    // Null for a peer that was not added.
    QTcpSocket* of(const QString& peer) const { return m_links.value(peer); }
    // Searches the map by value. A socket that is not in it gives an empty name, which through the
    // verifiedPeerOf hook means an unverified link.
    QString peerOf(QTcpSocket* socket) const { return m_links.key(socket); }

    QList<QPair<QString, QJsonObject>> sent; // (peer, message)

    // Several hooks capture this object, so it must outlive the service that holds them. The tests
    // therefore declare Links before RelayService.
    RelayService::Hooks hooks(const QStringList& candidates)
    {
        RelayService::Hooks hooks;
        hooks.ownUserId = [] { return QStringLiteral("me"); };
        hooks.ownUsername = [] { return QStringLiteral("Me"); };
        // The list is captured by value because the hook is called after this function has
        // returned.
        hooks.candidates = [candidates](const QString&) { return candidates; };
        hooks.isReachable = [](const QString&) { return false; };
        hooks.linkOf = [this](const QString& peer) { return of(peer); };
        hooks.verifiedPeerOf = [this](QTcpSocket* socket) { return peerOf(socket); };
        hooks.send = [this](QTcpSocket* socket, const QJsonObject& message) {
            // The receiver is stored by name, looked up from the socket, so that tests can compare
            // peers instead of pointers.
            sent.append({ peerOf(socket), message });
            return true;
        };
        return hooks;
    }

    // Lists receivers in the order of sending and keeps repeats, so a second request to the same
    // peer counts as a second entry.
    QStringList requestsTo() const
    {
        QStringList peers;
        for (const auto& [peer, message] : sent) {
            if (message.value("type") == "relay_connect_request") {
                peers.append(peer);
            }
        }
        return peers;
    }

private:
    QTcpServer m_server;
    QMap<QString, QTcpSocket*> m_links;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};

// Serves for accepts and rejects alike, so an accept built here carries a reason as well.
QJsonObject answer(const QString& type, const QString& sessionId)
{
    return QJsonObject { { "type", type }, { "sessionId", sessionId }, { "reason", "capacity" } };
}

// The requester named here differs from the peer on the link the tests use. Requests are still
// accepted, so the service must not insist that the two match.
QJsonObject request(const QString& sessionId, const QString& target)
{
    return QJsonObject { { "type", "relay_connect_request" }, { "sessionId", sessionId },
        { "requesterId", "someone-else" }, { "targetPeerId", target } };
}

} // namespace

class TestRelayService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersCountOnlyFromTheCandidateAsked()
    {
        Links links;
        links.add("c1");
        links.add("c2");
        links.add("stranger");
        // The service reads this variable by reference, so it is declared before the service and
        // each change takes effect at the next reading.
        qint64 clock = 1000000;
        RelayService relay;
        relay.setClock([&clock] { return clock; });
        relay.setHooks(links.hooks({ "c1", "c2" }));
        relay.initiateRelaySession("target");
        QCOMPARE(links.requestsTo(), QStringList { "c1" });
        QVERIFY(relay.isWatchingExpiries());
        const QString sessionId = links.sent.first().second.value("sessionId").toString();

        // Neither sender has been asked yet. If the reject counted, c2 would be asked next; if the
        // accept counted, a session would open. The checks below rule out both.
        relay.handleRelayConnectReject(answer("relay_connect_reject", sessionId), links.of("stranger"));
        relay.handleRelayConnectAccept(answer("relay_connect_accept", sessionId), links.of("c2"));
        QCOMPARE(links.requestsTo(), QStringList { "c1" });
        QCOMPARE(relay.endpointSessionCount(), 0);
        QVERIFY(relay.hasPendingAttempt(sessionId));

        // A candidate that stays silent is passed over.
        clock += RelayService::CandidateTimeoutMs - 1;
        relay.expire();
        QCOMPARE(links.requestsTo(), QStringList { "c1" });
        // The limit is inclusive: at CandidateTimeoutMs - 1 the attempt still waits for c1, and at
        // exactly CandidateTimeoutMs it moves on to c2.
        clock += 1;
        relay.expire();
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(links.requestsTo(), (QStringList { "c1", "c2" }));

        // The same accept that was ignored above now counts, because c2 has been asked. The
        // session id stays the same from one candidate to the next.
        relay.handleRelayConnectAccept(answer("relay_connect_accept", sessionId), links.of("c2"));
        QVERIFY(!relay.hasPendingAttempt(sessionId));
        QCOMPARE(relay.endpointSessionCount(), 1);
        // The key exchange goes to the host that accepted.
        QCOMPARE(links.sent.last().first, QString("c2"));
        QCOMPARE(links.sent.last().second.value("payload").toObject().value("type").toString(),
            QString("key_exchange"));
    }

    void oneAttemptPerTargetAMinute()
    {
        Links links;
        links.add("c1");
        qint64 clock = 5000000;
        RelayService relay;
        relay.setClock([&clock] { return clock; });
        relay.setHooks(links.hooks({ "c1" }));
        relay.initiateRelaySession("target");
        clock += RelayService::AttemptRepeatMs - 1;
        relay.initiateRelaySession("target");
        QCOMPARE(links.requestsTo().size(), 1);
        // Now exactly AttemptRepeatMs after the first attempt. The call that was held back a
        // millisecond earlier must not have restarted the wait, or this one would send nothing
        // either.
        clock += 1;
        relay.initiateRelaySession("target");
        QCOMPARE(links.requestsTo().size(), 2);
    }

    void hostAdmitsFromVerifiedLinksUpToCapacity()
    {
        Links links;
        links.add("target");
        links.add("requester");
        RelayService relay;
        relay.setHooks(links.hooks({}));
        // Hosting is off until it is switched on, and the requester is told so instead of being
        // left to wait.
        relay.handleRelayConnectRequest(request("s-off", "target"), links.of("requester"));
        QCOMPARE(links.sent.last().second.value("reason").toString(), QString("relay-disabled"));

        relay.setHostingEnabled(true);
        // The sessions differ only in their id, so capacity counts sessions, not distinct pairs of
        // peers.
        for (int index = 0; index < RelayService::MaximumForwardingPairs; ++index) {
            relay.handleRelayConnectRequest(
                request(QStringLiteral("s-%1").arg(index), "target"), links.of("requester"));
            QCOMPARE(links.sent.last().second.value("type").toString(), QString("relay_connect_accept"));
        }
        relay.handleRelayConnectRequest(request("one-more", "target"), links.of("requester"));
        QCOMPARE(links.sent.last().second.value("reason").toString(), QString("capacity"));
        QCOMPARE(relay.forwardingPairCount(), RelayService::MaximumForwardingPairs);

        // An unverified link gets no session, whatever requester it names.
        RelayService other;
        auto hooks = links.hooks({});
        // Only this hook changes. Hosting is on and the target has a link, so the missing identity
        // is what keeps the session out.
        hooks.verifiedPeerOf = [](QTcpSocket*) { return QString(); };
        other.setHooks(hooks);
        other.setHostingEnabled(true);
        other.handleRelayConnectRequest(request("s-x", "target"), links.of("requester"));
        QCOMPARE(other.forwardingPairCount(), 0);
    }

    void hostedSessionsWithoutHandshakeExpire()
    {
        Links links;
        links.add("target");
        links.add("requester");
        qint64 clock = 7000000;
        RelayService relay;
        relay.setClock([&clock] { return clock; });
        relay.setHooks(links.hooks({}));
        relay.setHostingEnabled(true);
        // The deadline timer sleeps while nothing can time out and wakes with the session.
        QVERIFY(!relay.isWatchingExpiries());
        relay.handleRelayConnectRequest(request("s-1", "target"), links.of("requester"));
        QCOMPARE(relay.forwardingPairCount(), 1);
        QVERIFY(relay.isWatchingExpiries());
        // Like the candidate limit, this one is reached at exactly the full time, not a
        // millisecond later.
        clock += RelayService::HandshakeTimeoutMs;
        relay.expire();
        QCOMPARE(relay.forwardingPairCount(), 0);
        QVERIFY(!relay.isWatchingExpiries());
        int closes = 0;
        for (const auto& [peer, message] : links.sent) {
            closes += message.value("type") == "relay_close" ? 1 : 0;
        }
        // Two closes for one session leave room for one to each end. The loop counts messages and
        // does not look at who received them.
        QCOMPARE(closes, 2);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestRelayService)
#include "tst_relayservice.moc"
