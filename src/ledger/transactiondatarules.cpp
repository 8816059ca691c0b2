/*
 * Decides whether a transaction's data object has the shape its kind demands. check first tests
 * the recipient, then hands the data to the one method for that kind; each returns at the first
 * broken rule with a text naming it, and an empty text means the data passed. The helpers at the
 * top turn absent or mistyped members into an empty text, an empty list, false or 0, so the rules
 * can test values without asking for types first. No state is kept, and nothing is compared with
 * other records.
 */
#include "ledger/transactiondatarules.h"

#include "ledger/jsonfields.h"

#include <QJsonArray>
#include <QSet>
#include <QStringList>

namespace ZirovaBlockchain {

namespace {

// Only the length is compared; the characters themselves are not looked at.
constexpr int HashTextLength = 64;
// One day and 31 days in seconds; a period of exactly either length is allowed.
constexpr qint64 ShortestVotingPeriodSeconds = 86400;
constexpr qint64 LongestVotingPeriodSeconds = 2678400;

QString missing(const QString& key)
{
    return QStringLiteral("data member \"%1\" is missing or empty").arg(key);
}

QString notATime(const QString& key)
{
    return QStringLiteral("data member \"%1\" must be a time of at least 1").arg(key);
}

// A member of another JSON type counts as missing, while a text of spaces alone passes. Use
// hasTrimmedText where that should not be enough.
bool hasText(const QJsonObject& data, const QString& key)
{
    const QJsonValue value = data.value(key);
    return value.isString() && !value.toString().isEmpty();
}

bool hasTrimmedText(const QJsonObject& data, const QString& key)
{
    const QJsonValue value = data.value(key);
    return value.isString() && !value.toString().trimmed().isEmpty();
}

// Only the JSON boolean true counts: the number 1 and the text "true" both give false.
bool isTrue(const QJsonObject& data, const QString& key)
{
    return data.value(key).toBool(false);
}

// Times are read the way the governance records read them: a whole number, a decimal
// integer written as text, or true (1); anything else is 0.
qint64 timeValue(const QJsonObject& data, const QString& key)
{
    const QJsonValue value = data.value(key);
    qint64 number = 0;
    if (JsonFields::readInteger(value, &number)) {
        return number;
    }
    if (value.isString()) {
        bool parsed = false;
        const qint64 fromText = value.toString().toLongLong(&parsed);
        return parsed ? fromText : 0;
    }
    return value.isBool() && value.toBool() ? 1 : 0;
}

// Elements that are not strings count as empty texts, which then fail any length rule.
QStringList textList(const QJsonObject& data, const QString& key)
{
    QStringList list;
    // An absent member, or one that is not an array, gives an empty list, so the callers cannot
    // tell it from a list without entries.
    const QJsonArray array = data.value(key).toArray();
    for (const QJsonValue& element : array) {
        list.append(element.toString());
    }
    return list;
}

// An empty list passes, which lets ballots and delegations leave their lists out.
bool allHashLength(const QStringList& list)
{
    for (const QString& entry : list) {
        if (entry.size() != HashTextLength) {
            return false;
        }
    }
    return true;
}

} // namespace

QString TransactionDataRules::check(TransactionType type, const QString& recipient, const QJsonObject& data)
{
    // The range test relies on the governance kinds having consecutive numbers. A kind added
    // between the two ends needs a recipient too, without any change here.
    const bool needsRecipient = type == CommunityBan || type == CommunityUnban
        || (type >= GovernanceProposal && type <= GovernanceRulesRevision);
    if (needsRecipient && recipient.isEmpty()) {
        return QStringLiteral("transaction kind %1 needs a recipient").arg(static_cast<int>(type));
    }
    switch (type) {
    case UserRegistration:
        return checkRegistration(data);
    case UserFollow:
    case UserUnfollow:
    case PageFavorite:
    case PageUnfavorite:
        return checkFollow(data);
    case CommunityCreateOrUpdate:
        return checkCommunity(data);
    case CommunityBan:
        return checkCommunityBan(data, true);
    case CommunityUnban:
        // The unban record the community manager writes carries no reason; demanding one
        // would refuse every unban.
        return checkCommunityBan(data, false);
    case GovernanceProposal:
        return checkProposal(data);
    case GovernanceBallot:
        return checkBallot(data);
    case GovernanceDelegation:
        return checkDelegation(data);
    case GovernanceDelegationRevocation:
        return checkDelegationRevocation(data);
    case GovernanceResult:
        return checkResult(data);
    case GovernanceRulesRevision:
        return checkRulesRevision(data);
    // A newly added kind lands here and passes with any data until it gets a case of its own.
    default:
        return QString();
    }
}

QString TransactionDataRules::checkRegistration(const QJsonObject& data)
{
    for (const QString& key : { QStringLiteral("username"), QStringLiteral("publicKey") }) {
        // Presence is all that is tested, so a value of any type will do.
        if (!data.contains(key)) {
            return missing(key);
        }
    }
    return QString();
}

QString TransactionDataRules::checkFollow(const QJsonObject& data)
{
    // The size is taken from the compact text, so spacing in the JSON that arrived does not count.
    // 4096 bytes pass, 4097 are refused.
    if (JsonFields::compact(data).size() > MaximumFollowDataBytes) {
        return QStringLiteral("follow or favourite data larger than %1 bytes").arg(MaximumFollowDataBytes);
    }
    return QString();
}

QString TransactionDataRules::checkCommunity(const QJsonObject& data)
{
    for (const QString& key : { QStringLiteral("name"), QStringLiteral("description") }) {
        if (!data.contains(key)) {
            return missing(key);
        }
    }
    return QString();
}

QString TransactionDataRules::checkCommunityBan(const QJsonObject& data, bool needsReason)
{
    if (!data.contains(QStringLiteral("communityId"))) {
        return missing(QStringLiteral("communityId"));
    }
    if (needsReason && !data.contains(QStringLiteral("reason"))) {
        return missing(QStringLiteral("reason"));
    }
    return QString();
}

QString TransactionDataRules::checkProposal(const QJsonObject& data)
{
    if (!hasText(data, QStringLiteral("proposalId"))) {
        return missing(QStringLiteral("proposalId"));
    }
    // These two are read by people, so spaces alone do not count as content; the id above and the
    // key below need only be non-empty.
    for (const QString& key : { QStringLiteral("title"), QStringLiteral("proposedRules") }) {
        if (!hasTrimmedText(data, key)) {
            return missing(key);
        }
    }
    if (!hasText(data, QStringLiteral("electionPublicKey"))) {
        return missing(QStringLiteral("electionPublicKey"));
    }
    if (isTrue(data, QStringLiteral("testingDuration"))) {
        return QStringLiteral("a proposal may not use the testing duration");
    }
    // Both times are read leniently and only their distance counts. Created at 1000000 and closing
    // at 1086400 gives 86400 and passes; closing one second earlier is refused. A closing time
    // before the creation gives a negative period, which fails the lower bound.
    const qint64 period
        = timeValue(data, QStringLiteral("closesAt")) - timeValue(data, QStringLiteral("createdAt"));
    if (period < ShortestVotingPeriodSeconds || period > LongestVotingPeriodSeconds) {
        return QStringLiteral("voting period of %1 s is outside %2 to %3 s")
            .arg(period)
            .arg(ShortestVotingPeriodSeconds)
            .arg(LongestVotingPeriodSeconds);
    }
    qint64 threshold = 0;
    // A member that is absent or not an integer is refused together with 0 and 101, so one message
    // serves them all.
    if (!JsonFields::readInteger(data, QStringLiteral("thresholdPercent"), &threshold) || threshold < 1
        || threshold > 100) {
        return QStringLiteral("threshold must be a whole percentage from 1 to 100");
    }
    return QString();
}

QString TransactionDataRules::checkBallot(const QJsonObject& data)
{
    // timeValue gives 0 for an absent or unreadable time, so this one comparison covers those
    // cases as well as negative times.
    if (timeValue(data, QStringLiteral("castAt")) < 1) {
        return notATime(QStringLiteral("castAt"));
    }
    const QStringList tags = textList(data, QStringLiteral("delegatedVoteTags"));
    const QStringList proofs = textList(data, QStringLiteral("delegationProofs"));
    // Only the counts are compared here; whether a proof fits its tag is not examined.
    if (tags.size() != proofs.size()) {
        return QStringLiteral("every delegated vote tag needs exactly one proof");
    }
    if (!allHashLength(tags)) {
        return QStringLiteral("delegated vote tags must be %1 characters long").arg(HashTextLength);
    }
    // The set drops repeats: three tags of which two are equal leave 2 entries against 3. Without
    // this a repeated tag would raise the weight a representative may claim below.
    if (QSet<QString>(tags.cbegin(), tags.cend()).size() != tags.size()) {
        return QStringLiteral("a delegated vote tag is repeated");
    }
    qint64 weight = 0;
    if (!JsonFields::readInteger(data, QStringLiteral("weight"), &weight)) {
        return missing(QStringLiteral("weight"));
    }

    // Any other value, an absent member included, makes the ballot a secret one, which must then
    // bring an encrypted choice.
    const bool isPublic = data.value(QStringLiteral("privacy")).toString() == QLatin1String("public");
    const bool representative = isTrue(data, QStringLiteral("representative"));
    // Three kinds of ballot part here. A representative's must be public, with tags and a matching
    // weight; a voter's own may be public, with a choice and a statement, or secret. Both of the
    // voter's own kinds go on to the two tests at the end.
    if (representative || isPublic) {
        if (!isPublic) {
            return QStringLiteral("a representative's ballot must be public");
        }
        const QString choice = data.value(QStringLiteral("choice")).toString();
        if (choice != QLatin1String("yay") && choice != QLatin1String("nay")) {
            return QStringLiteral("a public ballot's choice must be \"yay\" or \"nay\"");
        }
        if (!hasTrimmedText(data, QStringLiteral("statement"))) {
            return missing(QStringLiteral("statement"));
        }
        if (representative) {
            if (tags.isEmpty()) {
                return QStringLiteral("a representative's ballot carries no delegated votes");
            }
            // The extra one is the representative's own vote: two delegated tags need a weight of
            // exactly 3.
            if (weight != tags.size() + 1) {
                return QStringLiteral("a representative's weight must be its delegated votes plus one");
            }
            // Has to return here, since the tests below refuse the tags and the higher weight that
            // a representative's ballot must have.
            return QString();
        }
    } else if (!hasText(data, QStringLiteral("encryptedChoice"))) {
        return missing(QStringLiteral("encryptedChoice"));
    }
    // A voter who is not a representative speaks only for themselves.
    if (!tags.isEmpty()) {
        return QStringLiteral("only a representative's ballot may carry delegated votes");
    }
    if (weight != 1) {
        return QStringLiteral("a voter's own ballot has weight 1");
    }
    return QString();
}

QString TransactionDataRules::checkDelegation(const QJsonObject& data)
{
    for (const QString& key : { QStringLiteral("delegationId"), QStringLiteral("representativeEnvelope"),
             QStringLiteral("delegatorEnvelope") }) {
        if (!hasText(data, key)) {
            return missing(key);
        }
    }
    for (const QString& key :
        { QStringLiteral("credentialCommitment"), QStringLiteral("representativeCommitment") }) {
        // An absent or mistyped member reads as an empty text of length 0, so the length test
        // refuses it without a separate check.
        if (data.value(key).toString().size() != HashTextLength) {
            return QStringLiteral("data member \"%1\" must be %2 characters long")
                .arg(key)
                .arg(HashTextLength);
        }
    }
    const QStringList credentials = textList(data, QStringLiteral("carriedCredentialCommitments"));
    const QStringList representatives = textList(data, QStringLiteral("carriedRepresentativeCommitments"));
    // With both lists absent the sizes are 0 and 0 and the delegation passes, so one that carries
    // nothing may omit them. Entries are not checked for repeats, unlike a ballot's tags.
    if (credentials.size() != representatives.size()) {
        return QStringLiteral("carried commitment lists differ in length");
    }
    if (!allHashLength(credentials) || !allHashLength(representatives)) {
        return QStringLiteral("carried commitments must be %1 characters long").arg(HashTextLength);
    }
    const qint64 selectedAt = timeValue(data, QStringLiteral("selectedAt"));
    if (selectedAt < 1) {
        return notATime(QStringLiteral("selectedAt"));
    }
    // Since selectedAt is at least 1 by now, an absent changedAt, read as 0, is refused here too.
    // Equal times pass, as for a delegation not changed since it was selected.
    if (timeValue(data, QStringLiteral("changedAt")) < selectedAt) {
        return QStringLiteral("a delegation cannot change before it was selected");
    }
    return QString();
}

QString TransactionDataRules::checkDelegationRevocation(const QJsonObject& data)
{
    if (!hasText(data, QStringLiteral("scope"))) {
        return missing(QStringLiteral("scope"));
    }
    // The flag must be there and true; leaving it out is refused just like false.
    if (!isTrue(data, QStringLiteral("revoked"))) {
        return QStringLiteral("a revocation must be marked revoked");
    }
    if (timeValue(data, QStringLiteral("changedAt")) < 1) {
        return notATime(QStringLiteral("changedAt"));
    }
    return QString();
}

QString TransactionDataRules::checkResult(const QJsonObject& data)
{
    for (const QString& key : { QStringLiteral("proposalId"), QStringLiteral("rulesRevisionHash") }) {
        if (!hasText(data, key)) {
            return missing(key);
        }
    }
    for (const QString& key : { QStringLiteral("yayWeight"), QStringLiteral("nayWeight") }) {
        qint64 weight = 0;
        // Zero is accepted, because one side may have received no votes at all; an absent weight
        // is refused and not taken as zero.
        if (!JsonFields::readInteger(data, key, &weight) || weight < 0) {
            return QStringLiteral("data member \"%1\" must be a whole number of at least 0").arg(key);
        }
    }
    if (timeValue(data, QStringLiteral("finalizedAt")) < 1) {
        return notATime(QStringLiteral("finalizedAt"));
    }
    return QString();
}

QString TransactionDataRules::checkRulesRevision(const QJsonObject& data)
{
    for (const QString& key :
        { QStringLiteral("proposalId"), QStringLiteral("scope"), QStringLiteral("revisionHash") }) {
        if (!hasText(data, key)) {
            return missing(key);
        }
    }
    // The rules text must hold more than spaces, as in a proposal, while the ids above need only
    // be non-empty.
    if (!hasTrimmedText(data, QStringLiteral("rules"))) {
        return missing(QStringLiteral("rules"));
    }
    if (timeValue(data, QStringLiteral("appliedAt")) < 1) {
        return notATime(QStringLiteral("appliedAt"));
    }
    return QString();
}

} // namespace ZirovaBlockchain
