#include "cipherpair.h"
#include "zirovatest.h"

#include <QRandomGenerator>

namespace {

QByteArray flipByte(const QByteArray& base64Blob, qsizetype index)
{
    QByteArray raw = QByteArray::fromBase64(base64Blob);
    raw[index] = char(raw.at(index) ^ 0x01);
    return raw.toBase64();
}

} // namespace

class TestNetworkEncryption : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bothEndsOpenWhatTheOtherSealed()
    {
        CipherPair session = CipherPair::exchanged();
        const QByteArray message = "{\"type\":\"user_info\",\"userId\":\"0123456789abcdef\"}";
        QCOMPARE(session.second->decrypt(session.first->encrypt(message, 1)), message);
        QCOMPARE(session.first->decrypt(session.second->encrypt(message, 1)), message);
        QCOMPARE(session.first->peerPublicKeyBase64(), session.second->getPublicKeyBase64());
    }

    void blobIsIvTagAndCiphertextOfPlaintextLength()
    {
        CipherPair session = CipherPair::exchanged();
        const QByteArray message(1000, 'x');
        const QByteArray raw = QByteArray::fromBase64(session.first->encrypt(message, 1));
        QCOMPARE(raw.size(), NetworkEncryption::IvBytes + NetworkEncryption::TagBytes + message.size());
        QCOMPARE(session.first->getPublicKeyBase64().size(), 44);
    }

    void everyMessageGetsAFreshIv()
    {
        CipherPair session = CipherPair::exchanged();
        const QByteArray first = session.first->encrypt("same", 1);
        const QByteArray second = session.first->encrypt("same", 2);
        QVERIFY(first != second);
        QVERIFY(QByteArray::fromBase64(first).left(12) != QByteArray::fromBase64(second).left(12));
    }

    void anyAlteredByteIsRefused_data()
    {
        QTest::addColumn<int>("index");
        QTest::newRow("iv") << 0;
        QTest::newRow("last iv byte") << 11;
        QTest::newRow("tag") << 12;
        QTest::newRow("last tag byte") << 27;
        QTest::newRow("ciphertext") << 28;
        QTest::newRow("last ciphertext byte") << 28 + 15;
    }
    void anyAlteredByteIsRefused()
    {
        QFETCH(int, index);
        CipherPair session = CipherPair::exchanged();
        const QByteArray blob = session.first->encrypt("sixteen bytes!!!", 1);
        QVERIFY(!session.second->decrypt(blob).isEmpty());
        QVERIFY(session.second->decrypt(flipByte(blob, index)).isEmpty());
    }

    // Large messages are sealed and opened a chunk at a time; the blob must still be one
    // canonical Base64 text of IV, tag and ciphertext, whatever the length.
    void messagesOfEveryShapeRoundTrip_data()
    {
        QTest::addColumn<int>("size");
        for (const int size : { 0, 1, 2, 3, 4, 12287, 12288, 12289, 12290, 12291, 3 * 12288 + 2, 3 * 12288 + 3, 300001 }) {
            QTest::addRow("%d bytes", size) << size;
        }
    }
    void messagesOfEveryShapeRoundTrip()
    {
        QFETCH(int, size);
        CipherPair session = CipherPair::exchanged();
        QByteArray message(size, Qt::Uninitialized);
        QRandomGenerator random { quint32(size) };
        for (char& byte : message) {
            byte = char(random.bounded(256));
        }
        const QByteArray blob = session.first->encrypt(message, 1);
        const QByteArray raw = QByteArray::fromBase64(blob);
        QCOMPARE(raw.toBase64(), blob);
        QCOMPARE(raw.size(), NetworkEncryption::IvBytes + NetworkEncryption::TagBytes + size);
        QCOMPARE(session.second->decrypt(blob), message);
        for (const qsizetype index : { qsizetype(12), raw.size() / 2, raw.size() - 1 }) {
            QVERIFY(session.second->decrypt(flipByte(blob, index)).isEmpty());
        }
    }

    void paddingInsideALongBlobIsRefused()
    {
        CipherPair session = CipherPair::exchanged();
        const QByteArray blob = session.first->encrypt(QByteArray(100000, 'p'), 1);
        for (const int end : { 40, 40 + 16384, 40 + 2 * 16384 }) {
            QByteArray padded = blob;
            padded.replace(end - 2, 2, "==");
            QVERIFY(!QByteArray::fromBase64Encoding(padded, QByteArray::AbortOnBase64DecodingErrors));
            // Refused as text, before the cipher is asked.
            QTest::ignoreMessage(QtWarningMsg, "[NetworkEncryption] decrypt: blob is not Base64");
            QVERIFY(session.second->decrypt(padded).isEmpty());
        }
    }

    void blobsThatCannotBeEnvelopesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("blob");
        QTest::newRow("27 bytes") << QByteArray(27, 'a').toBase64();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not base64") << QByteArray("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
    }
    void blobsThatCannotBeEnvelopesAreRefused()
    {
        QFETCH(QByteArray, blob);
        CipherPair session = CipherPair::exchanged();
        QVERIFY(session.second->decrypt(blob).isEmpty());
    }

    void anotherSessionCannotOpenIt()
    {
        CipherPair session = CipherPair::exchanged();
        CipherPair other = CipherPair::exchanged();
        QVERIFY(other.second->decrypt(session.first->encrypt("secret", 1)).isEmpty());
    }

    void nothingIsSealedOrOpenedBeforeTheExchange()
    {
        NetworkEncryption cipher;
        QVERIFY(cipher.getPublicKeyBase64().isEmpty());
        QVERIFY(!cipher.computeSharedSecret(QByteArray(32, 'k').toBase64()));
        QVERIFY(cipher.generateKeyPair());
        QVERIFY(!cipher.isReady());
        QVERIFY(cipher.encrypt("text", 1).isEmpty());
        QVERIFY(cipher.decrypt(QByteArray(40, 'a').toBase64()).isEmpty());
    }

    void unusablePeerKeysAreRefused_data()
    {
        QTest::addColumn<QByteArray>("peerKey");
        QTest::newRow("31 bytes") << QByteArray(31, 'k').toBase64();
        QTest::newRow("33 bytes") << QByteArray(33, 'k').toBase64();
        QTest::newRow("not base64") << QByteArray("this is not base64 at all!!!!!!!!!!!!!!!!!!");
        // A small-order point would give every session the same all-zero secret.
        QTest::newRow("all-zero point") << QByteArray(32, '\0').toBase64();
    }
    void unusablePeerKeysAreRefused()
    {
        QFETCH(QByteArray, peerKey);
        NetworkEncryption cipher;
        QVERIFY(cipher.generateKeyPair());
        QVERIFY(!cipher.computeSharedSecret(peerKey));
        QVERIFY(!cipher.isReady());
        QVERIFY(cipher.peerPublicKeyBase64().isEmpty());
    }

    // Each direction numbers its envelopes; the number travels authenticated, and an envelope
    // cannot be turned back to the side that sealed it.
    void envelopesCarryTheirDirectionsNumber()
    {
        CipherPair session = CipherPair::exchanged();
        quint64 counter = 0;
        QCOMPARE(session.first->takeSendCounter(), quint64(1));
        const QByteArray second = session.first->encrypt("second", session.first->takeSendCounter());
        QCOMPARE(session.second->decrypt(second, &counter), QByteArray("second"));
        QCOMPARE(counter, quint64(2));
        const QByteArray reply = session.second->encrypt("reply", session.second->takeSendCounter());
        QCOMPARE(session.first->decrypt(reply, &counter), QByteArray("reply"));
        QCOMPARE(counter, quint64(1));
        QVERIFY(session.first->decrypt(second).isEmpty());
        QVERIFY(session.second->decrypt(reply).isEmpty());
        // A pair that exchanged the same keys again keeps numbering where it was.
        const QByteArray peerKey = session.first->peerPublicKeyBase64();
        QVERIFY(session.first->computeSharedSecret(peerKey));
        QCOMPARE(session.first->takeSendCounter(), quint64(3));
    }

    void receivedNumbersMustComeInTurn_data()
    {
        QTest::addColumn<QList<quint64>>("arrived");
        QTest::addColumn<QList<int>>("checks");
        constexpr int InTurn = int(NetworkEncryption::CounterCheck::InTurn);
        constexpr int Gap = int(NetworkEncryption::CounterCheck::Gap);
        constexpr int Repeat = int(NetworkEncryption::CounterCheck::Repeat);
        QTest::newRow("in order") << QList<quint64> { 1, 2, 3 } << QList<int> { InTurn, InTurn, InTurn };
        QTest::newRow("sent again at once")
            << QList<quint64> { 1, 1, 2 } << QList<int> { InTurn, Repeat, InTurn };
        QTest::newRow("sent again later")
            << QList<quint64> { 1, 2, 1 } << QList<int> { InTurn, InTurn, Repeat };
        QTest::newRow("zero") << QList<quint64> { 0 } << QList<int> { Repeat };
        QTest::newRow("first left out") << QList<quint64> { 2 } << QList<int> { Gap };
        QTest::newRow("one left out") << QList<quint64> { 1, 3, 2 } << QList<int> { InTurn, Gap, InTurn };
    }
    void receivedNumbersMustComeInTurn()
    {
        QFETCH(QList<quint64>, arrived);
        QFETCH(QList<int>, checks);
        CipherPair session = CipherPair::exchanged();
        for (qsizetype index = 0; index < arrived.size(); ++index) {
            QCOMPARE(int(session.second->acceptReceivedCounter(arrived.at(index))), checks.at(index));
        }
    }

    void aNewKeyPairEndsTheSession()
    {
        CipherPair session = CipherPair::exchanged();
        const QByteArray oldPublicKey = session.first->getPublicKeyBase64();
        QVERIFY(session.first->generateKeyPair());
        QVERIFY(!session.first->isReady());
        QVERIFY(session.first->getPublicKeyBase64() != oldPublicKey);
        QVERIFY(session.first->encrypt("late", 1).isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestNetworkEncryption)
#include "tst_networkencryption.moc"
