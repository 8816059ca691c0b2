#pragma once

#include <QString>

// The enumerations of rules votes and their text forms, which the ledger records carry.
namespace ZirovaGovernance {

enum class Scope : int { Global = 0, Community = 1 };
enum class VoteChoice : int { None = 0, Yay = 1, Nay = 2 };
enum class ProposalStatus : int { Open = 0, Passed = 1, Failed = 2 };

// Every comparison is exact: only the lower-case words are recognised, anything else reads
// as the first value of its enumeration.
QString scopeToString(Scope scope);
Scope scopeFromString(const QString& text);
QString choiceToString(VoteChoice choice);
VoteChoice choiceFromString(const QString& text);
QString statusToString(ProposalStatus status);
ProposalStatus statusFromString(const QString& text);

// "global", or "community:<id>" for any other scope value.
QString scopeKey(Scope scope, const QString& communityId);
// A fresh random UUID in its 36-character form, without braces.
QString newUuid();
// SHA-256 of the UTF-8 text, as 64 lowercase hex digits.
QString sha256Hex(const QString& text);

} // namespace ZirovaGovernance
