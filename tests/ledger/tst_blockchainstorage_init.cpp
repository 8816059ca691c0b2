/*
 * Exercises how a ledger store creates, opens, seeds or refuses its SQLite file, and what it
 * leaves behind when it closes. Each test asks a fresh fixture for a path or a store, lets the
 * store initialize, then checks the outcome through a separate raw SQL connection, the file's
 * bytes or Qt's list of connections. Tests that need an altered ledger create one, close the
 * store, edit the file raw, and only then open it again, so the edit is in place before initialize
 * looks at it. The genesis constants are shared, because each accepted ledger here must hold the
 * same block 0.
 */
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/blockchainstorage.h"
#include "ledger/blocktransactionorder.h"
#include "ledger/ledgerschema.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

namespace {

const QString s_genesisTransactionId = LedgerTestFixture::genesisTransactionId();
const QString s_genesisHash = LedgerTestFixture::genesisHash();
// Block 0 has no parent, so its previous hash is 64 zeros, the width of a SHA-256 hash in hex.
const QString s_zeroHash = QString(64, QLatin1Char('0'));
// Milliseconds since the epoch for 2025-01-01T00:00:00Z, the same instant that appears as text in
// the signed genesis header.
const qint64 s_genesisTimeMs = 1735689600000;

} // namespace

// Qt Test runs each private slot as a test, calling init before it and cleanup after it, once per
// data row. A slot ending in _data only supplies the rows for the slot of the same name.
class TestBlockchainStorageInit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void constructionStartsNothing();
    void freshLedgerHoldsTheSameGenesis_data();
    void freshLedgerHoldsTheSameGenesis();
    void connectionSettings();
    void ledgerFileHoldsOnlyItsOwnTables_data();
    void ledgerFileHoldsOnlyItsOwnTables();
    void orphanBlocksAreAccepted();
    void reopeningKeepsTheOneGenesis();
    void genesisChainIdDecides_data();
    void genesisChainIdDecides();
    void anotherGenesisBlockIsRefused();
    void networkListensOnlyToAnOpenLedger();

    void firstRunCopiesTheStarterDatabase();
    void existingLedgerIsNotReplacedByTheStarter();
    void unusableStarterIsNotUsed();

    void unusableLedgerFilesAreRefusedUntouched_data();
    void unusableLedgerFilesAreRefusedUntouched();

    void twoStoresInOneProcess();
    void workerThreadsReadThroughTheirOwnConnection();

private:
    // Replaced for every test and data row. Tests keep only plain pointers to the stores it hands
    // out and never delete them; they close one early through destroyStore.
    std::unique_ptr<LedgerTestFixture> m_fixture;
};

void TestBlockchainStorageInit::init()
{
    // A new fixture per row lets rows and tests reuse names such as "node" or "starter" without
    // meeting an earlier ledger.
    m_fixture = std::make_unique<LedgerTestFixture>();
}

void TestBlockchainStorageInit::cleanup()
{
    m_fixture.reset();
}

void TestBlockchainStorageInit::constructionStartsNothing()
{
    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("idle"));
    QVERIFY(!store->isInitialized());
    for (QTimer* timer : store->findChildren<QTimer*>()) {
        QVERIFY(!timer->isActive());
    }
    // Nothing touches the disk before initialize.
    QVERIFY(!QFile::exists(m_fixture->databasePath(QStringLiteral("idle"))));
    // The store knows its connection name from construction on, but registers the connection with
    // Qt only in initialize. contains looks the name up without opening anything.
    QVERIFY(!QSqlDatabase::contains(store->connectionName()));
}

void TestBlockchainStorageInit::freshLedgerHoldsTheSameGenesis_data()
{
    // The two flags vary separately because signing needs both the manager and the key. The middle
    // row shows that a manager alone still gives the unsigned form.
    QTest::addColumn<bool>("withCrypto");
    QTest::addColumn<bool>("withValidatorKey");

    QTest::newRow("no crypto manager") << false << false;
    QTest::newRow("crypto manager, no validator key") << true << false;
    QTest::newRow("crypto manager and validator key") << true << true;
}

// Block 0 and its transaction are the same on every node, signed or not; only a node with
// a validator key carries real signatures, and they must verify.
void TestBlockchainStorageInit::freshLedgerHoldsTheSameGenesis()
{
    QFETCH(bool, withCrypto);
    QFETCH(bool, withValidatorKey);

    ZirovaCrypto::CryptoManager crypto;
    const ZirovaCrypto::KeyPair validatorKey = LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice"));
    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("node"));
    // The key has to be set before initialize, since that call writes and signs block 0 in a new
    // file.
    if (withValidatorKey) {
        store->setLocalValidatorKeyPair(validatorKey);
    }
    QVERIFY(store->initialize(nullptr, nullptr, withCrypto ? &crypto : nullptr));
    QVERIFY(store->isInitialized());

    // A second connection to the same file shows what was really written, without going through
    // the store's own reading code.
    SqlTestConnection raw(m_fixture->databasePath(QStringLiteral("node")));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM blocks")).toInt(), 1);
    const QVariantList block = raw.row(QStringLiteral(
        "SELECT hash, number, previous_hash, merkle_root, timestamp, creator_id, signature FROM blocks"));
    // The size is checked first because at() must not be called past the end of the list. The
    // indexes below follow the column order of the SELECT.
    QCOMPARE(block.size(), 7);
    QCOMPARE(block.at(0).toString(), s_genesisHash);
    QCOMPARE(block.at(1).toLongLong(), 0);
    QCOMPARE(block.at(2).toString(), s_zeroHash);
    // With a single transaction in the block, the expected merkle root is simply that
    // transaction's id.
    QCOMPARE(block.at(3).toString(), s_genesisTransactionId);
    QCOMPARE(block.at(4).toLongLong(), s_genesisTimeMs);
    QCOMPARE(block.at(5).toString(), QStringLiteral("GENESIS_SYSTEM"));

    const QVariantList transaction = raw.row(
        QStringLiteral("SELECT id, type, user_id, target_user_id, block_hash, signature FROM transactions"));
    QCOMPARE(transaction.size(), 6);
    QCOMPARE(transaction.at(0).toString(), s_genesisTransactionId);
    QCOMPARE(transaction.at(1).toInt(), 1);
    QCOMPARE(transaction.at(2).toString(), QStringLiteral("SYSTEM"));
    QCOMPARE(transaction.at(3).toString(), QStringLiteral("NETWORK"));
    QCOMPARE(transaction.at(4).toString(), s_genesisHash);

    // Signatures are the only selected columns that may differ between nodes, so they are checked
    // apart from the fixed values above.
    const QString blockSignature = block.at(6).toString();
    const QString transactionSignature = transaction.at(5).toString();
    // Lacking either the key or the manager, both signatures must be the fixed marker text, and
    // there is nothing to verify.
    if (!withValidatorKey || !withCrypto) {
        QCOMPARE(blockSignature, QStringLiteral("GENESIS_SELF_SIGNED"));
        QCOMPARE(transactionSignature, QStringLiteral("GENESIS_SELF_SIGNED"));
        return;
    }
    // The block's signature column holds only the signature text, so the object that verification
    // needs is rebuilt around it here. Its timestamp is just the present time, as the column keeps
    // none.
    ZirovaCrypto::DigitalSignature headerSignature;
    headerSignature.signature = blockSignature;
    headerSignature.publicKeyId = QStringLiteral("block");
    headerSignature.algorithm = QStringLiteral("SHA256withRSA");
    headerSignature.timestamp = QDateTime::currentDateTimeUtc();
    // The signed text must match character for character: "genesis_block|", the 64 zeros, then the
    // time in ISO form with milliseconds. Another time format would fail verification even though
    // it named the same instant.
    const QString headerText = QStringLiteral("genesis_block|%1|2025-01-01T00:00:00.000Z").arg(s_zeroHash);
    headerSignature.dataHash = crypto.sha256Hash(headerText);
    QVERIFY(crypto.verifyStringSignature(headerText, headerSignature, validatorKey.publicKey));

    // Unlike the block's, the transaction's signature is stored as a complete JSON object, so key
    // id, algorithm and hash come from the row itself.
    const ZirovaCrypto::DigitalSignature signedTransaction = ZirovaCrypto::DigitalSignature::fromJson(
        QJsonDocument::fromJson(transactionSignature.toUtf8()).object());
    QVERIFY(crypto.verifyStringSignature(QStringLiteral("genesis_tx|%1|SYSTEM").arg(s_genesisTransactionId),
        signedTransaction, validatorKey.publicKey));
}

void TestBlockchainStorageInit::connectionSettings()
{
    BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("pragmas"));
    QVERIFY(store);
    // Most of these settings belong to a connection and not to the file, so they must be read on
    // the store's own connection. Passing false returns it as it stands, without opening it if it
    // were closed.
    QSqlDatabase connection = QSqlDatabase::database(store->connectionName(), false);
    QVERIFY(connection.isOpen());
    // Values are written as SQLite reports them: synchronous 1 is NORMAL, temp_store 2 is MEMORY,
    // and a positive cache_size counts pages. foreign_keys 0 is what lets a block be stored before
    // its parent.
    const QList<QPair<QString, QString>> expected {
        { QStringLiteral("journal_mode"), QStringLiteral("wal") },
        { QStringLiteral("synchronous"), QStringLiteral("1") },
        { QStringLiteral("cache_size"), QStringLiteral("10000") },
        { QStringLiteral("temp_store"), QStringLiteral("2") },
        { QStringLiteral("foreign_keys"), QStringLiteral("0") },
        { QStringLiteral("user_version"), QStringLiteral("7") },
    };
    for (const auto& [pragma, value] : expected) {
        QSqlQuery query(connection);
        QVERIFY(query.exec(QStringLiteral("PRAGMA %1").arg(pragma)) && query.next());
        QCOMPARE(query.value(0).toString(), value);
    }
}

void TestBlockchainStorageInit::ledgerFileHoldsOnlyItsOwnTables_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("a new ledger") << QString();
    // A version 8 file is expected to open and to end at version 7. The other schema number above
    // 7 tried here, 9, must be refused, so "newer than 7" alone does not decide it.
    QTest::newRow("a version 8 ledger of an earlier build") << QStringLiteral("ledger/version8-ledger.db");
}

// Every build that shares a node's ledger file (the other track the switcher starts among
// them) opens it: the file holds version 7 and the ledger's own tables only, whatever this
// build keeps to read it faster. Kept block orders live in their cache file beside it.
void TestBlockchainStorageInit::ledgerFileHoldsOnlyItsOwnTables()
{
    QFETCH(QString, fixture);
    const QString name = QStringLiteral("own-tables");
    const QString path = m_fixture->databasePath(name);
    QStringList communitiesBefore;
    if (!fixture.isEmpty()) {
        QVERIFY(QFile::copy(QStringLiteral(ZIROVA_FIXTURES_DIR "/") + fixture, path));
        // QFile::copy carries the source's permissions along, and a fixture may be read-only in
        // the source tree. The store needs to write to its copy.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        SqlTestConnection before(path);
        // Rows from before the store opens the file, to prove that going back to version 7 loses
        // no data. For a new ledger the list stays empty, so the comparison at the end then
        // demands an empty table.
        communitiesBefore = before.rows(QStringLiteral("SELECT * FROM communities"));
        QCOMPARE(communitiesBefore.size(), 1);
    }
    BlockchainStorage* store = m_fixture->createInitializedStore(name);
    QVERIFY(store);
    // A read that places rows in their blocks keeps the blocks' orders.
    QVERIFY(!store->getPlacedTransactionsByTypes({ int(ZirovaBlockchain::UserRegistration) }).isEmpty());
    // Taken while the store is open, because the cache is examined only after the store is gone.
    const QString genesis = store->getGenesisBlockHash();
    QVERIFY(!genesis.isEmpty());
    m_fixture->destroyStore(store);

    SqlTestConnection connection(path);
    QCOMPARE(connection.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 7);
    // SQLite adds sqlite_sequence by itself for AUTOINCREMENT columns, so it belongs in the
    // expected list. Sorting matches the ORDER BY of the query. The total of 14 is 13 ledger
    // tables plus this one, so a table added to the schema list also fails here until the count is
    // changed.
    QStringList tables = LedgerSchema::tableNames();
    tables.append(QStringLiteral("sqlite_sequence"));
    tables.sort();
    QCOMPARE(tables.size(), 14);
    QCOMPARE(connection.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")),
        tables);
    QCOMPARE(connection.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")).toInt(), 0);
    QCOMPARE(connection.rows(QStringLiteral("SELECT * FROM communities")), communitiesBefore);

    // The order read earlier must have been kept, and kept here: the block's hash appears in the
    // cache file while the ledger file has gained no table.
    SqlTestConnection cache(BlockTransactionOrder::cachePathFor(path));
    QVERIFY(cache.rows(QStringLiteral("SELECT block_hash FROM block_transaction_order")).contains(genesis));
}

// A block can arrive before its parent; the database keeps it rather than enforcing the
// parent link.
void TestBlockchainStorageInit::orphanBlocksAreAccepted()
{
    BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("orphans"));
    QVERIFY(store);
    // Uses the store's own connection, since foreign key enforcement is set per connection and a
    // raw one would not prove anything about the store.
    QSqlQuery insert(QSqlDatabase::database(store->connectionName(), false));
    insert.prepare(QStringLiteral("INSERT INTO blocks (hash, number, previous_hash, merkle_root, timestamp, "
                                  "creator_id, signature, data) VALUES (?, 7, ?, '', 0, 'v', 's', '{}')"));
    // The values bind in order: hash is 64 times "b", previous_hash 64 times "c". The ledger holds
    // only block 0, so number 7 points at a parent that does not exist.
    insert.addBindValue(QString(64, QLatin1Char('b')));
    insert.addBindValue(QString(64, QLatin1Char('c')));
    QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
}

void TestBlockchainStorageInit::reopeningKeepsTheOneGenesis()
{
    const QString path = m_fixture->databasePath(QStringLiteral("again"));
    BlockchainStorage* first = m_fixture->createInitializedStore(QStringLiteral("again"));
    QVERIFY(first);
    // The first store must be closed, so that the second finds a finished ledger on disk and has
    // to recognize its genesis instead of adding another.
    m_fixture->destroyStore(first);

    BlockchainStorage* second = m_fixture->createInitializedStore(QStringLiteral("again"));
    QVERIFY(second);
    SqlTestConnection raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM blocks")).toInt(), 1);
    QCOMPARE(
        raw.scalar(QStringLiteral("SELECT hash FROM blocks WHERE number = 0")).toString(), s_genesisHash);
}

void TestBlockchainStorageInit::genesisChainIdDecides_data()
{
    QTest::addColumn<QJsonValue>("chainId");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("another network's chain") << QJsonValue(QStringLiteral("other-chain-2024")) << false;
    QTest::newRow("chain id empty") << QJsonValue(QString()) << true;
    // Undefined stands for "remove the key", which is a different case from a key that is present
    // with an empty value. Both are accepted; only a different, non-empty id is refused.
    QTest::newRow("chain id absent") << QJsonValue(QJsonValue::Undefined) << true;
}

void TestBlockchainStorageInit::genesisChainIdDecides()
{
    QFETCH(QJsonValue, chainId);
    QFETCH(bool, accepted);

    const QString path = m_fixture->databasePath(QStringLiteral("chain"));
    // Creates a valid ledger and closes it at once, leaving a file that can be edited with no
    // store attached.
    m_fixture->destroyStore(m_fixture->createInitializedStore(QStringLiteral("chain")));
    {
        // The block around this connection closes it before the store opens the file again.
        SqlTestConnection raw(path);
        QJsonObject block = QJsonDocument::fromJson(
            raw.scalar(QStringLiteral("SELECT data FROM blocks WHERE number = 0")).toByteArray())
                                .object();
        QJsonArray transactions = block.value(QLatin1String("transactions")).toArray();
        // Must hold before first() is called, which is not allowed on an empty array.
        QVERIFY(!transactions.isEmpty());
        QJsonObject transaction = transactions.first().toObject();
        QJsonObject data = transaction.value(QLatin1String("data")).toObject();
        // Confirms that the id sits where the edit below expects it. If the layout changed, the
        // edit would miss it and the accepting rows would pass without testing anything.
        QCOMPARE(data.value(QLatin1String("chain_id")).toString(), QStringLiteral("zirova-mainnet-2025-v1"));
        if (chainId.isUndefined()) {
            data.remove(QStringLiteral("chain_id"));
        } else {
            data.insert(QStringLiteral("chain_id"), chainId);
        }
        // Qt's JSON objects and arrays are values, so the edited copy has to be put back level by
        // level: data into the transaction, the transaction into the array, the array into the
        // block.
        transaction.insert(QStringLiteral("data"), data);
        transactions.replace(0, transaction);
        block.insert(QStringLiteral("transactions"), transactions);
        // Only the JSON changes and the hash column keeps the genesis hash, so the chain id is
        // what separates the rows.
        QVERIFY(raw.exec(QStringLiteral("UPDATE blocks SET data = ? WHERE number = 0"),
            { QJsonDocument(block).toJson(QJsonDocument::Compact) }));
    }

    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("chain"));
    QCOMPARE(store->initialize(nullptr, nullptr, nullptr), accepted);
    QCOMPARE(store->isInitialized(), accepted);
    // A refused ledger is let go, so nothing holds or writes the file.
    QCOMPARE(QSqlDatabase::contains(store->connectionName()), accepted);
}

// Naming our chain is not enough: block 0 must be the one every node makes.
void TestBlockchainStorageInit::anotherGenesisBlockIsRefused()
{
    const QString path = m_fixture->databasePath(QStringLiteral("other-genesis"));
    m_fixture->destroyStore(m_fixture->createInitializedStore(QStringLiteral("other-genesis")));
    {
        SqlTestConnection raw(path);
        // The reverse of the chain id test: the JSON still names the right chain and only the hash
        // column is wrong, now 64 times "e".
        QVERIFY(raw.exec(QStringLiteral("UPDATE blocks SET hash = ? WHERE number = 0"),
            { QString(64, QLatin1Char('e')) }));
    }
    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("other-genesis"));
    QVERIFY(!store->initialize(nullptr, nullptr, nullptr));
    QVERIFY(!store->isInitialized());
}

// The store hears peers once it is open; a ledger it refused hears nothing, and trying
// again does not make it hear every message twice.
void TestBlockchainStorageInit::networkListensOnlyToAnOpenLedger()
{
    RecordingLedgerNetwork network;
    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("heard"));
    QVERIFY(store->initialize(&network, nullptr, nullptr));
    // Exactly one listener of each kind, as two would mean that each message is handled twice.
    QCOMPARE(network.messageListeners(), 1);
    QCOMPARE(network.peerListeners(), 1);
    m_fixture->destroyStore(store);
    QCOMPARE(network.messageListeners(), 0);

    const QString path = m_fixture->databasePath(QStringLiteral("foreign"));
    m_fixture->destroyStore(m_fixture->createInitializedStore(QStringLiteral("foreign")));
    {
        SqlTestConnection raw(path);
        // The smallest JSON that still has a chain id at the path transactions, data, chain_id,
        // naming another network.
        QVERIFY(raw.exec(QStringLiteral("UPDATE blocks SET data = ? WHERE number = 0"),
            { QByteArray(R"({"transactions":[{"data":{"chain_id":"elsewhere"}}]})") }));
    }
    BlockchainStorage* refused = m_fixture->createStore(QStringLiteral("foreign"));
    // Counting after each attempt shows a listener left behind by a refusal, and also one that
    // would add up over retries.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QVERIFY(!refused->initialize(&network, nullptr, nullptr));
        QCOMPARE(network.messageListeners(), 0);
        QCOMPARE(network.peerListeners(), 0);
    }
}

void TestBlockchainStorageInit::firstRunCopiesTheStarterDatabase()
{
    const QString starterPath = m_fixture->databasePath(QStringLiteral("starter"));
    m_fixture->destroyStore(m_fixture->createInitializedStore(QStringLiteral("starter")));
    {
        SqlTestConnection raw(starterPath);
        // A ledger the node made for itself would not contain this user, so finding it later
        // proves that the starter was copied.
        QVERIFY(raw.exec(
            QStringLiteral("INSERT INTO identities (user_id, username, public_key, "
                           "registration_timestamp) VALUES ('f0f0f0f0f0f0f0f0', 'founder', 'KEY', 1)")));
        // Moves everything from the write-ahead log into the main file and empties the log. The
        // main file then holds the founder row by itself, and the bytes read next are the whole
        // starter.
        QVERIFY(raw.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    }
    const QByteArray starterBefore = ZirovaTest::readFileBytes(starterPath);

    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("node"));
    store->setStarterDatabasePath(starterPath);
    // Besides hiding the message, ignoreMessage fails the test if it never arrives, so this also
    // checks that seeding took place. It has to be set up before initialize.
    QTest::ignoreMessage(QtInfoMsg, "[BlockchainStorage] Seeding ledger from starter database");
    QVERIFY(store->initialize(nullptr, nullptr, nullptr));

    SqlTestConnection raw(m_fixture->databasePath(QStringLiteral("node")));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT username FROM identities WHERE user_id = 'f0f0f0f0f0f0f0f0'")),
        QVariant(QStringLiteral("founder")));
    // The starter brings its own block 0, and opening the copy must not add a second one.
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM blocks")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT hash FROM blocks")).toString(), s_genesisHash);
    QCOMPARE(ZirovaTest::readFileBytes(starterPath), starterBefore);
    // No file with the .seeding suffix may stay beside the ledger once seeding is done.
    QVERIFY(!QFile::exists(m_fixture->databasePath(QStringLiteral("node")) + QStringLiteral(".seeding")));
}

void TestBlockchainStorageInit::existingLedgerIsNotReplacedByTheStarter()
{
    const QString starterPath = m_fixture->databasePath(QStringLiteral("starter"));
    m_fixture->destroyStore(m_fixture->createInitializedStore(QStringLiteral("starter")));
    {
        SqlTestConnection raw(starterPath);
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO identities (user_id, username, public_key, "
                                        "registration_timestamp) VALUES ('s', 'from_starter', 'KEY', 1)")));
    }
    // The node's ledger is made before any starter path is set, so the later store finds a file
    // already there. The starter's marker user must then be absent.
    m_fixture->destroyStore(m_fixture->createInitializedStore(QStringLiteral("node")));

    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("node"));
    store->setStarterDatabasePath(starterPath);
    QVERIFY(store->initialize(nullptr, nullptr, nullptr));
    SqlTestConnection raw(m_fixture->databasePath(QStringLiteral("node")));
    QCOMPARE(
        raw.scalar(QStringLiteral("SELECT count(*) FROM identities WHERE username = 'from_starter'")).toInt(),
        0);
}

// A damaged starter file must not become the node's ledger, nor stop the node: it starts
// with a new ledger of its own.
void TestBlockchainStorageInit::unusableStarterIsNotUsed()
{
    const QString starterPath = m_fixture->databasePath(QStringLiteral("starter"));
    // 22 bytes repeated 100 times gives 2200, longer than SQLite's 100-byte header, so the file is
    // refused for its content and not for being too short.
    QVERIFY(ZirovaTest::writeFileBytes(starterPath, QByteArray("not a database at all\n").repeated(100)));
    const QByteArray starterBefore = ZirovaTest::readFileBytes(starterPath);

    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("node"));
    store->setStarterDatabasePath(starterPath);
    QVERIFY(store->initialize(nullptr, nullptr, nullptr));
    SqlTestConnection raw(m_fixture->databasePath(QStringLiteral("node")));
    QCOMPARE(
        raw.scalar(QStringLiteral("SELECT hash FROM blocks WHERE number = 0")).toString(), s_genesisHash);
    QCOMPARE(ZirovaTest::readFileBytes(starterPath), starterBefore);
}

void TestBlockchainStorageInit::unusableLedgerFilesAreRefusedUntouched_data()
{
    // A row gives either raw bytes in content or SQL statements in setup. Non-empty content wins,
    // and setup is then not run.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("expectedError");

    const QString ledgerTable = QStringLiteral("CREATE TABLE blocks (hash TEXT)");
    const QString ledgerRow = QStringLiteral("INSERT INTO blocks VALUES ('kept')");
    QTest::newRow("newer schema version")
        << QByteArray() << QStringList { ledgerTable, ledgerRow, QStringLiteral("PRAGMA user_version = 9") }
        << "newer than supported version 7";
    // SQLite keeps user_version as a signed number, so a negative one can really be stored. It is
    // below 7, so a check for newer versions alone would let it through.
    QTest::newRow("negative schema version")
        << QByteArray() << QStringList { ledgerTable, ledgerRow, QStringLiteral("PRAGMA user_version = -3") }
        << "not written by this program";
    QTest::newRow("not an SQLite file")
        << QByteArray("my shopping list\n").repeated(300) << QStringList() << "not an SQLite database";
    // user_version is never set here and stays 0, as in any new SQLite file, so the version alone
    // cannot show that the file belongs to another program.
    QTest::newRow("another program's database")
        << QByteArray()
        << QStringList { QStringLiteral("CREATE TABLE recipes (name TEXT)"),
               QStringLiteral("INSERT INTO recipes VALUES ('kept')") }
        << "another program";
}

void TestBlockchainStorageInit::unusableLedgerFilesAreRefusedUntouched()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, setup);
    QFETCH(QString, expectedError);

    const QString path = m_fixture->databasePath(QStringLiteral("ledger"));
    if (!content.isEmpty()) {
        QVERIFY(ZirovaTest::writeFileBytes(path, content));
    } else {
        SqlTestConnection raw(path);
        for (const QString& statement : setup) {
            QVERIFY(raw.exec(statement));
        }
    }
    // Read after the raw connection has closed, so the snapshot is the finished file.
    const QByteArray before = ZirovaTest::readFileBytes(path);

    BlockchainStorage* store = m_fixture->createStore(QStringLiteral("ledger"));
    // The spy must be attached before initialize, because the error is emitted during that call.
    // Its arguments are the failed operation and then the message.
    QSignalSpy errors(store, &BlockchainStorage::databaseError);
    QVERIFY(!store->initialize(nullptr, nullptr, nullptr));
    QVERIFY(!store->isInitialized());
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).toString(), QStringLiteral("open_database"));
    QVERIFY2(
        errors.first().at(1).toString().contains(expectedError), qPrintable(errors.first().at(1).toString()));
    QVERIFY(!QSqlDatabase::contains(store->connectionName()));
    // Closing comes before the byte comparison, so that anything written while shutting down would
    // be noticed too.
    m_fixture->destroyStore(store);

    QCOMPARE(ZirovaTest::readFileBytes(path), before);
    // Switching a file to write-ahead logging changes its header and creates a -wal file, so a
    // refusal has to come before that switch.
    QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
}

void TestBlockchainStorageInit::twoStoresInOneProcess()
{
    BlockchainStorage* first = m_fixture->createInitializedStore(QStringLiteral("first"));
    BlockchainStorage* second = m_fixture->createInitializedStore(QStringLiteral("second"));
    QVERIFY(first && second);
    QVERIFY(first->connectionName() != second->connectionName());

    {
        // The inner block ends the query and its handle on the connection before the store is
        // destroyed. Qt warns that a connection is still in use if it is removed while such
        // handles exist.
        QSqlQuery insert(QSqlDatabase::database(first->connectionName(), false));
        QVERIFY(insert.exec(QStringLiteral("INSERT INTO follows (user_id, followed_user_id, timestamp) "
                                           "VALUES ('a', 'b', 1)")));
    }
    SqlTestConnection secondRaw(m_fixture->databasePath(QStringLiteral("second")));
    QCOMPARE(secondRaw.scalar(QStringLiteral("SELECT count(*) FROM follows")).toInt(), 0);

    // A second store under a name already in use is refused rather than taking over the
    // first store's connection.
    auto clash = std::make_unique<BlockchainStorage>(nullptr, first->connectionName());
    clash->setDatabasePath(m_fixture->databasePath(QStringLiteral("third")));
    // The clash must be reported as an error and not only through the return value.
    QSignalSpy errors(clash.get(), &BlockchainStorage::databaseError);
    QVERIFY(!clash->initialize(nullptr, nullptr, nullptr));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().at(1).toString().contains(QStringLiteral("already in use")));
    clash.reset();
    // Destroying the refused store must not remove a connection that it shares by name but never
    // owned.
    QVERIFY(QSqlDatabase::database(first->connectionName(), false).isOpen());

    // Copied first, since the store cannot be asked for its name once it is destroyed.
    const QString firstName = first->connectionName();
    m_fixture->destroyStore(first);
    QVERIFY(!QSqlDatabase::contains(firstName));
    QVERIFY(QSqlDatabase::database(second->connectionName(), false).isOpen());
}

void TestBlockchainStorageInit::workerThreadsReadThroughTheirOwnConnection()
{
    BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("threads"));
    QVERIFY(store);
    // Qt only warns when a connection is used from the wrong thread or removed while in use. These
    // two lines turn such warnings into failures, and must come before the first worker starts.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("does not belong to the calling thread")));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("still in use")));

    // Connections for worker threads are named after the store's own connection plus "_t", which
    // lets the test count them apart from all others.
    const QString prefix = store->connectionName() + QStringLiteral("_t");
    const auto threadConnections = [&] {
        QStringList names = QSqlDatabase::connectionNames();
        names.removeIf([&](const QString& name) { return !name.startsWith(prefix); });
        return names;
    };

    // Each worker reads, then stays alive until the test lets it finish.
    QStringList hashes;
    QMutex hashesMutex;
    // haveRead counts workers that have finished reading; mayFinish holds them alive until the
    // test allows them to end. Without the second, a thread and its connection could vanish before
    // being counted.
    QSemaphore haveRead;
    QSemaphore mayFinish;
    const auto startReader = [&] {
        QThread* thread = QThread::create([&] {
            const QString hash = store->getLatestBlockHash();
            {
                // The lock ends before haveRead is released, so once the test has acquired all
                // three permits, every hash is in the list and can be read without locking.
                QMutexLocker locker(&hashesMutex);
                hashes.append(hash);
            }
            haveRead.release();
            mayFinish.acquire();
        });
        thread->start();
        return thread;
    };
    const auto finish = [&](const QList<QThread*>& threads) {
        // One permit per thread: each worker takes exactly one, so none is left over to let a
        // later worker end early.
        mayFinish.release(int(threads.size()));
        for (QThread* thread : threads) {
            QVERIFY(thread->wait(10000));
            delete thread;
        }
    };

    const QList<QThread*> workers { startReader(), startReader(), startReader() };
    // Waits at most ten seconds, so a stuck worker fails the test instead of hanging it.
    QVERIFY(haveRead.tryAcquire(3, 10000));
    // Block 0 is the only block, so it is also the latest one. All three entries are equal, and
    // the order in which the workers finish does not matter.
    QCOMPARE(hashes, QStringList(3, s_genesisHash));
    QCOMPARE(threadConnections().size(), 3);
    // Pool threads come and go: a finished thread's connection goes with it.
    finish(workers);
    QVERIFY(threadConnections().isEmpty());

    // A store closed while a worker still lives takes that worker's connection along.
    QThread* lingering = startReader();
    QVERIFY(haveRead.tryAcquire(1, 10000));
    QCOMPARE(threadConnections().size(), 1);
    // The worker is parked on mayFinish at this point and does not touch the store again after its
    // read, so the store can go first.
    m_fixture->destroyStore(store);
    QVERIFY(threadConnections().isEmpty());
    // Released only now, so the connection above must have been removed by the store and not by
    // the thread ending.
    finish({ lingering });
}

// The .moc file is included after it because the class with Q_OBJECT is declared in a .cpp file,
// and its generated code has to be compiled along with it.
ZIROVA_TEST_GUILESS_MAIN(TestBlockchainStorageInit)
#include "tst_blockchainstorage_init.moc"
