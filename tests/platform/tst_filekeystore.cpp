#include "platform/filekeystore.h"
#include "platform/machineidentity.h"
#include "platform/platformkeystore.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

const QByteArray s_machine = QByteArrayLiteral("0123456789abcdef0123456789abcdef");
constexpr uint s_user = 1000;

QByteArray sampleKey()
{
    QByteArray key;
    for (int index = 0; index < 32; ++index) {
        key.append(char(index * 7 + 3));
    }
    return key;
}

} // namespace

Q_DECLARE_METATYPE(PlatformKeyStore::ReadResult)

class TestFileKeyStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_directory;

private Q_SLOTS:
    void init()
    {
        m_directory = std::make_unique<QTemporaryDir>();
        QVERIFY(m_directory->isValid());
    }

    void keyRoundTripsInAPrivateFile()
    {
        FileKeyStore store(m_directory->path(), s_machine, s_user);
        QByteArray key;
        QCOMPARE(store.readMasterKey(key), PlatformKeyStore::ReadResult::Missing);
        QString error;
        QVERIFY2(store.writeMasterKey(sampleKey(), &error), qPrintable(error));
        QCOMPARE(store.filePath(), m_directory->filePath(".secure_key"));

        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(store.filePath()).constData(), &status), 0);
        QCOMPARE(int(status.st_mode & 0777), 0600);

        const QByteArray content = ZirovaTest::readFileBytes(store.filePath());
        QVERIFY(!content.contains(sampleKey()));
        QVERIFY(!content.contains(sampleKey().toBase64().left(20)));
        QVERIFY(!content.contains(sampleKey().toHex().left(20)));

        FileKeyStore again(m_directory->path(), s_machine, s_user);
        QCOMPARE(again.readMasterKey(key), PlatformKeyStore::ReadResult::Loaded);
        QCOMPARE(key, sampleKey());
    }

    void copiesDoNotOpenElsewhere_data()
    {
        QTest::addColumn<QByteArray>("machine");
        QTest::addColumn<uint>("user");
        QTest::newRow("other machine") << QByteArray("fedcba9876543210fedcba9876543210") << s_user;
        QTest::newRow("other account") << s_machine << s_user + 1;
        QTest::newRow("root on this machine") << s_machine << 0u;
    }
    void copiesDoNotOpenElsewhere()
    {
        QFETCH(QByteArray, machine);
        QFETCH(uint, user);
        QVERIFY(FileKeyStore(m_directory->path(), s_machine, s_user).writeMasterKey(sampleKey()));
        QByteArray key;
        QString error;
        QCOMPARE(FileKeyStore(m_directory->path(), machine, user).readMasterKey(key, &error),
            PlatformKeyStore::ReadResult::Unreadable);
        QVERIFY(key.isEmpty());
        QVERIFY(!error.isEmpty());
    }

    void damagedFilesAreUnreadable_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("derivedFromGood");
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("not base64 of ours") << QByteArray("hello world\n") << false;
        QTest::newRow("truncated") << QByteArray("half") << true;
        QTest::newRow("one byte changed") << QByteArray("flip") << true;
    }
    void damagedFilesAreUnreadable()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, derivedFromGood);
        FileKeyStore store(m_directory->path(), s_machine, s_user);
        QVERIFY(store.writeMasterKey(sampleKey()));
        if (derivedFromGood) {
            QByteArray raw = QByteArray::fromBase64(ZirovaTest::readFileBytes(store.filePath()).trimmed());
            if (content == "half") {
                raw.truncate(raw.size() / 2);
            } else {
                raw[raw.size() - 1] = char(raw.at(raw.size() - 1) ^ 0x40);
            }
            content = raw.toBase64();
        }
        QVERIFY(ZirovaTest::writeFileBytes(store.filePath(), content));
        QByteArray key;
        QCOMPARE(store.readMasterKey(key), PlatformKeyStore::ReadResult::Unreadable);
        QVERIFY(key.isEmpty());
    }

    void replacingAKeyKeepsTheOldFileAside()
    {
        FileKeyStore other(m_directory->path(), "another machine", s_user);
        QVERIFY(other.writeMasterKey(sampleKey()));
        const QByteArray foreignFile = ZirovaTest::readFileBytes(other.filePath());

        FileKeyStore store(m_directory->path(), s_machine, s_user);
        QByteArray newKey(32, 'n');
        QVERIFY(store.writeMasterKey(newKey));
        const QStringList aside
            = QDir(m_directory->path()).entryList({ ".secure_key.unreadable-*" }, QDir::Files | QDir::Hidden);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(ZirovaTest::readFileBytes(m_directory->filePath(aside.at(0))), foreignFile);
        QByteArray key;
        QCOMPARE(store.readMasterKey(key), PlatformKeyStore::ReadResult::Loaded);
        QCOMPARE(key, newKey);
    }

    void refusesKeysOfTheWrongSize()
    {
        FileKeyStore store(m_directory->path(), s_machine, s_user);
        QString error;
        QVERIFY(!store.writeMasterKey(QByteArray(16, 'k'), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(store.filePath()));
    }

    void deleteRemovesTheKey()
    {
        FileKeyStore store(m_directory->path(), s_machine, s_user);
        QVERIFY(store.deleteMasterKey());
        QVERIFY(store.writeMasterKey(sampleKey()));
        QVERIFY(store.deleteMasterKey());
        QByteArray key;
        QCOMPARE(store.readMasterKey(key), PlatformKeyStore::ReadResult::Missing);
    }

    void defaultStoreIsTheFileWithoutASessionBus()
    {
        // The test environment has no session bus, as on a server or in a plain shell.
        std::unique_ptr<PlatformKeyStore> store = PlatformKeyStore::createDefault(m_directory->path());
        QVERIFY(store);
        QCOMPARE(store->name(), QString("file"));
        QVERIFY(store->writeMasterKey(sampleKey()));
        QVERIFY(QFile::exists(m_directory->filePath(".secure_key")));
    }

    // The same machine, host and installation give the same id on every start; machines
    // (and their clones) told apart only by their installations get different ones.
    void deviceIdIsAStableShortHash_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("installation");
        QTest::addColumn<QString>("expected");
        QTest::newRow("node-1") << "node-1" << QByteArray() << "0241d27a6c1fc347";
        QTest::newRow("node-2") << "node-2" << QByteArray() << "0d1807b2175b212d";
        QTest::newRow("node-1, one installation")
            << "node-1" << QByteArray("4f1c0e9a7b2d83561e0f9c7a2b4d6e81") << "f76de0412a58ebbe";
        QTest::newRow("node-1, another installation")
            << "node-1" << QByteArray("0b7d2e94c1f3a8567e2d9b1c4a6f8e03") << "6f4aaf34287385ff";
    }
    void deviceIdIsAStableShortHash()
    {
        QFETCH(QString, host);
        QFETCH(QByteArray, installation);
        QFETCH(QString, expected);
        QCOMPARE(MachineIdentity::deviceIdFor(s_machine, host, installation), expected);
        const QString own = MachineIdentity::deviceIdFor(MachineIdentity::machineId(), host, installation);
        QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(own).hasMatch());
        QCOMPARE(MachineIdentity::deviceIdFor(MachineIdentity::machineId(), host, installation), own);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestFileKeyStore)
#include "tst_filekeystore.moc"
