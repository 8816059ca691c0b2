#include "ledger/merkleroot.h"
#include "ledger/zirovablock.h"
#include "zirovatest.h"

#include <QJsonDocument>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

const QString GenesisTransactionId
    = QStringLiteral("e0f67ec099aa041a9eefea95029eef6e3a8b2db4eb247e75491afcc1dbaed755");
const QString ZeroHash = QString(64, QLatin1Char('0'));

Transaction genesisTransaction()
{
    Transaction transaction;
    transaction.fromUserId = QStringLiteral("SYSTEM");
    transaction.toUserId = QStringLiteral("NETWORK");
    transaction.transactionType = ZirovaBlockchain::UserRegistration;
    transaction.timestamp = ZirovaTest::utcTime("2025-01-01T00:00:00.000Z");
    transaction.data = QJsonObject { { QStringLiteral("action"), QStringLiteral("genesis_block") },
        { QStringLiteral("chain_id"), QStringLiteral("zirova-mainnet-2025-v1") },
        { QStringLiteral("created_at"), QStringLiteral("2025-01-01T00:00:00.000Z") },
        { QStringLiteral("network_id"), QStringLiteral("zirova_net") },
        { QStringLiteral("publicKey"), QStringLiteral("GENESIS_SYSTEM_KEY") },
        { QStringLiteral("username"), QStringLiteral("GENESIS_SYSTEM") } };
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature = QStringLiteral("GENESIS_SELF_SIGNED");
    return transaction;
}

Transaction follow(const QString& target)
{
    Transaction transaction(QStringLiteral("fedcba9876543210"), ZirovaBlockchain::UserFollow,
        QJsonObject { { QStringLiteral("action"), QStringLiteral("follow") },
            { QStringLiteral("targetUserId"), target } });
    transaction.signature
        = QStringLiteral("USER_FOLLOW_fedcba9876543210_") + transaction.transactionId.left(16);
    return transaction;
}

// A finalised two-transaction block as block production would seal it.
void buildSealedBlock(ZirovaBlock& block)
{
    BlockHeader header;
    header.previousHash = ZeroHash;
    header.blockNumber = 1;
    header.timestamp = ZirovaTest::utcTime("2025-06-01T12:00:00.000Z");
    QVERIFY(block.setHeader(header));
    QVERIFY(block.addTransaction(follow(QStringLiteral("0123456789abcdef"))));
    QVERIFY(block.addTransaction(follow(QStringLiteral("1111222233334444"))));
    QVERIFY(block.finalizeBlock(QStringLiteral("validator-1"), QStringLiteral("c2lnbmF0dXJl")));
}

} // namespace

class TestZirovaBlock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void merkleRootVectors_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("root");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("one id is its own root") << QStringList { "a" } << "a";
        QTest::newRow("pair") << QStringList { "a", "b" }
                              << "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603";
        QTest::newRow("odd last pairs with itself") << QStringList { "a", "b",
            "c" } << "5c700ad7ee9dc104f1a6e92da5a3a76f73d62b0d1c86a205eace21ed914dcdbf";
    }
    void merkleRootVectors()
    {
        QFETCH(QStringList, ids);
        QFETCH(QString, root);
        QCOMPARE(ZirovaBlockchain::computeMerkleRoot(ids), root);
    }

    void merkleRootDependsOnOrder()
    {
        QVERIFY(ZirovaBlockchain::computeMerkleRoot({ "a", "b", "c" })
            != ZirovaBlockchain::computeMerkleRoot({ "b", "a", "c" }));
    }

    // Every node must arrive at the same genesis hash, whether or not the block is signed.
    void genesisHeaderHash()
    {
        const Transaction genesis = genesisTransaction();
        QCOMPARE(genesis.transactionId, GenesisTransactionId);

        ZirovaBlock block;
        BlockHeader header;
        header.previousHash = ZeroHash;
        header.blockNumber = 0;
        header.timestamp = ZirovaTest::utcTime("2025-01-01T00:00:00.000Z");
        QVERIFY(block.setHeader(header));
        QVERIFY(block.addTransaction(genesis));
        QCOMPARE(block.header().merkleRoot, GenesisTransactionId);
        QVERIFY(block.finalizeBlock(QStringLiteral("GENESIS_SYSTEM"), QStringLiteral("GENESIS_SELF_SIGNED")));

        QCOMPARE(block.header().signingPayload(),
            QByteArray(
                "{\"blockNumber\":0,\"merkleRoot\":"
                "\"e0f67ec099aa041a9eefea95029eef6e3a8b2db4eb247e75491afcc1dbaed755\","
                "\"previousHash\":\"0000000000000000000000000000000000000000000000000000000000000000\","
                "\"timestamp\":\"2025-01-01T00:00:00.000Z\",\"transactionCount\":1,"
                "\"validatorId\":\"GENESIS_SYSTEM\",\"version\":1}"));
        const QString expected
            = QStringLiteral("bfcc3b1ed7a715455bf1182bec696075f86c248ae535d6923b7e7ff953693bf7");
        QCOMPARE(block.hash(), expected);
        QVERIFY(block.isValid());

        BlockHeader signedHeader = block.header();
        signedHeader.validatorSignature = QStringLiteral("c29tZSBvdGhlciBzaWduYXR1cmU=");
        QCOMPARE(signedHeader.calculateHash(), expected);
    }

    void largeBlockNumberIsWrittenAsInteger()
    {
        BlockHeader header;
        header.blockNumber = 1234567890123ULL;
        QVERIFY(header.signingPayload().contains("\"blockNumber\":1234567890123,"));
    }

    void headerJsonRoundTrip()
    {
        ZirovaBlock block;
        buildSealedBlock(block);
        const QJsonObject json = block.header().toJson();
        bool ok = false;
        const BlockHeader copy
            = BlockHeader::fromJson(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object(), &ok);
        QVERIFY(ok);
        QCOMPARE(copy.toJson(), json);
        QCOMPARE(copy.calculateHash(), block.hash());
    }

    void headerFromJsonRefusesDamage_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: the member is removed
        QTest::newRow("no previous hash") << "previousHash" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("numeric Merkle root") << "merkleRoot" << QJsonValue(1);
        QTest::newRow("bad timestamp") << "timestamp" << QJsonValue("soon");
        QTest::newRow("no block number") << "blockNumber" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("negative block number") << "blockNumber" << QJsonValue(-1);
        QTest::newRow("fractional block number") << "blockNumber" << QJsonValue(2.5);
        QTest::newRow("block number as text") << "blockNumber" << QJsonValue("2");
        QTest::newRow("no validator") << "validatorId" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("signature as number") << "validatorSignature" << QJsonValue(7);
        QTest::newRow("no version") << "version" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("negative count") << "transactionCount" << QJsonValue(-2);
    }
    void headerFromJsonRefusesDamage()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        ZirovaBlock block;
        buildSealedBlock(block);
        QJsonObject json = block.header().toJson();
        if (value.isUndefined()) {
            json.remove(key);
        } else {
            json.insert(key, value);
        }
        bool ok = true;
        const BlockHeader header = BlockHeader::fromJson(json, &ok);
        QVERIFY(!ok);
        QVERIFY(header.merkleRoot.isEmpty());
        QVERIFY(header.validatorId.isEmpty());
    }

    void unsignedHeaderReads()
    {
        ZirovaBlock block;
        buildSealedBlock(block);
        QJsonObject json = block.header().toJson();
        json.remove(QStringLiteral("validatorSignature"));
        bool ok = false;
        const BlockHeader header = BlockHeader::fromJson(json, &ok);
        QVERIFY(ok);
        QVERIFY(header.validatorSignature.isEmpty());
        QCOMPARE(header.calculateHash(), block.hash());
    }

    void lifeCycle()
    {
        ZirovaBlock block;
        QVERIFY(!block.isFinalized());
        QVERIFY(block.hash().isEmpty());
        QCOMPARE(block.header().version, 1);

        Transaction tampered = follow(QStringLiteral("0123456789abcdef"));
        tampered.data.insert(QStringLiteral("targetUserId"), QStringLiteral("ffffffffffffffff"));
        QVERIFY(!block.addTransaction(tampered));
        QVERIFY(block.transactions().isEmpty());

        const Transaction first = follow(QStringLiteral("0123456789abcdef"));
        QVERIFY(block.addTransaction(first));
        QVERIFY(!block.addTransaction(first));
        QCOMPARE(block.header().transactionCount, 1);
        QVERIFY(!block.isValid()); // not finalised yet

        QVERIFY(block.finalizeBlock(QStringLiteral("validator-1"), QStringLiteral("c2lnbmF0dXJl")));
        QVERIFY(block.isFinalized());
        QVERIFY(block.header().timestamp.isValid());
        QCOMPARE(block.hash(), block.header().calculateHash());
        QVERIFY(block.isValid());

        const QString sealedHash = block.hash();
        QVERIFY(!block.addTransaction(follow(QStringLiteral("1111222233334444"))));
        QVERIFY(!block.setHeader(BlockHeader()));
        QVERIFY(!block.finalizeBlock(QStringLiteral("validator-2"), QStringLiteral("b3RoZXI=")));
        QCOMPARE(block.transactions().size(), 1);
        QCOMPARE(block.hash(), sealedHash);
        QCOMPARE(block.header().validatorId, QStringLiteral("validator-1"));
    }

    void restoredBlocks()
    {
        ZirovaBlock sealed;
        buildSealedBlock(sealed);

        ZirovaBlock fromStore(sealed.header(), sealed.transactions());
        QVERIFY(!fromStore.isFinalized());
        fromStore.restoreFinalizedState(QString());
        QCOMPARE(fromStore.hash(), sealed.hash());
        QVERIFY(fromStore.isValid());

        ZirovaBlock wrongHash(sealed.header(), sealed.transactions());
        wrongHash.restoreFinalizedState(ZeroHash);
        QCOMPARE(wrongHash.hash(), ZeroHash);
        QVERIFY(!wrongHash.isValid());
    }

    // Each row damages one part of a sealed block as it might arrive from a peer.
    void invalidBlocks_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("transaction data changed") << "transaction";
        QTest::newRow("header Merkle root changed") << "merkle";
        QTest::newRow("header count changed") << "count";
        QTest::newRow("transaction dropped") << "dropped";
        QTest::newRow("transactions reordered") << "reordered";
        QTest::newRow("no validator id") << "validator";
        QTest::newRow("signature not Base64") << "signature";
        QTest::newRow("previous hash changed, old hash kept") << "previous";
        QTest::newRow("same transaction twice, header resealed") << "duplicate";
        QTest::newRow("no transactions, header resealed") << "empty";
    }
    void invalidBlocks()
    {
        QFETCH(QString, damage);
        ZirovaBlock sealed;
        buildSealedBlock(sealed);
        QVERIFY(sealed.isValid());

        BlockHeader header = sealed.header();
        QList<Transaction> transactions = sealed.transactions();
        QString hash = sealed.hash();
        if (damage == QLatin1String("transaction")) {
            transactions[1].data.insert(QStringLiteral("targetUserId"), QStringLiteral("ffffffffffffffff"));
        } else if (damage == QLatin1String("merkle")) {
            header.merkleRoot = ZeroHash;
        } else if (damage == QLatin1String("count")) {
            header.transactionCount = 3;
        } else if (damage == QLatin1String("dropped")) {
            transactions.removeLast();
        } else if (damage == QLatin1String("reordered")) {
            transactions.swapItemsAt(0, 1);
        } else if (damage == QLatin1String("validator")) {
            header.validatorId.clear();
        } else if (damage == QLatin1String("signature")) {
            header.validatorSignature = QStringLiteral("not base64!");
        } else if (damage == QLatin1String("previous")) {
            header.previousHash = QString(64, QLatin1Char('f'));
        } else if (damage == QLatin1String("duplicate")) {
            // Count, Merkle root and hash all agree with the repeated list.
            transactions[1] = transactions[0];
            header.merkleRoot = ZirovaBlockchain::computeMerkleRoot(
                { transactions[0].transactionId, transactions[1].transactionId });
            hash = header.calculateHash();
        } else if (damage == QLatin1String("empty")) {
            // Count, Merkle root and hash agree with an empty list; no validator cuts such a block.
            transactions.clear();
            header.transactionCount = 0;
            header.merkleRoot = ZirovaBlockchain::computeMerkleRoot({});
            hash = header.calculateHash();
        }
        ZirovaBlock received(header, transactions);
        received.restoreFinalizedState(hash);
        QVERIFY(!received.isValid());
        QVERIFY(!received.validationError().isEmpty());
    }

    void signatureFormCheck_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("genesis marker") << "GENESIS_SELF_SIGNED" << true;
        QTest::newRow("Base64") << "c2lnbmF0dXJl" << true;
        QTest::newRow("Base64 with padding") << "b3RoZXI=" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("other marker") << "GENESIS_OTHER" << false;
        QTest::newRow("URL-safe alphabet") << "ab-_" << false;
        QTest::newRow("spaces") << "c2ln bmF0" << false;
        QTest::newRow("non-ASCII") << "c2lnbmF0dXJl\u00e9" << false;
    }
    void signatureFormCheck()
    {
        QFETCH(QString, signature);
        QFETCH(bool, wellFormed);
        QCOMPARE(ZirovaBlock::isSignatureWellFormed(signature), wellFormed);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestZirovaBlock)
#include "tst_zirovablock.moc"
