#include "core/aescipher.h"
#include "core/cryptomanager.h"
#include "core/opensslhandles.h"
#include "zirovatest.h"

#include <openssl/pem.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <thread>
#include <vector>

using ZirovaCrypto::CryptoManager;
using ZirovaCrypto::DigitalSignature;
using ZirovaCrypto::KeyPair;

Q_DECLARE_METATYPE(ZirovaCrypto::DigitalSignature)
Q_DECLARE_METATYPE(ZirovaCrypto::KeyPair)

namespace {

// Opens the seams that take salt, IV and iteration counts, so that fixed vectors can be
// reproduced and error paths run without the full key-derivation cost.
class SeamCryptoManager : public CryptoManager
{
public:
    using CryptoManager::openPrivateKeyBlob;
    using CryptoManager::sealCredentials;
    using CryptoManager::sealPrivateKeyBlob;
};

constexpr int CheapIterations = 1000;
constexpr int LegacyIterations = 10000;

const QString VectorPassphrase = QStringLiteral("correct horse battery staple");
const QString VectorPrivateKeyPem
    = QStringLiteral("-----BEGIN PRIVATE KEY-----\nVEVTVC1LRVktTk9ULVJFQUw=\n-----END PRIVATE KEY-----\n");
const QByteArray VectorKeyBlob
    = "AgABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhv88lD8Js35N6EjpgfC5eVNIT9Q6D297TCC9LmYnroiu0V9uq/DPvuG7h024J78Fr"
      "vIgL6lpredWJh8mgPqrEYCEE1OY8R3TEc8u8Ztv685jWH/bPlg5z+yQioh0mLOtg==";
const QString VectorCredentials = QStringLiteral(
    "AWRlZmdoaWprbG1ubw5L1uKYvuWchAVNAl7CIs6u3IjWl84L8F6BBXgg1JxIjA6DWZAmzYUS81X5puXC0IoRKyUBZR0RL"
    "mztDRjNf05AYT6sOAr7");
const QString VectorCredentialSalt = QStringLiteral("0123456789abcdef0123456789abcdef");

QByteArray byteRange(int first, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        bytes.append(char(first + i));
    }
    return bytes;
}

QByteArray flipByte(const QByteArray& bytes, qsizetype index)
{
    QByteArray changed = bytes;
    changed[index] = char(changed.at(index) ^ 0x01);
    return changed;
}

// A copy of a record with one change, for tables of nearly equal cases.
template<typename Record, typename Change> Record altered(Record record, Change change)
{
    change(record);
    return record;
}

// Runs the openssl command-line tool in a folder; its exit code and merged output.
struct ToolResult
{
    int exitCode = -1;
    QByteArray output;
};

ToolResult runOpenSsl(const QString& folder, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    process.closeWriteChannel();
    ToolResult result;
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.output = process.readAll();
    return result;
}

// Captures every log line of the process while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    QStringList lines() const { return s_lines; }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        s_lines.append(message);
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

class TestCryptoManager : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    KeyPair m_alice;
    KeyPair m_bob;

    QString path(const QString& name) const { return m_folder.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(),
            "the openssl command-line tool is needed for the interoperability checks");
        QVERIFY(m_folder.isValid());
        m_alice = ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
        m_bob = ZirovaTest::fixtureKeyPair(QStringLiteral("bob"));
        QVERIFY(ZirovaTest::writeFileBytes(path("alice_public.pem"), m_alice.publicKey.toUtf8()));
        QVERIFY(ZirovaTest::writeFileBytes(path("alice_private.pem"), m_alice.privateKey.toUtf8()));
    }

    void hashesUtf8Text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << ""
                               << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("hello") << "hello"
                               << "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
        QTest::newRow("non-ASCII is hashed as UTF-8") << QString::fromUtf8(
            "Café ✓") << "23b1714f6a37ca9ec893ef12230d8cb8ea449b095989508571c928f92de0e7da";
    }
    void hashesUtf8Text()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        CryptoManager crypto;
        QCOMPARE(crypto.sha256Hash(text), expected);
        QCOMPARE(crypto.sha256Hash(text.toUtf8()), expected);
        QCOMPARE(crypto.sha256Hash(QStringView(text)), expected);
    }

    // A long text is hashed a piece at a time: the same digest as its whole UTF-8, with pairs of
    // surrogates and lone ones wherever the pieces end.
    void hashesLongTextInPieces_data()
    {
        QTest::addColumn<QString>("text");
        const QString pair = QString::fromUtf8("\xF0\x9F\x8C\xB9"); // one character, two UTF-16 units
        QTest::newRow("pair across the first piece's end") << QString(8191, u'a') + pair + QString(9000, u'b');
        QTest::newRow("pair right after it") << QString(8192, u'a') + pair + QStringLiteral("z");
        QTest::newRow("pairs only") << pair.repeated(9000);
        QTest::newRow("lone high surrogate at a piece's end")
            << QString(8191, u'a') + QChar(0xD83C) + QString(20, u'c');
        QTest::newRow("lone high surrogate at the very end") << QString(8193, u'a') + QChar(0xD83C);
        QTest::newRow("lone low surrogate") << QChar(0xDF39) + QString(9000, QChar(0x00E9));
    }
    void hashesLongTextInPieces()
    {
        QFETCH(QString, text);
        CryptoManager crypto;
        QCOMPARE(crypto.sha256Hash(QStringView(text)), crypto.sha256Hash(text.toUtf8()));
    }

    void signatureVerifiesWithOpenSslTool()
    {
        CryptoManager crypto;
        QSignalSpy created(&crypto, &CryptoManager::signatureCreated);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const DigitalSignature signature = crypto.signString(QStringLiteral("hello"), m_alice);

        QVERIFY(signature.isValid());
        QCOMPARE(signature.publicKeyId, m_alice.keyId);
        QCOMPARE(signature.algorithm, QStringLiteral("SHA256withRSA"));
        QCOMPARE(signature.dataHash,
            QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"));
        QCOMPARE(signature.timestamp.timeSpec(), Qt::UTC);
        QVERIFY(signature.timestamp >= before.addMSecs(-1));
        QCOMPARE(created.count(), 1);
        QCOMPARE(created.at(0).at(0).toString(), m_alice.keyId);

        QVERIFY(ZirovaTest::writeFileBytes(path("hello.txt"), "hello"));
        QVERIFY(ZirovaTest::writeFileBytes(
            path("hello.sig"), QByteArray::fromBase64(signature.signature.toLatin1())));
        const ToolResult verified = runOpenSsl(m_folder.path(),
            { "dgst", "-sha256", "-verify", "alice_public.pem", "-signature", "hello.sig", "hello.txt" });
        QCOMPARE(verified.exitCode, 0);
        QVERIFY2(verified.output.contains("Verified OK"), verified.output.constData());
    }

    void verifiesSignatureMadeByOpenSslTool()
    {
        QVERIFY(ZirovaTest::writeFileBytes(path("payload.txt"), "payload signed elsewhere"));
        const ToolResult signedByTool = runOpenSsl(m_folder.path(),
            { "dgst", "-sha256", "-sign", "alice_private.pem", "-out", "payload.sig", "payload.txt" });
        QCOMPARE(signedByTool.exitCode, 0);

        CryptoManager crypto;
        DigitalSignature signature;
        signature.signature = QString::fromLatin1(ZirovaTest::readFileBytes(path("payload.sig")).toBase64());
        signature.publicKeyId = QStringLiteral("any id");
        signature.algorithm = CryptoManager::SIGNATURE_ALGORITHM;
        signature.timestamp = QDateTime::currentDateTimeUtc();
        signature.dataHash = crypto.sha256Hash(QStringLiteral("payload signed elsewhere"));
        QSignalSpy completed(&crypto, &CryptoManager::verificationCompleted);

        QVERIFY(crypto.verifyStringSignature(
            QStringLiteral("payload signed elsewhere"), signature, m_alice.publicKey));
        QVERIFY(!crypto.verifyStringSignature(
            QStringLiteral("payload signed elsewhere"), signature, m_bob.publicKey));
        QCOMPARE(completed.count(), 2);
        QCOMPARE(completed.at(0).at(0).toBool(), true);
        QCOMPARE(completed.at(1).at(0).toBool(), false);
    }

    void rejectsAlteredSignatures_data()
    {
        CryptoManager crypto;
        const QString text = QStringLiteral("{\"amount\":1,\"to\":\"bob\"}");
        const DigitalSignature good = crypto.signString(text, m_alice);
        QVERIFY(crypto.verifyStringSignature(text, good, m_alice.publicKey));

        QTest::addColumn<QString>("text");
        QTest::addColumn<DigitalSignature>("signature");
        QTest::addColumn<QString>("publicKey");

        QTest::newRow("other text, hash of the other text") << QStringLiteral(
            "{\"amount\":9,\"to\":\"bob\"}") << altered(good, [&crypto](DigitalSignature& s) {
            s.dataHash = crypto.sha256Hash(QStringLiteral("{\"amount\":9,\"to\":\"bob\"}"));
        }) << m_alice.publicKey;
        QTest::newRow("data hash changed") << text << altered(good, [](DigitalSignature& s) {
            s.dataHash[0] = s.dataHash.at(0) == u'0' ? u'1' : u'0';
        }) << m_alice.publicKey;
        QTest::newRow("data hash in upper case")
            << text << altered(good, [](DigitalSignature& s) { s.dataHash = s.dataHash.toUpper(); })
            << m_alice.publicKey;
        QTest::newRow("signature bit flipped") << text << altered(good, [](DigitalSignature& s) {
            s.signature = QString::fromLatin1(
                flipByte(QByteArray::fromBase64(s.signature.toLatin1()), 100).toBase64());
        }) << m_alice.publicKey;
        QTest::newRow("signature truncated") << text << altered(good, [](DigitalSignature& s) {
            s.signature
                = QString::fromLatin1(QByteArray::fromBase64(s.signature.toLatin1()).left(256).toBase64());
        }) << m_alice.publicKey;
        QTest::newRow("signature not Base64") << text << altered(good, [](DigitalSignature& s) {
            s.signature.insert(10, QStringLiteral("*%"));
        }) << m_alice.publicKey;
        QTest::newRow("other key") << text << good << m_bob.publicKey;
        QTest::newRow("empty signature")
            << text << altered(good, [](DigitalSignature& s) { s.signature.clear(); }) << m_alice.publicKey;
        QTest::newRow("empty key id")
            << text << altered(good, [](DigitalSignature& s) { s.publicKeyId.clear(); }) << m_alice.publicKey;
        QTest::newRow("empty algorithm")
            << text << altered(good, [](DigitalSignature& s) { s.algorithm.clear(); }) << m_alice.publicKey;
        QTest::newRow("invalid timestamp")
            << text << altered(good, [](DigitalSignature& s) { s.timestamp = QDateTime(); })
            << m_alice.publicKey;
        QTest::newRow("empty key") << text << good << QString();
        QTest::newRow("private key offered as public key") << text << good << m_alice.privateKey;
        QTest::newRow("garbage key") << text << good
                                     << QStringLiteral(
                                            "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    }
    void rejectsAlteredSignatures()
    {
        QFETCH(QString, text);
        QFETCH(DigitalSignature, signature);
        QFETCH(QString, publicKey);
        CryptoManager crypto;
        QVERIFY(!crypto.verifyStringSignature(text, signature, publicKey));
        QVERIFY(!crypto.lastError().isEmpty());
    }

    void signingRefusesUnusableKeyPair_data()
    {
        QTest::addColumn<KeyPair>("pair");
        QTest::addColumn<QString>("expectedError");
        QTest::newRow("no public key")
            << altered(m_alice, [](KeyPair& p) { p.publicKey.clear(); }) << "Invalid key pair";
        QTest::newRow("no private key")
            << altered(m_alice, [](KeyPair& p) { p.privateKey.clear(); }) << "Invalid key pair";
        QTest::newRow("no key id") << altered(m_alice, [](KeyPair& p) { p.keyId.clear(); })
                                   << "Invalid key pair";
        QTest::newRow("invalid creation time")
            << altered(m_alice, [](KeyPair& p) { p.createdAt = QDateTime(); }) << "Invalid key pair";
        QTest::newRow("private key unreadable")
            << altered(m_alice, [](KeyPair& p) { p.privateKey = QStringLiteral("not a key"); }) << QString();
        QTest::newRow("public key in the private slot")
            << altered(m_alice, [](KeyPair& p) { p.privateKey = p.publicKey; }) << QString();
    }
    void signingRefusesUnusableKeyPair()
    {
        QFETCH(KeyPair, pair);
        QFETCH(QString, expectedError);
        CryptoManager crypto;
        QSignalSpy created(&crypto, &CryptoManager::signatureCreated);
        if (expectedError == QLatin1String("Invalid key pair")) {
            QTest::ignoreMessage(QtWarningMsg, "[CryptoManager] Invalid key pair");
        } else {
            QTest::ignoreMessage(QtCriticalMsg, "[CryptoManager] Failed to load private key for signing");
        }
        const DigitalSignature signature = crypto.signString(QStringLiteral("text"), pair);
        QVERIFY(!signature.isValid());
        QVERIFY(signature.signature.isEmpty());
        QCOMPARE(created.count(), 0);
        if (!expectedError.isEmpty()) {
            QCOMPARE(crypto.lastError(), expectedError);
        } else {
            QVERIFY(!crypto.lastError().isEmpty());
        }
    }

    // Several ledger workers verify through one shared facade at once.
    void signsAndVerifiesFromSeveralThreads()
    {
        CryptoManager crypto;
        const QString text = QStringLiteral("shared text");
        const DigitalSignature aliceSignature = crypto.signString(text, m_alice);
        std::atomic<int> wrongResults { 0 };
        std::vector<std::thread> workers;
        for (int worker = 0; worker < 8; ++worker) {
            workers.emplace_back([&, worker] {
                for (int round = 0; round < 12; ++round) {
                    const bool useAlice = (worker + round) % 2 == 0;
                    const QString key = useAlice ? m_alice.publicKey : m_bob.publicKey;
                    if (crypto.verifyStringSignature(text, aliceSignature, key) != useAlice) {
                        ++wrongResults;
                    }
                }
                const DigitalSignature own = crypto.signString(text + QString::number(worker), m_bob);
                if (!crypto.verifyStringSignature(text + QString::number(worker), own, m_bob.publicKey)) {
                    ++wrongResults;
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        QCOMPARE(wrongResults.load(), 0);
    }

    void privateKeyBlobMatchesKnownVector()
    {
        SeamCryptoManager crypto;
        const QByteArray blob = crypto.sealPrivateKeyBlob(
            VectorPrivateKeyPem, VectorPassphrase, byteRange(0x00, 16), byteRange(0x10, 12), 600000);
        QCOMPARE(blob, VectorKeyBlob);
    }

    void decryptsKnownPrivateKeyBlob()
    {
        CryptoManager crypto;
        QCOMPARE(crypto.decryptPrivateKey(VectorKeyBlob, VectorPassphrase), VectorPrivateKeyPem);
    }

    void privateKeyRoundTripsThroughPublicApi()
    {
        CryptoManager crypto;
        const QString passphrase = QString::fromUtf8("pässwörd with ünïcode");
        const QByteArray encrypted = crypto.encryptPrivateKey(m_alice.privateKey, passphrase);
        const QByteArray blob = QByteArray::fromBase64(encrypted);
        QCOMPARE(blob.at(0), char(0x02));
        QCOMPARE(blob.size(), 45 + m_alice.privateKey.toUtf8().size());
        QVERIFY(!blob.contains("PRIVATE KEY"));
        QCOMPARE(crypto.decryptPrivateKey(encrypted, passphrase), m_alice.privateKey);
    }

    void refusesDamagedPrivateKeyBlobs_data()
    {
        SeamCryptoManager crypto;
        const QByteArray good = crypto.sealPrivateKeyBlob(m_alice.privateKey, QStringLiteral("right"),
            byteRange(0x20, 16), byteRange(0x40, 12), CheapIterations);
        QCOMPARE(crypto.openPrivateKeyBlob(good, QStringLiteral("right"), CheapIterations, LegacyIterations),
            m_alice.privateKey);
        const QByteArray decoded = QByteArray::fromBase64(good);

        QTest::addColumn<QByteArray>("encrypted");
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<QString>("expectedLine");
        const QString authenticationFailed = QString::fromUtf8(
            "[CryptoManager] AES-256-GCM authentication failed — wrong passphrase or tampered data");
        QTest::newRow("wrong passphrase") << good << "wrong" << authenticationFailed;
        QTest::newRow("changed salt") << flipByte(decoded, 3).toBase64() << "right" << authenticationFailed;
        QTest::newRow("changed IV") << flipByte(decoded, 20).toBase64() << "right" << authenticationFailed;
        QTest::newRow("changed tag") << flipByte(decoded, 35).toBase64() << "right" << authenticationFailed;
        QTest::newRow("changed ciphertext")
            << flipByte(decoded, 60).toBase64() << "right" << authenticationFailed;
        QTest::newRow("cut short") << decoded.left(decoded.size() - 1).toBase64() << "right"
                                   << authenticationFailed;
        QTest::newRow("45 bytes") << QByteArray::fromBase64(VectorKeyBlob).left(45).toBase64()
                                  << VectorPassphrase << "[CryptoManager] v2 encrypted key too small";
        QTest::newRow("older form, too small")
            << QByteArray(47, 'x').toBase64() << "right"
            << "[CryptoManager] Legacy encrypted key too small to be valid";
        QTest::newRow("not Base64") << QByteArray("%%% not base64 %%%") << "right"
                                    << "[CryptoManager] Encrypted key is not Base64 text";
        QTest::newRow("empty") << QByteArray() << "right"
                               << "[CryptoManager] Encrypted key is not Base64 text";
    }
    void refusesDamagedPrivateKeyBlobs()
    {
        QFETCH(QByteArray, encrypted);
        QFETCH(QString, passphrase);
        QFETCH(QString, expectedLine);
        SeamCryptoManager crypto;
        QTest::ignoreMessage(QtWarningMsg, expectedLine.toUtf8().constData());
        QCOMPARE(
            crypto.openPrivateKeyBlob(encrypted, passphrase, CheapIterations, LegacyIterations), QString());
        QVERIFY(!crypto.lastError().isEmpty());
    }

    // The older form (salt | IV | AES-256-CBC, 10000 iterations) built with the openssl tool.
    // It has no version byte, so a salt that starts with 0x02 looks like the current form.
    void opensOlderBlobMadeByOpenSslTool_data()
    {
        QTest::addColumn<QByteArray>("salt");
        QTest::newRow("ordinary salt") << byteRange(0x41, 16);
        QTest::newRow("salt beginning with the current version byte") << byteRange(0x02, 16);
    }
    void opensOlderBlobMadeByOpenSslTool()
    {
        QFETCH(QByteArray, salt);
        const QString passphrase = QStringLiteral("old passphrase");
        const QByteArray iv = byteRange(0x70, 16);
        const ToolResult derived = runOpenSsl(m_folder.path(),
            { "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:" + passphrase, "-kdfopt",
                "hexsalt:" + QString::fromLatin1(salt.toHex()), "-kdfopt", "iter:10000", "PBKDF2" });
        QCOMPARE(derived.exitCode, 0);
        const QByteArray keyHex = derived.output.trimmed().replace(':', QByteArray()).toLower();
        QCOMPARE(keyHex.size(), 64);
        const ToolResult encrypted = runOpenSsl(m_folder.path(),
            { "enc", "-aes-256-cbc", "-K", QString::fromLatin1(keyHex), "-iv",
                QString::fromLatin1(iv.toHex()), "-in", "alice_private.pem", "-out", "legacy.bin" });
        QCOMPARE(encrypted.exitCode, 0);
        const QByteArray blob = (salt + iv + ZirovaTest::readFileBytes(path("legacy.bin"))).toBase64();

        SeamCryptoManager crypto;
        QTest::ignoreMessage(QtDebugMsg,
            "[CryptoManager] Decrypted legacy v1 encrypted key — will re-encrypt as v2 on next save");
        QCOMPARE(crypto.openPrivateKeyBlob(blob, passphrase, CheapIterations, LegacyIterations),
            m_alice.privateKey);
        QVERIFY(crypto.openPrivateKeyBlob(
                    blob, QStringLiteral("another passphrase"), CheapIterations, LegacyIterations)
            != m_alice.privateKey);
    }

    void credentialBlobMatchesKnownVector()
    {
        SeamCryptoManager crypto;
        QCOMPARE(crypto.sealCredentials(QStringLiteral("HASHTEXT"), VectorCredentialSalt, VectorPrivateKeyPem,
                     byteRange(0x64, 12)),
            VectorCredentials);
        QString hash;
        QString salt;
        QVERIFY(crypto.decryptCredentialsFromChain(VectorCredentials, VectorPrivateKeyPem, hash, salt));
        QCOMPARE(hash, QStringLiteral("HASHTEXT"));
        QCOMPARE(salt, VectorCredentialSalt);
    }

    void credentialsRoundTripWithFreshIv()
    {
        CryptoManager crypto;
        const QString first = crypto.encryptCredentialsForChain(
            QStringLiteral("hash"), QStringLiteral("salt"), m_alice.privateKey);
        const QString second = crypto.encryptCredentialsForChain(
            QStringLiteral("hash"), QStringLiteral("salt"), m_alice.privateKey);
        QVERIFY(!first.isEmpty());
        QVERIFY(first != second);
        QString hash;
        QString salt;
        QVERIFY(crypto.decryptCredentialsFromChain(second, m_alice.privateKey, hash, salt));
        QCOMPARE(hash, QStringLiteral("hash"));
        QCOMPARE(salt, QStringLiteral("salt"));
    }

    void credentialsRefuseAnyChangedByte()
    {
        CryptoManager crypto;
        const QByteArray blob = QByteArray::fromBase64(VectorCredentials.toLatin1());
        for (qsizetype index = 0; index < blob.size(); ++index) {
            QString hash = QStringLiteral("untouched");
            QString salt = QStringLiteral("untouched");
            const QString changed = QString::fromLatin1(flipByte(blob, index).toBase64());
            QVERIFY2(!crypto.decryptCredentialsFromChain(changed, VectorPrivateKeyPem, hash, salt),
                qPrintable(QStringLiteral("byte %1").arg(index)));
            QCOMPARE(hash, QStringLiteral("untouched"));
            QCOMPARE(salt, QStringLiteral("untouched"));
        }
    }

    void credentialsRefuseBadInput_data()
    {
        const auto sealedWithVectorKey = [](const QByteArray& plaintext) {
            const QByteArray key
                = QCryptographicHash::hash(VectorPrivateKeyPem.toUtf8(), QCryptographicHash::Sha256);
            const QByteArray sealed = ZirovaCrypto::AesCipher::gcmSeal(key, byteRange(1, 12), plaintext);
            return QString::fromLatin1((QByteArray(1, 0x01) + sealed).toBase64());
        };
        QTest::addColumn<QString>("encrypted");
        QTest::addColumn<QString>("privateKeyPem");
        QTest::newRow("other private key") << VectorCredentials << m_alice.privateKey;
        QTest::newRow("no private key") << VectorCredentials << QString();
        QTest::newRow("empty") << QString() << VectorPrivateKeyPem;
        QTest::newRow("not Base64") << QStringLiteral("@@@@") << VectorPrivateKeyPem;
        QTest::newRow("header only") << QString::fromLatin1(
            QByteArray::fromBase64(VectorCredentials.toLatin1()).left(29).toBase64())
                                     << VectorPrivateKeyPem;
        QTest::newRow("unknown version") << QString::fromLatin1(
            (QByteArray(1, 0x02) + QByteArray::fromBase64(VectorCredentials.toLatin1()).mid(1)).toBase64())
                                         << VectorPrivateKeyPem;
        QTest::newRow("sealed text is not JSON") << sealedWithVectorKey("not json") << VectorPrivateKeyPem;
        QTest::newRow("JSON without salt") << sealedWithVectorKey("{\"h\":\"x\"}") << VectorPrivateKeyPem;
        QTest::newRow("JSON with numbers") << sealedWithVectorKey("{\"h\":1,\"s\":2}") << VectorPrivateKeyPem;
    }
    void credentialsRefuseBadInput()
    {
        QFETCH(QString, encrypted);
        QFETCH(QString, privateKeyPem);
        CryptoManager crypto;
        QString hash = QStringLiteral("untouched");
        QString salt = QStringLiteral("untouched");
        QVERIFY(!crypto.decryptCredentialsFromChain(encrypted, privateKeyPem, hash, salt));
        QCOMPARE(hash, QStringLiteral("untouched"));
        QCOMPARE(salt, QStringLiteral("untouched"));
        QVERIFY(!crypto.lastError().isEmpty());
    }

    void oaepCiphertextOpensWithOpenSslTool_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<QString>("keyForm");
        QTest::newRow("one byte, PEM") << QByteArray("x") << "pem";
        QTest::newRow("446 bytes, Base64 of PEM") << QByteArray(446, 'a') << "base64";
        QTest::newRow("PEM with surrounding white space") << QByteArray("ballot choice") << "padded";
    }
    void oaepCiphertextOpensWithOpenSslTool()
    {
        QFETCH(QByteArray, plaintext);
        QFETCH(QString, keyForm);
        QString key = m_alice.publicKey;
        if (keyForm == QLatin1String("base64")) {
            key = QString::fromLatin1(m_alice.publicKey.toUtf8().toBase64());
        } else if (keyForm == QLatin1String("padded")) {
            key = QStringLiteral("\n  ") + m_alice.publicKey + QStringLiteral("  \n");
        }
        CryptoManager crypto;
        const QString ciphertext = crypto.encryptForPublicKey(plaintext, key);
        QVERIFY(!ciphertext.isEmpty());
        QVERIFY(ZirovaTest::writeFileBytes(path("oaep.bin"), QByteArray::fromBase64(ciphertext.toLatin1())));
        const ToolResult opened = runOpenSsl(m_folder.path(),
            { "pkeyutl", "-decrypt", "-inkey", "alice_private.pem", "-in", "oaep.bin", "-out", "oaep.out",
                "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                "rsa_mgf1_md:sha256" });
        QCOMPARE(opened.exitCode, 0);
        QCOMPARE(ZirovaTest::readFileBytes(path("oaep.out")), plaintext);
    }

    void decryptsOaepCiphertextOfOpenSslTool()
    {
        QVERIFY(ZirovaTest::writeFileBytes(path("secret.txt"), "a short secret"));
        const ToolResult sealed = runOpenSsl(m_folder.path(),
            { "pkeyutl", "-encrypt", "-pubin", "-inkey", "alice_public.pem", "-in", "secret.txt", "-out",
                "secret.bin", "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                "-pkeyopt", "rsa_mgf1_md:sha256" });
        QCOMPARE(sealed.exitCode, 0);
        const QString ciphertext
            = QString::fromLatin1(ZirovaTest::readFileBytes(path("secret.bin")).toBase64());
        CryptoManager crypto;
        QCOMPARE(crypto.decryptWithPrivateKey(ciphertext, m_alice.privateKey), QByteArray("a short secret"));
        QCOMPARE(crypto.decryptWithPrivateKey(ciphertext, m_bob.privateKey), QByteArray());
        QCOMPARE(crypto.decryptWithPrivateKey(ciphertext.left(100), m_alice.privateKey), QByteArray());
        QCOMPARE(
            crypto.decryptWithPrivateKey(QStringLiteral("not base64 !"), m_alice.privateKey), QByteArray());
    }

    void oaepRefusesWhatItCannotEncrypt_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expectedWarning");
        QTest::newRow("447 bytes") << QByteArray(447, 'a') << m_alice.publicKey
                                   << "[CryptoManager] RSA-OAEP envelope encryption failed";
        QTest::newRow("empty plaintext") << QByteArray() << m_alice.publicKey << QString();
        QTest::newRow("empty key") << QByteArray("x") << QString() << QString();
        QTest::newRow("unreadable key") << QByteArray("x") << QStringLiteral("bm90IGEga2V5")
                                        << "[CryptoManager] Encryption: the public key could not be read";
    }
    void oaepRefusesWhatItCannotEncrypt()
    {
        QFETCH(QByteArray, plaintext);
        QFETCH(QString, key);
        QFETCH(QString, expectedWarning);
        CryptoManager crypto;
        if (!expectedWarning.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, expectedWarning.toUtf8().constData());
        }
        QCOMPARE(crypto.encryptForPublicKey(plaintext, key), QString());
        QVERIFY(!crypto.lastError().isEmpty());
    }

    void envelopeIsFreshEachTimeAndOpensOnlyForItsKey_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::newRow("one byte") << QByteArray("z");
        QByteArray large(1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < large.size(); ++i) {
            large[i] = char(i * 31 + 7);
        }
        QTest::newRow("one MiB, every byte value") << large;
    }
    void envelopeIsFreshEachTimeAndOpensOnlyForItsKey()
    {
        QFETCH(QByteArray, plaintext);
        CryptoManager crypto;
        const QString first = crypto.encryptEnvelopeForPublicKey(plaintext, m_alice.publicKey);
        const QString second = crypto.encryptEnvelopeForPublicKey(
            plaintext, QString::fromLatin1(m_alice.publicKey.toUtf8().toBase64()));
        QVERIFY(first.startsWith(QLatin1String("ZNE1:")));
        QVERIFY(second.startsWith(QLatin1String("ZNE1:")));
        QVERIFY(first != second);
        QCOMPARE(crypto.decryptEnvelopeWithPrivateKey(first, m_alice.privateKey), plaintext);
        QCOMPARE(crypto.decryptEnvelopeWithPrivateKey(second, m_alice.privateKey), plaintext);
        QCOMPARE(crypto.decryptEnvelopeWithPrivateKey(first, m_bob.privateKey), QByteArray());
    }

    void envelopeRefusesDamagedInput_data()
    {
        CryptoManager crypto;
        const QString good = crypto.encryptEnvelopeForPublicKey("sealed content", m_alice.publicKey);
        const QByteArray payload = QByteArray::fromBase64(good.mid(5).toLatin1());
        const auto envelope = [](const QByteArray& bytes) {
            return QStringLiteral("ZNE1:") + QString::fromLatin1(bytes.toBase64());
        };
        QByteArray oversizedLength = payload;
        oversizedLength[0] = char(0xff);
        oversizedLength[1] = char(0xff);
        QByteArray zeroLength = payload;
        zeroLength[0] = 0;
        zeroLength[1] = 0;

        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("prefix only") << QStringLiteral("ZNE1:");
        QTest::newRow("other prefix") << QStringLiteral("ZNE2:") + good.mid(5);
        QTest::newRow("not Base64") << QStringLiteral("ZNE1:@@@@");
        QTest::newRow("one byte") << envelope("\x01");
        QTest::newRow("wrapped key longer than the envelope") << envelope(oversizedLength);
        QTest::newRow("no wrapped key") << envelope(zeroLength);
        QTest::newRow("cut inside the wrapped key") << envelope(payload.left(300));
        QTest::newRow("header without content") << envelope(payload.left(2 + 512 + 28));
        QTest::newRow("changed wrapped key") << envelope(flipByte(payload, 40));
        QTest::newRow("changed IV") << envelope(flipByte(payload, 2 + 512 + 3));
        QTest::newRow("changed tag") << envelope(flipByte(payload, 2 + 512 + 12 + 3));
        QTest::newRow("changed content") << envelope(flipByte(payload, payload.size() - 1));
    }
    void envelopeRefusesDamagedInput()
    {
        QFETCH(QString, text);
        CryptoManager crypto;
        QCOMPARE(crypto.decryptEnvelopeWithPrivateKey(text, m_alice.privateKey), QByteArray());
        QVERIFY(!crypto.lastError().isEmpty());
    }

    void envelopeRefusesUnusableInput()
    {
        CryptoManager crypto;
        QCOMPARE(crypto.encryptEnvelopeForPublicKey(QByteArray(), m_alice.publicKey), QString());
        QCOMPARE(crypto.encryptEnvelopeForPublicKey("x", QString()), QString());
        QTest::ignoreMessage(QtWarningMsg, "[CryptoManager] Encryption: the public key could not be read");
        QCOMPARE(crypto.encryptEnvelopeForPublicKey("x", QStringLiteral("garbage")), QString());
        const QString sealed = crypto.encryptEnvelopeForPublicKey("x", m_alice.publicKey);
        QCOMPARE(crypto.decryptEnvelopeWithPrivateKey(sealed, QStringLiteral("garbage")), QByteArray());
    }

    // The one test that really generates an RSA-4096 key.
    void generatesUsableKeyPair()
    {
        CryptoManager crypto;
        QSignalSpy generated(&crypto, &CryptoManager::keyPairGenerated);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const KeyPair pair = crypto.generateKeyPair();

        QVERIFY(pair.isValid());
        QCOMPARE(pair.publicKey.size(), 800);
        QVERIFY(pair.publicKey.startsWith(QLatin1String("-----BEGIN PUBLIC KEY-----\n")));
        QVERIFY(pair.privateKey.startsWith(QLatin1String("-----BEGIN PRIVATE KEY-----\n")));
        QCOMPARE(pair.keyId.size(), 36);
        QVERIFY(!QUuid::fromString(pair.keyId).isNull());
        QCOMPARE(pair.createdAt.timeSpec(), Qt::UTC);
        QVERIFY(pair.createdAt >= before.addMSecs(-1));
        QVERIFY(crypto.validateKeyPair(pair));
        QCOMPARE(crypto.derivePublicKeyFromPrivate(pair.privateKey), pair.publicKey);
        QCOMPARE(generated.count(), 1);
        QCOMPARE(generated.at(0).at(0).toString(), pair.keyId);

        QVERIFY(ZirovaTest::writeFileBytes(path("generated_private.pem"), pair.privateKey.toUtf8()));
        const ToolResult checked
            = runOpenSsl(m_folder.path(), { "pkey", "-in", "generated_private.pem", "-noout", "-text_pub" });
        QCOMPARE(checked.exitCode, 0);
        QVERIFY2(checked.output.contains("(4096 bit)"), checked.output.constData());
    }

    void validatesKeyPairs_data()
    {
        QTest::addColumn<KeyPair>("pair");
        QTest::addColumn<bool>("valid");
        QTest::newRow("matching pair") << m_alice << true;
        QTest::newRow("another's public key")
            << altered(m_alice, [this](KeyPair& p) { p.publicKey = m_bob.publicKey; }) << false;
        QTest::newRow("no key id") << altered(m_alice, [](KeyPair& p) { p.keyId.clear(); }) << false;
        QTest::newRow("invalid creation time")
            << altered(m_alice, [](KeyPair& p) { p.createdAt = QDateTime(); }) << false;
        QTest::newRow("public key unreadable")
            << altered(m_alice, [](KeyPair& p) { p.publicKey = QStringLiteral("x"); }) << false;
        QTest::newRow("private key unreadable")
            << altered(m_alice, [](KeyPair& p) { p.privateKey = QStringLiteral("x"); }) << false;
        QTest::newRow("two public keys")
            << altered(m_alice, [](KeyPair& p) { p.privateKey = p.publicKey; }) << false;
    }
    void validatesKeyPairs()
    {
        QFETCH(KeyPair, pair);
        QFETCH(bool, valid);
        CryptoManager crypto;
        QCOMPARE(crypto.validateKeyPair(pair), valid);
    }

    void derivesPublicKeyFromPrivate()
    {
        CryptoManager crypto;
        QCOMPARE(crypto.derivePublicKeyFromPrivate(m_alice.privateKey), m_alice.publicKey);
        QCOMPARE(crypto.derivePublicKeyFromPrivate(QStringLiteral("not a key")), QString());
        QCOMPARE(crypto.derivePublicKeyFromPrivate(m_alice.publicKey), QString());
    }

    // Public keys are read by a quicker path than OpenSSL's generic decoder; whatever the text,
    // the key read must be the one that decoder reads, and a text it refuses stays refused.
    void readsPublicKeysAsTheGenericDecoderDoes_data()
    {
        QTest::addColumn<QByteArray>("pem");
        const auto tool = [this](const QStringList& arguments, const QString& output) {
            const ToolResult result = runOpenSsl(m_folder.path(), arguments);
            return result.exitCode == 0 ? ZirovaTest::readFileBytes(path(output)) : QByteArray();
        };
        const QByteArray alice = m_alice.publicKey.toUtf8();
        const QByteArray pss = tool({ "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048",
                                        "-out", "pss.pem" },
            "pss.pem");
        const QByteArray pssPublic = tool({ "pkey", "-in", "pss.pem", "-pubout", "-out", "pss_public.pem" }, "pss_public.pem");
        const QByteArray ecPublic = tool({ "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                             "-out", "ec.pem" },
                                        "ec.pem")
                                        .isEmpty()
            ? QByteArray()
            : tool({ "pkey", "-in", "ec.pem", "-pubout", "-out", "ec_public.pem" }, "ec_public.pem");
        const QByteArray pkcs1 = tool(
            { "rsa", "-in", "alice_private.pem", "-RSAPublicKey_out", "-out", "alice_pkcs1.pem" }, "alice_pkcs1.pem");
        QVERIFY(!pssPublic.isEmpty() && !ecPublic.isEmpty() && !pkcs1.isEmpty());
        QByteArray body = alice;
        body.replace("-----BEGIN PUBLIC KEY-----", "").replace("-----END PUBLIC KEY-----", "");
        const QByteArray der = QByteArray::fromBase64(body.simplified().replace(' ', ""));
        const auto armoured = [](const QByteArray& bytes) {
            return "-----BEGIN PUBLIC KEY-----\n" + bytes.toBase64() + "\n-----END PUBLIC KEY-----\n";
        };

        QTest::newRow("RSA-4096") << alice;
        QTest::newRow("lines before the key") << "a note\n\n" + alice;
        QTest::newRow("another block before the key") << pkcs1 + alice;
        QTest::newRow("PEM header lines") << QByteArray(alice).replace(
            "-----BEGIN PUBLIC KEY-----\n", "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n\n");
        QTest::newRow("bytes after the key structure") << armoured(der + QByteArray("\x05\x00", 2));
        QTest::newRow("key structure cut short") << armoured(der.left(der.size() - 8));
        QTest::newRow("RSA-PSS") << pssPublic;
        QTest::newRow("EC P-256") << ecPublic;
        QTest::newRow("PKCS#1 block only") << pkcs1;
        QTest::newRow("armour without a body") << QByteArray("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n");
        QTest::newRow("not a key") << QByteArray("hello");
    }
    void readsPublicKeysAsTheGenericDecoderDoes()
    {
        QFETCH(QByteArray, pem);
        BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        EVP_PKEY* generic = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        const ZirovaCrypto::OpenSsl::SharedKey read = ZirovaCrypto::OpenSsl::readPublicKey(pem);
        QCOMPARE(bool(read), generic != nullptr);
        if (generic) {
            QCOMPARE(QByteArray(EVP_PKEY_get0_type_name(read.get())), QByteArray(EVP_PKEY_get0_type_name(generic)));
            QCOMPARE(EVP_PKEY_eq(read.get(), generic), 1);
            QCOMPARE(ZirovaCrypto::OpenSsl::isUsableRsaKey(read.get()), ZirovaCrypto::OpenSsl::isUsableRsaKey(generic));
        }
        EVP_PKEY_free(generic);
    }

    // A passphrase-protected PEM must be refused, never answered with a terminal prompt.
    void refusesEncryptedPemWithoutPrompting()
    {
        const ToolResult protectedKey = runOpenSsl(m_folder.path(),
            { "pkey", "-in", "alice_private.pem", "-aes256", "-passout", "pass:secret", "-out",
                "protected.pem" });
        QCOMPARE(protectedKey.exitCode, 0);
        KeyPair pair = m_alice;
        pair.privateKey = QString::fromUtf8(ZirovaTest::readFileBytes(path("protected.pem")));
        QVERIFY(pair.privateKey.contains(QLatin1String("ENCRYPTED")));
        CryptoManager crypto;
        QCOMPARE(crypto.derivePublicKeyFromPrivate(pair.privateKey), QString());
        QVERIFY(!crypto.validateKeyPair(pair));
    }

    void fingerprintsPublicKeys()
    {
        const ToolResult der = runOpenSsl(m_folder.path(),
            { "pkey", "-pubin", "-in", "alice_public.pem", "-outform", "DER", "-out", "alice_public.der" });
        QCOMPARE(der.exitCode, 0);
        const QString derFingerprint = QString::fromLatin1(QCryptographicHash::hash(
            ZirovaTest::readFileBytes(path("alice_public.der")), QCryptographicHash::Sha256)
                                                               .toHex());

        CryptoManager crypto;
        QCOMPARE(CryptoManager::derKeyFingerprint(m_alice.publicKey), derFingerprint);
        QCOMPARE(crypto.getPublicKeyFingerprint(m_alice.publicKey),
            QString::fromLatin1(
                QCryptographicHash::hash(m_alice.publicKey.toUtf8(), QCryptographicHash::Sha256)
                    .toHex()
                    .left(16)));

        QString reshaped = m_alice.publicKey;
        reshaped.replace(QLatin1String("\n"), QLatin1String("  \r\n\r\n"));
        reshaped.prepend(QStringLiteral("\n-----extra marker line-----\n"));
        QCOMPARE(CryptoManager::derKeyFingerprint(reshaped), derFingerprint);
        QVERIFY(
            crypto.getPublicKeyFingerprint(reshaped) != crypto.getPublicKeyFingerprint(m_alice.publicKey));

        const QString markersOnly = QStringLiteral("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n");
        QCOMPARE(CryptoManager::derKeyFingerprint(markersOnly), crypto.sha256Hash(markersOnly));
    }

    // Failures are logged, but never with key material or passphrases in the line.
    void failuresNeverLogSecrets()
    {
        SeamCryptoManager crypto;
        const QString passphrase = QStringLiteral("do-not-log-this-passphrase");
        KeyPair broken = m_alice;
        broken.privateKey.chop(40);
        {
            LogCapture capture;
            crypto.signString(QStringLiteral("text"), broken);
            crypto.openPrivateKeyBlob(QByteArray::fromBase64(VectorKeyBlob).left(45).toBase64(), passphrase,
                CheapIterations, LegacyIterations);
            const QByteArray sealed = crypto.sealPrivateKeyBlob(m_alice.privateKey, QStringLiteral("other"),
                byteRange(0, 16), byteRange(0, 12), CheapIterations);
            crypto.openPrivateKeyBlob(sealed, passphrase, CheapIterations, LegacyIterations);
            crypto.decryptEnvelopeWithPrivateKey(QStringLiteral("ZNE1:AAAA"), m_alice.privateKey);
            crypto.encryptForPublicKey(QByteArray(500, 's'), m_alice.publicKey);
            const QStringList lines = capture.lines();
            QVERIFY(!lines.isEmpty());
            for (const QString& line : lines) {
                QVERIFY2(!line.contains(passphrase), qPrintable(line));
                QVERIFY2(!line.contains(QLatin1String("PRIVATE KEY")), qPrintable(line));
                QVERIFY2(!line.contains(m_alice.privateKey.mid(40, 32)), qPrintable(line));
            }
        }
        QVERIFY(crypto.lastError().indexOf(passphrase) < 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestCryptoManager)
#include "tst_cryptomanager.moc"
