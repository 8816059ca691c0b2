/*
 * Drives UdpSessions over loopback against a hand-played far end and checks which messages get
 * through, when a peer is bound and what ends a session. Each test starts from init(), which
 * builds new sessions whose hooks record into the fixture's lists, and mostly goes on through
 * openKeyedSession(): connect, exchange public keys, read the session's user_info. The test then
 * writes plain or sealed lines through FarEnd, and the event loop run by qWaitFor carries them to
 * the hooks. Sealed lines take consecutive envelope numbers, so the order in which they are built
 * matters as much as the order in which they are written.
 */
#include "network/networkencryption.h"
#include "network/peermessagecodec.h"
#include "network/udpreliablesocket.h"
#include "network/udpsessions.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QUdpSocket>

namespace {

// The far end of one session, played with a reliable-UDP socket of its own and lines written
// by hand.
class FarEnd
{
public:
    // Port 0 lets the system pick a free port; openSession() reads it back through localPort().
    FarEnd() { socket.bind(0); }

    void write(const QByteArray& line) { socket.write(line); }
    void send(const QJsonObject& message, bool sealed) { write(line(message, sealed)); }
    // The line of message, sealed under the next envelope number when sealed is set.
    QByteArray line(const QJsonObject& message, bool sealed)
    {
        // Building a sealed line uses up an envelope number even if the line is never written,
        // which is how the "hold" case makes a gap. A plain line takes no number, so it can be
        // slipped in without disturbing the sealed sequence.
        return PeerMessageCodec::encode(message, sealed ? &cipher : nullptr, sealed ? cipher.takeSendCounter() : 0)
            + '\n';
    }
    // The next whole line the session under test sent.
    QJsonObject next(int timeoutMs = 3000)
    {
        // One read may bring part of a line or several lines, so bytes gather in buffer and
        // whatever follows the first newline stays there for the next call.
        const auto lineArrived = [this] {
            buffer += socket.readAll();
            return buffer.contains('\n');
        };
        // On timeout the caller gets an empty object, whose missing "type" then fails the caller's
        // comparison.
        if (!QTest::qWaitFor(lineArrived, timeoutMs)) {
            return {};
        }
        const qsizetype newline = buffer.indexOf('\n');
        const QByteArray line = buffer.left(newline);
        buffer.remove(0, newline + 1);
        // Until computeSharedSecret() has run there is no key to open with, so the session's
        // key_exchange is decoded without a cipher and later lines with it.
        const PeerMessageCodec::Decoded decoded
            = PeerMessageCodec::decode(line, cipher.isReady() ? &cipher : nullptr);
        return decoded.message;
    }

    UdpReliableSocket socket;
    NetworkEncryption cipher;
    QByteArray buffer;
};

QJsonObject note(const QString& text)
{
    return QJsonObject { { "type", "test_note" }, { "text", text } };
}

} // namespace

class TestUdpSessions : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<UdpSessions> m_sessions;
    std::unique_ptr<FarEnd> m_far;
    // Peer and message of each deliver call, in order of arrival.
    QList<QPair<QString, QJsonObject>> m_delivered;
    // Every user_info handed to bindIdentity, whatever the verdict, so a test can tell that a
    // second one was never offered.
    QList<QJsonObject> m_offeredIdentities;
    // The peer name given at each session end; it is empty for a session that was never bound.
    QStringList m_ended;
    UdpReliableSocket* m_session = nullptr;

    // A keyed session between the sessions under test and the far end.
    void openKeyedSession()
    {
        openSession();
        const QJsonObject exchange = m_far->next();
        QCOMPARE(exchange.value("type").toString(), QString("key_exchange"));
        QVERIFY(m_far->cipher.generateKeyPair());
        QVERIFY(m_far->cipher.computeSharedSecret(exchange.value("pubkey").toString().toLatin1()));
        // Sent plain because the session cannot derive the shared key before it has this public
        // key.
        m_far->send({ { "type", "key_exchange" },
                        { "pubkey", QString::fromLatin1(m_far->cipher.getPublicKeyBase64()) } },
            false);
        // Taking the user_info off the stream also shows that the session has finished keying,
        // since the far end opens it with the shared key.
        const QJsonObject info = m_far->next();
        QCOMPARE(info.value("type").toString(), QString("user_info"));
    }

    // Stops once the reliable-UDP handshake is done; the far end has not answered any key exchange
    // yet.
    void openSession()
    {
        m_session = m_sessions->openSession("127.0.0.1", m_far->socket.localPort());
        QVERIFY(m_session);
        // The far end answers the session's SYN.
        QVERIFY(
            QTest::qWaitFor([this] { return m_far->socket.state() == UdpReliableSocket::Connected; }, 5000));
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test runs all test functions on one object, so records of the previous test would
        // otherwise count in this one.
        m_delivered.clear();
        m_offeredIdentities.clear();
        m_ended.clear();
        m_sessions = std::make_unique<UdpSessions>();
        m_sessions->setPort(0);
        m_sessions->setLoopbackDropped(false);
        UdpSessions::Hooks hooks;
        hooks.userInfo = [](const NetworkEncryption&) {
            return QJsonObject { { "type", "user_info" }, { "userId", "me" } };
        };
        hooks.bindIdentity = [this](const QJsonObject& info, const NetworkEncryption&, const QHostAddress&,
                                 quint16) {
            m_offeredIdentities.append(info);
            // The proof text picks the verdict: "unknown key" leaves the session waiting, "good"
            // binds it to the claimed userId, and anything else, such as "forged" or no proof,
            // refuses it.
            const QString proof = info.value("proof").toString();
            if (proof == "unknown key") {
                return SessionBinding::awaiting();
            }
            return proof == "good" ? SessionBinding::bound(info.value("userId").toString())
                                   : SessionBinding::refused();
        };
        hooks.deliver = [this](const QString& peer, const QJsonObject& message) {
            m_delivered.append({ peer, message });
        };
        hooks.sessionEnded
            = [this](const QString& peer, const QHostAddress&, quint16) { m_ended.append(peer); };
        m_sessions->setHooks(hooks);
        QVERIFY(m_sessions->createSharedSocket(QHostAddress::LocalHost));
        m_far = std::make_unique<FarEnd>();
    }

    void cleanup()
    {
        // Both ends go while the recording lists still exist, because the hooks hold this and
        // append to them.
        m_far.reset();
        m_sessions.reset();
    }

    // Four sealed lines go out in order: "before" precedes any identity and is dropped, bob is
    // bound, mallory's claim is ignored, and "after" arrives as bob's.
    void onlyAVerifiedIdentityLetsMessagesThrough()
    {
        openKeyedSession();
        m_far->send(note("before"), true);
        m_far->send({ { "type", "user_info" }, { "userId", "bob" }, { "proof", "good" } }, true);
        m_far->send({ { "type", "user_info" }, { "userId", "mallory" }, { "proof", "good" } }, true);
        m_far->send(note("after"), true);
        QVERIFY(QTest::qWaitFor([this] { return m_delivered.size() == 1; }, 3000));
        // Gives a wrong extra delivery time to show up; the wait above ends at the first one.
        QTest::qWait(100);
        // The identity is bound once; the second user_info changes nothing.
        QCOMPARE(m_offeredIdentities.size(), 1);
        QCOMPARE(m_delivered.size(), 1);
        QCOMPARE(m_delivered.first().first, QString("bob"));
        QCOMPARE(m_delivered.first().second.value("text").toString(), QString("after"));
    }

    // The owner cannot judge the proof yet: the session stays, carrying nothing, until the owner
    // binds it.
    void anIdentityAwaitingItsKeyIsBoundLater()
    {
        openKeyedSession();
        m_far->send({ { "type", "user_info" }, { "userId", "bob" }, { "proof", "unknown key" } }, true);
        m_far->send(note("while waiting"), true);
        QVERIFY(QTest::qWaitFor([this] { return m_offeredIdentities.size() == 1; }, 3000));
        QTest::qWait(100);
        QVERIFY(m_delivered.isEmpty());
        QCOMPARE(m_sessions->sessionCount(), 1);
        const QString key = m_sessions->sessionKeys().first();
        QVERIFY(m_sessions->boundPeer(key).isEmpty());

        // Binding works once: the second call returns false and the next message still comes from
        // bob. That the first delivery is "bound" also shows "while waiting" was dropped, not
        // queued.
        QVERIFY(m_sessions->bindPeer(key, "bob"));
        QVERIFY(!m_sessions->bindPeer(key, "mallory"));
        m_far->send(note("bound"), true);
        QVERIFY(QTest::qWaitFor([this] { return m_delivered.size() == 1; }, 3000));
        QCOMPARE(m_delivered.first().first, QString("bob"));
        QCOMPARE(m_delivered.first().second.value("text").toString(), QString("bound"));

        m_sessions->closeSession(key);
        QCOMPARE(m_sessions->sessionCount(), 0);
        QCOMPARE(m_ended, QStringList { "bob" });
    }

    void aRefusedIdentityEndsTheSession()
    {
        openKeyedSession();
        m_far->send({ { "type", "user_info" }, { "userId", "bob" }, { "proof", "forged" } }, true);
        QVERIFY(QTest::qWaitFor([this] { return m_sessions->sessionCount() == 0; }, 3000));
        // One end is reported, with an empty name, as no peer was ever bound.
        QCOMPARE(m_ended, QStringList { QString() });
    }

    void plainMessagesAndASecondKeyExchangeAreRefusedAfterKeying()
    {
        openKeyedSession();
        m_far->send({ { "type", "user_info" }, { "userId", "bob" }, { "proof", "good" } }, true);
        m_far->send(note("plain"), false);
        // A second key pair, valid in itself, so the exchange is refused for coming after keying
        // and not for a bad key.
        NetworkEncryption intruder;
        QVERIFY(intruder.generateKeyPair());
        m_far->send(
            { { "type", "key_exchange" }, { "pubkey", QString::fromLatin1(intruder.getPublicKeyBase64()) } },
            false);
        // Still sealed under the first key: had the session been re-keyed, this would not open.
        m_far->send(note("sealed"), true);
        QVERIFY(QTest::qWaitFor([this] { return !m_delivered.isEmpty(); }, 3000));
        QTest::qWait(100);
        QCOMPARE(m_delivered.size(), 1);
        QCOMPARE(m_delivered.first().second.value("text").toString(), QString("sealed"));
    }

    // Someone on the path sends a captured envelope again, or holds one back: the session acts
    // on nothing twice and ends at the first envelope out of turn.
    void envelopesOutOfTurnEndTheSession_data()
    {
        QTest::addColumn<QString>("attack");
        // The texts that must have been delivered by the time the session ends.
        QTest::addColumn<QStringList>("heard");
        QTest::newRow("sent again") << "repeat" << QStringList { "captured" };
        QTest::newRow("held back") << "hold" << QStringList();
    }
    void envelopesOutOfTurnEndTheSession()
    {
        QFETCH(QString, attack);
        QFETCH(QStringList, heard);
        openKeyedSession();
        m_far->send({ { "type", "user_info" }, { "userId", "bob" }, { "proof", "good" } }, true);
        // Built in both cases, so its number is spent. If user_info had number n, this has n+1 and
        // "after" has n+2: with "hold" the session meets n+2 while n+1 is still due, and with
        // "repeat" it meets n+1 twice.
        const QByteArray captured = m_far->line(note("captured"), true);
        if (attack == "repeat") {
            m_far->write(captured);
            // The first copy must be acted on before the second is written, so that a single
            // delivery is certain.
            QVERIFY(QTest::qWaitFor([this] { return m_delivered.size() == 1; }, 3000));
            m_far->write(captured);
        }
        m_far->send(note("after"), true);
        QVERIFY(QTest::qWaitFor([this] { return m_sessions->sessionCount() == 0; }, 3000));
        QCOMPARE(m_ended, QStringList { "bob" });
        QStringList texts;
        for (const auto& [peer, message] : std::as_const(m_delivered)) {
            texts.append(message.value("text").toString());
        }
        QCOMPARE(texts, heard);
    }

    void malformedLinesLeaveTheSessionUp()
    {
        openKeyedSession();
        m_far->send({ { "type", "user_info" }, { "userId", "bob" }, { "proof", "good" } }, true);
        // Four bad lines in one write: broken JSON, an array where an object is due, an empty
        // line, and an envelope the cipher never sealed. None takes a number from the far end's
        // counter, so the note after them is still in turn.
        m_far->write("{not json\n[1,2,3]\n\n{\"type\":\"encrypted\",\"data\":\"AAAA\"}\n");
        m_far->send(note("still here"), true);
        QVERIFY(QTest::qWaitFor([this] { return m_delivered.size() == 1; }, 3000));
        QCOMPARE(m_sessions->sessionCount(), 1);
    }

    void anEndlessLineClosesTheSession()
    {
        openKeyedSession();
        const QByteArray chunk(64 * 1024, 'x');
        // Runs one chunk past the whole chunks that fit in the limit, so the total always exceeds
        // it. With a limit of ten chunks, index goes from 0 to 10 and eleven are written, with no
        // newline in any.
        for (int index = 0; index <= int(UdpSessions::MaximumLineBytes / chunk.size()); ++index) {
            m_far->write(chunk);
            // Runs the event loop between chunks so that data can move while more is queued.
            QTest::qWait(5);
        }
        QVERIFY(QTest::qWaitFor([this] { return m_sessions->sessionCount() == 0; }, 20000));
        QCOMPARE(m_ended.size(), 1);
    }

    void strangersGetNoSession()
    {
        openSession();
        QUdpSocket stranger;
        // A well-formed opening packet from a port no session was opened to, followed by bytes
        // that are no packet at all.
        UdpReliableSocket::PacketHeader syn;
        syn.type = UdpReliableSocket::SYN;
        syn.seq = 5;
        stranger.writeDatagram(syn.serialize(), QHostAddress::LocalHost, m_sessions->boundPort());
        stranger.writeDatagram("garbage", QHostAddress::LocalHost, m_sessions->boundPort());
        // There is no event to wait for when nothing should happen, so a fixed pause gives both
        // datagrams time to be handled.
        QTest::qWait(200);
        QCOMPARE(m_sessions->sessionCount(), 1);
        QCOMPARE(m_sessions->sessionKeys(),
            QStringList { UdpSessions::sessionKey(QHostAddress::LocalHost, m_far->socket.localPort()) });
    }

    void aLiveSessionIsKeptAndAStaleOneReplaced()
    {
        // Called directly, not through openSession(), so the handshake is still under way at the
        // second request. The QPointer turns null when the socket is deleted, which the check
        // further down relies on.
        QPointer<UdpReliableSocket> first = m_sessions->openSession("127.0.0.1", m_far->socket.localPort());
        QVERIFY(first);
        // Both ends of a punch asking at once: the handshake under way carries on.
        QCOMPARE(m_sessions->openSession("127.0.0.1", m_far->socket.localPort()), first.data());

        // A session that gave up but is still filed is closed and deleted when replaced, and its
        // end does not take the new one out of the map.
        first->disconnectFromHost();
        QPointer<UdpReliableSocket> second = m_sessions->openSession("127.0.0.1", m_far->socket.localPort());
        QVERIFY(second && second != first);
        // Deletion may come only once the event loop runs, so it is waited for; the checks after
        // it then show that the old socket's going left the new entry in place and was reported
        // once.
        QVERIFY(QTest::qWaitFor([&] { return first.isNull(); }, 2000));
        QCOMPARE(m_sessions->sessionCount(), 1);
        QCOMPARE(m_sessions->session(m_sessions->sessionKeys().first()), second.data());
        QCOMPARE(m_ended.size(), 1);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUdpSessions)
#include "tst_udpsessions.moc"
