/*
 * Runs the encrypted settings store in temporary directories and checks what survives restarts,
 * damage, lost keys and overlapping threads. Within a test, successive SecureSettingsManager
 * objects stand for successive starts of the application: they share only the file on disk and the
 * kept key. Values enter through setSecureValue or setSecureJson, reach the file at sync() or
 * destruction, and are then read by a second store or opened by DocumentedCipher, which implements
 * the format separately. A store whose key was never set up works on the plain QSettings store
 * instead. Two tests start this executable again as a child process.
 */
#include "core/datapathmanager.h"
#include "core/installationidentity.h"
#include "core/securesettingsmanager.h"
#include "keystorehold.h"
#include "memorykeystore.h"
#include "platform/filekeystore.h"
#include "platform/platformkeystore.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Turns a run of this executable into a child start: the variable holds the path of the result
// file, and keyStatusAcrossTwoProcessStarts takes its child branch when it is not empty.
const char* const s_childResultVariable = "ZIROVA_SETTINGS_CHILD_RESULT";

using KeyStoreState = MemoryKeyStore::State;

// What callers store, one of each kind, with values that JSON alone would not keep exactly.
QList<QPair<QString, QVariant>> sampleValues()
{
    // (1 << 60) + 1 needs 61 bits, so a trip through a double, which holds 53, would drop the
    // final 1, and the largest quint64 does not fit a qint64 either. The byte array states its
    // length, 11, because a C string would end at the leading zero byte.
    return {
        { "username", QString("visible-secret-text") },
        { "remember", true },
        { "port", 54321 },
        { "bigNumber", QVariant::fromValue(qint64((qint64(1) << 60) + 1)) },
        { "unsignedMaximum", QVariant::fromValue(std::numeric_limits<quint64>::max()) },
        { "ratio", 2.5 },
        { "rawBytes", QByteArray("\x00\xff\xfe binary\x80", 11) },
        { "blocked_users", QStringList { "alice", "bob" } },
        { "overlay",
            QVariantMap { { "enabled", true }, { "peers", QVariantList { "a", "b" } }, { "port", 9001 } } },
        { "config", QJsonObject { { "listen", QJsonArray { "tcp://[::]:0" } } } },
        { "users/alice/userId", QString("0123456789abcdef") },
    };
}

// Returns a description of each sample that differs, so an empty list means that all matched. It
// gives text back instead of asserting because a child process passes the list on in its result
// file.
QStringList mismatchingValues(SecureSettingsManager& store)
{
    QStringList mismatches;
    for (const auto& [key, expected] : sampleValues()) {
        const QVariant actual = store.getSecureValue(key);
        // QVariant compares numbers of different types by value, so an int that came back as a
        // qint64 or a double would pass without the second condition.
        if (actual != expected || actual.metaType() != expected.metaType()) {
            mismatches << key + " (" + actual.typeName() + ": " + actual.toString() + ")";
        }
    }
    return mismatches;
}

// Text that is not a JSON object gives an empty object, so the caller's check of a member fails
// rather than the reading.
QJsonObject fileObject(const QString& path)
{
    return QJsonDocument::fromJson(ZirovaTest::readFileBytes(path)).object();
}

// The file's cipher written here from its description, with other code than the store's (Qt's
// PBKDF2 and HMAC): PBKDF2-HMAC-SHA256 of the master key gives 64 bytes, the AES-256 key and then
// the MAC key; an entry is Base64 of IV, AES-256-CBC ciphertext and HMAC-SHA256 over the entry's
// name, a zero byte, IV and ciphertext. Files that the store writes must open with it, and files
// made with it (as earlier versions wrote them) must open in the store.
class DocumentedCipher
{
public:
    DocumentedCipher(const QByteArray& masterKey, const QByteArray& salt, int iterations)
    {
        const QByteArray keys
            = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, masterKey, salt, iterations, 64);
        m_aesKey = keys.left(32);
        m_macKey = keys.mid(32);
    }

    // A MAC over fixed text, which tells whether a master key and salt belong to a file without
    // opening an entry. Label, zero byte and text follow the pattern of an entry's MAC input, with
    // "key-check" in the place of the name.
    QByteArray keyCheck() const { return mac(QByteArray("key-check") + '\0' + "ZirovaNet secure settings"); }

    // The name goes into the MAC but not into the output, so a sealed value opens only under the
    // name it was made for. Callers pass the full member name, "encrypted_" included.
    QByteArray seal(const QString& name, const QByteArray& plaintext) const
    {
        QByteArray iv(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), int(iv.size()));
        const QByteArray body = iv + cipher(true, iv, plaintext);
        return (body + mac(name.toUtf8() + '\0' + body)).toBase64();
    }

    std::optional<QByteArray> open(const QString& name, const QString& text) const
    {
        const QByteArray sealed = QByteArray::fromBase64(text.toLatin1());
        // The shortest possible entry is 16 bytes of IV, one 16-byte block (padding makes a block
        // even of empty plaintext) and 32 bytes of MAC, 64 in all. The check also keeps the cuts
        // below within the data.
        if (sealed.size() < 64) {
            return std::nullopt;
        }
        const QByteArray body = sealed.left(sealed.size() - 32);
        // The MAC is compared before anything is decrypted, so a wrong key, a changed byte or
        // another entry's name ends here as nullopt and not as garbled plaintext.
        if (mac(name.toUtf8() + '\0' + body) != sealed.right(32)) {
            return std::nullopt;
        }
        return cipher(false, body.left(16), body.mid(16));
    }

private:
    QByteArray mac(const QByteArray& message) const
    {
        return QMessageAuthenticationCode::hash(message, m_macKey, QCryptographicHash::Sha256);
    }

    // Works in both directions with OpenSSL's default padding. A failing OpenSSL call gives an
    // empty array, which openedEntry then reads as an empty object.
    QByteArray cipher(bool encrypt, const QByteArray& iv, const QByteArray& input) const
    {
        // The deleter frees the context on the early return as well as on the normal one.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
            EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        // Padding adds 1 to 16 bytes, so 32 bytes of input become 48 when encrypting. The spare
        // block covers that, and the resize at the end cuts the buffer to what was written.
        QByteArray output(input.size() + 16, '\0');
        int length = 0;
        int finalLength = 0;
        const auto* key = reinterpret_cast<const unsigned char*>(m_aesKey.constData());
        const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.constData());
        auto* out = reinterpret_cast<unsigned char*>(output.data());
        const auto* in = reinterpret_cast<const unsigned char*>(input.constData());
        // The || operators keep the three calls in order and stop at the first failure. The last
        // call writes its block behind the first part, so it needs the length that the update has
        // just set.
        if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, ivBytes, encrypt ? 1 : 0) != 1
            || EVP_CipherUpdate(context.get(), out, &length, in, int(input.size())) != 1
            || EVP_CipherFinal_ex(context.get(), out + length, &finalLength) != 1) {
            return {};
        }
        output.resize(length + finalLength);
        return output;
    }

    QByteArray m_aesKey;
    QByteArray m_macKey;
};

// Salt and iteration count come from the file itself, so the derived keys match whatever the store
// used when it wrote that file; only the master key has to be supplied.
DocumentedCipher cipherOfFile(const QJsonObject& root, const QByteArray& masterKey)
{
    return DocumentedCipher(masterKey, QByteArray::fromBase64(root.value("kdfSalt").toString().toLatin1()),
        root.value("kdfIterations").toInt());
}

// An entry's sealed JSON {"timestamp", "type", "value"}, opened with the documented cipher.
QJsonObject openedEntry(const DocumentedCipher& cipher, const QJsonObject& data, const QString& name)
{
    // A missing member reads as empty text, which is shorter than 64 bytes, so it gives an empty
    // object just as an entry with a wrong MAC does.
    const std::optional<QByteArray> plaintext = cipher.open(name, data.value(name).toString());
    return plaintext ? QJsonDocument::fromJson(*plaintext).object() : QJsonObject();
}

} // namespace

class TestSecureSettingsManager : public QObject
{
    Q_OBJECT

private:
    // Handed to DataPathManager::createInstance as the owner of the path registry. The child
    // branch of keyStatusAcrossTwoProcessStarts resets it to get rid of the temporary path set in
    // init().
    std::unique_ptr<QObject> m_registryOwner;
    std::unique_ptr<QTemporaryDir> m_directory;
    // Shared with each MemoryKeyStore the factory makes, so the key outlives a single store. Tests
    // reach in between two starts to swap the key or to make reads or writes fail.
    std::shared_ptr<KeyStoreState> m_keyState;

    void useMemoryKeyStore()
    {
        // The lambda keeps this shared_ptr and not the test object, so a factory stays tied to the
        // state it was made with even when init() puts a new one in m_keyState.
        std::shared_ptr<KeyStoreState> state = m_keyState;
        SecureSettingsManager::setKeyStoreFactory(
            [state](const QString&) { return std::make_unique<MemoryKeyStore>(state); });
    }

    QString settingsPath() const { return m_directory->filePath("secure_settings.json"); }

    // The end of the name varies, hence the pattern. The list holds bare file names, so callers
    // pass them through m_directory->filePath() before reading.
    QStringList setAsideFiles() const
    {
        return QDir(m_directory->path()).entryList({ "secure_settings.json.unreadable-*" }, QDir::Files);
    }

    // A store with its key and two values on disk.
    void prepareStoredValues()
    {
        // The store is destroyed when this function returns, so a test can then change the file or
        // the key as if the application were closed, with no live object left to write over it.
        SecureSettingsManager store;
        QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::NewKeyGenerated));
        store.setSecureValue("a", "alpha");
        store.setSecureValue("b", "beta");
        store.sync();
    }

    // One start of the application, as a child process that shares this test's home (or has
    // one of its own: another installation on the same machine); what it found at the start of
    // keyStatusAcrossTwoProcessStarts.
    QJsonObject startOf(const QString& name, bool sameInstallation)
    {
        const QString resultFile = m_directory->filePath(name + QStringLiteral(".json"));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (sameInstallation) {
            environment.insert("ZIROVA_TEST_SHARED_ENVIRONMENT", "1");
        } else {
            // This process may itself have inherited the variable, so it is taken out explicitly;
            // leaving it in would let the "other" installation share the home.
            environment.remove("ZIROVA_TEST_SHARED_ENVIRONMENT");
        }
        environment.insert(s_childResultVariable, resultFile);
        child.setProcessEnvironment(environment);
        // The argument limits the child to one test function. Without it the child would run the
        // whole suite, including the test that starts further children.
        child.start(QCoreApplication::applicationFilePath(), { "keyStatusAcrossTwoProcessStarts" });
        // A Qt Test program exits with the number of failed tests, so a failed check inside the
        // child counts as a failed start too. Callers see an empty object in that case, as they do
        // when the minute runs out.
        if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit
            || child.exitCode() != 0) {
            qWarning() << "The child start" << name << "failed:" << child.readAllStandardOutput();
            return {};
        }
        return QJsonDocument::fromJson(ZirovaTest::readFileBytes(resultFile)).object();
    }
    QJsonObject startOfThisInstallation(const QString& name) { return startOf(name, true); }

    // The plain store lies outside the temporary directory, so its values would otherwise carry
    // over from one test or data row to the next.
    static void clearPlainStore()
    {
        QSettings plain("ZirovaNet", "UserSettings");
        plain.clear();
        plain.sync();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName("ZirovaNet");
        QCoreApplication::setApplicationName("ZirovaNet");
        m_registryOwner = std::make_unique<QObject>();
        // This runs once, before the first init(), which already asks DataPathManager for its
        // instance.
        DataPathManager::createInstance(m_registryOwner.get());
    }

    void init()
    {
        // Assigning the new directory deletes the previous one with its settings and key file, so
        // each data row starts without either.
        m_directory = std::make_unique<QTemporaryDir>();
        QVERIFY(m_directory->isValid());
        // This comes before a test creates its store, so that secure_settings.json and a key file
        // land in the temporary directory and not in the user's data.
        DataPathManager::instance()->setOverride(DataPathManager::SecureSettings, m_directory->path());
        m_keyState = std::make_shared<KeyStoreState>();
        useMemoryKeyStore();
        clearPlainStore();
    }

    // An empty factory brings back the default, which keeps the key in the file .secure_key next
    // to the settings. Some tests make the same call themselves to get that key file.
    void cleanup() { SecureSettingsManager::setKeyStoreFactory({}); }

    void withoutKeyValuesAreTextInThePlainStore_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("bool") << QVariant(true) << "true";
        QTest::newRow("int") << QVariant(42) << "42";
        QTest::newRow("double") << QVariant(2.5) << "2.5";
        QTest::newRow("bytes as UTF-8") << QVariant(QByteArray("caf\xc3\xa9")) << QString::fromUtf8("café");
        QTest::newRow("text") << QVariant(QString("plain")) << "plain";
        QTest::newRow("null") << QVariant() << "";
        // No text form: lost in this degraded mode, as documented.
        QTest::newRow("string list") << QVariant(QStringList { "a", "b" }) << "";
    }
    void withoutKeyValuesAreTextInThePlainStore()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        // Nothing here calls initializeUserSecurity(), so the status stays NoKey and the calls
        // below work on QSettings.
        SecureSettingsManager store;
        QCOMPARE(store.keyStatus(), int(SecureSettingsManager::NoKey));
        QVERIFY(!store.hasActiveKey());
        store.setSecureValue("k", value);

        // Written at once, without sync(), and readable by any other reader of the store.
        QSettings plain("ZirovaNet", "UserSettings");
        QVERIFY(plain.fileName().endsWith("/ZirovaNet/UserSettings.conf"));
        QCOMPARE(plain.value("k").toString(), text);
        const QVariant read = store.getSecureValue("k");
        // The original type is lost on this path: true goes in as a bool and comes back as the
        // text "true".
        QCOMPARE(read.metaType(), QMetaType::fromType<QString>());
        QCOMPARE(read.toString(), text);
        QVERIFY(store.containsSecureKey("k"));
        QVERIFY(store.getAllSecureKeys().contains("k"));
        QVERIFY(!QFile::exists(settingsPath()));

        store.removeSecureKey("k");
        QVERIFY(!store.containsSecureKey("k"));
        // Even the default is returned as text here, 7 as "7". Without a default an absent key
        // gives an invalid QVariant, which is how callers tell it from a stored empty text.
        QCOMPARE(store.getSecureValue("k", 7), QVariant(QString("7")));
        QVERIFY(!store.getSecureValue("k").isValid());
    }

    void plainStoreFileHoldsBoolAsTrue()
    {
        SecureSettingsManager store;
        store.setSecureValue("flag", true);
        // The raw file is read because a value fetched through QSettings would not show how it is
        // spelled on disk.
        const QString text
            = QString::fromUtf8(ZirovaTest::readFileBytes(QSettings("ZirovaNet", "UserSettings").fileName()));
        QVERIFY2(text.contains("flag=true"), qPrintable(text));
    }

    void valuesSurviveARestartWithTheirTypes()
    {
        // With the default factory the key has to survive the restart too: the first store writes
        // it to .secure_key and the second must find it there.
        SecureSettingsManager::setKeyStoreFactory({});
        {
            SecureSettingsManager store;
            QSignalSpy statusChanges(&store, &SecureSettingsManager::keyStatusChanged);
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::NewKeyGenerated));
            QCOMPARE(statusChanges.size(), 1);
            QCOMPARE(statusChanges.at(0).at(0).toInt(), int(SecureSettingsManager::NewKeyGenerated));
            QVERIFY(store.hasActiveKey());
            QVERIFY(store.isUserKeyLoaded());
            QCOMPARE(store.encryptionMode(), 1);
            for (const auto& [key, value] : sampleValues()) {
                store.setSecureValue(key, value);
            }
            QVERIFY(mismatchingValues(store).isEmpty());
            store.sync();
        }
        QVERIFY(QFile::exists(m_directory->filePath(".secure_key")));

        SecureSettingsManager reopened;
        QCOMPARE(reopened.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
        // Comparing with an empty list, where the check above uses isEmpty(), makes a failure more
        // telling: the list's text names keys and types.
        QCOMPARE(mismatchingValues(reopened), QStringList());
        QCOMPARE(reopened.getSecureValue("absent", "fallback"), QVariant("fallback"));
        QVERIFY(!reopened.getSecureValue("absent").isValid());
    }

    void fileHoldsOnlyEncryptedEntries()
    {
        SecureSettingsManager store;
        store.initializeUserSecurity();
        for (const auto& [key, value] : sampleValues()) {
            store.setSecureValue(key, value);
        }
        store.sync();
        QCOMPARE(store.getSecureSettingsPath(), settingsPath());

        const QByteArray raw = ZirovaTest::readFileBytes(settingsPath());
        QVERIFY(!raw.contains("visible-secret-text"));
        QVERIFY(!raw.contains("0123456789abcdef"));
        // Entries are stored as Base64, so a value that was only encoded and not encrypted would
        // slip past the two searches above.
        QVERIFY(!raw.contains(QByteArray("visible-secret-text").toBase64()));
        const QJsonObject root = fileObject(settingsPath());
        QCOMPARE(root.value("deviceId").toString(), store.getDeviceId());
        const QJsonObject data = root.value("data").toObject();
        QCOMPARE(data.size(), int(sampleValues().size()));
        for (auto it = data.begin(); it != data.end(); ++it) {
            QVERIFY2(it.key().startsWith("encrypted_"), qPrintable(it.key()));
            QVERIFY(it.value().isString());
        }
        // A slash in a key does not nest anything: "users/alice/userId" is one flat member name
        // behind the prefix.
        QVERIFY(data.contains("encrypted_users/alice/userId"));
        // The mask keeps just the read bits of group and others, and none of them may be set.
        QCOMPARE(
            QFile::permissions(settingsPath()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        QStringList expectedKeys;
        for (const auto& sample : sampleValues()) {
            expectedKeys << sample.first;
        }
        // The store lists its keys sorted and without the "encrypted_" prefix, while
        // sampleValues() has them in another order.
        expectedKeys.sort();
        QCOMPARE(store.getAllSecureKeys(), expectedKeys);
    }

    void fileFollowsTheDocumentedFormat()
    {
        // Quotes, a backslash, a line break and a non-ASCII letter must be escaped as a JSON
        // member name, while the MAC covers the unescaped name in UTF-8. A store that mixed up the
        // two forms would write an entry that does not open here.
        const QString oddKey = QStringLiteral("odd \"name\" \\ \u00e9\n");
        const QByteArray list = "[{\"peerId\":\"a\",\"username\":\"\\u00fc \\\"q\\\"\"},{\"peerId\":\"b\"}]";
        SecureSettingsManager store;
        store.initializeUserSecurity();
        for (const auto& [key, value] : sampleValues()) {
            store.setSecureValue(key, value);
        }
        store.setSecureValue(oddKey, "odd value");
        store.setSecureJson("manualPeers", list);
        store.sync();

        const QJsonObject root = fileObject(settingsPath());
        QCOMPARE(root.value("version").toInt(), 1);
        QCOMPARE(root.value("kdf").toString(), QString("PBKDF2-HMAC-SHA256"));
        // The master key is taken straight from the memory key store; everything else the cipher
        // needs stands in the file.
        const DocumentedCipher cipher = cipherOfFile(root, m_keyState->key);
        QCOMPARE(QByteArray::fromBase64(root.value("keyCheck").toString().toLatin1()), cipher.keyCheck());
        const QJsonObject data = root.value("data").toObject();
        // The two extra entries are oddKey and manualPeers.
        QCOMPARE(data.size(), int(sampleValues().size()) + 2);
        for (auto it = data.begin(); it != data.end(); ++it) {
            const QJsonObject entry = openedEntry(cipher, data, it.key());
            QVERIFY2(entry.contains("value") && entry.contains("type") && entry.contains("timestamp"),
                qPrintable(it.key()));
        }
        const QJsonObject peers = openedEntry(cipher, data, "encrypted_manualPeers");
        QCOMPARE(peers.value("type").toString(), QString("QJsonArray"));
        QCOMPARE(peers.value("value").toArray(), QJsonDocument::fromJson(list).array());
        QCOMPARE(openedEntry(cipher, data, "encrypted_" + oddKey).value("value").toString(), QString("odd value"));
        QCOMPARE(openedEntry(cipher, data, "encrypted_port").value("type").toString(), QString("int"));
    }

    // Large values are sealed by two threads; the entry must be the same as one thread makes,
    // also when every pool thread is busy and the work cannot be handed over.
    void largeValuesAreSealedLikeSmallOnes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("poolBusy");
        // The size counts the letters alone. Brackets and quotes add four characters, so 131072
        // gives a text of 131076 bytes, and the sealed entry adds its type and timestamp to that.
        for (const int size : { 1000, 131000, 131072, 131200, 147456, (1 << 20) + 7 }) {
            QTest::addRow("%d bytes", size) << size << false;
        }
        QTest::newRow("pool busy") << 300000 << true;
    }
    void largeValuesAreSealedLikeSmallOnes()
    {
        QFETCH(int, size);
        QFETCH(bool, poolBusy);
        QByteArray filler(size, Qt::Uninitialized);
        for (int index = 0; index < size; ++index) {
            filler[index] = char('a' + (index * 7919) % 26);
        }
        const QByteArray text = "[\"" + filler + "\"]";
        std::latch release(1);
        QThreadPool* pool = QThreadPool::globalInstance();
        if (poolBusy) {
            // One waiting task for each pool thread leaves none free, so work the store wants to
            // hand over would have to queue behind them.
            for (int thread = 0; thread < pool->maxThreadCount(); ++thread) {
                pool->start([&release] { release.wait(); });
            }
        }
        {
            SecureSettingsManager store;
            store.initializeUserSecurity();
            store.setSecureJson("big", text);
            // Entries before, between and after it, large and small, end up in one file.
            store.setSecureValue("a small one", 1);
            store.setSecureJson("big too", text);
            store.setSecureValue("z small one", 2);
            store.sync();
        }
        // The waiting tasks end only now, after the store has sealed, saved and been destroyed. A
        // store that waited for a pool thread would have hung before this point.
        release.count_down();
        // The tasks refer to the latch in this stack frame, so they must be done before the
        // function can return. For that reason no check that may leave early stands above this
        // line.
        pool->waitForDone();

        const QJsonArray expected = QJsonDocument::fromJson(text).array();
        const QJsonObject root = fileObject(settingsPath());
        const QJsonObject entry = openedEntry(cipherOfFile(root, m_keyState->key), root.value("data").toObject(), "encrypted_big");
        QCOMPARE(entry.value("value").toArray(), expected);
        SecureSettingsManager reopened;
        reopened.initializeUserSecurity();
        // Both large values and both small ones must come back, so a large entry may neither cut
        // off nor displace its neighbours in the file.
        QCOMPARE(reopened.getSecureValue("big"), QVariant(expected));
        QCOMPARE(reopened.getSecureValue("big too"), QVariant(expected));
        QCOMPARE(reopened.getSecureValue("a small one"), QVariant(1));
        QCOMPARE(reopened.getSecureValue("z small one"), QVariant(2));
    }

    void filesOfTheEarlierLayoutStayReadable()
    {
        // A file as an indented document, the way the store wrote it before, with members of
        // "data" that are not entries.
        m_keyState->key = QByteArray(32, 'k');
        QByteArray salt(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size()));
        // The 1000 iterations also go into kdfIterations below; the store has to take the count
        // from the file, or neither the key check nor an entry would match.
        const DocumentedCipher cipher(m_keyState->key, salt, 1000);
        // The name is given once as the member and once here, because it is part of the MAC; with
        // two different names the entry would not open.
        const auto entry = [&cipher](const QString& name, const char* type, const QJsonValue& value) {
            const QJsonObject plain { { "type", type }, { "value", value }, { "timestamp", "2025-01-01T00:00:00.000" } };
            return QString::fromLatin1(cipher.seal(name, QJsonDocument(plain).toJson(QJsonDocument::Compact)));
        };
        const QJsonArray peers { QJsonObject { { "peerId", "a" }, { "serverPort", 54321 } } };
        // "manualPeers" lacks the prefix and "encrypted_number" holds a number instead of text, so
        // these two are the members that are not entries.
        const QJsonObject data { { "encrypted_username", entry("encrypted_username", "QString", "alice") },
            { "encrypted_manualPeers", entry("encrypted_manualPeers", "QJsonArray", peers) },
            { "manualPeers", "[{\"peerId\":\"legacy\"}]" }, { "encrypted_number", 5 } };
        const QJsonObject root { { "version", 1 }, { "deviceId", "device" }, { "keyStore", "memory" },
            { "kdf", "PBKDF2-HMAC-SHA256" }, { "kdfIterations", 1000 },
            { "kdfSalt", QString::fromLatin1(salt.toBase64()) },
            { "keyCheck", QString::fromLatin1(cipher.keyCheck().toBase64()) }, { "data", data } };
        QVERIFY(ZirovaTest::writeFileBytes(settingsPath(), QJsonDocument(root).toJson(QJsonDocument::Indented)));

        {
            SecureSettingsManager store;
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
            QCOMPARE(store.getSecureValue("username"), QVariant("alice"));
            // The answer is the sealed entry's array, not the legacy text stored under the same
            // name without the prefix.
            QCOMPARE(store.getSecureValue("manualPeers"), QVariant(peers));
            store.setSecureJson("list", "[1,2]");
            store.sync();
        }
        const QJsonObject rewritten = fileObject(settingsPath());
        // The salt must stay as it was: the old entries are copied back still sealed, and keys
        // derived from another salt would no longer open them.
        QCOMPARE(rewritten.value("kdfSalt"), root.value("kdfSalt"));
        QCOMPARE(rewritten.value("keyCheck"), root.value("keyCheck"));
        const QJsonObject written = rewritten.value("data").toObject();
        // What was there is written back as it was; the new entry opens with the cipher.
        for (auto it = data.begin(); it != data.end(); ++it) {
            QCOMPARE(written.value(it.key()), it.value());
        }
        QCOMPARE(openedEntry(cipher, written, "encrypted_list").value("value").toArray(), QJsonArray({ 1, 2 }));
    }

    void jsonTextIsStoredAsTheValueItStandsFor_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("array") << QByteArray("[1,\"two\",{\"three\":3}]") << true;
        QTest::newRow("object") << QByteArray("{\"a\":\"\\u00fc \\\"q\\\"\",\"b\":[true,null]}") << true;
        QTest::newRow("empty array") << QByteArray("[]") << true;
        // Only a complete array or object is accepted; single numbers and strings are refused
        // although they are valid JSON.
        QTest::newRow("empty text") << QByteArray() << false;
        QTest::newRow("a number") << QByteArray("42") << false;
        QTest::newRow("a string") << QByteArray("\"text\"") << false;
        QTest::newRow("unclosed array") << QByteArray("[1,2") << false;
        QTest::newRow("mismatched brackets") << QByteArray("{\"a\":1]") << false;
    }
    void jsonTextIsStoredAsTheValueItStandsFor()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        {
            SecureSettingsManager store;
            store.initializeUserSecurity();
            // The earlier value is there so that the refused rows can show that a failed
            // setSecureJson leaves the old entry in place instead of emptying it.
            store.setSecureValue("value", "earlier");
            if (!accepted) {
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Failed to encrypt value for key: value"));
            }
            store.setSecureJson("value", text);
            store.sync();
        }
        SecureSettingsManager reopened;
        reopened.initializeUserSecurity();
        const QVariant value = reopened.getSecureValue("value");
        if (!accepted) {
            QCOMPARE(value, QVariant("earlier"));
            return;
        }
        const QJsonDocument expected = QJsonDocument::fromJson(text);
        // The text comes back parsed, as a QJsonArray or a QJsonObject, even after the restart.
        QCOMPARE(value, expected.isArray() ? QVariant(expected.array()) : QVariant(expected.object()));

        // Without a key the text goes to the plain store, as setSecureValue puts text there.
        SecureSettingsManager keyless;
        keyless.setSecureJson("plainValue", text);
        // Here the exact text is kept, with its JSON escapes, unlike the parsed value the
        // encrypted store returns.
        QCOMPARE(keyless.getPlainValue("plainValue"), QVariant(QString::fromUtf8(text)));
    }

    void fileNamesTheStoreThatHoldsItsKey()
    {
        prepareStoredValues();
        QCOMPARE(fileObject(settingsPath()).value("keyStore").toString(), QString("memory"));
        // The same key, now kept by a store of another name.
        std::shared_ptr<KeyStoreState> state = m_keyState;
        SecureSettingsManager::setKeyStoreFactory(
            [state](const QString&) { return std::make_unique<MemoryKeyStore>(state, "moved"); });
        {
            SecureSettingsManager store;
            // The file still says "memory", but the key found under the new name fits it, so the
            // store opens. Only when no key is found does the recorded name matter, as
            // keyLossAndStoreFailures shows.
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
            QCOMPARE(store.getSecureValue("a"), QVariant("alpha"));
            // No value was changed in this start, and the file must still name the new key store
            // afterwards.
            store.sync();
        }
        QCOMPARE(fileObject(settingsPath()).value("keyStore").toString(), QString("moved"));
    }

    void unreadableFileIsMovedAsideNotOverwritten_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("not JSON") << "not JSON";
        QTest::newRow("JSON array") << "JSON array";
        QTest::newRow("encrypted under another key") << "other key";
        QTest::newRow("unknown version") << "unknown version";
        QTest::newRow("salt missing") << "salt missing";
    }
    void unreadableFileIsMovedAsideNotOverwritten()
    {
        QFETCH(QString, damage);
        prepareStoredValues();
        QByteArray content = ZirovaTest::readFileBytes(settingsPath());
        QJsonObject root = QJsonDocument::fromJson(content).object();
        if (damage == "truncated") {
            content.truncate(content.size() / 2);
        } else if (damage == "not JSON") {
            content = "this is not a settings file";
        } else if (damage == "JSON array") {
            content = "[1, 2, 3]";
        } else if (damage == "other key") {
            // The file stays as it is in this case. Only the kept key changes, so the key check in
            // the file no longer matches it.
            m_keyState->key = QByteArray(32, 'x');
        } else if (damage == "unknown version") {
            root.insert("version", 2);
            content = QJsonDocument(root).toJson();
        } else if (damage == "salt missing") {
            root.remove("kdfSalt");
            content = QJsonDocument(root).toJson();
        }
        QVERIFY(ZirovaTest::writeFileBytes(settingsPath(), content));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Settings file could not be read .* moved to"));
        {
            SecureSettingsManager store;
            // The status speaks of the key, not of the file: the key was found, so it is
            // ExistingKeyLoaded although the file could not be used.
            QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
            QCOMPARE(store.getSecureValue("a", "default"), QVariant("default"));
            store.setSecureValue("after", "fresh");
            store.sync();
        }
        const QStringList aside = setAsideFiles();
        QCOMPARE(aside.size(), 1);
        // The file set aside must equal the damaged one byte for byte, so that its content can
        // still be recovered.
        QCOMPARE(ZirovaTest::readFileBytes(m_directory->filePath(aside.at(0))), content);

        SecureSettingsManager reopened;
        QCOMPARE(reopened.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
        QCOMPARE(reopened.getSecureValue("after"), QVariant("fresh"));
        // The file written after the move is readable, so the next start sets nothing more aside.
        QCOMPARE(setAsideFiles().size(), 1);
    }

    void damagedEntryReadsAsDefaultAndIsKept_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("changed byte") << "changed byte";
        QTest::newRow("copied from another entry") << "copied";
        QTest::newRow("not Base64") << "not base64";
        QTest::newRow("too short") << "too short";
        QTest::newRow("text JSON must escape") << "escaped";
    }
    void damagedEntryReadsAsDefaultAndIsKept()
    {
        QFETCH(QString, damage);
        prepareStoredValues();
        QJsonObject root = fileObject(settingsPath());
        QJsonObject data = root.value("data").toObject();
        QString entry = data.value("encrypted_a").toString();
        if (damage == "changed byte") {
            const int middle = int(entry.size()) / 2;
            // An 'A' becomes 'B' and any other character becomes 'A', so the text always changes
            // and stays Base64. Decoding therefore succeeds and the MAC has to notice the change.
            entry[middle] = entry.at(middle) == QChar('A') ? QChar('B') : QChar('A');
        } else if (damage == "copied") {
            // The copied entry is intact and sealed with the right key, but its MAC was made with
            // the name "encrypted_b", so it must not open as "a".
            entry = data.value("encrypted_b").toString();
        } else if (damage == "not base64") {
            entry = "@@@@ not base64 @@@@";
        } else if (damage == "escaped") {
            // This text can never be decrypted. It checks that an entry kept as it was is escaped
            // properly when the file is written again.
            entry = QStringLiteral("quote \" backslash \\ line\n tab\t \u00e9 \u20ac end");
        } else {
            // Four characters decode to three bytes, far below the 64 an entry needs at least.
            entry = "AAAA";
        }
        data.insert("encrypted_a", entry);
        root.insert("data", data);
        QVERIFY(ZirovaTest::writeFileBytes(settingsPath(), QJsonDocument(root).toJson()));

        SecureSettingsManager store;
        // Salt and key check are untouched, so the file as a whole is accepted; one bad entry
        // costs its own value and not the others.
        QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
        QTest::ignoreMessage(QtWarningMsg, "[SecureSettingsManager] Failed to decrypt value for key: a");
        QCOMPARE(store.getSecureValue("a", "default"), QVariant("default"));
        QCOMPARE(store.getSecureValue("b"), QVariant("beta"));
        QVERIFY(setAsideFiles().isEmpty());

        // Saving keeps the damaged entry as it was, for whoever can still repair it.
        store.setSecureValue("c", "gamma");
        store.sync();
        QCOMPARE(fileObject(settingsPath()).value("data").toObject().value("encrypted_a").toString(), entry);
    }

    void keyLossAndStoreFailures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("fileKept");
        // The key store answers that it has no key, and it is the store the file names, so the old
        // entries are beyond opening: the file is moved aside and a new key begins.
        QTest::newRow("key file deleted")
            << "key file deleted" << int(SecureSettingsManager::NewKeyGenerated) << false;
        QTest::newRow("key store refuses writes")
            << "refuses writes" << int(SecureSettingsManager::KeyFailed) << true;
        QTest::newRow("key store does not answer")
            << "does not answer" << int(SecureSettingsManager::KeyFailed) << true;
        // The file names the memory store, so the key may still exist there. An empty key file is
        // then no reason to generate a new key, and the settings must stay where they are.
        QTest::newRow("key kept by another store")
            << "other store" << int(SecureSettingsManager::KeyFailed) << true;
    }
    void keyLossAndStoreFailures()
    {
        QFETCH(QString, scenario);
        QFETCH(int, status);
        QFETCH(bool, fileKept);
        // This has to come before prepareStoredValues(), so that the first key lands in
        // .secure_key, the file deleted further down.
        if (scenario == "key file deleted") {
            SecureSettingsManager::setKeyStoreFactory({});
        }
        prepareStoredValues();
        const QByteArray before = ZirovaTest::readFileBytes(settingsPath());

        if (scenario == "key file deleted") {
            QVERIFY(QFile::remove(m_directory->filePath(".secure_key")));
        } else if (scenario == "refuses writes") {
            // With no key left the store needs a new one, but it cannot be saved; values sealed
            // under it would be lost at the next start, so the set-up has to fail.
            m_keyState->key.clear();
            m_keyState->refuseWrites = true;
        } else if (scenario == "does not answer") {
            // The key is still there but cannot be read. No answer must not be taken for "no key",
            // or a new key would replace a good one.
            m_keyState->failReads = true;
        } else {
            // The key was kept by the memory store; now only the (empty) key file answers.
            SecureSettingsManager::setKeyStoreFactory(
                [](const QString& directory) { return std::make_unique<FileKeyStore>(directory); });
        }

        if (status == SecureSettingsManager::KeyFailed) {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("Key set-up failed"));
        } else {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Settings file could not be read"));
        }
        SecureSettingsManager store;
        QSignalSpy statusChanges(&store, &SecureSettingsManager::keyStatusChanged);
        QCOMPARE(store.initializeUserSecurity(), status);
        QCOMPARE(statusChanges.size(), 1);
        QCOMPARE(statusChanges.at(0).at(0).toInt(), status);
        QCOMPARE(store.hasActiveKey(), status != SecureSettingsManager::KeyFailed);
        // The value is out of reach in all four cases: either the settings begin afresh, or there
        // is no key and the empty plain store answers.
        QCOMPARE(store.getSecureValue("a", "default"), QVariant("default"));

        if (fileKept) {
            // After a failed set-up the file is neither changed nor moved, so a later start that
            // does get the key can open it.
            QCOMPARE(ZirovaTest::readFileBytes(settingsPath()), before);
            QVERIFY(setAsideFiles().isEmpty());
        } else {
            QCOMPARE(setAsideFiles().size(), 1);
            QCOMPARE(ZirovaTest::readFileBytes(m_directory->filePath(setAsideFiles().at(0))), before);
        }
    }

    void secondInitializationKeepsUnsavedValues()
    {
        SecureSettingsManager store;
        QSignalSpy statusChanges(&store, &SecureSettingsManager::keyStatusChanged);
        QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::NewKeyGenerated));
        store.setSecureValue("unsaved", 5);
        // Nothing has been written yet, so a set-up that read the file again would lose the 5. The
        // second call finds the key the first one made, hence the other status, and it signals
        // once more.
        QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
        QCOMPARE(store.getSecureValue("unsaved"), QVariant(5));
        QCOMPARE(statusChanges.size(), 2);
        QCOMPARE(store.keyStatus(), int(SecureSettingsManager::ExistingKeyLoaded));
    }

    void destructionWritesUnsyncedValues()
    {
        {
            SecureSettingsManager store;
            store.initializeUserSecurity();
            // There is no sync() after this line; leaving the scope is what must write the value.
            store.setSecureValue("written at exit", "yes");
        }
        SecureSettingsManager reopened;
        reopened.initializeUserSecurity();
        QCOMPARE(reopened.getSecureValue("written at exit"), QVariant("yes"));
    }

    void removedKeysStayRemovedAfterSync()
    {
        prepareStoredValues();
        {
            SecureSettingsManager store;
            store.initializeUserSecurity();
            QVERIFY(store.containsSecureKey("a"));
            store.removeSecureKey("a");
            // Removing a key that does not exist has no effect: "b" is still the one key left
            // after the restart.
            store.removeSecureKey("never there");
            QVERIFY(!store.containsSecureKey("a"));
            store.sync();
        }
        SecureSettingsManager reopened;
        reopened.initializeUserSecurity();
        QCOMPARE(reopened.getAllSecureKeys(), QStringList { "b" });
    }

    void migrationCopiesPlainValuesOnce()
    {
        SecureSettingsManager store;
        store.setPlainValue("network/port", 54321);
        store.setPlainValue("username", "plain-name");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot migrate plain settings"));
        // Migration needs a key to encrypt under. Without one it returns false, and the same call
        // succeeds below once the key is set up.
        QVERIFY(!store.migrateFromPlainSettings());
        QCOMPARE(store.initializeUserSecurity(), int(SecureSettingsManager::NewKeyGenerated));
        // Stored before the migration, so that both stores hold a "username": the encrypted one
        // must win, and the plain one stays as it was, because values are copied and not moved.
        store.setSecureValue("username", "encrypted-name");
        QVERIFY(store.migrateFromPlainSettings());
        QCOMPARE(store.getSecureValue("network/port").toInt(), 54321);
        QCOMPARE(store.getSecureValue("username"), QVariant("encrypted-name"));
        QCOMPARE(store.getPlainValue("username"), QVariant("plain-name"));
        // Nothing here calls sync(), so migrateFromPlainSettings() must have written the file
        // itself.
        QVERIFY(fileObject(settingsPath()).value("data").toObject().contains("encrypted_network/port"));
    }

    void concurrentWritersCorruptNothing()
    {
        constexpr int threadCount = 8;
        constexpr int valuesPerThread = 400;
        SecureSettingsManager store;
        store.initializeUserSecurity();
        // All threads start together, so their calls really overlap.
        std::latch startTogether(threadCount);
        std::vector<std::unique_ptr<QThread>> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            threads.emplace_back(QThread::create([&store, &startTogether, thread] {
                startTogether.arrive_and_wait();
                for (int index = 0; index < valuesPerThread; ++index) {
                    // Each thread owns its "t" keys, so their final values are certain: thread 3
                    // at index 5 stores 5003. The thread number stays below 1000, so no two stored
                    // values are equal.
                    store.setSecureValue(
                        QStringLiteral("t%1/v%2").arg(thread).arg(index), index * 1000 + thread);
                    store.setSecureValue(QStringLiteral("scratch/%1").arg(thread), index);
                    // Each thread also removes its neighbour's scratch key while the neighbour is
                    // writing it, which makes insertion and removal of one key overlap.
                    store.removeSecureKey(QStringLiteral("scratch/%1").arg((thread + 1) % threadCount));
                    store.getSecureValue(
                        QStringLiteral("t%1/v%2").arg((thread + 1) % threadCount).arg(index));
                    store.getAllSecureKeys();
                    // Each thread saves at index 0, 100, 200 and 300, so the file is written while
                    // other threads change values.
                    if (index % 100 == 0) {
                        store.sync();
                    }
                }
                // Only this thread writes its scratch key, so after this last removal it stays
                // gone and does not upset the count below.
                store.removeSecureKey(QStringLiteral("scratch/%1").arg(thread));
            }));
            threads.back()->start();
        }
        for (auto& thread : threads) {
            // The time limit turns a deadlock between the threads into a failed check.
            QVERIFY(thread->wait(60000));
        }
        store.sync();

        SecureSettingsManager reopened;
        QCOMPARE(reopened.initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
        // 8 threads times 400 values leave 3200 keys, with no scratch key among them.
        QCOMPARE(reopened.getAllSecureKeys().size(), threadCount * valuesPerThread);
        for (int thread = 0; thread < threadCount; ++thread) {
            for (int index = 0; index < valuesPerThread; ++index) {
                const QString key = QStringLiteral("t%1/v%2").arg(thread).arg(index);
                QCOMPARE(reopened.getSecureValue(key), QVariant(index * 1000 + thread));
            }
        }
    }

    // While the key is settled on the worker thread (held here in its key store), the status
    // answers at once and a value asked for or stored meanwhile waits for the key: it comes from
    // and goes to the encrypted file, never the plain store the manager falls back to without one.
    void valueCallsWaitForAKeySettlingInTheBackground()
    {
        prepareStoredValues();
        // Gives the plain store its own "a", so a reader that did not wait for the key would
        // return "plain copy" instead of "alpha".
        QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings")).setValue("a", "plain copy");
        const std::shared_ptr<KeyStoreState> state = m_keyState;
        // Set up before the store exists, so that the key store opened by the background set-up is
        // one that this test holds back.
        KeyStoreHold hold([state](const QString&) { return std::make_unique<MemoryKeyStore>(state); });
        SecureSettingsManager store;
        QSignalSpy settled(&store, &SecureSettingsManager::keyStatusChanged);
        store.initializeUserSecurityInBackground();
        QVERIFY(store.isKeyPending());
        QVERIFY(!store.hasActiveKey());
        QCOMPARE(store.keyStatus(), int(SecureSettingsManager::NoKey));

        std::latch readerStarted(1);
        QVariant read;
        // The lambda writes to locals of this function. They are looked at only after wait() has
        // returned, when the thread can no longer touch them.
        std::unique_ptr<QThread> reader(QThread::create([&store, &readerStarted, &read] {
            readerStarted.count_down();
            read = store.getSecureValue("a");
            store.setSecureValue("stored meanwhile", "sealed");
        }));
        reader->start();
        // The key is released only when the second thread is running, so its calls are made around
        // the moment the key settles and not long after.
        readerStarted.wait();
        hold.release();
        QVERIFY(reader->wait(60000));
        QVERIFY(hold.releasedByTest());
        QCOMPARE(read, QVariant("alpha"));
        // The wait for the reader runs no event loop, so a signal queued for this thread may
        // arrive only here, where the macro processes events.
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 1, 20000);
        QCOMPARE(settled.at(0).at(0).toInt(), int(SecureSettingsManager::ExistingKeyLoaded));
        QVERIFY(!store.isKeyPending());
        // The write made by the reader must have gone to the encrypted side alone, with no copy in
        // the plain store.
        QVERIFY(!store.getPlainValue("stored meanwhile").isValid());
        QCOMPARE(store.getSecureValue("stored meanwhile"), QVariant("sealed"));
    }

    // As the test: starts this executable twice as a child sharing one home, like two starts of
    // the application. As the child (variable set): one start that reports what it found.
    void keyStatusAcrossTwoProcessStarts()
    {
        const QString resultPath = qEnvironmentVariable(s_childResultVariable);
        if (!resultPath.isEmpty()) {
            // init() has pointed the settings at a temporary directory of this process. Dropping
            // the registry's owner undoes that, so the store uses its path below XDG_DATA_HOME,
            // which both starts share; otherwise the second start would never find the first one's
            // key.
            m_registryOwner.reset();
            SecureSettingsManager::setKeyStoreFactory({});
            SecureSettingsManager store;
            const int status = store.initializeUserSecurity();
            // Only a start that made the key stores the samples. A later start just reads, so its
            // list of mismatches shows what survived from the earlier process.
            if (status == SecureSettingsManager::NewKeyGenerated) {
                for (const auto& [key, value] : sampleValues()) {
                    store.setSecureValue(key, value);
                }
                store.sync();
            }
            QJsonObject result { { "status", status },
                { "mismatches", QJsonArray::fromStringList(mismatchingValues(store)) },
                { "path", store.getSecureSettingsPath() }, { "deviceId", store.getDeviceId() } };
            // A failure here makes the child's exit code non-zero, which startOf() reports as a
            // failed start.
            QVERIFY(ZirovaTest::writeFileBytes(resultPath, QJsonDocument(result).toJson()));
            return;
        }

        QList<QJsonObject> results;
        for (int start = 0; start < 2; ++start) {
            results << startOfThisInstallation(QStringLiteral("start%1").arg(start));
        }
        // The shared home must hold no key yet. Qt Test runs the slots in the order they are
        // declared, so a test that starts children of this installation has to stand below this
        // one.
        QCOMPARE(results.at(0).value("status").toInt(), int(SecureSettingsManager::NewKeyGenerated));
        QCOMPARE(results.at(1).value("status").toInt(), int(SecureSettingsManager::ExistingKeyLoaded));
        QCOMPARE(results.at(0).value("path"), results.at(1).value("path"));
        // The path must lie in the shared data home; in a temporary directory of the child it
        // would say nothing about two real starts.
        QVERIFY(results.at(0).value("path").toString().startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
        QCOMPARE(results.at(1).value("mismatches").toArray(), QJsonArray());
    }

    // Nodes on one machine, or on copies of one machine, must not share a device id: peers
    // take datagrams of their own device for their own and drop them. Each installation makes
    // its own id once and keeps it from start to start.
    void deviceIdBelongsToTheInstallation()
    {
        const QJsonObject first = startOfThisInstallation("device-first");
        const QJsonObject again = startOfThisInstallation("device-again");
        const QString deviceId = first.value("deviceId").toString();
        QVERIFY2(QRegularExpression("^[0-9a-f]{16}$").match(deviceId).hasMatch(), qPrintable(deviceId));
        QCOMPARE(again.value("deviceId").toString(), deviceId);

        const QJsonObject other = startOf("device-other-installation", false);
        // A failed start gives an empty object, whose missing path and id would also differ from
        // the first ones and let the next two checks pass for nothing.
        QVERIFY(!other.isEmpty());
        QVERIFY(other.value("path") != first.value("path"));
        QVERIFY(other.value("deviceId").toString() != deviceId);

        // An installation from before installations had ids of their own: its encrypted
        // settings still open, and from its first start on it keeps the id it then gets.
        QSettings application(
            InstallationIdentity::StoreOrganization, InstallationIdentity::StoreApplication);
        application.remove(InstallationIdentity::SettingKey);
        // The child reads the settings from disk in its own process, so the removal has to be
        // written out before it starts.
        application.sync();
        const QJsonObject upgraded = startOfThisInstallation("device-upgraded");
        QCOMPARE(upgraded.value("status").toInt(), int(SecureSettingsManager::ExistingKeyLoaded));
        QCOMPARE(upgraded.value("mismatches").toArray(), QJsonArray());
        // The new id is not compared with the earlier one: what counts is that it is well formed
        // and that the following start reports the same.
        const QString upgradedId = upgraded.value("deviceId").toString();
        QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(upgradedId).hasMatch());
        QCOMPARE(startOfThisInstallation("device-upgraded-again").value("deviceId").toString(), upgradedId);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSecureSettingsManager)
#include "tst_securesettingsmanager.moc"
