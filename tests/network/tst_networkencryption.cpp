#include "cipherpair.h"
#include "zirovatest.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace {

QByteArray flipByte(const QByteArray& base64Blob, qsizetype index)
{
    QByteArray raw = QByteArray::fromBase64(base64Blob);
    raw[index] = char(raw.at(index) ^ 0x01);
    return raw.toBase64();
}

// The standard output of the openssl command-line tool run in folder with input on its standard
// input; empty when it fails.
QByteArray openSsl(const QString& folder, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << "openssl" << arguments << "failed:" << process.readAllStandardError();
        return {};
    }
    return process.readAllStandardOutput();
}

QByteArray xorOf(const QByteArray& one, const QByteArray& two)
{
    QByteArray result(qMin(one.size(), two.size()), '\0');
    for (qsizetype index = 0; index < result.size(); ++index) {
        result[index] = char(one.at(index) ^ two.at(index));
    }
    return result;
}

// AES-256-GCM with a one-byte direction label as additional data, as the far end of a session
// seals: the Base64 of IV | tag | ciphertext.
QByteArray sealAsFarEnd(const QByteArray& key, const QByteArray& iv, unsigned char label, const QByteArray& plaintext)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    QByteArray ciphertext(plaintext.size(), '\0');
    QByteArray tag(NetworkEncryption::TagBytes, '\0');
    int written = 0;
    const bool sealed = EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr,
                            reinterpret_cast<const unsigned char*>(key.constData()),
                            reinterpret_cast<const unsigned char*>(iv.constData()))
            == 1
        && EVP_EncryptUpdate(context, nullptr, &written, &label, 1) == 1
        && EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(ciphertext.data()), &written,
               reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size()))
            == 1
        && EVP_EncryptFinal_ex(context, nullptr, &written) == 1
        && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, NetworkEncryption::TagBytes, tag.data()) == 1;
    EVP_CIPHER_CTX_free(context);
    return sealed ? (iv + tag + ciphertext).toBase64() : QByteArray();
}

// One side of a session played with the openssl tool: its X25519 key lives in a file, and the
// keys of both directions are worked out by the tool from the published derivation (HKDF-SHA256
// of the shared secret, salted with both public keys, lower first; info "ZirovaNet session
// direction " and the label, one for what the side with the lower key sends).
struct OpenSslSide
{
    QTemporaryDir folder;
    QByteArray publicKey; // raw, 32 bytes
    QByteArray sendKey; // what this side seals with; the cipher opens with it
    QByteArray receiveKey; // what the cipher seals with
    unsigned char sendLabel = 0;

    bool keyWith(NetworkEncryption& cipher)
    {
        const QString dir = folder.path();
        openSsl(dir, { "genpkey", "-algorithm", "X25519", "-out", "far.pem" });
        // The DER of an X25519 public key is a fixed 12-byte head and the raw key.
        publicKey = openSsl(dir, { "pkey", "-in", "far.pem", "-pubout", "-outform", "DER" }).right(32);
        if (publicKey.size() != 32 || !cipher.generateKeyPair() || !cipher.computeSharedSecret(publicKey.toBase64())) {
            return false;
        }
        const QByteArray cipherKey = QByteArray::fromBase64(cipher.getPublicKeyBase64());
        QFile der(folder.filePath("cipher.der"));
        if (!der.open(QIODevice::WriteOnly)
            || der.write(QByteArray::fromHex("302a300506032b656e032100") + cipherKey) != 44) {
            return false;
        }
        der.close();
        const QByteArray secret = openSsl(
            dir, { "pkeyutl", "-derive", "-inkey", "far.pem", "-peerkey", "cipher.der", "-peerform", "DER" });
        const bool farIsLower = memcmp(publicKey.constData(), cipherKey.constData(), 32) < 0;
        sendLabel = farIsLower ? 1 : 2;
        const QByteArray salt = farIsLower ? publicKey + cipherKey : cipherKey + publicKey;
        const auto hkdf = [&](unsigned char label) {
            return openSsl(dir,
                { "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "hexkey:" + secret.toHex(),
                    "-kdfopt", "hexsalt:" + salt.toHex(),
                    "-kdfopt", QStringLiteral("info:ZirovaNet session direction %1").arg(label), "-binary",
                    "HKDF" });
        };
        sendKey = hkdf(sendLabel);
        receiveKey = hkdf(sendLabel == 1 ? 2 : 1);
        return secret.size() == 32 && sendKey.size() == 32 && receiveKey.size() == 32;
    }

    // AES-256-CTR from the counter block GCM encrypts the first plaintext block with.
    QByteArray keyStreamed(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext)
    {
        return openSsl(folder.path(),
            { "enc", "-aes-256-ctr", "-K", key.toHex(), "-iv", (iv + QByteArray::fromHex("00000002")).toHex() },
            plaintext);
    }
};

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

    // The random part of the IV is drawn in batches: every envelope still takes bytes of its
    // own, past the end of one batch too.
    void everyEnvelopeDrawsItsOwnRandomIvBytes()
    {
        constexpr int Envelopes = 300;
        CipherPair session = CipherPair::exchanged();
        QSet<QByteArray> drawn;
        for (int index = 0; index < Envelopes; ++index) {
            drawn.insert(QByteArray::fromBase64(session.first->encrypt("same", quint64(index + 1))).left(4));
        }
        // Four random bytes meet again among 300 about once in a hundred thousand runs.
        QVERIFY(drawn.size() >= Envelopes - 2);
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

    // Known answers from the openssl tool: the cipher seals under the key of its own direction
    // and opens under the other's, each derived as published.
    void eachDirectionSealsUnderItsOwnDerivedKey()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(),
            "the openssl command-line tool is needed for the known-answer checks");
        NetworkEncryption cipher;
        OpenSslSide far;
        QVERIFY(far.keyWith(cipher));
        QVERIFY(far.sendKey != far.receiveKey);

        const QByteArray plaintext = "{\"type\":\"user_info\",\"userId\":\"0123456789abcdef\"} and some more";
        const QByteArray raw = QByteArray::fromBase64(cipher.encrypt(plaintext, 1));
        const QByteArray iv = raw.left(NetworkEncryption::IvBytes);
        QCOMPARE(iv.right(8), QByteArray::fromHex("0000000000000001"));
        QCOMPARE(raw.mid(NetworkEncryption::IvBytes + NetworkEncryption::TagBytes),
            far.keyStreamed(far.receiveKey, iv, plaintext));

        const QByteArray answer = "{\"type\":\"user_info\",\"userId\":\"fedcba9876543210\"}";
        quint64 counter = 0;
        QCOMPARE(cipher.decrypt(sealAsFarEnd(far.sendKey, QByteArray::fromHex("0a0b0c0d0000000000000001"),
                                    far.sendLabel, answer),
                     &counter),
            answer);
        QCOMPARE(counter, quint64(1));
    }

    // Both sides number their envelopes from one, so with the same four random bytes the first
    // envelope of each direction carries the same IV: their key streams must still differ.
    void firstEnvelopesOfBothDirectionsNeverShareAKeyStream()
    {
        NetworkEncryption cipher;
        OpenSslSide far;
        QVERIFY(far.keyWith(cipher));
        const QByteArray mine(64, 'a');
        const QByteArray theirs(64, 'b');
        const QByteArray sealed = QByteArray::fromBase64(cipher.encrypt(mine, cipher.takeSendCounter()));
        const QByteArray iv = sealed.left(NetworkEncryption::IvBytes);
        const QByteArray answer = sealAsFarEnd(far.sendKey, iv, far.sendLabel, theirs);
        QCOMPARE(cipher.decrypt(answer), theirs);
        const QByteArray answered = QByteArray::fromBase64(answer);
        QCOMPARE(answered.left(NetworkEncryption::IvBytes), iv);
        constexpr int HeaderBytes = NetworkEncryption::IvBytes + NetworkEncryption::TagBytes;
        QVERIFY(xorOf(sealed.mid(HeaderBytes), answered.mid(HeaderBytes)) != xorOf(mine, theirs));
    }

    // A cipher keeps its keyed contexts between messages: keys from a new exchange must
    // replace them, in both directions.
    void aSessionKeyedAgainUsesOnlyItsNewKeys()
    {
        CipherPair session = CipherPair::exchanged();
        QCOMPARE(session.second->decrypt(session.first->encrypt("before", 1)), QByteArray("before"));
        QCOMPARE(session.first->decrypt(session.second->encrypt("before", 1)), QByteArray("before"));
        NetworkEncryption third;
        QVERIFY(third.generateKeyPair());
        QVERIFY(session.first->computeSharedSecret(third.getPublicKeyBase64()));
        QVERIFY(third.computeSharedSecret(session.first->getPublicKeyBase64()));
        QCOMPARE(third.decrypt(session.first->encrypt("after", 1)), QByteArray("after"));
        QCOMPARE(session.first->decrypt(third.encrypt("after", 1)), QByteArray("after"));
        QVERIFY(session.second->decrypt(session.first->encrypt("after", 2)).isEmpty());
    }

    // An envelope refused half-way (bad Base64 deep in the text, a bad tag) leaves nothing
    // behind for the next one, which opens as if it came first.
    void aRefusedEnvelopeLeavesTheNextOneOpenable()
    {
        CipherPair session = CipherPair::exchanged();
        const QByteArray message(100000, 'm');
        QByteArray badText = session.first->encrypt(message, 1);
        badText[badText.size() / 2] = '@';
        QTest::ignoreMessage(QtWarningMsg, "[NetworkEncryption] decrypt: blob is not Base64");
        QVERIFY(session.second->decrypt(badText).isEmpty());
        QCOMPARE(session.second->decrypt(session.first->encrypt(message, 2)), message);
        const QByteArray badTag = flipByte(session.first->encrypt(message, 3), 20);
        QVERIFY(session.second->decrypt(badTag).isEmpty());
        QCOMPARE(session.second->decrypt(session.first->encrypt(message, 4)), message);
    }

    // Connections seal and open on the thread pool too: one cipher used by several threads at
    // once still seals and opens every message whole.
    void oneCipherServesSeveralThreadsAtOnce()
    {
        constexpr int Threads = 4;
        constexpr int Messages = 20;
        CipherPair session = CipherPair::exchanged();
        std::vector<QByteArray> messages;
        for (int index = 0; index < Threads; ++index) {
            messages.push_back(QByteArray(64 * 1024 + index, char('a' + index)));
        }
        std::atomic<int> opened { 0 };
        std::vector<std::thread> threads;
        for (int index = 0; index < Threads; ++index) {
            threads.emplace_back([&, index] {
                for (int round = 0; round < Messages; ++round) {
                    const QByteArray blob = session.first->encrypt(messages[index], quint64(round + 1));
                    opened += session.second->decrypt(blob) == messages[index] ? 1 : 0;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        QCOMPARE(opened.load(), Threads * Messages);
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
