// Where a row stands in its block, read from the order kept in the cache beside the ledger: the
// same place the block's own text gives, for every form a kept list can take, for a ledger
// whose lists were never kept, and after any write to a block by a writer that knows nothing
// of the cache (another build, another program), so that a list never outlives its block.

#include "ledger/blockchainstorage.h"
#include "ledger/blocktransactionorder.h"
#include "ledgertestfixture.h"
#include "rawledgerwriter.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// Seconds since the epoch. makeLedger() dates its rows from T0 + 10 down to T0 + 5, all different,
// so their order by time is unambiguous.
const qint64 T0 = 1'760'000'000;

// Writes a place as block and index, "2.0" for the first row of block 2, so that places from three
// different sources can be compared as plain hashes of text.
QString placeText(const LedgerPosition& position)
{
    return position.isPending() ? QStringLiteral("pending")
                                : QStringLiteral("%1.%2").arg(position.blockNumber).arg(position.index);
}

} // namespace

class TestBlockTransactionOrder : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the writer goes before the fixture whose database
    // file it has open. Keep writer below fixture.
    struct Ledger
    {
        LedgerTestFixture fixture;
        BlockchainStorage* store = nullptr;
        std::unique_ptr<RawLedgerWriter> writer;
        QStringList ids; // in the order written
        QStringList blocks; // the two blocks carrying them
    };
    static std::unique_ptr<Ledger> makeLedger();
    // Each membership's place, as the store reads it and as the blocks' own texts give it.
    static QHash<QString, QString> placesRead(Ledger& ledger);
    static QHash<QString, QString> placesInBlockTexts(Ledger& ledger);
    // As the store's single-row look-ups (rights, registrations) place them.
    static QHash<QString, QString> placesByPositionColumns(Ledger& ledger);
    static QStringList idsOfBlock(Ledger& ledger, const QString& hash);
    static qint64 keptLists(Ledger& ledger, const QString& hash);
    static bool exec(Ledger& ledger, const QString& statement, const QVariantList& values = {});

private Q_SLOTS:
    void initTestCase();
    void placeOfReadsEveryFormOfList_data();
    void placeOfReadsEveryFormOfList();
    void placesFollowTheBlocks_data();
    void placesFollowTheBlocks();
};

void TestBlockTransactionOrder::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestBlockTransactionOrder::placeOfReadsEveryFormOfList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("id");
    // Counted from 0; -1 means that the id is not in the list or that the list cannot be read.
    QTest::addColumn<qint64>("place");

    QTest::newRow("first") << QByteArray(R"(["a1","b2","c3"])") << "a1" << qint64(0);
    QTest::newRow("last") << QByteArray(R"(["a1","b2","c3"])") << "c3" << qint64(2);
    QTest::newRow("absent") << QByteArray(R"(["a1","b2","c3"])") << "d4" << qint64(-1);
    // This row and the two after it rule out comparing only the start of an element, in either
    // direction, or only its length.
    QTest::newRow("a prefix is not the id") << QByteArray(R"(["a12"])") << "a1" << qint64(-1);
    QTest::newRow("the id is not a prefix") << QByteArray(R"(["a1"])") << "a12" << qint64(-1);
    QTest::newRow("same length") << QByteArray(R"(["a1"])") << "a2" << qint64(-1);
    QTest::newRow("an id twice: the first place") << QByteArray(R"(["a1","b2","a1"])") << "a1" << qint64(0);
    QTest::newRow("empty list") << QByteArray("[]") << "a1" << qint64(-1);
    // An element with an empty id still takes up a place, so b2 is at 1 and not at 0.
    QTest::newRow("an element without id") << QByteArray(R"(["","b2"])") << "b2" << qint64(1);
    QTest::newRow("the empty id") << QByteArray(R"(["","b2"])") << "" << qint64(0);
    // The first element is a single id that contains quotes and a comma. A reader that ended it at
    // the first quote would miscount, and c3 in the next row would not come out at 1.
    QTest::newRow("escaped quote") << QByteArray(R"(["a\",\"b","c3"])") << "a\",\"b" << qint64(0);
    QTest::newRow("after an escaped quote") << QByteArray(R"(["a\",\"b","c3"])") << "c3" << qint64(1);
    QTest::newRow("not ASCII") << QByteArray("[\"x\",\"\xc3\xa9t\xc3\xa9\"]") << QString::fromUtf8("\xc3\xa9t\xc3\xa9")
                               << qint64(1);
    QTest::newRow("not ASCII, escaped") << QByteArray(R"(["\u00e9t\u00e9"])") << QString::fromUtf8("\xc3\xa9t\xc3\xa9")
                                        << qint64(0);
    // Both ids take five bytes in UTF-8 and differ only in the last one, a9 against a8.
    QTest::newRow("not ASCII, another id of its length")
        << QByteArray("[\"\xc3\xa9t\xc3\xa9\"]") << QString::fromUtf8("\xc3\xa9t\xc3\xa8") << qint64(-1);
    // The id is a, backslash, b. listText() has to escape the backslash and placeOf() has to undo
    // that, so the row ties writer and reader together.
    QTest::newRow("as listText writes it") << BlockTransactionOrder::listText({ "x", "a\\b", "y" }) << "a\\b"
                                           << qint64(1);
    QTest::newRow("not a list") << QByteArray(R"({"a1":0})") << "a1" << qint64(-1);
    // The id stands before the point where the text breaks off, and the answer is still -1: a
    // damaged list is not trusted for its readable part.
    QTest::newRow("broken text") << QByteArray(R"(["a1","b2)") << "a1" << qint64(-1);
    QTest::newRow("broken separator") << QByteArray(R"(["a1";"b2"])") << "b2" << qint64(-1);
}

void TestBlockTransactionOrder::placeOfReadsEveryFormOfList()
{
    QFETCH(QByteArray, list);
    QFETCH(QString, id);
    QFETCH(qint64, place);
    QCOMPARE(BlockTransactionOrder(list).placeOf(id), place);
}

// Returns null with a warning on failure. QVERIFY cannot be used here, because it leaves the
// function with a plain return and this one returns a value; the caller checks the pointer.
std::unique_ptr<TestBlockTransactionOrder::Ledger> TestBlockTransactionOrder::makeLedger()
{
    auto ledger = std::make_unique<Ledger>();
    ledger->store = ledger->fixture.createInitializedStore(QStringLiteral("order"));
    if (!ledger->store) {
        qWarning() << "the store did not open";
        return nullptr;
    }
    // The writer opens the same database file as the store, and its changes to blocks stand for
    // those of another program.
    ledger->writer = std::make_unique<RawLedgerWriter>(ledger->fixture.databasePath(QStringLiteral("order")));
    // What the store holds pending from its start goes into block 1; the rows here, blocks 2 and 3.
    ledger->writer->sealPending(50);
    // Written latest first: a block lists by time, so its order is not the order of the rows.
    for (int index = 0; index < 6; ++index) {
        const QString user = QStringLiteral("user%1").arg(index);
        ledger->ids.append(ledger->writer
                               ->add(ZirovaBlockchain::CommunityMembership, user, user,
                                   { { "communityId", "c1" }, { "userId", user }, { "role", 1 } },
                                   QDateTime::fromSecsSinceEpoch(T0 + 10 - index, Qt::UTC))
                               .transactionId);
    }
    // Six rows, three to a block, give blocks 2 and 3. By time the earliest row is the last one
    // written: block 2 holds ids 5, 4, 3 and block 3 holds ids 2, 1, 0, so ids.at(5) is at "2.0"
    // and ids.at(0) at "3.2".
    ledger->blocks = ledger->writer->sealPending(3);
    if (ledger->blocks.size() != 2) {
        qWarning() << "sealed" << ledger->blocks.size() << "blocks";
        return nullptr;
    }
    return ledger;
}

QHash<QString, QString> TestBlockTransactionOrder::placesRead(Ledger& ledger)
{
    QHash<QString, QString> places;
    for (const BlockchainStorage::PlacedTransaction& placed :
        ledger.store->getPlacedTransactionsByTypes({ int(ZirovaBlockchain::CommunityMembership) })) {
        places.insert(placed.transaction.transactionId, placeText(placed.position));
    }
    return places;
}

// The reference the other two are measured against. It parses each block's stored text and does
// not touch the kept lists, so a wrong list cannot affect it.
QHash<QString, QString> TestBlockTransactionOrder::placesInBlockTexts(Ledger& ledger)
{
    QHash<QString, QString> places;
    for (const QString& id : std::as_const(ledger.ids)) {
        // Each row starts as pending and is overwritten when a block turns out to carry it, so
        // rows of a dropped block keep this value.
        places.insert(id, QStringLiteral("pending"));
    }
    QSqlQuery blocks(ledger.writer->database());
    blocks.exec(QStringLiteral("SELECT number, data FROM blocks"));
    while (blocks.next()) {
        const QJsonArray carried
            = QJsonDocument::fromJson(blocks.value(1).toByteArray()).object().value("transactions").toArray();
        for (qsizetype index = 0; index < carried.size(); ++index) {
            const QString id = carried.at(index).toObject().value("transactionId").toString();
            // Blocks also carry transactions that makeLedger() did not add; those are passed over,
            // but they still count in the index.
            if (places.contains(id)) {
                places.insert(id, QStringLiteral("%1.%2").arg(blocks.value(0).toLongLong()).arg(index));
            }
        }
    }
    return places;
}

QHash<QString, QString> TestBlockTransactionOrder::placesByPositionColumns(Ledger& ledger)
{
    QHash<QString, QString> places;
    QSqlQuery rows(ledger.writer->database());
    rows.exec(QStringLiteral("SELECT t.id, t.rowid, %1 FROM %2 WHERE t.type = %3")
                  .arg(LedgerPosition::columns(), LedgerPosition::fromClause())
                  .arg(int(ZirovaBlockchain::CommunityMembership)));
    while (rows.next()) {
        // Values 0 and 1 are id and rowid, so the position columns begin at 2. If block number or
        // index is null, the row has no place yet.
        places.insert(rows.value(0).toString(),
            rows.value(2).isNull() || rows.value(3).isNull()
                ? QStringLiteral("pending")
                : QStringLiteral("%1.%2").arg(rows.value(2).toLongLong()).arg(rows.value(3).toLongLong()));
    }
    return places;
}

// The ids in the order of the block's text. The result is empty if the query fails or there is no
// such block.
QStringList TestBlockTransactionOrder::idsOfBlock(Ledger& ledger, const QString& hash)
{
    QSqlQuery block(ledger.writer->database());
    block.prepare(QStringLiteral("SELECT data FROM blocks WHERE hash = ?"));
    block.addBindValue(hash);
    QStringList ids;
    if (block.exec() && block.next()) {
        const QJsonArray carried
            = QJsonDocument::fromJson(block.value(0).toByteArray()).object().value("transactions").toArray();
        for (const QJsonValue& transaction : carried) {
            ids.append(transaction.toObject().value("transactionId").toString());
        }
    }
    return ids;
}

// Gives -1 if the query fails, so that a broken statement cannot pass for "no list kept", which is
// 0.
qint64 TestBlockTransactionOrder::keptLists(Ledger& ledger, const QString& hash)
{
    QSqlQuery count(ledger.writer->database());
    count.prepare(QStringLiteral("SELECT count(*) FROM %1 WHERE block_hash = ?").arg(BlockTransactionOrder::tableName()));
    count.addBindValue(hash);
    return count.exec() && count.next() ? count.value(0).toLongLong() : -1;
}

bool TestBlockTransactionOrder::exec(Ledger& ledger, const QString& statement, const QVariantList& values)
{
    QSqlQuery query(ledger.writer->database());
    query.prepare(statement);
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    const bool done = query.exec();
    if (!done) {
        qWarning() << statement << query.lastError().text();
    }
    return done;
}

void TestBlockTransactionOrder::placesFollowTheBlocks_data()
{
    // The text is more than a label: the test picks its steps by comparing it, by its start
    // "plant" and by its ending. A reworded row must be changed there too.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("plantedListBelieved");

    QTest::newRow("lists as kept") << "none" << false;
    QTest::newRow("a ledger whose lists were never kept") << "forget lists" << false;
    // A list that disagrees with its block, planted to show which one the read follows.
    QTest::newRow("a kept list is what is read") << "plant" << true;
    // Blocks changed by a writer that does not know the cache: the list is not believed.
    QTest::newRow("block written again after its list") << "plant, then insert the block again" << false;
    QTest::newRow("block changed after its list") << "plant, then update the block" << false;
    QTest::newRow("block taken back") << "plant, then drop the block" << false;
    QTest::newRow("block given another number") << "renumber the block" << false;
}

void TestBlockTransactionOrder::placesFollowTheBlocks()
{
    QFETCH(QString, change);
    QFETCH(bool, plantedListBelieved);

    const std::unique_ptr<Ledger> ledger = makeLedger();
    QVERIFY(ledger);
    const QString second = ledger->blocks.at(1);
    // The starting point of every row: a list is already kept for the second block before anything
    // is changed.
    QCOMPARE(keptLists(*ledger, second), 1);
    QStringList planted = idsOfBlock(*ledger, second);
    QCOMPARE(planted.size(), 3);
    // The block holds ids 2, 1, 0, so the planted list reads 0, 1, 2. It names the same rows, but
    // the outer two are at the wrong place.
    std::reverse(planted.begin(), planted.end());
    // Number and length are copied from the block as it stands, so the planted list matches its
    // block in both and only its order is false. The block must exist at this point: without its
    // row the SELECT gives nothing and nothing is planted.
    const auto plant = [&] {
        return exec(*ledger,
            QStringLiteral("INSERT OR REPLACE INTO %1 SELECT hash, number, length(data), ? FROM blocks WHERE hash = ?")
                .arg(BlockTransactionOrder::tableName()),
            { BlockTransactionOrder::listText(planted), second });
    };

    if (change == QLatin1String("renumber the block")) {
        // No list is planted here. 13 is a free number, since the ledger ends at block 3.
        QVERIFY(exec(*ledger, QStringLiteral("UPDATE blocks SET number = 13 WHERE hash = ?"), { second }));
    } else if (change == QLatin1String("forget lists")) {
        QVERIFY(exec(*ledger, QStringLiteral("DELETE FROM %1").arg(BlockTransactionOrder::tableName())));
    } else if (change.startsWith(QLatin1String("plant"))) {
        if (change.endsWith(QLatin1String("insert the block again"))) {
            QVERIFY(exec(*ledger, QStringLiteral("CREATE TEMP TABLE saved AS SELECT * FROM blocks WHERE hash = ?"),
                { second }));
            // Planted before the delete, because plant() reads the block's row.
            QVERIFY(plant());
            QVERIFY(exec(*ledger, QStringLiteral("DELETE FROM blocks WHERE hash = ?"), { second }));
            // A space after the JSON leaves its meaning alone and makes the text one longer than
            // the length noted with the list. The outer cast is there because || yields text.
            QVERIFY(exec(*ledger, QStringLiteral("UPDATE saved SET data = CAST(CAST(data AS TEXT) || ' ' AS BLOB)")));
            QVERIFY(exec(*ledger, QStringLiteral("INSERT INTO blocks SELECT * FROM saved")));
        } else {
            QVERIFY(plant());
        }
        if (change.endsWith(QLatin1String("update the block"))) {
            QVERIFY(exec(*ledger,
                QStringLiteral("UPDATE blocks SET data = CAST(CAST(data AS TEXT) || ' ' AS BLOB) WHERE hash = ?"),
                { second }));
        } else if (change.endsWith(QLatin1String("drop the block"))) {
            // The second block is number 3 and the last one, so only its three rows lose their
            // place.
            ledger->writer->dropBlocksFrom(3);
        }
    }

    // Read through the store first: this is the step that must notice an outdated list, and the
    // checks on the kept list further down look at what it leaves behind.
    const QHash<QString, QString> read = placesRead(*ledger);
    const QHash<QString, QString> fromTexts = placesInBlockTexts(*ledger);
    // The hashes are compared in full below, so there must be no memberships besides the six from
    // makeLedger().
    QCOMPARE(read.size(), ledger->ids.size());
    // Derived state and the store's own checks of rights place every row alike.
    QCOMPARE(placesByPositionColumns(*ledger), read);
    if (plantedListBelieved) {
        // The block's first and last rows trade places; its middle row keeps its own.
        QVERIFY(read != fromTexts);
        // In numbers: ids.at(0) is read at "3.0", where the block's text has ids.at(2), while
        // ids.at(1) stays at "3.1".
        QCOMPARE(read.value(planted.constFirst()), fromTexts.value(planted.constLast()));
        QCOMPARE(read.value(planted.at(1)), fromTexts.value(planted.at(1)));
        return;
    }
    QCOMPARE(read, fromTexts);
    // The rows of each block stand in the block's order, not in the order they were written.
    QCOMPARE(read.value(ledger->ids.at(5)), QStringLiteral("2.0"));
    if (change.endsWith(QLatin1String("drop the block"))) {
        QCOMPARE(read.value(ledger->ids.at(0)), QStringLiteral("pending"));
    } else {
        // ids.at(0) has the latest time and so the last index in its block, 2. Renumbering changes
        // the part before the dot and leaves the index alone.
        QCOMPARE(read.value(ledger->ids.at(0)),
            change == QLatin1String("renumber the block") ? QStringLiteral("13.2") : QStringLiteral("3.2"));
        // A list read from the block's text is kept for the next read.
        QCOMPARE(keptLists(*ledger, second), 1);
        // In the planted list this id was at 0. Finding it at 2 shows that the outdated list was
        // replaced, and the count of 1 above that no second list was added beside it.
        QCOMPARE(BlockTransactionOrder(BlockTransactionOrder::listsOf(ledger->writer->database(), { second })
                                           .value(second)
                                           .transactionIds)
                     .placeOf(ledger->ids.at(0)),
            2);
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestBlockTransactionOrder)
#include "tst_blocktransactionorder.moc"
