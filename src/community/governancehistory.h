#pragma once

#include "community/governancetypes.h"
#include "ledger/blockchainstorage.h"
#include "ledger/ledgerposition.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// Who stood where in the ledger's history, as governance needs it: network administrators
// (the founder-rooted chain of grants, asked of the ledger) and global bans and deletions
// signed by an administrator of their moment, applied in ledger order; and each community's
// creator, moderators, members and bans exactly as the communities replay derives them
// (CommunityLedgerReplay, in ledger order, with its rights), so that governance and the
// communities never disagree on who belongs where. Every right and every standing is asked
// "just before this place"; the time a sender claims never decides one.
//
// Built once per rebuild from the transactions of the rebuild's own load; read-only after
// that, so the state that holds it may be read from any thread.
class GovernanceHistory
{
public:
    using AdministratorCheck = std::function<bool(const QString& userId, const LedgerPosition& before)>;
    using Placed = BlockchainStorage::PlacedTransaction;

    GovernanceHistory() = default;
    // identityAndCommunity: the transactions of kinds 1 to 6 and the community kinds, in
    // ledger order.
    GovernanceHistory(const QList<Placed>& identityAndCommunity, AdministratorCheck isAdministratorAt);

    // Not banned just before `before`, and an administrator there (global scope), or a
    // moderator there of a community that stands there (community scope). The time the
    // proposer claims plays no part.
    bool canProposeAt(const QString& userId, ZirovaGovernance::Scope scope, const QString& communityId,
        const LedgerPosition& before) const;
    // A registered user not banned (global), or an approved member of a community that
    // stands (community scope), just before `before`.
    bool isEligibleAt(const QString& userId, ZirovaGovernance::Scope scope, const QString& communityId,
        const LedgerPosition& before) const;

    // The communities (name, id) in which the user is an approved member just before
    // `before`, by name.
    QList<QPair<QString, QString>> communitiesOf(const QString& userId, const LedgerPosition& before) const;

private:
    // One change of a standing, at the place of the transaction that made it; kept in ledger
    // order. The standing afterwards is absolute, so the latest change before a place decides
    // alone.
    struct Change
    {
        LedgerPosition position;
        int standing = 0;
    };
    enum Standing { None = 0, Member = 1, Moderator = 2, Banned = 3, Registered = 4, Removed = 5 };

    void replayIdentity(const Placed& placed);
    void replayCommunities(const QList<Placed>& communityTransactions);
    static void recordCommunity(QList<Change>& changes, const Placed& placed, int standing);
    int standingBefore(const QString& key, const LedgerPosition& before) const;
    // The community's (or its member's) changes, for their standing just before a place.
    const QList<Change>* communityChanges(const QString& communityId) const;
    const QList<Change>* memberChanges(const QString& communityId, const QString& userId) const;
    static int standingBefore(const QList<Change>* changes, const LedgerPosition& before);
    void record(const QString& key, const Placed& placed, int standing);
    bool isAdministrator(const QString& userId, const LedgerPosition& before) const;

    static QString userKey(const QString& userId);

    AdministratorCheck m_isAdministratorAt;
    QHash<QString, QList<Change>> m_changes; // users, in ledger order
    QHash<QString, QList<Change>> m_communityChanges; // by community
    QHash<QString, QHash<QString, QList<Change>>> m_memberChanges; // by community and user
    QHash<QString, QString> m_names; // community id -> its latest name
};
