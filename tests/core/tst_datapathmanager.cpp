/*
 * Exercises the registry of data folders from outside: which folder each key gets by default, how
 * an override replaces it, and what of that reaches the settings file. A test gets its registry
 * from freshRegistry(), changes it through setOverride(), then compares the answers held in memory
 * with the entries read back through QSettings. The registry is a single instance shared by the
 * process and tied to a parent object, so the tests control its life through m_owner. cleanup()
 * destroys it and empties the store, which keeps one test's overrides out of the next.
 */
#include "core/datapathmanager.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

class TestDataPathManager : public QObject
{
    Q_OBJECT

private:
    // Parent of the current registry. Resetting it is how a test ends the registry's life, so
    // pointers taken from freshRegistry() are dead afterwards.
    std::unique_ptr<QObject> m_owner;
    QTemporaryDir m_scratch;

    // Assigning the new owner deletes the old one and the registry below it before
    // createInstance() runs. A second call in one test therefore gives a new registry that knows
    // only what was stored, not the former instance.
    DataPathManager* freshRegistry()
    {
        m_owner = std::make_unique<QObject>();
        return DataPathManager::createInstance(m_owner.get());
    }

    static QString defaultStoreText()
    {
        // Changes may still be held in memory by QSettings; sync() writes them out first,
        // otherwise the raw read below could see an older file.
        QSettings().sync();
        QFile file(QSettings().fileName());
        if (!file.open(QIODevice::ReadOnly)) {
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }

    // Gives each stored override as "number=folder", for example "10=/tmp/x/tools", so a test can
    // compare the whole group at once and notice surplus entries too.
    static QStringList storedOverrideEntries()
    {
        QSettings settings;
        settings.beginGroup("DataPaths");
        QStringList entries;
        for (const QString& name : settings.childKeys()) {
            entries << name + "=" + settings.value(name).toString();
        }
        return entries;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // These two names select the file that a plain QSettings() opens and form the
        // "/ZirovaNet/ZirovaNet" part of the standard folders, so they must be set before either
        // is used.
        QCoreApplication::setOrganizationName("ZirovaNet");
        QCoreApplication::setApplicationName("ZirovaNet");
        QVERIFY(m_scratch.isValid());
    }

    void cleanup()
    {
        m_owner.reset();
        QSettings().clear();
        QSettings().sync();
    }

    void registryExistsOnlyWhileItsOwnerLives()
    {
        QVERIFY(DataPathManager::instance() == nullptr);
        DataPathManager* registry = freshRegistry();
        QVERIFY(registry != nullptr);
        QCOMPARE(DataPathManager::instance(), registry);
        QObject otherParent;
        // The second parent is ignored: the same registry comes back and m_owner keeps it. The
        // reset below proves this, because the instance vanishes while otherParent is still alive.
        QCOMPARE(DataPathManager::createInstance(&otherParent), registry);
        m_owner.reset();
        QVERIFY(DataPathManager::instance() == nullptr);
    }

    void keysAndLabels_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("label");
        const QStringList labels = { "Blockchain Data", "User Content (Pages)", "Content Cache", "Debug Logs",
            "Images", "Encryption Keys", "Page Attachments", "Attachment Downloads", "Update Cache",
            "Secure Settings", "Third-Party Tools", "Overlay Network", "Dictionaries", "User Dictionary" };
        // A label's position is its key number, so the list must stay in enum order: "Debug Logs"
        // at 3 and "Third-Party Tools" at 10 are the same numbers the stored entries use.
        for (int key = 0; key < labels.size(); ++key) {
            QTest::newRow(qPrintable(labels.at(key))) << key << labels.at(key);
        }
        // The two neighbours of the valid range 0 to 13. They must give a fallback label instead
        // of reading past a table.
        QTest::newRow("below range") << -1 << "Unknown";
        QTest::newRow("above range") << 14 << "Unknown";
    }
    void keysAndLabels()
    {
        QFETCH(int, key);
        QFETCH(QString, label);
        QCOMPARE(DataPathManager::labelForKey(static_cast<DataPathManager::PathKey>(key)), label);
        const QList<DataPathManager::PathKey> keys = DataPathManager::allKeys();
        // Ties the two functions together: a key has a real label exactly when allKeys() lists it,
        // so -1 and 14 must be absent from the list.
        QCOMPARE(keys.contains(static_cast<DataPathManager::PathKey>(key)), label != "Unknown");
    }

    void allKeysAreAscending()
    {
        const QList<DataPathManager::PathKey> keys = DataPathManager::allKeys();
        QCOMPARE(keys.size(), 14);
        for (int index = 0; index < keys.size(); ++index) {
            // With the size check this leaves only 0, 1, ... 13, without gaps or repeats. Stored
            // entries are keyed by these numbers, so renumbering would attach existing overrides
            // to other folders.
            QCOMPARE(int(keys.at(index)), index);
        }
    }

    void defaultsLiveInTheUsersOwnFolders()
    {
        // The name appears twice because the organization folder contains the application folder.
        const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME") + "/ZirovaNet/ZirovaNet";
        const QString cacheHome = qEnvironmentVariable("XDG_CACHE_HOME") + "/ZirovaNet/ZirovaNet";
        QCOMPARE(DataPathManager::defaultPathFor(DataPathManager::BlockchainData), dataHome + "/data");
        QCOMPARE(DataPathManager::defaultPathFor(DataPathManager::UserContent), dataHome + "/ZirovaNet");
        QCOMPARE(
            DataPathManager::defaultPathFor(DataPathManager::UpdateCache), cacheHome + "/ZirovaNet/updates");
        // The user dictionary has the data folder itself, the parent of others. Nesting is
        // allowed; the loop below only forbids two keys with an identical path.
        QCOMPARE(DataPathManager::defaultPathFor(DataPathManager::UserDictionary), dataHome);

        // Without an instance nothing is created; every location stays a distinct folder.
        QSet<QString> seen;
        for (DataPathManager::PathKey key : DataPathManager::allKeys()) {
            const QString folder = DataPathManager::defaultPathFor(key);
            QVERIFY2(!QFileInfo(folder).isRelative(), qPrintable(folder));
            QVERIFY2(!seen.contains(folder), qPrintable(folder));
            seen.insert(folder);
        }
        // This relies on test order. Qt Test runs the slots as declared, and the next test creates
        // this very folder by calling path() for the ledger.
        QVERIFY(!QFileInfo::exists(dataHome + "/data"));
    }

    void pathCreatesMissingFoldersAndAnswersOverridesAtOnce()
    {
        DataPathManager* registry = freshRegistry();
        // Three levels are missing, so creating only the last folder would not be enough.
        const QString nested = m_scratch.path() + "/a/b/c";
        QVERIFY(!QFileInfo::exists(nested));
        registry->setOverride(DataPathManager::Logs, nested);
        QVERIFY(registry->hasOverride(DataPathManager::Logs));
        QCOMPARE(registry->path(DataPathManager::Logs), nested);
        QVERIFY(QFileInfo(nested).isDir());
        QCOMPARE(registry->defaultPath(DataPathManager::Logs),
            DataPathManager::defaultPathFor(DataPathManager::Logs));

        const QString ledgerDefault = registry->defaultPath(DataPathManager::BlockchainData);
        QCOMPARE(registry->path(DataPathManager::BlockchainData), ledgerDefault);
        QVERIFY(QFileInfo(ledgerDefault).isDir());
    }

    void overridesAreStoredByKeyNumberAndReloaded()
    {
        DataPathManager* registry = freshRegistry();
        const QString ledgerFolder = m_scratch.path() + "/ledger";
        registry->setOverride(DataPathManager::BlockchainData, ledgerFolder);
        // BlockchainData is key 0, hence the entry name "0".
        QCOMPARE(storedOverrideEntries(), QStringList { "0=" + ledgerFolder });
        QVERIFY(QSettings().fileName().endsWith("/ZirovaNet/ZirovaNet.conf"));
        QVERIFY(defaultStoreText().contains("[DataPaths]"));

        const QString toolsFolder = m_scratch.path() + "/tools";
        registry->setOverride(DataPathManager::ThirdPartyTools, toolsFolder);
        // An empty folder removes the override together with its stored entry, instead of storing
        // an empty value.
        registry->setOverride(DataPathManager::BlockchainData, QString());
        QCOMPARE(storedOverrideEntries(), QStringList { "10=" + toolsFolder });

        // From here the first registry is gone, so the tools folder can only have come from the
        // settings file.
        DataPathManager* reloaded = freshRegistry();
        QVERIFY(!reloaded->hasOverride(DataPathManager::BlockchainData));
        QCOMPARE(reloaded->path(DataPathManager::ThirdPartyTools), toolsFolder);
    }

    // Each change writes every override; one written from an older snapshot after a newer one
    // would drop the other thread's entry from the file while memory still holds it.
    void concurrentOverridesAllReachTheFile()
    {
        DataPathManager* registry = freshRegistry();
        const QList<DataPathManager::PathKey> keys = DataPathManager::allKeys();
        std::vector<std::unique_ptr<QThread>> threads;
        for (int round = 0; round < 5; ++round) {
            for (const DataPathManager::PathKey key : keys) {
                // The folder name carries key and round, such as "3-4" for key 3 in the last
                // round, so a stale value from an earlier round shows up as a difference.
                const QString folder = m_scratch.path() + QStringLiteral("/%1-%2").arg(int(key)).arg(round);
                threads.emplace_back(
                    QThread::create([registry, key, folder] { registry->setOverride(key, folder); }));
                threads.back()->start();
            }
            // All 14 threads of a round must end before the next begins. That leaves one writer
            // per key at a time, makes the last round's values final, and lets clear() delete
            // finished threads only.
            for (const auto& thread : threads) {
                QVERIFY(thread->wait(10000));
            }
            threads.clear();
        }
        QStringList inMemory;
        for (const DataPathManager::PathKey key : keys) {
            QVERIFY(registry->hasOverride(key));
            inMemory << QString::number(int(key)) + "=" + registry->overridePath(key);
        }
        QStringList onDisk = storedOverrideEntries();
        // One list follows key order and the other the order of childKeys(); sorting both leaves
        // only the content to compare.
        inMemory.sort();
        onDisk.sort();
        QCOMPARE(onDisk, inMemory);
    }

    void clearAllOverridesEmptiesTheGroup()
    {
        DataPathManager* registry = freshRegistry();
        registry->setOverride(DataPathManager::Images, m_scratch.path() + "/images");
        registry->setOverride(DataPathManager::Keys, m_scratch.path() + "/keys");
        // ignoreMessage() also fails the test if the message never comes, so this is a check as
        // well as a filter.
        QTest::ignoreMessage(QtDebugMsg, "[DataPathManager] All overrides cleared");
        registry->clearAllOverrides();
        QVERIFY(storedOverrideEntries().isEmpty());
        for (DataPathManager::PathKey key : DataPathManager::allKeys()) {
            QVERIFY(!registry->hasOverride(key));
        }
    }

    void uncreatableFolderIsReportedAndStillReturned()
    {
        DataPathManager* registry = freshRegistry();
        // A plain file in the place of a parent folder makes creation fail whatever rights the
        // user running the test has.
        QFile blocker(m_scratch.path() + "/plain-file");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString impossible = blocker.fileName() + "/below";
        registry->setOverride(DataPathManager::Attachments, impossible);
        QTest::ignoreMessage(
            QtWarningMsg, qPrintable("[DataPathManager] Could not create directory: " + impossible));
        QCOMPARE(registry->path(DataPathManager::Attachments), impossible);
    }

    void badOverridesAreIgnored()
    {
        const QString goodFolder = m_scratch.path() + "/content";
        {
            // The entries are written before the registry exists, because it takes its overrides
            // from the store. Entry 1 is good; 99 is out of range, "logs" is no number, and 3 is a
            // valid key with a relative folder.
            QSettings settings;
            settings.beginGroup("DataPaths");
            settings.setValue("1", goodFolder);
            settings.setValue("99", "/somewhere");
            settings.setValue("logs", "/somewhere");
            settings.setValue("3", "relative/logs");
            settings.endGroup();
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("unknown key: 99"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("unknown key: logs"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not an absolute path for Debug Logs"));
        DataPathManager* registry = freshRegistry();
        // One bad entry must not cost the good ones beside it.
        QCOMPARE(registry->path(DataPathManager::UserContent), goodFolder);
        QVERIFY(!registry->hasOverride(DataPathManager::Logs));

        // A relative folder set at run time would follow the working directory: refused.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Ignoring relative override"));
        registry->setOverride(DataPathManager::Logs, "relative/logs");
        QVERIFY(!registry->hasOverride(DataPathManager::Logs));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDataPathManager)
#include "tst_datapathmanager.moc"
