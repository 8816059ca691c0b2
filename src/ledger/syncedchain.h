#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace ZirovaBlockchain {
class ZirovaBlock;
}

// What chain synchronisation needs of the ledger it keeps in step: the local chain's shape,
// the stored blocks it answers pulls with, and the few operations that change the chain. The
// ledger store implements it; ChainSync decides when and with whom, the chain how.
class SyncedChain
{
public:
    using OwnedBlocks = std::vector<std::unique_ptr<ZirovaBlockchain::ZirovaBlock>>;

    virtual ~SyncedChain() = default;

    virtual quint64 height() = 0;
    virtual QString tipHash() = 0;
    virtual quint64 firstMissingNumber() = 0;
    virtual bool holdsBlock(const QString& hash) = 0;
    // The hash of the stored block with that number; empty when there is none.
    virtual QString hashAt(quint64 number) = 0;

    // Up to count stored blocks from startNumber on, each as the compact text of one whole JSON
    // object, fit to be put into an answer as it is; *lastNumber is the number of the last one.
    virtual QList<QByteArray> storedBlockTexts(quint64 startNumber, quint64 count, quint64* lastNumber) = 0;
    // The stored block with that hash as such a text (empty when not held) and its number.
    virtual QByteArray storedBlockText(const QString& hash, quint64* number) = 0;
    // A block read from a peer's JSON; null when it cannot be read. Safe on any thread: it
    // reads nothing but the JSON.
    virtual std::unique_ptr<ZirovaBlockchain::ZirovaBlock> readBlock(const QJsonObject& json) = 0;

    // What storing a run of a peer's blocks found.
    struct RunResult
    {
        int stored = 0;
        quint64 highestHeld = 0; // the highest number this node holds of the run afterwards
        quint64 heightAfter = 0;
        bool complete = true; // false when a block was refused (or unreadable, or a foreign genesis)
        bool forked = false; // a block does not follow the local chain
    };
    // Stores, in order and as one unit, the blocks of a peer's answer that extend the chain.
    // following: the next answer of the pull, when it is here already; its checks may then
    // start before this one is committed. It must stay alive, unchanged, until the next call.
    virtual RunResult extendWith(const QString& peerId, OwnedBlocks& blocks, const OwnedBlocks* following) = 0;
    // Why this branch may not replace the local blocks from its first number on (its first
    // block linking to parentHash), or empty when every block checks out.
    virtual QString branchRefusal(
        const QList<const ZirovaBlockchain::ZirovaBlock*>& branch, const QString& parentHash)
        = 0;
    // Replaces the local blocks from forkHeight on with the branch, all or nothing; the
    // transactions only the replaced blocks carried wait for a block again.
    virtual bool reorganiseTo(quint64 forkHeight, const QList<const ZirovaBlockchain::ZirovaBlock*>& branch)
        = 0;
    // The losing branch's transactions that the chain lacks wait here for a block, each
    // validated like any other; how many were taken.
    virtual int adoptTransactionsOf(const QList<const ZirovaBlockchain::ZirovaBlock*>& branch) = 0;
    // Members an answer carries about this node's validator key, for the peer's information.
    virtual QJsonObject validatorAdvert() = 0;
    // A pull that stored blocks has ended (the peer has no more, or a block was refused).
    virtual void pullEnded() = 0;
};
