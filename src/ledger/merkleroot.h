#pragma once

#include <QString>
#include <QStringList>

namespace ZirovaBlockchain {

// The one Merkle rule of the ledger, shared by block building, the store and the repair
// tools so they never disagree: no ids give "", one id gives the id itself; otherwise
// neighbours are joined as text (an odd last id with itself) and hashed with SHA-256
// (lowercase hex), level by level, until one value remains.
QString computeMerkleRoot(const QStringList& transactionIds);

} // namespace ZirovaBlockchain
