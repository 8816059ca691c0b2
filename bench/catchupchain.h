/*
 * Supplies a fully signed chain of blocks as lines of JSON, read from disk when a matching file
 * exists and generated otherwise. loadChain is the entry point; on a miss it takes the key pairs
 * from loadSigners and hands them to a Generator. Generator::build alternates serial and parallel
 * stages: it composes the transactions in order, signs them in parallel, links the headers in
 * order, signs those in parallel, then assembles the blocks. Random picks and hash links stay in
 * the serial stages, so thread timing cannot change them. Signers are referred to by list index
 * throughout, with -1 standing for the founder.
 */
#pragma once

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "core/keypair.h"
#include "core/parsedkeycache.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/merkleroot.h"
#include "ledger/transaction.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimeZone>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

// A chain as a real network grows it, for the catch-up benchmark: users join over its whole
// length (their registrations ride in the blocks, so a newcomer meets most signers inside the
// very answer that introduces them), and then write what users write: communities,
// memberships, follows, favourites and profile updates, each signed with its own RSA-4096
// key. There are more signers than the node's parsed-key cache holds, so a node cannot keep
// every key it needs ready.
//
// Making it costs one RSA-4096 signature per transaction and per block and one key pair per
// signer, so both are kept in a cache folder of the build and made again only when missing.
namespace CatchUpChain {

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

// Well beyond the cache: most of them join in the first tenth of the chain, the rest later.
constexpr int SignerCount = ZirovaCrypto::ParsedKeyCache::PublicKeyCapacity + 144;
// Still 64 more than the cache holds, so the early joiners alone overflow it. The remaining 144 -
// 64 = 80 signers are the late ones that joinBlock spreads over the rest of the chain.
constexpr int EarlySignerCount = ZirovaCrypto::ParsedKeyCache::PublicKeyCapacity + 64;
// Bump when what is generated changes, so an old cache is not taken for the new chain.
constexpr int FormatVersion = 1;

// One user of the chain. Its position in the list from loadSigners is its identity in Generator,
// and userId and username are both derived from that position.
struct Signer
{
    QString userId;
    QString username;
    // loadSigners sets keyId to the same value as userId; only the public and private key texts
    // come from the cache file.
    ZirovaCrypto::KeyPair keys;
};

// ZIROVA_BENCH_CACHE_DIR has to be a string literal supplied by the build, since QStringLiteral
// works on literals only. The folder is created on demand; if that fails, the callers' file opens
// fail too and they carry on without a cache.
inline QString cacheDirectory()
{
    QDir directory(QStringLiteral(ZIROVA_BENCH_CACHE_DIR));
    directory.mkpath(QStringLiteral("."));
    return directory.path();
}

// The id depends on the index alone, so it needs no place in the key file. Signer 7 hashes
// "catch-up signer 7" and keeps the first 16 hex digits, which are 8 bytes of the digest.
inline QString userIdFor(int index)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray("catch-up signer ") + QByteArray::number(index),
            QCryptographicHash::Sha256)
            .toHex()
            .left(16));
}

// The signers' key pairs: read from the cache, or made on all cores and kept there.
inline QList<Signer> loadSigners()
{
    // FormatVersion is part of the name, so raising it makes the old key file go unread.
    const QString path = cacheDirectory() + QStringLiteral("/catchup-signers-v%1.json").arg(FormatVersion);
    QList<ZirovaCrypto::KeyPair> keys;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
        for (const QJsonValue& entry : array) {
            ZirovaCrypto::KeyPair pair;
            pair.publicKey = entry.toObject().value(QLatin1String("publicKey")).toString();
            pair.privateKey = entry.toObject().value(QLatin1String("privateKey")).toString();
            keys.append(pair);
        }
    }
    // A missing file, unparsable JSON and a list of another length (after SignerCount changed,
    // say) all end here with a different count, and then the whole set is made anew rather than
    // topped up.
    if (keys.size() != SignerCount) {
        std::printf("Making %d RSA-4096 key pairs for the catch-up chain (kept in %s)...\n", SignerCount,
            qPrintable(cacheDirectory()));
        // Flushed because key generation takes long, and the message would otherwise sit in the
        // buffer when output is redirected.
        std::fflush(stdout);
        // The list gets its full size first, so each parallel task assigns to its own existing
        // element and nothing is appended from a worker thread.
        keys = QList<ZirovaCrypto::KeyPair>(SignerCount);
        QtConcurrent::blockingMap(keys, [](ZirovaCrypto::KeyPair& pair) {
            ZirovaCrypto::CryptoManager crypto;
            pair = crypto.generateKeyPair();
        });
        QJsonArray array;
        for (const ZirovaCrypto::KeyPair& pair : std::as_const(keys)) {
            array.append(QJsonObject { { QStringLiteral("publicKey"), pair.publicKey },
                { QStringLiteral("privateKey"), pair.privateKey } });
        }
        // QSaveFile puts the file in place only at commit, so an interrupted run leaves no
        // half-written key list. When it cannot be opened, the keys still serve this run and are
        // made again in the next.
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
            out.commit();
        }
    }
    QList<Signer> signers;
    for (int index = 0; index < keys.size(); ++index) {
        Signer signer;
        signer.userId = userIdFor(index);
        signer.username = QStringLiteral("catchup-user-%1").arg(index);
        signer.keys = keys.at(index);
        signer.keys.keyId = signer.userId;
        signer.keys.createdAt = QDateTime::currentDateTimeUtc();
        signers.append(signer);
    }
    return signers;
}

// The chain's first block with users in it is block 2; signer i joins at joinBlock(i).
inline int joinBlock(int signer, int blockCount)
{
    // Integer arithmetic spreads the early signers evenly. With 1000 blocks earlySpan is 100, so
    // they join in blocks 2 to 101. The max keeps the span at one block or more for chains under
    // ten blocks, and the qint64 product below cannot overflow int.
    const int earlySpan = std::max(1, blockCount / 10);
    if (signer < EarlySignerCount) {
        return 2 + int(qint64(signer) * earlySpan / EarlySignerCount);
    }
    // Continues the example of 1000 blocks: lateSpan is 1000 - 100 - 2 = 898, the first late
    // signer joins at block 102 and the last, number 79 of 0 to 79, at 102 + 79 * 898 / 80 = 988.
    // For very short chains the result can exceed blockCount, and build then leaves the signer
    // out.
    const int lateSpan = std::max(1, blockCount - earlySpan - 2);
    return 2 + earlySpan + int(qint64(signer - EarlySignerCount) * lateSpan / (SignerCount - EarlySignerCount));
}

// Makes one chain per object. The random state, the joined users, the communities and the sequence
// number carry on from one build to the next, so a second build on the same object would start
// with users who count as joined before their registration.
class Generator
{
public:
    Generator(const QList<Signer>& signers, const ZirovaCrypto::KeyPair& founderKeys, const QString& founderId)
        : m_signers(signers)
        , m_founderKeys(founderKeys)
        , m_founderId(founderId)
        , m_random(20260101)
    { }

    // Blocks 1..blockCount after the genesis block, signed by the founder (the bootstrap
    // validator), as the store's block JSON.
    QList<QJsonObject> build(const QString& genesisHash, int blockCount, int transactionsPerBlock,
        const std::function<QJsonObject(const ZirovaBlock*)>& toJson)
    {
        const QDateTime start(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
        std::vector<QList<Transaction>> blockTransactions(static_cast<size_t>(blockCount));
        // Indexed by block number, from 0 to blockCount + 1. The extra last entry takes signers
        // pushed out of the final block; they are never registered and so never write anything.
        std::vector<QList<int>> joiners(static_cast<size_t>(blockCount + 2));
        for (int signer = 0; signer < m_signers.size(); ++signer) {
            const int block = joinBlock(signer, blockCount);
            if (block <= blockCount) {
                joiners[size_t(block)].append(signer);
            }
        }
        // (transaction index, signer index; -1 is the founder), for signing.
        struct Pending
        {
            // Points into blockTransactions, whose lists must not grow or be reassigned until
            // signing is done.
            Transaction* transaction;
            QString text;
        };
        // Slot 0 belongs to the founder and slot i + 1 to signer i, which is why the signer index
        // is shifted by one wherever this is used.
        std::vector<std::vector<Pending>> bySigner(static_cast<size_t>(m_signers.size() + 1));

        for (int number = 1; number <= blockCount; ++number) {
            QList<Transaction>& transactions = blockTransactions[size_t(number - 1)];
            const QDateTime blockTime = start.addMSecs(qint64(number) * 1000);
            QList<QPair<Transaction, int>> made;
            for (int signer : std::as_const(joiners[size_t(number)])) {
                // Registrations come first in a block. With room for 100 and 150 signers due in
                // block 2, 100 register there and 50 move to block 3, queued behind those already
                // due in it.
                if (made.size() < transactionsPerBlock) {
                    made.append({ registration(signer), signer });
                } else {
                    joiners[size_t(number + 1)].append(signer); // no room: joins a block later
                }
            }
            while (made.size() < transactionsPerBlock) {
                // Nobody has joined while block 1 is made, nor while block 2 is, so the founder
                // fills their remaining places. Later the writer is drawn from the users
                // registered in earlier blocks.
                const int signer = m_joined.isEmpty() ? -1 : m_joined.at(int(m_random.bounded(m_joined.size())));
                made.append({ ordinaryTransaction(signer), signer });
            }
            for (int index = 0; index < made.size(); ++index) {
                Transaction& transaction = made[index].first;
                // Transactions get consecutive milliseconds just before their block's time: with
                // 100 per block, the first is 100 ms earlier and the last 1 ms. Blocks are 1000 ms
                // apart, so up to 1000 transactions fit without reaching back past the previous
                // block's time.
                transaction.timestamp = blockTime.addMSecs(index - transactionsPerBlock);
                if (ZirovaBlockchain::TransactionSigning::signsAdministrativeText(transaction.transactionType)) {
                    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
                }
                // The id is computed after the timestamp is set and bindTimeToData has run, so it
                // is taken from the finished transaction. Only the signature is filled in
                // afterwards.
                transaction.transactionId = transaction.calculateTransactionId();
                transactions.append(transaction);
            }
            // A separate pass, because appending can move a list's elements: the addresses are
            // taken only once the block's list is complete.
            for (int index = 0; index < made.size(); ++index) {
                bySigner[size_t(made.at(index).second + 1)].push_back({ &transactions[index], QString() });
            }
            // New users are added only after the whole block is composed, so nobody is drawn as a
            // writer or as someone else's target in the block that holds their own registration.
            for (const auto& [transaction, signer] : std::as_const(made)) {
                if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
                    m_joined.append(signer);
                }
            }
        }

        // One signer's transactions on one thread, so its private key is read once.
        std::vector<int> signerIndexes;
        for (int index = -1; index < m_signers.size(); ++index) {
            signerIndexes.push_back(index);
        }
        // Each transaction is in exactly one signer's slot, so the tasks write to separate objects
        // and need no lock. Each also has its own CryptoManager.
        QtConcurrent::blockingMap(signerIndexes, [this, &bySigner](int signer) {
            ZirovaCrypto::CryptoManager crypto;
            const ZirovaCrypto::KeyPair& keys = signer < 0 ? m_founderKeys : m_signers.at(signer).keys;
            for (Pending& pending : bySigner[size_t(signer + 1)]) {
                Transaction& transaction = *pending.transaction;
                // A transaction stores the whole result of signString as compact JSON text,
                // whereas a block further down keeps only its signature field.
                transaction.signature = QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(
                    crypto.signString(signedText(transaction, keys.publicKey), keys).toJson()));
            }
        });

        std::vector<BlockHeader> headers(static_cast<size_t>(blockCount));
        // This loop has to run in order: each header includes the hash of the one before it, and
        // block 1 links to genesisHash. The Merkle root is taken from the transaction ids in block
        // order.
        QString previousHash = genesisHash;
        for (int number = 1; number <= blockCount; ++number) {
            const QList<Transaction>& transactions = blockTransactions[size_t(number - 1)];
            QStringList ids;
            for (const Transaction& transaction : transactions) {
                ids.append(transaction.transactionId);
            }
            BlockHeader& header = headers[size_t(number - 1)];
            header.previousHash = previousHash;
            header.merkleRoot = ZirovaBlockchain::computeMerkleRoot(ids);
            header.timestamp = start.addMSecs(qint64(number) * 1000);
            header.blockNumber = quint64(number);
            header.validatorId = m_founderId;
            header.version = 1;
            header.transactionCount = int(transactions.size());
            // Hashed only once every field above is set, since the next header links to this
            // value. Changing a header after this point would break the link.
            previousHash = header.calculateHash();
        }
        std::vector<QString> blockSignatures(headers.size());
        std::vector<size_t> order(headers.size());
        for (size_t index = 0; index < order.size(); ++index) {
            order[index] = index;
        }
        const ZirovaCrypto::KeyPair founderKeys = m_founderKeys;
        // With the links settled, the headers can be signed in any order. Each task reads its own
        // header and writes its own slot of the presized vector.
        QtConcurrent::blockingMap(order, [&headers, &blockSignatures, founderKeys](size_t index) {
            ZirovaCrypto::CryptoManager crypto;
            blockSignatures[index]
                = crypto.signString(QString::fromUtf8(headers[index].signingPayload()), founderKeys).signature;
        });

        QList<QJsonObject> blocks;
        for (size_t index = 0; index < headers.size(); ++index) {
            ZirovaBlock block(headers[index], blockTransactions[index]);
            block.finalizeBlock(m_founderId, blockSignatures[index]);
            // The block lives only for this pass of the loop, so toJson must not keep the pointer
            // it is given.
            blocks.append(toJson(&block));
        }
        return blocks;
    }

private:
    // Carries the public key in its data, so the chain itself supplies the key for the user's
    // later signatures. The username in it is also part of the text that signedText builds.
    Transaction registration(int signer)
    {
        const Signer& user = m_signers.at(signer);
        Transaction transaction;
        transaction.transactionType = ZirovaBlockchain::UserRegistration;
        transaction.fromUserId = user.userId;
        transaction.toUserId = user.userId;
        transaction.data = QJsonObject { { QStringLiteral("username"), user.username },
            { QStringLiteral("displayName"), QStringLiteral("Catch-up user %1").arg(signer) },
            { QStringLiteral("publicKey"), user.keys.publicKey },
            { QStringLiteral("isZirovaNetAdmin"), false }, { QStringLiteral("isVerified"), false } };
        return transaction;
    }

    QString userIdOf(int signer) const { return signer < 0 ? m_founderId : m_signers.at(signer).userId; }

    // Picks a joined user other than the given signer. With fewer than two joined it returns the
    // founder, since the draw below might otherwise find nobody else and never end; with two or
    // more, at least one id differs.
    QString someoneElse(int signer)
    {
        if (m_joined.size() < 2) {
            return m_founderId;
        }
        QString other;
        do {
            other = m_signers.at(m_joined.at(int(m_random.bounded(m_joined.size())))).userId;
        } while (other == userIdOf(signer));
        return other;
    }

    // Makes one non-registration transaction without timestamp, id or signature, which build adds.
    // The roll gives 25% communities, 25% memberships, 20% follows, 10% favourites and 20% profile
    // updates.
    Transaction ordinaryTransaction(int signer)
    {
        Transaction transaction;
        transaction.fromUserId = userIdOf(signer);
        // The founder's roll is fixed at 0, so it only ever creates communities, and no random
        // number is spent on it.
        const quint32 roll = signer < 0 ? 0 : m_random.bounded(100);
        // The increment happens here, so the names below use the next value: the first transaction
        // adds 0 to the seconds but creates catchup-community-1.
        const qint64 seconds = 1767225600 + qint64(m_sequence++);
        // Whatever the roll, the first transaction creates a community, so the membership branch
        // always has one to draw from. A membership may name a community made earlier in the same
        // block, so the order within a block matters.
        if (roll < 25 || m_communities.isEmpty()) {
            const QString communityId = QStringLiteral("catchup-community-%1").arg(m_sequence);
            m_communities.append(communityId);
            transaction.transactionType = ZirovaBlockchain::CommunityCreateOrUpdate;
            transaction.data = QJsonObject { { QStringLiteral("communityId"), communityId },
                { QStringLiteral("name"), QStringLiteral("Community %1").arg(m_sequence) },
                { QStringLiteral("description"), QStringLiteral("Where users of the catch-up chain meet") },
                { QStringLiteral("iconHash"), QString() }, { QStringLiteral("type"), QStringLiteral("Public") },
                { QStringLiteral("requireApproval"), false }, { QStringLiteral("allowInvites"), true },
                { QStringLiteral("maxMembers"), 0 }, { QStringLiteral("memberCount"), 1 },
                { QStringLiteral("createdTimestamp"), seconds * 1000 },
                { QStringLiteral("lastActivityTimestamp"), seconds * 1000 },
                { QStringLiteral("creatorUserId"), transaction.fromUserId } };
        } else if (roll < 50) {
            transaction.transactionType = ZirovaBlockchain::CommunityMembership;
            transaction.data = QJsonObject {
                { QStringLiteral("communityId"), m_communities.at(int(m_random.bounded(m_communities.size()))) },
                { QStringLiteral("userId"), transaction.fromUserId }, { QStringLiteral("role"), 1 }
            };
        } else if (roll < 70) {
            transaction.transactionType = ZirovaBlockchain::UserFollow;
            transaction.toUserId = someoneElse(signer);
            transaction.data = QJsonObject { { QStringLiteral("action"), QStringLiteral("follow") },
                { QStringLiteral("targetUserId"), transaction.toUserId }, { QStringLiteral("timestamp"), seconds } };
        } else if (roll < 80) {
            transaction.transactionType = ZirovaBlockchain::PageFavorite;
            transaction.toUserId = someoneElse(signer);
            transaction.data = QJsonObject { { QStringLiteral("action"), QStringLiteral("favorite") },
                { QStringLiteral("pageId"), QStringLiteral("page-%1").arg(m_sequence) },
                { QStringLiteral("ownerId"), transaction.toUserId },
                { QStringLiteral("pageTitle"), QStringLiteral("Notes %1").arg(m_sequence) },
                { QStringLiteral("timestamp"), seconds } };
        } else {
            transaction.transactionType = ZirovaBlockchain::UserUpdate;
            transaction.toUserId = transaction.fromUserId;
            transaction.data = QJsonObject { { QStringLiteral("status"), QStringLiteral("Status %1").arg(m_sequence) },
                { QStringLiteral("updateTime"), QStringLiteral("Thu Jan 1 00:00:00 2026") } };
        }
        return transaction;
    }

public:
    // The text the ledger verifies for the transaction; publicKey only for registrations.
    static QString signedText(const Transaction& transaction, const QString& publicKey)
    {
        switch (transaction.transactionType) {
        case ZirovaBlockchain::UserRegistration:
            return QStringLiteral("registration_%1_%2")
                .arg(transaction.data.value(QLatin1String("username")).toString(), publicKey);
        case ZirovaBlockchain::UserUpdate:
            return ZirovaBlockchain::TransactionSigning::profileUpdateText(transaction);
        case ZirovaBlockchain::UserFollow:
        case ZirovaBlockchain::PageFavorite:
            return ZirovaBlockchain::TransactionSigning::followText(transaction);
        default:
            return ZirovaBlockchain::TransactionSigning::administrativeText(transaction);
        }
    }

private:
    QList<Signer> m_signers;
    ZirovaCrypto::KeyPair m_founderKeys;
    QString m_founderId;
    // Started from a fixed seed, so the same signer count and chain size lead to the same writers,
    // targets and transaction kinds each time.
    QRandomGenerator m_random;
    // Indexes into m_signers, one per user whose registration is in a finished block. Nobody is
    // listed twice, as each signer registers at most once.
    QList<int> m_joined;
    QStringList m_communities;
    // Counts ordinary transactions over the whole chain, not per block, which keeps community ids,
    // page ids and status texts distinct.
    int m_sequence = 0;
};

// The chain's blocks as the store's block JSON, compact, one a line: from the cache when it
// holds this chain, otherwise made and kept there.
inline QList<QByteArray> loadChain(const QString& genesisHash, int blockCount, int transactionsPerBlock,
    const ZirovaCrypto::KeyPair& founderKeys, const QString& founderId, BlockchainStorage& codec)
{
    // The name holds what tells one chain from another: format, size and the start of the genesis
    // hash, to which block 1 is linked. A chain of 1000 blocks of 100 has "v1-1000x100-" and 12
    // characters of the hash in its name.
    const QString path = cacheDirectory()
        + QStringLiteral("/catchup-chain-v%1-%2x%3-%4.jsonl")
              .arg(FormatVersion)
              .arg(blockCount)
              .arg(transactionsPerBlock)
              .arg(genesisHash.left(12));
    QList<QByteArray> lines;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        lines = file.readAll().split('\n');
        // Each block is written with a newline after it, so splitting a file of 1000 blocks gives
        // 1001 pieces, the last one empty. It has to go before the count is compared.
        while (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
        }
    }
    // An absent file leaves the list empty, which fails this test for any chain with blocks. On a
    // match the signers' keys are not loaded at all.
    if (lines.size() == blockCount) {
        return lines;
    }
    std::printf("Making a chain of %d blocks of %d transactions from %d signers (kept in %s)...\n", blockCount,
        transactionsPerBlock, SignerCount, qPrintable(cacheDirectory()));
    std::fflush(stdout);
    Generator generator(loadSigners(), founderKeys, founderId);
    const QList<QJsonObject> blocks = generator.build(genesisHash, blockCount, transactionsPerBlock,
        [&codec](const ZirovaBlock* block) { return codec.blockToJson(block); });
    // Drops lines read from a file with the wrong count, so that the new blocks are not appended
    // to them.
    lines.clear();
    QSaveFile out(path);
    const bool writable = out.open(QIODevice::WriteOnly);
    for (const QJsonObject& block : blocks) {
        // The lines are collected whether or not the file can be written, so an unwritable cache
        // folder costs only the chance to reuse the chain. One block per line relies on the
        // compact form holding no line break.
        lines.append(ZirovaBlockchain::JsonFields::compact(block));
        if (writable) {
            out.write(lines.last());
            out.write("\n");
        }
    }
    if (writable) {
        out.commit();
    }
    return lines;
}

} // namespace CatchUpChain
