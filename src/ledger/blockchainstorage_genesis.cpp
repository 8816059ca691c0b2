#include "ledger/blockchainstorage.h"

#include "core/cryptomanager.h"
#include "core/timestamp.h"
#include "ledger/zirovablock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QTimeZone>

#include <memory>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

const QString s_chainId = QStringLiteral("zirova-mainnet-2025-v1");
const QString s_genesisValidatorId = QStringLiteral("GENESIS_SYSTEM");
const QString s_selfSignedMarker = QStringLiteral("GENESIS_SELF_SIGNED");

// Every value that enters the genesis hash is fixed, so every node computes the same
// block 0 without receiving it from anyone.
QDateTime genesisTime()
{
    return QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 0), QTimeZone::utc());
}

// The chain id written in a stored block 0, or empty when the block says nothing about it
// (or cannot be read, which the check lets pass as well).
QString foreignChainIdIn(const QByteArray& blockJson)
{
    const QJsonArray transactions
        = QJsonDocument::fromJson(blockJson).object().value(QLatin1String("transactions")).toArray();
    for (const QJsonValue& transaction : transactions) {
        QJsonValue data = transaction.toObject().value(QLatin1String("data"));
        if (data.isString()) {
            data = QJsonDocument::fromJson(data.toString().toUtf8()).object();
        }
        const QString chainId = data.toObject().value(QLatin1String("chain_id")).toString();
        if (!chainId.isEmpty() && chainId != s_chainId) {
            return chainId;
        }
    }
    return QString();
}

// Block 0, signed with the validator key when one is given.
ZirovaBlock* buildGenesisBlock(ZirovaCrypto::CryptoManager* crypto, const ZirovaCrypto::KeyPair& validatorKey)
{
    qInfo() << "[BlockchainStorage] Creating genesis block";
    const QDateTime time = genesisTime();
    const QString canonicalTime = Zirova::Timestamp::toStringCanonical(time);

    auto* block = new ZirovaBlock();
    BlockHeader header;
    header.previousHash = QString(64, QLatin1Char('0'));
    header.timestamp = time;
    header.blockNumber = 0;
    header.validatorId = s_genesisValidatorId;
    header.version = 1;
    header.transactionCount = 0;
    block->setHeader(header);

    const QJsonObject data { { QStringLiteral("action"), QStringLiteral("genesis_block") },
        { QStringLiteral("network_id"), QStringLiteral("zirova_net") },
        { QStringLiteral("chain_id"), s_chainId }, { QStringLiteral("created_at"), canonicalTime },
        { QStringLiteral("username"), s_genesisValidatorId },
        { QStringLiteral("publicKey"), QStringLiteral("GENESIS_SYSTEM_KEY") } };
    Transaction transaction(QStringLiteral("SYSTEM"), ZirovaBlockchain::UserRegistration, data);
    transaction.toUserId = QStringLiteral("NETWORK");
    transaction.timestamp = time;
    transaction.transactionId = transaction.calculateTransactionId();

    // A node with a validator key signs its genesis; the signatures do not enter the hash, so
    // signed and unsigned nodes still agree on block 0.
    QString blockSignature;
    if (crypto && !validatorKey.privateKey.isEmpty()) {
        const ZirovaCrypto::DigitalSignature transactionSignature = crypto->signString(
            QStringLiteral("genesis_tx|%1|%2").arg(transaction.transactionId, transaction.fromUserId),
            validatorKey);
        if (transactionSignature.isValid()) {
            transaction.signature = QString::fromUtf8(
                QJsonDocument(transactionSignature.toJson()).toJson(QJsonDocument::Compact));
        }
        const ZirovaCrypto::DigitalSignature headerSignature = crypto->signString(
            QStringLiteral("genesis_block|%1|%2").arg(header.previousHash, canonicalTime),
            validatorKey);
        if (headerSignature.isValid()) {
            blockSignature = headerSignature.signature;
        }
    }
    if (transaction.signature.isEmpty()) {
        transaction.signature = s_selfSignedMarker;
    }
    if (blockSignature.isEmpty()) {
        blockSignature = s_selfSignedMarker;
    }

    if (!block->addTransaction(transaction) || !block->finalizeBlock(s_genesisValidatorId, blockSignature)) {
        qCritical() << "[BlockchainStorage] Genesis block could not be assembled:"
                    << block->validationError();
        delete block;
        return nullptr;
    }
    qInfo().noquote() << QStringLiteral("GENESIS: post-finalize hash=%1 finalized=%2 tx=%3")
                             .arg(block->hash())
                             .arg(block->isValid() ? QStringLiteral("true") : QStringLiteral("false"))
                             .arg(block->transactions().size());
    qInfo() << "[BlockchainStorage] Genesis block created with hash:" << block->hash();
    return block;
}

} // namespace

QString BlockchainStorage::expectedGenesisHash()
{
    // Built unsigned: a node with a validator key signs its block 0, which costs two
    // signatures and leaves the hash as it is.
    static const QString hash = [] {
        const std::unique_ptr<ZirovaBlock> block(buildGenesisBlock(nullptr, ZirovaCrypto::KeyPair()));
        return block ? block->hash() : QString();
    }();
    return hash;
}

ZirovaBlock* BlockchainStorage::createGenesisBlock()
{
    return buildGenesisBlock(m_cryptoManager, m_localValidatorKeyPair);
}

// Runs while no other thread uses the store (initialisation, a full reset, the starter
// generator) and without the database mutex held: the block store is told not to take it.
bool BlockchainStorage::processGenesisBlock()
{
    qInfo() << "[BlockchainStorage] Processing genesis block";

    int latestNumber = -1;
    QString latestHash;
    {
        QSqlQuery query(database());
        if (query.exec(QStringLiteral("SELECT MAX(number) FROM blocks")) && query.next()
            && !query.value(0).isNull()) {
            latestNumber = query.value(0).toInt();
        }
    }
    {
        QSqlQuery query(database());
        if (query.exec(QStringLiteral("SELECT hash FROM blocks ORDER BY number DESC LIMIT 1"))
            && query.next()) {
            latestHash = query.value(0).toString();
        }
    }
    qInfo() << "[BlockchainStorage] Latest block number:" << latestNumber << latestHash;
    qInfo().noquote()
        << QStringLiteral("GENESIS: latest block number=%1 hash=%2").arg(latestNumber).arg(latestHash);

    if (latestNumber < 0) {
        qInfo() << "[BlockchainStorage] Creating genesis block...";
        ZirovaBlock* block = createGenesisBlock();
        if (!block) {
            qCritical() << "[BlockchainStorage] Failed to create genesis block";
            return false;
        }
        qInfo() << "[BlockchainStorage] Storing genesis block (initialization mode)...";
        const bool stored = storeBlockInternal(block, false, false, true);
        delete block;
        if (!stored) {
            qCritical() << "[BlockchainStorage] Failed to store genesis block";
            return false;
        }
        qInfo() << "[BlockchainStorage] Genesis block processed successfully";
        return true;
    }

    qInfo() << "[BlockchainStorage] Genesis block already exists";
    QByteArray blockJson;
    QString storedHash;
    {
        QSqlQuery query(database());
        query.prepare(QStringLiteral("SELECT data, hash FROM blocks WHERE number = 0"));
        if (query.exec() && query.next()) {
            blockJson = query.value(0).toByteArray();
            storedHash = query.value(1).toString();
        }
    }
    const QString foreignChainId = foreignChainIdIn(blockJson);
    if (!foreignChainId.isEmpty()) {
        qCritical() << "[BlockchainStorage] CHAIN ID MISMATCH! Expected:" << s_chainId
                    << "Found:" << foreignChainId;
        qCritical() << "[BlockchainStorage] This database may belong to a different ZirovaNet chain.";
        return false;
    }
    // Every node makes the same block 0; one that differs, whatever chain id it names, starts
    // another chain, and every block of ours would be refused by our peers.
    const QString expected = expectedGenesisHash();
    if (expected.isEmpty() || storedHash != expected) {
        qCritical() << "[BlockchainStorage] GENESIS HASH MISMATCH! Expected:" << expected << "Found:" << storedHash;
        qCritical() << "[BlockchainStorage] This database may belong to a different ZirovaNet chain.";
        return false;
    }
    return true;
}
