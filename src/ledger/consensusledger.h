#pragma once

#include "ledger/transaction.h"
#include "ledger/validator.h"

#include <QList>
#include <QString>

namespace ZirovaBlockchain {
class ZirovaBlock;
}

// What the proof-of-authority round needs of the ledger: the validators in force, the
// node's own validator key, the chain's tip, and the operations that check and store a
// block. The ledger store implements it; tests drive the round through a fake of their own.
class ConsensusLedger
{
public:
    virtual ~ConsensusLedger() = default;

    // The validators allowed to act now (status "active", activated, not revoked), earliest
    // activation first: the order in which a proposal lists its voters.
    virtual QList<Validator> activeValidators() = 0;
    virtual Validator validator(const QString& validatorId) = 0;
    // The validator id this node acts under; "LOCAL_VALIDATOR" without a key pair.
    virtual QString localValidatorId() = 0;
    // The Base64 signature of text with the node's validator key; empty when it cannot sign.
    virtual QString signWithLocalKey(const QString& text) = 0;
    // Whether signature is the signer's (its validator entry's key) over text.
    virtual bool verifyValidatorSignature(
        const QString& text, const QString& signature, const Validator& signer)
        = 0;

    virtual quint64 height() = 0;
    virtual QString tipHash() = 0;
    virtual bool holdsBlock(const QString& hash) = 0;
    // Why the block may not follow the local tip (its signer, its transactions, its time), or
    // empty when it may.
    virtual QString blockRefusal(const ZirovaBlockchain::ZirovaBlock* block) = 0;
    // Stores the block as the next of the chain (and announces it when broadcast is set).
    virtual bool storeBlock(const ZirovaBlockchain::ZirovaBlock* block, bool broadcast) = 0;
    // The transactions of a block that will not be committed go back to wait for another.
    virtual void returnToPool(const QList<ZirovaBlockchain::Transaction>& transactions) = 0;
};
