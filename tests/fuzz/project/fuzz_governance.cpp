// libFuzzer target over the governance records as a block carries them: proposals, ballots,
// delegations, results and delegation paths read from arbitrary JSON, then the rules that
// judge them. Properties checked besides the sanitisers: reading a record never fails, and what
// it writes reads back to the same record (a second node rebuilding from the same ledger gets
// the same state); the verdict on a proposal is the same on the record and on its rewrite; a
// path that validates is a valid path whose first delegator is named.
//
// The input is a JSON object; its "records" array (when present) gives the delegations a path
// is checked against, each with its "transactionId" and "delegatorUserId" as the ledger would
// set them from the transaction.

#include "community/ballot.h"
#include "community/delegation.h"
#include "community/delegationcredentialpath.h"
#include "community/governancejson.h"
#include "community/governancepolicy.h"
#include "community/proposal.h"
#include "community/voteresult.h"
#include "fuzzsupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <cstdint>

using namespace ZirovaGovernance;

namespace {

using FuzzSupport::quietMessages;
using FuzzSupport::require;

// Whether every number written is one a JSON number carries exactly: a time read from a
// string of digits may be beyond that, and is then written as the nearest double.
bool numbersExact(const QJsonObject& written)
{
    for (const QJsonValue& value : written) {
        if (value.isDouble() && std::fabs(value.toDouble()) > 9.0e15) {
            return false;
        }
    }
    return true;
}

template <typename Record>
Record readTwice(const QJsonObject& object)
{
    const Record first = Record::fromJson(object);
    const QJsonObject written = first.toJson();
    const Record second = Record::fromJson(written);
    require(!numbersExact(written) || second.toJson() == written);
    return second;
}

void checkProposal(const QJsonObject& object)
{
    const Proposal read = Proposal::fromJson(object);
    const Proposal again = readTwice<Proposal>(object);
    const QString verdict = Policy::validateProposalForBuild(read, read.testingDuration);
    require(!numbersExact(read.toJson()) || verdict == Policy::validateProposalForBuild(again, again.testingDuration));
    if (verdict.isEmpty()) {
        require(!read.title.trimmed().isEmpty() && !read.proposedRules.trimmed().isEmpty());
        require(read.thresholdPercent >= 1 && read.thresholdPercent <= 100);
        require(read.closesAt > read.createdAt);
    }
    // The passing rule never passes what has no votes, nor what the threshold forbids.
    const bool passed = Policy::hasPassed(read.yayWeight, read.nayWeight, read.thresholdPercent);
    require(!passed || (read.yayWeight > 0 && read.nayWeight >= 0));
}

void checkPath(const QJsonObject& object)
{
    const DelegationCredentialPath path
        = DelegationCredentialPath::fromJson(object.value(QLatin1String("path")).toObject());
    const DelegationCredentialPath again = DelegationCredentialPath::fromJson(path.toJson());
    require(again.credential == path.credential && again.delegationIds == path.delegationIds);
    if (path.isValid()) {
        require(!path.credential.isEmpty() && !path.delegationIds.isEmpty());
        require(QSet<QString>(path.delegationIds.begin(), path.delegationIds.end()).size()
            == path.delegationIds.size());
    }

    QList<Delegation> records;
    for (const QJsonValue& value : object.value(QLatin1String("records")).toArray()) {
        const QJsonObject recordObject = value.toObject();
        Delegation record = readTwice<Delegation>(recordObject);
        record.transactionId = GovernanceJson::text(recordObject, QLatin1StringView("transactionId"));
        record.delegatorUserId = GovernanceJson::text(recordObject, QLatin1StringView("delegatorUserId"));
        // The ledger places each record in the block its claimed time names, at its place in the list.
        record.position = LedgerPosition::inBlock(record.changedAt, records.size(), record.transactionId);
        records.append(record);
    }
    const Scope scope = scopeFromString(GovernanceJson::text(object, QLatin1StringView("scope")));
    const QString communityId = GovernanceJson::text(object, QLatin1StringView("communityId"));
    const qint64 time = GovernanceJson::time(object, QLatin1StringView("time"));
    const LedgerPosition before = time < 0 ? LedgerPosition::end() : LedgerPosition::inBlock(time, 0, QString());
    const QString representative = GovernanceJson::text(object, QLatin1StringView("representative"));
    QString firstDelegator;
    if (Policy::validateDelegationPath(path, representative, scope, communityId, before, records, &firstDelegator)) {
        require(path.isValid() && !firstDelegator.isEmpty() && !representative.isEmpty());
    }
    require(Policy::uniqueDelegatedVoteCount({ path, again }) == (path.isValid() ? 1 : 0));
    const Delegation* latest = Policy::latestRecord(records, firstDelegator, scope, communityId, before);
    require(!latest || (latest->delegatorUserId == firstDelegator && latest->position < before));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        qInstallMessageHandler(quietMessages);
        return true;
    }();
    (void)quiet;
    const QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document.isObject()) {
        return 0;
    }
    const QJsonObject object = document.object();
    checkProposal(object);
    readTwice<Ballot>(object);
    readTwice<VoteResult>(object);
    readTwice<Delegation>(object);
    checkPath(object);
    return 0;
}
