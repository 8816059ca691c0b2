/*
 * Converts community and membership records to and from JSON objects, and answers which roles may
 * moderate, manage members or invite. Reading goes through small typed getters that report no
 * failure: a missing or mistyped field becomes empty text, 0, an empty list or a given fallback,
 * so even an empty object yields a record and the caller has to judge whether its ids are usable.
 * Enums travel as text through paired conversion functions; those words and the JSON keys are the
 * format, so writer and reader must change together. Apart from the type registration at start-up,
 * nothing here keeps state.
 */
#include "community/communityrecords.h"

#include <QDateTime>
#include <QJsonArray>

#include <limits>

namespace {

// Initialising these constants runs the registrations during static initialisation, which makes
// both types known to Qt's meta-type system by name, as queued signal arguments may need. The ids
// themselves are not read, hence maybe_unused.
[[maybe_unused]] const int s_communityType = qRegisterMetaType<Community>();
[[maybe_unused]] const int s_membershipType = qRegisterMetaType<CommunityMembership>();

// A number or other non-text value gives an empty string and is not converted, so a missing field
// and a mistyped one look the same to the caller.
QString textOf(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A JSON number, or a text of decimal digits (older writers put times in quotes).
qint64 secondsOf(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    if (value.isDouble()) {
        // toInteger() gives 0 for a number with a fraction, so 1.5 reads as 0, not 1.
        return value.toInteger();
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        // The whole text must parse: "1700" gives 1700, while "1700s" or a value beyond 64 bits
        // gives 0.
        return ok ? number : 0;
    }
    return 0;
}

// Unlike secondsOf, takes no quoted digits: "12" as text reads as 0.
qint32 countOf(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    if (!value.isDouble()) {
        return 0;
    }
    const double number = value.toDouble();
    // The round trip through qint64 detects fractions: 3.5 becomes 3, which differs, so the result
    // is 0. A whole number outside 32 bits, such as 3000000000, is also read as 0 rather than
    // clamped or wrapped.
    if (number != double(qint64(number)) || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max()) {
        return 0;
    }
    return qint32(number);
}

// Only a real JSON boolean counts; 0, 1 or the text "false" gives the fallback, as a missing key
// does.
bool flagOf(const QJsonObject& json, const char* key, bool fallback)
{
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

QStringList textsOf(const QJsonObject& json, const char* key)
{
    QStringList texts;
    const QJsonValue value = json.value(QLatin1String(key));
    if (!value.isArray()) {
        return texts;
    }
    for (const QJsonValue& element : value.toArray()) {
        // A non-text element stays as an empty string, so count and positions hold: ["a", 5, "b"]
        // becomes "a", "", "b".
        texts.append(element.isString() ? element.toString() : QString());
    }
    return texts;
}

} // namespace

// Call it on the edited record with the stored one as argument: the listed fields are overwritten
// from existing, and the others, such as name, type, tags and rules, keep the edited values.
// Swapping the two would discard the edit's archive state and counts in the wrong direction. A new
// field that an edit must not alter has to be added here.
void Community::keepFieldsOnlyOthersChange(const Community& existing)
{
    creatorUserId = existing.creatorUserId;
    createdTimestamp = existing.createdTimestamp;
    isArchived = existing.isArchived;
    archivedTimestamp = existing.archivedTimestamp;
    archivedByUserId = existing.archivedByUserId;
    archiveReason = existing.archiveReason;
    memberCount = existing.memberCount;
    moderatorCount = existing.moderatorCount;
}

// Both times get the same clock reading, whatever the status, so a pending membership has a joined
// time too. Members are initialised in declaration order, so joinedTimestamp must stay declared
// before lastActivityTimestamp, which copies it.
CommunityMembership::CommunityMembership(
    const QString& communityId, const QString& userId, CommunityRole role, MembershipStatus status)
    : communityId(communityId)
    , userId(userId)
    , role(role)
    , status(status)
    , joinedTimestamp(QDateTime::currentSecsSinceEpoch())
    , lastActivityTimestamp(joinedTimestamp)
{ }

// A type without its own case is written as "Public", so a new one needs a case here and a branch
// in communityTypeFromString.
QString communityTypeToString(CommunityType type)
{
    switch (type) {
    case CommunityType::Private:
        return QStringLiteral("Private");
    case CommunityType::ReadOnly:
        return QStringLiteral("ReadOnly");
    default:
        return QStringLiteral("Public");
    }
}

// The match is exact and case-sensitive; empty or unknown text gives Public.
CommunityType communityTypeFromString(const QString& text)
{
    if (text == QLatin1String("Private")) {
        return CommunityType::Private;
    }
    if (text == QLatin1String("ReadOnly")) {
        return CommunityType::ReadOnly;
    }
    return CommunityType::Public;
}

QString membershipStatusToString(MembershipStatus status)
{
    switch (status) {
    case MembershipStatus::Approved:
        return QStringLiteral("Approved");
    case MembershipStatus::Rejected:
        return QStringLiteral("Rejected");
    case MembershipStatus::Banned:
        return QStringLiteral("Banned");
    case MembershipStatus::Invited:
        return QStringLiteral("Invited");
    default:
        return QStringLiteral("Pending");
    }
}

// Unknown or missing text gives Pending, so an unreadable status does not count as an approval.
MembershipStatus membershipStatusFromString(const QString& text)
{
    if (text == QLatin1String("Approved")) {
        return MembershipStatus::Approved;
    }
    if (text == QLatin1String("Rejected")) {
        return MembershipStatus::Rejected;
    }
    if (text == QLatin1String("Banned")) {
        return MembershipStatus::Banned;
    }
    if (text == QLatin1String("Invited")) {
        return MembershipStatus::Invited;
    }
    return MembershipStatus::Pending;
}

QString communityRoleToString(CommunityRole role)
{
    switch (role) {
    case CommunityRole::None:
        return QStringLiteral("None");
    case CommunityRole::Moderator:
        return QStringLiteral("Moderator");
    case CommunityRole::Creator:
        return QStringLiteral("Creator");
    default:
        return QStringLiteral("Member");
    }
}

// Only the two exact names give a moderating role; other text, empty included, gives Member.
CommunityRole communityRoleFromString(const QString& text)
{
    if (text == QLatin1String("Moderator")) {
        return CommunityRole::Moderator;
    }
    if (text == QLatin1String("Creator")) {
        return CommunityRole::Creator;
    }
    return CommunityRole::Member;
}

// The one definition of a moderating role: canManageMembers and canInviteMembers both build on it,
// so a change here changes them too.
bool isModeratorRole(CommunityRole role)
{
    return role == CommunityRole::Moderator || role == CommunityRole::Creator;
}

bool canManageMembers(CommunityRole role)
{
    return isModeratorRole(role);
}

// With allowInvites set the answer is true whatever the role; the membership's status is not an
// input.
bool canInviteMembers(CommunityRole role, const Community& community)
{
    return isModeratorRole(role) || community.allowInvites;
}

// Each key must match the one communityFromJson reads, since a mismatch there raises no error and
// only yields the default.
QJsonObject communityToJson(const Community& community)
{
    return QJsonObject {
        { QStringLiteral("communityId"), community.communityId },
        { QStringLiteral("name"), community.name },
        { QStringLiteral("description"), community.description },
        { QStringLiteral("iconHash"), community.iconHash },
        { QStringLiteral("type"), communityTypeToString(community.type) },
        { QStringLiteral("creatorUserId"), community.creatorUserId },
        { QStringLiteral("createdTimestamp"), community.createdTimestamp },
        { QStringLiteral("lastActivityTimestamp"), community.lastActivityTimestamp },
        { QStringLiteral("memberCount"), community.memberCount },
        { QStringLiteral("moderatorCount"), community.moderatorCount },
        { QStringLiteral("isActive"), community.isActive },
        { QStringLiteral("allowInvites"), community.allowInvites },
        { QStringLiteral("requireApproval"), community.requireApproval },
        { QStringLiteral("allowPublicViewing"), community.allowPublicViewing },
        { QStringLiteral("maxMembers"), community.maxMembers },
        { QStringLiteral("welcomeMessage"), community.welcomeMessage },
        { QStringLiteral("isArchived"), community.isArchived },
        { QStringLiteral("archivedTimestamp"), community.archivedTimestamp },
        { QStringLiteral("archivedByUserId"), community.archivedByUserId },
        { QStringLiteral("archiveReason"), community.archiveReason },
        { QStringLiteral("tags"), QJsonArray::fromStringList(community.tags) },
        { QStringLiteral("rules"), QJsonArray::fromStringList(community.rules) },
    };
}

Community communityFromJson(const QJsonObject& json)
{
    Community community;
    community.communityId = textOf(json, "communityId");
    community.name = textOf(json, "name");
    community.description = textOf(json, "description");
    community.iconHash = textOf(json, "iconHash");
    community.creatorUserId = textOf(json, "creatorUserId");
    community.welcomeMessage = textOf(json, "welcomeMessage");
    community.archivedByUserId = textOf(json, "archivedByUserId");
    community.archiveReason = textOf(json, "archiveReason");
    community.type = communityTypeFromString(textOf(json, "type"));
    community.createdTimestamp = secondsOf(json, "createdTimestamp");
    community.lastActivityTimestamp = secondsOf(json, "lastActivityTimestamp");
    community.archivedTimestamp = secondsOf(json, "archivedTimestamp");
    community.memberCount = countOf(json, "memberCount");
    community.moderatorCount = countOf(json, "moderatorCount");
    community.maxMembers = countOf(json, "maxMembers");
    // An absent flag leaves a community active and open to invites, without approval and not
    // archived.
    community.isActive = flagOf(json, "isActive", true);
    community.allowInvites = flagOf(json, "allowInvites", true);
    community.requireApproval = flagOf(json, "requireApproval", false);
    community.isArchived = flagOf(json, "isArchived", false);
    // The fallback depends on the type, so the type has to be read first. Without this key a
    // Public community is viewable and a Private or ReadOnly one is not; an explicit boolean wins
    // over either.
    community.allowPublicViewing
        = flagOf(json, "allowPublicViewing", community.type == CommunityType::Public);
    community.tags = textsOf(json, "tags");
    community.rules = textsOf(json, "rules");
    return community;
}

QJsonObject membershipToJson(const CommunityMembership& membership)
{
    return QJsonObject {
        { QStringLiteral("communityId"), membership.communityId },
        { QStringLiteral("userId"), membership.userId },
        { QStringLiteral("role"), communityRoleToString(membership.role) },
        { QStringLiteral("status"), membershipStatusToString(membership.status) },
        { QStringLiteral("joinedTimestamp"), membership.joinedTimestamp },
        { QStringLiteral("lastActivityTimestamp"), membership.lastActivityTimestamp },
        { QStringLiteral("invitedBy"), membership.invitedBy },
        { QStringLiteral("moderatedBy"), membership.moderatedBy },
        { QStringLiteral("notes"), membership.notes },
    };
}

// Times come from the record, or are 0 when unreadable, and are not set to the current time. An
// empty object gives a Pending Member with empty ids.
CommunityMembership membershipFromJson(const QJsonObject& json)
{
    CommunityMembership membership;
    membership.communityId = textOf(json, "communityId");
    membership.userId = textOf(json, "userId");
    membership.role = communityRoleFromString(textOf(json, "role"));
    membership.status = membershipStatusFromString(textOf(json, "status"));
    membership.joinedTimestamp = secondsOf(json, "joinedTimestamp");
    membership.lastActivityTimestamp = secondsOf(json, "lastActivityTimestamp");
    membership.invitedBy = textOf(json, "invitedBy");
    membership.moderatedBy = textOf(json, "moderatedBy");
    membership.notes = textOf(json, "notes");
    return membership;
}
