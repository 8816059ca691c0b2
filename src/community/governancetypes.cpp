/*
 * Converts the voting enumerations to and from the words stored in ledger records, and builds the
 * keys, ids and hashes that the governance code shares. Unknown input falls back to a default
 * instead of failing, so callers that must reject it have to check for themselves.
 */
#include "community/governancetypes.h"

#include <QCryptographicHash>
#include <QUuid>

namespace ZirovaGovernance {

QString scopeToString(Scope scope)
{
    return scope == Scope::Community ? QStringLiteral("community") : QStringLiteral("global");
}

Scope scopeFromString(const QString& text)
{
    return text == QLatin1String("community") ? Scope::Community : Scope::Global;
}

QString choiceToString(VoteChoice choice)
{
    switch (choice) {
    case VoteChoice::Yay:
        return QStringLiteral("yay");
    case VoteChoice::Nay:
        return QStringLiteral("nay");
    // Covers None and any number cast to the enumeration that has no name.
    default:
        return QStringLiteral("none");
    }
}

VoteChoice choiceFromString(const QString& text)
{
    if (text == QLatin1String("yay")) {
        return VoteChoice::Yay;
    }
    if (text == QLatin1String("nay")) {
        return VoteChoice::Nay;
    }
    return VoteChoice::None;
}

QString statusToString(ProposalStatus status)
{
    switch (status) {
    case ProposalStatus::Passed:
        return QStringLiteral("passed");
    case ProposalStatus::Failed:
        return QStringLiteral("failed");
    default:
        return QStringLiteral("open");
    }
}

ProposalStatus statusFromString(const QString& text)
{
    if (text == QLatin1String("passed")) {
        return ProposalStatus::Passed;
    }
    if (text == QLatin1String("failed")) {
        return ProposalStatus::Failed;
    }
    return ProposalStatus::Open;
}

QString scopeKey(Scope scope, const QString& communityId)
{
    // The community id is ignored for the global scope, so there is one global key; community 7
    // gives "community:7". State tables are indexed by this text.
    return scope == Scope::Global ? QStringLiteral("global") : QStringLiteral("community:%1").arg(communityId);
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString sha256Hex(const QString& text)
{
    // Hashes are compared as text, so the encoding and the lower-case hex form must stay the same.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace ZirovaGovernance
