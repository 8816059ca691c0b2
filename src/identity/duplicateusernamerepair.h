#pragma once

#include <QString>
#include <QStringList>

class BlockchainStorage;

// Settles usernames that more than one account claims on this node, once per start. Accounts
// whose rows share a name (left by older versions of the ledger) keep the one a username
// contest would keep; the others' rows go from this node only, and their ids become aliases
// of the kept account. Registrations that lost their name to another account become aliases
// too. Signed ledger rows are never changed, and nothing is signed or sent.
class DuplicateUsernameRepair
{
public:
    struct Outcome
    {
        int duplicateNames = 0; // names held by two or more rows
        int removedRows = 0;
        QStringList keptUserIds;
    };

    explicit DuplicateUsernameRepair(BlockchainStorage& store);

    Outcome run();

private:
    void settleRows(const QString& username, const QStringList& userIds, Outcome& outcome);
    void aliasLostRegistrations();

    BlockchainStorage& m_store;
};
