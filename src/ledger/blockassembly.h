#pragma once

#include "ledger/transaction.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Chooses and orders the transactions of the next block the way every node checks a block:
// each signer must be known where its transactions stand, either by the chain before the
// block or by a registration earlier in the same block. A signer that only a registration
// still waiting for a block makes known gets that registration placed ahead of its other
// transactions; what cannot be placed yet stays out and waits for a later block.
class BlockAssembly
{
public:
    // Whether the chain, as it stands before the block, knows the signer of a transaction
    // that is not a registration.
    using SignerKnown = std::function<bool(const ZirovaBlockchain::Transaction& transaction)>;
    // A waiting registration that makes this user, checked and fit for the block; none when
    // no such registration waits.
    using WaitingRegistration
        = std::function<std::optional<ZirovaBlockchain::Transaction>(const QString& userId)>;

    struct Plan
    {
        QList<ZirovaBlockchain::Transaction> transactions; // in block order
        QList<ZirovaBlockchain::Transaction> deferred; // candidates that cannot be placed yet
    };

    // At most `limit` of the candidates (taken in their order), each after what makes its
    // signer known.
    static Plan plan(const QList<ZirovaBlockchain::Transaction>& candidates, int limit,
        const SignerKnown& signerKnown, const WaitingRegistration& waitingRegistration);

    // The user a registration makes: its recipient, or its sender when it names none.
    static QString registeredUser(const ZirovaBlockchain::Transaction& registration);
};
