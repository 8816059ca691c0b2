#pragma once

#include <QString>

namespace ZirovaBlockchain {

// The integers are what is stored and sent between peers: never renumber.
enum TransactionType : int {
    Invalid = 0,
    UserRegistration = 1,
    UserUpdate = 2,
    GlobalBan = 3,
    GlobalUnban = 4,
    AdminAppointment = 5,
    AdminRevocation = 6,
    CommunityCreateOrUpdate = 10,
    CommunityMembership = 11,
    CommunityModeratorRemoved = 12,
    CommunityBan = 13,
    CommunityUnban = 14,
    CommunityLeave = 15,
    CommunityDelete = 16,
    CommunityArchive = 17,
    CommunityUnarchive = 18,
    CommunityInvite = 19,
    GovernanceProposal = 23,
    GovernanceBallot = 24,
    GovernanceDelegation = 25,
    GovernanceDelegationRevocation = 26,
    GovernanceResult = 27,
    GovernanceRulesRevision = 28,
    UserFollow = 30,
    UserUnfollow = 31,
    PageFavorite = 32,
    PageUnfavorite = 33,
    CommunityMembershipRejected = 34,
    AccountKeyReplacement = 35,
};

// Text shown for a transaction kind in the administration console; "Unknown" for kinds
// that have no name of their own there.
QString transactionTypeDisplayName(int type);

} // namespace ZirovaBlockchain
