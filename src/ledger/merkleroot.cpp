/*
 * Folds an ordered list of transaction ids into one SHA-256 root by hashing neighbours level by
 * level; reordering the ids changes the root.
 */
#include "ledger/merkleroot.h"

#include <QCryptographicHash>

namespace ZirovaBlockchain {

QString computeMerkleRoot(const QStringList& transactionIds)
{
    if (transactionIds.isEmpty()) {
        return QString();
    }
    QStringList level = transactionIds;
    while (level.size() > 1) {
        QStringList next;
        next.reserve((level.size() + 1) / 2);
        for (qsizetype i = 0; i < level.size(); i += 2) {
            const QString& left = level.at(i);
            // An odd last entry pairs with itself: a, b, c give H(ab), H(cc), then the root.
            const QString& right = i + 1 < level.size() ? level.at(i + 1) : left;
            next.append(QString::fromLatin1(
                QCryptographicHash::hash((left + right).toUtf8(), QCryptographicHash::Sha256).toHex()));
        }
        level = next;
    }
    // A single id is returned as it stands, unhashed.
    return level.first();
}

} // namespace ZirovaBlockchain
