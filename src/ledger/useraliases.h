#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

// Which user ids stand for another account: accounts that share a username with the account
// that keeps it (duplicates of an older ledger, or the losing side of a username contest).
// Looking up the kept account's transactions finds theirs too, without editing a signed row.
// Held in memory; the duplicate-username repair works it out from the ledger at every start.
// Safe on any thread.
class UserAliases
{
public:
    // False (and nothing recorded) for an empty id, an alias of itself, or an alias that
    // would make the kept account stand for the alias in the end.
    bool add(const QString& aliasId, const QString& keptId);
    // The account an id stands for in the end; the id itself when it is no alias.
    QString keptIdOf(const QString& userId) const;
    // Every id that stands for this account, directly or through another alias.
    QStringList aliasesOf(const QString& keptId) const;
    void clear();

private:
    QString keptIdOfLocked(const QString& userId) const;

    mutable QMutex m_mutex;
    QHash<QString, QString> m_keptIds; // alias -> the id it was added for; guarded by m_mutex
};
