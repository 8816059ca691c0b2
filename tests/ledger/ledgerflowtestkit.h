#pragma once

#include "core/keypair.h"
#include "ledger/globalidentity.h"
#include "ledger/transaction.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantList>

class BlockchainStorage;

namespace ZirovaCrypto {
class CryptoManager;
}

namespace ZirovaBlockchain {
class ZirovaBlock;
}

// Signed ledger data made from the fixture keys ("alice", "bob", "carol", "founder_test"),
// for tests of the transaction store, the block store and the pending pool.
class LedgerFlowTestKit
{
public:
    static QString userIdOf(const QString& name);
    static GlobalIdentity identityOf(const QString& name);
    // Writes the fixture user's identity row through the store.
    static bool registerIdentity(BlockchainStorage& store, const QString& name);
    // An active validator "validator-<name>" for the fixture user's key.
    static QString registerActiveValidator(BlockchainStorage& store, const QString& name);

    // A transaction from the fixture user, signed with its key over the text the store
    // verifies for that type. Each call gets a distinct timestamp unless one is given, so equal
    // data still gives distinct ids.
    static ZirovaBlockchain::Transaction signedTransaction(ZirovaCrypto::CryptoManager& crypto,
        const QString& signer, ZirovaBlockchain::TransactionType type, const QJsonObject& data,
        const QString& toUserId = {}, const QDateTime& time = {});
    // The fixture user's own registration, bringing its fixture key.
    static ZirovaBlockchain::Transaction registration(
        ZirovaCrypto::CryptoManager& crypto, const QString& name, const QDateTime& time = {});
    // A type-11 membership transaction: signed, no data rules of its own.
    static ZirovaBlockchain::Transaction membership(
        ZirovaCrypto::CryptoManager& crypto, const QString& signer, const QString& communityId);
    static QString signatureFor(
        ZirovaCrypto::CryptoManager& crypto, const QString& signer, const QString& text);
    // Recomputes the id after a field was changed.
    static ZirovaBlockchain::Transaction withFreshId(ZirovaBlockchain::Transaction transaction);

    // A finalised block signed with the fixture key "signer" under validatorId, dated now (and
    // not before what it carries) unless a time is given.
    static ZirovaBlockchain::ZirovaBlock* signedBlock(ZirovaCrypto::CryptoManager& crypto,
        const QString& signer, const QString& validatorId, quint64 number, const QString& previousHash,
        const QList<ZirovaBlockchain::Transaction>& transactions, const QDateTime& timestamp = {});

    // First column of the first row of a query on the store's file, through a connection of
    // its own; -1 when the query fails.
    static qint64 scalar(const BlockchainStorage& store, const QString& sql, const QVariantList& values = {});
    // Runs a statement on the store's file through a connection of its own.
    static bool execute(const BlockchainStorage& store, const QString& sql);
};
