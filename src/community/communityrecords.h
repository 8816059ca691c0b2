#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// The community and membership records, as the community transactions carry them and the
// community manager keeps them. Times are whole seconds since the epoch. The JSON forms write
// the enumerations as their text forms; the transactions' data write roles as integers.

enum class CommunityType : qint32 {
    Public = 1,
    Private = 2,
    ReadOnly = 3,
};

enum class MembershipStatus : qint32 {
    Pending = 1,
    Approved = 2,
    Rejected = 3,
    Banned = 4,
    Invited = 5,
};

enum class CommunityRole : qint32 {
    None = 0,
    Member = 1,
    Moderator = 2,
    Creator = 3,
};

struct Community
{
    QString communityId;
    QString name;
    QString description;
    QString iconHash;
    CommunityType type = CommunityType::Public;
    QString creatorUserId;
    qint64 createdTimestamp = 0;
    qint64 lastActivityTimestamp = 0;
    qint32 memberCount = 0;
    qint32 moderatorCount = 0;
    bool isActive = true;
    QStringList tags;
    QStringList rules;
    QString welcomeMessage;
    bool allowInvites = true;
    bool requireApproval = false;
    bool allowPublicViewing = true;
    qint32 maxMembers = 0;
    bool isArchived = false;
    qint64 archivedTimestamp = 0;
    QString archivedByUserId;
    QString archiveReason;

    // An update carries what its editor may change; the creator, the archive state and the
    // counts come only from other transactions, so they stay as existing has them.
    void keepFieldsOnlyOthersChange(const Community& existing);

    bool operator==(const Community& other) const = default;
};

struct CommunityMembership
{
    // Both timestamps 0.
    CommunityMembership() = default;
    // Both timestamps now.
    CommunityMembership(
        const QString& communityId, const QString& userId, CommunityRole role, MembershipStatus status);

    QString communityId;
    QString userId;
    CommunityRole role = CommunityRole::Member;
    MembershipStatus status = MembershipStatus::Pending;
    qint64 joinedTimestamp = 0;
    qint64 lastActivityTimestamp = 0;
    QString invitedBy;
    QString moderatedBy;
    QString notes;

    bool operator==(const CommunityMembership& other) const = default;
};

QString communityTypeToString(CommunityType type);
CommunityType communityTypeFromString(const QString& text);
QString membershipStatusToString(MembershipStatus status);
MembershipStatus membershipStatusFromString(const QString& text);
QString communityRoleToString(CommunityRole role);
CommunityRole communityRoleFromString(const QString& text);
// Moderator and Creator roles: the one definition of a moderating role everywhere.
bool isModeratorRole(CommunityRole role);
bool canManageMembers(CommunityRole role);
bool canInviteMembers(CommunityRole role, const Community& community);

QJsonObject communityToJson(const Community& community);
Community communityFromJson(const QJsonObject& json);
QJsonObject membershipToJson(const CommunityMembership& membership);
CommunityMembership membershipFromJson(const QJsonObject& json);

// Only implicitly shared texts and plain values: a list of entries grows by moving its bytes.
Q_DECLARE_TYPEINFO(CommunityMembership, Q_RELOCATABLE_TYPE);

Q_DECLARE_METATYPE(Community)
Q_DECLARE_METATYPE(CommunityMembership)
