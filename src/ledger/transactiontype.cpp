#include "ledger/transactiontype.h"

namespace ZirovaBlockchain {

QString transactionTypeDisplayName(int type)
{
    switch (type) {
    case UserRegistration:
        return QStringLiteral("User Registration");
    case UserUpdate:
        return QStringLiteral("User Update");
    case GlobalBan:
        return QStringLiteral("Global Ban");
    case GlobalUnban:
        return QStringLiteral("Global Unban");
    case AdminAppointment:
        return QStringLiteral("ZirovaNet Admin Appointment");
    case AdminRevocation:
        return QStringLiteral("ZirovaNet Admin Revocation");
    case CommunityCreateOrUpdate:
        return QStringLiteral("Community Creation");
    case CommunityMembership:
        return QStringLiteral("Moderator Appointment");
    case CommunityModeratorRemoved:
        return QStringLiteral("Moderator Revocation");
    case CommunityBan:
        return QStringLiteral("Community Ban");
    case CommunityUnban:
        return QStringLiteral("Community Unban");
    case GovernanceProposal:
        return QStringLiteral("Governance Proposal");
    case GovernanceBallot:
        return QStringLiteral("Governance Ballot");
    case GovernanceDelegation:
        return QStringLiteral("Governance Delegation");
    case GovernanceDelegationRevocation:
        return QStringLiteral("Governance Delegation Revocation");
    case GovernanceResult:
        return QStringLiteral("Governance Vote Result");
    case GovernanceRulesRevision:
        return QStringLiteral("Governance Rules Revision");
    case AccountKeyReplacement:
        return QStringLiteral("Account Key Replacement");
    default:
        return QStringLiteral("Unknown");
    }
}

} // namespace ZirovaBlockchain
