/*
 * Runs ManualPeerCache against a real SecureSettingsManager in a temporary directory, with the
 * clock, the dialling and the mesh replaced by hooks. init gives each test a new directory and
 * store, and makeCache builds caches whose hooks use the test object's own members: a test steers
 * a cache through m_now, m_connected or m_secureUsable and reads the dials from m_dials. Most
 * tests write through one cache and load through another, which shows what reached the store. A
 * cache is handed a plain pointer to the store, so it must be gone before m_store is replaced.
 */
#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "network/manualpeercache.h"
#include "zirovatest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Names the value in both stores; in the settings file the secure one appears as
// "encrypted_manualPeers".
const QString s_key = QStringLiteral("manualPeers");

// JSON written with single quotes, which keeps the tables readable.
QString json(const char* text)
{
    // Every single quote is replaced, so the text itself cannot contain an apostrophe.
    return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"'));
}

// One call of the dial hook, without its last argument, which the hook ignores.
struct DialRecord
{
    QString address;
    quint16 port = 0;
    QString peerId;
};

} // namespace

// The remembered peers: their stored form (also damaged), the bound, clearing with and without
// usable secure storage, and the pace of the reconnection pass.
class TestManualPeerCache : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QObject> m_registryOwner;
    // Declared before the store, so at destruction the store goes first and its directory after
    // it.
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<SecureSettingsManager> m_store;
    bool m_secureUsable = true;
    // The caches' clock in milliseconds. init does not reset it, so it only moves forward from one
    // test to the next.
    qint64 m_now = 1'700'000'000'000;
    QList<DialRecord> m_dials;
    QStringList m_connected;
    bool m_meshActive = false;

    // The hooks capture this rather than values, so a change to a member takes effect at once,
    // also in a cache made earlier.
    ManualPeerCache makeCache()
    {
        ManualPeerCache cache;
        cache.setStore(m_store.get());
        ManualPeerCache::Hooks hooks;
        hooks.secureStorageUsable = [this] { return m_secureUsable; };
        hooks.clock = [this] { return m_now; };
        hooks.isConnectedOrDialling = [this](const QString& peerId) { return m_connected.contains(peerId); };
        hooks.dial = [this](const QString& address, quint16 port, const QString& peerId, const QStringList&) {
            m_dials.append({ address, port, peerId });
        };
        // The return value tells the cache whether the mesh took the peer on, which decides if the
        // pass counts as an attempt.
        hooks.introduceToMesh = [this](const ManualPeerRecord&, const QStringList&) { return m_meshActive; };
        cache.setHooks(hooks);
        return cache;
    }

    // Also turns secure storage off for the rest of the test, so that a cache loaded afterwards
    // reads this plain text.
    void storePlain(const QString& text)
    {
        m_secureUsable = false;
        m_store->setPlainValue(s_key, text);
        m_store->sync();
    }

    // A port of 0 makes a peer that cannot be dialled directly.
    static ManualPeerRecord peer(const QString& id, quint16 port = 54321)
    {
        ManualPeerRecord record;
        record.peerId = id;
        record.username = id;
        record.directAddresses = { "10.0.0.7" };
        record.serverPort = port;
        return record;
    }

    // Reads the file itself, past the store, to show which keys are on disk. A file that cannot be
    // opened or parsed gives an empty object.
    QJsonObject settingsFileData() const
    {
        QFile file(m_store->getSecureSettingsPath());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).object().value("data").toObject();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_registryOwner = std::make_unique<QObject>();
        DataPathManager::createInstance(m_registryOwner.get());
    }

    // Runs before every test function and every data row. The override comes before the store is
    // made, so that the store works in the temporary directory.
    void init()
    {
        m_directory = std::make_unique<QTemporaryDir>();
        QVERIFY(m_directory->isValid());
        DataPathManager::instance()->setOverride(DataPathManager::SecureSettings, m_directory->path());
        m_store = std::make_unique<SecureSettingsManager>();
        m_store->initializeUserSecurity();
        // Starts from an empty plain value, whatever an earlier test stored there.
        m_store->setPlainValue(s_key, QString());
        m_secureUsable = true;
        m_dials.clear();
        m_connected.clear();
        m_meshActive = false;
    }

    // The store has to go before the next init replaces, and so deletes, the directory it works
    // in.
    void cleanup() { m_store.reset(); }

    void storedFormIsReadAsWritten()
    {
        // Mixes the accepted spellings: addresses as a list or a single string, listeners as an
        // object or an array, and the port under either key. Peer b appears twice.
        storePlain(json("["
                        "{'peerId': 'a', 'publicIP': '203.0.113.9', 'serverPort': 54321,"
                        " 'addresses': [' 10.0.0.2 ', '', '10.0.0.2', '10.0.0.3'], 'fallbackP2PPort': 0, 'p2pPort': 7777},"
                        "{'peerId': 'b', 'directAddresses': '10.0.0.4', 'autoConnect': false, 'lastUpdated': 5,"
                        " 'overlayListeners': {'yggdrasil': ['tls://[200::1]:4000', ' '], 'empty': []}},"
                        "{'peerId': 'c', 'overlayListeners': [{'id': 'yggdrasil', 'listenerEndpoints': ['tcp://x:1']},"
                        " {'providerId': 'other', 'endpoints': []}]},"
                        "{'peerId': 'b', 'username': 'later b', 'serverPort': 70000}"
                        "]"));
        ManualPeerCache cache = makeCache();
        cache.load();
        // Four entries give three records, because the second b replaces the first.
        QCOMPARE(cache.records().size(), 3);
        const ManualPeerRecord a = cache.records().value("a");
        QCOMPARE(a.directAddresses, QStringList({ "203.0.113.9", "10.0.0.2", "10.0.0.3" }));
        // fallbackP2PPort is 0 in the stored text, so the 7777 under p2pPort is used.
        QCOMPARE(a.fallbackP2PPort, quint16(7777));
        QVERIFY(a.autoConnect);
        const ManualPeerRecord b = cache.records().value("b");
        QCOMPARE(b.username, QString("later b"));
        // A port beyond 16 bits wraps rather than costing the record: 70000 - 65536 = 4464.
        QCOMPARE(b.serverPort, quint16(70000 & 0xFFFF));
        // The later b does not mention autoConnect and gets the default, true; the false of the
        // earlier entry is not merged in.
        QVERIFY(b.autoConnect);
        const ManualPeerRecord c = cache.records().value("c");
        // "other" has no endpoints, so it leaves no key behind.
        QCOMPARE(c.overlayListeners.keys(), QStringList { "yggdrasil" });

        // Saving writes both port keys, and a reload gives the same records.
        cache.save();
        const QJsonArray saved = QJsonDocument::fromJson(m_store->getPlainValue(s_key).toString().toUtf8()).array();
        // Stays false if the saved array has no entry for a, so a lost record fails the check too.
        bool sawBoth = false;
        for (const QJsonValue& entry : saved) {
            if (entry.toObject().value("peerId").toString() == "a") {
                sawBoth = entry.toObject().value("fallbackP2PPort").toInt() == 7777
                    && entry.toObject().value("p2pPort").toInt() == 7777;
            }
        }
        QVERIFY(sawBoth);
        ManualPeerCache reloaded = makeCache();
        reloaded.load();
        QCOMPARE(reloaded.records(), cache.records());
    }

    void damagedValuesKeepTheIntactRecords_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("kept");
        // In this row and the next two the text as a whole is no JSON array, so nothing is kept.
        // The truncated one loses even its complete first entry.
        QTest::newRow("not JSON") << "{{{ nope" << QStringList();
        QTest::newRow("an object") << json("{'peerId': 'a'}") << QStringList();
        QTest::newRow("truncated") << json("[{'peerId': 'a'}, {'peerId':") << QStringList();
        // Only an object with a peerId that is not empty counts as a record; the others are
        // skipped one by one.
        QTest::newRow("entries that are not records")
            << json("[1, 'x', null, [], {}, {'peerId': ''}, {'peerId': 'ok'}]") << QStringList { "ok" };
        // A member that cannot be read does not cost the peer its record.
        QTest::newRow("members of the wrong type")
            << json("[{'peerId': 'ok', 'serverPort': 'abc', 'directAddresses': 7, 'overlayListeners': 5,"
                    " 'autoConnect': 'maybe', 'lastUpdated': 'soon'}]")
            << QStringList { "ok" };
        // A numeric id is read as its text, "12". The expected ids are listed in sorted order, as
        // the test compares them.
        QTest::newRow("id of the wrong type") << json("[{'peerId': 12}, {'peerId': 'ok'}]") << QStringList { "12", "ok" };
    }

    void damagedValuesKeepTheIntactRecords()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, kept);
        storePlain(stored);
        ManualPeerCache cache = makeCache();
        cache.load();
        // The keys of a hash come in no fixed order, hence the sort.
        QStringList ids = cache.records().keys();
        ids.sort();
        QCOMPARE(ids, kept);
        // Damaged text still counts as loaded.
        QVERIFY(cache.isLoaded());
        // The node goes on: a new record is stored next to what survived.
        cache.persist(peer("new"));
        QCOMPARE(cache.records().size(), kept.size() + 1);
    }

    void eachStoreIsUsedAsSecureStorageAllows()
    {
        ManualPeerCache cache = makeCache();
        cache.load();
        cache.persist(peer("secure"));
        QVERIFY(m_store->containsSecureKey(s_key));
        // The value must be in one store only, and the file must not show it under its plain name.
        QVERIFY(m_store->getPlainValue(s_key).toString().isEmpty());
        QVERIFY(!settingsFileData().contains(s_key));

        m_secureUsable = false;
        ManualPeerCache plain = makeCache();
        plain.load();
        // The record saved securely above is not visible while secure storage is unusable.
        QVERIFY(plain.records().isEmpty());
        plain.persist(peer("plain"));
        QVERIFY(m_store->getPlainValue(s_key).toString().contains("\"plain\""));
    }

    void aSaveReadsBackFromTheReopenedStore()
    {
        ManualPeerRecord rich = peer("b");
        // A non-ASCII letter, quotes and a backslash show that escaping survives the round trip.
        rich.username = QStringLiteral("\u00fc \"quoted\" \\ name");
        rich.publicIP = "203.0.113.9";
        rich.overlayAddresses = { "200:1::1" };
        rich.overlayListeners.insert("yggdrasil", { "tls://[200:1::1]:4000" });
        rich.fallbackP2PPort = 7777;
        rich.autoConnect = false;
        QHash<QString, ManualPeerRecord> saved;
        {
            ManualPeerCache cache = makeCache();
            cache.load();
            cache.persist(peer("c"));
            cache.persist(rich);
            cache.persist(peer("a", 1));
            saved = cache.records();
        }
        // Reset first: assigning straight away would build the new store while the old one still
        // exists.
        m_store.reset();
        m_store = std::make_unique<SecureSettingsManager>();
        // The second store must find the key the first one left, since the records were encrypted
        // with it.
        QCOMPARE(m_store->initializeUserSecurity(), int(SecureSettingsManager::ExistingKeyLoaded));
        ManualPeerCache reopened = makeCache();
        reopened.load();
        QCOMPARE(reopened.records(), saved);
        // Stored as the JSON array of the records' stored forms.
        QJsonArray expected;
        // Persisted as c, b, a but expected as a, b, c: the stored array is ordered by id.
        for (const QString& id : { "a", "b", "c" }) {
            expected.append(ManualPeerCache::recordToJson(saved.value(id)));
        }
        QCOMPARE(m_store->getSecureValue(s_key), QVariant(expected));
    }

    void theTableIsBounded()
    {
        constexpr int maximum = 20;
        ManualPeerCache cache = makeCache();
        cache.setMaximumRecords(maximum);
        cache.load();
        for (int i = 0; i < maximum + 5; ++i) {
            // Gives each record its own time, so it is clear which is oldest. With 25 peers and a
            // bound of 20, peer000 to peer004 go and peer005 to peer024 stay.
            m_now += 1000;
            cache.persist(peer(QStringLiteral("peer%1").arg(i, 3, 10, QLatin1Char('0'))));
        }
        QCOMPARE(cache.records().size(), maximum);
        QVERIFY(!cache.records().contains("peer000"));
        QVERIFY(cache.records().contains(QStringLiteral("peer%1").arg(maximum + 4, 3, 10, QLatin1Char('0'))));
        // A stored list longer than the bound keeps its newest peers.
        ManualPeerCache wider = makeCache();
        wider.load();
        QCOMPARE(wider.records().size(), maximum);
        ManualPeerCache narrower = makeCache();
        // Set before load, because loading already applies the bound.
        narrower.setMaximumRecords(10);
        narrower.load();
        QCOMPARE(narrower.records().size(), 10);
        QVERIFY(narrower.records().contains(QStringLiteral("peer%1").arg(maximum + 4, 3, 10, QLatin1Char('0'))));
    }

    void clearWithSecureStorageUsable()
    {
        ManualPeerCache cache = makeCache();
        cache.load();
        cache.persist(peer("a"));
        // The result tells whether there was anything to remove: true here, false for the empty
        // store below.
        QVERIFY(cache.clear());
        QVERIFY(cache.records().isEmpty());
        // The store's own removal already took it out of the file: no backup is needed.
        QVERIFY(!QFile::exists(m_store->getSecureSettingsPath() + ManualPeerCache::BackupSuffix));
        ManualPeerCache reloaded = makeCache();
        reloaded.load();
        QVERIFY(reloaded.records().isEmpty());
        // A store that never held any: nothing to remove, and a clean answer.
        m_store->removeSecureKey(s_key);
        ManualPeerCache empty = makeCache();
        empty.load();
        QVERIFY(!empty.clear());
    }

    void clearWithSecureStorageUnusableEditsTheFileAndKeepsAPrivateBackup()
    {
        // A second secure value, to show that clearing takes out only the peers' entry.
        m_store->setSecureValue("keepMe", 1);
        {
            ManualPeerCache cache = makeCache();
            cache.load();
            cache.persist(peer("a"));
        }
        const QString path = m_store->getSecureSettingsPath();
        QVERIFY(settingsFileData().contains("encrypted_manualPeers"));
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        // The file's bytes before clearing; the backup has to match them exactly.
        const QByteArray before = original.readAll();
        original.close();

        // The encrypted entry was written while secure storage worked. From here the cache loads
        // without it, yet clear must still remove the entry from the file.
        m_secureUsable = false;
        ManualPeerCache cache = makeCache();
        cache.load();
        QVERIFY(cache.clear());
        QVERIFY(!settingsFileData().contains("encrypted_manualPeers"));
        QVERIFY(settingsFileData().contains("encrypted_keepMe"));
        const QString backupPath = path + ManualPeerCache::BackupSuffix;
        QFile backup(backupPath);
        QVERIFY(backup.open(QIODevice::ReadOnly));
        QCOMPARE(backup.readAll(), before);
        // Owner only: no group or other bits.
        const auto groupAndOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(int(QFile::permissions(backupPath) & groupAndOthers), 0);
        QCOMPARE(int(QFile::permissions(path) & groupAndOthers), 0);
        // An empty set of permissions would also pass the two checks above, so the owner's right
        // to read is checked separately.
        QVERIFY(QFile::permissions(backupPath).testFlag(QFileDevice::ReadOwner));
    }

    void reconnectionPassKeepsItsPace()
    {
        // Of the four peers only a is due: silent has no port, off has autoConnect switched off,
        // and online is already connected.
        ManualPeerCache cache = makeCache();
        cache.load();
        cache.persist(peer("a"));
        ManualPeerRecord silent = peer("silent", 0);
        cache.persist(silent);
        ManualPeerRecord off = peer("off");
        off.autoConnect = false;
        cache.persist(off);
        cache.persist(peer("online"));
        m_connected = { "online" };

        cache.attemptReconnects();
        QCOMPARE(m_dials.size(), 1);
        QCOMPARE(m_dials.first().peerId, QString("a"));
        QCOMPARE(m_dials.first().port, quint16(54321));
        // No port, no mesh, no overlay listeners: nothing tried, no attempt time.
        QVERIFY(!cache.lastAttempts().contains("silent"));

        // Counted from the first dial, the passes run at 2, 30 and 60 seconds. Only the last one
        // dials again, so a full minute is enough.
        m_now += 2000;
        cache.attemptReconnects();
        QCOMPARE(m_dials.size(), 1);
        m_now += 28000;
        cache.attemptReconnects();
        QCOMPARE(m_dials.size(), 1);
        m_now += 30000;
        cache.attemptReconnects();
        QCOMPARE(m_dials.size(), 2);

        // Storing the peer again lets the next pass try it at once.
        m_now += 10000;
        cache.persist(peer("a"));
        // Only 13 seconds after the last dial, which without the new persist would be too early.
        m_now += 3000;
        cache.attemptReconnects();
        QCOMPARE(m_dials.size(), 3);

        // A running mesh counts as a try for a peer without a peer port.
        m_meshActive = true;
        m_now += 3000;
        cache.attemptReconnects();
        QVERIFY(cache.lastAttempts().contains("silent"));
    }

    void addressHelpers()
    {
        // Trimming comes before the comparison, so " a " and "a" are one entry; the first place is
        // kept and letter case counts.
        QCOMPARE(ManualPeerCache::sanitizeAddressList({ " a ", "", "b", "a", "  ", "B" }),
            QStringList({ "a", "b", "B" }));
        // The number becomes the text "5"; below, a single string gives a list of one and an
        // invalid variant an empty list.
        QCOMPARE(ManualPeerCache::variantToStringList(QVariantList { " x ", 5, "", "x" }), QStringList({ "x", "5" }));
        QCOMPARE(ManualPeerCache::variantToStringList(QVariant(" one ")), QStringList { "one" });
        QVERIFY(ManualPeerCache::variantToStringList(QVariant()).isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestManualPeerCache)
#include "tst_manualpeercache.moc"
