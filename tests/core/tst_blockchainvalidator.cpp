#include "core/blockchainvalidator.h"
#include "core/cryptomanager.h"
#include "zirovatest.h"

#include <QJsonDocument>

using ZirovaCrypto::BlockchainValidator;
using ZirovaCrypto::CryptoManager;
using ZirovaCrypto::KeyPair;

namespace {

// The genesis header: its signing payload and hash are fixed for every node.
const QByteArray GenesisPayload
    = "{\"blockNumber\":0,\"merkleRoot\":"
      "\"e0f67ec099aa041a9eefea95029eef6e3a8b2db4eb247e75491afcc1dbaed755\","
      "\"previousHash\":\"0000000000000000000000000000000000000000000000000000000000000000\","
      "\"timestamp\":\"2025-01-01T00:00:00.000Z\",\"transactionCount\":1,\"validatorId\":\"GENESIS_SYSTEM\","
      "\"version\":1}";
const QString GenesisHash
    = QStringLiteral("bfcc3b1ed7a715455bf1182bec696075f86c248ae535d6923b7e7ff953693bf7");

} // namespace

class TestBlockchainValidator : public QObject
{
    Q_OBJECT

private:
    CryptoManager m_crypto;
    KeyPair m_alice;
    QJsonObject m_signedHeader;

private Q_SLOTS:
    void initTestCase()
    {
        m_alice = ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
        m_signedHeader = QJsonDocument::fromJson(GenesisPayload).object();
        QVERIFY(!m_signedHeader.isEmpty());
        const QString signature = m_crypto.signString(QString::fromUtf8(GenesisPayload), m_alice).signature;
        QVERIFY(!signature.isEmpty());
        m_signedHeader.insert(QStringLiteral("validatorSignature"), signature);
    }

    void payloadIsTheHeaderWithoutItsSignature()
    {
        const QString payload = BlockchainValidator::signingPayload(m_signedHeader);
        QCOMPARE(payload.toUtf8(), GenesisPayload);
        QCOMPARE(m_crypto.sha256Hash(payload), GenesisHash);
    }

    void acceptsSignatureOfTheValidator()
    {
        BlockchainValidator validator(&m_crypto);
        QVERIFY(validator.validateBlockSignature(m_signedHeader, m_alice.publicKey));
    }

    void refusesChangedOrIncompleteBlocks_data()
    {
        QTest::addColumn<QJsonObject>("header");
        QTest::addColumn<QString>("publicKey");
        const QString alice = ZirovaTest::fixtureKeyPair(QStringLiteral("alice")).publicKey;
        const auto changed = [this](const char* member, const QJsonValue& value) {
            QJsonObject header = m_signedHeader;
            header.insert(QLatin1String(member), value);
            return header;
        };
        QTest::newRow("Merkle root changed") << changed(
            "merkleRoot", QStringLiteral("f0f67ec099aa041a9eefea95029eef6e3a8b2db4eb247e75491afcc1dbaed755"))
                                             << alice;
        QTest::newRow("block number changed") << changed("blockNumber", 1) << alice;
        QTest::newRow("member added") << changed("extra", true) << alice;
        QTest::newRow("empty signature") << changed("validatorSignature", QString()) << alice;
        QTest::newRow("signature not text") << changed("validatorSignature", 42) << alice;
        QJsonObject unsignedHeader = m_signedHeader;
        unsignedHeader.remove(QStringLiteral("validatorSignature"));
        QTest::newRow("no signature") << unsignedHeader << alice;
        QTest::newRow("empty key") << m_signedHeader << QString();
        QTest::newRow("another validator's key")
            << m_signedHeader << ZirovaTest::fixtureKeyPair(QStringLiteral("bob")).publicKey;
    }
    void refusesChangedOrIncompleteBlocks()
    {
        QFETCH(QJsonObject, header);
        QFETCH(QString, publicKey);
        BlockchainValidator validator(&m_crypto);
        QVERIFY(!validator.validateBlockSignature(header, publicKey));
    }

    void refusesWithoutCryptoManager()
    {
        auto* crypto = new CryptoManager;
        BlockchainValidator orphaned(crypto);
        QVERIFY(orphaned.validateBlockSignature(m_signedHeader, m_alice.publicKey));
        delete crypto;
        QTest::ignoreMessage(
            QtWarningMsg, "[BlockchainValidator] No crypto manager: cannot check block signatures");
        QVERIFY(!orphaned.validateBlockSignature(m_signedHeader, m_alice.publicKey));
        BlockchainValidator without(nullptr);
        QTest::ignoreMessage(
            QtWarningMsg, "[BlockchainValidator] No crypto manager: cannot check block signatures");
        QVERIFY(!without.validateBlockSignature(m_signedHeader, m_alice.publicKey));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestBlockchainValidator)
#include "tst_blockchainvalidator.moc"
