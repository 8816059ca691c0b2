#pragma once

#include <QString>
#include <QStringList>

// An audit of a ledger file that any node's database can be put through, written from the
// chain rules alone (not from the store's code): for every block, the SHA-256 of its compact
// header JSON (rebuilt from the block JSON) is its hash, the Merkle root of its transaction
// ids is its merkle_root, its previous_hash is the hash of the block before it (64 zeros for
// block 0), and every transaction it lists is stored and points back at it.
class LedgerChainAudit
{
public:
    // Every problem found, one line each; empty for a sound chain. A file that cannot be
    // read gives one line saying so.
    static QStringList problems(const QString& databasePath);

    // The Merkle rule: no ids "", one id itself; otherwise pairs (an odd last id with itself)
    // joined as text and hashed, level by level.
    static QString merkleRoot(const QStringList& ids);
};
