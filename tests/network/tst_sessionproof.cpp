#include "cipherpair.h"
#include "network/sessionproof.h"
#include "zirovatest.h"

namespace {

const QString AliceId = QStringLiteral("a1a1a1a1a1a1a1a1");

} // namespace

class TestSessionProof : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bindsTheAccountToThisSession_data()
    {
        QTest::addColumn<QString>("claimedUser");
        QTest::addColumn<QString>("verifyingKey");
        QTest::addColumn<bool>("swapKeys");
        QTest::addColumn<bool>("otherSession");
        QTest::addColumn<bool>("valid");

        QTest::newRow("the session it was made for") << AliceId << "alice" << false << false << true;
        QTest::newRow("keys in the other order") << AliceId << "alice" << true << false << false;
        QTest::newRow("another session's keys") << AliceId << "alice" << false << true << false;
        QTest::newRow("another user id") << "b0b0b0b0b0b0b0b0"
                                         << "alice" << false << false << false;
        QTest::newRow("the ledger holds another key") << AliceId << "bob" << false << false << false;
    }
    void bindsTheAccountToThisSession()
    {
        QFETCH(QString, claimedUser);
        QFETCH(QString, verifyingKey);
        QFETCH(bool, swapKeys);
        QFETCH(bool, otherSession);
        QFETCH(bool, valid);

        // Alice's end signs for her session; the peer checks with the keys as it sees them.
        const CipherPair session = CipherPair::exchanged();
        const QJsonObject proof = SessionProof::create(AliceId, ZirovaTest::fixtureKeyPair("alice"),
            session.first->getPublicKeyBase64(), session.first->peerPublicKeyBase64());
        QVERIFY(!proof.isEmpty());

        const CipherPair other = CipherPair::exchanged();
        const NetworkEncryption* receiver = otherSession ? other.second.get() : session.second.get();
        QByteArray senderKey = receiver->peerPublicKeyBase64();
        QByteArray receiverKey = receiver->getPublicKeyBase64();
        if (swapKeys) {
            std::swap(senderKey, receiverKey);
        }
        QCOMPARE(SessionProof::verify(
                     proof, claimedUser, ZirovaTest::fixturePublicKey(verifyingKey), senderKey, receiverKey),
            valid);
    }

    void alteredProofIsRefused()
    {
        const CipherPair session = CipherPair::exchanged();
        QJsonObject proof = SessionProof::create(AliceId, ZirovaTest::fixtureKeyPair("alice"),
            session.first->getPublicKeyBase64(), session.first->peerPublicKeyBase64());
        QByteArray signature = QByteArray::fromBase64(proof.value("signature").toString().toLatin1());
        signature[10] = char(signature.at(10) ^ 1);
        proof.insert("signature", QString::fromLatin1(signature.toBase64()));
        QVERIFY(!SessionProof::verify(proof, AliceId, ZirovaTest::fixturePublicKey("alice"),
            session.second->peerPublicKeyBase64(), session.second->getPublicKeyBase64()));
        QVERIFY(!SessionProof::verify(QJsonObject(), AliceId, ZirovaTest::fixturePublicKey("alice"),
            session.second->peerPublicKeyBase64(), session.second->getPublicKeyBase64()));
    }

    void nothingIsSignedWithoutAKeyOrSession()
    {
        const CipherPair session = CipherPair::exchanged();
        QVERIFY(SessionProof::create(AliceId, ZirovaCrypto::KeyPair(), session.first->getPublicKeyBase64(),
            session.first->peerPublicKeyBase64())
                    .isEmpty());
        QVERIFY(SessionProof::create(AliceId, ZirovaTest::fixtureKeyPair("alice"), QByteArray(), QByteArray())
                    .isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSessionProof)
#include "tst_sessionproof.moc"
