/*
 * Tests the file that keeps the founder's key pair under a passphrase, from reading the JSON
 * through unlocking to writing a new copy. Most tests take the good fixture, change one member
 * through a Mutation, write the result to a new file in the scratch folder and check how far it
 * gets. Checks come in two stages: load() looks at the version and the required fields, and
 * unlock() decides whether the contents fit together. A file can therefore load and still be
 * refused later, so callers have to check both results.
 */
#include "core/firstadminconfig.h"
#include "core/founderkeystore.h"
#include "core/timestamp.h"

#include "zirovatest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>

// tests/fixtures/founder/founder_keystore.json was written by an independent implementation of
// the private-key blob (Python's "cryptography" package): it holds the test founder key of
// tests/fixtures/keys under the passphrase below.
namespace {

// Must stay the passphrase the fixture was encrypted with; changing it here alone makes the unlock
// tests fail.
const char* const s_fixturePassphrase = "correct horse battery staple";
const char* const s_fixtureUserId = "0123456789abcdef";

// Parsed anew on each call, so a mutation works on its own copy and cannot spoil the fixture for
// later rows.
QJsonObject fixtureObject()
{
    return QJsonDocument::fromJson(
        ZirovaTest::fixtureText(QStringLiteral("founder/founder_keystore.json")).toUtf8())
        .object();
}

using Mutation = std::function<void(QJsonObject&)>;

// The returned function runs later, in the test and not in the data table, and it keeps only the
// pointer to the name. Pass string literals or other text that lives as long.
Mutation setMember(const char* name, const QJsonValue& value)
{
    return [name, value](QJsonObject& object) { object.insert(QLatin1String(name), value); };
}

Mutation removeMember(const char* name)
{
    return [name](QJsonObject& object) { object.remove(QLatin1String(name)); };
}

} // namespace

// Lets a Mutation travel through a QTest data column. The macro has to stand outside the unnamed
// namespace, although the type is declared inside it.
Q_DECLARE_METATYPE(Mutation)

class TestFounderKeystore : public QObject
{
    Q_OBJECT

private:
    // Holds every file the tests write and is deleted with the test object.
    QTemporaryDir m_directory;

    QString writeKeystore(const QByteArray& content)
    {
        static int s_counter = 0;
        // The counter gives a new name per call, keystore-1.json, keystore-2.json and so on, so no
        // test reads a file left by another.
        const QString path = m_directory.filePath(QStringLiteral("keystore-%1.json").arg(++s_counter));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(content);
        }
        return path;
    }

    // Takes a change instead of finished bytes. An empty lambda gives the fixture's content
    // unchanged.
    QString writeKeystore(const Mutation& mutation)
    {
        QJsonObject object = fixtureObject();
        mutation(object);
        return writeKeystore(QJsonDocument(object).toJson());
    }

private Q_SLOTS:
    void defaultPath_data()
    {
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "/data/ledger"
                               << "/data/ledger/founder_keystore.json";
        // Slashes at the end are dropped before the file name is added, so one folder always gives
        // one path.
        QTest::newRow("trailing slash") << "/data/ledger/"
                                        << "/data/ledger/founder_keystore.json";
        QTest::newRow("several slashes") << "/data/ledger//"
                                         << "/data/ledger/founder_keystore.json";
        // The root is the edge case: removing its only slash must still leave an absolute path.
        QTest::newRow("root") << "/"
                              << "/founder_keystore.json";
    }

    void defaultPath()
    {
        QFETCH(QString, directory);
        QFETCH(QString, expected);
        QCOMPARE(FounderKeystore::defaultPath(directory), expected);
    }

    void load_data()
    {
        QTest::addColumn<Mutation>("mutation");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<QString>("warning");

        const Mutation none = [](QJsonObject&) {};
        const QString badVersion = QStringLiteral("Unrecognised keystore version");
        const QString missingFields = QStringLiteral("Keystore file is missing required fields");

        QTest::newRow("as written") << none << true << QString();
        // Whole numbers from 1 upward are accepted, so a file with a later version still loads,
        // while 0, -1, 1.5 and the text "1" are refused.
        QTest::newRow("later version") << setMember("version", 2) << true << QString();
        // The public key and the creation time are not needed for loading. The same two files are
        // refused further down, by unlock().
        QTest::newRow("no public key") << removeMember("publicKeyPem") << true << QString();
        QTest::newRow("no creation time") << removeMember("createdAt") << true << QString();
        QTest::newRow("version 0") << setMember("version", 0) << false << badVersion;
        QTest::newRow("negative version") << setMember("version", -1) << false << badVersion;
        QTest::newRow("fractional version") << setMember("version", 1.5) << false << badVersion;
        QTest::newRow("version as text") << setMember("version", QStringLiteral("1")) << false << badVersion;
        QTest::newRow("no version") << removeMember("version") << false << badVersion;
        QTest::newRow("no user id") << removeMember("userId") << false << missingFields;
        // A required field that is empty, or is not a string, counts as missing.
        QTest::newRow("empty fingerprint") << setMember("fingerprint", QString()) << false << missingFields;
        QTest::newRow("key not a string") << setMember("encryptedKey", 42) << false << missingFields;
    }

    void load()
    {
        QFETCH(Mutation, mutation);
        QFETCH(bool, loads);
        QFETCH(QString, warning);

        const QString path = writeKeystore(mutation);
        if (!warning.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        }
        FounderKeystore keystore;
        // A value no file contains. If it survives a refused load, nothing was written to the
        // object before the checks were complete.
        keystore.userId = QStringLiteral("sentinel");
        QCOMPARE(FounderKeystore::load(path, keystore), loads);
        // The sentinel alone must not make the object count as loaded.
        QCOMPARE(keystore.isLoaded(), loads);
        if (!loads) {
            // A refused file changes nothing, not even the members it did carry.
            QCOMPARE(keystore.userId, QStringLiteral("sentinel"));
            QVERIFY(keystore.fingerprint.isEmpty());
            QVERIFY(keystore.publicKeyPem.isEmpty());
            QVERIFY(keystore.encryptedKey.isEmpty());
            QVERIFY(keystore.createdAt.isEmpty());
        }
        if (loads) {
            QCOMPARE(keystore.userId, QString::fromLatin1(s_fixtureUserId));
            QCOMPARE(keystore.fingerprint, fixtureObject().value(QStringLiteral("fingerprint")).toString());
        }
    }

    void unreadableFilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        // A file that does not exist is refused too, but the test expects no version warning for
        // it.
        QTest::newRow("missing file") << QByteArray() << false;
        QTest::newRow("not JSON") << QByteArray("version=1\nuserId=x\n") << true;
        // The first 200 bytes end in the middle of the document, so parsing fails as a whole and
        // none of the early members can be used.
        QTest::newRow("truncated JSON") << QJsonDocument(fixtureObject()).toJson().left(200) << true;
        // Valid JSON of the wrong shape: an array has no members, so it has no version either.
        QTest::newRow("JSON array") << QByteArray("[1, 2, 3]") << true;
    }

    void unreadableFilesAreRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        const QString path
            = exists ? writeKeystore(content) : m_directory.filePath(QStringLiteral("absent.json"));
        if (exists) {
            // A damaged file reads as a file without a version, never as one missing fields.
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral("Unrecognised keystore version")));
        }
        FounderKeystore keystore;
        QVERIFY(!FounderKeystore::load(path, keystore));
        // Starts from an empty object, so any text here would have come from the damaged file.
        QVERIFY(keystore.userId.isEmpty());
    }

    void unlockRefusesInconsistentFiles_data()
    {
        QTest::addColumn<Mutation>("mutation");
        QTest::addColumn<QString>("warning");

        const QString mismatch = QStringLiteral("Keystore keypair or fingerprint mismatch");
        const QString fingerprint = fixtureObject().value(QStringLiteral("fingerprint")).toString();
        const QString otherKey = ZirovaTest::fixtureText(QStringLiteral("keys/alice_public.pem"));

        // The fingerprint is compared with case, so the right digits in capitals are still
        // refused.
        QTest::newRow("fingerprint in upper case")
            << setMember("fingerprint", fingerprint.toUpper()) << mismatch;
        // Only the public key is swapped. The stored fingerprint and the encrypted key still
        // belong together, but neither fits the new key.
        QTest::newRow("fingerprint of another key") << setMember("publicKeyPem", otherKey) << mismatch;
        QTest::newRow("no public key") << removeMember("publicKeyPem") << mismatch;
        QTest::newRow("no creation time") << removeMember("createdAt") << mismatch;
        // A time that cannot be read is refused like a missing one, and under the same warning as
        // a key mismatch, so the log text does not tell them apart.
        QTest::newRow("unreadable creation time")
            << setMember("createdAt", QStringLiteral("yesterday")) << mismatch;
    }

    void unlockRefusesInconsistentFiles()
    {
        QFETCH(Mutation, mutation);
        QFETCH(QString, warning);

        FounderKeystore keystore;
        // Loading has to succeed first; otherwise unlock() would refuse for another reason and the
        // row would prove nothing.
        QVERIFY(FounderKeystore::load(writeKeystore(mutation), keystore));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        // The passphrase is the right one, so the refusal comes from the changed member.
        QVERIFY(!keystore.unlock(QString::fromLatin1(s_fixturePassphrase)).isValid());
    }

    void unlockOfUnloadedKeystoreIsRefused()
    {
        FounderKeystore keystore;
        // Two different warnings are expected in turn, the first from load() and the second from
        // unlock(). Ignoring a failed load therefore still yields no key.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("missing required fields")));
        QVERIFY(!FounderKeystore::load(writeKeystore(removeMember("encryptedKey")), keystore));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Cannot unlock — keystore not loaded")));
        QVERIFY(!keystore.unlock(QString::fromLatin1(s_fixturePassphrase)).isValid());
    }

    void unlockWithPassphrase()
    {
        FounderKeystore keystore;
        QVERIFY(FounderKeystore::load(writeKeystore([](QJsonObject&) {}), keystore));

        const ZirovaCrypto::KeyPair keyPair = keystore.unlock(QString::fromLatin1(s_fixturePassphrase));
        QVERIFY(keyPair.isValid());
        // The pair is put together from the file and the decrypted blob: the private key must
        // equal the fixture's own PEM text, the key id is the stored user id, and the creation
        // time keeps its milliseconds.
        QCOMPARE(keyPair.publicKey, keystore.publicKeyPem);
        QCOMPARE(
            keyPair.privateKey, ZirovaTest::fixtureText(QStringLiteral("keys/founder_test_private.pem")));
        QCOMPARE(keyPair.keyId, QString::fromLatin1(s_fixtureUserId));
        QCOMPARE(Zirova::Timestamp::toStringCanonical(keyPair.createdAt),
            QStringLiteral("2025-12-15T10:20:30.456Z"));

        // What callers do next: the unlocked key must be the pinned founder key.
        QSettings settings;
        // Only id and key are set. The pin follows from the key, so no fingerprint setting is
        // needed for the check to pass.
        settings.setValue(FirstAdminConfig::UserIdKey, QString::fromLatin1(s_fixtureUserId));
        settings.setValue(FirstAdminConfig::PublicKeyPemKey, keyPair.publicKey);
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(keyPair.keyId, keyPair.publicKey.toUtf8()));
    }

    void wrongPassphraseGivesNothing()
    {
        FounderKeystore keystore;
        QVERIFY(FounderKeystore::load(writeKeystore([](QJsonObject&) {}), keystore));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("wrong passphrase")));
        const ZirovaCrypto::KeyPair keyPair
            = keystore.unlock(QStringLiteral("correct horse battery stapler"));
        QVERIFY(keyPair.privateKey.isEmpty());
        QVERIFY(keyPair.publicKey.isEmpty());
    }

    void saveWritesAPrivateFileAndNeverReplacesOne()
    {
        FounderKeystore keystore;
        QVERIFY(FounderKeystore::load(writeKeystore([](QJsonObject&) {}), keystore));

        const QString path = FounderKeystore::defaultPath(m_directory.filePath(QStringLiteral("saved")));
        // save() does not create folders, as the test after this one shows, so the target folder
        // has to be made first.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QString error;
        QVERIFY2(keystore.save(path, &error), qPrintable(error));
        // Masks out the owner's bits and requires that group and others can neither read nor write
        // the file.
        QCOMPARE(QFileInfo(path).permissions()
                & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                    | QFileDevice::WriteOther),
            QFileDevice::Permissions());

        // Reads the file back through load(), so the names used for writing and reading are
        // checked against each other.
        FounderKeystore reloaded;
        QVERIFY(FounderKeystore::load(path, reloaded));
        QCOMPARE(reloaded.userId, keystore.userId);
        QCOMPARE(reloaded.fingerprint, keystore.fingerprint);
        QCOMPARE(reloaded.publicKeyPem, keystore.publicKeyPem);
        QCOMPARE(reloaded.encryptedKey, keystore.encryptedKey);
        QCOMPARE(reloaded.createdAt, keystore.createdAt);

        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray before = written.readAll();
        written.close();
        // A copy with another user id, so an overwrite would change the bytes. With an identical
        // keystore the comparison at the end could not notice one.
        FounderKeystore other = keystore;
        other.userId = QStringLiteral("fedcba9876543210");
        QVERIFY(!other.save(path, &error));
        QVERIFY(error.contains(QStringLiteral("already exists")));
        // The same QFile is opened again, which works because it was closed above. The refused
        // save must leave the old content whole, not cut short or emptied.
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), before);
    }

    void saveReportsUnwritablePlaces()
    {
        FounderKeystore keystore;
        QVERIFY(FounderKeystore::load(writeKeystore([](QJsonObject&) {}), keystore));
        QString error;
        // Neither parent folder exists, so the file cannot be opened. The caller gets false and a
        // text for the user.
        QVERIFY(!keystore.save(
            m_directory.filePath(QStringLiteral("missing/folder/founder_keystore.json")), &error));
        QVERIFY(!error.isEmpty());
        // The folder is writable here, so the refusal is due to the keystore, which was never
        // loaded. This prevents an empty file from taking the place of a real one.
        QVERIFY(!FounderKeystore().save(m_directory.filePath(QStringLiteral("empty.json")), &error));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestFounderKeystore)
#include "tst_founderkeystore.moc"
